#include <yarlo/multiresolution/ClusterBuilder>

#include "BoxRule.h"

#include <osg/Notify>
#include <osg/Timer>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <typeinfo>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace yarlo::multiresolution;

//////////////////////////////////////////////////////////////////////////////
// The frame every builder shares: timing, leaves, report, progress
//
namespace
{
    double secondsSince(osg::Timer_t start)
    {
        const osg::Timer* timer = osg::Timer::instance();
        const osg::Timer_t now = timer->tick();
        return static_cast<double>(now - start) * timer->getSecondsPerTick();
    }

    unsigned int countChildren(const Cluster& root)
    {
        return static_cast<unsigned int>(root.getClusterList().size());
    }

    void reportCounts(Cluster& root)
    {
        const osg::Vec3Array* vertices = root.getVertexData();
        const unsigned int numVertices = vertices ? static_cast<unsigned int>(vertices->size()) : 0u;
        OSG_NOTICE << "Num Vertices:" << numVertices << std::endl;
        OSG_NOTICE << "Created " << countChildren(root) << " clusters" << std::endl;
    }

    void reportTotal(osg::Timer_t start)
    {
        OSG_NOTICE << "Total Build Time:" << secondsSince(start) << std::endl;
    }

    /// Exactly EuclideanDistanceMethod::calculate before its square root.
    inline float squaredEuclidean(float ax, float ay, float az, float bx, float by, float bz)
    {
        const float dx = ax - bx;
        const float dy = ay - by;
        const float dz = az - bz;
        return (dx * dx + dy * dy) + dz * dz;
    }

    /// Exactly EuclideanDistanceMethod::calculate(a, b), inline.
    inline float euclidean(const osg::Vec3f& a, const osg::Vec3f& b)
    {
        return std::sqrt(squaredEuclidean(a.x(), a.y(), a.z(), b.x(), b.y(), b.z()));
    }

    /// True for EuclideanDistanceMethod itself, not a class derived from it
    /// (which may measure otherwise and must be called).
    inline bool isPlainEuclidean(const DistanceMethod& method)
    {
        return typeid(method) == typeid(EuclideanDistanceMethod);
    }

    /// A cluster set up as every builder sets up the clusters it creates.
    osg::ref_ptr<Cluster> makeCluster(osg::Vec3Array* vertices, unsigned int numCluster)
    {
        osg::ref_ptr<Cluster> cluster = new Cluster;
        cluster->setVertexData(vertices);
        cluster->setNumCluster(numCluster);
        return cluster;
    }

    /// The single-vertex leaf for vertex `index`, appended to `parent`.
    Cluster* addLeaf(Cluster& parent, unsigned int index, osg::Vec3Array* vertices, unsigned int numCluster)
    {
        osg::ref_ptr<Cluster> leaf = new Cluster;
        leaf->addIndexData(index);
        leaf->setVertexData(vertices);
        leaf->setNumCluster(numCluster);
        parent.addCluster(leaf.get());
        return leaf.get();
    }

    /// The start tick and the root every build begins with; finish() prints the
    /// total time and hands the root over with nobody referencing it.
    struct Frame
    {
        Frame(osg::Vec3Array* vertices, unsigned int numCluster):
            start(osg::Timer::instance()->tick()),
            root(makeCluster(vertices, numCluster))
        {
        }

        Cluster* finish()
        {
            reportTotal(start);
            return root.release();
        }

        const osg::Timer_t start;
        osg::ref_ptr<Cluster> root;
    };

    /// Calls the application's callback at most about kMaxCalls + 2 times per build.
    class Progress
    {
        public:
            static const std::uint64_t kMaxCalls = 200;

            Progress(BuildProgressCallback* callback, std::uint64_t total):
                _callback(callback),
                _total(total),
                _step(total > kMaxCalls ? (total + kMaxCalls - 1) / kMaxCalls : 1),
                _next(_step)
            {
                if (_callback) _callback->progress(0, _total);
            }

            void advance(std::uint64_t done)
            {
                if (!_callback || done < _next || done >= _total) return;
                _next = (done / _step + 1) * _step;
                _callback->progress(done, _total);
            }

            void finish()
            {
                if (_callback) _callback->progress(_total, _total);
            }

        private:
            BuildProgressCallback* _callback;
            std::uint64_t _total;
            std::uint64_t _step;
            std::uint64_t _next;
    };

    /// One leaf per vertex, in vertex order, under a root already set up with
    /// the builder's array and count. The size is read afresh every step.
    void addLeaves(Cluster& root, Progress* progress)
    {
        osg::Vec3Array* vertices = root.getVertexData();
        for (unsigned int i = 0; i < vertices->size(); ++i)
        {
            addLeaf(root, i, vertices, root.getNumCluster());
            if (progress) progress->advance(i + 1);
        }
    }
}

//////////////////////////////////////////////////////////////////////////////
// IClusterBuilder
//
IClusterBuilder::IClusterBuilder(osg::Vec3Array* vertices, DistanceMethod* distanceMethod,
                                 unsigned int numCluster, osg::FloatArray* floatArray):
    _distanceMethod(distanceMethod),
    _vertexData(vertices),
    _floatArray(floatArray),
    _numCluster(numCluster)
{
}

IClusterBuilder::~IClusterBuilder()
{
}

