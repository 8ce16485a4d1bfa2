// The item decoders of the LAS 1.0-1.3 records, each predicting its item
// from the same item of the record before.
#include "LazItems.h"

#include <cstring>
#include <memory>
#include <vector>

namespace yarlo_tool {
namespace laz {

// Row is the pulse's return count n, column the return number r, as Point10v2 reads them. Entries
// run from 0 to 15 because they index its 16-entry histories: a single return (n=1, r=1) gives 0,
// the first of two 1, the second of two 2. The contexts are part of the coded format, so changing
// an entry makes valid files decode wrongly.
const std::uint8_t NUMBER_RETURN_MAP[8][8] = {
    {15, 14, 13, 12, 11, 10, 9, 8},  {14, 0, 1, 3, 6, 10, 10, 9},   {13, 1, 2, 4, 7, 11, 11, 10},
    {12, 3, 4, 5, 8, 12, 12, 11},    {11, 6, 7, 8, 9, 13, 13, 12},  {10, 10, 11, 12, 13, 14, 14, 13},
    {9, 10, 11, 12, 13, 14, 15, 14}, {8, 9, 10, 11, 12, 13, 14, 15}};

// The entry is the distance |n - r|, for example 2 for the first of three returns, so the last
// return of any count shares level 0. It stays within 0 to 7, the range of Point10v2's height
// history.
const std::uint8_t NUMBER_RETURN_LEVEL[8][8] = {
    {0, 1, 2, 3, 4, 5, 6, 7}, {1, 0, 1, 2, 3, 4, 5, 6}, {2, 1, 0, 1, 2, 3, 4, 5}, {3, 2, 1, 0, 1, 2, 3, 4},
    {4, 3, 2, 1, 0, 1, 2, 3}, {5, 4, 3, 2, 1, 0, 1, 2}, {6, 5, 4, 3, 2, 1, 0, 1}, {7, 6, 5, 4, 3, 2, 1, 0}};

namespace {

// Adds through unsigned because signed overflow is undefined, while coordinate differences may
// legitimately wrap modulo 2^32: 2147483647 plus 1 gives -2147483648.
inline std::int32_t wrapAdd(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

// Keeps a multiplied time difference in 32 bits without signed overflow: 65536 times 65536 gives
// 0. The GPS time decoders multiply by up to 509, so a large last difference can get there.
inline std::int32_t wrapMul(std::int32_t a, std::int32_t b)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

/// An item predicted from the same item of the record before, kept whole.
template<typename T, std::size_t N>
class PredictedItem : public ItemDecoder
{
    public:
        using ItemDecoder::ItemDecoder;
        // Must run before the first decode(), since _last has no initial value. The bytes are
        // copied rather than cast, so item needs no alignment for T.
        void init(const std::uint8_t* item) override { std::memcpy(_last, item, sizeof(_last)); }

    protected:
        /// `value` becomes both the decoded item and the next prediction.
        void keep(const T* value, std::uint8_t* item)
        {
            // value must not point into _last, as memcpy forbids overlap; the RGB decoders
            // therefore build the new colour in a local array while still reading the old one.
            std::memcpy(_last, value, sizeof(_last));
            std::memcpy(item, value, sizeof(_last));
        }

        T _last[N];
};

/// A symbol model per value of a context byte, made when first needed.
class ModelPerByte
{
    public:
        // A byte context cannot run past the 256 slots. Since a model has its own allocation, the
        // returned reference stays good when other contexts are filled in later.
        SymbolModel& operator[](std::uint8_t context)
        {
            std::unique_ptr<SymbolModel>& m = _models[context];
            if (!m) m.reset(new SymbolModel(256));
            return *m;
        }

    private:
        std::unique_ptr<SymbolModel> _models[256];
};

// The 20-byte core point: x, y, z (int32), intensity (uint16), the return
// byte, classification, scan angle rank, user data, point source (uint16).

class Point10v1 : public PredictedItem<std::uint8_t, 20>
{
    public:
        using PredictedItem::PredictedItem;

        // Updates _last in place, in the order the values were coded: x, y, z, the change mask,
        // then the changed fields. Swapping two steps would read the wrong bits and also pick the
        // wrong contexts, as later steps depend on earlier ones.
        void decode(std::uint8_t* item) override
        {
            // Both predictions come from the three previous differences, so they are taken before
            // this point's own differences go into the history.
            const std::int32_t medianX = median3(_lastXDiff), medianY = median3(_lastYDiff);
            const std::int32_t xDiff = _dx.decode(_dec, medianX);
            store<std::int32_t>(_last, wrapAdd(load<std::int32_t>(_last), xDiff));
            // k() is read after x is decoded, so y's context follows from the x just read. The cap
            // at 19 keeps it inside the 20 contexts of _dy.
            unsigned int kBits = _dx.k();
            const std::int32_t yDiff = _dy.decode(_dec, medianY, kBits < 19 ? kBits : 19);
            store<std::int32_t>(_last + 4, wrapAdd(load<std::int32_t>(_last + 4), yDiff));
            // z uses the integer mean of the x and y values, so 7 and 10 give context 8. The same
            // mean chooses the scan angle's context further down.
            kBits = (kBits + _dy.k()) / 2;
            store<std::int32_t>(_last + 8, _z.decode(_dec, load<std::int32_t>(_last + 8), kBits < 19 ? kBits : 19));

            // One symbol of six bits says which of the remaining fields differ from the last
            // record; a clear bit leaves that field in _last as it was. The bits are handled from
            // 32 down to 1, the order in which the fields follow in the stream.
            const std::uint32_t changed = _dec.decodeSymbol(_changed);
            if (changed)
            {
                if (changed & 32) store<std::uint16_t>(_last + 12, static_cast<std::uint16_t>(_intensity.decode(_dec, load<std::uint16_t>(_last + 12))));
                // The old byte selects the model and is then overwritten by the decoded symbol,
                // which is the new value itself and not a difference.
                if (changed & 16) _last[14] = static_cast<std::uint8_t>(_dec.decodeSymbol(_bitByte[_last[14]]));
                if (changed & 8) _last[15] = static_cast<std::uint8_t>(_dec.decodeSymbol(_classification[_last[15]]));
                if (changed & 4) _last[16] = static_cast<std::uint8_t>(_scanAngle.decode(_dec, _last[16], kBits < 3));
                if (changed & 2) _last[17] = static_cast<std::uint8_t>(_dec.decodeSymbol(_userData[_last[17]]));
                if (changed & 1) store<std::uint16_t>(_last + 18, static_cast<std::uint16_t>(_pointSource.decode(_dec, load<std::uint16_t>(_last + 18))));
            }
            // The three-entry histories are rings: _lastIncrement goes 0, 1, 2, 0, so the oldest
            // difference is replaced. x and y share the index and must be stored together.
            _lastXDiff[_lastIncrement] = xDiff;
            _lastYDiff[_lastIncrement] = yDiff;
            if (++_lastIncrement > 2) _lastIncrement = 0;
            std::memcpy(item, _last, 20);
        }

    private:
        // Finds the middle value by comparisons alone, so one outlier does not move the
        // prediction: for {5, 1, 3} both tests on d[0] fail, 1 < 3 holds, and d[2] = 3 is
        // returned.
        static std::int32_t median3(const std::int32_t* d)
        {
            if (d[0] < d[1]) return d[1] < d[2] ? d[1] : d[0] < d[2] ? d[2] : d[0];
            return d[0] < d[2] ? d[0] : d[1] < d[2] ? d[2] : d[1];
        }

        std::int32_t _lastXDiff[3] = {0, 0, 0}, _lastYDiff[3] = {0, 0, 0};
        int _lastIncrement = 0;
        IntegerDecoder _dx{32, 1}, _dy{32, 20}, _z{32, 20}, _intensity{16, 1}, _scanAngle{8, 2}, _pointSource{16, 1};
        SymbolModel _changed{64};
        ModelPerByte _bitByte, _classification, _userData;
};

// Predicts from the history of the point's return context instead of simply from the record
// before, so that first and last returns of a pulse do not disturb each other's predictions.
// Intensity and the x and y differences are kept by m, heights by the level l.
class Point10v2 : public ItemDecoder
{
    public:
        using ItemDecoder::ItemDecoder;

        // Sets just _last; the intensities, medians, heights and models keep the state the
        // constructor gave them. A second init() on a used object would carry the old history into
        // the new run, so an independent run needs a new decoder.
        void init(const std::uint8_t* item) override
        {
            std::memcpy(_last, item, 20);
            // The intensity is predicted per return from 0, not from the first point.
            store<std::uint16_t>(_last + 12, 0);
        }

        // The return byte is decoded ahead of everything but the mask, because m and l, taken from
        // it, choose the contexts and histories for the rest of the record.
        void decode(std::uint8_t* item) override
        {
            const std::uint32_t changed = _dec.decodeSymbol(_changed);
            if (changed & 32) _last[14] = static_cast<std::uint8_t>(_dec.decodeSymbol(_bitByte[_last[14]]));
            // r is bits 0 to 2 and n bits 3 to 5: a byte of 17 gives r = 1 and n = 2, hence m = 1
            // and l = 1. Three-bit values cannot leave the 8 by 8 tables.
            const unsigned int r = _last[14] & 7, n = (_last[14] >> 3) & 7;
            const unsigned int m = NUMBER_RETURN_MAP[n][r], l = NUMBER_RETURN_LEVEL[n][r];
            if (changed)
            {
                if (changed & 16)
                {
                    // Contexts 0, 1 and 2 have their own statistics and the other thirteen share
                    // number 3, which matches the four contexts of _intensity.
                    _lastIntensity[m] = static_cast<std::uint16_t>(_intensity.decode(_dec, _lastIntensity[m], m < 3 ? m : 3));
                }
                // Needed even when the intensity bit is clear: the return byte may have changed,
                // and then "unchanged" means the last intensity of the new context, not that of
                // the previous record. With a mask of 0 the return byte, and so m, is the same and
                // _last already holds the right value.
                store<std::uint16_t>(_last + 12, _lastIntensity[m]);
                if (changed & 8) _last[15] = static_cast<std::uint8_t>(_dec.decodeSymbol(_classification[_last[15]]));
                if (changed & 4)
                {
                    // Here the symbol is a difference, modelled separately for the two values of
                    // bit 6 of the return byte. Added to the old angle it can reach 510, so
                    // foldByte has to bring the sum back into a byte.
                    const std::uint32_t v = _dec.decodeSymbol(_scanAngle[(_last[14] >> 6) & 1]);
                    _last[16] = foldByte(static_cast<int>(v) + _last[16]);
                }
                if (changed & 2) _last[17] = static_cast<std::uint8_t>(_dec.decodeSymbol(_userData[_last[17]]));
                if (changed & 1) store<std::uint16_t>(_last + 18, static_cast<std::uint16_t>(_pointSource.decode(_dec, load<std::uint16_t>(_last + 18))));
            }

            // The median is read before the new difference is added to it. Single returns (n = 1)
            // use a context of their own.
            std::int32_t diff = _dx.decode(_dec, _xDiffMedian[m].get(), n == 1);
            store<std::int32_t>(_last, wrapAdd(load<std::int32_t>(_last), diff));
            _xDiffMedian[m].add(diff);

            unsigned int kBits = _dx.k();
            // The low bit of the context tells single returns apart and the even part comes from
            // k(): 7 with a single return gives 6 + 1 = 7, and 25 gives 20 or 21. That fills the
            // 22 contexts of _dy exactly.
            diff = _dy.decode(_dec, _yDiffMedian[m].get(), (n == 1) + (kBits < 20 ? kBits & ~1u : 20));
            store<std::int32_t>(_last + 4, wrapAdd(load<std::int32_t>(_last + 4), diff));
            _yDiffMedian[m].add(diff);

            kBits = (_dx.k() + _dy.k()) / 2;
            // z is predicted from the last height at this level and not from the previous record.
            // The heights start at 0, so the first point at a level is coded against 0 and not
            // against the chunk's plain first record. The cap of 18 plus the single-return bit
            // stays within 20 contexts.
            _lastHeight[l] = _z.decode(_dec, _lastHeight[l], (n == 1) + (kBits < 18 ? kBits & ~1u : 18));
            store<std::int32_t>(_last + 8, _lastHeight[l]);
            std::memcpy(item, _last, 20);
        }

    private:
        std::uint8_t _last[20];
        std::uint16_t _lastIntensity[16] = {};
        StreamingMedian5 _xDiffMedian[16], _yDiffMedian[16];
        std::int32_t _lastHeight[8] = {};
        SymbolModel _changed{64};
        IntegerDecoder _intensity{16, 4}, _pointSource{16, 1}, _dx{32, 2}, _dy{32, 22}, _z{32, 20};
        SymbolModel _scanAngle[2] = {SymbolModel(256), SymbolModel(256)};
        ModelPerByte _bitByte, _classification, _userData;
};

// GPS time, a double coded through its 64-bit pattern: as multiples of the
// last difference where it can be, in full where it jumps.

class GpsTime11v1 : public ItemDecoder
{
    public:
        using ItemDecoder::ItemDecoder;

        // The number of symbols of _multi: 0 to 509 choose how the difference is predicted, 510
        // announces a full 64-bit time, and 511 repeats the last time.
        static const std::int32_t MULTI_MAX = 512;

        void init(const std::uint8_t* item) override { _last = load<std::int64_t>(item); }

        void decode(std::uint8_t* item) override
        {
            // Multiples of a zero difference say nothing, so a three-symbol model takes over: 0
            // repeats the time, 1 brings a first difference, 2 a full time. After a full time
            // _lastDiff is still 0 and the next record comes through here again.
            if (_lastDiff == 0)
            {
                const std::uint32_t multi = _dec.decodeSymbol(_zeroDiff);
                if (multi == 1)
                {
                    _lastDiff = _ic.decode(_dec, 0, 0);
                    _last = addDiff(_last, _lastDiff);
                }
                else if (multi == 2)
                    _last = static_cast<std::int64_t>(_dec.readInt64());
            }
            else
            {
                const std::int32_t multi = static_cast<std::int32_t>(_dec.decodeSymbol(_multi));
                if (multi < MULTI_MAX - 2)
                {
                    std::int32_t diff;
                    if (multi == 1)
                    {
                        // Multiple 1 is the regular case and the one that refreshes _lastDiff, so
                        // a slowly drifting pulse interval is followed.
                        diff = _lastDiff = _ic.decode(_dec, _lastDiff, 1);
                        _extremes = 0;
                    }
                    else if (multi == 0)
                    {
                        // Symbol 0 stands for a difference much smaller than the last, predicted
                        // from a quarter of it.
                        diff = _ic.decode(_dec, _lastDiff / 4, 2);
                        countExtreme(diff);
                    }
                    else
                    {
                        // With a last difference of 1000, symbol 3 predicts 3000 in context 3.
                        // _lastDiff stays at 1000, so a gap of a few pulses does not spoil the
                        // interval for the next record.
                        diff = _ic.decode(_dec, wrapMul(multi, _lastDiff), multi < 10 ? 3 : multi < 50 ? 4 : 5);
                        // 509 is the largest multiple that can be coded, so the true ratio may be
                        // higher still; repeated hits suggest that _lastDiff no longer fits.
                        if (multi == MULTI_MAX - 3) countExtreme(diff);
                    }
                    _last = addDiff(_last, diff);
                }
                else if (multi < MULTI_MAX - 1)
                    _last = static_cast<std::int64_t>(_dec.readInt64());
            }
            store<std::int64_t>(item, _last);
        }

    private:
        // d is widened with its sign before the unsigned addition, so -1 becomes 2^64 - 1 and the
        // sum is a - 1. Going through unsigned keeps wrapping defined for arbitrary bit patterns.
        static std::int64_t addDiff(std::int64_t a, std::int32_t d)
        {
            return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(static_cast<std::int64_t>(d)));
        }

        // The fourth extreme since the last reset makes its difference the new _lastDiff. They
        // need not be consecutive, because ordinary multiples from 2 to 508 leave the count alone.
        // If that difference is 0, the next record takes the zero-difference path.
        void countExtreme(std::int32_t diff)
        {
            if (++_extremes > 3)
            {
                _lastDiff = diff;
                _extremes = 0;
            }
        }

        std::int64_t _last = 0;
        std::int32_t _lastDiff = 0, _extremes = 0;
        SymbolModel _multi{MULTI_MAX}, _zeroDiff{3};
        IntegerDecoder _ic{32, 6};

        // Lets the second version use the private addDiff().
        friend class GpsTime11v2;
};

// Follows up to four interleaved time sequences, each with its own last time, difference and count
// of extremes, so that going back to an earlier sequence costs a symbol and not a full time.
// init() fills just sequence 0, and readFull() starts the others.
class GpsTime11v2 : public ItemDecoder
{
    public:
        using ItemDecoder::ItemDecoder;

