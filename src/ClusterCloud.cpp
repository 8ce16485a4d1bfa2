#include <yarlo/multiresolution/ClusterCloud>

#include "PointList.h"

#include <osg/CullingSet>
#include <osgUtil/CullVisitor>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <queue>

using namespace yarlo::multiresolution;

// ---------------------------------------------------------------------------
// The cull
//
// It decides every record as the toolkit's cull decides the graph's
// nodes: osg::Polytope::contains with the parent's clipping mask, the small
// feature test of osg::CullingSet, and the pixel size of osg::LOD in
// PIXEL_SIZE_ON_SCREEN mode, in the toolkit's own arithmetic (plane distances in
// double rounded to float, the rest in float) and order. This file is built
// without contraction into fused multiply-adds, which would round differently.

namespace
{
    /// Decides whether a record's node is culled, as osgUtil::CullVisitor would
    /// with `mask` as its parent's clipping mask; `mask` becomes the node's own,
    /// and `dot` the node's centre times the pixel-size vector.
    template <class View>
    class Culler
    {
        public:
            /// `set` is given for a view with shadow occluders, whose list the
            /// toolkit does not show: its own test is slower, and exact in every case.
            Culler(const View& view, osg::CullingSet* set):
                _view(view),
                _frustum((view.cullingMask & osg::CullingSet::VIEW_FRUSTUM_CULLING) != 0),
                _smallFeature((view.cullingMask & osg::CullingSet::SMALL_FEATURE_CULLING) != 0),
                _set(set)
            {
            }

            __attribute__((always_inline)) bool culled(const ClusterCloud::Record& r, unsigned int& mask, float& dot) const
            {
                const float* psv = _view.pixelSizeVector;
                dot = r.center[0] * psv[0] + r.center[1] * psv[1] + r.center[2] * psv[2] + psv[3];
                if (_set) return culledByToolkit(r, mask);
                if (_frustum && mask)
                {
                    unsigned int result = mask;
                    unsigned int bit = 1;
                    for (unsigned int p = 0; p < _view.numPlanes; ++p, bit <<= 1)
                    {
                        if (!(result & bit)) continue;
                        const double* plane = _view.planes[p];
                        const float d =
                            float(plane[0] * r.center[0] + plane[1] * r.center[1] + plane[2] * r.center[2] + plane[3]);
                        if (d > r.radius) result ^= bit;
                        else if (d < -r.radius) return true;
                    }
                    mask = result;
                }
                return _smallFeature && dot * _view.smallFeature > r.radius;
            }

        private:
            bool culledByToolkit(const ClusterCloud::Record& r, unsigned int& mask) const
            {
                osg::Polytope& polytope = _set->getFrustum();
                const osg::Polytope::ClippingMask saved = polytope.getCurrentMask();
                polytope.getCurrentMask() = mask;
                polytope.setResultMask(mask);
                const bool culled =
                    _set->isCulled(osg::BoundingSphere(osg::Vec3f(r.center[0], r.center[1], r.center[2]), r.radius));
                mask = polytope.getResultMask();
                polytope.getCurrentMask() = saved;
                return culled;
            }

            const View& _view;
            bool _frustum, _smallFeature;
            osg::CullingSet* _set;
    };

    /// osg::LOD's measure of the node in pixels, divided by the LOD scale; with a
    /// zero scale the largest lower range limit, as osg::LOD falls back to.
    inline float requiredRange(const ClusterCloud::Record& r, float dot, float lodScale)
    {
        if (lodScale == 0.0f) return std::max(0.0f, r.opens);
        const float size = float(std::fabs(r.radius / dot));
        // Dividing by 1 changes nothing, and a division is the slowest step here.
        return lodScale == 1.0f ? size : size / lodScale;
    }

    template <class Run>
    inline void emit(std::vector<Run>& runs, uint32_t start, uint32_t count)
    {
        if (!count) return;
        // Records lie in the order they are drawn, and so do their indices: a run
        // of neighbours is one copy.
        if (!runs.empty() && runs.back().start + runs.back().count == start) runs.back().count += count;
        else runs.push_back(Run{start, count});
    }