//////////////////////////////////////////////////////////////////////////////
// KDTreeClusterBuilder
//
KDTreeClusterBuilder::KDTreeClusterBuilder(osg::Vec3Array* vertices, DistanceMethod* distanceMethod,
                                           unsigned int numCluster, osg::FloatArray* floatArray):
    IClusterBuilder(vertices, distanceMethod, numCluster, floatArray)
{
}

Cluster* KDTreeClusterBuilder::build()
{
    if (!_vertexData || !_distanceMethod) return 0;
    Frame frame(_vertexData.get(), _numCluster);
    Progress progress(_progressCallback.get(), _vertexData->size());
    addLeaves(*frame.root, &progress);
    progress.finish();
    reportCounts(*frame.root);
    return frame.finish();
}

//////////////////////////////////////////////////////////////////////////////
// InsertVisitor: one step of the M-tree insertion walk per apply(); the
// builder drives the steps in a loop, so the walk costs no call frame per level.
// Used when osg::INFO is enabled: computeBound() on the clusters themselves
// then prints every leaf's flat-box warning while the tree grows.
//
class InsertVisitor : public ClusterVisitor
{
    public:
        InsertVisitor(unsigned int numCluster, osg::Vec3Array* vertexData, DistanceMethod* distanceMethod):
            _vertexIndex(0),
            _numCluster(numCluster),
            _vertexData(vertexData),
            _distanceMethod(distanceMethod),
            _next(0)
        {
        }

        /// Starts the insertion of another vertex; one visitor serves a whole build.
        void reset(unsigned int vertexIndex)
        {
            _vertexIndex = vertexIndex;
            _leaf = 0;
            _insertCluster = 0;
            _next = 0;
        }

        void apply(Cluster& c) override
        {
            _next = 0;
            const osg::Vec3f& vertex = (*_vertexData)[_vertexIndex];

            float best = FLT_MAX;
            Cluster* bestChild = 0;
            const ClusterList& children = c.getClusterList();
            for (ClusterList::const_iterator itr = children.begin(); itr != children.end(); ++itr)
            {
                const osg::Vec3f centre = (*itr)->computeBound().center();
                const float d = _distanceMethod->calculate(vertex, centre);
                if (d < best)
                {
                    best = d;
                    bestChild = itr->get();
                }
            }

            const float radius = c.computeBound().radius();
            if (bestChild && radius > best)
            {
                _next = bestChild;
                return;
            }

            _leaf = new Cluster;
            _leaf->setVertexData(_vertexData);
            _leaf->setNumCluster(_numCluster);
            _leaf->addIndexData(_vertexIndex);
            _insertCluster = &c;
        }

        /// The child the walk goes on to, or null once it has stopped.
        Cluster* next() const { return _next; }
        Cluster* leaf() const { return _leaf.get(); }
        Cluster* insertCluster() const { return _insertCluster; }

    protected:
        unsigned int _vertexIndex;
        unsigned int _numCluster;
        osg::Vec3Array* _vertexData;
        DistanceMethod* _distanceMethod;
        // Held until the builder links it, so an exception cannot leak it.
        osg::ref_ptr<Cluster> _leaf;
        Cluster* _insertCluster;
        Cluster* _next;
};

//////////////////////////////////////////////////////////////////////////////
// The M-tree walk over a compact copy of the growing tree.
//
// Walking the clusters themselves costs a few cache misses per level (list
// node, child object, its flags and box), and a walk is as long as the tree is
// deep. The two children of a cluster are always made together, so here they
// sit side by side in one 64-byte pair: one miss per level. Boxes are kept
// current after every insertion with the rule computeBound() applies, so the
// walk sees the same boxes, measures the same distances in the same order and
// takes the same turns as InsertVisitor. The clusters are made once the tree is
// complete, in depth-first order, which also keeps them near each other in
// memory for whoever walks the result.
//
// With the inline Euclidean measure (no calls anybody could watch), several
// walks run interleaved on the tree as it stands, so that their misses overlap.
// Each is then checked before its vertex goes in: a walk is a function of the
// slots it read, so if none of them changed since, it is the walk the vertex
// would have had; otherwise it is walked again.
//
namespace
{
    const std::uint32_t LEAF = 0x80000000u;

    struct Slot
    {
        osg::BoundingBox box;
        std::uint32_t link;         // the children's first slot, or LEAF | vertex
        std::uint32_t stamp;        // the last insertion that changed this slot
    };

    struct alignas(64) SlotPair
    {
        Slot slot[2];
    };

    /// a < b ? a : b, as one instruction where there is one (a NaN gives b).
    inline float selectLess(float a, float b)
    {
#if defined(__SSE2__)
        return _mm_cvtss_f32(_mm_min_ss(_mm_set_ss(a), _mm_set_ss(b)));
#else
        return a < b ? a : b;
#endif
    }

    /// a > b ? a : b, likewise.
    inline float selectGreater(float a, float b)
    {
#if defined(__SSE2__)
        return _mm_cvtss_f32(_mm_max_ss(_mm_set_ss(a), _mm_set_ss(b)));
#else
        return a > b ? a : b;
#endif
    }

