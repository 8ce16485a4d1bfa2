#include <yarlo/multiresolution/ClusterCloud>

#include "FreedMemory.h"

#include "ClusterCloudDecide.h"
#include "PointList.h"

#include <osg/CullingSet>
#include <osg/Observer>
#include <osgUtil/CullVisitor>
#include <osgUtil/GLObjectsVisitor>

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
        smallFeature != other.smallFeature || lodScale != other.lodScale || budget != other.budget ||
        walkMode != other.walkMode)
        return false;
    for (int k = 0; k < 4; ++k)
        if (pixelSizeVector[k] != other.pixelSizeVector[k]) return false;
    for (unsigned int p = 0; p < numPlanes; ++p)
        for (int k = 0; k < 4; ++k)
            if (planes[p][k] != other.planes[p][k]) return false;
    return true;
}

// ---------------------------------------------------------------------------
// Geometries beside the child

namespace
{
    /// Gives `own` the arrays of `shared`, which it only reads when `own` uses
    /// buffer objects as `shared` does: they have theirs already.
    void shareArrays(osg::Geometry& own, osg::Geometry& shared)
    {
        if (own.getVertexArray() != shared.getVertexArray()) own.setVertexArray(shared.getVertexArray());
        if (own.getNormalArray() != shared.getNormalArray()) own.setNormalArray(shared.getNormalArray());
        if (own.getColorArray() != shared.getColorArray()) own.setColorArray(shared.getColorArray());
        if (own.getSecondaryColorArray() != shared.getSecondaryColorArray())
            own.setSecondaryColorArray(shared.getSecondaryColorArray());
        if (own.getFogCoordArray() != shared.getFogCoordArray()) own.setFogCoordArray(shared.getFogCoordArray());
        if (own.getTexCoordArrayList() != shared.getTexCoordArrayList())
            own.setTexCoordArrayList(shared.getTexCoordArrayList());
        if (own.getVertexAttribArrayList() != shared.getVertexAttribArrayList())
            own.setVertexAttribArrayList(shared.getVertexAttribArrayList());
    }

    /// An empty geometry to take `shared`'s arrays: no display list, buffer
    /// objects as `shared` uses them.
    osg::Geometry* geometryBeside(osg::Geometry& shared)
    {
        osg::Geometry* geometry = new osg::Geometry;
        geometry->setName(shared.getName());
        geometry->setUseDisplayList(false);
        geometry->setDataVariance(osg::Object::DYNAMIC);
        geometry->setUseVertexBufferObjects(shared.getUseVertexBufferObjects());
        return geometry;
    }
}

struct ClusterCloud::CompileStandIn
{
    explicit CompileStandIn(unsigned int context): contextID(context), next(0) {}

    unsigned int contextID;
    osg::ref_ptr<osg::Geometry> geometry;
    /// The next stand-in in the cloud's list; set before the stand-in is listed.
    CompileStandIn* next;
};

// ---------------------------------------------------------------------------
// Cameras
//
// A camera's state is claimed with compare-exchange on its word, which holds
// a generation above two bits of phase: FREE, CLAIMING (its keys and working
// state are being set) or OWNED. Others read the keys of an owned state as a
// sequence lock reads: the word, the keys, the word again. The state observes
// its cameras, and comes free when one of them is deleted; a camera that is
// culled is alive, so a state in use never comes free under its thread.

struct ClusterCloud::CameraCull : public osg::Observer
{
    enum : uint32_t { FREE = 0, CLAIMING = 1, OWNED = 2, PHASE = 3, GENERATION = 4 };

    /// Who the cull is for.
    struct Key
    {
        const osg::Camera* camera;
        const osg::Camera* root;
        unsigned int contextID;
    };

    explicit CameraCull(bool primary):
        isPrimary(primary),
        next(0),
        haveLastView(false),
        lastReached(0),
        lastBlocks(0),
        numEmitted(0),
        _word(FREE),
        _camera(0),
        _root(0),
        _contextID(0)
    {
    }

    ~CameraCull() override { unwatch(); }

    /// Whether the state is owned for `key`.
    bool holds(const Key& key) const
    {
        const uint32_t word = _word.load(std::memory_order_acquire);
        if ((word & PHASE) != OWNED) return false;
        // claim() stores the keys with release after its CLAIMING word, so a
        // key read here from a claim under way brings that word to the check
        // below. Acquire loads rather than a fence: the same plain loads on
        // x86, and an order ThreadSanitizer can follow.
        const bool same = _camera.load(std::memory_order_acquire) == key.camera &&
                          _root.load(std::memory_order_acquire) == key.root &&
                          _contextID.load(std::memory_order_acquire) == key.contextID;
        return same && _word.load(std::memory_order_relaxed) == word;
    }

