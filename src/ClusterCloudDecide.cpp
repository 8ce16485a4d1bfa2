#include "ClusterCloudDecide.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#if (defined(__x86_64__) || defined(__i386__)) && !defined(YARLO_NO_EIGHT_WIDE)
#include <immintrin.h>
#define YARLO_EIGHT_WIDE 1
#endif

// The toolkit's arithmetic in the toolkit's order: plane distances in double
// rounded to float (osg::Plane::distance of a float centre), the rest in float.
// Built without contraction into fused multiply-adds, which would round
// differently; the eight-wide path uses separate multiplies and adds only.

using namespace yarlo::multiresolution;

namespace
{
    const uint32_t CHILD_MASK = ~ClusterCloud::OWN_POINTS_STAY;
}

void detail::decideBlock(const ClusterCloud::Record* records, unsigned int count, const DecisionView& view,
                         uint32_t planes, DecisionBlock& block)
{
    const float* psv = view.pixelSizeVector;
    for (unsigned int k = 0; k < count; ++k)
    {
        const ClusterCloud::Record& r = records[k];
        uint32_t word = 0;
        for (unsigned int p = 0; p < view.numPlanes; ++p)
        {
            if (!(planes & (1u << p))) continue;
            const double* plane = view.planes[p];
            const float d = float(plane[0] * r.center[0] + plane[1] * r.center[1] + plane[2] * r.center[2] + plane[3]);
            if (d > r.radius) word |= 1u << (INSIDE_SHIFT + p);
            else if (d < -r.radius) word |= 1u << p;
        }
        const float dot = r.center[0] * psv[0] + r.center[1] * psv[1] + r.center[2] * psv[2] + psv[3];
        if (view.smallFeature && dot * view.smallFeatureSize > r.radius) word |= SMALL_CULLED;
        if (r.opens < 0.0f)
        {
            word |= SHOWS;
        }
        else
        {
            // osg::LOD's measure in pixels over the LOD scale; with a zero scale the
            // largest lower range limit, as osg::LOD falls back to.
            float required;
            if (view.lodScale == 0.0f) required = std::max(0.0f, r.opens);
            else
            {
                required = float(std::fabs(r.radius / dot));
                // Dividing by 1 changes nothing, and a division is the slowest step here.
                if (view.lodScale != 1.0f) required = required / view.lodScale;
            }
            const float selfMax = (r.end & ClusterCloud::OWN_POINTS_STAY) ? FLT_MAX : r.opens;
            if (0.0f <= required && required < selfMax) word |= SHOWS;
            if (r.opens <= required && required < FLT_MAX) word |= OPENS;
        }
        block.words[k] = word;
        block.end[k] = r.end & CHILD_MASK;
        block.start[k] = r.start;
        block.stop[k] = r.start + r.count;
        const bool small = (word & SMALL_CULLED) != 0;
        block.quietEnd[k] = small || !(word & OPENS) ? block.end[k] : 0;
        block.quietShows[k] = !small && (word & SHOWS) ? ~0u : 0;
    }
    for (unsigned int k = count; k < 8; ++k)
        block.words[k] = block.end[k] = block.start[k] = block.stop[k] = block.quietEnd[k] = block.quietShows[k] = 0;
}

uint32_t* detail::passBlock(const ClusterCloud::Record* records, uint32_t first, unsigned int count,
                            const uint16_t* depth, uint32_t* masks, const DecisionView& view, uint32_t planes,
                            uint32_t& reach, uint32_t& reached, uint32_t* out)
{
    DecisionBlock block;
    decideBlock(records + first, count, view, planes, block);
    // All in masks of 0 or all ones, so that nothing here branches.
    for (uint32_t k = 0; k < count; ++k)
    {
        const uint32_t i = first + k;
        const uint32_t level = depth[i];
        const uint32_t isReached = 0u - uint32_t(i >= reach);
        reached += isReached & 1u;
        uint32_t shows;
        if (planes)
        {
            const uint32_t word = block.words[k];
            const uint32_t mask = masks[level];
            const uint32_t culled = 0u - uint32_t((word & (mask | SMALL_CULLED)) != 0);
            masks[level + 1] = mask & ~inside(word);
            const uint32_t closed = culled | (uint32_t((word & OPENS) != 0) - 1u);
            // A record not reached lies in a closed subtree, and so does its own.
            const uint32_t end = block.end[k] & closed;
            reach = reach < end ? end : reach;
            shows = isReached & ~culled & (0u - uint32_t((word & SHOWS) != 0));
        }
        else
        {
            // No record reached here has a parent crossing a plane.
            masks[level + 1] = 0;
            const uint32_t end = block.quietEnd[k];
            reach = reach < end ? end : reach;
            shows = isReached & block.quietShows[k];
        }
        out[0] = block.start[k];
        out[1] = block.stop[k] - block.start[k];
        out += 2 * (shows & 1u);
    }
    return out;
}

