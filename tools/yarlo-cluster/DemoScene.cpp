/*
 * Builds a synthetic point cloud from closed formulas and one seeded generator. makeDemoPointSet
 * draws a number to pick ground, trees, house or silo, and that sampler draws further numbers to
 * place a point on its surface. The buildings and trees take their base from terrainHeight, the
 * same function the ground points use, so they stand on the terrain. The generator is shared by
 * reference, so adding, dropping or reordering one draw changes the points that follow for the
 * same seed.
 */
#include "DemoScene.h"

#include <cmath>
#include <cstdint>
#include <random>

namespace yarlo_tool {

namespace {

/// Uniform numbers from a fixed generator, independent of the standard
/// library's distributions so the scene is the same everywhere.
class Random
{
    public:
        explicit Random(unsigned int seed): _engine(seed) {}
        // Keeps the top 27 of the engine's 32 bits and divides by 2^27, so the result is at least
        // 0 and stays below 1.
        double unit() { return static_cast<double>(_engine() >> 5) * (1.0 / 134217728.0); }
        double range(double a, double b) { return a + (b - a) * unit(); }
    private:
        std::mt19937 _engine;
};

const double kWidth = 400.0, kDepth = 300.0;

// A Gaussian hill: h at the centre and h/e at distance r, so r is a falloff and not an edge. The
// 38 high hill with r 90 is still about 14 high 90 units out.
double bump(double x, double y, double cx, double cy, double r, double h)
{
    const double dx = (x - cx) / r, dy = (y - cy) / r;
    return h * std::exp(-(dx * dx + dy * dy));
}

double terrainHeight(double x, double y)
{
    double z = bump(x, y, 80, 220, 90, 38) + bump(x, y, 330, 240, 70, 26) + bump(x, y, 250, 60, 110, 14);
    z += 2.2 * std::sin(x * 0.045) * std::cos(y * 0.06) + 0.8 * std::sin(x * 0.17 + y * 0.11);
    z -= bump(x, y, 190, 160, 28, 9);   // the pond's hollow
    return z;
}

const double kPondX = 190, kPondY = 160, kPondR = 30, kPondLevel = -4.2;

struct Tree { double x, y, trunk, crown; };
const Tree kTrees[] = {
    {262, 158, 11, 8.5}, {281, 174, 12, 9.0}, {252, 186, 10, 7.5}, {298, 148, 13, 9.5}, {236, 136, 11, 8.0},
    {310, 190, 12, 8.8}, {128, 92, 10, 7.0}, {112, 112, 11, 8.2}, {142, 122, 10, 7.4}, {56, 128, 12, 9.2},
    {352, 116, 11, 8.4}, {368, 140, 10, 7.2}};

const double kHouseX = 140, kHouseY = 175, kHouseW = 40, kHouseD = 26, kHouseH = 12, kRoofH = 10;
const double kSiloX = 215, kSiloY = 92, kSiloR = 9, kSiloH = 42;

// One height, taken at the centre of the house, serves the whole building, so its walls start
// level even where the ground slopes.
double houseBase() { return terrainHeight(kHouseX, kHouseY); }
double siloBase() { return terrainHeight(kSiloX, kSiloY); }

bool insideFootprint(double x, double y)
{
    if (std::fabs(x - kHouseX) < kHouseW / 2 && std::fabs(y - kHouseY) < kHouseD / 2) return true;
    const double dx = x - kSiloX, dy = y - kSiloY;
    return dx * dx + dy * dy < kSiloR * kSiloR;
}

// Draws a fresh x and y after a hit on a building, which keeps the density even over the remaining
// ground. The footprints cover about 1 % of the area, so repeats are rare.
osg::Vec3 groundPoint(Random& r)
{
    while (true)
    {
        const double x = r.range(0, kWidth), y = r.range(0, kDepth);
        if (insideFootprint(x, y)) continue;
        const double dx = x - kPondX, dy = y - kPondY;
        double z = terrainHeight(x, y);
        if (dx * dx + dy * dy < kPondR * kPondR && z < kPondLevel) z = kPondLevel;
        return osg::Vec3(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z));
    }
}

osg::Vec3 treePoint(Random& r)
{
    // Each tree is equally likely whatever its size. With 12 trees, a draw of 0.5 gives index 6.
    const Tree& t = kTrees[static_cast<size_t>(r.unit() * (sizeof(kTrees) / sizeof(kTrees[0]))) % (sizeof(kTrees) / sizeof(kTrees[0]))];
    const double base = terrainHeight(t.x, t.y);
    const double a = r.range(0, 2 * osg::PI);
    if (r.unit() < 0.12)
    {
        // trunk
        const double z = r.range(0, t.trunk);
        return osg::Vec3(static_cast<float>(t.x + 1.1 * std::cos(a)), static_cast<float>(t.y + 1.1 * std::sin(a)), static_cast<float>(base + z));
    }
    // crown: a slightly squashed sphere, uniform by area
    const double u = r.range(-1, 1), s = std::sqrt(1 - u * u);
    return osg::Vec3(static_cast<float>(t.x + t.crown * s * std::cos(a)), static_cast<float>(t.y + t.crown * s * std::sin(a)),
                     static_cast<float>(base + t.trunk + t.crown * 0.85 * (u + 0.6)));
}

osg::Vec3 housePoint(Random& r)
{
    const double base = houseBase();
    const double w = kHouseW, d = kHouseD, h = kHouseH;
    const double roofSlope = std::sqrt((d / 2) * (d / 2) + kRoofH * kRoofH);
    // The order must match the cases of the switch below: four walls, two roof slopes, two gables.
    const double areas[] = {w * h, w * h, d * h, d * h, w * roofSlope, w * roofSlope, d * kRoofH / 2, d * kRoofH / 2};
    double total = 0;
    for (double a : areas) total += a;
    // Walks the areas until the rest of pick fits in one. A pick of 1000 loses 480 twice and lands
    // with 40 in face 2. Stopping at face 7 keeps rounding from running past the array.
    double pick = r.range(0, total);
    int face = 0;
    while (face < 7 && pick >= areas[face]) pick -= areas[face++];
    const double x0 = kHouseX - w / 2, y0 = kHouseY - d / 2;
    const double u = r.unit(), v = r.unit();
    double x = 0, y = 0, z = 0;
    switch (face)
    {
        case 0: x = x0 + u * w; y = y0; z = v * h; break;
        case 1: x = x0 + u * w; y = y0 + d; z = v * h; break;
        case 2: x = x0; y = y0 + u * d; z = v * h; break;
        case 3: x = x0 + w; y = y0 + u * d; z = v * h; break;
        // v climbs from the eave at height 12 to the ridge at 22 while y moves half the depth
        // inwards.
        case 4: x = x0 + u * w; y = y0 + v * d / 2; z = h + v * kRoofH; break;
        case 5: x = x0 + u * w; y = y0 + d - v * d / 2; z = h + v * kRoofH; break;
        default:
        {
            // gable triangles
            double a = u, b = v;
            // Folds the unit square onto the triangle a + b <= 1 without bunching: 0.8 and 0.6
            // become 0.2 and 0.4, which gives y 172.4 and height 16.
            if (a + b > 1) { a = 1 - a; b = 1 - b; }
            y = y0 + d / 2 + (a - b) * d / 2;
            z = h + (1 - a - b) * kRoofH;
            x = face == 6 ? x0 : x0 + w;
        }
    }
    return osg::Vec3(static_cast<float>(x), static_cast<float>(y), static_cast<float>(base + z));
}

osg::Vec3 siloPoint(Random& r)
{
    const double base = siloBase();
    const double a = r.range(0, 2 * osg::PI);
    // Wall and half-sphere areas set the split: 42 / (42 + 9), or about 82 % of the silo's points,
    // go to the wall.
    const double wall = 2 * osg::PI * kSiloR * kSiloH, dome = 2 * osg::PI * kSiloR * kSiloR;
    if (r.range(0, wall + dome) < wall)
        return osg::Vec3(static_cast<float>(kSiloX + kSiloR * std::cos(a)), static_cast<float>(kSiloY + kSiloR * std::sin(a)),
                         static_cast<float>(base + r.range(0, kSiloH)));
    const double u = r.unit(), s = std::sqrt(1 - u * u);
    return osg::Vec3(static_cast<float>(kSiloX + kSiloR * s * std::cos(a)), static_cast<float>(kSiloY + kSiloR * s * std::sin(a)),
                     static_cast<float>(base + kSiloH + kSiloR * u));
}

} // namespace

osg::ref_ptr<osg::Vec3Array> makeDemoPointSet(unsigned int numPoints, unsigned int seed)
{
    Random r(seed);
    osg::ref_ptr<osg::Vec3Array> points = new osg::Vec3Array;
    points->reserve(numPoints);
    for (unsigned int i = 0; i < numPoints; ++i)
    {
        const double pick = r.unit();
        if (pick < 0.64) points->push_back(groundPoint(r));
        else if (pick < 0.82) points->push_back(treePoint(r));
        else if (pick < 0.93) points->push_back(housePoint(r));
        else points->push_back(siloPoint(r));
    }
    return points;
}

} // namespace yarlo_tool
