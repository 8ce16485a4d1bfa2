// The entropy coder of compressed LAS: a 32-bit range coder with adaptive
// bit and symbol models, and the integer corrector that codes a value as its
// difference from a prediction (the number of bits of the difference first,
// then the bits themselves). The models are shared by the decoder here and by
// any encoder, so both adapt in exactly the same steps.
#ifndef YARLO_TOOLS_LAZCODER_H
#define YARLO_TOOLS_LAZCODER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace yarlo_tool {
namespace laz {

const std::uint32_t MIN_LENGTH = 0x01000000u;
const std::uint32_t MAX_LENGTH = 0xffffffffu;
const unsigned int BIT_SHIFT = 13;
const std::uint32_t BIT_MAX_COUNT = 1u << BIT_SHIFT;
const unsigned int SYMBOL_SHIFT = 15;
const std::uint32_t SYMBOL_MAX_COUNT = 1u << SYMBOL_SHIFT;

/// The probability of a 0 bit, learnt from the bits coded so far.
struct BitModel
{
    std::uint32_t _bit0Count, _bitCount, _bit0Probability, _cycle, _untilUpdate;

    BitModel() { reset(); }

    void reset()
    {
        _bit0Count = 1;
        _bitCount = 2;
        _bit0Probability = 1u << (BIT_SHIFT - 1);
        _cycle = _untilUpdate = 4;
    }

    void update()
    {
        if ((_bitCount += _cycle) > BIT_MAX_COUNT)
        {
            _bitCount = (_bitCount + 1) >> 1;
            _bit0Count = (_bit0Count + 1) >> 1;
            if (_bit0Count == _bitCount) ++_bitCount;
        }
        const std::uint32_t scale = 0x80000000u / _bitCount;
        _bit0Probability = (_bit0Count * scale) >> (31 - BIT_SHIFT);
        _cycle = (5 * _cycle) >> 2;
        if (_cycle > 64) _cycle = 64;
        _untilUpdate = _cycle;
    }
};

/// The distribution of 2 to 2048 symbols, learnt from the symbols coded so
/// far; more than 16 symbols get a table that narrows the decoder's search.
struct SymbolModel
{
    std::uint32_t _symbols, _lastSymbol, _tableSize = 0, _tableShift = 0;
    std::uint32_t _total = 0, _cycle = 0, _untilUpdate = 0;
    std::vector<std::uint32_t> _distribution, _count, _table;

    explicit SymbolModel(std::uint32_t symbols): _symbols(symbols), _lastSymbol(symbols - 1)
    {
        if (symbols > 16)
        {
            unsigned int tableBits = 3;
            while (symbols > (1u << (tableBits + 2))) ++tableBits;
            _tableSize = 1u << tableBits;
            _tableShift = SYMBOL_SHIFT - tableBits;
            _table.resize(_tableSize + 2);
        }
        _distribution.resize(symbols);
        _count.resize(symbols);
        reset();
    }

    void reset()
    {
        _total = 0;
        _cycle = _symbols;
        for (std::uint32_t& c : _count) c = 1;
        update();
        _untilUpdate = _cycle = (_symbols + 6) >> 1;
    }

    void update()
    {
        if ((_total += _cycle) > SYMBOL_MAX_COUNT)
        {
            _total = 0;
            for (std::uint32_t& c : _count) _total += (c = (c + 1) >> 1);
        }
        std::uint32_t sum = 0, s = 0;
        const std::uint32_t scale = 0x80000000u / _total;
        for (std::uint32_t k = 0; k < _symbols; ++k)
        {
            _distribution[k] = (scale * sum) >> (31 - SYMBOL_SHIFT);
            sum += _count[k];
            if (_tableSize)
            {
                const std::uint32_t w = _distribution[k] >> _tableShift;
                while (s < w) _table[++s] = k - 1;
            }
        }
        if (_tableSize)
        {
            _table[0] = 0;
            while (s <= _tableSize) _table[++s] = _symbols - 1;
        }
        _cycle = (5 * _cycle) >> 2;
        const std::uint32_t maxCycle = (_symbols + 6) << 3;
        if (_cycle > maxCycle) _cycle = maxCycle;
        _untilUpdate = _cycle;
    }
};

/// Decodes from a byte range; past its end it reads zeros and counts them,
/// so a short or corrupt stream ends in a wrong count, never a wild read.
class ArithmeticDecoder
{
    public:
        void start(const std::uint8_t* begin, const std::uint8_t* end)
        {
            _next = begin;
            _end = end;
            _overrun = 0;
            _corrupt = false;
            _length = MAX_LENGTH;
            _value = 0;
            for (int i = 0; i < 4; ++i) _value = (_value << 8) | byte();
            // No encoder starts at the very top; from below it, the value
            // stays inside the interval whatever the bytes are.
            if (_value == MAX_LENGTH) --_value;
        }

