// Cull traversals without a graphics context, and cluster trees made by hand.
// Free of gtest so that the benchmarks can use it too.
#ifndef YARLO_TESTS_CULLHARNESS_H
#define YARLO_TESTS_CULLHARNESS_H

#include <yarlo/multiresolution/Cluster>

#include <osg/CullingSet>
#include <osg/Geometry>
#include <osg/Matrix>
#include <osg/PrimitiveSet>
#include <osg/Viewport>
#include <osgUtil/CullVisitor>
#include <osgUtil/RenderStage>
#include <osgUtil/StateGraph>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace yarlo_test {

/// Runs the cull traversal of a viewer's camera on a scene, standalone.
class CullHarness
{
    public:
        /// `visitor` replaces the plain cull visitor, e.g. one that records what it reaches.
        explicit CullHarness(int width = 512, int height = 512, osgUtil::CullVisitor* visitor = 0):
            _visitor(visitor ? visitor : new osgUtil::CullVisitor),
            _stateGraph(new osgUtil::StateGraph),
            _renderStage(new osgUtil::RenderStage),
            _viewport(new osg::Viewport(0, 0, width, height))
        {
            _projection.makePerspective(45.0, double(width) / double(height), 1.0, 100000.0);
            lookAt(osg::Vec3d(0.0, 0.0, 100.0), osg::Vec3d(0.0, 0.0, 0.0));
        }

        void setProjection(const osg::Matrixd& projection) { _projection = projection; }
        /// The camera the cull is for, as a viewer's render stage names it (none by default).
        void setCamera(osg::Camera* camera) { _renderStage->setCamera(camera); }
        void setView(const osg::Matrixd& view) { _view = view; }

        /// Looks at `centre` from `eye`, with y up (z up when looking along y).
        void lookAt(const osg::Vec3d& eye, const osg::Vec3d& centre)
        {
            osg::Vec3d dir = centre - eye;
            osg::Vec3d up = std::fabs(dir.y()) > std::fabs(dir.z()) ? osg::Vec3d(0, 0, 1) : osg::Vec3d(0, 1, 0);
            _view.makeLookAt(eye, centre, up);
        }

        /// Small-feature culling is the toolkit's default; tests that want every
        /// node in view reached switch it off.
        void setSmallFeatureCulling(bool on)
        {
            osg::CullSettings::CullingMode mode = _visitor->getCullingMode();
            if (on) mode |= osg::CullSettings::SMALL_FEATURE_CULLING;
            else mode &= ~osg::CullSettings::SMALL_FEATURE_CULLING;
            _visitor->setCullingMode(mode);
        }

        void cull(osg::Node& scene)
        {
            _visitor->reset();
            _stateGraph->clean();
            _renderStage->reset();
            _visitor->setStateGraph(_stateGraph.get());
            _visitor->setRenderStage(_renderStage.get());
            _renderStage->setViewport(_viewport.get());
            // The viewport goes first: the pixel-size measure is derived from it.
            _visitor->pushViewport(_viewport.get());
            _visitor->pushProjectionMatrix(new osg::RefMatrix(_projection));
            _visitor->pushModelViewMatrix(new osg::RefMatrix(_view), osg::Transform::ABSOLUTE_RF);
            scene.accept(*_visitor);
            _visitor->popModelViewMatrix();
            _visitor->popProjectionMatrix();
            _visitor->popViewport();
        }

        osgUtil::CullVisitor& visitor() { return *_visitor; }

        /// The point lists the last cull left to draw: the first primitive set of
        /// every geometry in the render graph, in the order they were met.
        std::vector<std::vector<unsigned int> > drawnPointLists() const
        {
            std::vector<std::vector<unsigned int> > lists;
            std::vector<const osgUtil::StateGraph*> pending(1, _stateGraph.get());
            while (!pending.empty())
            {
                const osgUtil::StateGraph* graph = pending.back();
                pending.pop_back();
                for (const osg::ref_ptr<osgUtil::RenderLeaf>& leaf : graph->_leaves)
                {
                    const osg::Geometry* geometry = leaf->getDrawable() ? leaf->getDrawable()->asGeometry() : 0;
                    if (!geometry || !geometry->getNumPrimitiveSets()) continue;
                    const osg::DrawElementsUInt* list = dynamic_cast<const osg::DrawElementsUInt*>(geometry->getPrimitiveSet(0));
                    if (list) lists.push_back(std::vector<unsigned int>(list->begin(), list->end()));
                }
                for (const auto& child : graph->_children) pending.push_back(child.second.get());
            }
            return lists;
        }

        /// The size in pixels the cull gives a sphere seen with the current view,
        /// the measure osg::LOD compares with its ranges in PIXEL_SIZE_ON_SCREEN mode.
        float pixelSize(const osg::Vec3f& centre, float radius) const
        {
            const osg::Vec4 perUnit = osg::CullingSet::computePixelSizeVector(*_viewport, _projection, _view);
            return std::fabs(radius / (centre * perUnit));
        }