    /// osg::BoundingBox::expandBy(other), without a branch per coordinate.
    inline void expandBox(osg::BoundingBox& box, const osg::BoundingBox& other)
    {
        if (!other.valid()) return;
        for (int k = 0; k < 3; ++k)
        {
            box._min[k] = selectLess(other._min[k], box._min[k]);
            box._max[k] = selectGreater(other._max[k], box._max[k]);
        }
    }

    /// The box computeBound() gives a cluster over these two children.
    inline osg::BoundingBox unionBox(const Slot& a, const Slot& b)
    {
        osg::BoundingBox box;
        expandBox(box, a.box);
        expandBox(box, b.box);
        if (detail::isFlat(box)) detail::inflateFlat(box);
        return box;
    }

    /// The box computeBound() gives a leaf over this vertex.
    inline osg::BoundingBox leafBox(const osg::Vec3f& vertex)
    {
        osg::BoundingBox box;
        box.expandBy(vertex);
        if (detail::isFlat(box)) detail::inflateFlat(box);
        return box;
    }

    inline bool sameBits(const osg::BoundingBox& a, const osg::BoundingBox& b)
    {
        return std::memcmp(&a, &b, sizeof(osg::BoundingBox)) == 0;
    }

    /// EuclideanDistanceMethod's own arithmetic, inline: nobody can watch its calls.
    struct InlineEuclidean
    {
        static const bool interleave = true;

        inline float operator()(const osg::Vec3f& vertex, const osg::Vec3f& centre) const
        {
            return euclidean(vertex, centre);
        }
    };

    /// Any other measure: called as InsertVisitor calls it, once per child, in
    /// the same order, so the walks run one after the other.
    struct CalledMeasure
    {
        static const bool interleave = false;

        DistanceMethod* method;

        inline float operator()(const osg::Vec3f& vertex, const osg::Vec3f& centre) const
        {
            return method->calculate(vertex, centre);
        }
    };

    /// One vertex's walk: where it is and the clusters it passed.
    struct Walk
    {
        osg::Vec3f vertex;
        std::uint32_t vertexIndex;
        std::uint32_t current;
        bool done;
        std::vector<std::uint32_t> path;
    };

    class MTreeMirror
    {
        public:
            static const std::uint32_t ROOT = 0;
            /// Walks in flight at once: enough to overlap the misses, few enough
            /// that one rarely spoils another.
            static const unsigned int BATCH = 16;

            /// Slot indices and vertex indices must stay below LEAF.
            static bool fits(std::uint32_t numVertices) { return numVertices < LEAF / 2; }

            /// The root over the seeds {0} and {1}; room for `numVertices`.
            MTreeMirror(const osg::Vec3Array& vertices, std::uint32_t numVertices)
            {
                _pairs.reserve(numVertices);
                _pairs.resize(2);
                Slot& root = slot(ROOT);
                root.link = 2;
                root.stamp = 0;
                for (std::uint32_t k = 0; k < 2; ++k)
                {
                    Slot& seed = slot(2 + k);
                    seed.box = leafBox(vertices[k]);
                    seed.link = LEAF | k;
                    seed.stamp = 0;
                }
                root.box = unionBox(slot(2), slot(3));
            }

            /// Inserts vertices first .. end-1, calling progress(i + 1) after each.
            template<class Measure, class Progress>
            void insert(const osg::Vec3Array& vertices, std::uint32_t first, std::uint32_t end,
                        const Measure& measure, Progress progress)
            {
                Walk walks[BATCH];
                const unsigned int batch = Measure::interleave ? BATCH : 1;
                for (std::uint32_t i = first; i < end; )
                {
                    const unsigned int count = end - i < batch ? end - i : batch;
                    for (unsigned int w = 0; w < count; ++w) start(walks[w], i + w, vertices[i + w]);

                    // Round robin: each walk's next pair was asked for a round earlier.
                    unsigned int active[BATCH];
                    unsigned int numActive = count;
                    for (unsigned int w = 0; w < count; ++w) active[w] = w;
                    while (numActive)
                    {
                        for (unsigned int a = 0; a < numActive; )
                        {
                            Walk& walk = walks[active[a]];
                            step(walk, measure);
                            if (walk.done) active[a] = active[--numActive];
                            else ++a;
                        }
                    }

                    for (unsigned int w = 0; w < count; ++w)
                    {
                        Walk& walk = walks[w];
                        if (w > 0 && !unchangedSince(walk, i))
                        {
                            start(walk, walk.vertexIndex, walk.vertex);
                            while (!walk.done) step(walk, measure);
                        }
                        split(walk);
                        progress(walk.vertexIndex + 1);
                    }
                    i += count;
                }
            }

