/*
 * Walks a cluster tree with its own stack, so depth cannot exhaust the call stack, and hands each
 * cluster to detail::countCluster() once, however many parents hold it.
 */
#include "TreeStatisticsCount.h"

#include <yarlo/multiresolution/Cluster>

#include <unordered_set>
#include <utility>
#include <vector>

namespace yarlo {
namespace multiresolution {

TreeStatistics computeTreeStatistics(const Cluster& root)
{
    TreeStatistics stats;
    // Only a cluster held more than once can be met again, so only those are remembered.
    std::unordered_set<const Cluster*> shared;
    std::vector<std::pair<const Cluster*, unsigned int> > stack;
    stack.emplace_back(&root, 0u);
    while (!stack.empty())
    {
        const Cluster* c = stack.back().first;
        const unsigned int depth = stack.back().second;
        stack.pop_back();
        // A further meeting adds to repeated alone and skips the children, so a shared subtree
        // counts once, at the depth where it was first popped.
        if (c->referenceCount() > 1 && !shared.insert(c).second)
        {
            ++stats.repeated;
            continue;
        }
        const IndexDataList& indices = c->getIndexDataList();
        const ClusterList& children = c->getClusterList();
        detail::countCluster(stats, children.size(), indices.data(), indices.size(), depth);
        // Null children are not visited, though children.size() above includes them.
        for (const osg::ref_ptr<Cluster>& child : children)
            if (child.valid()) stack.emplace_back(child.get(), depth + 1);
    }
    stats.valid = true;
    return stats;
}

} // namespace multiresolution
} // namespace yarlo
