#include <yarlo/multiresolution/ClusterCloud>

#include "BoxRule.h"
#include "CloudMaker.h"
#include "ClusterQueryPlan.h"

#include <osg/BufferObject>
#include <osg/Notify>
#include <osg/PrimitiveSet>

#include <algorithm>
#include <utility>

using namespace yarlo::multiresolution;

// ---------------------------------------------------------------------------
// The flattened copy
//
// One 32-byte record for every node of the scene helper's graph that a cull
// could reach and that shows points: a level-of-detail node and the query node
// holding its cluster's own points become one record, a leaf one record, a
// collapsed subtree's node of all the rest one record. Records lie in
// depth-first order, the order in which the graph's cull visits its nodes, each
// with the end of its subtree, so a cull reads them forward and jumps over what
// it closes. The indices they show (own points, centroid, or all the rest) lie
// permuted in one array in the same order, which is the order the graph's cull
// emits them: a cull copies runs of it.

namespace
{
    /// Appends the indices of `list` that name a vertex of the geometry, as the
    /// query node appends them at every cull; returns how many.
    uint32_t appendValid(std::vector<uint32_t>& indices, const IndexDataList& list, unsigned int vertexCount)
    {
        const size_t before = indices.size();
        for (IndexDataList::const_iterator itr = list.begin(); itr != list.end(); ++itr)
            if (*itr < vertexCount) indices.push_back(*itr);
        return uint32_t(indices.size() - before);
    }

    /// Expands `box` by the vertices of `list` that lie in `vertices`, as
    /// Cluster::computeBound does before its flat-box rule.
    void expandByValid(osg::BoundingBox& box, const IndexDataList& list, const osg::Vec3Array* vertices)
    {
        if (!vertices) return;
        const unsigned int count = vertices->size();
        for (IndexDataList::const_iterator itr = list.begin(); itr != list.end(); ++itr)
            if (*itr < count) box.expandBy((*vertices)[*itr]);
    }
}

osg::ref_ptr<ClusterCloud> detail::CloudMaker::start(osg::Geometry& shared, const ClusterCloudSettings& settings,
                                                      const osg::BoundingBox& rootBox, const osg::BoundingBox& extent)
{
    osg::ref_ptr<ClusterCloud> cloud = new ClusterCloud;
    // Display lists would freeze the first frame's points.
    shared.setUseDisplayList(false);
    // Lets threaded viewers hold the next cull until this frame's list is drawn.
    shared.setDataVariance(osg::Object::DYNAMIC);
    if (shared.getNumPrimitiveSets() == 0) shared.addPrimitiveSet(new osg::DrawElementsUInt(osg::PrimitiveSet::POINTS));
    cloud->_list = static_cast<osg::DrawElementsUInt*>(shared.getPrimitiveSet(0));
    cloud->_list->clear();
    shared.setUseVertexBufferObjects(settings.useBufferObjects);
    if (settings.useBufferObjects)
    {
        // An element buffer of its own: other cameras draw the geometry's
        // other primitive sets, and one buffer with them would upload the list
        // from their draws while a cull fills it.
        for (unsigned int k = 1; k < shared.getNumPrimitiveSets(); ++k)
            if (cloud->_list->getBufferObject() &&
                shared.getPrimitiveSet(k)->getBufferObject() == cloud->_list->getBufferObject())
            {
                cloud->_list->setElementBufferObject(new osg::ElementBufferObject);
                break;
            }
        // The vertices and their attributes are uploaded once (static, the
        // toolkit's default); the point list changes from frame to frame.
        if (osg::BufferObject* elements = cloud->_list->getBufferObject()) elements->setUsage(GL_DYNAMIC_DRAW_ARB);
    }
    cloud->_geometry = &shared;
    cloud->addChild(&shared);
    if (extent.valid())
    {
        cloud->_bound.init();
        cloud->_bound.expandBy(extent);
    }
    // A single position has no size of its own to frame.
    if (!extent.valid() || cloud->_bound.radius() <= 0.0f) cloud->_bound = detail::queryNodeSphere(rootBox);
    cloud->_pointBudget = settings.pointBudget;

    return cloud;
}

void detail::CloudMaker::appendRest(std::vector<ClusterCloud::Record>& records, ClusterCloud::Record r, osg::BoundingBox box)
{
    if (detail::isFlat(box)) detail::inflateFlat(box);
    const osg::BoundingSphere sphere = detail::queryNodeSphere(box);
    r.center[0] = sphere.center().x();
    r.center[1] = sphere.center().y();
    r.center[2] = sphere.center().z();
    r.radius = sphere.radius();
    if (!r.count) return;
    r.end = uint32_t(records.size() + 1);
    records.push_back(r);
}

