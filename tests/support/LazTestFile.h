// A LAZ writer for the tests: LAS 1.0-1.3 records (formats 0 to 3, extra
// bytes) compressed point-wise or in fixed or variable chunks, with the chunk
// table after the chunks and its offset at the start of the points or at the
// end of the file. The encoder shares the coder's models with the decoder, so
// the two adapt alike; where the format lets an encoder choose (the GPS time's
// codes), it chooses at random from its seed, so that a decoder meets every
// code. The layout can be bent by hand to make the damaged files the decoder
// must refuse.
#ifndef YARLO_TESTS_LAZTESTFILE_H
#define YARLO_TESTS_LAZTESTFILE_H

#include "LasTestFile.h"
#include "LazCoder.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace yarlo_test {

using namespace yarlo_tool::laz;

// Arithmetic coder whose state is the interval starting at `_base` and `_length` wide. Each coded
// value narrows it to a part sized by the value's probability, and leading bytes go to `_out` as
// the interval shrinks. The models change as they are used, so a decoder must make the same calls
// on equal models in the same order.
class ArithmeticEncoder
{
    public:
        void encodeBit(BitModel& m, std::uint32_t bit)
        {
            // A 0 takes the lower `x` of the interval and a 1 the rest above it, so only a 1 moves
            // `_base`.
            const std::uint32_t x = m._bit0Probability * (_length >> BIT_SHIFT);
            if (bit == 0)
            {
                _length = x;
                ++m._bit0Count;
            }
            else
            {
                add(x);
                _length -= x;
            }
            if (_length < MIN_LENGTH) renormalise();
            // The model is updated after the bit is coded, never before, because the decoder can
            // only adapt once it knows the bit.
            if (--m._untilUpdate == 0) m.update();
        }

        void encodeSymbol(SymbolModel& m, std::uint32_t symbol)
        {
            std::uint32_t x;
            if (symbol == m._lastSymbol)
            {
                // The last symbol takes all that remains of the interval. That needs no upper
                // bound from the table and gives it what the shift rounds away.
                x = m._distribution[symbol] * (_length >> SYMBOL_SHIFT);
                add(x);
                _length -= x;
            }
            else
            {
                // The shift changes `_length` itself, and the line that sets the new length relies
                // on the shifted value. Both bounds must be scaled by the same step.
                x = m._distribution[symbol] * (_length >>= SYMBOL_SHIFT);
                add(x);
                _length = m._distribution[symbol + 1] * _length - x;
            }
            if (_length < MIN_LENGTH) renormalise();
            ++m._count[symbol];
            if (--m._untilUpdate == 0) m.update();
        }

        // Writes `value` with every value equally likely and no model. `value` must be below 2 to
        // the power `bits`, or the interval would move outside its old bounds.
        void writeBits(unsigned int bits, std::uint32_t value)
        {
            // Many bits at once would leave too little of the interval, so the low 16 go first and
            // the rest after. For 20 bits of 0xABCDE that is 0xBCDE in 16 bits, then 0xA in 4.
            if (bits > 19)
            {
                writeBits(16, value & 0xffff);
                value >>= 16;
                bits -= 16;
            }
            add(value * (_length >>= bits));
            if (_length < MIN_LENGTH) renormalise();
        }

        void writeInt(std::uint32_t v)
        {
            writeBits(16, v & 0xffff);
            writeBits(16, v >> 16);
        }

        void writeInt64(std::uint64_t v)
        {
            writeInt(static_cast<std::uint32_t>(v));
            writeInt(static_cast<std::uint32_t>(v >> 32));
        }

        /// The bytes, flushed so that a decoder reads exactly them.
        std::string done()
        {
            // Picks a final `_base` inside the interval and shortens `_length` so that
            // `renormalise` pushes out just enough bytes to fix it: one in the first case, two in
            // the second. With the zeros added below, four bytes follow either way. This changes
            // the state, so call it once, after the last value.
            const std::uint32_t before = _base;
            bool anotherByte = true;
            if (_length > 2 * MIN_LENGTH)
            {
                _base += MIN_LENGTH;
                _length = MIN_LENGTH >> 1;
            }
            else
            {
                _base += MIN_LENGTH >> 1;
                _length = MIN_LENGTH >> 9;
                anotherByte = false;
            }
            // Moving `_base` can wrap past 32 bits here too, and the carry must reach the bytes
            // already written before more are appended.
            if (before > _base) carry();
            renormalise();
            _out += std::string(anotherByte ? 3 : 2, '\0');
            return _out;
        }