namespace
{
    /// The walk's loop over the blocks, with `pass` for each one decided.
    template <class Pass>
    __attribute__((always_inline)) inline uint32_t* walkBlocksWith(Pass pass, uint32_t n, const uint16_t* blockDepth,
                                                                   const uint32_t* masks, uint32_t planeBits,
                                                                   detail::BlockWalk& walk, uint32_t* out,
                                                                   uint32_t* limit)
    {
        // A record is reached when no record before it closed a subtree that
        // holds it (closed subtrees nest, so the furthest end of a closed one is
        // all it takes), and blocks wholly inside a closed subtree are passed over.
        uint32_t first = walk.first, reach = walk.reach, reached = walk.reached, blocks = walk.blocks;
        while (first < n && limit - out >= 16)
        {
            if (reach >= first + 8)
            {
                first = reach & ~7u;
                continue;
            }
            // Masks only lose planes going down, and the parent of every record in
            // the block lies on the path to the first one reached or in the block:
            // the planes of the shallowest depth's mask are all the block can need.
            const uint32_t planes = masks[blockDepth[first / 8]] & planeBits;
            ++blocks;
            out = pass(first, std::min<uint32_t>(8, n - first), planes, reach, reached, out);
            first += 8;
        }
        walk.first = first;
        walk.reach = reach;
        walk.reached = reached;
        walk.blocks = blocks;
        return out;
    }
}

uint32_t* detail::walkBlocks(const ClusterCloud::Record* records, uint32_t n, const uint16_t* depth,
                             const uint16_t* blockDepth, uint32_t* masks, const DecisionView& view, uint32_t planeBits,
                             BlockWalk& walk, uint32_t* out, uint32_t* limit)
{
    return walkBlocksWith(
        [&](uint32_t first, uint32_t count, uint32_t planes, uint32_t& reach, uint32_t& reached, uint32_t* to) {
            return passBlock(records, first, count, depth, masks, view, planes, reach, reached, to);
        },
        n, blockDepth, masks, planeBits, walk, out, limit);
}

#ifdef YARLO_EIGHT_WIDE

namespace
{
    /// For each set of four lanes shown (a 4-bit mask), the 32-bit lanes that
    /// move their (start, count) pairs to the front, in order.
    struct Compaction
    {
        alignas(32) uint32_t lanes[16][8];
        constexpr Compaction(): lanes()
        {
            for (uint32_t m = 0; m < 16; ++m)
            {
                uint32_t to = 0;
                for (uint32_t k = 0; k < 4; ++k)
                    if (m & (1u << k))
                    {
                        lanes[m][to++] = 2 * k;
                        lanes[m][to++] = 2 * k + 1;
                    }
            }
        }
    };
    constexpr Compaction COMPACTION;
}

namespace
{
    /// `bit` in the lanes where `condition` holds.
    __attribute__((target("avx2"))) inline __m256i bitWhere(__m256 condition, uint32_t bit)
    {
        return _mm256_and_si256(_mm256_castps_si256(condition), _mm256_set1_epi32(int(bit)));
    }

    /// Eight records decided, one a lane: the word, the end of the subtree
    /// (without the flag), the start and count of the indices shown, and in
    /// masks of all ones the small-feature cull, whether the record shows and
    /// whether it opens.
    struct Eight
    {
        __m256i word, end, start, count;
        __m256 small, shows, opensNow;
    };