void detail::CloudMaker::finish(ClusterCloud& made, size_t deepest)
{
    ClusterCloud* cloud = &made;
    std::vector<ClusterCloud::Record>& records = cloud->_records;
    std::vector<uint32_t>& indices = cloud->_indices;
    // Reserved for one record an item; collapsed subtrees leave most unused.
    records.shrink_to_fit();

    // The top records: those whose subtree, or whose parent's, is large.
    const uint32_t numRecords = uint32_t(records.size());
    auto endOf = [&](uint32_t k) { return records[k].end & ~ClusterCloud::OWN_POINTS_STAY; };
    auto isLarge = [&](uint32_t k) { return endOf(k) - k > ClusterCloud::TOP_SUBTREE; };
    std::vector<ClusterCloud::TopRecord>& top = cloud->_top;
    std::vector<uint32_t> parents;  // the open subtrees above record k
    // Depths are kept only while they fit the 16 bits of each.
    std::vector<uint16_t>& depth = cloud->_depth;
    depth.resize(numRecords);
    size_t maxDepth = 0;
    for (uint32_t k = 0; k < numRecords; ++k)
    {
        while (!parents.empty() && k >= endOf(parents.back())) parents.pop_back();
        maxDepth = std::max(maxDepth, parents.size());
        depth[k] = uint16_t(parents.size());
        if (isLarge(k) || (!parents.empty() && isLarge(parents.back())))
            top.push_back(ClusterCloud::TopRecord{records[k], k, 0});
        parents.push_back(k);
    }
    top.push_back(ClusterCloud::TopRecord{ClusterCloud::Record(), numRecords, 0});
    for (ClusterCloud::TopRecord& t : top)
    {
        if (t.index == numRecords) continue;
        const uint32_t end = endOf(t.index);
        t.next = uint32_t(std::lower_bound(top.begin(), top.end(), end, [](const ClusterCloud::TopRecord& a, uint32_t b) {
                              return a.index < b;
                          }) - top.begin());
    }
    top.shrink_to_fit();
    if (maxDepth < 0xffff)
    {
        cloud->_masks.resize(maxDepth + 2);
        std::vector<uint16_t>& blockDepth = cloud->_blockDepth;
        blockDepth.assign((numRecords + 7) / 8, 0xffff);
        for (uint32_t k = 0; k < numRecords; ++k) blockDepth[k / 8] = std::min(blockDepth[k / 8], depth[k]);
    }
    else
    {
        std::vector<uint16_t>().swap(depth);
    }

    indices.resize(indices.size() + detail::CloudMaker::SHORT_RUN, 0);
    indices.shrink_to_fit();
    // The open nodes of the deepest path, a collapsed one among them, and the
    // whole copy below the root.
    cloud->_stack.resize(deepest + 2);
    // The toolkit computes a node's bound when first asked, which two cull
    // threads of a new cloud would do at once: done here, culls only read it.
    cloud->getBound();
}

