#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/DistanceMethod>

#include "BoxRule.h"

#include <osg/Notify>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <vector>

using namespace yarlo::multiresolution;

Cluster::Cluster():
    _centroid(NO_CENTROID),
    _centroidDirty(true),
    _boundDirty(true),
    _numCluster(2)
{
    dirty();
}

// The object part starts afresh on purpose: a copy is a new node, not the same
// named object, and it must not share user data with the original.
Cluster::Cluster(const Cluster& other, const osg::CopyOp& /*copyop*/):
    osg::Object(),
    _indexDataList(other._indexDataList),
    _clusterList(other._clusterList),
    _centroid(NO_CENTROID),
    _centroidDirty(true),
    _boundDirty(true),
    _numCluster(other._numCluster)
{
}

namespace
{
    /// Moves every child reference of `children` onto `pending`, last child
    /// first, so that the first child is released first.
    void takeChildren(ClusterList& children, std::vector<osg::ref_ptr<Cluster> >& pending)
    {
        for (ClusterList::reverse_iterator itr = children.rbegin(); itr != children.rend(); ++itr)
        {
            pending.emplace_back();
            pending.back().swap(*itr);
        }
        children.clear();
    }
}

Cluster::~Cluster()
{
    for (ClusterList::iterator itr = _clusterList.begin(); itr != _clusterList.end(); ++itr)
    {
        (*itr)->_parent = 0;
    }
    if (_clusterList.empty()) return;

    // Children that only this cluster holds would be destroyed from inside this
    // destructor, one nested call per level. Instead, take over the children of
    // every cluster about to lose its last reference, so each one dies childless.
    // They go in pre-order, the order a reader allocates them in, which the
    // allocator frees faster than the reverse.
    std::vector<osg::ref_ptr<Cluster> > pending;
    takeChildren(_clusterList, pending);
    while (!pending.empty())
    {
        osg::ref_ptr<Cluster> cluster;
        cluster.swap(pending.back());
        pending.pop_back();
        if (cluster->referenceCount() == 1 && !cluster->_clusterList.empty())
        {
            for (ClusterList::iterator itr = cluster->_clusterList.begin(); itr != cluster->_clusterList.end(); ++itr)
            {
                (*itr)->_parent = 0;
            }
            takeChildren(cluster->_clusterList, pending);
        }
    }
}

void Cluster::addIndexData(unsigned int index)
{
    _indexDataList.push_back(index);
    dirty();
}

void Cluster::removeIndexData(unsigned int index)
{
    IndexDataList::iterator itr = std::find(_indexDataList.begin(), _indexDataList.end(), index);
    if (itr != _indexDataList.end()) _indexDataList.erase(itr);
    dirty();
}

void Cluster::appendIndexDataList(const IndexDataList& list)
{
    _indexDataList.insert(_indexDataList.end(), list.begin(), list.end());
    dirty();
}

void Cluster::removeIndexDataList(const IndexDataList& list)
{
    for (IndexDataList::const_iterator itr = list.begin(); itr != list.end(); ++itr)
    {
        removeIndexData(*itr);
    }
    dirty();
}

void Cluster::addCluster(Cluster* child)
{
    if (!child) return;
    _clusterList.push_back(child);
    if (child->_parent.get() != this) child->_parent = this;
    dirty();
}

void Cluster::removeCluster(Cluster* child)
{
    for (ClusterList::iterator itr = _clusterList.begin(); itr != _clusterList.end(); ++itr)
    {
        if (itr->get() == child)
        {
            _clusterList.erase(itr);
            break;
        }
    }
    dirty();
}

void Cluster::merge(Cluster* a, Cluster* b)
{
    if (!a || !b) return;
    osg::ref_ptr<Cluster> parent = new Cluster;
    parent->addCluster(a);
    parent->addCluster(b);
    parent->setVertexData(_vertexData.get());
    parent->setNumCluster(_numCluster);
    removeCluster(a);
    removeCluster(b);
    addCluster(parent.get());
}

void Cluster::clearIndexDataList()
{
    // Gives the storage back too: a list emptied this way (every cluster the
    // M-tree builder splits) stays empty, and would keep a heap block per cluster.
    IndexDataList().swap(_indexDataList);
    dirty();
}

void Cluster::clearClusterList()
{
    _clusterList.clear();
    dirty();
}

void Cluster::dirty()
{
    _boundDirty = true;
    _centroidDirty = true;
    // Parent links form a cycle only after misuse (a cluster added below its own
    // descendant). Brent's cycle detection ends the walk then, with no memory:
    // `mark` stays put while the walk goes on, and jumps forward to the walk
    // after a power-of-two number of steps; on a cycle the walk meets it.
    const Cluster* mark = this;
    std::uint64_t power = 1;
    std::uint64_t steps = 0;
    for (Cluster* ancestor = _parent.get(); ancestor; ancestor = ancestor->_parent.get())
    {
        if (ancestor == mark)
        {
            OSG_WARN << "Warning: Cluster::dirty() found a cycle in the parent links "
                        "(a cluster added below its own descendant)" << std::endl;
            return;
        }
        ancestor->_boundDirty = true;
        ancestor->_centroidDirty = true;
        if (++steps == power)
        {
            mark = ancestor;
            power *= 2;
            steps = 0;
        }
    }
}

