/* -*-c++-*- libyarlomultiresolution, private to the library: fast scans over buffered cluster text */
#ifndef YARLO_MULTIRESOLUTION_TEXT_SCAN_H
#define YARLO_MULTIRESOLUTION_TEXT_SCAN_H 1

#include <algorithm>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace yarlo {
namespace multiresolution {
namespace detail {

/// Bytes a buffer must hold beyond the byte that stops a scan, so that the
/// scans below may read whole 16-byte blocks.
const size_t SCAN_PADDING = 16;

inline bool isTextSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

/// The first byte at or after `p` that is not a space, tab, CR or newline.
/// Some later byte must be none of them (a terminating zero, say), and the
/// SCAN_PADDING bytes after it readable: the indentation of the writer's text
/// is most of its bytes, so it is skipped a block at a time.
inline const char* skipTextSpace(const char* p)
{
    if (!isTextSpace(*p)) return p;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i cr = _mm_set1_epi8('\r');
    for (;; p += 16)
    {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i s = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, space), _mm_cmpeq_epi8(b, newline)),
                                       _mm_or_si128(_mm_cmpeq_epi8(b, tab), _mm_cmpeq_epi8(b, cr)));
        const unsigned int other = ~unsigned(_mm_movemask_epi8(s)) & 0xffffu;
        if (other) return p + __builtin_ctz(other);
    }
#else
    while (isTextSpace(*p)) ++p;
    return p;
#endif
}

/// True when the `size` bytes at `a` and `b` are the same; for the short
/// keywords of a text, with no call.
inline bool sameBytes(const char* a, const char* b, size_t size)
{
#if defined(__SSE2__)
    if (size >= 16)
    {
        // Blocks of 16 from the start, the last one ending at the last byte.
        for (size_t i = 0;; i += 16)
        {
            if (i + 16 > size) i = size - 16;
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(x, y)) != 0xffff) return false;
            if (i + 16 == size) return true;
        }
    }
#endif
    for (size_t i = 0; i < size; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

/// The newlines in [first, last).
inline unsigned long long countNewlines(const char* first, const char* last)
{
    unsigned long long n = 0;
#if defined(__SSE2__)
    const __m128i newline = _mm_set1_epi8('\n');
    const __m128i zero = _mm_setzero_si128();
    while (last - first >= 16)
    {
        // Byte counters, summed before any can pass 255.
        __m128i counts = zero;
        const char* stop = first + 16 * std::min<ptrdiff_t>(255, (last - first) / 16);
        for (; first != stop; first += 16)
        {
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first));
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(b, newline));
        }
        const __m128i sums = _mm_sad_epu8(counts, zero);
        n += (unsigned long long)_mm_cvtsi128_si32(sums) + (unsigned long long)_mm_cvtsi128_si32(_mm_srli_si128(sums, 8));
    }
#endif
    for (; first != last; ++first) n += *first == '\n';
    return n;
}

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
