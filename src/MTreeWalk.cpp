#include "MTreeWalk.h"

#include "BoxRule.h"
#include "Euclidean.h"

#include <cfloat>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace yarlo::multiresolution;

// ---------------------------------------------------------------------------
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

namespace
{
    const std::uint32_t LEAF = detail::MTREE_LEAF;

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
            return detail::euclidean(vertex, centre);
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

            /// Inserts vertices first .. end-1, advancing progress to i + 1 after each.
            template<class Measure>
            void insert(const osg::Vec3Array& vertices, std::uint32_t first, std::uint32_t end,
                        const Measure& measure, detail::BuildProgress& progress)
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
                        progress.advance(walk.vertexIndex + 1);
                    }
                    i += count;
                }
            }

            /// The finished tree's links, slot by slot; the boxes are let go, so
            /// the copy and whatever is made from the links are never in memory
            /// together (the peak stays that of the finished tree).
            void takeLinks(std::vector<std::uint32_t>& links)
            {
                links.resize(_pairs.size() * 2);
                for (std::size_t i = 0; i < links.size(); ++i) links[i] = slot(static_cast<std::uint32_t>(i)).link;
                std::vector<SlotPair>().swap(_pairs);
            }

            /// Gives `root` the tree of `links`, making every other cluster in
            /// depth-first order; each is linked to its parent once its own
            /// subtree is complete, so no dirty() runs up a long chain of ancestors.
            /// Each cluster is counted into `stats` as it is made.
            static void makeClusters(const std::vector<std::uint32_t>& links, Cluster& root, detail::BuildProgress& progress,
                                     std::uint64_t progressBase, TreeStatistics& stats)
            {
                std::uint64_t leavesMade = 0;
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
                // The root is inner: the walk starts from two seeds.
                detail::countCluster(stats, 2, 0, 0, 0);
                while (!stack.empty())
                {
                    Step& top = stack.back();
                    const std::uint32_t link = links[top.slot];
                    if (!(link & LEAF) && top.next < 2)
                    {
                        const std::uint32_t child = link + top.next++;
                        // Edges from the root: the stack holds the child's ancestors.
                        const unsigned int depth = static_cast<unsigned int>(stack.size());
                        osg::ref_ptr<Cluster> cluster = detail::makeCluster(vertices, numCluster);
                        if (links[child] & LEAF)
                        {
                            const unsigned int vertex = links[child] & ~LEAF;
                            cluster->addIndexData(vertex);
                            detail::countCluster(stats, 0, &vertex, 1, depth);
                            progress.advance(progressBase + ++leavesMade);
                        }
                        else
                        {
                            detail::countCluster(stats, 2, 0, 0, depth);
                        }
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

bool detail::mtreeWalkFits(std::uint32_t numVertices)
{
    return MTreeMirror::fits(numVertices);
}

void detail::buildMTreeLinks(const osg::Vec3Array& vertices, DistanceMethod& method, BuildProgress& progress,
                             std::vector<std::uint32_t>& links)
{
    const std::uint32_t numVertices = static_cast<std::uint32_t>(vertices.size());
    MTreeMirror mirror(vertices, numVertices);
    if (detail::isPlainEuclidean(method))
    {
        mirror.insert(vertices, 2, numVertices, InlineEuclidean(), progress);
    }
    else
    {
        const CalledMeasure measure = {&method};
        mirror.insert(vertices, 2, numVertices, measure, progress);
    }
    mirror.takeLinks(links);
}

void detail::buildMTreeByWalk(Cluster& root, DistanceMethod& method, BuildProgress& progress, TreeStatistics& stats)
{
    const osg::Vec3Array& vertices = *root.getVertexData();
    std::vector<std::uint32_t> links;
    buildMTreeLinks(vertices, method, progress, links);
    stats = TreeStatistics();
    MTreeMirror::makeClusters(links, root, progress, vertices.size(), stats);
    stats.valid = true;
}
