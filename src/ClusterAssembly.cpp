/*
 * Builds a cluster tree from nested open() and close() calls and computes every box on the way, so
 * no later walk is needed. Each call becomes a step that passes through a ring holding up to
 * `_lag` steps before it takes effect. `_open` therefore follows the caller, while `_frames`
 * follows the delayed steps. A frame finishes after its children, whose boxes wait on the shared
 * `_boxes` stack, and the last one leaves its cluster in `_root`. Held steps take effect only
 * through later steps or flush().
 */
#include "ClusterAssembly.h"

#include "BoxRule.h"
#include "TreeStatisticsCount.h"

using namespace yarlo::multiresolution;
using namespace yarlo::multiresolution::detail;

ClusterAssembly::ClusterAssembly(bool deferMessages, bool countStatistics, size_t lag):
    _steps(lag),
    _lag(lag),
    _firstStep(0),
    _heldSteps(0),
    _deferMessages(deferMessages),
    _countStatistics(countStatistics),
    _deferred(0)
{
}

Cluster& ClusterAssembly::open()
{
    Step step;
    step.cluster = new Cluster;
    step.cluster->_vertexData = _vertices;
    Cluster* cluster = step.cluster.get();
    _open.push_back(cluster);
    take(step);
    return *cluster;
}

// A step without a cluster is a close; one with a cluster opens a frame whose children's boxes
// will start at the current top of `_boxes`.
void ClusterAssembly::apply(Step& step)
{
    if (!step.cluster.valid())
    {
        finishFrame();
        return;
    }
    _frames.push_back(Frame{0, _boxes.size()});
    _frames.back().cluster.swap(step.cluster);
}

void ClusterAssembly::take(Step& step)
{
    if (_lag == 0)
    {
        apply(step);
        return;
    }
    if (_heldSteps == _lag)
    {
        // The oldest step leaves the ring, and this one takes its place.
        Step& oldest = _steps[_firstStep];
        apply(oldest);
        oldest.cluster.swap(step.cluster);
        _firstStep = (_firstStep + 1) % _lag;
        return;
    }
    // With a lag of 3, first step 2 and 2 held, the new step goes to slot (2 + 2) % 3 = 1.
    _steps[(_firstStep + _heldSteps) % _lag].cluster.swap(step.cluster);
    ++_heldSteps;
}

void ClusterAssembly::flush()
{
    for (; _heldSteps > 0; --_heldSteps)
    {
        apply(_steps[_firstStep]);
        _firstStep = (_firstStep + 1) % _lag;
    }
}

void ClusterAssembly::setIndices(const unsigned int* first, size_t count)
{
    _open.back()->_indexDataList.assign(first, first + count);
}

void ClusterAssembly::appendIndices(const IndexDataList& list)
{
    IndexDataList& own = _open.back()->_indexDataList;
    own.insert(own.end(), list.begin(), list.end());
}

// Skips addCluster()'s dirty(): the parent is still unfinished, so its bound is still marked
// dirty.
void ClusterAssembly::link(Cluster& parent, osg::ref_ptr<Cluster>& child)
{
    if (child->_parent.get() != &parent) child->_parent = &parent;
    // Handed over by swap: two million reference counts that change for
    // nothing are felt.
    parent._clusterList.emplace_back();
    parent._clusterList.back().swap(child);
}

void ClusterAssembly::linkAgain(Cluster& closed)
{
    // Needs the box of `closed` now.
    flush();
    // After the flush the top frame is the caller's innermost open cluster, and `closed`, which
    // must already be closed, has its final box.
    osg::ref_ptr<Cluster> again = &closed;
    link(*_frames.back().cluster, again);
    _boxes.push_back(closed._bbox);
    ++_statistics.repeated;
}

void ClusterAssembly::close()
{
    _open.pop_back();
    Step step;
    take(step);
}

void ClusterAssembly::finishFrame()
{
    Frame& frame = _frames.back();
    Cluster& c = *frame.cluster;
    const IndexDataList& indices = c._indexDataList;
    // With `firstBox` 3 and 5 boxes stacked, the cluster has 2 children; the root's depth is 0.
    if (_countStatistics)
        countCluster(_statistics, _boxes.size() - frame.firstBox, indices.data(), indices.size(), unsigned(_frames.size() - 1));

    // computeBound()'s arithmetic in its order: own vertices, then the
    // children's finished boxes (an empty one merges nothing), then the
    // flat-box rule.
    if (c._vertexData.valid())
    {
        osg::BoundingBox box;
        const osg::Vec3Array& vertices = *c._vertexData;
        const unsigned int count = vertices.size();
        for (IndexDataList::const_iterator itr = indices.begin(); itr != indices.end(); ++itr)
        {
            if (*itr < count) box.expandBy(vertices[*itr]);
        }
        for (size_t i = frame.firstBox; i < _boxes.size(); ++i)
        {
            if (_boxes[i].valid()) box.expandBy(_boxes[i]);
        }
        if (isFlat(box))
        {
            if (_deferMessages) ++_deferred;
            else reportFlat();
            inflateFlat(box);
        }
        c._bbox = box;
        c._boundDirty = false;
    }
    // Drops the children's boxes, so that the parent sees just this cluster's own box, pushed
    // below.
    _boxes.resize(frame.firstBox);

    // Keeps the cluster alive when its frame is popped.
    osg::ref_ptr<Cluster> done;
    done.swap(frame.cluster);
    _frames.pop_back();
    if (_frames.empty())
    {
        _root.swap(done);
        return;
    }
    _boxes.push_back(done->_bbox);
    link(*_frames.back().cluster, done);
}

void ClusterAssembly::flushMessages()
{
    if (osg::isNotifyEnabled(osg::INFO))
    {
        for (; _deferred > 0; --_deferred) reportFlat();
    }
    // Messages held while INFO is off are dropped, not kept for a later call.
    _deferred = 0;
}