            /// Gives `root` the tree, making every other cluster in depth-first
            /// order; each is linked to its parent once its own subtree is
            /// complete, so no dirty() runs up a long chain of ancestors. Only the
            /// links are kept for this; the boxes are let go first, so the copy
            /// and the clusters are never in memory together (the peak stays that
            /// of the finished tree).
            void makeClusters(Cluster& root)
            {
                std::vector<std::uint32_t> links(_pairs.size() * 2);
                for (std::size_t i = 0; i < links.size(); ++i) links[i] = slot(static_cast<std::uint32_t>(i)).link;
                std::vector<SlotPair>().swap(_pairs);

                struct Step
                {
                    std::uint32_t slot;
                    std::uint32_t next;
                    osg::ref_ptr<Cluster> cluster;
                };
                osg::Vec3Array* vertices = root.getVertexData();
                const unsigned int numCluster = root.getNumCluster();
                std::vector<Step> stack;
                stack.push_back(Step{ROOT, 0, &root});
                while (!stack.empty())
                {
                    Step& top = stack.back();
                    const std::uint32_t link = links[top.slot];
                    if (!(link & LEAF) && top.next < 2)
                    {
                        const std::uint32_t child = link + top.next++;
                        osg::ref_ptr<Cluster> cluster = makeCluster(vertices, numCluster);
                        if (links[child] & LEAF) cluster->addIndexData(links[child] & ~LEAF);
                        // Swapped in, not copied: every reference count change is atomic.
                        stack.push_back(Step{child, 0, 0});
                        stack.back().cluster.swap(cluster);
                        continue;
                    }
                    osg::ref_ptr<Cluster> done;
                    done.swap(top.cluster);
                    stack.pop_back();
                    if (!stack.empty()) stack.back().cluster->addCluster(done.get());
                }
            }

        private:
            Slot& slot(std::uint32_t index) { return _pairs[index >> 1].slot[index & 1]; }

            void start(Walk& walk, std::uint32_t vertexIndex, const osg::Vec3f& vertex)
            {
                walk.vertex = vertex;
                walk.vertexIndex = vertexIndex;
                walk.current = ROOT;
                walk.done = false;
                walk.path.clear();
            }

            /// One step of InsertVisitor::apply at the walk's current cluster.
            template<class Measure>
            inline void step(Walk& walk, const Measure& measure)
            {
                const Slot& c = slot(walk.current);
                if (c.link & LEAF)
                {
                    walk.done = true;
                    return;
                }
                // "d < best" from FLT_MAX, child by child: ties go to the first,
                // and a distance that is not a number never wins. Selects keep the
                // coin toss of which child wins away from the branch predictor.
                const SlotPair& children = _pairs[c.link >> 1];
                const float d0 = measure(walk.vertex, children.slot[0].box.center());
                const float d1 = measure(walk.vertex, children.slot[1].box.center());
                const float best0 = selectLess(d0, FLT_MAX);
                const float best = selectLess(d1, best0);
                const bool take1 = best < best0;
                // best < FLT_MAX: some child won.
                if (!(best < FLT_MAX && c.box.radius() > best))
                {
                    walk.done = true;
                    return;
                }
                const std::uint32_t bestChild = c.link + static_cast<std::uint32_t>(take1);
                walk.path.push_back(walk.current);
                walk.current = bestChild;
                const Slot& next = slot(bestChild);
                if (!(next.link & LEAF)) __builtin_prefetch(&_pairs[next.link >> 1]);
            }

            /// True when no slot the walk read was changed by an insertion from
            /// `since` on: the clusters it passed, where it stopped, and their children.
            bool unchangedSince(const Walk& walk, std::uint32_t since)
            {
                for (std::uint32_t index : walk.path)
                {
                    if (!readUnchanged(index, since)) return false;
                }
                return readUnchanged(walk.current, since);
            }

            bool readUnchanged(std::uint32_t index, std::uint32_t since)
            {
                const Slot& c = slot(index);
                if (c.stamp >= since) return false;
                if (c.link & LEAF) return true;
                const SlotPair& children = _pairs[c.link >> 1];
                return children.slot[0].stamp < since && children.slot[1].stamp < since;
            }

            /// Where the walk stopped, M keeps its slot; its old content moves to
            /// S, and the new leaf and S become M's children, the leaf first.
            void split(Walk& walk)
            {
                const std::uint32_t stamp = walk.vertexIndex;
                const std::uint32_t leaf = static_cast<std::uint32_t>(_pairs.size()) * 2;
                _pairs.emplace_back();
                Slot& m = slot(walk.current);
                Slot& l = slot(leaf);
                Slot& s = slot(leaf + 1);
                s.box = m.box;
                s.link = m.link;
                s.stamp = stamp;
                l.box = leafBox(walk.vertex);
                l.link = LEAF | walk.vertexIndex;
                l.stamp = stamp;
                m.link = leaf;
                m.box = unionBox(l, s);
                m.stamp = stamp;

                // A box is a function of its children's boxes alone, so the first
                // ancestor that comes out unchanged ends the update.
                while (!walk.path.empty())
                {
                    Slot& a = slot(walk.path.back());
                    walk.path.pop_back();
                    const osg::BoundingBox box = unionBox(slot(a.link), slot(a.link + 1));
                    if (sameBits(box, a.box)) break;
                    a.box = box;
                    a.stamp = stamp;
                }
            }

            std::vector<SlotPair> _pairs;
    };
}

//////////////////////////////////////////////////////////////////////////////
// MTreeClusterBuilder
//
MTreeClusterBuilder::MTreeClusterBuilder(osg::Vec3Array* vertices, DistanceMethod* distanceMethod,
                                         unsigned int numCluster, osg::FloatArray* floatArray):
    IClusterBuilder(vertices, distanceMethod, numCluster, floatArray)
{
}

