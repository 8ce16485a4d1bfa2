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
using namespace yarlo::multiresolution::detail;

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

namespace
{
    /// The making of one cloud from a flat tree, in its two passes.
    class FlatCloudMaking
    {
        public:
            FlatCloudMaking(const detail::FlatTree& flat, const ClusterCloudSettings& settings):
                _flat(flat),
                _settings(settings),
                _v(*flat.vertices),
                _clusterCount(flat.vertices->size()),
                _n(flat.size()),
                // Progress in the cluster tree's unit, three vertex counts:
                // the first pass stands for the listing and the measuring.
                _progress(settings.progressCallback.get(), 3 * std::uint64_t(_clusterCount)),
                _method(settings.distanceMethod.get()),
                _plain(!_method || typeid(*_method) == typeid(EuclideanDistanceMethod))
            {
            }

            /// Children first, reverse pre-order: every inner node's record
            /// data. Returns the top's box; `extent` gets the box of the
            /// tree's valid vertices.
            osg::BoundingBox measure(osg::BoundingBox& extent);

            /// Forward: the records and indices of `cloud`, drawing from
            /// geometry vertices numbering `vertexCount`.
            void writeRecords(ClusterCloud& cloud, unsigned int vertexCount);

            void finish() { _progress.finish(); }

        private:
            /// The plain measure inline: the same arithmetic as its calculate().
            float distance(const osg::Vec3f& a, const osg::Vec3f& b) const
            {
                return _plain ? euclidean(a, b) : _method->calculate(a, b);
            }

            void passDone(std::uint64_t first, std::uint64_t passes, size_t done)
            {
                const std::uint64_t share = _clusterCount;
                _progress.advance(first * share + static_cast<std::uint64_t>(double(passes * share) * double(done) / double(_n)));
            }

            /// Finishes node `i` from its own vertices and its finished
            /// children, the top `children` entries of `done`.
            Done finishNode(size_t i, const Done* children, size_t count, size_t& flatBoxes) const;

            /// The record of a leaf's query node, unless it shows nothing.
            void leafRecord(size_t i);
            /// The record of the node that holds the rest of the collapsed
            /// subtree of `i` past its own `own` indices, unless it shows nothing.
            void restRecord(size_t i, size_t own);

            const detail::FlatTree& _flat;
            const ClusterCloudSettings& _settings;
            const osg::Vec3Array& _v;
            const unsigned int _clusterCount;
            const size_t _n;
            BuildProgress _progress;
            DistanceMethod* _method;
            const bool _plain;
            std::vector<Inner> _inner;

            // The forward pass's output and input, set by writeRecords().
            std::vector<ClusterCloud::Record>* _records = 0;
            std::vector<uint32_t>* _indices = 0;
            unsigned int _vertexCount = 0;
    };

    /// Reports at most one progress call in this many nodes.
    const size_t REPORT_EVERY = 0xfff;
    /// The vertices of a node or index some way ahead are fetched while this
    /// one is done: leaves list them in no order the memory can guess.
    const size_t FETCH_AHEAD = 16;