        // Symbols 0 to 500 are multiples, 501 to 510 stand for -1 to -10, 511 (MULTI_UNCHANGED)
        // repeats the time, 512 (MULTI_CODE_FULL) brings a full one, and 513 to 515 switch
        // sequence, which makes 516 in total.
        static const std::int32_t MULTI = 500, MULTI_MINUS = -10;
        static const std::int32_t MULTI_UNCHANGED = MULTI - MULTI_MINUS + 1, MULTI_CODE_FULL = MULTI - MULTI_MINUS + 2;
        static const std::int32_t MULTI_TOTAL = MULTI - MULTI_MINUS + 6;

        void init(const std::uint8_t* item) override { _last[0] = load<std::int64_t>(item); }

        void decode(std::uint8_t* item) override
        {
            // A switch to another of the four sequences is followed by that
            // sequence's own code, never by another switch: a stream that
            // switches again is corrupt (and could switch for ever).
            for (int switches = 0;; ++switches)
            {
                // The first pass and the one after a switch have switches at 0 and 1; a second
                // switch makes it 2 and ends the loop. A time is still stored afterwards, so the
                // corruption shows in the decoder's state and not in the record.
                if (switches > 1)
                {
                    _dec.markCorrupt();
                    break;
                }
                if (_lastDiff[_current] == 0)
                {
                    const std::int32_t multi = static_cast<std::int32_t>(_dec.decodeSymbol(_zeroDiff));
                    if (multi == 1)
                    {
                        _lastDiff[_current] = _ic.decode(_dec, 0, 0);
                        _last[_current] = GpsTime11v1::addDiff(_last[_current], _lastDiff[_current]);
                        _extremes[_current] = 0;
                    }
                    else if (multi == 2)
                        readFull();
                    else if (multi > 2)
                    {
                        // Symbols 3 to 5 move 1 to 3 places on, modulo four: from sequence 3,
                        // symbol 3 gives (3 + 3 - 2) & 3 = 0. The new sequence's own _lastDiff
                        // then decides which model the next pass reads.
                        _current = (_current + static_cast<unsigned int>(multi) - 2) & 3;
                        continue;
                    }
                }
                else
                {
                    // Symbol 511 matches none of the branches below, so the loop ends and the
                    // sequence's last time is stored again.
                    std::int32_t multi = static_cast<std::int32_t>(_dec.decodeSymbol(_multi));
                    if (multi == 1)
                    {
                        // Unlike the first version, this leaves _lastDiff as it is and just clears
                        // the extremes; the interval is replaced through countExtreme().
                        _last[_current] = GpsTime11v1::addDiff(_last[_current], _ic.decode(_dec, _lastDiff[_current], 1));
                        _extremes[_current] = 0;
                    }
                    else if (multi < MULTI_UNCHANGED)
                    {
                        std::int32_t diff;
                        const std::int32_t last = _lastDiff[_current];
                        if (multi == 0)
                        {
                            diff = _ic.decode(_dec, 0, 7);
                            countExtreme(diff);
                        }
                        else if (multi < MULTI)
                            diff = _ic.decode(_dec, wrapMul(multi, last), multi < 10 ? 2 : 3);
                        else if (multi == MULTI)
                        {
                            diff = _ic.decode(_dec, wrapMul(MULTI, last), 4);
                            countExtreme(diff);
                        }
                        else
                        {
                            // Turns symbols above 500 into negative multiples: 503 becomes -3,
                            // which with a last difference of 1000 predicts -3000. The limit of
                            // -10 counts as an extreme, as 0 and 500 do.
                            multi = MULTI - multi;
                            if (multi > MULTI_MINUS)
                                diff = _ic.decode(_dec, wrapMul(multi, last), 5);
                            else
                            {
                                diff = _ic.decode(_dec, wrapMul(MULTI_MINUS, last), 6);
                                countExtreme(diff);
                            }
                        }
                        _last[_current] = GpsTime11v1::addDiff(_last[_current], diff);
                    }
                    else if (multi == MULTI_CODE_FULL)
                        readFull();
                    else if (multi > MULTI_CODE_FULL)
                    {
                        _current = (_current + static_cast<unsigned int>(multi - MULTI_CODE_FULL)) & 3;
                        continue;
                    }
                }
                break;
            }
            store<std::int64_t>(item, _last[_current]);
        }

