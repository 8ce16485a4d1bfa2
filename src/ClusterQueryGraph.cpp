#include <yarlo/multiresolution/ClusterQueryGraph>

#include <osg/LOD>
#include <osg/Notify>
#include <osg/PrimitiveSet>

#include <cfloat>
#include <unordered_set>
#include <vector>

using namespace yarlo::multiresolution;

namespace
{
    /// The point geometry made when the caller gives none.
    osg::Geometry* makeGeometry(Cluster& root)
    {
        osg::Geometry* geometry = new osg::Geometry;
        geometry->setVertexArray(root.getVertexData());
        geometry->setUseVertexBufferObjects(false);
        // The geometry's own bound follows the per-frame point list; the whole
        // tree's box keeps it from being culled or clipped on stale data.
        geometry->setInitialBound(root.computeBound());
        // Points carry no normals, so lighting would only darken them.
        geometry->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
        return geometry;
    }

    /// Clusters already mirrored. A loaded file can link a cluster below itself or
    /// below two parents; each is then taken once, so the walk ends and no index
    /// list is drawn twice.
    typedef std::unordered_set<const Cluster*> Seen;

    /// Every index list of the proper descendants of `cluster`, in depth-first order.
    osg::ref_ptr<Cluster> flattenDescendants(Cluster& cluster, Seen& seen)
    {
        osg::ref_ptr<Cluster> flat = new Cluster;
        flat->setVertexData(cluster.getVertexData());
        IndexDataList indices;
        std::vector<Cluster*> pending;
        for (ClusterList::const_reverse_iterator itr = cluster.getClusterList().rbegin(); itr != cluster.getClusterList().rend(); ++itr)
        {
            pending.push_back(itr->get());
        }
        while (!pending.empty())
        {
            Cluster* c = pending.back();
            pending.pop_back();
            if (!seen.insert(c).second) continue;
            indices.insert(indices.end(), c->getIndexDataList().begin(), c->getIndexDataList().end());
            for (ClusterList::const_reverse_iterator itr = c->getClusterList().rbegin(); itr != c->getClusterList().rend(); ++itr)
            {
                pending.push_back(itr->get());
            }
        }
        flat->appendIndexDataList(indices);
        return flat;
    }

    const size_t NO_PARENT = ~size_t(0);

    /// One cluster of the graph, in depth-first order (a parent before its descendants).
    struct Item
    {
        Cluster* cluster;
        size_t parent;
        /// All of the descendants' vertices, for a cluster at the depth limit.
        osg::ref_ptr<Cluster> rest;
        /// The box of the vertices themselves: cluster boxes are padded (a flat box
        /// becomes a 20-unit cube), which would make every small cluster look large.
        osg::BoundingBox extent;
        /// The LOD mirroring the cluster (owned by the graph) and the pixel size at which it opens.
        osg::LOD* lod;
        float opens;
    };

    void expandByVertices(osg::BoundingBox& box, const IndexDataList& indices, const osg::Vec3Array* vertices)
    {
        if (!vertices) return;
        const unsigned int count = vertices->size();
        for (IndexDataList::const_iterator itr = indices.begin(); itr != indices.end(); ++itr)
        {
            if (*itr < count) box.expandBy((*vertices)[*itr]);
        }
    }

    /// The pixel size at which a LOD of bound radius `radius` opens, so that it opens
    /// when a sphere around the vertices' own extent reaches `pixelSize`.
    float openingSize(float pixelSize, float radius, const osg::BoundingBox& extent)
    {
        if (pixelSize == 0.0f) return 0.0f;
        if (!extent.valid() || extent.radius() <= 0.0f) return FLT_MAX;
        const double size = double(pixelSize) * radius / extent.radius();
        return size < FLT_MAX ? float(size) : FLT_MAX;
    }
}