Cluster* MTreeClusterBuilder::build()
{
    if (!_vertexData || !_distanceMethod) return 0;
    Frame frame(_vertexData.get(), _numCluster);
    Cluster* root = frame.root.get();
    Progress progress(_progressCallback.get(), _vertexData->size());

    // The leaf-box warnings come from computeBound() on the clusters themselves;
    // whoever asked to see them gets the walk over the clusters.
    const unsigned int numVertices = _vertexData->size();
    if (numVertices > 2 && MTreeMirror::fits(numVertices) && !osg::isNotifyEnabled(osg::INFO))
    {
        MTreeMirror mirror(*_vertexData, numVertices);
        const auto advance = [&progress](std::uint32_t done) { progress.advance(done); };
        if (isPlainEuclidean(*_distanceMethod))
        {
            mirror.insert(*_vertexData, 2, numVertices, InlineEuclidean(), advance);
        }
        else
        {
            const CalledMeasure measure = {_distanceMethod.get()};
            mirror.insert(*_vertexData, 2, numVertices, measure, advance);
        }
        mirror.makeClusters(*root);
        progress.finish();
        reportCounts(*root);
        return frame.finish();
    }

    // The seeds stand for vertices 0 and 1; an array lacking them gets none.
    for (unsigned int i = 0; i < 2 && i < _vertexData->size(); ++i)
    {
        addLeaf(*root, i, _vertexData.get(), _numCluster);
    }

    InsertVisitor visitor(_numCluster, _vertexData.get(), _distanceMethod.get());
    for (unsigned int i = 2; i < _vertexData->size(); ++i)
    {
        visitor.reset(i);
        for (Cluster* current = root; current; current = visitor.next())
        {
            current->accept(visitor);
        }

        Cluster& m = *visitor.insertCluster();
        osg::ref_ptr<Cluster> s = makeCluster(_vertexData.get(), _numCluster);
        if (m.getClusterList().empty())
        {
            const IndexDataList& indices = m.getIndexDataList();
            for (IndexDataList::const_iterator itr = indices.begin(); itr != indices.end(); ++itr)
            {
                s->addIndexData(*itr);
            }
            m.clearIndexDataList();
        }
        else
        {
            const ClusterList& children = m.getClusterList();
            for (ClusterList::const_iterator itr = children.begin(); itr != children.end(); ++itr)
            {
                s->addCluster(itr->get());
            }
            m.clearClusterList();
        }
        m.addCluster(visitor.leaf());
        m.addCluster(s.get());
        progress.advance(i + 1);
    }
    progress.finish();
    reportCounts(*root);
    return frame.finish();
}

//////////////////////////////////////////////////////////////////////////////
// Brute-force agglomeration.
//
// Each pass merges the pair with the smallest box-centre distance (earliest
// pair on ties), unless no pair beats the starting distance of the first two
// children. A pair of survivors keeps its distance from pass to pass and the
// survivors keep their order, so each top-level cluster remembers its nearest
// later cluster (earliest on ties); after a merge only the rows that pointed at
// the merged pair are scanned again, and the new, last cluster is offered to
// every other row. That finds the same pair as measuring everything anew.
//
namespace
{
    const std::uint32_t NO_SLOT = 0xffffffffu;
    const float INF = std::numeric_limits<float>::infinity();

    /// Top-level clusters in the order of the root's child list. A merged-away
    /// cluster leaves a hole (null cluster, NaN centre) until the next compaction.
    struct TopLevel
    {
        std::vector<osg::ref_ptr<Cluster> > cluster;
        std::vector<float> x, y, z;             // box centres
        std::vector<std::uint32_t> nearest;     // nearest later slot, or NO_SLOT
        std::vector<float> nearestDistance;     // its distance, +inf without one
        std::vector<float> nearestBound;        // keys below this may beat nearestDistance

        std::uint32_t size() const { return static_cast<std::uint32_t>(cluster.size()); }

        void reserve(std::size_t n)
        {
            cluster.reserve(n); x.reserve(n); y.reserve(n); z.reserve(n);
            nearest.reserve(n); nearestDistance.reserve(n); nearestBound.reserve(n);
        }

        void append(Cluster* c)
        {
            cluster.push_back(c);
            x.push_back(0.0f); y.push_back(0.0f); z.push_back(0.0f);
            nearest.push_back(NO_SLOT);
            nearestDistance.push_back(INF);
            nearestBound.push_back(INF);
        }

        void setCentre(std::uint32_t i)
        {
            const osg::Vec3f centre = cluster[i]->computeBound().center();
            x[i] = centre.x(); y[i] = centre.y(); z[i] = centre.z();
        }

        void makeHole(std::uint32_t i)
        {
            cluster[i] = 0;
            x[i] = y[i] = z[i] = std::numeric_limits<float>::quiet_NaN();
            nearest[i] = NO_SLOT;
            nearestDistance[i] = INF;
            nearestBound[i] = INF;
        }

        /// Closes the holes of [begin, end) keeping the order; returns the new end.
        std::uint32_t compact(std::uint32_t begin, std::uint32_t end, std::vector<std::uint32_t>& moved)
        {
            moved.assign(end, NO_SLOT);
            std::uint32_t out = 0;
            for (std::uint32_t i = begin; i < end; ++i)
            {
                if (!cluster[i]) continue;
                moved[i] = out;
                cluster[out].swap(cluster[i]);
                x[out] = x[i]; y[out] = y[i]; z[out] = z[i];
                nearest[out] = nearest[i];
                nearestDistance[out] = nearestDistance[i];
                nearestBound[out] = nearestBound[i];
                ++out;
            }
            for (std::uint32_t i = 0; i < out; ++i)
            {
                if (nearest[i] != NO_SLOT) nearest[i] = moved[nearest[i]];
            }
            cluster.resize(out); x.resize(out); y.resize(out); z.resize(out);
            nearest.resize(out); nearestDistance.resize(out); nearestBound.resize(out);
            return out;
        }
    };