        /// Bytes read beyond the end of the range.
        std::size_t overrun() const { return _overrun; }
        /// True once the stream read past its end or coded what no encoder does.
        bool failed() const { return _overrun != 0 || _corrupt; }
        void markCorrupt() { _corrupt = true; }
        const std::uint8_t* position() const { return _next; }

        std::uint32_t decodeBit(BitModel& m)
        {
            const std::uint32_t x = m._bit0Probability * (_length >> BIT_SHIFT);
            const std::uint32_t bit = _value >= x;
            if (bit == 0)
            {
                _length = x;
                ++m._bit0Count;
            }
            else
            {
                _value -= x;
                _length -= x;
            }
            if (_length < MIN_LENGTH) renormalise();
            if (--m._untilUpdate == 0) m.update();
            return bit;
        }

        std::uint32_t decodeSymbol(SymbolModel& m)
        {
            std::uint32_t symbol, x, y = _length;
            if (m._tableSize)
            {
                const std::uint32_t dv = _value / (_length >>= SYMBOL_SHIFT);
                const std::uint32_t t = dv >> m._tableShift;
                symbol = m._table[t];
                std::uint32_t n = m._table[t + 1] + 1;
                while (n > symbol + 1)
                {
                    const std::uint32_t k = (symbol + n) >> 1;
                    if (m._distribution[k] > dv) n = k;
                    else symbol = k;
                }
                x = m._distribution[symbol] * _length;
                if (symbol != m._lastSymbol) y = m._distribution[symbol + 1] * _length;
            }
            else
            {
                x = symbol = 0;
                _length >>= SYMBOL_SHIFT;
                std::uint32_t n = m._symbols, k = n >> 1;
                do
                {
                    const std::uint32_t z = _length * m._distribution[k];
                    if (z > _value)
                    {
                        n = k;
                        y = z;
                    }
                    else
                    {
                        symbol = k;
                        x = z;
                    }
                } while ((k = (symbol + n) >> 1) != symbol);
            }
            _value -= x;
            _length = y - x;
            if (_length < MIN_LENGTH) renormalise();
            ++m._count[symbol];
            if (--m._untilUpdate == 0) m.update();
            return symbol;
        }

        /// `bits` (1 to 32) raw bits.
        std::uint32_t readBits(unsigned int bits)
        {
            if (bits > 19)
            {
                const std::uint32_t low = readBits(16);
                return (readBits(bits - 16) << 16) | low;
            }
            const std::uint32_t v = _value / (_length >>= bits);
            _value -= _length * v;
            if (_length < MIN_LENGTH) renormalise();
            return v;
        }

        std::uint32_t readInt()
        {
            const std::uint32_t low = readBits(16);
            return (readBits(16) << 16) | low;
        }

        std::uint64_t readInt64()
        {
            const std::uint64_t low = readInt();
            return (static_cast<std::uint64_t>(readInt()) << 32) | low;
        }

    private:
        std::uint8_t byte()
        {
            if (_next < _end) return *_next++;
            ++_overrun;
            return 0;
        }

        void renormalise()
        {
            do _value = (_value << 8) | byte();
            while ((_length <<= 8) < MIN_LENGTH);
        }

        const std::uint8_t* _next = nullptr;
        const std::uint8_t* _end = nullptr;
        std::size_t _overrun = 0;
        bool _corrupt = false;
        std::uint32_t _value = 0, _length = MAX_LENGTH;
};

/// The models of the integer corrector: per context, the number k of bits
/// of the difference; per k, the difference's high bits (its low bits, beyond
/// `bitsHigh`, are sent raw).
class IntegerModels
{
    public:
        IntegerModels(unsigned int bits, unsigned int contexts, unsigned int bitsHigh = 8, std::uint32_t range = 0):
            _bitsHigh(bitsHigh)
        {
            if (range)
            {
                _corrBits = 0;
                _corrRange = range;
                while (range)
                {
                    range >>= 1;
                    ++_corrBits;
                }
                if (_corrRange == (1u << (_corrBits - 1))) --_corrBits;
                _corrMin = -static_cast<std::int32_t>(_corrRange / 2);
            }
            else if (bits && bits < 32)
            {
                _corrBits = bits;
                _corrRange = 1u << bits;
                _corrMin = -static_cast<std::int32_t>(_corrRange / 2);
            }
            else
            {
                _corrBits = 32;
                _corrRange = 0;
                _corrMin = INT32_MIN;
            }
            _bitsModels.assign(contexts, SymbolModel(_corrBits + 1));
            for (unsigned int i = 1; i <= _corrBits; ++i)
                _corrector.emplace_back(i <= _bitsHigh ? 1u << i : 1u << _bitsHigh);
        }

