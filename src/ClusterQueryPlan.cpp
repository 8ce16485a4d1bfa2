#include "ClusterQueryPlan.h"
#include "PointList.h"

#include <osg/PrimitiveSet>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_set>

using namespace yarlo::multiresolution;
using namespace yarlo::multiresolution::detail;

namespace
{
    /// Clusters already taken. A cluster can sit below two parents (copies share
    /// their children); each is taken once, so no index list is drawn twice.
    typedef std::unordered_set<const Cluster*> Seen;

    size_t expandByVertices(osg::BoundingBox& box, const IndexDataList& indices, const osg::Vec3Array* vertices)
    {
        if (!vertices) return 0;
        const unsigned int count = vertices->size();
        size_t valid = 0;
        for (IndexDataList::const_iterator itr = indices.begin(); itr != indices.end(); ++itr)
        {
            if (*itr >= count) continue;
            box.expandBy((*vertices)[*itr]);
            ++valid;
        }
        return valid;
    }

    /// The pixel size at which a LOD of bound radius `radius` opens, so that it opens
    /// when a sphere around the vertices' own extent reaches `pixelSize`.
    /// `extentRadius` is negative for an extent without vertices.
    float openingSize(float pixelSize, float radius, float extentRadius)
    {
        if (pixelSize == 0.0f) return 0.0f;
        if (extentRadius <= 0.0f) return FLT_MAX;
        const double size = double(pixelSize) * radius / extentRadius;
        return size < FLT_MAX ? float(size) : FLT_MAX;
    }

    /// True when some cluster appears twice in `list`.
    bool listsTwice(const ClusterList& list)
    {
        if (list.size() < 2) return false;
        if (list.size() <= 8)
        {
            for (ClusterList::const_iterator a = list.begin(); a != list.end(); ++a)
            {
                ClusterList::const_iterator b = a;
                for (++b; b != list.end(); ++b)
                    if (a->get() == b->get()) return true;
            }
            return false;
        }
        std::vector<const Cluster*> sorted;
        sorted.reserve(list.size());
        for (ClusterList::const_iterator itr = list.begin(); itr != list.end(); ++itr) sorted.push_back(itr->get());
        std::sort(sorted.begin(), sorted.end());
        return std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end();
    }
}

std::vector<PlanItem> yarlo::multiresolution::detail::listClusters(Cluster* root, bool* plain, BuildProgress* progress,
                                                                   std::uint64_t share,
                                                                   const std::function<void(PlanItem&)>& settled,
                                                                   std::uint64_t* entries)
{
    std::vector<PlanItem> items;
    struct Pending { Cluster* cluster; size_t parent; unsigned int depth; };
    std::vector<Pending> pending;
    Seen seen;
    // Progress is told every few thousand clusters.
    const size_t kReport = 0xfff;
    // Without a record, false as soon as a list could make the walk take a
    // cluster twice or go round a cycle.
    std::uint64_t listed = 0;
    auto walk = [&](bool record) -> bool {
        items.clear();
        pending.assign(1, Pending{root, NO_PARENT, 0});
        listed = 0;
        while (!pending.empty())
        {
            const Pending next = pending.back();
            pending.pop_back();
            if (record && !seen.insert(next.cluster).second) continue;
            const size_t index = items.size();
            items.push_back(PlanItem{next.cluster, next.parent, index + 1, next.depth, 0, osg::BoundingBox(), 0, 0.0f, true});
            listed += next.cluster->getIndexDataList().size();
            if (progress && (index & kReport) == 0) progress->advance(std::min(listed, share));
            const ClusterList& children = next.cluster->getClusterList();
            if (!record && listsTwice(children)) return false;
            for (ClusterList::const_reverse_iterator itr = children.rbegin(); itr != children.rend(); ++itr)
            {
                Cluster* child = itr->get();
                // Its lists are read when it is taken, soon after: asked for
                // now, they come in while its parent link does.
                __builtin_prefetch(&child->getIndexDataList());
                __builtin_prefetch(&child->getClusterList());
                if (!record && (child->getParent() != next.cluster || child == root)) return false;
                pending.push_back(Pending{child, index, next.depth + 1});
            }
        }
        return true;
    };
    // A tree in which every child's parent link names the cluster listing it,
    // no list names a child twice and nothing lists the root, has each
    // cluster in exactly one list (a cluster has one parent link) and no
    // cycle: built and loaded trees are like that, and are walked without
    // remembering what was taken. Any other tree is walked again with a record.
    const bool isTree = walk(false);
    if (!isTree) walk(true);
    if (plain) *plain = isTree;
    if (entries) *entries = listed;
    // Children before parents: subtree ends, vertex counts and extents.
    const osg::Vec3Array* rootVertices = root->getVertexData();
    const size_t n = items.size();
    for (size_t i = n; i-- > 0;)
    {
        if (progress && (i & kReport) == 0)
            progress->advance(share + static_cast<std::uint64_t>(double(share) * double(n - i) / double(n)));
        PlanItem& item = items[i];
        item.vertices += expandByVertices(item.extent, item.cluster->getIndexDataList(), item.cluster->getVertexData());
        if (isTree && settled) settled(item);
        if (item.parent == NO_PARENT) continue;
        PlanItem& parent = items[item.parent];
        parent.end = std::max(parent.end, item.end);
        parent.vertices += item.vertices;
        parent.extent.expandBy(item.extent);
        // The parent's expandBy skips a box left unset on some axis (its
        // vertices there are not numbers) though its other axes hold
        // vertices; a box without vertices adds nothing either way.
        const bool whole = item.extent.valid() || item.extent == osg::BoundingBox();
        if (!item.exactBelow || !whole || item.cluster->getVertexData() != rootVertices) parent.exactBelow = false;
    }
    return items;
}