    /// How the agglomeration measures, in two steps: a cheap key per pair (the
    /// earlier cluster first), and the distance from the key. Keys order like
    /// their distances (a smaller distance always has a smaller key), so only
    /// keys below the best so far need their distance. A measure also filters:
    /// it hands over at least every pair whose key is below a threshold.

    /// The measure when it is EuclideanDistanceMethod itself: the same float
    /// arithmetic inline over flat arrays (four lanes at once where SSE2 is
    /// there, each lane rounding as the scalar code does), so every distance is
    /// bit-identical to a call. The key is the square; the rounded square root
    /// is monotonic.
    struct FlatEuclidean
    {
        const TopLevel& top;
        const osg::Vec3Array& vertices;

        float distance(float key) const { return std::sqrt(key); }

        /// The smallest float not below d^2: sqrt(s) < d exactly when s < that.
        float boundFor(float d) const
        {
            const double square = static_cast<double>(d) * static_cast<double>(d);
            if (!(square <= FLT_MAX)) return INF;
            float bound = static_cast<float>(square);
            if (static_cast<double>(bound) < square) bound = std::nextafter(bound, INF);
            return bound;
        }

        /// Calls f(j, key) in order for every j of [begin, end) whose key from
        /// row i is below `threshold`, which f may lower. Holes have NaN centres,
        /// whose keys are never below anything.
        template<class F>
        void row(std::uint32_t i, std::uint32_t begin, std::uint32_t end, const float& threshold, F f) const
        {
            const float px = top.x[i], py = top.y[i], pz = top.z[i];
            const float* X = top.x.data();
            const float* Y = top.y.data();
            const float* Z = top.z.data();
            std::uint32_t j = begin;
#if defined(__SSE2__)
            const __m128 ax = _mm_set1_ps(px), ay = _mm_set1_ps(py), az = _mm_set1_ps(pz);
            for (; j + 4 <= end; j += 4)
            {
                const __m128 dx = _mm_sub_ps(ax, _mm_loadu_ps(X + j));
                const __m128 dy = _mm_sub_ps(ay, _mm_loadu_ps(Y + j));
                const __m128 dz = _mm_sub_ps(az, _mm_loadu_ps(Z + j));
                const __m128 key = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
                if (!_mm_movemask_ps(_mm_cmplt_ps(key, _mm_set1_ps(threshold)))) continue;
                float keys[4];
                _mm_storeu_ps(keys, key);
                for (std::uint32_t lane = 0; lane < 4; ++lane)
                {
                    if (keys[lane] < threshold) f(j + lane, keys[lane]);
                }
            }
#endif
            for (; j < end; ++j)
            {
                const float key = squaredEuclidean(px, py, pz, X[j], Y[j], Z[j]);
                if (key < threshold) f(j, key);
            }
        }

        /// Calls f(i, key) in order for every row i of [begin, c) whose key to
        /// slot c is below its nearestBound, or whose nearest is `a` or `b`.
        template<class F>
        void column(std::uint32_t begin, std::uint32_t c, std::uint32_t a, std::uint32_t b, F f) const
        {
            const float cx = top.x[c], cy = top.y[c], cz = top.z[c];
            const float* X = top.x.data();
            const float* Y = top.y.data();
            const float* Z = top.z.data();
            const float* bound = top.nearestBound.data();
            const std::uint32_t* nearest = top.nearest.data();
            std::uint32_t i = begin;
#if defined(__SSE2__)
            const __m128 bx = _mm_set1_ps(cx), by = _mm_set1_ps(cy), bz = _mm_set1_ps(cz);
            const __m128i first = _mm_set1_epi32(static_cast<int>(a)), second = _mm_set1_epi32(static_cast<int>(b));
            for (; i + 4 <= c; i += 4)
            {
                const __m128 dx = _mm_sub_ps(_mm_loadu_ps(X + i), bx);
                const __m128 dy = _mm_sub_ps(_mm_loadu_ps(Y + i), by);
                const __m128 dz = _mm_sub_ps(_mm_loadu_ps(Z + i), bz);
                const __m128 key = _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
                const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(nearest + i));
                const __m128i merged = _mm_or_si128(_mm_cmpeq_epi32(n, first), _mm_cmpeq_epi32(n, second));
                const __m128 hit = _mm_or_ps(_mm_cmplt_ps(key, _mm_loadu_ps(bound + i)), _mm_castsi128_ps(merged));
                if (!_mm_movemask_ps(hit)) continue;
                float keys[4];
                _mm_storeu_ps(keys, key);
                for (std::uint32_t lane = 0; lane < 4; ++lane) f(i + lane, keys[lane]);
            }
#endif
            for (; i < c; ++i) f(i, squaredEuclidean(X[i], Y[i], Z[i], cx, cy, cz));
        }

