#include <yarlo/multiresolution/ClusterCloud>

#include "ClusterCloudCamera.h"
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
using namespace yarlo::multiresolution::detail;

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

/// Gives `own` the arrays of `shared`, which it only reads when `own` uses
/// buffer objects as `shared` does: they have theirs already.
void detail::shareArrays(osg::Geometry& own, osg::Geometry& shared)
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
osg::Geometry* detail::geometryBeside(osg::Geometry& shared)
{
    osg::Geometry* geometry = new osg::Geometry;
    geometry->setName(shared.getName());
    geometry->setUseDisplayList(false);
    geometry->setDataVariance(osg::Object::DYNAMIC);
    geometry->setUseVertexBufferObjects(shared.getUseVertexBufferObjects());
    return geometry;
}

struct ClusterCloud::CompileStandIn
{
    explicit CompileStandIn(unsigned int context): contextID(context), next(0) {}

    unsigned int contextID;
    osg::ref_ptr<osg::Geometry> geometry;
    /// The next stand-in in the cloud's list; set before the stand-in is listed.
    CompileStandIn* next;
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
