#include "CloudMaker.h"

#include "BoxRule.h"
#include "Euclidean.h"
#include "ClusterQueryPlan.h"
#include "FlatTree.h"

#include <osg/Notify>

#include <algorithm>
#include <cfloat>
#include <typeinfo>
#include <utility>

using namespace yarlo::multiresolution;

// ---------------------------------------------------------------------------
// The flattened copy made from a flat tree
//
// The same records as from the cluster tree, from two passes over the flat
// arrays: children first, each inner node's box, centroid, extent and
// vertex count (what the listing and the clusters' own calls give), then
// forward, the records. A subtree's indices lie together in the flat tree,
// so all the rest of a collapsed subtree is one range of them.

namespace
{
    /// What the records need of a node with children, from the pass
    /// children first: kept for inner nodes only, in pre-order.
    struct Inner
    {
        osg::BoundingSphere sphere;
        /// The radius of the box of the subtree's vertices; negative without one.
        float extentRadius;
        std::uint32_t vertices;
        std::uint32_t centroid;
        /// Inner nodes in the subtree below it.
        std::uint32_t innerBelow;
    };

    /// A finished subtree as the pass children first hands it to its parent.
    struct Done
    {
        osg::BoundingBox box;
        osg::BoundingBox extent;
        std::uint32_t vertices;
        std::uint32_t centroid;
        std::uint32_t innerBelow;
        bool inner;
        /// The centroid's position, kept: a parent compares it long after.
        osg::Vec3f centroidAt;
    };

    /// The box Cluster::computeBound() gives a node's own valid vertices, before
    /// its children's; returns how many are valid.
    std::uint32_t ownBox(const detail::FlatTree& flat, size_t node, const osg::Vec3Array& v, osg::BoundingBox& box)
    {
        const unsigned int count = v.size();
        std::uint32_t valid = 0;
        for (const unsigned int *p = flat.indicesOf(node), *e = p + flat.indexCount(node); p != e; ++p)
        {
            if (*p >= count) continue;
            box.expandBy(v[*p]);
            ++valid;
        }
        return valid;
    }
}

