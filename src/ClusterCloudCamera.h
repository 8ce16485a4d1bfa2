/* -*-c++-*- libyarlomultiresolution, private to the library: one camera's cull state of a ClusterCloud */
#ifndef YARLO_MULTIRESOLUTION_CLUSTER_CLOUD_CAMERA_H
#define YARLO_MULTIRESOLUTION_CLUSTER_CLOUD_CAMERA_H 1

#include <yarlo/multiresolution/ClusterCloud>

#include <osg/Camera>
#include <osg/Geometry>
#include <osg/Observer>
#include <osg/PrimitiveSet>

#include <atomic>
#include <cstdint>
#include <vector>

namespace yarlo {
namespace multiresolution {
namespace detail {

/// Gives `own` the arrays of `shared`, which it only reads when `own` uses
/// buffer objects as `shared` does: they have theirs already.
void shareArrays(osg::Geometry& own, osg::Geometry& shared);

/// An empty geometry to take `shared`'s arrays: no display list, buffer
/// objects as `shared` uses them.
osg::Geometry* geometryBeside(osg::Geometry& shared);

/// The indices the runs copy.
template <class Run>
inline uint64_t countOf(const std::vector<Run>& runs)
{
    uint64_t total = 0;
    for (const Run& run : runs) total += run.count;
    return total;
}

} // namespace detail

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
            geometry = detail::geometryBeside(shared);
            list = new osg::DrawElementsUInt(osg::PrimitiveSet::POINTS);
            geometry->addPrimitiveSet(list.get());
            if (osg::BufferObject* elements = list->getBufferObject()) elements->setUsage(GL_DYNAMIC_DRAW_ARB);
            reset();
        }
        osg::Geometry& own = *geometry;
        detail::shareArrays(own, shared);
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

} // namespace multiresolution
} // namespace yarlo

#endif