bool yarlo::multiresolution::detail::boxBelow(const std::vector<PlanItem>& items, size_t item, osg::BoundingBox& box)
{
    if (!items[item].exactBelow) return false;
    // Vertex by vertex the minima and maxima come out the same in any order,
    // the sign of a zero alone aside: the first of two equal zeros stays.
    osg::BoundingBox below;
    for (size_t k = item + 1; k < items[item].end; k = items[k].end)
    {
        const osg::BoundingBox& e = items[k].extent;
        for (int axis = 0; axis < 3; ++axis)
        {
            if (e._min[axis] < below._min[axis]) below._min[axis] = e._min[axis];
            if (e._max[axis] > below._max[axis]) below._max[axis] = e._max[axis];
        }
    }
    for (int axis = 0; axis < 3; ++axis)
        if (below._min[axis] == 0.0f || below._max[axis] == 0.0f) return false;
    box = below;
    return true;
}

const char* yarlo::multiresolution::detail::refusal(
    Cluster* root, osg::Geometry* geometry, const ClusterQueryGraphSettings& settings)
{
    if (!root) return "no cluster tree was given";
    return refusal(root->getVertexData(), geometry, settings);
}

const char* yarlo::multiresolution::detail::refusal(
    const osg::Vec3Array* vertices, osg::Geometry* geometry, const ClusterQueryGraphSettings& settings)
{
    if (!(settings.pixelSize >= 0.0f)) return "the pixel size is negative or not a number";
    // Without it every box is empty, so each node would be culled as a point at the origin.
    if (!vertices) return "the tree has no vertex array";
    if (geometry && geometry->getNumPrimitiveSets() > 0 && !firstPointList(*geometry))
        return "the geometry's first primitive set is not a DrawElementsUInt";
    return 0;
}

osg::Geometry* yarlo::multiresolution::detail::makePointGeometry(Cluster& root)
{
    return makePointGeometry(root.getVertexData(), root.computeBound());
}

osg::Geometry* yarlo::multiresolution::detail::makePointGeometry(osg::Vec3Array* vertices, const osg::BoundingBox& box)
{
    osg::Geometry* geometry = new osg::Geometry;
    geometry->setVertexArray(vertices);
    geometry->setUseVertexBufferObjects(false);
    // The geometry's own bound follows the per-frame point list; the whole
    // tree's box keeps it from being culled or clipped on stale data.
    geometry->setInitialBound(box);
    // Points carry no normals, so lighting would only darken them.
    geometry->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    return geometry;
}

float yarlo::multiresolution::detail::openingOf(
    const PlanItem& item, float radius, bool collapsed, const ClusterQueryGraphSettings& settings)
{
    const float extentRadius = item.extent.valid() ? item.extent.radius() : -1.0f;
    return openingOf(item.vertices, item.cluster->getIndexDataList().size(), extentRadius, radius, collapsed, settings);
}

float yarlo::multiresolution::detail::openingOf(size_t vertices, size_t own, float extentRadius, float radius,
                                                bool collapsed, const ClusterQueryGraphSettings& settings)
{
    // A collapsed subtree shows all of its n vertices at once, so it waits
    // until it spans about sqrt(n / 2) times the opening size, as the clusters
    // it stands for would have by the time they all showed.
    const size_t shown = collapsed ? vertices - own : 2;
    const float scale = shown > 2 ? float(std::sqrt(0.5 * double(shown))) : 1.0f;
    return openingSize(settings.pixelSize * scale, radius, extentRadius);
}