    /// Takes a free state for `key`, its working state cleared; false when it
    /// is not free.
    bool claim(const Key& key)
    {
        uint32_t word = _word.load(std::memory_order_relaxed);
        if ((word & PHASE) != FREE ||
            !_word.compare_exchange_strong(word, word | CLAIMING, std::memory_order_acquire, std::memory_order_relaxed))
            return false;
        // The cameras of the last owner tell nothing more once they are unwatched.
        unwatch();
        _camera.store(key.camera, std::memory_order_release);
        _root.store(key.root, std::memory_order_release);
        _contextID.store(key.contextID, std::memory_order_release);
        watch(key.camera, 0);
        if (key.root != key.camera) watch(key.root, 1);
        reset();
        _word.store((word & ~PHASE) + GENERATION + OWNED, std::memory_order_release);
        return true;
    }

    /// Frees an owned state: its camera is gone, or has moved to another.
    void release()
    {
        uint32_t word = _word.load(std::memory_order_relaxed);
        while ((word & PHASE) == OWNED &&
               !_word.compare_exchange_weak(word, (word & ~PHASE) | FREE, std::memory_order_release,
                                            std::memory_order_relaxed))
        {
        }
    }

    void objectDeleted(void*) override { release(); }

    /// Forgets the last list: the next cull walks and fills it.
    void reset()
    {
        haveLastView = false;
        lastRuns.clear();
        numEmitted = 0;
    }

    /// Makes the camera's own geometry draw what `shared` draws, with its own
    /// list first; returns the list. The shared arrays and primitive sets are
    /// only read: each is set up for buffer objects by `shared` already, so
    /// the geometry's setters find nothing to set on them. The state set is
    /// not taken (taking it would change the set's parent list, which another
    /// camera may be changing too); the cull pushes it instead.
    osg::DrawElementsUInt& follow(osg::Geometry& shared)
    {
        const bool buffers = shared.getUseVertexBufferObjects();
        if (!geometry.valid() || geometry->getUseVertexBufferObjects() != buffers)
        {
            // Made anew: switching the buffers of a geometry that holds the
            // shared arrays would switch theirs.
            geometry = geometryBeside(shared);
            list = new osg::DrawElementsUInt(osg::PrimitiveSet::POINTS);
            geometry->addPrimitiveSet(list.get());
            if (osg::BufferObject* elements = list->getBufferObject()) elements->setUsage(GL_DYNAMIC_DRAW_ARB);
            reset();
        }
        osg::Geometry& own = *geometry;
        shareArrays(own, shared);
        const unsigned int sets = shared.getNumPrimitiveSets();
        bool sameSets = own.getNumPrimitiveSets() == std::max(sets, 1u);
        for (unsigned int k = 1; sameSets && k < sets; ++k) sameSets = own.getPrimitiveSet(k) == shared.getPrimitiveSet(k);
        if (!sameSets)
        {
            own.removePrimitiveSet(1, own.getNumPrimitiveSets() - 1);
            for (unsigned int k = 1; k < sets; ++k) own.addPrimitiveSet(shared.getPrimitiveSet(k));
        }
        if (own.getInitialBound() != shared.getInitialBound()) own.setInitialBound(shared.getInitialBound());
        if (own.getComputeBoundingBoxCallback() != shared.getComputeBoundingBoxCallback())
            own.setComputeBoundingBoxCallback(shared.getComputeBoundingBoxCallback());
        if (own.getCullCallback() != shared.getCullCallback()) own.setCullCallback(shared.getCullCallback());
        if (own.getDrawCallback() != shared.getDrawCallback()) own.setDrawCallback(shared.getDrawCallback());
        if (own.getCullingActive() != shared.getCullingActive()) own.setCullingActive(shared.getCullingActive());
        return *list;
    }

    /// Bytes of working storage and of the own list.
    size_t memoryUsage() const
    {
        size_t bytes = (runs.capacity() + lastRuns.capacity()) * sizeof(Run) + state.capacity() +
                       touched.capacity() * sizeof(uint32_t) + stack.capacity() * sizeof(Open) +
                       masks.capacity() * sizeof(uint32_t);
        if (list.valid()) bytes += list->capacity() * sizeof(GLuint);
        return bytes;
    }