    const uint32_t CHILD_MASK = ~ClusterCloud::OWN_POINTS_STAY;

    template <class Run>
    uint64_t countOf(const std::vector<Run>& runs)
    {
        uint64_t total = 0;
        for (const Run& run : runs) total += run.count;
        return total;
    }
}

bool ClusterCloud::View::operator==(const View& other) const
{
    if (numPlanes != other.numPlanes || mask != other.mask || cullingMask != other.cullingMask ||
        smallFeature != other.smallFeature || lodScale != other.lodScale || budget != other.budget)
        return false;
    for (int k = 0; k < 4; ++k)
        if (pixelSizeVector[k] != other.pixelSizeVector[k]) return false;
    for (unsigned int p = 0; p < numPlanes; ++p)
        for (int k = 0; k < 4; ++k)
            if (planes[p][k] != other.planes[p][k]) return false;
    return true;
}

ClusterCloud::ClusterCloud():
    _pointBudget(0),
    _numEmitted(0),
    _haveLastView(false)
{
}

ClusterCloud::~ClusterCloud()
{
}

void ClusterCloud::setPointBudget(unsigned int budget)
{
    _pointBudget = budget;
}

size_t ClusterCloud::getMemoryUsage() const
{
    size_t bytes = _records.capacity() * sizeof(Record) + _indices.capacity() * sizeof(uint32_t) +
                   (_runs.capacity() + _lastRuns.capacity()) * sizeof(Run) + _state.capacity() +
                   _stack.capacity() * sizeof(Open) + _touched.capacity() * sizeof(uint32_t);
    if (_list.valid()) bytes += _list->capacity() * sizeof(GLuint);
    return bytes;
}

osg::BoundingSphere ClusterCloud::computeBound() const
{
    return _bound;
}

void ClusterCloud::mark(uint32_t start, uint32_t count)
{
    while (count)
    {
        const uint32_t word = start >> 6, bit = start & 63;
        const uint32_t take = std::min<uint32_t>(count, 64 - bit);
        _marks[word] |= (take == 64 ? ~uint64_t(0) : ((uint64_t(1) << take) - 1)) << bit;
        _markedWords[word >> 6] |= uint64_t(1) << (word & 63);
        start += take;
        count -= take;
    }
}

void ClusterCloud::collectMarks(std::vector<Run>& runs)
{
    runs.clear();
    for (size_t group = 0; group < _markedWords.size(); ++group)
    {
        uint64_t words = _markedWords[group];
        _markedWords[group] = 0;
        while (words)
        {
            const size_t word = group * 64 + size_t(__builtin_ctzll(words));
            words &= words - 1;
            uint64_t bits = _marks[word];
            _marks[word] = 0;
            while (bits)
            {
                const unsigned int first = unsigned(__builtin_ctzll(bits));
                const uint64_t rest = ~(bits >> first);
                const unsigned int length = rest ? unsigned(__builtin_ctzll(rest)) : 64 - first;
                emit(runs, uint32_t(word * 64 + first), length);
                bits = length + first >= 64 ? 0 : bits & (~uint64_t(0) << (first + length));
            }
        }
    }
}