    private:
        void add(std::uint32_t x)
        {
            // Unsigned addition wraps, so a sum smaller than the old base means a carry out of the
            // top bit.
            const std::uint32_t before = _base;
            _base += x;
            if (before > _base) carry();
        }

        void carry()
        {
            // Adds one to the number formed by the bytes already out. Trailing 0xff bytes turn to
            // 0 and the byte before them goes up: 12 ff ff becomes 13 00 00.
            std::size_t i = _out.size();
            while (i > 0 && static_cast<unsigned char>(_out[i - 1]) == 0xff) _out[--i] = '\0';
            if (i > 0) _out[i - 1] = static_cast<char>(static_cast<unsigned char>(_out[i - 1]) + 1);
        }

        void renormalise()
        {
            // Sends at least one byte whatever the length, so the coding methods test `_length`
            // before calling. Each round moves the top byte of `_base` out and widens the interval
            // 256 times.
            do
            {
                _out += static_cast<char>(_base >> 24);
                _base <<= 8;
            } while ((_length <<= 8) < MIN_LENGTH);
        }

        std::string _out;
        std::uint32_t _base = 0, _length = MAX_LENGTH;
};

// Writes an integer as its difference from a prediction. The models come from the base class; this
// class adds only the writing side.
class IntegerEncoder : public IntegerModels
{
    public:
        using IntegerModels::IntegerModels;

        void encode(ArithmeticEncoder& enc, std::int32_t pred, std::int32_t real, unsigned int context = 0)
        {
            // Subtracts as unsigned so that a difference beyond 32 bits wraps instead of
            // overflowing.
            std::int32_t corr = static_cast<std::int32_t>(static_cast<std::uint32_t>(real) - static_cast<std::uint32_t>(pred));
            if (_corrRange)
            {
                // Folds the difference into the allowed range, as values a whole range apart mean
                // the same. With a range of 65536 starting at -32768, going from 65535 to 0 gives
                // -65535, which is written as 1. A zero range skips this, since 32-bit wrapping
                // already does the job.
                const std::int32_t corrMax = static_cast<std::int32_t>(static_cast<std::int64_t>(_corrMin) + _corrRange - 1);
                if (corr < _corrMin) corr = static_cast<std::int32_t>(static_cast<std::uint32_t>(corr) + _corrRange);
                else if (corr > corrMax) corr = static_cast<std::int32_t>(static_cast<std::uint32_t>(corr) - _corrRange);
            }
            writeCorrector(enc, corr, _bitsModels[context]);
        }

    private:
        void writeCorrector(ArithmeticEncoder& enc, std::int32_t c, SymbolModel& bits)
        {
            // Finds the smallest `_k` for which `c` lies between -(2^k - 1) and 2^k. For 5, `c1`
            // is 4 and `_k` is 3; for -5, `c1` is 5 and `_k` is 3 again. `_k` outlives the call
            // because Point10Encoder chooses later contexts by it.
            std::uint32_t c1 = c <= 0 ? 0u - static_cast<std::uint32_t>(c) : static_cast<std::uint32_t>(c) - 1;
            _k = 0;
            while (c1)
            {
                c1 >>= 1;
                ++_k;
            }
            enc.encodeSymbol(bits, _k);
            if (_k == 0)
            {
                // With `_k` at 0 only 0 and 1 are left, so one bit settles it.
                enc.encodeBit(_corrector0, static_cast<std::uint32_t>(c));
                return;
            }
            // Only the lowest 32-bit integer reaches 32, so `_k` alone tells the whole value.
            if (_k >= 32) return;
            // Closes the gap left by the values that a smaller `_k` covers, giving 0 to 2^k - 1
            // without holes. For `_k` 3, -7 to -4 become 0 to 3 and 5 to 8 become 4 to 7.
            std::int64_t v = c < 0 ? static_cast<std::int64_t>(c) + ((std::int64_t(1) << _k) - 1) : static_cast<std::int64_t>(c) - 1;
            if (_k <= _bitsHigh)
                enc.encodeSymbol(_corrector[_k - 1], static_cast<std::uint32_t>(v));
            else
            {
                // Only the top bits get an adaptive model, which keeps the tables small; the low
                // ones are written plainly. With `_bitsHigh` 8 and `_k` 10, a `v` of 701 is sent
                // as symbol 175 and then 1 in two bits.
                const unsigned int low = _k - _bitsHigh;
                enc.encodeSymbol(_corrector[_k - 1], static_cast<std::uint32_t>(v >> low));
                enc.writeBits(low, static_cast<std::uint32_t>(v & ((std::int64_t(1) << low) - 1)));
            }
        }
};