    /// Holds the child geometry's list rather than a geometry of its own.
    const bool isPrimary;
    /// The next state in the cloud's list; set before the state is listed.
    CameraCull* next;

    View lastView;
    bool haveLastView;
    std::vector<Run> runs;
    std::vector<Run> lastRuns;
    /// Working storage of the walks (the first camera's stack and masks are the cloud's).
    std::vector<Open> stack;
    std::vector<uint32_t> masks;
    std::vector<uint8_t> state;
    std::vector<uint32_t> touched;
    /// Records the last walk reached, and the blocks of eight they lie in.
    uint32_t lastReached;
    uint32_t lastBlocks;
    unsigned int numEmitted;

    /// A camera's own geometry and its list (for every state but the first).
    osg::ref_ptr<osg::Geometry> geometry;
    osg::ref_ptr<osg::DrawElementsUInt> list;

private:
    void watch(const osg::Camera* camera, int k)
    {
        if (!camera) return;
        _watched[k] = camera->getOrCreateObserverSet();
        _watched[k]->addObserver(this);
    }

    /// Waits, inside the toolkit, for a deletion that is telling this state.
    void unwatch()
    {
        for (osg::ref_ptr<osg::ObserverSet>& set : _watched)
        {
            if (set.valid()) set->removeObserver(this);
            set = 0;
        }
    }

    std::atomic<uint32_t> _word;
    std::atomic<const osg::Camera*> _camera;
    std::atomic<const osg::Camera*> _root;
    std::atomic<unsigned int> _contextID;
    osg::ref_ptr<osg::ObserverSet> _watched[2];
};

ClusterCloud::ClusterCloud():
    _pointBudget(0),
    _walkMode(WALK_AUTOMATIC),
    _primary(new CameraCull(true)),
    _others(0),
    _compiles(0)
{
}

ClusterCloud::~ClusterCloud()
{
    // A large cloud frees its arrays here, and the points with it when no
    // one else holds them, so the memory can go back at once.
    const size_t bytes = _records.capacity() * sizeof(Record) + _indices.capacity() * sizeof(uint32_t);
    for (CameraCull* cull = _others.load(std::memory_order_acquire); cull;)
    {
        CameraCull* next = cull->next;
        delete cull;
        cull = next;
    }
    delete _primary;
    for (CompileStandIn* standIn = _compiles.load(std::memory_order_acquire); standIn;)
    {
        CompileStandIn* next = standIn->next;
        delete standIn;
        standIn = next;
    }
    if (bytes < detail::LARGE_FREE_BYTES) return;
    removeChildren(0, getNumChildren());
    _list = 0;
    _geometry = 0;
    std::vector<Record>().swap(_records);
    std::vector<uint32_t>().swap(_indices);
    detail::giveBackFreedMemory();
}

ClusterCloud::CameraCull& ClusterCloud::cameraCull(osgUtil::CullVisitor& cv)
{
    CameraCull::Key key;
    key.camera = cv.getCurrentRenderBin() ? cv.getCurrentCamera() : 0;
    key.root = cv.getRenderStage() ? cv.getRenderStage()->getCamera() : 0;
    key.contextID = cv.getState() ? cv.getState()->getContextID() : 0;
    if (_primary->holds(key)) return *_primary;
    CameraCull* head = _others.load(std::memory_order_acquire);
    for (CameraCull* cull = head; cull; cull = cull->next)
        if (cull->holds(key))
        {
            // The first camera has gone: this one takes over the child's list,
            // which then keeps showing a camera that is there.
            if (!_primary->claim(key)) return *cull;
            cull->release();
            return *_primary;
        }
    if (_primary->claim(key)) return *_primary;
    for (CameraCull* cull = head; cull; cull = cull->next)
        if (cull->claim(key)) return *cull;
    CameraCull* cull = new CameraCull(false);
    cull->claim(key);
    cull->next = head;
    while (!_others.compare_exchange_weak(cull->next, cull, std::memory_order_release, std::memory_order_acquire))
    {
    }
    return *cull;
}

unsigned int ClusterCloud::getNumPointsEmitted() const
{
    return _primary->numEmitted;
}

void ClusterCloud::setPointBudget(unsigned int budget)
{
    _pointBudget = budget;
}

void ClusterCloud::setWalkMode(WalkMode mode)
{
    // Part of each camera's view: the next cull walks, even for the same view.
    _walkMode = mode;
}