    private:
        // Starts a new sequence in the next slot round the ring, so the fifth one overwrites slot
        // 0. The high word is predicted from the sequence being left, so it is decoded before
        // _current moves, and in its own statement so that it is read before the raw low word. The
        // zero difference sends the slot's next record to _zeroDiff.
        void readFull()
        {
            _next = (_next + 1) & 3;
            const std::int32_t high = _ic.decode(_dec, static_cast<std::int32_t>(static_cast<std::uint64_t>(_last[_current]) >> 32), 8);
            _last[_next] = static_cast<std::int64_t>((static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32) | _dec.readInt());
            _current = _next;
            _lastDiff[_current] = 0;
            _extremes[_current] = 0;
        }

        void countExtreme(std::int32_t diff)
        {
            if (++_extremes[_current] > 3)
            {
                _lastDiff[_current] = diff;
                _extremes[_current] = 0;
            }
        }

        // _next is the slot filled last by a full time; it differs from _current once the stream
        // has switched back to an older sequence.
        unsigned int _current = 0, _next = 0;
        std::int64_t _last[4] = {0, 0, 0, 0};
        std::int32_t _lastDiff[4] = {0, 0, 0, 0}, _extremes[4] = {0, 0, 0, 0};
        SymbolModel _multi{MULTI_TOTAL}, _zeroDiff{6};
        IntegerDecoder _ic{32, 9};
};

// RGB, three uint16, each byte coded only where it changed.

class Rgb12v1 : public PredictedItem<std::uint16_t, 3>
{
    public:
        using PredictedItem::PredictedItem;

