/*
 * Stores a cluster tree as pre-order arrays: for each node the end of its subtree and the end of
 * its run in one shared index list. Nodes are appended parent first, and a stack of open nodes
 * fills in the subtree ends as children arrive. A cluster with several parents is stored once and
 * then repeated as a reference, a leaf-like node paired with its target. Boxes and centroids are
 * computed children first, while statistics and Cluster objects come from a forward scan.
 * flattenClusters goes the other way, from Cluster objects to the arrays.
 */
#include "FlatTree.h"

#include "BoxRule.h"
#include "ClusterAssembly.h"
#include "TreeChecks.h"
#include "TreeStatisticsCount.h"

#include <algorithm>
#include <cfloat>
#include <sstream>
#include <unordered_map>

using namespace yarlo::multiresolution;
using namespace yarlo::multiresolution::detail;

// `_first` starts with a 0 so that node k's indices run from _first[k] to _first[k + 1] - 1 with
// no special case for the first node.
FlatTree::FlatTree(): _first(1, 0), _numStored(0), _inPlace(false)
{
}

void FlatTree::reserve(size_t nodes, size_t indices)
{
    _end.reserve(nodes);
    _first.reserve(nodes + 1);
    _indices.reserve(indices);
}

void FlatTree::clear()
{
    // Swapping with temporaries gives the memory back, which vector::clear() would not do.
    std::vector<std::uint32_t>().swap(_end);
    std::vector<std::uint64_t>(1, 0).swap(_first);
    std::vector<unsigned int>().swap(_indices);
    std::vector<std::pair<std::uint32_t, std::uint32_t> >().swap(_references);
    std::vector<std::uint32_t>().swap(_stored);
    std::vector<Open>().swap(_open);
    _numStored = 0;
    _inPlace = false;
    vertices = 0;
    attributes = 0;
}

// Closes nodes from the top of the stack while they expect no more children. One last leaf can
// finish several ancestors at once, and all of them end at the same place, the current node count.
void FlatTree::closeFinished()
{
    const std::uint32_t next = std::uint32_t(_end.size());
    while (!_open.empty() && _open.back().remaining == 0)
    {
        _end[_open.back().node] = next;
        _open.pop_back();
    }
}

bool FlatTree::addNode(std::uint64_t numChildren, const unsigned int* indices, size_t count)
{
    // A non-empty tree with nothing open is complete, so another node would be a second root and
    // is refused.
    if (_inPlace || (!_end.empty() && _open.empty()) || _end.size() >= MAX_NODES) return false;
    _indices.insert(_indices.end(), indices, indices + count);
    appendNode(numChildren, _indices.size());
    return true;
}

bool FlatTree::addNodeOver(std::uint64_t numChildren, size_t count)
{
    if (!_inPlace || (!_end.empty() && _open.empty()) || _end.size() >= MAX_NODES) return false;
    // The indices are already in `_indices`; a node takes the next `count` of them after the
    // previous node's run. Subtracting on the right avoids the overflow that adding `count` could
    // cause.
    if (count > _indices.size() - _first.back()) return false;
    appendNode(numChildren, _first.back() + count);
    return true;
}

// For a root with two leaves, `_end` grows as {1}, {1, 2}, {1, 2, 3}; the second leaf brings the
// root's `remaining` to 0, and closeFinished() makes it {3, 2, 3}.
void FlatTree::appendNode(std::uint64_t numChildren, std::uint64_t indicesEnd)
{
    const std::uint32_t node = std::uint32_t(_end.size());
    // The parent's count drops when a child is added, not when it is finished. The parent still
    // closes after that child, because an open child lies above it on the stack.
    if (!_open.empty() && _open.back().remaining != UNTIL_CLOSED) --_open.back().remaining;
    _end.push_back(node + 1);
    _first.push_back(indicesEnd);
    // Up to the first reference a node's stored number equals its position, so this table is kept
    // only from then on.
    if (!_stored.empty() || !_references.empty()) _stored.push_back(node);
    ++_numStored;
    if (numChildren > 0) _open.push_back(Open{node, numChildren});
    else closeFinished();
}

bool FlatTree::openNode()
{
    if (_inPlace || (!_end.empty() && _open.empty()) || _end.size() >= MAX_NODES) return false;
    // Refused under a parent with a fixed child count: appendNode() would close that parent on its
    // last child before this node is pushed on the stack.
    if (!_open.empty() && _open.back().remaining != UNTIL_CLOSED) return false;
    appendNode(0, _indices.size());
    _open.push_back(Open{std::uint32_t(_end.size() - 1), UNTIL_CLOSED});
    return true;
}