void ClusterCloud::walk(const View& view, osg::CullingSet* set, std::vector<Run>& runs)
{
    const size_t n = _records.size();
    runs.clear();
    if (!n) return;
    const Culler<View> culler(view, set);
    const Record* records = _records.data();

    // Decided breadth first: every record is decided after its parent with the
    // parent's clipping mask, in the order the records lie, so the walk reads
    // forward through memory and knows what it reads next. What a record shows
    // is marked on its places in the index array, which lie in drawing order.
    std::vector<Open>& queue = _stack;
    queue.clear();
    queue.push_back(Open{0, view.mask});
    const size_t AHEAD = 16;
    for (size_t head = 0; head < queue.size(); ++head)
    {
        if (head + AHEAD < queue.size()) __builtin_prefetch(records + queue[head + AHEAD].record);
        const Open next = queue[head];
        const Record& r = records[next.record];
        unsigned int mask = next.mask;
        float dot;
        if (culler.culled(r, mask, dot)) continue;
        if (r.opens < 0.0f)
        {
            mark(r.start, r.count);
            continue;
        }
        const float required = requiredRange(r, dot, view.lodScale);
        const float selfMax = (r.children & OWN_POINTS_STAY) ? FLT_MAX : r.opens;
        if (0.0f <= required && required < selfMax) mark(r.start, r.count);
        if (r.opens <= required && required < FLT_MAX)
        {
            const uint32_t last = childrenEnd(next.record);
            for (uint32_t c = r.children & CHILD_MASK; c < last; ++c) queue.push_back(Open{c, mask});
        }
    }
    collectMarks(runs);
}

void ClusterCloud::walkWithBudget(const View& view, osg::CullingSet* set, std::vector<Run>& runs)
{
    runs.clear();
    const size_t n = _records.size();
    if (!n) return;
    const Culler<View> culler(view, set);
    const Record* records = _records.data();
    if (_state.size() != n) _state.assign(n, 0);

    // What the walk decided for a record its parent opened: in view or culled,
    // whether it shows its points (or centroid), whether it opened.
    enum { IN_VIEW = 1, CULLED = 2, SHOWN = 4, OPEN = 8 };
    struct Candidate
    {
        float required;
        uint32_t record;
        unsigned int mask;
        bool operator<(const Candidate& other) const
        {
            // Largest on screen first; among equals, the first in drawing order.
            if (required != other.required) return required < other.required;
            return record > other.record;
        }
    };
    std::priority_queue<Candidate> candidates;
    _touched.clear();

    // Decides record `k` under its parent's clipping mask and returns the points
    // it shows while closed; a node the graph's rule would open becomes a candidate.
    auto decide = [&](uint32_t k, unsigned int mask) -> uint64_t {
        const Record& r = records[k];
        float dot;
        _touched.push_back(k);
        if (culler.culled(r, mask, dot))
        {
            _state[k] = CULLED;
            return 0;
        }
        if (r.opens < 0.0f)
        {
            _state[k] = IN_VIEW | SHOWN;
            return r.count;
        }
        const float required = requiredRange(r, dot, view.lodScale);
        // Held closed by the budget, a node still shows what it stands for (the
        // rule alone would hide a centroid once the node measures `opens`).
        const bool visible = 0.0f <= required && required < FLT_MAX;
        _state[k] = uint8_t(IN_VIEW | (visible ? SHOWN : 0));
        if (r.opens <= required && required < FLT_MAX && (r.children & CHILD_MASK) < childrenEnd(k))
            candidates.push(Candidate{required, k, mask});
        return visible ? r.count : 0;
    };

    const uint64_t budget = view.budget;
    uint64_t total = decide(0, view.mask);
    // The root's representative always shows, cut to the budget if need be.
    const bool rootCut = total > budget;
    if (rootCut)
    {
        total = budget;
        candidates = std::priority_queue<Candidate>();
    }
    while (!candidates.empty())
    {
        const Candidate next = candidates.top();
        candidates.pop();
        const Record& r = records[next.record];
        // Opening swaps a centroid for the children's representatives; own points stay.
        int64_t cost = (r.children & OWN_POINTS_STAY) || !(_state[next.record] & SHOWN) ? 0 : -int64_t(r.count);
        const size_t mark = _touched.size();
        for (uint32_t c = r.children & CHILD_MASK, last = childrenEnd(next.record); c < last; ++c)
            cost += int64_t(decide(c, next.mask));
        if (int64_t(total) + cost > int64_t(budget))
        {
            // This opening and every later one stay undone.
            for (size_t k = mark; k < _touched.size(); ++k) _state[_touched[k]] = 0;
            _touched.resize(mark);
            break;
        }
        total = uint64_t(int64_t(total) + cost);
        _state[next.record] |= OPEN;
    }

    // Emitted in drawing order, as the walk without a budget emits.
    for (uint32_t i : _touched)
    {
        const Record& r = records[i];
        const uint8_t state = _state[i];
        if (!(state & IN_VIEW)) continue;
        const bool open = (state & OPEN) != 0;
        if ((state & SHOWN) && (!open || (r.children & OWN_POINTS_STAY)))
            mark(r.start, i == 0 && rootCut ? uint32_t(budget) : r.count);
    }
    collectMarks(runs);
    for (uint32_t k : _touched) _state[k] = 0;
}