        // Bit 2c of the mask marks the low byte of channel c and bit 2c + 1 the high byte, and the
        // same numbers serve as contexts. A mask of 9 thus reads the low byte of the first channel
        // and the high byte of the second.
        void decode(std::uint8_t* item) override
        {
            const std::uint32_t used = _dec.decodeSymbol(_byteUsed);
            std::uint16_t rgb[3];
            for (unsigned int c = 0; c < 3; ++c)
            {
                const std::uint16_t last = _last[c];
                std::uint16_t v = (used & (1u << (2 * c))) ? static_cast<std::uint16_t>(_ic.decode(_dec, last & 255, 2 * c) & 0xff)
                                                           : static_cast<std::uint16_t>(last & 0xff);
                v |= (used & (1u << (2 * c + 1))) ? static_cast<std::uint16_t>((_ic.decode(_dec, last >> 8, 2 * c + 1) & 0xff) << 8)
                                                  : static_cast<std::uint16_t>(last & 0xff00);
                rgb[c] = v;
            }
            keep(rgb, item);
        }

    private:
        SymbolModel _byteUsed{64};
        IntegerDecoder _ic{8, 6};
};

class Rgb12v2 : public PredictedItem<std::uint16_t, 3>
{
    public:
        using PredictedItem::PredictedItem;