osg::ref_ptr<ClusterCloud> detail::createClusterCloud(const FlatTree& flat, osg::Geometry* geometry,
                                                      const ClusterCloudSettings& settings)
{
    const char* failure = flat.size() == 0 ? "no cluster tree was given" : refusal(flat.vertices.get(), geometry, settings);
    if (!failure && flat.hasReferences())
    {
        // A cluster below two parents is listed once, under the first; its
        // box and centroid count for both. The cluster tree's walk knows that rule.
        size_t deferred = 0;
        osg::ref_ptr<Cluster> root = flat.makeClusters(false, deferred);
        return yarlo::multiresolution::createClusterCloud(root.get(), geometry, settings);
    }
    const size_t n = flat.size();
    if (!failure)
    {
        // Records carry a flag in the top bit of their end, and every index its 32-bit place.
        if (n >= size_t(ClusterCloud::OWN_POINTS_STAY)) failure = "the tree has too many clusters";
        else if (flat.indices().size() + n + CloudMaker::SHORT_RUN > size_t(0xffffffffu))
            failure = "the tree holds too many indices";
    }
    if (failure)
    {
        OSG_WARN << "Cannot build a cluster cloud: " << failure << std::endl;
        return 0;
    }

    const osg::Vec3Array& v = *flat.vertices;
    const unsigned int clusterCount = v.size();
    // Two passes over the tree; progress in the cluster tree's unit, three
    // vertex counts: the first pass stands for the listing and the measuring.
    const std::uint64_t share = clusterCount;
    BuildProgress progress(settings.progressCallback.get(), 3 * share);
    const size_t kReport = 0xfff;
    auto passDone = [&](std::uint64_t first, std::uint64_t passes, size_t done) {
        progress.advance(first * share + static_cast<std::uint64_t>(double(passes * share) * double(done) / double(n)));
    };
    // The plain measure inline: the same arithmetic as its calculate().
    DistanceMethod* method = settings.distanceMethod.get();
    const bool plain = !method || typeid(*method) == typeid(EuclideanDistanceMethod);
    auto measure = [method, plain](const osg::Vec3f& a, const osg::Vec3f& b) {
        return plain ? euclidean(a, b) : method->calculate(a, b);
    };

    // Children first: reverse pre-order, with the finished subtrees on a
    // stack whose top is the first child of the node being finished.
    size_t innerTotal = 0;
    for (size_t i = 0; i < n; ++i)
        if (flat.end(i) != i + 1) ++innerTotal;
    std::vector<Inner> inner(innerTotal);
    std::vector<Done> done;
    size_t slot = innerTotal;
    size_t flatBoxes = 0;
    // The vertices of a node some way ahead are fetched while this one is
    // done: leaves list them in no order the memory can guess.
    const size_t kAhead = 16;
    for (size_t i = n; i-- > 0;)
    {
        if ((i & kReport) == 0) passDone(0, 2, n - i);
        if (i >= kAhead && flat.indexCount(i - kAhead) > 0)
        {
            const unsigned int ahead = flat.indicesOf(i - kAhead)[0];
            if (ahead < clusterCount) __builtin_prefetch(&v[ahead]);
        }
        Done d;
        d.vertices = ownBox(flat, i, v, d.extent);
        d.box = d.extent;
        d.innerBelow = 0;
        d.inner = flat.end(i) != i + 1;
        const size_t children = d.inner ? flat.childCount(i) : 0;
        const size_t top = done.size();
        // computeBound(): own vertices, then the children's boxes in list order.
        for (size_t k = 0; k < children; ++k)
        {
            const Done& c = done[top - 1 - k];
            if (c.box.valid()) d.box.expandBy(c.box);
        }
        if (isFlat(d.box))
        {
            ++flatBoxes;
            inflateFlat(d.box);
        }
        // computeCentroid(): own vertices, then the children's centroids in
        // list order, nearest the box's centre; earlier candidates win ties.
        const osg::Vec3f centre = d.box.center();
        float best = FLT_MAX;
        d.centroid = Cluster::NO_CENTROID;
        for (const unsigned int *p = flat.indicesOf(i), *e = p + flat.indexCount(i); p != e; ++p)
        {
            if (*p >= clusterCount) continue;
            const float distance = measure(centre, v[*p]);
            if (distance < best)
            {
                best = distance;
                d.centroid = *p;
                d.centroidAt = v[*p];
            }
        }
        for (size_t k = 0; k < children; ++k)
        {
            const Done& c = done[top - 1 - k];
            if (c.centroid == Cluster::NO_CENTROID) continue;
            const float distance = measure(centre, c.centroidAt);
            if (distance < best)
            {
                best = distance;
                d.centroid = c.centroid;
                d.centroidAt = c.centroidAt;
            }
        }
        if (d.inner)
        {
            // The listing's extent: the children's extents last child first,
            // then the own vertices (already in d.extent, which is redone).
            osg::BoundingBox extent;
            std::uint32_t vertices = d.vertices;
            for (size_t k = children; k-- > 0;)
            {
                const Done& c = done[top - 1 - k];
                extent.expandBy(c.extent);
                vertices += c.vertices;
                d.innerBelow += c.innerBelow + (c.inner ? 1 : 0);
            }
            ownBox(flat, i, v, extent);
            d.extent = extent;
            d.vertices = vertices;
            Inner& record = inner[--slot];
            record.sphere = queryNodeSphere(d.box);
            record.extentRadius = extent.valid() ? extent.radius() : -1.0f;
            record.vertices = vertices;
            record.centroid = d.centroid;
            record.innerBelow = d.innerBelow;
        }
        done.resize(top - children);
        done.push_back(d);
    }
    if (osg::isNotifyEnabled(osg::INFO))
        for (; flatBoxes > 0; --flatBoxes) reportFlat();

    osg::ref_ptr<osg::Geometry> shared = geometry ? geometry : makePointGeometry(flat.vertices.get(), done.back().box);
    osg::ref_ptr<ClusterCloud> cloud = CloudMaker::start(*shared, settings, done.back().box);
    std::vector<Done>().swap(done);
    const osg::Array* geometryVertices = shared->getVertexArray();
    const unsigned int vertexCount = geometryVertices ? geometryVertices->getNumElements() : 0;

    std::vector<ClusterCloud::Record>& records = CloudMaker::records(*cloud);
    std::vector<uint32_t>& indices = CloudMaker::indices(*cloud);
    const std::vector<unsigned int>& all = flat.indices();
    const size_t allCount = all.size();
    records.reserve(n);
    indices.reserve(all.size() + n + CloudMaker::SHORT_RUN);
    auto appendValid = [&](size_t from, size_t to) {
        const size_t before = indices.size();
        for (size_t k = from; k < to; ++k)
            if (all[k] < vertexCount) indices.push_back(all[k]);
        return uint32_t(indices.size() - before);
    };
    // Records whose subtree is still being filled, with the node that ends it.
    std::vector<std::pair<size_t, uint32_t> > open;
    size_t deepest = 0;
    auto close = [&](size_t node) {
        while (!open.empty() && node >= open.back().first)
        {
            records[open.back().second].end |= uint32_t(records.size());
            open.pop_back();
        }
    };
    size_t nextInner = 0;
    size_t nextReport = 0;
    for (size_t i = 0; i < n;)
    {
        if (i >= nextReport)
        {
            passDone(2, 1, i);
            nextReport = i + kReport;
        }
        close(i);
        const size_t first = flat.firstIndex(i);
        const size_t own = flat.indexCount(i);
        if (flat.end(i) == i + 1)
        {
            // A leaf's query node; a childless cluster without index data has none.
            osg::BoundingBox box;
            ownBox(flat, i, v, box);
            if (isFlat(box)) inflateFlat(box);
            ClusterCloud::Record r = CloudMaker::makeRecord(queryNodeSphere(box), -1.0f);
            r.start = uint32_t(indices.size());
            r.count = appendValid(first, first + own);
            if (r.count)
            {
                r.end = uint32_t(records.size() + 1);
                records.push_back(r);
            }
            ++i;
            continue;
        }
        const Inner& node = inner[nextInner++];
        // Every ancestor is open: a collapsed one would have passed over this node.
        const unsigned int depth = unsigned(open.size());
        const bool collapsed = depth >= settings.maxDepth || node.vertices <= settings.bucketSize;
        const uint32_t self = uint32_t(records.size());
        records.push_back(CloudMaker::makeRecord(node.sphere, openingOf(node.vertices, own, node.extentRadius, node.sphere.radius(),
                                                            collapsed, settings)));
        records[self].start = uint32_t(indices.size());
        if (own > 0)
        {
            records[self].end = ClusterCloud::OWN_POINTS_STAY;
            records[self].count = appendValid(first, first + own);
        }
        else if (node.centroid < vertexCount)
        {
            indices.push_back(node.centroid);
            records[self].count = 1;
        }
        if (!collapsed)
        {
            open.push_back(std::make_pair(size_t(flat.end(i)), self));
            deepest = std::max(deepest, open.size());
            ++i;
            continue;
        }
        // One node holds the rest of the subtree, in the graph's order: one
        // range of the index array. Its box is the one a cluster holding
        // those indices would compute.
        ClusterCloud::Record r = CloudMaker::makeRecord(osg::BoundingSphere(), -1.0f);
        r.start = uint32_t(indices.size());
        osg::BoundingBox box;
        const size_t to = flat.firstIndex(flat.end(i) - 1) + flat.indexCount(flat.end(i) - 1);
        for (size_t k = first + own; k < to; ++k)
        {
            // The next collapsed subtrees follow in the array: fetch across them.
            if (k + kAhead < allCount && all[k + kAhead] < clusterCount) __builtin_prefetch(&v[all[k + kAhead]]);
            const unsigned int index = all[k];
            if (index < vertexCount) indices.push_back(index);
            if (index < clusterCount) box.expandBy(v[index]);
        }
        r.count = uint32_t(indices.size() - r.start);
        if (isFlat(box)) inflateFlat(box);
        const osg::BoundingSphere restSphere = queryNodeSphere(box);
        r.center[0] = restSphere.center().x();
        r.center[1] = restSphere.center().y();
        r.center[2] = restSphere.center().z();
        r.radius = restSphere.radius();
        if (r.count)
        {
            r.end = uint32_t(records.size() + 1);
            records.push_back(r);
        }
        records[self].end |= uint32_t(records.size());
        nextInner += node.innerBelow;
        i = flat.end(i);
    }
    close(n);
    std::vector<Inner>().swap(inner);
    CloudMaker::finish(*cloud, deepest);
    progress.finish();
    return cloud;
}
