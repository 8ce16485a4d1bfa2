#include "MTreeEncode.h"

#include "BuildFrame.h"
#include "DuplicatePoints.h"
#include "MTreeWalk.h"

#include <osg/Notify>

using namespace yarlo::multiresolution;

bool detail::encodeMTree(const osg::Vec3Array& vertices, FlatTree& flat, BuildProgressCallback* callback)
{
    // The builder builds over each position once and lists a position's
    // vertices in its leaf, in vertex order.
    DuplicateGroups groups;
    const bool merged = findDuplicates(vertices, groups);
    const osg::Vec3Array& positions = merged ? *groups.distinct : vertices;
    const std::uint32_t numPositions = static_cast<std::uint32_t>(positions.size());
    auto addLeaf = [&](std::uint32_t position)
    {
        if (merged)
        {
            const unsigned int* first = groups.members.data() + groups.start[position];
            flat.addNode(0, first, groups.start[position + 1] - groups.start[position]);
        }
        else
            flat.addNode(0, &position, 1);
    };

    if (numPositions > 2 && (!mtreeWalkFits(numPositions) || osg::isNotifyEnabled(osg::INFO))) return false;
    // Insertions, then leaves: two steps a point, as the builder counts them.
    BuildProgress progress(callback, 2 * std::uint64_t(numPositions));
    // Up to two positions: their leaves under the top, in position order.
    // Two nodes a position, one index a vertex.
    if (numPositions <= 2)
    {
        flat.reserve(numPositions + 1, vertices.size());
        flat.addNode(numPositions, 0, 0);
        for (std::uint32_t p = 0; p < numPositions; ++p) addLeaf(p);
        progress.finish();
        return true;
    }

    osg::ref_ptr<DistanceMethod> euclidean = new EuclideanDistanceMethod;
    std::vector<std::uint32_t> links;
    buildMTreeLinks(positions, *euclidean, progress, links);
    std::uint64_t leaves = 0;
    flat.reserve(2 * size_t(numPositions) - 1, vertices.size());

    // Pre-order, children in slot order (the new leaf before the old content),
    // as the clusters list them.
    std::vector<std::uint32_t> pending(1, 0u);
    while (!pending.empty())
    {
        const std::uint32_t link = links[pending.back()];
        pending.pop_back();
        if (link & MTREE_LEAF)
        {
            addLeaf(link & ~MTREE_LEAF);
            progress.advance(numPositions + ++leaves);
            continue;
        }
        flat.addNode(2, 0, 0);
        pending.push_back(link + 1);
        pending.push_back(link);
    }
    progress.finish();
    return true;
}