        // The mask has a seventh bit, 64, which is clear when the three channels are equal; then
        // just the first is coded. Otherwise the change in the first channel helps to predict the
        // second, and both help to predict the third.
        void decode(std::uint8_t* item) override
        {
            const std::uint32_t used = _dec.decodeSymbol(_byteUsed);
            std::uint16_t rgb[3];
            const std::uint16_t* last = _last;
            rgb[0] = (used & 1) ? foldByte(static_cast<int>(_dec.decodeSymbol(_diff[0])) + (last[0] & 255)) : (last[0] & 0xff);
            rgb[0] |= (used & 2) ? static_cast<std::uint16_t>(foldByte(static_cast<int>(_dec.decodeSymbol(_diff[1])) + (last[0] >> 8)) << 8)
                                 : (last[0] & 0xff00);
            if (used & 64)
            {
                // If the first channel's low byte went from 100 to 110, diff is 10 and an old
                // second value of 50 is predicted as 60. A symbol of 3 makes it 63, a change of
                // 13, so the third channel is moved by (10 + 13) / 2 = 11 before its own symbol is
                // added.
                int diff = (rgb[0] & 0xff) - (last[0] & 0xff);
                rgb[1] = (used & 4) ? foldByte(static_cast<int>(_dec.decodeSymbol(_diff[2])) + clampByte(diff + (last[1] & 255)))
                                    : (last[1] & 0xff);
                if (used & 16)
                {
                    diff = (diff + ((rgb[1] & 0xff) - (last[1] & 0xff))) / 2;
                    rgb[2] = foldByte(static_cast<int>(_dec.decodeSymbol(_diff[4])) + clampByte(diff + (last[2] & 255)));
                }
                else
                    rgb[2] = last[2] & 0xff;
                // The high bytes start over with their own diff, after both low bytes are done.
                // The stream therefore uses _diff[4] before _diff[3], and decoding channel by
                // channel would lose its place.
                diff = (rgb[0] >> 8) - (last[0] >> 8);
                rgb[1] |= (used & 8) ? static_cast<std::uint16_t>(foldByte(static_cast<int>(_dec.decodeSymbol(_diff[3])) + clampByte(diff + (last[1] >> 8))) << 8)
                                     : (last[1] & 0xff00);
                if (used & 32)
                {
                    diff = (diff + ((rgb[1] >> 8) - (last[1] >> 8))) / 2;
                    rgb[2] |= static_cast<std::uint16_t>(foldByte(static_cast<int>(_dec.decodeSymbol(_diff[5])) + clampByte(diff + (last[2] >> 8))) << 8);
                }
                else
                    rgb[2] |= last[2] & 0xff00;
            }
            else
                rgb[1] = rgb[2] = rgb[0];
            keep(rgb, item);
        }