        /// What the index form gives for a fresh pair, without creating the pair table.
        float between(unsigned int i, unsigned int j) const
        {
            if (i == j) return 0.0f;
            if (i >= vertices.size() || j >= vertices.size()) return std::numeric_limits<float>::quiet_NaN();
            const osg::Vec3f& a = vertices[i > j ? i : j];
            const osg::Vec3f& b = vertices[i > j ? j : i];
            return euclidean(a, b);
        }
    };

    /// Any other measure, always through its virtual forms, the earlier
    /// cluster's centre first; the key is the distance itself, and every pair
    /// is handed over (holes excepted), so the measure sees no NaN centre.
    struct VirtualMeasure
    {
        const TopLevel& top;
        DistanceMethod& method;
        const osg::Vec3Array* vertices;

        float key(std::uint32_t p, std::uint32_t q) const
        {
            return method.calculate(osg::Vec3f(top.x[p], top.y[p], top.z[p]), osg::Vec3f(top.x[q], top.y[q], top.z[q]));
        }

        float distance(float key) const { return key; }

        float boundFor(float d) const { return d; }

        template<class F>
        void row(std::uint32_t i, std::uint32_t begin, std::uint32_t end, const float&, F f) const
        {
            for (std::uint32_t j = begin; j < end; ++j)
            {
                if (top.cluster[j]) f(j, key(i, j));
            }
        }

        template<class F>
        void column(std::uint32_t begin, std::uint32_t c, std::uint32_t, std::uint32_t, F f) const
        {
            for (std::uint32_t i = begin; i < c; ++i)
            {
                if (top.cluster[i]) f(i, key(i, c));
            }
        }

        float between(unsigned int i, unsigned int j) const { return method.calculate(i, j, vertices); }
    };

    /// Merges top-level clusters until at most `target` (at least 1) are left.
    template<class Measure>
    class Agglomeration
    {
        public:
            Agglomeration(TopLevel& top, const Measure& measure, DistanceMethod* method,
                          osg::Vec3Array* vertices, unsigned int numCluster):
                _top(top), _measure(measure), _method(method),
                _vertices(vertices), _numCluster(numCluster),
                _head(0), _end(top.size()), _live(top.size()),
                _mergedFirst(NO_SLOT), _mergedSecond(NO_SLOT)
            {
            }

            std::uint32_t live() const { return _live; }

            /// One pass: bring the bookkeeping up to date, choose the pair, merge it.
            void pass()
            {
                if (_mergedFirst == NO_SLOT) start();
                else incorporateLast();

                const std::uint32_t first = _head;
                std::uint32_t second = first + 1;
                while (!_top.cluster[second]) ++second;
                const unsigned int firstCentroid = _top.cluster[first]->computeCentroid(_method);
                const unsigned int secondCentroid = _top.cluster[second]->computeCentroid(_method);
                const float startDistance = _measure.between(firstCentroid, secondCentroid);

                const std::uint32_t bestRow = firstSmallest();
                if (bestRow != NO_SLOT && _top.nearestDistance[bestRow] < startDistance) merge(bestRow, _top.nearest[bestRow]);
                else merge(first, second);
            }

        private:
            void start()
            {
                for (std::uint32_t i = 0; i < _end; ++i) _top.setCentre(i);
                for (std::uint32_t i = 0; i < _end; ++i) scan(i);
            }

            /// Row i's nearest later cluster: the first with the smallest distance.
            void scan(std::uint32_t i)
            {
                float bestKey = INF;
                float best = INF;
                std::uint32_t bestSlot = NO_SLOT;
                _measure.row(i, i + 1, _end, bestKey, [&](std::uint32_t j, float key) {
                    if (!(key < bestKey)) return;
                    bestKey = key;
                    const float d = _measure.distance(key);
                    if (d < best)
                    {
                        best = d;
                        bestSlot = j;
                    }
                });
                setNearest(i, bestSlot, best);
            }

            void setNearest(std::uint32_t i, std::uint32_t slot, float d)
            {
                _top.nearest[i] = slot;
                _top.nearestDistance[i] = d;
                _top.nearestBound[i] = _measure.boundFor(d);
            }

            void incorporateLast()
            {
                const std::uint32_t c = _end - 1;
                _top.setCentre(c);
                _measure.column(_head, c, _mergedFirst, _mergedSecond, [&](std::uint32_t i, float key) {
                    const std::uint32_t nearest = _top.nearest[i];
                    if (nearest == _mergedFirst || nearest == _mergedSecond)
                    {
                        scan(i);
                        return;
                    }
                    // The new cluster is last, so it must beat the current nearest outright.
                    if (!(key < _top.nearestBound[i])) return;
                    const float d = _measure.distance(key);
                    if (d < _top.nearestDistance[i]) setNearest(i, c, d);
                });
                // Holes may not outnumber the live clusters, so every sweep stays O(live).
                if (_end - _head > 2 * _live + 64)
                {
                    _end = _top.compact(_head, _end, _moved);
                    _head = 0;
                }
            }

            /// The first row with the smallest nearest distance, or NO_SLOT when none is finite.
            std::uint32_t firstSmallest() const
            {
                const float* distances = _top.nearestDistance.data();
                float smallest = INF;
                std::uint32_t row = NO_SLOT;
                std::uint32_t i = _head;
#if defined(__SSE2__)
                // Each lane keeps the first of its own smallest values; the
                // earliest lane index among the smallest values is the answer.
                __m128 lanes = _mm_set1_ps(INF);
                __m128i rows = _mm_set1_epi32(-1);
                __m128i index = _mm_setr_epi32(int(i), int(i + 1), int(i + 2), int(i + 3));
                const __m128i four = _mm_set1_epi32(4);
                for (; i + 4 <= _end; i += 4)
                {
                    const __m128 v = _mm_loadu_ps(distances + i);
                    const __m128 lower = _mm_cmplt_ps(v, lanes);
                    lanes = _mm_or_ps(_mm_and_ps(lower, v), _mm_andnot_ps(lower, lanes));
                    const __m128i take = _mm_castps_si128(lower);
                    rows = _mm_or_si128(_mm_and_si128(take, index), _mm_andnot_si128(take, rows));
                    index = _mm_add_epi32(index, four);
                }
                float values[4];
                std::uint32_t laneRows[4];
                _mm_storeu_ps(values, lanes);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(laneRows), rows);
                for (int lane = 0; lane < 4; ++lane)
                {
                    if (values[lane] < smallest || (values[lane] == smallest && values[lane] < INF && laneRows[lane] < row))
                    {
                        smallest = values[lane];
                        row = laneRows[lane];
                    }
                }
#endif
                for (; i < _end; ++i)
                {
                    if (distances[i] < smallest)
                    {
                        smallest = distances[i];
                        row = i;
                    }
                }
                return row;
            }

            /// What Cluster::merge does, minus the root's list: the root takes the
            /// survivors back, in order, once merging is over.
            void merge(std::uint32_t a, std::uint32_t b)
            {
                osg::ref_ptr<Cluster> parent = new Cluster;
                parent->addCluster(_top.cluster[a].get());
                parent->addCluster(_top.cluster[b].get());
                parent->setVertexData(_vertices);
                parent->setNumCluster(_numCluster);
                _top.makeHole(a);
                _top.makeHole(b);
                _top.append(parent.get());
                _mergedFirst = a;
                _mergedSecond = b;
                ++_end;
                --_live;
                while (_head < _end && !_top.cluster[_head]) ++_head;
            }

            TopLevel& _top;
            const Measure& _measure;
            DistanceMethod* _method;
            osg::Vec3Array* _vertices;
            unsigned int _numCluster;
            std::uint32_t _head;
            std::uint32_t _end;
            std::uint32_t _live;
            std::uint32_t _mergedFirst;
            std::uint32_t _mergedSecond;
            std::vector<std::uint32_t> _moved;
    };

    template<class Measure>
    void agglomerate(Cluster& root, TopLevel& top, const Measure& measure, DistanceMethod* method,
                     unsigned int target, BuildProgressCallback* callback)
    {
        Agglomeration<Measure> agglomeration(top, measure, method, root.getVertexData(), root.getNumCluster());
        const std::uint32_t leaves = agglomeration.live();
        Progress progress(callback, leaves > target ? leaves - target : 0);
        std::uint64_t passes = 0;
        // A pass needs two clusters to start from.
        while (agglomeration.live() >= 2 && agglomeration.live() > target)
        {
            OSG_NOTICE << agglomeration.live() << " Clusters ..." << std::endl;
            const osg::Timer_t passStart = osg::Timer::instance()->tick();
            agglomeration.pass();
            OSG_NOTICE << "Time:" << secondsSince(passStart) << std::endl;
            progress.advance(++passes);
        }
        progress.finish();
    }
}

