#include "Agglomeration.h"

#include "Euclidean.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

using namespace yarlo::multiresolution;

// ---------------------------------------------------------------------------
// Brute-force agglomeration.
//
// Each pass merges the pair with the smallest box-centre distance (earliest
// pair on ties), unless no pair beats the starting distance of the first two
// children. A pair of survivors keeps its distance from pass to pass and the
// survivors keep their order, so each top-level cluster remembers its nearest
// later cluster (earliest on ties); after a merge only the rows that pointed at
// the merged pair are scanned again, and the new, last cluster is offered to
// every other row. That finds the same pair as measuring everything anew.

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
                const __m128 key = detail::squaredEuclidean4(ax, ay, az, _mm_loadu_ps(X + j), _mm_loadu_ps(Y + j), _mm_loadu_ps(Z + j));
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
                const float key = detail::squaredEuclidean(px, py, pz, X[j], Y[j], Z[j]);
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
                const __m128 key = detail::squaredEuclidean4(_mm_loadu_ps(X + i), _mm_loadu_ps(Y + i), _mm_loadu_ps(Z + i), bx, by, bz);
                const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(nearest + i));
                const __m128i merged = _mm_or_si128(_mm_cmpeq_epi32(n, first), _mm_cmpeq_epi32(n, second));
                const __m128 hit = _mm_or_ps(_mm_cmplt_ps(key, _mm_loadu_ps(bound + i)), _mm_castsi128_ps(merged));
                if (!_mm_movemask_ps(hit)) continue;
                float keys[4];
                _mm_storeu_ps(keys, key);
                for (std::uint32_t lane = 0; lane < 4; ++lane) f(i + lane, keys[lane]);
            }
#endif
            for (; i < c; ++i) f(i, detail::squaredEuclidean(X[i], Y[i], Z[i], cx, cy, cz));
        }

        /// What the index form gives for a fresh pair, without creating the pair table.
        float between(unsigned int i, unsigned int j) const
        {
            if (i == j) return 0.0f;
            if (i >= vertices.size() || j >= vertices.size()) return std::numeric_limits<float>::quiet_NaN();
            const osg::Vec3f& a = vertices[i > j ? i : j];
            const osg::Vec3f& b = vertices[i > j ? j : i];
            return detail::euclidean(a, b);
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
    void agglomerateTop(Cluster& root, TopLevel& top, const Measure& measure, DistanceMethod* method,
                        unsigned int target, BuildProgressCallback* callback)
    {
        Agglomeration<Measure> agglomeration(top, measure, method, root.getVertexData(), root.getNumCluster());
        const std::uint32_t leaves = agglomeration.live();
        detail::BuildProgress progress(callback, leaves > target ? leaves - target : 0);
        std::uint64_t passes = 0;
        // A pass needs two clusters to start from.
        while (agglomeration.live() >= 2 && agglomeration.live() > target)
        {
            OSG_NOTICE << agglomeration.live() << " Clusters ..." << std::endl;
            const osg::Timer_t passStart = osg::Timer::instance()->tick();
            agglomeration.pass();
            OSG_NOTICE << "Time:" << detail::secondsSince(passStart) << std::endl;
            progress.advance(++passes);
        }
        progress.finish();
    }
}

void detail::agglomerate(Cluster& root, DistanceMethod& method, unsigned int target, BuildProgressCallback* callback)
{
    // The passes work on a flat copy of the root's list; the leaves keep naming
    // the root as their parent, as they would in its list.
    TopLevel top;
    top.reserve(2 * root.getClusterList().size());
    for (ClusterList::const_iterator itr = root.getClusterList().begin(); itr != root.getClusterList().end(); ++itr)
    {
        top.append(itr->get());
    }
    root.clearClusterList();

    if (detail::isPlainEuclidean(method))
    {
        const FlatEuclidean measure = {top, *root.getVertexData()};
        agglomerateTop(root, top, measure, &method, target, callback);
    }
    else
    {
        const VirtualMeasure measure = {top, method, root.getVertexData()};
        agglomerateTop(root, top, measure, &method, target, callback);
    }

    for (std::uint32_t i = 0; i < top.size(); ++i)
    {
        if (top.cluster[i]) root.addCluster(top.cluster[i].get());
    }
}
