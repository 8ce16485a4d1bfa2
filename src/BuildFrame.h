/* -*-c++-*- libyarlomultiresolution, private to the library: the frame every builder shares: timing, leaves, report, progress */
#ifndef YARLO_MULTIRESOLUTION_BUILD_FRAME_H
#define YARLO_MULTIRESOLUTION_BUILD_FRAME_H 1

#include <yarlo/multiresolution/ClusterBuilder>

#include "TreeStatisticsCount.h"

#include <osg/Notify>
#include <osg/Timer>

#include <cstdint>
#include <typeinfo>

namespace yarlo {
namespace multiresolution {
namespace detail {

// ---------------------------------------------------------------------------
// The frame every builder shares: timing, leaves, report, progress

inline double secondsSince(osg::Timer_t start)
{
    const osg::Timer* timer = osg::Timer::instance();
    const osg::Timer_t now = timer->tick();
    return static_cast<double>(now - start) * timer->getSecondsPerTick();
}

inline unsigned int countChildren(const Cluster& root)
{
    return static_cast<unsigned int>(root.getClusterList().size());
}

inline void reportCounts(Cluster& root)
{
    const osg::Vec3Array* vertices = root.getVertexData();
    const unsigned int numVertices = vertices ? static_cast<unsigned int>(vertices->size()) : 0u;
    OSG_NOTICE << "Num Vertices:" << numVertices << std::endl;
    OSG_NOTICE << "Created " << countChildren(root) << " clusters" << std::endl;
}

inline void reportTotal(osg::Timer_t start)
{
    OSG_NOTICE << "Total Build Time:" << secondsSince(start) << std::endl;
}

/// True for EuclideanDistanceMethod itself, not a class derived from it
/// (which may measure otherwise and must be called).
inline bool isPlainEuclidean(const DistanceMethod& method)
{
    return typeid(method) == typeid(EuclideanDistanceMethod);
}

/// A cluster set up as every builder sets up the clusters it creates.
inline osg::ref_ptr<Cluster> makeCluster(osg::Vec3Array* vertices, unsigned int numCluster)
{
    osg::ref_ptr<Cluster> cluster = new Cluster;
    cluster->setVertexData(vertices);
    cluster->setNumCluster(numCluster);
    return cluster;
}

/// The single-vertex leaf for vertex `index`, appended to `parent`.
inline Cluster* addLeaf(Cluster& parent, unsigned int index, osg::Vec3Array* vertices, unsigned int numCluster)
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
class BuildProgress
{
    public:
        static const std::uint64_t kMaxCalls = 200;

        BuildProgress(BuildProgressCallback* callback, std::uint64_t total):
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
/// the builder's array and count. The size is read afresh every step. With
/// `stats`, counts the root and its leaves: the whole tree, for a caller that
/// adds nothing to it.
inline void addLeaves(Cluster& root, BuildProgress* progress, TreeStatistics* stats)
{
    osg::Vec3Array* vertices = root.getVertexData();
    for (unsigned int i = 0; i < vertices->size(); ++i)
    {
        addLeaf(root, i, vertices, root.getNumCluster());
        if (stats) countCluster(*stats, 0, &i, 1, 1);
        if (progress) progress->advance(i + 1);
    }
    if (stats)
    {
        const IndexDataList& own = root.getIndexDataList();
        countCluster(*stats, root.getClusterList().size(), own.data(), own.size(), 0);
        stats->valid = true;
    }
}

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