bool FlatTree::appendIndices(const unsigned int* indices, size_t count)
{
    // Indices can be added only while the open node is the newest one; once it has a child, the
    // end of the list belongs to that child.
    if (_inPlace || _open.empty() || _open.back().node + 1 != _end.size()) return false;
    _indices.insert(_indices.end(), indices, indices + count);
    _first.back() = _indices.size();
    return true;
}

bool FlatTree::closeNode()
{
    if (_open.empty() || _open.back().remaining != UNTIL_CLOSED) return false;
    _end[_open.back().node] = std::uint32_t(_end.size());
    _open.pop_back();
    return true;
}

// `number` counts stored clusters, not references. If nodes 0 to 2 are stored and node 3 is a
// reference, the next stored cluster is node 4 but has number 3.
bool FlatTree::addReference(std::uint64_t number)
{
    if (_open.empty() || number >= _numStored || _end.size() >= MAX_NODES) return false;
    if (_stored.empty())
    {
        // The first reference: the nodes stored so far, numbered.
        _stored.reserve(size_t(_numStored));
        for (std::uint32_t k = 0; k < _end.size(); ++k) _stored.push_back(k);
    }
    const std::uint32_t target = _stored[size_t(number)];
    // The open nodes are the ancestors, in increasing order.
    const std::vector<Open>::const_iterator open = std::lower_bound(_open.begin(), _open.end(), target,
        [](const Open& o, std::uint32_t n) { return o.node < n; });
    // A target that is still open is an ancestor, and linking to it would make a cycle.
    if (open != _open.end() && open->node == target) return false;
    const std::uint32_t node = std::uint32_t(_end.size());
    --_open.back().remaining;
    _references.push_back(std::make_pair(node, target));
    _end.push_back(node + 1);
    // Repeats the last end, which gives the reference an empty index run of its own.
    _first.push_back(_first.back());
    closeFinished();
    return true;
}

// Returns the node a reference stands for, or the node itself. References are appended with rising
// node numbers, so the list is already sorted for the binary search.
std::uint32_t FlatTree::target(size_t node) const
{
    if (_references.empty()) return std::uint32_t(node);
    const std::vector<std::pair<std::uint32_t, std::uint32_t> >::const_iterator r = std::lower_bound(
        _references.begin(), _references.end(), std::uint32_t(node),
        [](const std::pair<std::uint32_t, std::uint32_t>& a, std::uint32_t n) { return a.first < n; });
    return r != _references.end() && r->first == node ? r->second : std::uint32_t(node);
}

size_t FlatTree::childCount(size_t node) const
{
    size_t n = 0;
    // `_end[c]` is the next sibling, so this steps over whole subtrees. With `_end` = {3, 2, 3},
    // node 0 visits 1 and 2 and the count is 2.
    for (size_t c = node + 1; c < _end[node]; c = _end[c]) ++n;
    return n;
}

long long FlatTree::maxIndex() const
{
    // Signed and wider than an index, so -1 can mean that there are no indices.
    long long m = -1;
    for (unsigned int i : _indices) m = std::max<long long>(m, i);
    return m;
}

namespace
{
    /// Calls `finish(node)` for every node of `flat` but references, children
    /// before parents and left before right: a reference's target, which
    /// lies before it and is none of its ancestors, is finished before it.
    template<class F>
    void forEachChildrenFirst(const FlatTree& flat, F finish)
    {
        if (flat.size() == 0) return;
        struct Frame { std::uint32_t node; std::uint32_t child; };
        std::vector<Frame> stack(1, Frame{0, 1});
        const std::vector<std::pair<std::uint32_t, std::uint32_t> >& refs = flat.references();
        // Children are met in rising node order, so the cursor into the sorted references moves
        // only forward.
        size_t cursor = 0;
        while (!stack.empty())
        {
            Frame& f = stack.back();
            if (f.child < flat.end(f.node))
            {
                const std::uint32_t c = f.child;
                // Advanced before the push below, which may reallocate the stack and leave `f`
                // dangling.
                f.child = flat.end(c);
                while (cursor < refs.size() && refs[cursor].first < c) ++cursor;
                if (cursor < refs.size() && refs[cursor].first == c) continue;
                if (flat.end(c) == c + 1) finish(c);
                else stack.push_back(Frame{c, c + 1});
                continue;
            }
            const std::uint32_t node = f.node;
            stack.pop_back();
            finish(node);
        }
    }
}

