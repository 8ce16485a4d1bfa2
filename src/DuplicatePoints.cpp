/*
 * Groups vertices that share a position, then rewrites a tree built over the distinct positions so
 * that it indexes the full array again. The first step hashes positions to number the groups and
 * lists each group's vertices in one flat array with offsets. The second walks the tree, replaces
 * group numbers by those vertices and counts the clusters.
 */
#include "DuplicatePoints.h"

#include <cstdint>
#include <cstring>
#include <utility>

using namespace yarlo::multiresolution;
using namespace yarlo::multiresolution::detail;

namespace
{
    // Cannot clash with a vertex index: the count is an unsigned int, so the largest index is one
    // below this value.
    const unsigned int EMPTY = 0xffffffffu;

    inline std::uint32_t bitsOf(float f)
    {
        // 0 and -0 are equal coordinates and must land in one slot.
        if (f == 0.0f) f = 0.0f;
        std::uint32_t u;
        std::memcpy(&u, &f, sizeof(u));
        return u;
    }

    inline std::uint64_t hashOf(const osg::Vec3f& v)
    {
        std::uint64_t h = bitsOf(v.x()) * 0x9E3779B97F4A7C15ull;
        h ^= bitsOf(v.y()) + 0xC2B2AE3D27D4EB4Full + (h << 6) + (h >> 2);
        h ^= bitsOf(v.z()) * 0x165667B19E3779F9ull + (h << 6) + (h >> 2);
        h ^= h >> 29;
        h *= 0xBF58476D1CE4E5B9ull;
        return h ^ (h >> 32);
    }
}

bool yarlo::multiresolution::detail::findDuplicates(const osg::Vec3Array& vertices, DuplicateGroups& groups)
{
    const unsigned int n = static_cast<unsigned int>(vertices.size());
    if (n < 2) return false;

    // Open addressing over the first vertex of every position seen: a slot
    // table at most half full, probed linearly.
    std::size_t capacity = 1;
    while (capacity < 2 * static_cast<std::size_t>(n)) capacity <<= 1;
    // The capacity is a power of two, so masking replaces a modulo: 5 vertices need at least 10
    // slots, get 16, and the mask is 15.
    const std::size_t mask = capacity - 1;
    std::vector<unsigned int> table(capacity, EMPTY);
    // group[i]: the group of vertex i, numbered in order of first vertices.
    std::vector<unsigned int> group(n);
    unsigned int numGroups = 0;
    for (unsigned int i = 0; i < n; ++i)
    {
        const osg::Vec3f& v = vertices[i];
        std::size_t s = static_cast<std::size_t>(hashOf(v)) & mask;
        while (true)
        {
            const unsigned int first = table[s];
            if (first == EMPTY)
            {
                table[s] = i;
                group[i] = numGroups++;
                break;
            }
            // The hash only picks where probing starts; this comparison decides. A NaN position
            // matches nothing, itself included, and so gets a group of its own.
            if (vertices[first] == v)
            {
                group[i] = group[first];
                break;
            }
            s = (s + 1) & mask;
        }
    }
    if (numGroups == n) return false;
    // Swapping with an empty vector releases the table's memory before the group arrays are
    // allocated.
    std::vector<unsigned int>().swap(table);

    groups.distinct = new osg::Vec3Array(numGroups);
    groups.start.assign(static_cast<std::size_t>(numGroups) + 1, 0u);
    // Counts go one place up so that the running sum turns them into offsets: groups 0, 1, 0 give
    // start 0, 2, 1, then 0, 2, 3, and members 0, 2, 1.
    for (unsigned int i = 0; i < n; ++i) ++groups.start[group[i] + 1];
    for (unsigned int g = 0; g < numGroups; ++g) groups.start[g + 1] += groups.start[g];
    groups.members.resize(n);
    std::vector<unsigned int> fill(groups.start.begin(), groups.start.end() - 1);
    for (unsigned int i = 0; i < n; ++i)
    {
        const unsigned int g = group[i];
        // The cursor still stands at the group's start only for its first vertex, which supplies
        // the position.
        if (fill[g] == groups.start[g]) (*groups.distinct)[g] = vertices[i];
        groups.members[fill[g]++] = i;
    }
    return true;
}

void yarlo::multiresolution::detail::expandDuplicates(Cluster& root, osg::Vec3Array* vertices, const DuplicateGroups& groups,
                                                     TreeStatistics& stats)
{
    stats = TreeStatistics();
    // With each cluster its depth, for the counts.
    std::vector<std::pair<Cluster*, unsigned int> > pending(1, std::make_pair(&root, 0u));
    IndexDataList expanded;
    // An explicit stack instead of recursion, so a deep tree cannot exhaust the call stack.
    while (!pending.empty())
    {
        Cluster* c = pending.back().first;
        const unsigned int depth = pending.back().second;
        pending.pop_back();
        c->setVertexData(vertices);
        const IndexDataList& indices = c->getIndexDataList();
        if (!indices.empty())
        {
            expanded.clear();
            // With start 0, 2, 3 and members 0, 2, 1, the list 1, 0 becomes 1, 0, 2. Each index
            // must be a valid group number.
            for (unsigned int g : indices)
                expanded.insert(expanded.end(), groups.members.begin() + groups.start[g], groups.members.begin() + groups.start[g + 1]);
            c->clearIndexDataList();
            c->appendIndexDataList(expanded);
        }
        const ClusterList& children = c->getClusterList();
        countCluster(stats, children.size(), indices.data(), indices.size(), depth);
        for (ClusterList::const_iterator itr = children.begin(); itr != children.end(); ++itr)
            pending.push_back(std::make_pair(itr->get(), depth + 1));
    }
    stats.valid = true;
}