template<typename T>
inline T lazLoad(const std::uint8_t* p)
{
    // Copies the bytes because fields in a packed record need not be aligned for `T`. They are
    // taken in the host's byte order, so the host must be little-endian like the file.
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

// Codes one part of a record. `init` takes the chunk's first record, which is stored plain, and
// `encode` then takes each later one in order, since each is coded against what came before.
class ItemEncoder
{
    public:
        virtual ~ItemEncoder() {}
        virtual void init(const std::uint8_t* item) = 0;
        virtual void encode(ArithmeticEncoder& enc, const std::uint8_t* item) = 0;
};

// Codes the 20 bytes that formats 0 to 3 share: first a mask of what changed, then the changed
// fields, then x, y and z, which are written for each point.
class Point10Encoder : public ItemEncoder
{
    public:
        void init(const std::uint8_t* item) override
        {
            // Only the record is kept. The intensities and heights per context stay 0 until their
            // context first occurs, and nothing else is reset, so each chunk needs a new object.
            std::memcpy(_last, item, 20);
        }

        void encode(ArithmeticEncoder& enc, const std::uint8_t* item) override
        {
            const unsigned int r = item[14] & 7, n = (item[14] >> 3) & 7;
            // Points are grouped by return number and number of returns, because successive points
            // of one kind resemble each other more than direct neighbours do. `m` selects
            // intensity and the medians, `l` the height.
            const unsigned int m = NUMBER_RETURN_MAP[n][r], l = NUMBER_RETURN_LEVEL[n][r];
            const std::uint16_t intensity = lazLoad<std::uint16_t>(item + 12);
            const std::uint16_t source = lazLoad<std::uint16_t>(item + 18), lastSource = lazLoad<std::uint16_t>(_last + 18);
            // Intensity is compared with the last one in the same group `m`, the other fields with
            // the previous record. The bit may thus be set although two neighbouring points have
            // equal intensity.
            const std::uint32_t changed = ((_last[14] != item[14]) << 5) | ((_lastIntensity[m] != intensity) << 4) |
                                          ((_last[15] != item[15]) << 3) | ((_last[16] != item[16]) << 2) |
                                          ((_last[17] != item[17]) << 1) | (lastSource != source);
            enc.encodeSymbol(_changed, changed);
            if (changed & 32) enc.encodeSymbol(model(_bitByte, _last[14]), item[14]);
            if (changed & 16)
            {
                _intensity.encode(enc, _lastIntensity[m], intensity, m < 3 ? m : 3);
                _lastIntensity[m] = intensity;
            }
            if (changed & 8) enc.encodeSymbol(model(_classification, _last[15]), item[15]);
            // The angle goes out as a wrapped byte difference, with one model for each value of
            // the scan direction bit.
            if (changed & 4) enc.encodeSymbol(_scanAngle[(item[14] >> 6) & 1], static_cast<std::uint8_t>(item[16] - _last[16]));
            if (changed & 2) enc.encodeSymbol(model(_userData, _last[17]), item[17]);
            if (changed & 1) _pointSource.encode(enc, lastSource, source);

            std::int32_t diff = static_cast<std::int32_t>(lazLoad<std::uint32_t>(item) - lazLoad<std::uint32_t>(_last));
            // The step in x is predicted by the median of recent steps in this group, and the real
            // step is added only after coding, as the decoder can do no sooner.
            _dx.encode(enc, _xMedian[m].get(), diff, n == 1);
            _xMedian[m].add(diff);
            unsigned int k = _dx.k();
            diff = static_cast<std::int32_t>(lazLoad<std::uint32_t>(item + 4) - lazLoad<std::uint32_t>(_last + 4));
            // The size of the x correction hints at that of y. Dropping the lowest bit of `k`
            // leaves room for the single-return flag: `k` 7 gives context 6 or 7, and from 20 up
            // it gives 20 or 21, the last of the 22.
            _dy.encode(enc, _yMedian[m].get(), diff, (n == 1) + (k < 20 ? k & ~1u : 20));
            _yMedian[m].add(diff);
            // Height uses the mean size of the x and y corrections, capped at 18 to fit its 20
            // contexts. It is predicted from the last height at level `l`, not from a step.
            k = (_dx.k() + _dy.k()) / 2;
            const std::int32_t z = lazLoad<std::int32_t>(item + 8);
            _z.encode(enc, _lastHeight[l], z, (n == 1) + (k < 18 ? k & ~1u : 18));
            _lastHeight[l] = z;
            std::memcpy(_last, item, 20);
        }

    private:
        static SymbolModel& model(std::unique_ptr<SymbolModel>* models, std::uint8_t context)
        {
            // Models are made when a context first occurs, as few of the 256 possible byte values
            // do, and 256 tables for each field would be wasteful.
            if (!models[context]) models[context].reset(new SymbolModel(256));
            return *models[context];
        }

        std::uint8_t _last[20];
        std::uint16_t _lastIntensity[16] = {};
        StreamingMedian5 _xMedian[16], _yMedian[16];
        std::int32_t _lastHeight[8] = {};
        SymbolModel _changed{64};
        IntegerEncoder _intensity{16, 4}, _pointSource{16, 1}, _dx{32, 2}, _dy{32, 22}, _z{32, 20};
        SymbolModel _scanAngle[2] = {SymbolModel(256), SymbolModel(256)};
        std::unique_ptr<SymbolModel> _bitByte[256], _classification[256], _userData[256];
};

/// GPS time: every code the decoder knows, chosen at random where several fit.
class GpsTimeEncoder : public ItemEncoder
{
    public:
        static const std::int32_t MULTI = 500, MULTI_MINUS = -10, UNCHANGED = 511, CODE_FULL = 512;

        // The seed fixes every random choice, so equal input gives equal bytes.
        explicit GpsTimeEncoder(unsigned int seed): _random(seed) {}

        void init(const std::uint8_t* item) override { _last[0] = lazLoad<std::int64_t>(item); }

        void encode(ArithmeticEncoder& enc, const std::uint8_t* item) override
        {
            // The time is handled as the 64-bit pattern of the double, so all differences below
            // are between integers and exact.
            const std::int64_t t = lazLoad<std::int64_t>(item);
            // Now and then a switch to another sequence first.
            if (_random() % 8 == 0)
            {
                // The switch only selects one of the other three sequences and carries no time;
                // the code for the time follows it. With no known difference it is symbol 3 to 5,
                // otherwise 513 to 515.
                const unsigned int step = 1 + _random() % 3;
                if (_lastDiff[_current] == 0) enc.encodeSymbol(_zeroDiff, 2 + step);
                else enc.encodeSymbol(_multi, static_cast<std::uint32_t>(CODE_FULL) + step);
                _current = (_current + step) & 3;
            }
            const std::int64_t wide = static_cast<std::int64_t>(static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(_last[_current]));
            // A difference that fits in 32 bits is still written in full about once in 16 times,
            // to exercise that path.
            const bool fits = wide >= INT32_MIN && wide <= INT32_MAX && _random() % 16 != 0;
            const std::int32_t diff = static_cast<std::int32_t>(wide), last = _lastDiff[_current];
            if (!fits) return full(enc, t, last == 0 ? 2u : static_cast<std::uint32_t>(CODE_FULL));
            if (last == 0)
            {
                // Without an earlier difference there is nothing to multiply, so the new one is
                // coded against 0 and becomes the sequence's reference.
                if (diff == 0 && _random() % 2) enc.encodeSymbol(_zeroDiff, 0);
                else
                {
                    enc.encodeSymbol(_zeroDiff, 1);
                    _ic.encode(enc, 0, diff, 0);
                    _lastDiff[_current] = diff;
                    _extremes[_current] = 0;
                }
            }
            else if (diff == 0 && _random() % 2)
                enc.encodeSymbol(_multi, UNCHANGED);
            else
            {
                // Two times in three the multiple is the true quotient, otherwise any from 0 to
                // 510. Any choice is valid because the correction supplies the rest: with `last`
                // 100 and `diff` 730, a multiple of 7 predicts 700 and leaves 30. The wide
                // division also avoids overflow for the lowest integer divided by -1.
                const std::int64_t multi = _random() % 3 ? static_cast<std::int64_t>(diff) / last : static_cast<std::int64_t>(_random() % 511);
                const std::int32_t m = multi < 0 || multi > 510 ? 1 : static_cast<std::int32_t>(multi);
                enc.encodeSymbol(_multi, static_cast<std::uint32_t>(m));
                // Multiplies as unsigned, since a random multiple of a large difference may wrap
                // and signed overflow is undefined.
                auto times = [](std::int32_t a, std::int32_t b) {
                    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
                };
                if (m == 1)
                {
                    _ic.encode(enc, last, diff, 1);
                    _extremes[_current] = 0;
                }
                else if (m == 0)
                {
                    _ic.encode(enc, 0, diff, 7);
                    extreme(diff);
                }
                else if (m < MULTI)
                    _ic.encode(enc, times(m, last), diff, m < 10 ? 2 : 3);
                else if (m == MULTI)
                {
                    _ic.encode(enc, times(MULTI, last), diff, 4);
                    extreme(diff);
                }
                else if (MULTI - m > MULTI_MINUS)
                    _ic.encode(enc, times(MULTI - m, last), diff, 5);
                else
                {
                    _ic.encode(enc, times(MULTI_MINUS, last), diff, 6);
                    extreme(diff);
                }
            }
            _last[_current] = t;
        }

    private:
        // Starts a new sequence at `t`, overwriting the four slots in turn. The high half is
        // predicted from the sequence being left, so it must be coded before `_current` moves.
        void full(ArithmeticEncoder& enc, std::int64_t t, std::uint32_t code)
        {
            enc.encodeSymbol(_lastDiff[_current] == 0 ? _zeroDiff : _multi, code);
            _next = (_next + 1) & 3;
            _ic.encode(enc, static_cast<std::int32_t>(static_cast<std::uint64_t>(_last[_current]) >> 32),
                       static_cast<std::int32_t>(static_cast<std::uint64_t>(t) >> 32), 8);
            enc.writeInt(static_cast<std::uint32_t>(t));
            _current = _next;
            _last[_current] = t;
            _lastDiff[_current] = 0;
            _extremes[_current] = 0;
        }

        void extreme(std::int32_t diff)
        {
            // The fourth extreme multiple since the last reset makes its difference the new
            // reference, so that one odd gap does not spoil the predictions but a lasting change
            // is followed.
            if (++_extremes[_current] > 3)
            {
                _lastDiff[_current] = diff;
                _extremes[_current] = 0;
            }
        }

        std::mt19937 _random;
        unsigned int _current = 0, _next = 0;
        std::int64_t _last[4] = {0, 0, 0, 0};
        std::int32_t _lastDiff[4] = {0, 0, 0, 0}, _extremes[4] = {0, 0, 0, 0};
        // `_multi` holds 511 multiples, then unchanged, full and three switches, 516 in all.
        // `_zeroDiff` holds unchanged, difference, full and the same three switches.
        SymbolModel _multi{516}, _zeroDiff{6};
        IntegerEncoder _ic{32, 9};
};

// Codes the low and high bytes of three 16-bit channels separately, predicting the second and
// third channels from how the earlier ones moved.
class RgbEncoder : public ItemEncoder
{
    public:
        void init(const std::uint8_t* item) override { std::memcpy(_last, item, 6); }

        void encode(ArithmeticEncoder& enc, const std::uint8_t* item) override
        {
            std::uint16_t v[3];
            std::memcpy(v, item, 6);
            const std::uint16_t* l = _last;
            const bool grey = v[0] == v[1] && v[0] == v[2];
            // Bits 0 to 5 mark the changed bytes, low before high for each channel, and bit 6 says
            // that the channels differ. For grey only the first two bits are sent, since the other
            // channels repeat the first.
            const std::uint32_t used = ((l[0] & 0xff) != (v[0] & 0xff)) | (((l[0] & 0xff00) != (v[0] & 0xff00)) << 1) |
                                       (((l[1] & 0xff) != (v[1] & 0xff)) << 2) | (((l[1] & 0xff00) != (v[1] & 0xff00)) << 3) |
                                       (((l[2] & 0xff) != (v[2] & 0xff)) << 4) | (((l[2] & 0xff00) != (v[2] & 0xff00)) << 5) |
                                       (!grey << 6);
            enc.encodeSymbol(_used, grey ? used & 3 : used);
            if (used & 1) enc.encodeSymbol(_diff[0], static_cast<std::uint8_t>((v[0] & 0xff) - (l[0] & 0xff)));
            if (used & 2) enc.encodeSymbol(_diff[1], static_cast<std::uint8_t>((v[0] >> 8) - (l[0] >> 8)));
            if (!grey)
            {
                int diff = (v[0] & 0xff) - (l[0] & 0xff);
                // Red's change is applied to the last green and held to a byte. If red goes from
                // 100 to 110 and green from 50 to 58, the prediction is 60 and -2 is sent, as 254.
                if (used & 4) enc.encodeSymbol(_diff[2], static_cast<std::uint8_t>((v[1] & 0xff) - clampByte(diff + (l[1] & 0xff))));
                if (used & 16)
                {
                    // Blue follows the mean of the red and green changes, 9 in that example.
                    diff = (diff + ((v[1] & 0xff) - (l[1] & 0xff))) / 2;
                    enc.encodeSymbol(_diff[4], static_cast<std::uint8_t>((v[2] & 0xff) - clampByte(diff + (l[2] & 0xff))));
                }
                diff = (v[0] >> 8) - (l[0] >> 8);
                if (used & 8) enc.encodeSymbol(_diff[3], static_cast<std::uint8_t>((v[1] >> 8) - clampByte(diff + (l[1] >> 8))));
                if (used & 32)
                {
                    diff = (diff + ((v[1] >> 8) - (l[1] >> 8))) / 2;
                    enc.encodeSymbol(_diff[5], static_cast<std::uint8_t>((v[2] >> 8) - clampByte(diff + (l[2] >> 8))));
                }
            }
            std::memcpy(_last, v, 6);
        }

    private:
        std::uint16_t _last[3];
        SymbolModel _used{128};
        SymbolModel _diff[6] = {SymbolModel(256), SymbolModel(256), SymbolModel(256),
                                SymbolModel(256), SymbolModel(256), SymbolModel(256)};
};

class ByteEncoder : public ItemEncoder
{
    public:
        explicit ByteEncoder(unsigned int n): _last(n), _models(n, SymbolModel(256)) {}

        void init(const std::uint8_t* item) override { std::memcpy(_last.data(), item, _last.size()); }

        void encode(ArithmeticEncoder& enc, const std::uint8_t* item) override
        {
            // Each byte position has its own model and sends its difference modulo 256: 3 after
            // 250 goes out as 9.
            for (std::size_t i = 0; i < _last.size(); ++i)
                enc.encodeSymbol(_models[i], static_cast<std::uint8_t>(item[i] - _last[i]));
            std::memcpy(_last.data(), item, _last.size());
        }

    private:
        std::vector<std::uint8_t> _last;
        std::vector<SymbolModel> _models;
};

/// Records of point format 0 to 3 (plus extra bytes), compressed with item
/// version 2 into a LAZ file.
struct LazTestFile
{
    unsigned int minor = 2;
    unsigned int format = 0;
    unsigned int extraBytes = 0;
    double scale[3] = {0.01, 0.01, 0.01};
    double offset[3] = {0, 0, 0};
    std::string records;               ///< count x record length, plain
    unsigned int compressor = 2;       ///< 1 point-wise, 2 chunked
    std::uint32_t chunkSize = 50000;   ///< 0xffffffff: the sizes of `variableChunks`
    // The sum must not exceed `count()`, as compressChunk reads this many records without
    // checking.
    std::vector<std::uint32_t> variableChunks;
    bool tableOffsetAtEnd = false;     ///< as writers that cannot go back leave it
    unsigned int seed = 1;

    /// Set by bytes(): where the chunks and the table start.
    mutable std::vector<std::size_t> chunkOffsets;
    // `tableOffset` is set only for chunked files; after a point-wise one it keeps its earlier
    // value.
    mutable std::size_t tableOffset = 0, pointOffset = 0;

    std::size_t recordLength() const { return LasTestFile::minRecordLength(format) + extraBytes; }
    // Rounds down, so a partial record at the end is not counted.
    std::size_t count() const { return records.size() / recordLength(); }

    std::string bytes() const
    {
        const std::size_t n = count();
        LasTestFile plain;
        plain.minor = minor;
        plain.format = format;
        plain.extraBytes = extraBytes;
        for (int a = 0; a < 3; ++a)
        {
            plain.scale[a] = scale[a];
            plain.offset[a] = offset[a];
        }
        // The plain writer serves only for its header. Its single blank point is cut off again
        // below, and `legacyCount` puts in the real number.
        plain.points.resize(1);
        plain.legacyCount = static_cast<long long>(n);
        std::string header = plain.bytes();
        const std::size_t headerSize = lazLoad<std::uint16_t>(reinterpret_cast<const std::uint8_t*>(header.data()) + 94);
        header.resize(headerSize);

        // The items, as the format's fields run.
        std::vector<std::uint16_t> items;   // type, size pairs
        // The order must be that in which compressChunk adds its encoders, for a decoder learns
        // from this list how each record is divided.
        items.insert(items.end(), {6, 20});
        if (format == 1 || format == 3) items.insert(items.end(), {7, 8});
        if (format == 2 || format == 3) items.insert(items.end(), {8, 6});
        if (extraBytes) items.insert(items.end(), {0, static_cast<std::uint16_t>(extraBytes)});
        const std::size_t itemCount = items.size() / 2;
        std::string vlr(54, '\0');
        std::memcpy(&vlr[2], "laszip encoded", 14);
        LasTestFile::put<std::uint16_t>(vlr, 18, 22204);
        LasTestFile::put<std::uint16_t>(vlr, 20, static_cast<std::uint16_t>(34 + 6 * itemCount));
        // 34 fixed bytes and 6 for each item, so format 3 with extra bytes, having four items,
        // takes 58.
        std::string body(34 + 6 * itemCount, '\0');
        LasTestFile::put<std::uint16_t>(body, 0, static_cast<std::uint16_t>(compressor));
        body[4] = 2;
        body[5] = 2;
        LasTestFile::put<std::uint32_t>(body, 12, chunkSize);
        LasTestFile::put<std::int64_t>(body, 16, -1);
        LasTestFile::put<std::int64_t>(body, 24, -1);
        LasTestFile::put<std::uint16_t>(body, 32, static_cast<std::uint16_t>(itemCount));
        for (std::size_t i = 0; i < itemCount; ++i)
        {
            LasTestFile::put<std::uint16_t>(body, 34 + 6 * i, items[2 * i]);
            LasTestFile::put<std::uint16_t>(body, 36 + 6 * i, items[2 * i + 1]);
            LasTestFile::put<std::uint16_t>(body, 38 + 6 * i, 2);
        }
        std::string out = header + vlr + body;
        pointOffset = out.size();
        // The header was made for a file without this record, so the point offset, the record
        // count and the format byte are corrected here.
        LasTestFile::put<std::uint32_t>(out, 96, static_cast<std::uint32_t>(pointOffset));
        LasTestFile::put<std::uint32_t>(out, 100, 1);
        out[104] = static_cast<char>(format | 0x80);
        putBounds(out);

        std::vector<std::uint32_t> sizes;
        if (compressor == 1) sizes.push_back(static_cast<std::uint32_t>(n));
        else if (chunkSize == 0xffffffffu) sizes = variableChunks;
        else
            for (std::size_t at = 0; at < n; at += chunkSize) sizes.push_back(static_cast<std::uint32_t>(std::min<std::size_t>(chunkSize, n - at)));
        // Room for the table's offset, which is known only after the chunks are written. The first
        // chunk starts behind these 8 bytes.
        if (compressor == 2) out += std::string(8, '\0');
        chunkOffsets.clear();
        std::vector<std::uint32_t> chunkBytes;
        std::size_t at = 0;
        for (std::uint32_t points : sizes)
        {
            chunkOffsets.push_back(out.size());
            const std::string chunk = compressChunk(at, points);
            out += chunk;
            chunkBytes.push_back(static_cast<std::uint32_t>(chunk.size()));
            at += points;
        }
        if (compressor == 1) return out;

        tableOffset = out.size();
        // A -1 here sends the reader to the last 8 bytes of the file for the offset.
        LasTestFile::put<std::int64_t>(out, pointOffset, tableOffsetAtEnd ? -1 : static_cast<std::int64_t>(tableOffset));
        std::string table(8, '\0');
        LasTestFile::put<std::uint32_t>(table, 4, static_cast<std::uint32_t>(sizes.size()));
        ArithmeticEncoder enc;
        IntegerEncoder ic(32, 2);
        for (std::size_t i = 0; i < sizes.size(); ++i)
        {
            // Chunk sizes are listed only when they vary, otherwise the header's one size is
            // enough. Sizes and byte counts are each predicted from the previous chunk's, in
            // separate contexts.
            if (chunkSize == 0xffffffffu) ic.encode(enc, i ? static_cast<std::int32_t>(sizes[i - 1]) : 0, static_cast<std::int32_t>(sizes[i]), 0);
            ic.encode(enc, i ? static_cast<std::int32_t>(chunkBytes[i - 1]) : 0, static_cast<std::int32_t>(chunkBytes[i]), 1);
        }
        out += table + enc.done();
        if (tableOffsetAtEnd)
        {
            std::string tail(8, '\0');
            LasTestFile::put<std::int64_t>(tail, 0, static_cast<std::int64_t>(tableOffset));
            out += tail;
        }
        return out;
    }

    // Makes a chunk that can be decoded by itself, with new encoders and a new coder. A record
    // must exist at `first` even if `points` is 0, because it is copied out plain and primes the
    // encoders.
    std::string compressChunk(std::size_t first, std::uint32_t points) const
    {
        const std::size_t length = recordLength();
        const std::uint8_t* r = reinterpret_cast<const std::uint8_t*>(records.data()) + first * length;
        std::vector<std::unique_ptr<ItemEncoder>> encoders;
        std::vector<std::size_t> at;
        std::size_t offset = 0;
        // Takes ownership of the encoder and notes where its part of the record starts, so sizes
        // must be given in record order.
        auto add = [&](ItemEncoder* e, std::size_t size) {
            encoders.emplace_back(e);
            at.push_back(offset);
            e->init(r + offset);
            offset += size;
        };
        add(new Point10Encoder, 20);
        // Adding the chunk's first point to the seed gives each chunk its own run of random
        // choices, still repeatable.
        if (format == 1 || format == 3) add(new GpsTimeEncoder(seed + static_cast<unsigned int>(first)), 8);
        if (format == 2 || format == 3) add(new RgbEncoder, 6);
        if (extraBytes) add(new ByteEncoder(extraBytes), extraBytes);
        std::string out(reinterpret_cast<const char*>(r), length);
        ArithmeticEncoder enc;
        // Starts at 1 because record 0 is already in `out`. All parts of a record share one coder,
        // so they are interleaved record by record.
        for (std::uint32_t i = 1; i < points; ++i)
            for (std::size_t k = 0; k < encoders.size(); ++k) encoders[k]->encode(enc, r + i * length + at[k]);
        return out + enc.done();
    }

    void putBounds(std::string& out) const
    {
        const std::size_t length = recordLength();
        for (int a = 0; a < 3; ++a)
        {
            // With no records these starting values are what gets written, leaving the maximum
            // below the minimum.
            std::int32_t lo = INT32_MAX, hi = INT32_MIN;
            for (std::size_t i = 0; i < count(); ++i)
            {
                const std::int32_t v = lazLoad<std::int32_t>(reinterpret_cast<const std::uint8_t*>(records.data()) + i * length + 4 * a);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
            // Each axis has its maximum before its minimum, 16 bytes for the pair: y's are at 195
            // and 203. The stored integers are scaled and offset first, as the header holds real
            // coordinates.
            LasTestFile::put<double>(out, 179 + 16 * a, hi * scale[a] + offset[a]);
            LasTestFile::put<double>(out, 187 + 16 * a, lo * scale[a] + offset[a]);
        }
    }
};

} // namespace yarlo_test

#endif