size_t ClusterCloud::getMemoryUsage() const
{
    size_t bytes = _records.capacity() * sizeof(Record) + _indices.capacity() * sizeof(uint32_t) +
                   _stack.capacity() * sizeof(Open) + _top.capacity() * sizeof(TopRecord) +
                   (_depth.capacity() + _blockDepth.capacity()) * sizeof(uint16_t) + _masks.capacity() * sizeof(uint32_t);
    if (_list.valid()) bytes += _list->capacity() * sizeof(GLuint);
    bytes += _primary->memoryUsage();
    for (const CameraCull* cull = _others.load(std::memory_order_acquire); cull; cull = cull->next)
        bytes += sizeof(CameraCull) + cull->memoryUsage();
    return bytes;
}

void ClusterCloud::resizeGLObjectBuffers(unsigned int maxSize)
{
    osg::Group::resizeGLObjectBuffers(maxSize);
    for (CameraCull* cull = _others.load(std::memory_order_acquire); cull; cull = cull->next)
        if (cull->geometry.valid()) cull->geometry->resizeGLObjectBuffers(maxSize);
    for (CompileStandIn* standIn = _compiles.load(std::memory_order_acquire); standIn; standIn = standIn->next)
        if (standIn->geometry.valid()) standIn->geometry->resizeGLObjectBuffers(maxSize);
}

void ClusterCloud::releaseGLObjects(osg::State* state) const
{
    osg::Group::releaseGLObjects(state);
    for (const CameraCull* cull = _others.load(std::memory_order_acquire); cull; cull = cull->next)
        if (cull->geometry.valid()) cull->geometry->releaseGLObjects(state);
    for (const CompileStandIn* standIn = _compiles.load(std::memory_order_acquire); standIn; standIn = standIn->next)
        if (standIn->geometry.valid()) standIn->geometry->releaseGLObjects(state);
}