osg::ref_ptr<ClusterQueryRootNode> yarlo::multiresolution::createClusterQueryGraph(
    Cluster* root, osg::Geometry* geometry, const ClusterQueryGraphSettings& settings)
{
    const char* failure = 0;
    if (!root) failure = "no cluster tree was given";
    else if (!(settings.pixelSize >= 0.0f)) failure = "the pixel size is negative or not a number";
    else if (!geometry && !root->getVertexData()) failure = "the tree has no vertex array";
    else if (geometry && geometry->getNumPrimitiveSets() > 0 &&
             !dynamic_cast<osg::DrawElementsUInt*>(geometry->getPrimitiveSet(0)))
        failure = "the geometry's first primitive set is not a DrawElementsUInt";
    if (failure)
    {
        OSG_WARN << "Cannot build a cluster query graph: " << failure << std::endl;
        return 0;
    }

    osg::ref_ptr<osg::Geometry> shared = geometry ? geometry : makeGeometry(*root);
    shared->setUseDisplayList(false);
    // Lets threaded viewers hold the next cull until this frame's list is drawn.
    shared->setDataVariance(osg::Object::DYNAMIC);

    DistanceMethod* method = settings.distanceMethod.get();
    osg::ref_ptr<ClusterQueryRootNode> top = new ClusterQueryRootNode(method);
    top->setCluster(root);
    top->setGeometry(shared.get());
    top->addChild(shared.get());

    // The clusters to mirror, parents first; below the depth limit, flattened.
    std::vector<Item> items;
    {
        struct Pending { Cluster* cluster; size_t parent; unsigned int depth; };
        std::vector<Pending> pending(1, Pending{root, NO_PARENT, 0});
        Seen seen;
        while (!pending.empty())
        {
            const Pending next = pending.back();
            pending.pop_back();
            if (!seen.insert(next.cluster).second) continue;
            const size_t index = items.size();
            items.push_back(Item{next.cluster, next.parent, 0, osg::BoundingBox(), 0, 0.0f});
            const ClusterList& children = next.cluster->getClusterList();
            if (children.empty()) continue;
            if (next.depth >= settings.maxDepth)
            {
                items.back().rest = flattenDescendants(*next.cluster, seen);
                continue;
            }
            // Reversed, so the children are mirrored (and drawn) in list order.
            for (ClusterList::const_reverse_iterator itr = children.rbegin(); itr != children.rend(); ++itr)
            {
                pending.push_back(Pending{itr->get(), index, next.depth + 1});
            }
        }
    }

    // Extents, children before parents.
    for (size_t i = items.size(); i-- > 0;)
    {
        Item& item = items[i];
        expandByVertices(item.extent, item.cluster->getIndexDataList(), item.cluster->getVertexData());
        if (item.rest.valid()) expandByVertices(item.extent, item.rest->getIndexDataList(), item.rest->getVertexData());
        if (item.parent != NO_PARENT) items[item.parent].extent.expandBy(item.extent);
    }

    for (size_t i = 0; i < items.size(); ++i)
    {
        Item& item = items[i];
        Cluster& cluster = *item.cluster;
        const bool ownPoints = !cluster.getIndexDataList().empty();
        osg::LOD* parent = item.parent == NO_PARENT ? 0 : items[item.parent].lod;

        osg::ref_ptr<ClusterQueryNode> self = new ClusterQueryNode(method);
        self->setCluster(&cluster);
        self->setGeometry(shared.get());

        osg::ref_ptr<osg::Node> node;
        if (cluster.getClusterList().empty())
        {
            // A childless cluster without index data has nothing to show.
            if (!ownPoints) continue;
            node = self;
        }
        else
        {
            osg::ref_ptr<osg::LOD> lod = new osg::LOD;
            const osg::BoundingSphere& sphere = self->getBound();
            lod->setCenterMode(osg::LOD::USER_DEFINED_CENTER);
            lod->setCenter(sphere.center());
            lod->setRadius(sphere.radius());
            lod->setRangeMode(osg::LOD::PIXEL_SIZE_ON_SCREEN);
            const float opens = openingSize(settings.pixelSize, sphere.radius(), item.extent);
            // Own points stay at every size; a centroid only until the children take over.
            lod->addChild(self.get(), 0.0f, ownPoints ? FLT_MAX : opens);
            if (item.rest.valid() && !item.rest->getIndexDataList().empty())
            {
                osg::ref_ptr<ClusterQueryNode> rest = new ClusterQueryNode(method);
                rest->setCluster(item.rest.get());
                rest->setGeometry(shared.get());
                lod->addChild(rest.get(), opens, FLT_MAX);
            }
            item.lod = lod.get();
            item.opens = opens;
            node = lod;
        }
        if (parent) parent->addChild(node.get(), items[item.parent].opens, FLT_MAX);
        else top->addChild(node.get());
    }
    return top;
}