    private:
        SymbolModel _byteUsed{128};
        SymbolModel _diff[6] = {SymbolModel(256), SymbolModel(256), SymbolModel(256),
                                SymbolModel(256), SymbolModel(256), SymbolModel(256)};
};

// Extra bytes, each its own difference from the byte before.

class Bytev1 : public ItemDecoder
{
    public:
        // n is both the number of extra bytes and the number of contexts, so a byte position
        // learns its own statistics and is predicted from the same position in the last record.
        Bytev1(ArithmeticDecoder& dec, unsigned int n): ItemDecoder(dec), _last(n), _ic(8, n) {}

        void init(const std::uint8_t* item) override { std::memcpy(_last.data(), item, _last.size()); }

        void decode(std::uint8_t* item) override
        {
            for (std::size_t i = 0; i < _last.size(); ++i)
                _last[i] = static_cast<std::uint8_t>(_ic.decode(_dec, _last[i], static_cast<unsigned int>(i)));
            std::memcpy(item, _last.data(), _last.size());
        }

    private:
        std::vector<std::uint8_t> _last;
        IntegerDecoder _ic;
};

class Bytev2 : public ItemDecoder
{
    public:
        Bytev2(ArithmeticDecoder& dec, unsigned int n): ItemDecoder(dec), _last(n), _models(n, SymbolModel(256)) {}

