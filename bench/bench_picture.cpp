// What the tool's picture options cost in a real frame: a million points drawn
// offscreen at 1024 x 768 with a fixed point size (the yardstick), with
// distance attenuation, with eye-dome lighting, and with both. The four are
// drawn in turn within every iteration, so a busy machine slows all alike;
// the counters are medians in milliseconds and ratios to the yardstick.
#include "FrameHarness.h"
#include "PointSize.h"

#include <yarlo/multiresolution/EyeDomeLighting>

#include <osg/Geometry>
#include <osg/Point>
#include <osg/Timer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

const int WIDTH = 1024, HEIGHT = 768;

double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

/// A million points on a rolling 200 x 200 terrain, coloured by height.
osg::ref_ptr<osg::Geometry> terrain()
{
    std::mt19937 random(7);
    std::uniform_real_distribution<float> across(0.0f, 200.0f);
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array;
    for (int i = 0; i < 1000000; ++i)
    {
        const float x = across(random), y = across(random);
        const float z = 12.0f * std::sin(x / 23.0f) * std::cos(y / 31.0f);
        vertices->push_back(osg::Vec3(x, y, z));
        const float t = (z + 12.0f) / 24.0f;
        colours->push_back(osg::Vec4(0.2f + 0.7f * t, 0.5f, 0.9f - 0.7f * t, 1.0f));
    }
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->setColorArray(colours.get(), osg::Array::BIND_PER_VERTEX);
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_POINTS, 0, static_cast<int>(vertices->size())));
    geometry->setUseDisplayList(false);
    geometry->setUseVertexBufferObjects(true);
    geometry->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    return geometry;
}

void BM_PictureOptionsInTurn(benchmark::State& state)
{
    yarlo_test::FrameHarness harness(WIDTH, HEIGHT);
    if (!harness.unavailableReason().empty())
    {
        state.SkipWithError(harness.unavailableReason().c_str());
        return;
    }
    const osg::Vec3d eye(-60, -80, 90), centre(100, 100, 0);
    const double distance = (centre - eye).length();
    harness.camera().setProjectionMatrixAsPerspective(30.0, double(WIDTH) / HEIGHT, 10.0, 1000.0);
    harness.camera().setViewMatrixAsLookAt(eye, centre, osg::Vec3d(0, 0, 1));

    osg::ref_ptr<osg::Geometry> points = terrain();
    osg::ref_ptr<osg::Point> fixed = new osg::Point(2.0f);
    osg::ref_ptr<osg::Point> attenuated = yarlo_tool::distanceAttenuatedPoint(2.0f, distance);
    osg::ref_ptr<yarlo::multiresolution::EyeDomeLighting> edl = new yarlo::multiresolution::EyeDomeLighting;
    edl->addChild(points.get());

    struct Variant { osg::Point* point; osg::Node* scene; };
    const Variant variants[4] = {{fixed.get(), points.get()}, {attenuated.get(), points.get()},
                                 {fixed.get(), edl.get()}, {attenuated.get(), edl.get()}};
    auto draw = [&](const Variant& v) {
        points->getOrCreateStateSet()->setAttributeAndModes(v.point);
        harness.setScene(v.scene);
        const osg::Timer_t start = osg::Timer::instance()->tick();
        harness.frame();
        return osg::Timer::instance()->delta_m(start, osg::Timer::instance()->tick());
    };
    // The first frame of each uploads buffers and compiles the shader.
    for (const Variant& v : variants) draw(v);
    std::vector<double> ms[4];
    for (auto _ : state)
        for (int k = 0; k < 4; ++k) ms[k].push_back(draw(variants[k]));
    const double yardstick = median(ms[0]);
    state.counters["fixed_ms"] = yardstick;
    state.counters["attenuated_ms"] = median(ms[1]);
    state.counters["edl_ms"] = median(ms[2]);
    state.counters["both_ms"] = median(ms[3]);
    state.counters["attenuated_x"] = median(ms[1]) / yardstick;
    state.counters["edl_x"] = median(ms[2]) / yardstick;
    state.counters["both_x"] = median(ms[3]) / yardstick;
}
BENCHMARK(BM_PictureOptionsInTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

} // namespace

BENCHMARK_MAIN();
