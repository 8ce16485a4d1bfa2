// Real frames of what makes a point-cloud picture readable: point sizes that
// follow distance, and eye-dome lighting.
#include "FrameHarness.h"
#include "PointSize.h"

#include <yarlo/multiresolution/EyeDomeLighting>

#include <osg/Geometry>
#include <osg/Point>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

using yarlo_test::FrameHarness;
using yarlo_test::PixelSet;
using yarlo::multiresolution::EyeDomeLighting;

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

//------------------------------------------------------------------------------
// Eye-dome lighting

/// A quad facing the eye at `depth` (looking down -z), `halfWidth` x `halfHeight`, of one grey.
osg::ref_ptr<osg::Geometry> facingQuad(double depth, double halfWidth, double halfHeight, float grey)
{
    osg::ref_ptr<osg::Geometry> quad = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> corners = new osg::Vec3Array;
    const float z = static_cast<float>(-depth), w = static_cast<float>(halfWidth), h = static_cast<float>(halfHeight);
    corners->push_back(osg::Vec3(-w, -h, z));
    corners->push_back(osg::Vec3(w, -h, z));
    corners->push_back(osg::Vec3(w, h, z));
    corners->push_back(osg::Vec3(-w, h, z));
    quad->setVertexArray(corners.get());
    osg::ref_ptr<osg::Vec4Array> colour = new osg::Vec4Array;
    colour->push_back(osg::Vec4(grey, grey, grey, 1));
    quad->setColorArray(colour.get(), osg::Array::BIND_OVERALL);
    quad->addPrimitiveSet(new osg::DrawArrays(GL_QUADS, 0, 4));
    quad->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    return quad;
}

/// A small plane in front of a large one that fills the view, each facing the
/// eye: one depth step along the small plane's outline, flat everywhere else.
/// The view is a W x H viewport away from the window's corner, as in a split
/// screen, and only its pixels are looked at.
class EyeDomeFrame : public ::testing::Test
{
    protected:
        static const int W = 160, H = 120, X0 = 40, Y0 = 30;

        EyeDomeFrame(): _harness(W + X0 + 10, H + Y0 + 10) {}

        void SetUp() override
        {
            if (!_harness.unavailableReason().empty()) GTEST_SKIP() << _harness.unavailableReason();
            _harness.camera().setViewport(new osg::Viewport(X0, Y0, W, H));
            perspective(1.0, 100.0, false);
        }