        void init(const std::uint8_t* item) override { std::memcpy(_last.data(), item, _last.size()); }

        void decode(std::uint8_t* item) override
        {
            // The symbol is a difference that wraps within a byte, and the model depends on the
            // position alone, not on the old value as in ModelPerByte.
            for (std::size_t i = 0; i < _last.size(); ++i)
                _last[i] = foldByte(_last[i] + static_cast<int>(_dec.decodeSymbol(_models[i])));
            std::memcpy(item, _last.data(), _last.size());
        }

    private:
        std::vector<std::uint8_t> _last;
        std::vector<SymbolModel> _models;
};

} // namespace

// Returns null for a number outside the enumeration, which a cast from file data can produce, so
// test the result before building a message from it. The switch has no default, which lets
// compilers warn when a new item type is left out.
const char* itemName(LazItemType type)
{
    switch (type)
    {
        case LazItemType::BYTE: return "BYTE";
        case LazItemType::SHORT: return "SHORT";
        case LazItemType::INT: return "INT";
        case LazItemType::LONG: return "LONG";
        case LazItemType::FLOAT: return "FLOAT";
        case LazItemType::DOUBLE: return "DOUBLE";
        case LazItemType::POINT10: return "POINT10";
        case LazItemType::GPSTIME11: return "GPSTIME11";
        case LazItemType::RGB12: return "RGB12";
        case LazItemType::WAVEPACKET13: return "WAVEPACKET13";
        case LazItemType::POINT14: return "POINT14";
        case LazItemType::RGB14: return "RGB14";
        case LazItemType::RGBNIR14: return "RGBNIR14";
        case LazItemType::WAVEPACKET14: return "WAVEPACKET14";
        case LazItemType::BYTE14: return "BYTE14";
    }
    return nullptr;
}

std::unique_ptr<ItemDecoder> makeItemDecoder(ArithmeticDecoder& dec, const LazItem& item)
{
    const bool v1 = item.version == 1;
    switch (item.type)
    {
        case LazItemType::POINT10: return v1 ? std::unique_ptr<ItemDecoder>(new Point10v1(dec)) : std::unique_ptr<ItemDecoder>(new Point10v2(dec));
        case LazItemType::GPSTIME11: return v1 ? std::unique_ptr<ItemDecoder>(new GpsTime11v1(dec)) : std::unique_ptr<ItemDecoder>(new GpsTime11v2(dec));
        case LazItemType::RGB12: return v1 ? std::unique_ptr<ItemDecoder>(new Rgb12v1(dec)) : std::unique_ptr<ItemDecoder>(new Rgb12v2(dec));
        case LazItemType::BYTE: return v1 ? std::unique_ptr<ItemDecoder>(new Bytev1(dec, item.size)) : std::unique_ptr<ItemDecoder>(new Bytev2(dec, item.size));
        default: return nullptr;
    }
}

} // namespace laz
} // namespace yarlo_tool
