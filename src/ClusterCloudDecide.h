#ifndef YARLO_MULTIRESOLUTION_CLUSTERCLOUDDECIDE_H
#define YARLO_MULTIRESOLUTION_CLUSTERCLOUDDECIDE_H 1

#include <yarlo/multiresolution/Export>
#include <yarlo/multiresolution/ClusterCloud>

#include <cstddef>
#include <cstdint>

namespace yarlo {
namespace multiresolution {
namespace detail {

/// What the cloud's cull decides of a record before it knows the clipping mask
/// of the record's parent. With that mask M, the record is culled when it is
/// SMALL_CULLED or M & outside(word) is not zero (the planes it lies wholly
/// outside of that its parent crosses); else its children are decided with
/// M & ~inside(word), its points show when it SHOWS and it opens when it OPENS.
/// That is osg::Polytope::contains with the parent's mask and the small-feature
/// test of osg::CullingSet taken apart, so that the tests no longer wait for
/// the walk.
enum : uint32_t
{
    DECIDED_PLANES = 6,
    PLANE_BITS = (1u << DECIDED_PLANES) - 1,
    SMALL_CULLED = 1u << 6,
    SHOWS = 1u << 7,
    OPENS = 1u << 8,
    INSIDE_SHIFT = 16
};

inline uint32_t outside(uint32_t word) { return word & PLANE_BITS; }
inline uint32_t inside(uint32_t word) { return word >> INSIDE_SHIFT; }

/// The view as the decisions need it: at most DECIDED_PLANES frustum planes.
struct DecisionView
{
    double planes[DECIDED_PLANES][4];
    unsigned int numPlanes;
    bool frustum;
    bool smallFeature;
    float smallFeatureSize;
    float pixelSizeVector[4];
    float lodScale;
};

/// Up to eight consecutive records decided: their words, and the ends of
/// their subtrees (without the flag) and their index ranges, as the walk
/// reads them; and, for a parent that crosses no plane, the end of each
/// subtree that closes (0 for one that opens) and whether the record shows
/// (all ones) or not (0).
struct DecisionBlock
{
    uint32_t words[8];
    uint32_t end[8];
    uint32_t start[8];
    uint32_t stop[8];
    uint32_t quietEnd[8];
    uint32_t quietShows[8];
};

/// Decides `count` (at most 8) records from `records` into `block`, the
/// planes in `planes` among them (the others' bits stay clear); the places
/// past `count` are zero.
YARLO_MR_EXPORT void decideBlock(const ClusterCloud::Record* records, unsigned int count, const DecisionView& view, uint32_t planes,
                 DecisionBlock& block);

/// The same for eight records at once, with the same arithmetic in the same
/// order (so bit for bit the same block); only where haveEightWide() says so.
YARLO_MR_EXPORT void decideBlockEightWide(const ClusterCloud::Record* records, const DecisionView& view, uint32_t planes,
                          DecisionBlock& block);

/// Decides `count` (at most 8) records from `first` and passes over them as
/// the walk in blocks does: from the parents' clipping masks in `masks` (one
/// a depth: the last record decided at a depth leaves there the mask its
/// children are decided with) and the furthest end `reach` of a subtree
/// closed so far, each record is reached when it lies past `reach`, is culled,
/// shows or closes its subtree (which moves `reach` on). Writes the (start,
/// count) pair of each record reached and shown to `out`, in order, and
/// returns the place after the last; `reached` counts the records reached.
YARLO_MR_EXPORT uint32_t* passBlock(const ClusterCloud::Record* records, uint32_t first, unsigned int count, const uint16_t* depth,
                    uint32_t* masks, const DecisionView& view, uint32_t planes, uint32_t& reach, uint32_t& reached,
                    uint32_t* out);

/// The same for eight records with the arithmetic of decideBlockEightWide (so
/// bit for bit the same pairs, masks and counts); writes up to eight pairs
/// whatever it keeps. Only where haveEightWide() says so.
YARLO_MR_EXPORT uint32_t* passBlockEightWide(const ClusterCloud::Record* records, uint32_t first, const uint16_t* depth, uint32_t* masks,
                             const DecisionView& view, uint32_t planes, uint32_t& reach, uint32_t& reached, uint32_t* out);

/// Where a walk over the blocks stands: the next block, the furthest end of a
/// subtree closed so far, the records reached and the blocks decided.
struct BlockWalk
{
    uint32_t first, reach, reached, blocks;
};

/// The walk in blocks over the `n` records from `walk.first` on: each block
/// not wholly inside a closed subtree is passed over with passBlock, with the
/// planes of the mask at its shallowest depth (`blockDepth`, one a block)
/// among `planeBits`, until the records end or fewer than eight pairs' room is
/// left before `limit`. Returns the place after the last pair written.
YARLO_MR_EXPORT uint32_t* walkBlocks(const ClusterCloud::Record* records, uint32_t n, const uint16_t* depth, const uint16_t* blockDepth,
                     uint32_t* masks, const DecisionView& view, uint32_t planeBits, BlockWalk& walk, uint32_t* out,
                     uint32_t* limit);

/// The same with passBlockEightWide for every whole block (so the same pairs);
/// only where haveEightWide() says so.
YARLO_MR_EXPORT uint32_t* walkBlocksEightWide(const ClusterCloud::Record* records, uint32_t n, const uint16_t* depth,
                              const uint16_t* blockDepth, uint32_t* masks, const DecisionView& view, uint32_t planeBits,
                              BlockWalk& walk, uint32_t* out, uint32_t* limit);

/// Whether the processor runs decideBlockEightWide, passBlockEightWide and
/// walkBlocksEightWide (AVX2).
YARLO_MR_EXPORT bool haveEightWide();

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
