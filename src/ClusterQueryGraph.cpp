#include <yarlo/multiresolution/ClusterQueryGraph>

#include "ClusterQueryPlan.h"

#include <osg/LOD>
#include <osg/Notify>
#include <osg/PrimitiveSet>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace yarlo::multiresolution;

namespace
{
    /// An osg::LOD in every respect (it declares no META_Node), whose child and
    /// range lists are sized once, next to the node, instead of growing later
    /// somewhere else in memory: the cull then reads them without a cache miss.
    ///
    /// A large cull waits on memory, not on arithmetic: every node, cluster and
    /// index list it reaches is a few cache lines somewhere in a big heap, and
    /// the toolkit reads them one after the other. So on entry the node asks for
    /// what its children will read (their own lines, their clusters, a leaf's
    /// index list) before the toolkit's traversal goes on as osg::LOD's. The
    /// addresses are noted while the graph is made; asking for a line is only a
    /// hint, so an address gone stale (the tree changed since) costs nothing.
    class PresizedLOD : public osg::LOD
    {
        public:
            explicit PresizedLOD(unsigned int children):
                _numAhead(0)
            {
                _children.reserve(children);
                _rangeList.reserve(children);
            }

            void traverse(osg::NodeVisitor& nv) override
            {
#if defined(__GNUC__)
                for (unsigned int k = 0; k < _numAhead; ++k)
                {
                    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(_aheadStart[k]);
                    for (unsigned int line = 0; line < _aheadLines[k]; ++line)
                        __builtin_prefetch(reinterpret_cast<const void*>(start + 64 * line));
                }
#endif
                osg::LOD::traverse(nv);
            }

            /// Notes a child node: its object and, when they follow it closely, its lists.
            void aheadNode(const osg::Node& node)
            {
                const char* start = reinterpret_cast<const char*>(&node);
                const char* end = start + sizeof(ClusterQueryNode);
                if (const osg::LOD* lod = dynamic_cast<const osg::LOD*>(&node))
                {
                    end = start + sizeof(PresizedLOD);
                    const osg::LOD::RangeList& ranges = lod->getRangeList();
                    const char* listEnd = reinterpret_cast<const char*>(ranges.data() + ranges.capacity());
                    if (listEnd > end && listEnd < start + 1024) end = listEnd;
                }
                ahead(start, size_t(end - start));
            }

            /// Notes what a query node reads of its cluster (the index list, or the
            /// centroid and its flag, which follow the child list and the box) and
            /// the indices themselves. The span relies on the order of those
            /// members in Cluster, which its header keeps; were it to change, the
            /// hint would only fetch the wrong lines, never read them.
            void aheadCluster(const Cluster& cluster)
            {
                ahead(&cluster.getIndexDataList(), sizeof(IndexDataList) + sizeof(ClusterList) + sizeof(unsigned int) +
                                                   sizeof(osg::BoundingBox) + 2 * sizeof(bool));
                const IndexDataList& indices = cluster.getIndexDataList();
                if (!indices.empty()) ahead(indices.data(), indices.size() * sizeof(unsigned int));
            }

        protected:
            virtual ~PresizedLOD() {}

            static const unsigned int MAX_AHEAD = 8;

            void ahead(const void* start, size_t bytes)
            {
                if (_numAhead == MAX_AHEAD) return;
                // One line more, for a start that is not on a line boundary; at most 1 KiB.
                _aheadStart[_numAhead] = start;
                _aheadLines[_numAhead] = static_cast<unsigned char>((std::min<size_t>(bytes, 960) + 63) / 64 + 1);
                ++_numAhead;
            }

            const void* _aheadStart[MAX_AHEAD];
            unsigned char _aheadLines[MAX_AHEAD];
            unsigned int _numAhead;
    };
}

