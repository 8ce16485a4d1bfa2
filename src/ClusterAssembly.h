/* -*-c++-*- libyarlomultiresolution, private to the library: a cluster tree assembled as a reader decodes it in pre-order */
#ifndef YARLO_MULTIRESOLUTION_CLUSTER_ASSEMBLY_H
#define YARLO_MULTIRESOLUTION_CLUSTER_ASSEMBLY_H 1

#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/TreeStatistics>

#include <osg/BoundingBox>

#include <cstddef>
#include <vector>

namespace yarlo {
namespace multiresolution {
namespace detail {

/// Builds a tree that a reader decodes in pre-order (a cluster opened, its
/// own fields, its children, closed) to exactly the tree Cluster's own calls
/// and the top's computeBound() would make of it, without their costs: no
/// dirty() walk per index or link, and every box computed when its cluster
/// closes, from its own vertices and the boxes of its children kept in a flat
/// array, instead of a walk over millions of cold clusters at the end. The
/// tree's statistics are counted on the way.
///
/// A closed cluster with a vertex array gets its box and a clean box flag;
/// one without keeps the empty box and stays dirty, as computeBound() leaves
/// it. Centroids are left as a new cluster has them. Every cluster the
/// readers make has the top's array or none, so a child without one (whose
/// box computeBound() would not merge either) is no case of theirs.
class ClusterAssembly
{
    public:
        /// With `deferMessages`, the flat-box lines computeBound() would print
        /// are only counted, for flushMessages() once the whole read succeeded
        /// (a read that computes every box at its end prints nothing when it
        /// fails); without, they are printed as each cluster closes.
        /// With `countStatistics`, statistics() counts the tree; without, it
        /// stays empty and costs nothing.
        /// With a `lag`, each cluster's box is computed only once `lag` more
        /// clusters were opened or closed, in the same order as without: a
        /// reader that prefetches the vertices of a cluster as it reads its
        /// indices gives the memory time to bring them. Call flush() before
        /// root(); linkAgain() needs no lag.
        ClusterAssembly(bool deferMessages, bool countStatistics, size_t lag = 0);

        /// The array every cluster opened from now on gets; null for none.
        void setVertices(osg::Vec3Array* vertices) { _vertices = vertices; }

        /// Opens a new cluster below the open one, or the top.
        Cluster& open();
        /// The cluster opened last and not closed yet.
        Cluster& current() { return *_open.back(); }
        /// How many clusters are open.
        size_t openCount() const { return _open.size(); }

        /// Gives the open cluster, whose list is empty, these `count` indices,
        /// with exactly that much storage. The caller checked `count` against
        /// the input it read them from.
        void setIndices(const unsigned int* first, size_t count);
        /// Appends indices to the open cluster's list.
        void appendIndices(const IndexDataList& list);

        /// Links a closed cluster, made earlier, below the open one again.
        void linkAgain(Cluster& closed);

        /// Closes the open cluster: its box, then the link to its parent.
        void close();

        /// Computes the boxes and links held back by the lag.
        void flush();

        /// The top, once it is closed (and flushed).
        Cluster* root() { return _root.get(); }
        const Cluster* root() const { return _root.get(); }

        /// Prints the lines counted with `deferMessages`.
        void flushMessages();
        /// How many lines are counted and not printed yet.
        size_t deferredMessages() const { return _deferred; }

        /// The counts of every cluster closed so far, when counting (`valid` stays false):
        /// each cluster once, at its depth, a linkAgain() as `repeated`.
        const TreeStatistics& statistics() const { return _statistics; }

    private:
        struct Frame
        {
            osg::ref_ptr<Cluster> cluster;
            /// Where its children's boxes start in _boxes.
            size_t firstBox;
        };

        /// A cluster opened (`cluster` set, and held) or the last one opened closed.
        struct Step
        {
            osg::ref_ptr<Cluster> cluster;
        };

        /// Holds `step` back, or does it at once without a lag.
        void take(Step& step);
        /// Does one step: a frame begun, or the last one finished.
        void apply(Step& step);
        /// Computes the box of the last frame and links it below the one before.
        void finishFrame();

        /// Appends `child` to `parent`'s list and names `parent` its parent, as
        /// addCluster() does but for the dirty() walk; takes over `child`'s reference.
        static void link(Cluster& parent, osg::ref_ptr<Cluster>& child);

        osg::ref_ptr<osg::Vec3Array> _vertices;
        /// The clusters open as the reader sees them.
        std::vector<Cluster*> _open;
        /// The same as their boxes are computed, `_lag` steps behind.
        std::vector<Frame> _frames;
        /// The steps held back, a ring of `_lag` places.
        std::vector<Step> _steps;
        size_t _lag;
        size_t _firstStep;
        size_t _heldSteps;
        /// The boxes of the open clusters' closed children, in list order.
        std::vector<osg::BoundingBox> _boxes;
        osg::ref_ptr<Cluster> _root;
        bool _deferMessages;
        bool _countStatistics;
        size_t _deferred;
        TreeStatistics _statistics;
};

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
