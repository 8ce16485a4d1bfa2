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

    /// One cluster still to be mirrored, and the LOD it hangs below (null: the root node).
    struct Pending
    {
        Cluster* cluster;
        osg::LOD* parent;
        unsigned int depth;
    };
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

    const float opened = settings.pixelSize;
    std::vector<Pending> pending;
    Seen seen;
    pending.push_back(Pending{root, 0, 0});
    while (!pending.empty())
    {
        const Pending item = pending.back();
        pending.pop_back();
        if (!seen.insert(item.cluster).second) continue;
        Cluster& cluster = *item.cluster;
        const bool ownPoints = !cluster.getIndexDataList().empty();
        const ClusterList& children = cluster.getClusterList();

        osg::ref_ptr<ClusterQueryNode> self = new ClusterQueryNode(method);
        self->setCluster(&cluster);
        self->setGeometry(shared.get());

        osg::ref_ptr<osg::Node> node;
        if (children.empty())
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
            // Own points stay at every size; a centroid only until the children take over.
            lod->addChild(self.get(), 0.0f, ownPoints ? FLT_MAX : opened);
            if (item.depth >= settings.maxDepth)
            {
                osg::ref_ptr<ClusterQueryNode> rest = new ClusterQueryNode(method);
                rest->setCluster(flattenDescendants(cluster, seen).get());
                rest->setGeometry(shared.get());
                lod->addChild(rest.get(), opened, FLT_MAX);
            }
            else
            {
                // Reversed, so the children are mirrored (and drawn) in list order.
                for (ClusterList::const_reverse_iterator itr = children.rbegin(); itr != children.rend(); ++itr)
                {
                    pending.push_back(Pending{itr->get(), lod.get(), item.depth + 1});
                }
            }
            node = lod;
        }
        if (item.parent) item.parent->addChild(node.get(), opened, FLT_MAX);
        else top->addChild(node.get());
    }
    return top;
}