osg::ref_ptr<ClusterQueryRootNode> yarlo::multiresolution::createClusterQueryGraph(
    Cluster* root, osg::Geometry* geometry, const ClusterQueryGraphSettings& settings)
{
    const char* failure = detail::refusal(root, geometry, settings);
    if (failure)
    {
        OSG_WARN << "Cannot build a cluster query graph: " << failure << std::endl;
        return 0;
    }

    osg::ref_ptr<osg::Geometry> shared = geometry ? geometry : detail::makePointGeometry(*root);
    shared->setUseDisplayList(false);
    // Lets threaded viewers hold the next cull until this frame's list is drawn.
    shared->setDataVariance(osg::Object::DYNAMIC);

    DistanceMethod* method = settings.distanceMethod.get();
    osg::ref_ptr<ClusterQueryRootNode> top = new ClusterQueryRootNode(method);
    top->setCluster(root);
    top->setGeometry(shared.get());
    top->addChild(shared.get());

    std::vector<detail::PlanItem> items = detail::listClusters(root);

    // The node for items[i]: a query node for a leaf, a LOD over the cluster's own
    // node (and, for a collapsed subtree, one node with all the rest), or null.
    auto makeNode = [&](size_t i) -> osg::ref_ptr<osg::Node> {
        detail::PlanItem& item = items[i];
        Cluster& cluster = *item.cluster;
        const bool ownPoints = !cluster.getIndexDataList().empty();
        osg::ref_ptr<ClusterQueryNode> self = new ClusterQueryNode(method);
        self->setCluster(&cluster);
        self->setGeometry(shared.get());
        if (item.end == i + 1)
        {
            // A childless cluster without index data has nothing to show.
            return ownPoints ? self.get() : 0;
        }
        // A subtree this deep or this small is drawn, once open, by one node.
        const bool collapsed = detail::isCollapsed(item, settings);

        unsigned int children = collapsed ? 2 : 1;
        if (!collapsed)
            for (size_t child = i + 1; child < item.end; child = items[child].end) ++children;
        osg::ref_ptr<PresizedLOD> lod = new PresizedLOD(children);
        const osg::BoundingSphere& sphere = self->getBound();
        lod->setCenterMode(osg::LOD::USER_DEFINED_CENTER);
        lod->setCenter(sphere.center());
        lod->setRadius(sphere.radius());
        lod->setRangeMode(osg::LOD::PIXEL_SIZE_ON_SCREEN);
        item.opens = detail::openingOf(item, sphere.radius(), collapsed, settings);
        // Own points stay at every size; a centroid only until the children take over.
        lod->addChild(self.get(), 0.0f, ownPoints ? FLT_MAX : item.opens);
        if (collapsed)
        {
            IndexDataList indices;
            for (size_t k = i + 1; k < item.end; ++k)
            {
                const IndexDataList& own = items[k].cluster->getIndexDataList();
                indices.insert(indices.end(), own.begin(), own.end());
            }
            osg::ref_ptr<Cluster> rest = new Cluster;
            rest->setVertexData(cluster.getVertexData());
            rest->appendIndexDataList(indices);
            osg::ref_ptr<ClusterQueryNode> restNode = new ClusterQueryNode(method);
            restNode->setCluster(rest.get());
            restNode->setGeometry(shared.get());
            lod->addChild(restNode.get(), item.opens, FLT_MAX);
            lod->aheadNode(*restNode);
            lod->aheadCluster(*rest);
        }
        else
        {
            item.node = lod.get();
        }
        return osg::ref_ptr<osg::Node>(lod.get());
    };

    // Made in the order a cull visits them, parents first.
    for (size_t i = 0; i < items.size();)
    {
        const detail::PlanItem& item = items[i];
        osg::ref_ptr<osg::Node> node = makeNode(i);
        if (node.valid())
        {
            if (item.parent == detail::NO_PARENT) top->addChild(node.get());
            else
            {
                PresizedLOD& parent = static_cast<PresizedLOD&>(*items[item.parent].node);
                parent.addChild(node.get(), items[item.parent].opens, FLT_MAX);
                parent.aheadNode(*node);
                parent.aheadCluster(*item.cluster);
            }
        }
        // Below a collapsed cluster everything is already in its one node.
        i = (items[i].node || item.end == i + 1) ? i + 1 : item.end;
    }
    return top;
}
