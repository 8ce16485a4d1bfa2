/* -*-c++-*- libyarlomultiresolution, private to the library: the flat pre-order form of a cluster tree */
#ifndef YARLO_MULTIRESOLUTION_FLAT_TREE_H
#define YARLO_MULTIRESOLUTION_FLAT_TREE_H 1

#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/Export>
#include <yarlo/multiresolution/DistanceMethod>
#include <yarlo/multiresolution/PointAttributes>
#include <yarlo/multiresolution/TreeStatistics>

#include <osg/Array>
#include <osg/BoundingBox>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace yarlo {
namespace multiresolution {
namespace detail {

/// A cluster tree as a few flat arrays, nodes in pre-order: each node's
/// subtree is the nodes up to its end, its own indices one range of a single
/// index array, so the indices of a whole subtree lie together. The form the
/// builders produce, the readers decode into and the writers, the tile
/// encoder and the cloud work from; Cluster objects are made from it only
/// for callers of the cluster tree's own interface.
///
/// A node may stand again for a node stored earlier that is not one of its
/// ancestors (a cluster linked twice, as copies share their children): such a
/// reference has no indices and no children of its own.
///
/// Boxes and centroids follow Cluster::computeBound() and computeCentroid()
/// bit for bit, for a tree whose clusters all draw on `vertices`.
class YARLO_MR_EXPORT FlatTree
{
    public:
        /// Nodes and index entries are counted in 32 bits.
        static const std::uint32_t MAX_NODES = 0xfffffffeu;

        FlatTree();

        /// Room for this many nodes and index entries; the caller checked
        /// both against its input.
        void reserve(size_t nodes, size_t indices);

        /// Appends the next node in pre-order: `numChildren` nodes (or
        /// references) follow it as its children. False, with nothing added,
        /// when the tree is complete already or the counts overflow.
        bool addNode(std::uint64_t numChildren, const unsigned int* indices, size_t count);
        /// Takes over `indices` as the whole index array, which the nodes
        /// added with addNodeOver() then list in order; the tree holds no
        /// node yet.
        void takeIndices(std::vector<unsigned int>& indices) { _indices.swap(indices); _inPlace = true; }
        /// As addNode(), the node listing the next `count` entries of the
        /// array given to takeIndices(); false also when fewer are left.
        bool addNodeOver(std::uint64_t numChildren, size_t count);
        /// Opens the next node in pre-order whose children are not counted
        /// ahead: they follow until closeNode(). False, with nothing added,
        /// when the tree is complete already or the counts overflow.
        bool openNode();
        /// Appends indices to the node opened last, while it has no child
        /// (a subtree's indices lie together); false otherwise.
        bool appendIndices(const unsigned int* indices, size_t count);
        /// Closes the open node opened with openNode(); false when there is none.
        bool closeNode();
        /// For a maker that checks the tree itself and keeps its own stack of
        /// open nodes (the binary reader of a file without references):
        /// appends the next node over the next `count` entries of the array
        /// given to takeIndices() and returns its place; its end is one past
        /// itself until setEnd(). Nothing is checked, and no other adding
        /// call may be mixed with these.
        std::uint32_t pushNodeOver(size_t count)
        {
            const std::uint32_t node = std::uint32_t(_end.size());
            _end.push_back(node + 1);
            _first.push_back(_first.back() + count);
            ++_numStored;
            return node;
        }
        void setEnd(std::uint32_t node, std::uint32_t end) { _end[node] = end; }

        /// Appends a reference to the `number`th node stored (references not
        /// counted). False, with nothing added, when there is no open node,
        /// no such node yet, or it is an ancestor of the reference.
        bool addReference(std::uint64_t number);
        /// True once the top and every child it announced has come.
        bool complete() const { return !_end.empty() && _open.empty(); }

        size_t size() const { return _end.size(); }
        /// One past the last node of the subtree of `node`.
        std::uint32_t end(size_t node) const { return _end[node]; }
        /// The own indices of `node`: `indexCount` of them from `firstIndex`.
        size_t firstIndex(size_t node) const { return _first[node]; }
        size_t indexCount(size_t node) const { return _first[node + 1] - _first[node]; }
        const unsigned int* indicesOf(size_t node) const { return _indices.data() + _first[node]; }
        const std::vector<unsigned int>& indices() const { return _indices; }

        bool hasReferences() const { return !_references.empty(); }
        /// (reference node, node it stands for), in node order.
        const std::vector<std::pair<std::uint32_t, std::uint32_t> >& references() const { return _references; }
        /// The node `node` stands for: itself, or the target of a reference.
        std::uint32_t target(size_t node) const;

        /// Children of `node`, nodes and references.
        size_t childCount(size_t node) const;

        /// The tree's points; null for a tree without a vertex array.
        osg::ref_ptr<osg::Vec3Array> vertices;
        /// The top's origin and per-point attributes; may be null.
        osg::ref_ptr<PointAttributes> attributes;

        /// Every node's box as its cluster's computeBound() gives it (a
        /// reference's is its target's). Returns how many flat boxes were
        /// inflated: the lines computeBound() would print. Without vertices
        /// every box is empty.
        size_t computeBoxes(std::vector<osg::BoundingBox>& boxes) const;

        /// Every node's centroid as its cluster's computeCentroid(method)
        /// gives it for a tree read fresh, from the boxes of computeBoxes().
        /// Needs vertices.
        void computeCentroids(DistanceMethod& method, const std::vector<osg::BoundingBox>& boxes,
                              std::vector<unsigned int>& centroids) const;

        /// The counts of the tree as the readers count them (a reference as
        /// `repeated`), `valid` set. False for a tree with references, whose
        /// counts follow the walk over the clusters.
        bool countStatistics(TreeStatistics& statistics) const;

        /// The largest index listed, or -1 for none.
        long long maxIndex() const;

        /// The Cluster tree this stands for, each cluster with the vertex
        /// array, the top with the attributes, every box computed as the
        /// readers leave them. With `deferMessages` the flat-box lines are
        /// only counted, for the caller to print once the whole read
        /// succeeded (ClusterAssembly's rule), and `deferred` gets their number.
        osg::ref_ptr<Cluster> makeClusters(bool deferMessages, size_t& deferred) const;

        /// Frees everything.
        void clear();

    private:
        /// A node whose children are still coming: its place and how many
        /// (UNTIL_CLOSED: as many as come before closeNode()).
        struct Open { std::uint32_t node; std::uint64_t remaining; };
        static const std::uint64_t UNTIL_CLOSED = ~std::uint64_t(0);
        void closeFinished();
        void appendNode(std::uint64_t numChildren, std::uint64_t indicesEnd);

        std::vector<std::uint32_t> _end;
        /// One more than the nodes: the last holds the number of indices.
        std::vector<std::uint64_t> _first;
        std::vector<unsigned int> _indices;
        std::vector<std::pair<std::uint32_t, std::uint32_t> > _references;
        /// Node of every stored node, kept once a reference needs it.
        std::vector<std::uint32_t> _stored;
        std::uint64_t _numStored;
        bool _inPlace;
        std::vector<Open> _open;
};

/// Appends the tree under `root` to the empty `flat` as the binary writer
/// stores it: a cluster linked a second time becomes a reference. Empty
/// string on success, else the reason: a cycle, or an index outside
/// `flat.vertices` when set (either would make a file that cannot be read).
/// Every cluster is taken to draw on `flat.vertices`; their own arrays are
/// not looked at.
YARLO_MR_EXPORT std::string flattenClusters(const Cluster& root, FlatTree& flat);

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