    Done FlatCloudMaking::finishNode(size_t i, const Done* children, size_t count, size_t& flatBoxes) const
    {
        Done d;
        // Most nodes are leaves of one vertex: the same steps, without the loops.
        if (count == 0 && _flat.indexCount(i) == 1 && _flat.indicesOf(i)[0] < _clusterCount)
        {
            const unsigned int p = _flat.indicesOf(i)[0];
            const osg::Vec3f& v = _v[p];
            if (v.x() == v.x() && v.y() == v.y() && v.z() == v.z())
            {
                d.extent.set(v, v);
                d.box = d.extent;
                d.vertices = 1;
                d.innerBelow = 0;
                d.inner = false;
                ++flatBoxes;
                inflateFlat(d.box);
                d.centroid = Cluster::NO_CENTROID;
                if (distance(d.box.center(), v) < FLT_MAX)
                {
                    d.centroid = p;
                    d.centroidAt = v;
                }
                return d;
            }
        }
        d.vertices = ownBox(_flat, i, _v, d.extent);
        d.box = d.extent;
        d.innerBelow = 0;
        d.inner = _flat.end(i) != i + 1;
        // computeBound(): own vertices, then the children's boxes in list
        // order (children[count - 1] is the first child).
        for (size_t k = 0; k < count; ++k)
        {
            const Done& c = children[count - 1 - k];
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
        for (const unsigned int *p = _flat.indicesOf(i), *e = p + _flat.indexCount(i); p != e; ++p)
        {
            if (*p >= _clusterCount) continue;
            const float to = distance(centre, _v[*p]);
            if (to < best)
            {
                best = to;
                d.centroid = *p;
                d.centroidAt = _v[*p];
            }
        }
        for (size_t k = 0; k < count; ++k)
        {
            const Done& c = children[count - 1 - k];
            if (c.centroid == Cluster::NO_CENTROID) continue;
            const float to = distance(centre, c.centroidAt);
            if (to < best)
            {
                best = to;
                d.centroid = c.centroid;
                d.centroidAt = c.centroidAt;
            }
        }
        if (!d.inner) return d;
        // The listing's extent: the children's extents last child first,
        // then the own vertices (already in d.extent, which is redone).
        osg::BoundingBox extent;
        for (size_t k = 0; k < count; ++k)
        {
            const Done& c = children[k];
            extent.expandBy(c.extent);
            d.vertices += c.vertices;
            d.innerBelow += c.innerBelow + (c.inner ? 1 : 0);
        }
        ownBox(_flat, i, _v, extent);
        d.extent = extent;
        return d;
    }

    osg::BoundingBox FlatCloudMaking::measure(osg::BoundingBox& extent)
    {
        // The finished subtrees wait on a stack whose top is the first child
        // of the node being finished.
        size_t innerTotal = 0;
        for (size_t i = 0; i < _n; ++i)
            if (_flat.end(i) != i + 1) ++innerTotal;
        _inner.resize(innerTotal);
        std::vector<Done> done;
        size_t slot = innerTotal;
        size_t flatBoxes = 0;
        for (size_t i = _n; i-- > 0;)
        {
            if ((i & REPORT_EVERY) == 0) passDone(0, 2, _n - i);
            if (i >= FETCH_AHEAD && _flat.indexCount(i - FETCH_AHEAD) > 0)
            {
                const unsigned int ahead = _flat.indicesOf(i - FETCH_AHEAD)[0];
                if (ahead < _clusterCount) __builtin_prefetch(&_v[ahead]);
            }
            const size_t children = _flat.end(i) != i + 1 ? _flat.childCount(i) : 0;
            const size_t top = done.size();
            const Done d = finishNode(i, done.data() + top - children, children, flatBoxes);
            if (d.inner)
            {
                Inner& record = _inner[--slot];
                record.sphere = queryNodeSphere(d.box);
                record.extentRadius = d.extent.valid() ? d.extent.radius() : -1.0f;
                record.vertices = d.vertices;
                record.centroid = d.centroid;
                record.innerBelow = d.innerBelow;
            }
            done.resize(top - children);
            done.push_back(d);
        }
        if (osg::isNotifyEnabled(osg::INFO))
            for (; flatBoxes > 0; --flatBoxes) reportFlat();
        extent = done.back().extent;
        return done.back().box;
    }

    void FlatCloudMaking::leafRecord(size_t i)
    {
        // A childless cluster without index data has no query node.
        osg::BoundingBox box;
        ownBox(_flat, i, _v, box);
        if (isFlat(box)) inflateFlat(box);
        ClusterCloud::Record r = detail::CloudMaker::makeRecord(queryNodeSphere(box), -1.0f);
        r.start = uint32_t(_indices->size());
        for (const unsigned int *p = _flat.indicesOf(i), *e = p + _flat.indexCount(i); p != e; ++p)
            if (*p < _vertexCount) _indices->push_back(*p);
        r.count = uint32_t(_indices->size() - r.start);
        if (r.count)
        {
            r.end = uint32_t(_records->size() + 1);
            _records->push_back(r);
        }
    }

    void FlatCloudMaking::restRecord(size_t i, size_t own)
    {
        // In the graph's order: one range of the index array. Its box is the
        // one a cluster holding those indices would compute.
        const std::vector<unsigned int>& all = _flat.indices();
        const size_t allCount = all.size();
        ClusterCloud::Record r = detail::CloudMaker::makeRecord(osg::BoundingSphere(), -1.0f);
        r.start = uint32_t(_indices->size());
        osg::BoundingBox box;
        const size_t last = _flat.end(i) - 1;
        const size_t to = _flat.firstIndex(last) + _flat.indexCount(last);
        for (size_t k = _flat.firstIndex(i) + own; k < to; ++k)
        {
            // The next collapsed subtrees follow in the array: fetch across them.
            if (k + FETCH_AHEAD < allCount && all[k + FETCH_AHEAD] < _clusterCount)
                __builtin_prefetch(&_v[all[k + FETCH_AHEAD]]);
            const unsigned int index = all[k];
            if (index < _vertexCount) _indices->push_back(index);
            if (index < _clusterCount) box.expandBy(_v[index]);
        }
        r.count = uint32_t(_indices->size() - r.start);
        detail::CloudMaker::appendRest(*_records, r, box);
    }

    void FlatCloudMaking::writeRecords(ClusterCloud& cloud, unsigned int vertexCount)
    {
        std::vector<ClusterCloud::Record>& records = detail::CloudMaker::records(cloud);
        std::vector<uint32_t>& indices = detail::CloudMaker::indices(cloud);
        _records = &records;
        _indices = &indices;
        _vertexCount = vertexCount;
        const std::vector<unsigned int>& all = _flat.indices();
        records.reserve(_n);
        indices.reserve(all.size() + _n + detail::CloudMaker::SHORT_RUN);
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
        for (size_t i = 0; i < _n;)
        {
            if (i >= nextReport)
            {
                passDone(2, 1, i);
                nextReport = i + REPORT_EVERY;
            }
            close(i);
            if (_flat.end(i) == i + 1)
            {
                leafRecord(i);
                ++i;
                continue;
            }
            const Inner& node = _inner[nextInner++];
            const size_t own = _flat.indexCount(i);
            // Every ancestor is open: a collapsed one would have passed over this node.
            const unsigned int depth = unsigned(open.size());
            const bool collapsed = depth >= _settings.maxDepth || node.vertices <= _settings.bucketSize;
            const uint32_t self = uint32_t(records.size());
            records.push_back(detail::CloudMaker::makeRecord(
                node.sphere, openingOf(node.vertices, own, node.extentRadius, node.sphere.radius(), collapsed, _settings)));
            records[self].start = uint32_t(indices.size());
            if (own > 0)
            {
                records[self].end = ClusterCloud::OWN_POINTS_STAY;
                for (const unsigned int *p = _flat.indicesOf(i), *e = p + own; p != e; ++p)
                    if (*p < vertexCount) indices.push_back(*p);
                records[self].count = uint32_t(indices.size() - records[self].start);
            }
            else if (node.centroid < vertexCount)
            {
                indices.push_back(node.centroid);
                records[self].count = 1;
            }
            if (!collapsed)
            {
                open.push_back(std::make_pair(size_t(_flat.end(i)), self));
                deepest = std::max(deepest, open.size());
                ++i;
                continue;
            }
            // One node holds the rest of the subtree.
            restRecord(i, own);
            records[self].end |= uint32_t(records.size());
            nextInner += node.innerBelow;
            i = _flat.end(i);
        }
        close(_n);
        std::vector<Inner>().swap(_inner);
        detail::CloudMaker::finish(cloud, deepest);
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

    FlatCloudMaking making(flat, settings);
    osg::BoundingBox extent;
    const osg::BoundingBox box = making.measure(extent);
    osg::ref_ptr<osg::Geometry> shared = geometry ? geometry : makePointGeometry(flat.vertices.get(), box);
    osg::ref_ptr<ClusterCloud> cloud = CloudMaker::start(*shared, settings, box, extent);
    const osg::Array* geometryVertices = shared->getVertexArray();
    making.writeRecords(*cloud, geometryVertices ? geometryVertices->getNumElements() : 0);
    making.finish();
    return cloud;
}
