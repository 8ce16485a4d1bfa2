// Real frames of what makes a point-cloud picture readable: point sizes that
// follow distance, and eye-dome lighting.
#include "FrameHarness.h"
#include "PointSize.h"

#include <osg/Geometry>
#include <osg/Point>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using yarlo_test::FrameHarness;
using yarlo_test::PixelSet;

namespace {

#define SKIP_WITHOUT_FRAMES(harness) \
    if (!(harness).unavailableReason().empty()) GTEST_SKIP() << (harness).unavailableReason()

/// Width and height of the box around the lit pixels with x in [x0, x1).
std::pair<int, int> extent(const PixelSet& lit, int x0, int x1)
{
    int left = x1, right = x0 - 1, bottom = 1 << 30, top = -1;
    for (const std::pair<int, int>& p : lit)
        if (p.first >= x0 && p.first < x1)
        {
            left = std::min(left, p.first); right = std::max(right, p.first);
            bottom = std::min(bottom, p.second); top = std::max(top, p.second);
        }
    return std::make_pair(right - left + 1, top - bottom + 1);
}

TEST(PointSizeFrame, AttenuationDrawsNearPointsLargerAndFarOnesSmaller)
{
    const int width = 128, height = 64;
    FrameHarness harness(width, height);
    SKIP_WITHOUT_FRAMES(harness);
    const double fovy = 40.0, aspect = double(width) / height;
    harness.camera().setProjectionMatrixAsPerspective(fovy, aspect, 1.0, 100.0);
    const double tanX = std::tan(osg::DegreesToRadians(fovy / 2)) * aspect;

    // One point at half the reference distance on the left, one at twice it on the right.
    const double reference = 10.0, nearDepth = reference / 2, farDepth = reference * 2;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back(osg::Vec3(-0.5 * nearDepth * tanX, 0, -nearDepth));
    vertices->push_back(osg::Vec3(0.5 * farDepth * tanX, 0, -farDepth));
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    osg::ref_ptr<osg::Vec4Array> white = new osg::Vec4Array;
    white->push_back(osg::Vec4(1, 1, 1, 1));
    geometry->setColorArray(white.get(), osg::Array::BIND_OVERALL);
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_POINTS, 0, 2));
    geometry->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    harness.setScene(geometry.get());

    const float size = 4.0f;
    struct Case { const char* what; osg::ref_ptr<osg::Point> point; int nearWidth, farWidth; };
    const Case cases[] = {
        {"fixed size", new osg::Point(size), 4, 4},
        {"attenuated", yarlo_tool::distanceAttenuatedPoint(size, reference), 8, 2},
        // Twice as near would be 16 pixels: held at four times the size.
        {"attenuated, clamped", yarlo_tool::distanceAttenuatedPoint(size, reference * 4), 16, 8},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        geometry->getOrCreateStateSet()->setAttributeAndModes(c.point.get());
        harness.frame();
        const PixelSet lit = harness.litPixels();
        const std::pair<int, int> nearBox = extent(lit, 0, width / 2), farBox = extent(lit, width / 2, width);
        // Off the axis a point's eye distance is a little more than its depth: allow a pixel.
        EXPECT_NEAR(nearBox.first, c.nearWidth, 1);
        EXPECT_NEAR(nearBox.second, c.nearWidth, 1);
        EXPECT_NEAR(farBox.first, c.farWidth, 1);
        EXPECT_NEAR(farBox.second, c.farWidth, 1);
    }
}

} // namespace
