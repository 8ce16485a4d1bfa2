#include <yarlo/multiresolution/ClusterCloud>

#include "ClusterCloudCamera.h"
#include "ClusterCloudDecide.h"

#include <osg/CullingSet>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <queue>

using namespace yarlo::multiresolution;
using namespace yarlo::multiresolution::detail;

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
                _numPlanes(view.numPlanes),
                _frustum((view.cullingMask & osg::CullingSet::VIEW_FRUSTUM_CULLING) != 0),
                _smallFeature((view.cullingMask & osg::CullingSet::SMALL_FEATURE_CULLING) != 0),
                _smallFeatureSize(view.smallFeature),
                _set(set)
            {
                // Held here, the values stay in registers: the walk's stores could
                // otherwise be taken to change them.
                for (int k = 0; k < 4; ++k) _psv[k] = view.pixelSizeVector[k];
            }

            __attribute__((always_inline)) bool culled(const ClusterCloud::Record& r, unsigned int& mask, float& dot) const
            {
                dot = r.center[0] * _psv[0] + r.center[1] * _psv[1] + r.center[2] * _psv[2] + _psv[3];
                if (_set) return culledByToolkit(r, mask);
                if (_frustum && mask)
                {
                    unsigned int result = mask;
                    unsigned int bit = 1;
                    for (unsigned int p = 0; p < _numPlanes; ++p, bit <<= 1)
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
                return _smallFeature && dot * _smallFeatureSize > r.radius;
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
            float _psv[4];
            unsigned int _numPlanes;
            bool _frustum, _smallFeature;
            float _smallFeatureSize;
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

    /// Collects the runs a walk shows, in the order they are shown; a run that
    /// continues the last one in the index array lengthens it. Kept in locals, so
    /// the walk's loop does not go through the vector at every record.
    template <class Run>
    class RunSink
    {
        public:
            explicit RunSink(std::vector<Run>& runs):
                _runs(runs),
                _start(0),
                _count(0)
            {
                // The vector's storage is used up to its capacity, and sized at the end.
                _runs.resize(_runs.capacity());
                _out = _runs.data();
                _end = _out + _runs.size();
            }

            __attribute__((always_inline)) void emit(uint32_t start, uint32_t count)
            {
                if (_start + _count == start)
                {
                    _count += count;
                    return;
                }
                flush();
                _start = start;
                _count = count;
            }

            /// Ends the walk: the runs are in the vector.
            void finish()
            {
                flush();
                _runs.resize(size_t(_out - _runs.data()));
            }

        private:
            void flush()
            {
                if (!_count) return;
                if (_out == _end) grow();
                *_out++ = Run{_start, _count};
            }

            __attribute__((noinline)) void grow()
            {
                const size_t used = size_t(_out - _runs.data());
                _runs.resize(std::max<size_t>(64, 2 * used));
                _out = _runs.data() + used;
                _end = _runs.data() + _runs.size();
            }

            std::vector<Run>& _runs;
            Run* _out;
            Run* _end;
            uint32_t _start, _count;
    };

    const uint32_t CHILD_MASK = ~ClusterCloud::OWN_POINTS_STAY;

}

void ClusterCloud::walk(const View& view, osg::CullingSet* set, CameraCull& cull, std::vector<Run>& runs)
{
    RunSink<Run> sink(runs);
    const uint32_t n = uint32_t(_records.size());
    if (n)
    {
        const Culler<View> culler(view, set);
        const Record* const records = _records.data();
        const float lodScale = view.lodScale;
        // The open nodes above the record, each with the end of its subtree; the
        // bottom one stands for the whole copy, with the view's own mask.
        Open* top = cull.isPrimary ? _stack.data() : cull.stack.data();
        *top = Open{n, view.mask};
        // The next top record at or after record i: no top record lies inside a
        // subtree that is not one.
        const TopRecord* const tops = _top.data();
        uint32_t t = 0;
        uint32_t i = 0;
        uint32_t visits = 0, blocks = 0, block = ~0u;
        while (i < n)
        {
            // What the walk reaches tells the next cull which way to go.
            ++visits;
            blocks += (i >> 3) != block;
            block = i >> 3;
            while (i >= top->end) --top;
            const bool atTop = tops[t].index == i;
            const Record& r = atTop ? tops[t].record : records[i];
            unsigned int mask = top->mask;
            float dot;
            const uint32_t end = r.end & CHILD_MASK;
            // The record after this subtree is reached next if this one closes,
            // and after the subtree otherwise: asked for now, the jump waits less.
            __builtin_prefetch(records + end);
            const uint32_t after = atTop ? tops[t].next : t;
            if (culler.culled(r, mask, dot))
            {
                i = end;
                t = after;
                continue;
            }
            if (r.opens < 0.0f)
            {
                sink.emit(r.start, r.count);
                i = end;
                t = after;
                continue;
            }
            const float required = requiredRange(r, dot, lodScale);
            const float selfMax = (r.end & OWN_POINTS_STAY) ? FLT_MAX : r.opens;
            if (0.0f <= required && required < selfMax) sink.emit(r.start, r.count);
            if (r.opens <= required && required < FLT_MAX)
            {
                if (end > i + 1) *++top = Open{end, mask};
                ++i;
                t += atTop;
            }
            else
            {
                i = end;
                t = after;
            }
        }
        cull.lastReached = visits;
        cull.lastBlocks = blocks;
    }
    sink.finish();
}

void ClusterCloud::walkDecided(const View& view, CameraCull& cull, std::vector<Run>& runs)
{
    const uint32_t n = uint32_t(_records.size());
    detail::DecisionView decision;
    decision.numPlanes = view.numPlanes;
    for (unsigned int p = 0; p < view.numPlanes; ++p)
        for (int k = 0; k < 4; ++k) decision.planes[p][k] = view.planes[p][k];
    decision.frustum = (view.cullingMask & osg::CullingSet::VIEW_FRUSTUM_CULLING) != 0;
    decision.smallFeature = (view.cullingMask & osg::CullingSet::SMALL_FEATURE_CULLING) != 0;
    decision.smallFeatureSize = view.smallFeature;
    for (int k = 0; k < 4; ++k) decision.pixelSizeVector[k] = view.pixelSizeVector[k];
    decision.lodScale = view.lodScale;
    const bool eightWide = detail::haveEightWide();
    // Without frustum culling no plane is ever tested, and masks stay as they are.
    const uint32_t planeBits = decision.frustum ? (1u << view.numPlanes) - 1 : 0;

    const Record* const records = _records.data();
    const uint16_t* const depth = _depth.data();
    // The mask a record's children are decided with goes to the place after its
    // depth: the last record written at a depth is the parent of whatever the
    // walk reaches at the next depth.
    // Masks keep the bits of the planes only, which are all that decide.
    uint32_t* const masks = cull.isPrimary ? _masks.data() : cull.masks.data();
    masks[0] = view.mask & planeBits;

    // The runs go straight to the vector's storage, which is grown when full.
    if (runs.capacity() < 64) runs.reserve(64);
    runs.resize(runs.capacity());
    Run* out = runs.data();
    Run* outEnd = out + runs.size();

    // One forward pass over the records, a block of eight at a time (see
    // detail::walkBlocks), stopping where the runs' storage runs short.
    static_assert(sizeof(Run) == 2 * sizeof(uint32_t), "a run is a (start, count) pair");
    detail::BlockWalk state = detail::BlockWalk();
    for (;;)
    {
        uint32_t* const pairs = reinterpret_cast<uint32_t*>(out);
        uint32_t* const limit = reinterpret_cast<uint32_t*>(outEnd);
        out = reinterpret_cast<Run*>(
            eightWide ? detail::walkBlocksEightWide(records, n, depth, _blockDepth.data(), masks, decision, planeBits, state,
                                                    pairs, limit)
                      : detail::walkBlocks(records, n, depth, _blockDepth.data(), masks, decision, planeBits, state, pairs,
                                           limit));
        if (state.first >= n) break;
        const size_t used = size_t(out - runs.data());
        runs.resize(2 * runs.size());
        out = runs.data() + used;
        outEnd = runs.data() + runs.size();
    }
    runs.resize(size_t(out - runs.data()));
    cull.lastReached = state.reached;
    cull.lastBlocks = state.blocks;
}

void ClusterCloud::walkWithBudget(const View& view, osg::CullingSet* set, CameraCull& cull, std::vector<Run>& runs)
{
    runs.clear();
    const size_t n = _records.size();
    if (!n) return;
    const Culler<View> culler(view, set);
    const Record* records = _records.data();
    std::vector<uint8_t>& decided = cull.state;
    std::vector<uint32_t>& touched = cull.touched;
    if (decided.size() != n) decided.assign(n, 0);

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
    touched.clear();

    // Decides record `k` under its parent's clipping mask and returns the points
    // it shows while closed; a node the graph's rule would open becomes a candidate.
    auto decide = [&](uint32_t k, unsigned int mask) -> uint64_t {
        const Record& r = records[k];
        float dot;
        touched.push_back(k);
        if (culler.culled(r, mask, dot))
        {
            decided[k] = CULLED;
            return 0;
        }
        if (r.opens < 0.0f)
        {
            decided[k] = IN_VIEW | SHOWN;
            return r.count;
        }
        const float required = requiredRange(r, dot, view.lodScale);
        // Held closed by the budget, a node still shows what it stands for (the
        // rule alone would hide a centroid once the node measures `opens`).
        const bool visible = 0.0f <= required && required < FLT_MAX;
        decided[k] = uint8_t(IN_VIEW | (visible ? SHOWN : 0));
        if (r.opens <= required && required < FLT_MAX && (r.end & CHILD_MASK) > k + 1)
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
        int64_t cost = (r.end & OWN_POINTS_STAY) || !(decided[next.record] & SHOWN) ? 0 : -int64_t(r.count);
        const size_t mark = touched.size();
        for (uint32_t c = next.record + 1, last = r.end & CHILD_MASK; c < last; c = records[c].end & CHILD_MASK)
            cost += int64_t(decide(c, next.mask));
        if (int64_t(total) + cost > int64_t(budget))
        {
            // This opening and every later one stay undone.
            for (size_t k = mark; k < touched.size(); ++k) decided[touched[k]] = 0;
            touched.resize(mark);
            break;
        }
        total = uint64_t(int64_t(total) + cost);
        decided[next.record] |= OPEN;
    }

    // Emitted in drawing order, as the walk without a budget emits: the records
    // in their order, entering only what opened.
    RunSink<Run> sink(runs);
    for (uint32_t i = 0; i < n;)
    {
        const Record& r = records[i];
        const uint8_t state = decided[i];
        const bool open = (state & OPEN) != 0;
        if ((state & IN_VIEW) && (state & SHOWN) && (!open || (r.end & OWN_POINTS_STAY)))
            sink.emit(r.start, i == 0 && rootCut ? uint32_t(budget) : r.count);
        i = open ? i + 1 : r.end & CHILD_MASK;
    }
    sink.finish();
    for (uint32_t k : touched) decided[k] = 0;
}