//////////////////////////////////////////////////////////////////////////////
// BFClusterBuilder
//
BFClusterBuilder::BFClusterBuilder(osg::Vec3Array* vertices, DistanceMethod* distanceMethod,
                                   unsigned int numCluster, osg::FloatArray* floatArray):
    IClusterBuilder(vertices, distanceMethod, numCluster, floatArray)
{
}

Cluster* BFClusterBuilder::build()
{
    if (!_vertexData || !_distanceMethod) return 0;
    Frame frame(_vertexData.get(), _numCluster);
    Cluster* root = frame.root.get();
    addLeaves(*root, 0);
    reportCounts(*root);

    // The passes work on a flat copy of the root's list; the leaves keep naming
    // the root as their parent, as they would in its list.
    TopLevel top;
    top.reserve(2 * root->getClusterList().size());
    for (ClusterList::const_iterator itr = root->getClusterList().begin(); itr != root->getClusterList().end(); ++itr)
    {
        top.append(itr->get());
    }
    root->clearClusterList();

    const unsigned int target = _numCluster ? _numCluster : 1u;
    if (isPlainEuclidean(*_distanceMethod))
    {
        const FlatEuclidean measure = {top, *_vertexData};
        agglomerate(*root, top, measure, _distanceMethod.get(), target, _progressCallback.get());
    }
    else
    {
        const VirtualMeasure measure = {top, *_distanceMethod, _vertexData.get()};
        agglomerate(*root, top, measure, _distanceMethod.get(), target, _progressCallback.get());
    }

    for (std::uint32_t i = 0; i < top.size(); ++i)
    {
        if (top.cluster[i]) root->addCluster(top.cluster[i].get());
    }
    OSG_NOTICE << countChildren(*root) << " Clusters ..." << "[done]" << std::endl;
    return frame.finish();
}