    __attribute__((target("avx2"), always_inline)) inline Eight decideEight(const ClusterCloud::Record* records,
                                                                          const detail::DecisionView& view,
                                                                          uint32_t planes)
    {
        using namespace detail;
        static_assert(sizeof(ClusterCloud::Record) == 32, "a record is one row of eight lanes");
        // Eight records, one a row, turned into one field a row: centre x, y, z,
        // radius, opens, end, start, count.
        const float* base = reinterpret_cast<const float*>(records);
        const __m256 r0 = _mm256_loadu_ps(base), r1 = _mm256_loadu_ps(base + 8), r2 = _mm256_loadu_ps(base + 16),
                     r3 = _mm256_loadu_ps(base + 24), r4 = _mm256_loadu_ps(base + 32), r5 = _mm256_loadu_ps(base + 40),
                     r6 = _mm256_loadu_ps(base + 48), r7 = _mm256_loadu_ps(base + 56);
        const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
        const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
        const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
        const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
        const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
        const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
        const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
        const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
        const __m256 x = _mm256_permute2f128_ps(u0, u4, 0x20);
        const __m256 y = _mm256_permute2f128_ps(u1, u5, 0x20);
        const __m256 z = _mm256_permute2f128_ps(u2, u6, 0x20);
        const __m256 radius = _mm256_permute2f128_ps(u3, u7, 0x20);
        const __m256 opens = _mm256_permute2f128_ps(u0, u4, 0x31);
        const __m256i end = _mm256_castps_si256(_mm256_permute2f128_ps(u1, u5, 0x31));
        const __m256i start = _mm256_castps_si256(_mm256_permute2f128_ps(u2, u6, 0x31));
        const __m256i count = _mm256_castps_si256(_mm256_permute2f128_ps(u3, u7, 0x31));

        __m256i word = _mm256_setzero_si256();
        if (planes)
        {
            const __m256d xl = _mm256_cvtps_pd(_mm256_castps256_ps128(x)), xh = _mm256_cvtps_pd(_mm256_extractf128_ps(x, 1));
            const __m256d yl = _mm256_cvtps_pd(_mm256_castps256_ps128(y)), yh = _mm256_cvtps_pd(_mm256_extractf128_ps(y, 1));
            const __m256d zl = _mm256_cvtps_pd(_mm256_castps256_ps128(z)), zh = _mm256_cvtps_pd(_mm256_extractf128_ps(z, 1));
            const __m256 negative = _mm256_xor_ps(radius, _mm256_set1_ps(-0.0f));
            for (unsigned int p = 0; p < view.numPlanes; ++p)
            {
                if (!(planes & (1u << p))) continue;
                const double* plane = view.planes[p];
                const __m256d a = _mm256_set1_pd(plane[0]), b = _mm256_set1_pd(plane[1]), c = _mm256_set1_pd(plane[2]),
                              w = _mm256_set1_pd(plane[3]);
                const __m256d lo = _mm256_add_pd(
                    _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a, xl), _mm256_mul_pd(b, yl)), _mm256_mul_pd(c, zl)), w);
                const __m256d hi = _mm256_add_pd(
                    _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(a, xh), _mm256_mul_pd(b, yh)), _mm256_mul_pd(c, zh)), w);
                const __m256 d = _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo));
                const __m256 in = _mm256_cmp_ps(d, radius, _CMP_GT_OQ);
                const __m256 out = _mm256_andnot_ps(in, _mm256_cmp_ps(d, negative, _CMP_LT_OQ));
                word = _mm256_or_si256(word, _mm256_or_si256(bitWhere(in, 1u << (INSIDE_SHIFT + p)), bitWhere(out, 1u << p)));
            }
        }

        const float* psv = view.pixelSizeVector;
        const __m256 dot = _mm256_add_ps(
            _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(psv[0])), _mm256_mul_ps(y, _mm256_set1_ps(psv[1]))),
                          _mm256_mul_ps(z, _mm256_set1_ps(psv[2]))),
            _mm256_set1_ps(psv[3]));
        __m256 small = _mm256_setzero_ps();
        if (view.smallFeature)
        {
            small = _mm256_cmp_ps(_mm256_mul_ps(dot, _mm256_set1_ps(view.smallFeatureSize)), radius, _CMP_GT_OQ);
            word = _mm256_or_si256(word, bitWhere(small, SMALL_CULLED));
        }
        const __m256 zero = _mm256_setzero_ps();
        const __m256 leaf = _mm256_cmp_ps(opens, zero, _CMP_LT_OQ);
        __m256 required;
        if (view.lodScale == 0.0f)
        {
            // std::max(0, opens): opens where 0 < opens, else 0.
            required = _mm256_blendv_ps(zero, opens, _mm256_cmp_ps(zero, opens, _CMP_LT_OQ));
        }
        else
        {
            required = _mm256_and_ps(_mm256_div_ps(radius, dot), _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff)));
            if (view.lodScale != 1.0f) required = _mm256_div_ps(required, _mm256_set1_ps(view.lodScale));
        }
        const __m256i ownBit = _mm256_set1_epi32(int(ClusterCloud::OWN_POINTS_STAY));
        const __m256 own = _mm256_castsi256_ps(_mm256_cmpeq_epi32(_mm256_and_si256(end, ownBit), ownBit));
        const __m256 most = _mm256_set1_ps(FLT_MAX);
        const __m256 selfMax = _mm256_blendv_ps(opens, most, own);
        const __m256 shows = _mm256_or_ps(
            leaf, _mm256_and_ps(_mm256_cmp_ps(zero, required, _CMP_LE_OQ), _mm256_cmp_ps(required, selfMax, _CMP_LT_OQ)));
        const __m256 opensNow = _mm256_andnot_ps(
            leaf, _mm256_and_ps(_mm256_cmp_ps(opens, required, _CMP_LE_OQ), _mm256_cmp_ps(required, most, _CMP_LT_OQ)));
        word = _mm256_or_si256(word, _mm256_or_si256(bitWhere(shows, SHOWS), bitWhere(opensNow, OPENS)));
        Eight e;
        e.word = word;
        e.end = _mm256_andnot_si256(ownBit, end);
        e.start = start;
        e.count = count;
        e.small = small;
        e.shows = shows;
        e.opensNow = opensNow;
        return e;
    }

    /// The lanes moved `places` (1 or 2) up, lanes of `fill` coming in at the bottom.
    template <int places>
    __attribute__((target("avx2"), always_inline)) inline __m256i up(__m256i v, __m256i fill)
    {
        return places == 1
                   ? _mm256_blend_epi32(_mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6)), fill, 0x01)
                   : _mm256_blend_epi32(_mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5)), fill, 0x03);
    }

    __attribute__((target("avx2"), always_inline)) inline uint32_t* passEight(const ClusterCloud::Record* records,
                                                                            uint32_t first, const uint16_t* depth,
                                                                            uint32_t* masks,
                                                                            const detail::DecisionView& view,
                                                                            uint32_t planes, uint32_t& reach,
                                                                            uint32_t& reached, uint32_t* out)
    {
        using namespace detail;
        // The records a few blocks on: the walk skips ahead now and then, which
        // keeps the processor's own prefetching from running far enough ahead.
        const char* ahead = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(records + first) + 16 * 8 * sizeof(*records));
        for (int line = 0; line < 4; ++line) _mm_prefetch(ahead + 64 * line, _MM_HINT_T0);
        const Eight e = decideEight(records + first, view, planes);
        const uint16_t* const level = depth + first;
        __m256 culled;
        if (planes)
        {
            // The masks go down the block record by record, each child's from its
            // parent's, the one step here that waits for the one before.
            alignas(32) uint32_t words[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(words), e.word);
            uint32_t culledBits = 0;
            for (uint32_t k = 0; k < 8; ++k)
            {
                const uint32_t mask = masks[level[k]];
                masks[level[k] + 1] = mask & ~inside(words[k]);
                culledBits |= uint32_t((words[k] & (mask | SMALL_CULLED)) != 0) << k;
            }
            const __m256i bits = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
            culled = _mm256_castsi256_ps(
                _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(int(culledBits)), bits), bits));
        }
        else
        {
            // No record here has a parent crossing a plane, nor do their children.
            for (uint32_t k = 0; k < 8; ++k) masks[level[k] + 1] = 0;
            culled = e.small;
        }
        // A record is reached when no record before it closed a subtree holding it:
        // the furthest end of a closed subtree so far, a running maximum over the
        // lanes (a record not reached lies in a closed subtree, and so does its own).
        const __m256i closed = _mm256_castps_si256(_mm256_or_ps(culled, _mm256_xor_ps(e.opensNow, _mm256_castsi256_ps(_mm256_set1_epi32(-1)))));
        // The lanes' own running maximum does not wait for the blocks before; only
        // its last step takes `reach` in.
        const __m256i zero = _mm256_setzero_si256();
        __m256i furthest = _mm256_and_si256(e.end, closed);
        furthest = _mm256_max_epu32(furthest, up<1>(furthest, zero));
        furthest = _mm256_max_epu32(furthest, up<2>(furthest, zero));
        furthest = _mm256_max_epu32(furthest, _mm256_permute2x128_si256(furthest, furthest, 0x08));
        const __m256i before = _mm256_max_epu32(up<1>(furthest, zero), _mm256_set1_epi32(int(reach)));
        const __m256i index = _mm256_add_epi32(_mm256_set1_epi32(int(first)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        // Ends and indices stay below 2^31, so signed comparison is exact.
        const __m256i missed = _mm256_cmpgt_epi32(before, index);
        reach = std::max(reach, uint32_t(_mm256_extract_epi32(furthest, 7)));
        const uint32_t reachedBits = ~uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(missed))) & 0xffu;
        reached += uint32_t(__builtin_popcount(reachedBits));
        const uint32_t shown = reachedBits & uint32_t(_mm256_movemask_ps(_mm256_andnot_ps(culled, e.shows)));

        // The (start, count) pairs of the records shown, in order.
        const __m256i low = _mm256_unpacklo_epi32(e.start, e.count), high = _mm256_unpackhi_epi32(e.start, e.count);
        const __m256i front = _mm256_permute2x128_si256(low, high, 0x20), back = _mm256_permute2x128_si256(low, high, 0x31);
        const uint32_t frontBits = shown & 15u, backBits = shown >> 4;
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_permutevar8x32_epi32(front, _mm256_load_si256(reinterpret_cast<const __m256i*>(COMPACTION.lanes[frontBits]))));
        out += 2 * __builtin_popcount(frontBits);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                            _mm256_permutevar8x32_epi32(back, _mm256_load_si256(reinterpret_cast<const __m256i*>(COMPACTION.lanes[backBits]))));
        return out + 2 * __builtin_popcount(backBits);
    }
}