        void perspective(double zNear, double zFar, bool computeNearFar)
        {
            _harness.camera().setProjectionMatrixAsPerspective(40.0, double(W) / H, zNear, zFar);
            _harness.camera().setComputeNearFarMode(computeNearFar ? osg::CullSettings::COMPUTE_NEAR_FAR_USING_BOUNDING_VOLUMES
                                                                   : osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
        }

        /// The scene at these depths; the near plane covers the middle of the view.
        osg::ref_ptr<osg::Group> planes(double nearDepth, double farDepth)
        {
            osg::ref_ptr<osg::Group> scene = new osg::Group;
            scene->addChild(facingQuad(farDepth, farDepth, farDepth, 0.5f));
            scene->addChild(facingQuad(nearDepth, 0.2 * nearDepth, 0.15 * nearDepth, 0.8f));
            return scene;
        }

        /// One frame of `scene`, the viewport's RGB bytes row by row.
        std::vector<unsigned char> draw(osg::Node* scene)
        {
            _harness.setScene(scene);
            _harness.frame();
            std::vector<unsigned char> rgb;
            for (int y = Y0; y < Y0 + H; ++y)
                for (int x = X0; x < X0 + W; ++x)
                    rgb.insert(rgb.end(), _harness.image().data(x, y), _harness.image().data(x, y) + 3);
            return rgb;
        }

        static osg::ref_ptr<EyeDomeLighting> shaded(osg::Node* scene, float strength)
        {
            osg::ref_ptr<EyeDomeLighting> edl = new EyeDomeLighting;
            edl->setStrength(strength);
            edl->addChild(scene);
            return edl;
        }

        /// Pixels of the near plane in `plain`: the brighter grey.
        static std::vector<bool> nearMask(const std::vector<unsigned char>& plain)
        {
            std::vector<bool> mask(W * H);
            for (int i = 0; i < W * H; ++i) mask[i] = plain[3 * i] > 160;
            return mask;
        }

        /// Chessboard distance in pixels from pixel i to the outline between the planes.
        static int distanceToOutline(const std::vector<bool>& mask, int i)
        {
            const int x = i % W, y = i / W;
            for (int r = 1; r < 8; ++r)
                for (int dy = -r; dy <= r; ++dy)
                    for (int dx = -r; dx <= r; ++dx)
                    {
                        const int u = x + dx, v = y + dy;
                        if (u >= 0 && v >= 0 && u < W && v < H && mask[v * W + u] != mask[i]) return r;
                    }
            return 8;
        }

        FrameHarness _harness;
};

TEST_F(EyeDomeFrame, DarkensTheFarSideOfAnOutlineAndLeavesFlatPlanesAlone)
{
    osg::ref_ptr<osg::Group> scene = planes(10.0, 20.0);
    for (const bool orthographic : {false, true})
    {
        SCOPED_TRACE(orthographic ? "orthographic" : "perspective");
        // Both show the near plane over about a sixth of the view.
        if (orthographic) _harness.camera().setProjectionMatrixAsOrtho(-5, 5, -3.75, 3.75, 1, 100);
        const std::vector<unsigned char> plain = draw(scene.get());
        const std::vector<bool> nearPlane = nearMask(plain);
        const size_t nearPixels = std::count(nearPlane.begin(), nearPlane.end(), true);
        ASSERT_GT(nearPixels, size_t(W * H / 8));
        ASSERT_LT(nearPixels, size_t(W * H / 2));

        const std::vector<unsigned char> lit = draw(shaded(scene.get(), 1.0f).get());
        size_t darkened = 0, darkOutline = 0, outline = 0;
        for (int i = 0; i < W * H; ++i)
        {
            const int d = distanceToOutline(nearPlane, i);
            for (int k = 0; k < 3; ++k) ASSERT_LE(lit[3 * i + k], plain[3 * i + k]) << "pixel " << i << " got brighter";
            if (lit[3 * i] != plain[3 * i]) ++darkened;
            if (nearPlane[i] || d > 2)
            {
                // The nearer side of the step, and both planes away from it: unchanged to the last bit.
                ASSERT_EQ(lit[3 * i], plain[3 * i]) << "pixel " << i % W << ", " << i / W << (nearPlane[i] ? " (near plane)" : "");
            }
            else if (d == 1)
            {
                ++outline;
                if (lit[3 * i] < plain[3 * i] / 4) ++darkOutline;
            }
        }
        // The far plane's ring of pixels touching the near one is dark all round
        // (its corners see fewer nearer neighbours but still a doubling of depth).
        EXPECT_GT(outline, size_t(200));
        EXPECT_EQ(darkOutline, outline);
        EXPECT_GE(darkened, outline);

        // Strength 0 is no shading at all.
        EXPECT_EQ(draw(shaded(scene.get(), 0.0f).get()), plain);
    }
}

TEST_F(EyeDomeFrame, ShadeFollowsEyeDepthWhateverTheNearAndFarPlanes)
{
    // A small step and a light touch give shades between black and white, which
    // a shader that took window depth for distance would get wrong as soon as
    // the planes move.
    osg::ref_ptr<osg::Group> scene = planes(19.5, 20.0);
    const std::vector<unsigned char> plain = draw(scene.get());
    osg::ref_ptr<EyeDomeLighting> edl = shaded(scene.get(), 0.1f);
    const std::vector<unsigned char> reference = draw(edl.get());
    size_t between = 0;
    for (size_t i = 0; i < reference.size(); i += 3)
        if (reference[i] < plain[i] * 0.95 && reference[i] > plain[i] * 0.3) ++between;
    EXPECT_GT(between, size_t(200)) << "the fixture should give grey outlines";

    struct Planes { const char* what; double zNear, zFar; bool computed; };
    const Planes cases[] = {
        {"close planes", 15.0, 25.0, false},
        {"far apart", 0.05, 5000.0, false},
        {"computed by the cull", 0.001, 1e6, true},
    };
    for (const Planes& c : cases)
    {
        SCOPED_TRACE(c.what);
        perspective(c.zNear, c.zFar, c.computed);
        const std::vector<unsigned char> other = draw(edl.get());
        int worst = 0;
        for (size_t i = 0; i < other.size(); ++i) worst = std::max(worst, std::abs(int(other[i]) - int(reference[i])));
        EXPECT_LE(worst, 3) << "largest difference in a channel, of 255";
    }
}

} // namespace