osg::BoundingSphere ClusterCloud::computeBound() const
{
    return _bound;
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

void ClusterCloud::traverse(osg::NodeVisitor& nv)
{
    osgUtil::CullVisitor* cv = nv.asCullVisitor();
    if (!cv || !_geometry.valid() || _records.empty())
    {
        if (!cv && compileWithoutList(nv)) return;
        osg::Group::traverse(nv);
        return;
    }
    CameraCull& cull = cameraCull(*cv);
    if (cull.isPrimary)
    {
        // A list put in place of ours is filled instead; any other first primitive
        // set is left alone, as the graph's root leaves it.
        osg::PrimitiveSet* first = _geometry->getNumPrimitiveSets() ? _geometry->getPrimitiveSet(0) : 0;
        if (first != _list.get())
        {
            _list = detail::firstPointList(*_geometry);
            cull.reset();
        }
        if (_list.valid()) fill(*cv, cull, *_list, _geometry->getUseVertexBufferObjects());
        osg::Group::traverse(nv);
        return;
    }
    // Another camera: its own list, unless the child holds none to fill.
    if (!detail::firstPointList(*_geometry))
    {
        osg::Group::traverse(nv);
        return;
    }
    osg::DrawElementsUInt& list = cull.follow(*_geometry);
    fill(*cv, cull, list, cull.geometry->getUseVertexBufferObjects());
    for (const osg::ref_ptr<osg::Node>& child : _children)
    {
        if (child != _geometry)
        {
            child->accept(nv);
            continue;
        }
        // The camera's own geometry stands in the child's place, under the child's state.
        if (!nv.validNodeMask(*_geometry)) continue;
        osg::StateSet* stateSet = _geometry->getStateSet();
        if (stateSet) cv->pushStateSet(stateSet);
        cull.geometry->accept(nv);
        if (stateSet) cv->popStateSet();
    }
}

bool ClusterCloud::compileWithoutList(osg::NodeVisitor& nv)
{
    // A pass that switches or releases acts on the child itself.
    const osgUtil::GLObjectsVisitor::Mode compiling = osgUtil::GLObjectsVisitor::COMPILE_DISPLAY_LISTS |
                                                      osgUtil::GLObjectsVisitor::COMPILE_STATE_ATTRIBUTES |
                                                      osgUtil::GLObjectsVisitor::CHECK_BLACK_LISTED_MODES;
    osgUtil::GLObjectsVisitor* compile = dynamic_cast<osgUtil::GLObjectsVisitor*>(&nv);
    if (!compile || !compile->getState() || (compile->getMode() & ~compiling) || !_geometry.valid()) return false;
    const unsigned int contextID = compile->getState()->getContextID();
    CompileStandIn* head = _compiles.load(std::memory_order_acquire);
    CompileStandIn* standIn = head;
    while (standIn && standIn->contextID != contextID) standIn = standIn->next;
    if (!standIn)
    {
        standIn = new CompileStandIn(contextID);
        standIn->next = head;
        while (!_compiles.compare_exchange_weak(standIn->next, standIn, std::memory_order_release,
                                                std::memory_order_acquire))
        {
        }
    }
    // Made anew when the child switches its buffers, as a camera's geometry is.
    if (!standIn->geometry.valid() ||
        standIn->geometry->getUseVertexBufferObjects() != _geometry->getUseVertexBufferObjects())
        standIn->geometry = geometryBeside(*_geometry);
    shareArrays(*standIn->geometry, *_geometry);
    for (const osg::ref_ptr<osg::Node>& child : _children)
    {
        if (child != _geometry)
        {
            child->accept(nv);
            continue;
        }
        if (!nv.validNodeMask(*_geometry)) continue;
        if (osg::StateSet* stateSet = _geometry->getStateSet()) compile->apply(*stateSet);
        standIn->geometry->accept(nv);
    }
    return true;
}

void ClusterCloud::fill(osgUtil::CullVisitor& cv, CameraCull& cull, osg::DrawElementsUInt& list, bool useBufferObjects)
{
    osg::CullingSet& set = cv.getCurrentCullingSet();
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
    view.lodScale = cv.getLODScale();
    view.budget = _pointBudget;
    view.walkMode = _walkMode;
    // Shadow occluders are in the culling set, out of sight: let it decide.
    const bool occluders = (view.cullingMask & osg::CullingSet::SHADOW_OCCLUSION_CULLING) &&
                           !cv.getOccluderList().empty();
    // Someone else's change to the list is noticed by its length only.
    const bool ours = list.size() == cull.numEmitted;
    if (ours && cull.haveLastView && !occluders && view == cull.lastView) return;

    if (!cull.isPrimary)
    {
        // Working storage of the first camera's sizes.
        if (cull.stack.size() != _stack.size()) cull.stack.resize(_stack.size());
        if (cull.masks.size() != _masks.size()) cull.masks.resize(_masks.size());
    }
    std::vector<Run>& runs = cull.runs;
    // A budget the view does not reach changes nothing.
    // A block of eight records costs about as much as walking four
    // records one by one (and reads four times the memory of one): the
    // way the last cull would have found cheaper is taken for this one.
    const bool dense = view.walkMode == WALK_IN_BLOCKS ||
                       (view.walkMode == WALK_AUTOMATIC && cull.lastBlocks &&
                        cull.lastReached >= 4 * uint64_t(cull.lastBlocks));
    if (dense && !occluders && view.numPlanes <= detail::DECIDED_PLANES && !_depth.empty())
        walkDecided(view, cull, runs);
    else walk(view, occluders ? &set : 0, cull, runs);
    if (view.budget && countOf(runs) > view.budget) walkWithBudget(view, occluders ? &set : 0, cull, runs);
    const bool same = ours && runs.size() == cull.lastRuns.size() &&
                      std::equal(runs.begin(), runs.end(), cull.lastRuns.begin(), [](const Run& a, const Run& b) {
                          return a.start == b.start && a.count == b.count;
                      });
    if (!same)
    {
        // Sized once (a list that grows is filled with zeros only where it
        // grows), then copied run by run. Most runs are a few indices, which
        // go as one fixed copy of SHORT_RUN into the slack past the list's
        // end (and read from the padding past the array's).
        const size_t total = size_t(countOf(runs));
        list.resize(total + SHORT_RUN);
        GLuint* out = &list.front();
        const uint32_t* indices = _indices.data();
        for (const Run& run : runs)
        {
            if (run.count <= SHORT_RUN) std::memcpy(out, indices + run.start, SHORT_RUN * sizeof(uint32_t));
            else std::memcpy(out, indices + run.start, run.count * sizeof(uint32_t));
            out += run.count;
        }
        list.resize(total);
        cull.numEmitted = unsigned(list.size());
        // Only the element buffer goes up again; the vertices stay where they are.
        if (useBufferObjects) list.dirty();
        runs.swap(cull.lastRuns);
    }
    cull.lastView = view;
    cull.haveLastView = true;
}