__attribute__((target("avx2"))) void detail::decideBlockEightWide(const ClusterCloud::Record* records,
                                                                    const DecisionView& view, uint32_t planes,
                                                                    DecisionBlock& block)
{
    const Eight e = decideEight(records, view, planes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block.words), e.word);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block.end), e.end);
    const __m256 quietClosed = _mm256_or_ps(e.small, _mm256_xor_ps(e.opensNow, _mm256_castsi256_ps(_mm256_set1_epi32(-1))));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block.quietEnd), _mm256_and_si256(_mm256_castps_si256(quietClosed), e.end));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block.quietShows), _mm256_castps_si256(_mm256_andnot_ps(e.small, e.shows)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block.start), e.start);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(block.stop), _mm256_add_epi32(e.start, e.count));
}

__attribute__((target("avx2"))) uint32_t* detail::passBlockEightWide(const ClusterCloud::Record* records, uint32_t first,
                                                                      const uint16_t* depth, uint32_t* masks,
                                                                      const DecisionView& view, uint32_t planes,
                                                                      uint32_t& reach, uint32_t& reached, uint32_t* out)
{
    return passEight(records, first, depth, masks, view, planes, reach, reached, out);
}

__attribute__((target("avx2"))) uint32_t* detail::walkBlocksEightWide(const ClusterCloud::Record* records, uint32_t n,
                                                                       const uint16_t* depth, const uint16_t* blockDepth,
                                                                       uint32_t* masks, const DecisionView& view,
                                                                       uint32_t planeBits, BlockWalk& walk,
                                                                       uint32_t* out, uint32_t* limit)
{
    // The pass holds its own copy of the view, which nothing else can reach, so
    // that its values stay in registers or on this stack while pairs and masks
    // are written.
    struct Pass
    {
        const ClusterCloud::Record* records;
        const uint16_t* depth;
        uint32_t* masks;
        DecisionView view;
        __attribute__((target("avx2"))) uint32_t* operator()(uint32_t first, uint32_t count, uint32_t planes,
                                                             uint32_t& reach, uint32_t& reached, uint32_t* to) const
        {
            return count == 8 ? passEight(records, first, depth, masks, view, planes, reach, reached, to)
                              : passBlock(records, first, count, depth, masks, view, planes, reach, reached, to);
        }
    };
    return walkBlocksWith(Pass{records, depth, masks, view}, n, blockDepth, masks, planeBits, walk, out, limit);
}

bool detail::haveEightWide()
{
    return __builtin_cpu_supports("avx2");
}

#else

void detail::decideBlockEightWide(const ClusterCloud::Record* records, const DecisionView& view, uint32_t planes,
                                  DecisionBlock& block)
{
    decideBlock(records, 8, view, planes, block);
}

uint32_t* detail::passBlockEightWide(const ClusterCloud::Record* records, uint32_t first, const uint16_t* depth,
                                     uint32_t* masks, const DecisionView& view, uint32_t planes, uint32_t& reach,
                                     uint32_t& reached, uint32_t* out)
{
    return passBlock(records, first, 8, depth, masks, view, planes, reach, reached, out);
}

uint32_t* detail::walkBlocksEightWide(const ClusterCloud::Record* records, uint32_t n, const uint16_t* depth,
                                      const uint16_t* blockDepth, uint32_t* masks, const DecisionView& view,
                                      uint32_t planeBits, BlockWalk& walk, uint32_t* out, uint32_t* limit)
{
    return walkBlocks(records, n, depth, blockDepth, masks, view, planeBits, walk, out, limit);
}

bool detail::haveEightWide()
{
    return false;
}

#endif
