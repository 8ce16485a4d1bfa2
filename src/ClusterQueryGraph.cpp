#include <yarlo/multiresolution/ClusterQueryGraph>

#include <osg/LOD>
#include <osg/Notify>
#include <osg/PrimitiveSet>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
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
            /// the indices themselves.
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

    /// Clusters already taken. A cluster can sit below two parents (copies share
    /// their children); each is taken once, so no index list is drawn twice.
    typedef std::unordered_set<const Cluster*> Seen;

    const size_t NO_PARENT = ~size_t(0);

    /// One cluster of the tree, in depth-first order: a parent comes before its
    /// descendants, and those fill the items up to `end`.
    struct Item
    {
        Cluster* cluster;
        size_t parent;
        size_t end;
        unsigned int depth;
        /// Vertices in the subtree (own index lists, valid indices only).
        size_t vertices;
        /// The box of the vertices themselves: cluster boxes are padded (a flat box
        /// becomes a 20-unit cube), which would make every small cluster look large.
        osg::BoundingBox extent;
        /// The LOD mirroring the cluster (owned by the graph) and the pixel size at which it opens.
        PresizedLOD* lod;
        float opens;
    };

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
    float openingSize(float pixelSize, float radius, const osg::BoundingBox& extent)
    {
        if (pixelSize == 0.0f) return 0.0f;
        if (!extent.valid() || extent.radius() <= 0.0f) return FLT_MAX;
        const double size = double(pixelSize) * radius / extent.radius();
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

    /// The clusters below `root`, parents first, children in list order.
    std::vector<Item> listClusters(Cluster* root)
    {
        std::vector<Item> items;
        struct Pending { Cluster* cluster; size_t parent; unsigned int depth; };
        std::vector<Pending> pending;
        Seen seen;
        // Without a record, false as soon as a list could make the walk take a
        // cluster twice or go round a cycle.
        auto walk = [&](bool record) -> bool {
            items.clear();
            pending.assign(1, Pending{root, NO_PARENT, 0});
            while (!pending.empty())
            {
                const Pending next = pending.back();
                pending.pop_back();
                if (record && !seen.insert(next.cluster).second) continue;
                const size_t index = items.size();
                items.push_back(Item{next.cluster, next.parent, index + 1, next.depth, 0, osg::BoundingBox(), 0, 0.0f});
                const ClusterList& children = next.cluster->getClusterList();
                if (!record && listsTwice(children)) return false;
                for (ClusterList::const_reverse_iterator itr = children.rbegin(); itr != children.rend(); ++itr)
                {
                    Cluster* child = itr->get();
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
        if (!walk(false)) walk(true);
        // Children before parents: subtree ends, vertex counts and extents.
        for (size_t i = items.size(); i-- > 0;)
        {
            Item& item = items[i];
            item.vertices += expandByVertices(item.extent, item.cluster->getIndexDataList(), item.cluster->getVertexData());
            if (item.parent == NO_PARENT) continue;
            Item& parent = items[item.parent];
            parent.end = std::max(parent.end, item.end);
            parent.vertices += item.vertices;
            parent.extent.expandBy(item.extent);
        }
        return items;
    }
}

osg::ref_ptr<ClusterQueryRootNode> yarlo::multiresolution::createClusterQueryGraph(
    Cluster* root, osg::Geometry* geometry, const ClusterQueryGraphSettings& settings)
{
    const char* failure = 0;
    if (!root) failure = "no cluster tree was given";
    else if (!(settings.pixelSize >= 0.0f)) failure = "the pixel size is negative or not a number";
    // Without it every box is empty, so each node would be culled as a point at the origin.
    else if (!root->getVertexData()) failure = "the tree has no vertex array";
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

    std::vector<Item> items = listClusters(root);

    // The node for items[i]: a query node for a leaf, a LOD over the cluster's own
    // node (and, for a collapsed subtree, one node with all the rest), or null.
    auto makeNode = [&](size_t i) -> osg::ref_ptr<osg::Node> {
        Item& item = items[i];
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
        const bool collapsed = item.depth >= settings.maxDepth || item.vertices <= settings.bucketSize;

        unsigned int children = collapsed ? 2 : 1;
        if (!collapsed)
            for (size_t child = i + 1; child < item.end; child = items[child].end) ++children;
        osg::ref_ptr<PresizedLOD> lod = new PresizedLOD(children);
        const osg::BoundingSphere& sphere = self->getBound();
        lod->setCenterMode(osg::LOD::USER_DEFINED_CENTER);
        lod->setCenter(sphere.center());
        lod->setRadius(sphere.radius());
        lod->setRangeMode(osg::LOD::PIXEL_SIZE_ON_SCREEN);
        // A collapsed subtree shows all of its n vertices at once, so it waits
        // until it spans about sqrt(n / 2) times the opening size, as the clusters
        // it stands for would have by the time they all showed.
        const size_t shown = collapsed ? item.vertices - cluster.getIndexDataList().size() : 2;
        const float scale = shown > 2 ? float(std::sqrt(0.5 * double(shown))) : 1.0f;
        item.opens = openingSize(settings.pixelSize * scale, sphere.radius(), item.extent);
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
            item.lod = lod.get();
        }
        return osg::ref_ptr<osg::Node>(lod.get());
    };

    // Made in the order a cull visits them, parents first.
    for (size_t i = 0; i < items.size();)
    {
        const Item& item = items[i];
        osg::ref_ptr<osg::Node> node = makeNode(i);
        if (node.valid())
        {
            if (item.parent == NO_PARENT) top->addChild(node.get());
            else
            {
                PresizedLOD& parent = *items[item.parent].lod;
                parent.addChild(node.get(), items[item.parent].opens, FLT_MAX);
                parent.aheadNode(*node);
                parent.aheadCluster(*item.cluster);
            }
        }
        // Below a collapsed cluster everything is already in its one node.
        i = items[i].lod || item.end == i + 1 ? i + 1 : item.end;
    }
    return top;
}