// Returns how many boxes the flat rule changed, references not counted. Without vertices all boxes
// stay invalid; an index beyond the array is skipped.
size_t FlatTree::computeBoxes(std::vector<osg::BoundingBox>& boxes) const
{
    boxes.assign(_end.size(), osg::BoundingBox());
    if (!vertices.valid()) return 0;
    const osg::Vec3Array& v = *vertices;
    const unsigned int count = v.size();
    size_t flat = 0;
    // computeBound()'s arithmetic in its order: own vertices, then the
    // children's finished boxes in list order (an empty one merges nothing),
    // then the flat-box rule.
    forEachChildrenFirst(*this, [&](std::uint32_t i) {
        osg::BoundingBox box;
        for (const unsigned int *p = indicesOf(i), *e = p + indexCount(i); p != e; ++p)
            if (*p < count) box.expandBy(v[*p]);
        for (std::uint32_t c = i + 1; c < _end[i]; c = _end[c])
        {
            const osg::BoundingBox& b = boxes[target(c)];
            if (b.valid()) box.expandBy(b);
        }
        if (isFlat(box))
        {
            ++flat;
            // Done before the parent is reached, so the parent's box encloses the inflated one.
            inflateFlat(box);
        }
        boxes[i] = box;
    });
    // A reference's box is its target's.
    for (const std::pair<std::uint32_t, std::uint32_t>& r : _references) boxes[r.first] = boxes[r.second];
    return flat;
}

// `boxes` must hold one entry per node, as computeBoxes() leaves it. A node that finds no
// candidate keeps NO_CENTROID.
void FlatTree::computeCentroids(DistanceMethod& method, const std::vector<osg::BoundingBox>& boxes,
                                std::vector<unsigned int>& centroids) const
{
    centroids.assign(_end.size(), Cluster::NO_CENTROID);
    if (!vertices.valid()) return;
    const osg::Vec3Array& v = *vertices;
    const unsigned int count = v.size();
    // computeCentroid()'s search in its order: own vertices, then the
    // children's centroids in list order; earlier candidates win ties.
    forEachChildrenFirst(*this, [&](std::uint32_t i) {
        const osg::Vec3f centre = boxes[i].center();
        float best = FLT_MAX;
        unsigned int centroid = Cluster::NO_CENTROID;
        for (const unsigned int *p = indicesOf(i), *e = p + indexCount(i); p != e; ++p)
        {
            if (*p >= count) continue;
            const float d = method.calculate(centre, v[*p]);
            if (d < best)
            {
                best = d;
                centroid = *p;
            }
        }
        for (std::uint32_t c = i + 1; c < _end[i]; c = _end[c])
        {
            const unsigned int candidate = centroids[target(c)];
            if (candidate == Cluster::NO_CENTROID) continue;
            if (candidate >= count)
            {
                osg::notify(osg::FATAL) << "centroid is out of range, probably deleted or invalidating some iterato<rs: "
                                        << candidate << std::endl;
                continue;
            }
            const float d = method.calculate(centre, v[candidate]);
            if (d < best)
            {
                best = d;
                centroid = candidate;
            }
        }
        centroids[i] = centroid;
    });
    for (const std::pair<std::uint32_t, std::uint32_t>& r : _references) centroids[r.first] = centroids[r.second];
}

bool FlatTree::countStatistics(TreeStatistics& statistics) const
{
    statistics = TreeStatistics();
    if (!_references.empty()) return false;
    std::vector<std::uint32_t> open;
    for (std::uint32_t i = 0; i < _end.size(); ++i)
    {
        while (!open.empty() && i >= _end[open.back()]) open.pop_back();
        // The stack holds just the ancestors of node i, so its size is the depth, 0 for the root.
        countCluster(statistics, childCount(i), indicesOf(i), indexCount(i), unsigned(open.size()));
        open.push_back(i);
    }
    statistics.valid = true;
    return true;
}