void ClusterCloud::traverse(osg::NodeVisitor& nv)
{
    osgUtil::CullVisitor* cv = nv.asCullVisitor();
    if (cv && _geometry.valid() && !_records.empty())
    {
        // A list put in place of ours is filled instead; any other first primitive
        // set is left alone, as the graph's root leaves it.
        osg::PrimitiveSet* first = _geometry->getNumPrimitiveSets() ? _geometry->getPrimitiveSet(0) : 0;
        if (first != _list.get())
        {
            _list = detail::firstPointList(*_geometry);
            _haveLastView = false;
            _lastRuns.clear();
            _numEmitted = 0;
        }
    }
    if (cv && _list.valid() && !_records.empty())
    {
        osg::CullingSet& set = cv->getCurrentCullingSet();
        const osg::Polytope& frustum = set.getFrustum();
        const osg::Polytope::PlaneList& planes = frustum.getPlaneList();
        View view;
        view.numPlanes = unsigned(std::min<size_t>(planes.size(), 32));
        for (unsigned int p = 0; p < view.numPlanes; ++p)
            for (int k = 0; k < 4; ++k) view.planes[p][k] = planes[p][k];
        view.mask = frustum.getCurrentMask();
        view.cullingMask = set.getCullingMask();
        for (int k = 0; k < 4; ++k) view.pixelSizeVector[k] = set.getPixelSizeVector()[k];
        view.smallFeature = set.getSmallFeatureCullingPixelSize();
        view.lodScale = cv->getLODScale();
        view.budget = _pointBudget;
        // Shadow occluders are in the culling set, out of sight: let it decide.
        const bool occluders = (view.cullingMask & osg::CullingSet::SHADOW_OCCLUSION_CULLING) &&
                               !cv->getOccluderList().empty();
        // Someone else's change to the list is noticed by its length only.
        const bool ours = _list->size() == _numEmitted;
        if (!(ours && _haveLastView && !occluders && view == _lastView))
        {
            // A budget the view does not reach changes nothing.
            walk(view, occluders ? &set : 0, _runs);
            if (view.budget && countOf(_runs) > view.budget) walkWithBudget(view, occluders ? &set : 0, _runs);
            const bool same = ours && _runs.size() == _lastRuns.size() &&
                              std::equal(_runs.begin(), _runs.end(), _lastRuns.begin(), [](const Run& a, const Run& b) {
                                  return a.start == b.start && a.count == b.count;
                              });
            if (!same)
            {
                osg::DrawElementsUInt& list = *_list;
                // Sized once (a list that grows is filled with zeros only where it
                // grows), then copied run by run.
                list.resize(size_t(countOf(_runs)));
                GLuint* out = list.empty() ? 0 : &list.front();
                const uint32_t* indices = _indices.data();
                for (const Run& run : _runs)
                {
                    std::memcpy(out, indices + run.start, run.count * sizeof(uint32_t));
                    out += run.count;
                }
                _numEmitted = unsigned(list.size());
                // Only the element buffer goes up again; the vertices stay where they are.
                if (_geometry->getUseVertexBufferObjects()) list.dirty();
                _runs.swap(_lastRuns);
            }
            _lastView = view;
            _haveLastView = true;
        }
    }
    osg::Group::traverse(nv);
}
