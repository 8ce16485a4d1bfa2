#include "TextNumbers.h"

#include "TextScan.h"

#include <osg/Math>

#include <fast_float/fast_float.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace yarlo {
namespace multiresolution {
namespace detail {
namespace text {

const CharClasses s_classes;

/// The neighbour of a finite, non-zero float towards `up` or down.
inline float besideFloat(float f, bool up)
{
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof(bits));
    // Away from zero is one step more in magnitude.
    if (up == (f > 0.0f)) ++bits;
    else --bits;
    std::memcpy(&f, &bits, sizeof(f));
    return f;
}

/// The toolkit's own conversion of a number field.
float toolkitFloat(const char* text, size_t size)
{
    char copy[128];
    std::string longer;
    const char* terminated = copy;
    if (size < sizeof(copy))
    {
        std::memcpy(copy, text, size);
        copy[size] = '\0';
    }
    else
    {
        longer.assign(text, size);
        terminated = longer.c_str();
    }
    return static_cast<float>(osg::asciiToDouble(terminated));
}

/// The float the toolkit makes of a plain decimal `s` (no exponent) whose
/// nearest double is `d`. The toolkit converts to double and then to
/// float, not always to the nearest double. For a plain decimal that is
/// the nearest double unless the number sits right at a tie between two
/// floats, so away from ties both end in the same float; next to one,
/// the toolkit's own conversion decides.
float plainDecimal(double d, const char* s, size_t n)
{
    const float f = static_cast<float>(d);
    const double fd = f;
    if (d == fd) return f;
    const double magnitude = std::fabs(d);
    if (magnitude > 0x1p-100 && magnitude < 0x1p127)
    {
        const double tie = (fd + double(besideFloat(f, d > fd))) * 0.5;
        if (std::fabs(d - tie) > std::fabs(tie) * 0x1p-30) return f;
    }
    return toolkitFloat(s, n);
}

/// A field of a vertex block as the toolkit's coordinate reading takes it:
/// a number (an INTEGER or REAL field, or one of the words a stream
/// writes for non-finite values, which are numbers to refuse), a word it skips, or a field whose type
/// this reader does not decide (it then leaves the input to the toolkit).
Coordinate coordinate(const char* s, size_t n, float& value)
{
    if (isLetter(s[0]))
    {
        for (size_t i = 1; i < n; ++i)
            if (!isLetter(s[i])) return UNSURE;
        if (n == 3 && std::memcmp(s, "nan", 3) == 0) { value = std::numeric_limits<float>::quiet_NaN(); return NUMBER; }
        if (n == 3 && std::memcmp(s, "inf", 3) == 0) { value = std::numeric_limits<float>::infinity(); return NUMBER; }
        return NOT_A_NUMBER;
    }
    if (n == 4 && std::memcmp(s, "-nan", 4) == 0) { value = -std::numeric_limits<float>::quiet_NaN(); return NUMBER; }
    if (n == 4 && std::memcmp(s, "-inf", 4) == 0) { value = -std::numeric_limits<float>::infinity(); return NUMBER; }

    // -?digits[.digits] or -?.digits, then [eE][+-]?digits: all of these
    // are number fields for the toolkit.
    size_t i = s[0] == '-' ? 1 : 0;
    size_t digits = 0;
    while (i < n && isDigit(s[i])) { ++i; ++digits; }
    if (i < n && s[i] == '.')
    {
        ++i;
        while (i < n && isDigit(s[i])) { ++i; ++digits; }
    }
    if (digits == 0) return UNSURE;
    bool exponent = false;
    if (i < n && (s[i] == 'e' || s[i] == 'E'))
    {
        exponent = true;
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        const size_t first = i;
        while (i < n && isDigit(s[i])) ++i;
        if (i == first) return UNSURE;
    }
    if (i != n) return UNSURE;

    if (!exponent && n <= 24)
    {
        double d = 0.0;
        const fast_float::from_chars_result r = fast_float::from_chars(s, s + n, d);
        if (r.ec == std::errc() && r.ptr == s + n)
        {
            value = plainDecimal(d, s, n);
            return NUMBER;
        }
    }
    value = toolkitFloat(s, n);
    return NUMBER;
}

/// Powers of ten a double holds exactly.
const double EXACT_POWERS_OF_TEN[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

/// The writer's form of a coordinate, -?digits[.digits] with at most 15
/// digits, converted in one pass: such a number is an integer below 2^53
/// over an exact power of ten, so one division gives the nearest double,
/// as fast_float does. Returns the end of the field, or null where the
/// field is not of that form or goes on past `end` (the general path
/// decides then).
const char* quickCoordinateScalar(const char* s, const char* end, float& value)
{
    const char* q = s + (*s == '-');
    const char* const first = q;
    uint64_t m = 0;
    while (isDigit(*q)) m = m * 10 + unsigned(*q++ - '0');
    const char* const point = q;
    if (q == first) return 0;
    size_t fraction = 0;
    if (*q == '.')
    {
        ++q;
        while (isDigit(*q)) m = m * 10 + unsigned(*q++ - '0');
        fraction = size_t(q - point - 1);
        if (fraction == 0) return 0;
    }
    const size_t digits = size_t(point - first) + fraction;
    if (digits > 15 || q >= end || s_classes.of[(unsigned char)*q] == C_PLAIN) return 0;
    double d = double(m) / EXACT_POWERS_OF_TEN[fraction];
    if (*s == '-') d = -d;
    value = plainDecimal(d, s, size_t(q - s));
    return q;
}

#if defined(__SSE2__)
/// The number that the digits 0-9 in the bytes of `v` make, the lowest
/// byte the first digit: three multiplications for eight digits.
inline uint64_t eightDigits(uint64_t v)
{
    const uint64_t mask = 0x000000FF000000FFull;
    v = v * 10 + (v >> 8);
    return (((v & mask) * (100 + (1000000ull << 32))) + (((v >> 16) & mask) * (1 + (10000ull << 32)))) >> 32;
}

/// The number of the `k` (at most 16) digits at `p`; reads 8 or 16 bytes.
inline uint64_t digitsAt(const char* p, unsigned int k)
{
    uint64_t high;
    std::memcpy(&high, p, sizeof(high));
    high -= 0x3030303030303030ull;
    if (k <= 8) return eightDigits(high << (8 * (8 - k)));
    uint64_t low;
    std::memcpy(&low, p + 8, sizeof(low));
    low -= 0x3030303030303030ull;
    return eightDigits(high) * uint64_t(EXACT_POWERS_OF_TEN[k - 8]) + eightDigits(low << (8 * (16 - k)));
}
#endif

/// quickCoordinateScalar() with the field's shape found from one block of
/// 16 bytes and its digits combined eight at a time: no branch per digit.
/// `s` must have 16 readable bytes after `end`.
const char* quickCoordinate(const char* s, const char* end, float& value)
{
#if defined(__SSE2__)
    const char* const q = s + (*s == '-');
    const __m128i t = _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)), _mm_set1_epi8('0'));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(t, _mm_set1_epi8(-1)), _mm_cmplt_epi8(t, _mm_set1_epi8(10)));
    // A set bit for each byte that is no digit, and one past the block.
    const unsigned int other = (~unsigned(_mm_movemask_epi8(digit)) & 0xffffu) | 0x10000u;
    const unsigned int whole = unsigned(__builtin_ctz(other));
    if (whole == 0) return 0;
    // Longer fields, and those that may go on, take the plain loop; the
    // others have at most 15 digits.
    if (whole >= 15) return quickCoordinateScalar(s, end, value);
    unsigned int fraction = 0;
    unsigned int size = whole;
    if (q[whole] == '.')
    {
        fraction = unsigned(__builtin_ctz(other >> (whole + 1)));
        if (fraction == 0) return 0;
        size = whole + 1 + fraction;
    }
    if (size >= 16) return quickCoordinateScalar(s, end, value);
    const char* const stop = q + size;
    if (stop >= end || s_classes.of[(unsigned char)*stop] == C_PLAIN) return 0;
    uint64_t m = digitsAt(q, whole);
    if (fraction > 0) m = m * uint64_t(EXACT_POWERS_OF_TEN[fraction]) + digitsAt(q + whole + 1, fraction);
    double d = double(m) / EXACT_POWERS_OF_TEN[fraction];
    if (*s == '-') d = -d;
    value = plainDecimal(d, s, size_t(stop - s));
    return stop;
#else
    return quickCoordinateScalar(s, end, value);
#endif
}

/// A vertex index as the toolkit path reads it: a plain decimal within 32
/// bits. Every other plain field in an index block is skipped there.
bool index(const char* s, size_t n, unsigned int& value)
{
    if (n > 10 || (s[0] == '0' && n > 1)) return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < n; ++i)
    {
        if (!isDigit(s[i])) return false;
        v = v * 10 + unsigned(s[i] - '0');
    }
    if (v > 0xffffffffull) return false;
    value = static_cast<unsigned int>(v);
    return true;
}

} // namespace text
} // namespace detail
} // namespace multiresolution
} // namespace yarlo