        void reset()
        {
            for (SymbolModel& m : _bitsModels) m.reset();
            _corrector0.reset();
            for (SymbolModel& m : _corrector) m.reset();
        }

        /// The bits k of the last difference coded.
        unsigned int k() const { return _k; }

        /// `pred` + `corrector` folded into the corrector's range, as the
        /// format computes it in 32-bit arithmetic.
        std::int32_t fold(std::int32_t pred, std::int32_t corrector) const
        {
            std::int32_t real = static_cast<std::int32_t>(static_cast<std::uint32_t>(pred) + static_cast<std::uint32_t>(corrector));
            if (_corrRange == 0) return real;
            if (real < 0) real = static_cast<std::int32_t>(static_cast<std::uint32_t>(real) + _corrRange);
            else if (static_cast<std::uint32_t>(real) >= _corrRange) real = static_cast<std::int32_t>(static_cast<std::uint32_t>(real) - _corrRange);
            return real;
        }

    protected:
        unsigned int _bitsHigh, _corrBits = 0;
        std::uint32_t _corrRange = 0;
        std::int32_t _corrMin = 0;
        std::vector<SymbolModel> _bitsModels;
        BitModel _corrector0;
        std::vector<SymbolModel> _corrector;   ///< [k - 1] for k = 1 .. corrBits
        unsigned int _k = 0;
};

class IntegerDecoder : public IntegerModels
{
    public:
        using IntegerModels::IntegerModels;

        std::int32_t decode(ArithmeticDecoder& dec, std::int32_t pred, unsigned int context = 0)
        {
            return fold(pred, readCorrector(dec, _bitsModels[context]));
        }

    private:
        std::int32_t readCorrector(ArithmeticDecoder& dec, SymbolModel& bitsModel)
        {
            _k = dec.decodeSymbol(bitsModel);
            if (_k == 0) return static_cast<std::int32_t>(dec.decodeBit(_corrector0));
            if (_k >= 32) return _corrMin;
            std::int64_t c = dec.decodeSymbol(_corrector[_k - 1]);
            if (_k > _bitsHigh)
            {
                const unsigned int low = _k - _bitsHigh;
                c = (c << low) | dec.readBits(low);
            }
            if (c >= (std::int64_t(1) << (_k - 1))) c += 1;
            else c -= (std::int64_t(1) << _k) - 1;
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(c));
        }
};

/// The median of the last five values, kept sorted as they come.
struct StreamingMedian5
{
    std::int32_t _values[5] = {0, 0, 0, 0, 0};
    bool _high = true;

    void add(std::int32_t v)
    {
        std::int32_t* values = _values;
        if (_high)
        {
            if (v < values[2])
            {
                values[4] = values[3];
                values[3] = values[2];
                if (v < values[0])
                {
                    values[2] = values[1];
                    values[1] = values[0];
                    values[0] = v;
                }
                else if (v < values[1])
                {
                    values[2] = values[1];
                    values[1] = v;
                }
                else
                    values[2] = v;
            }
            else
            {
                if (v < values[3])
                {
                    values[4] = values[3];
                    values[3] = v;
                }
                else
                    values[4] = v;
                _high = false;
            }
        }
        else
        {
            if (values[2] < v)
            {
                values[0] = values[1];
                values[1] = values[2];
                if (values[4] < v)
                {
                    values[2] = values[3];
                    values[3] = values[4];
                    values[4] = v;
                }
                else if (values[3] < v)
                {
                    values[2] = values[3];
                    values[3] = v;
                }
                else
                    values[2] = v;
            }
            else
            {
                if (values[1] < v)
                {
                    values[0] = values[1];
                    values[1] = v;
                }
                else
                    values[0] = v;
                _high = true;
            }
        }
    }

    std::int32_t get() const { return _values[2]; }
};

/// Which of 16 coordinate and intensity contexts a return of n returns uses
/// ([n][r]), and how far it is from the last return (the height context).
extern const std::uint8_t NUMBER_RETURN_MAP[8][8];
extern const std::uint8_t NUMBER_RETURN_LEVEL[8][8];

/// A byte value folded back into 0-255 after a difference is added.
inline std::uint8_t foldByte(int v) { return static_cast<std::uint8_t>(v); }
inline int clampByte(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

} // namespace laz
} // namespace yarlo_tool

#endif