osg::ref_ptr<Cluster> FlatTree::makeClusters(bool deferMessages, size_t& deferred) const
{
    ClusterAssembly assembly(deferMessages, false);
    assembly.setVertices(vertices.get());
    // Needed only to find the targets of references, so it stays empty when there are none.
    std::vector<Cluster*> byNode(_references.empty() ? 0 : _end.size(), nullptr);
    std::vector<std::uint32_t> open;
    for (std::uint32_t i = 0; i < _end.size(); ++i)
    {
        // Closes the clusters whose subtrees end before node i, so that the next one opened is
        // attached to the right parent.
        while (!open.empty() && i >= _end[open.back()])
        {
            open.pop_back();
            assembly.close();
        }
        const std::uint32_t t = target(i);
        if (t != i)
        {
            // The target lies earlier and is not an ancestor, so its cluster has been built and
            // closed by now.
            assembly.linkAgain(*byNode[t]);
            continue;
        }
        Cluster& cluster = assembly.open();
        if (!byNode.empty()) byNode[i] = &cluster;
        assembly.setIndices(indicesOf(i), indexCount(i));
        open.push_back(i);
    }
    // The scan ends with the root and the path to the last node still open.
    while (!open.empty())
    {
        open.pop_back();
        assembly.close();
    }
    osg::ref_ptr<Cluster> root = assembly.root();
    if (root.valid()) root->setPointAttributes(attributes.get());
    deferred = assembly.deferredMessages();
    return root;
}

// ---------------------------------------------------------------------------
// From Cluster objects

std::string yarlo::multiresolution::detail::flattenClusters(const Cluster& root, FlatTree& out)
{
    // The caller sets `out.vertices` beforehand to have indices checked; with null they are stored
    // unchecked. `out` must hold no nodes. Returns an empty string on success; after an error
    // `out` may hold part of the tree.
    const osg::Vec3Array* vertices = out.vertices.get();
    const size_t count = vertices ? vertices->size() : 0;
    // Walks pre-order with an explicit stack. Only the top and clusters held
    // more than once can be met twice (a cluster held once is reached only
    // through its one holder), so only they are remembered.
    struct Seen
    {
        std::uint64_t number;
        bool open;
    };
    std::unordered_map<const Cluster*, Seen> seen;
    struct Frame
    {
        const Cluster* cluster;
        ClusterList::const_iterator next;
    };
    std::vector<Frame> stack;
    std::uint64_t stored = 0;

    // Adds one cluster's node; returns true when its children follow.
    auto visit = [&](const Cluster& c, std::string& error) -> bool
    {
        // The top is tracked whatever its count: a descendant that lists it may be its one holder,
        // and the walk would then go round forever.
        const bool tracked = &c == &root || c.referenceCount() > 1;
        if (tracked)
        {
            std::unordered_map<const Cluster*, Seen>::iterator found = seen.find(&c);
            if (found != seen.end())
            {
                // Still open means the cluster is on the path being walked, so it contains itself.
                // A closed one is a second parent's link and becomes a reference.
                if (found->second.open)
                {
                    error = detail::CYCLE_TEXT;
                    return false;
                }
                if (!out.addReference(found->second.number)) error = "Cluster tree has too many clusters";
                return false;
            }
            // `stored` advances only with a successful addNode, so it matches the numbering
            // addReference expects.
            seen.emplace(&c, Seen{stored, true});
        }
        // Cluster never lists a null child (addCluster ignores one).
        const std::uint64_t children = c.getClusterList().size();
        const IndexDataList& indices = c.getIndexDataList();
        if (vertices)
        {
            for (unsigned int i : indices)
            {
                if (i >= count)
                {
                    error = detail::indexOutOfRangeText(i, count);
                    return false;
                }
            }
        }
        if (!out.addNode(children, indices.data(), indices.size()))
        {
            error = "Cluster tree has too many clusters";
            return false;
        }
        ++stored;
        if (children == 0)
        {
            if (tracked) seen[&c].open = false;
            return false;
        }
        stack.push_back(Frame{&c, c.getClusterList().begin()});
        return true;
    };

    std::string error;
    visit(root, error);
    while (error.empty() && !stack.empty())
    {
        Frame& frame = stack.back();
        if (frame.next == frame.cluster->getClusterList().end())
        {
            const Cluster* done = frame.cluster;
            stack.pop_back();
            std::unordered_map<const Cluster*, Seen>::iterator found = seen.find(done);
            // From here on, meeting this cluster again is sharing, not a cycle.
            if (found != seen.end()) found->second.open = false;
            continue;
        }
        const Cluster& child = **frame.next;
        // The iterator moves on before visit(), whose push may reallocate the stack and invalidate
        // `frame`.
        ++frame.next;
        visit(child, error);
    }
    return error;
}