osg::ref_ptr<ClusterCloud> yarlo::multiresolution::createClusterCloud(
    Cluster* root, osg::Geometry* geometry, const ClusterCloudSettings& settings)
{
    const char* failure = detail::refusal(root, geometry, settings);
    // Three passes over the tree, each one vertex count of the progress: listing
    // the clusters, their extents (with boxes and centroids), the records.
    const std::uint64_t share = failure ? 0 : root->getVertexData()->size();
    detail::BuildProgress progress(failure ? 0 : settings.progressCallback.get(), 3 * share);
    const size_t kReport = 0xfff;
    auto passDone = [&](std::uint64_t pass, size_t done, size_t of) {
        progress.advance(pass * share + static_cast<std::uint64_t>(double(share) * double(done) / double(of ? of : 1)));
    };
    osg::ref_ptr<DistanceMethod> euclidean;
    DistanceMethod* method = settings.distanceMethod.get();
    if (!method)
    {
        euclidean = new EuclideanDistanceMethod;
        method = euclidean.get();
    }
    // The root's box (and, without own points, its centroid) would compute
    // those of the whole tree in one call; computed children first while the
    // listing has each cluster at hand, each call is one cluster's. Same
    // values, so the same cloud. A tree with shared or cyclic links keeps
    // the calls as they come.
    const bool rootCentroid = !failure && root->getIndexDataList().empty();
    auto settle = [&](detail::PlanItem& item) {
        item.cluster->computeBound();
        if (rootCentroid) item.cluster->computeCentroid(method);
    };
    std::vector<detail::PlanItem> items;
    std::uint64_t ownIndices = 0;
    bool plain = false;
    if (!failure)
    {
        items = detail::listClusters(root, &plain, &progress, share, settle, &ownIndices);
        // Records carry a flag in the top bit of their end, and every index its 32-bit place.
        if (items.size() >= size_t(ClusterCloud::OWN_POINTS_STAY)) failure = "the tree has too many clusters";
        else if (ownIndices + items.size() + detail::CloudMaker::SHORT_RUN > size_t(0xffffffffu))
            failure = "the tree holds too many indices";
    }
    if (failure)
    {
        OSG_WARN << "Cannot build a cluster cloud: " << failure << std::endl;
        return 0;
    }

    osg::ref_ptr<osg::Geometry> shared = geometry ? geometry : detail::makePointGeometry(*root);
    osg::ref_ptr<ClusterCloud> cloud = detail::CloudMaker::start(*shared, settings, root->computeBound(), items.front().extent);
    const osg::Array* geometryVertices = shared->getVertexArray();
    const unsigned int vertexCount = geometryVertices ? geometryVertices->getNumElements() : 0;

    std::vector<ClusterCloud::Record>& records = detail::CloudMaker::records(*cloud);
    std::vector<uint32_t>& indices = detail::CloudMaker::indices(*cloud);
    records.reserve(items.size());
    // Own points and centroids, at most one a record, and the padding.
    indices.reserve(ownIndices + items.size() + detail::CloudMaker::SHORT_RUN);
    // Records whose subtree is still being filled, with the item that ends it.
    std::vector<std::pair<size_t, uint32_t> > open;
    size_t deepest = 0;
    auto close = [&](size_t item) {
        while (!open.empty() && item >= open.back().first)
        {
            records[open.back().second].end |= uint32_t(records.size());
            open.pop_back();
        }
    };

    // The same walk over the items as the graph's, which makes a node per item
    // and skips what a collapsed subtree's node holds.
    // A collapsed subtree is passed over in one step: told by position.
    size_t nextReport = 0;
    for (size_t i = 0; i < items.size();)
    {
        if (i >= nextReport)
        {
            passDone(2, i, items.size());
            nextReport = i + kReport;
        }
        close(i);
        detail::PlanItem& item = items[i];
        Cluster& cluster = *item.cluster;
        const IndexDataList& own = cluster.getIndexDataList();
        const osg::BoundingSphere sphere = detail::queryNodeSphere(cluster.computeBound());
        if (item.end == i + 1)
        {
            // A leaf's query node; a childless cluster without index data has none.
            ClusterCloud::Record r = detail::CloudMaker::makeRecord(sphere, -1.0f);
            r.start = uint32_t(indices.size());
            r.count = appendValid(indices, own, vertexCount);
            // Without a vertex to show, it would emit nothing however it is culled.
            if (r.count)
            {
                r.end = uint32_t(records.size() + 1);
                records.push_back(r);
            }
            ++i;
            continue;
        }
        const bool collapsed = detail::isCollapsed(item, settings);
        const uint32_t self = uint32_t(records.size());
        records.push_back(detail::CloudMaker::makeRecord(sphere, detail::openingOf(item, sphere.radius(), collapsed, settings)));
        if (!own.empty())
        {
            records[self].end = ClusterCloud::OWN_POINTS_STAY;
            records[self].start = uint32_t(indices.size());
            records[self].count = appendValid(indices, own, vertexCount);
        }
        else
        {
            const unsigned int centroid = cluster.computeCentroid(method);
            records[self].start = uint32_t(indices.size());
            if (centroid < vertexCount)
            {
                indices.push_back(centroid);
                records[self].count = 1;
            }
        }
        if (!collapsed)
        {
            open.push_back(std::make_pair(item.end, self));
            deepest = std::max(deepest, open.size());
            ++i;
            continue;
        }
        // One node holds the rest of the subtree, in the graph's order; its box
        // is the one a cluster holding those indices would compute.
        ClusterCloud::Record r = detail::CloudMaker::makeRecord(osg::BoundingSphere(), -1.0f);
        r.start = uint32_t(indices.size());
        osg::BoundingBox box;
        const osg::Vec3Array* clusterVertices = cluster.getVertexData();
        const bool boxKnown = clusterVertices == root->getVertexData() && detail::boxBelow(items, i, box);
        for (size_t k = i + 1; k < item.end; ++k)
        {
            const IndexDataList& list = items[k].cluster->getIndexDataList();
            r.count += appendValid(indices, list, vertexCount);
            if (!boxKnown) expandByValid(box, list, clusterVertices);
        }
        detail::CloudMaker::appendRest(records, r, box);
        records[self].end |= uint32_t(records.size());
        i = item.end;
    }
    close(items.size());

    detail::CloudMaker::finish(*cloud, deepest);
    progress.finish();
    return cloud;
}