    private:
        osg::ref_ptr<osgUtil::CullVisitor> _visitor;
        osg::ref_ptr<osgUtil::StateGraph> _stateGraph;
        osg::ref_ptr<osgUtil::RenderStage> _renderStage;
        osg::ref_ptr<osg::Viewport> _viewport;
        osg::Matrixd _projection;
        osg::Matrixd _view;
};

/// The shared geometry's point list as a plain vector (empty when there is none).
inline std::vector<unsigned int> pointList(const osg::Geometry& geometry)
{
    if (geometry.getNumPrimitiveSets() == 0) return std::vector<unsigned int>();
    const osg::DrawElementsUInt* list = dynamic_cast<const osg::DrawElementsUInt*>(geometry.getPrimitiveSet(0));
    if (!list) return std::vector<unsigned int>();
    return std::vector<unsigned int>(list->begin(), list->end());
}

/// A balanced binary cluster tree over `vertices`: every split halves its set at
/// the median of the box's longest axis; leaves hold up to `leafSize` indices and
/// inner clusters none. Built with a work list, like the library's own walks.
inline osg::ref_ptr<yarlo::multiresolution::Cluster> makeBalancedTree(osg::Vec3Array* vertices, unsigned int leafSize)
{
    using yarlo::multiresolution::Cluster;
    std::vector<unsigned int> order(vertices->size());
    for (unsigned int i = 0; i < order.size(); ++i) order[i] = i;

    struct Range { Cluster* cluster; size_t begin, end; };
    osg::ref_ptr<Cluster> root = new Cluster;
    root->setVertexData(vertices);
    std::vector<Range> pending(1, Range{root.get(), 0, order.size()});
    const osg::Vec3Array& v = *vertices;
    while (!pending.empty())
    {
        const Range range = pending.back();
        pending.pop_back();
        if (range.end - range.begin <= leafSize)
        {
            range.cluster->appendIndexDataList(
                std::vector<unsigned int>(order.begin() + range.begin, order.begin() + range.end));
            continue;
        }
        osg::BoundingBox box;
        for (size_t i = range.begin; i < range.end; ++i) box.expandBy(v[order[i]]);
        const osg::Vec3f size = box._max - box._min;
        const int axis = size.x() >= size.y() && size.x() >= size.z() ? 0 : (size.y() >= size.z() ? 1 : 2);
        const size_t middle = (range.begin + range.end) / 2;
        std::nth_element(order.begin() + range.begin, order.begin() + middle, order.begin() + range.end,
                         [&v, axis](unsigned int a, unsigned int b) { return v[a][axis] < v[b][axis]; });
        osg::ref_ptr<Cluster> left = new Cluster, right = new Cluster;
        left->setVertexData(vertices);
        right->setVertexData(vertices);
        range.cluster->addCluster(left.get());
        range.cluster->addCluster(right.get());
        pending.push_back(Range{right.get(), middle, range.end});
        pending.push_back(Range{left.get(), range.begin, middle});
    }
    return root;
}

/// w * h vertices on a grid in the plane z = 0, one unit apart, with
/// vertex (i, j) at (x0 + i, y0 + j).
inline osg::ref_ptr<osg::Vec3Array> makeGrid(unsigned int w, unsigned int h, float x0 = 0.0f, float y0 = 0.0f)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->reserve(w * h);
    for (unsigned int j = 0; j < h; ++j)
        for (unsigned int i = 0; i < w; ++i)
            vertices->push_back(osg::Vec3f(x0 + float(i), y0 + float(j), 0.0f));
    return vertices;
}

/// Hilly terrain over 200 x 200 units with a river valley: `count` random points,
/// and when `colours` is given, a colour per point by height (water, grass, earth, snow).
inline void makeTerrain(unsigned int count, osg::Vec3Array& vertices, osg::Vec4Array* colours)
{
    std::mt19937 random(2024);
    std::uniform_real_distribution<float> ground(0.0f, 200.0f), shade(-0.04f, 0.04f);
    vertices.reserve(vertices.size() + count);
    for (unsigned int k = 0; k < count; ++k)
    {
        const float x = ground(random), y = ground(random);
        const float river = (x - 100.0f - 20.0f * std::sin(y / 30.0f)) / 12.0f;
        const float z = 9.0f * std::sin(x / 23.0f) * std::cos(y / 31.0f) + 4.0f * std::sin((x + 2.0f * y) / 13.0f) +
                        18.0f * std::exp(-((x - 150) * (x - 150) + (y - 60) * (y - 60)) / 900.0f) -
                        6.0f * std::exp(-river * river);
        vertices.push_back(osg::Vec3f(x, y, z));
        const float s = shade(random);  // drawn either way, so the points do not depend on it
        if (!colours) continue;
        const float h = (z + 14.0f) / 40.0f;
        const osg::Vec4 c = h < 0.25f ? osg::Vec4(0.15f, 0.35f, 0.6f, 1) :
                            h < 0.55f ? osg::Vec4(0.25f, 0.55f, 0.2f, 1) :
                            h < 0.8f ? osg::Vec4(0.5f, 0.4f, 0.25f, 1) : osg::Vec4(0.95f, 0.95f, 0.95f, 1);
        colours->push_back(osg::Vec4(c.r() + s, c.g() + s, c.b() + s, 1));
    }
}

} // namespace yarlo_test

#endif