namespace
{
    /// One cluster of a post-order walk, with the next child still to be looked at.
    struct Frame
    {
        Cluster* cluster;
        ClusterList::const_iterator next;
    };
}

const osg::BoundingBox& Cluster::computeBound()
{
    if (!_boundDirty) return _bbox;

    // Begins a cluster's recomputation; false when it has no vertex array (it
    // then keeps an empty box, stays dirty and its children are not visited).
    auto start = [](Cluster& c) -> bool {
        c._bbox.init();
        if (!c._vertexData)
        {
            OSG_INFO << "Warning: no vertices assigned" << std::endl;
            return false;
        }
        // Cleared on entry, so a cluster that is (wrongly) its own descendant is
        // taken with its partial box instead of looping forever.
        c._boundDirty = false;
        const osg::Vec3Array& vertices = *c._vertexData;
        const unsigned int count = vertices.size();
        for (IndexDataList::const_iterator itr = c._indexDataList.begin(); itr != c._indexDataList.end(); ++itr)
        {
            if (*itr < count) c._bbox.expandBy(vertices[*itr]);
        }
        return true;
    };

    if (!start(*this)) return _bbox;

    std::vector<Frame> stack;
    stack.push_back(Frame{this, _clusterList.begin()});
    while (!stack.empty())
    {
        Frame& frame = stack.back();
        Cluster& c = *frame.cluster;
        bool descended = false;
        while (frame.next != c._clusterList.end())
        {
            Cluster& child = **frame.next;
            if (child._boundDirty)
            {
                // A child's box is merged once its own walk has finished.
                if (start(child))
                {
                    stack.push_back(Frame{&child, child._clusterList.begin()});
                    descended = true;
                    break;
                }
            }
            else if (child._bbox.valid())
            {
                c._bbox.expandBy(child._bbox);
            }
            ++frame.next;
        }
        if (descended) continue;

        if (detail::isFlat(c._bbox))
        {
            detail::reportFlat();
            detail::inflateFlat(c._bbox);
        }
        stack.pop_back();
        if (!stack.empty())
        {
            Frame& parent = stack.back();
            if (c._bbox.valid()) parent.cluster->_bbox.expandBy(c._bbox);
            ++parent.next;
        }
    }
    return _bbox;
}

unsigned int Cluster::computeCentroid(DistanceMethod* method)
{
    if (!_centroidDirty) return _centroid;

    struct Search
    {
        Cluster* cluster;
        ClusterList::const_iterator next;
        osg::Vec3f centre;
        float best;
    };

    // Begins a cluster's search over its own vertices; false when there is
    // nothing to search (no vertex array or no measure): it then stays dirty.
    auto start = [method](Cluster& c, Search& search) -> bool {
        if (!c._vertexData || !method) return false;
        c._centroidDirty = false;
        search.cluster = &c;
        search.next = c._clusterList.begin();
        search.centre = c.computeBound().center();
        search.best = FLT_MAX;
        const osg::Vec3Array& vertices = *c._vertexData;
        const unsigned int count = vertices.size();
        for (IndexDataList::const_iterator itr = c._indexDataList.begin(); itr != c._indexDataList.end(); ++itr)
        {
            if (*itr >= count) continue;
            const float d = method->calculate(search.centre, vertices[*itr]);
            if (d < search.best)
            {
                search.best = d;
                c._centroid = *itr;
            }
        }
        return true;
    };

    // Offers a child's centroid to the cluster being searched.
    auto offer = [method](Search& search, unsigned int candidate) {
        if (candidate == NO_CENTROID) return;
        Cluster& c = *search.cluster;
        const osg::Vec3Array& vertices = *c._vertexData;
        if (candidate >= vertices.size())
        {
            osg::notify(osg::FATAL) << "centroid is out of range, probably deleted or invalidating some iterato<rs: " << candidate << std::endl;
            return;
        }
        const float d = method->calculate(search.centre, vertices[candidate]);
        if (d < search.best)
        {
            search.best = d;
            c._centroid = candidate;
        }
    };

    std::vector<Search> stack(1);
    if (!start(*this, stack.back())) return _centroid;
    while (!stack.empty())
    {
        Search& search = stack.back();
        Cluster& c = *search.cluster;
        bool descended = false;
        while (search.next != c._clusterList.end())
        {
            Cluster& child = **search.next;
            if (child._centroidDirty)
            {
                Search childSearch;
                if (start(child, childSearch))
                {
                    stack.push_back(childSearch);
                    descended = true;
                    break;
                }
            }
            offer(search, child._centroid);
            ++search.next;
        }
        if (descended) continue;

        const unsigned int centroid = c._centroid;
        stack.pop_back();
        if (!stack.empty())
        {
            offer(stack.back(), centroid);
            ++stack.back().next;
        }
    }
    return _centroid;
}

void Cluster::accept(ClusterVisitor& visitor)
{
    visitor.apply(*this);
}

void Cluster::traverse(ClusterVisitor& visitor)
{
    for (ClusterList::iterator itr = _clusterList.begin(); itr != _clusterList.end(); ++itr)
    {
        (*itr)->accept(visitor);
    }
}
