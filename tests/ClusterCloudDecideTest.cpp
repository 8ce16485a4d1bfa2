// The cloud's block decisions: eight records at once against one at a time.
#include "ClusterCloudDecide.h"

#include <gtest/gtest.h>

#include <osg/Polytope>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace yarlo::multiresolution;

namespace {

/// Floats as the flattened copy holds them, with a share of the values that
/// round, compare or divide unusually: zeros of both signs, subnormals,
/// infinities, NaN, the largest float.
float oddOr(std::mt19937& random, float usual)
{
    static const float odd[] = {0.0f, -0.0f, 1e-40f, -1e-40f, FLT_MAX, -FLT_MAX, std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), 1.0f, -1.0f};
    std::uniform_int_distribution<int> pick(0, 99);
    if (pick(random) < 6) return odd[pick(random) % (sizeof(odd) / sizeof(odd[0]))];
    return usual;
}

ClusterCloud::Record randomRecord(std::mt19937& random)
{
    std::uniform_real_distribution<float> position(-300.0f, 300.0f), size(0.0f, 80.0f), opening(-2.0f, 40.0f);
    std::uniform_int_distribution<uint32_t> any;
    ClusterCloud::Record r;
    for (float& c : r.center) c = oddOr(random, position(random));
    r.radius = oddOr(random, size(random));
    // Leaves (negative), inner nodes, and nodes at the edge of opening.
    r.opens = oddOr(random, opening(random));
    r.end = any(random);
    r.start = any(random) >> 2;
    r.count = any(random) >> 4;
    return r;
}

/// A view as a cull gives it: a real frustum's planes (sides, and near and far
/// when there are six), or planes of any direction; pixel-size vectors of the
/// same kinds; LOD scales of 0, 1 and others.
detail::DecisionView randomView(std::mt19937& random)
{
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    detail::DecisionView view;
    view.numPlanes = unsigned(unit(random) * 7) % 7;
    if (unit(random) < 0.5)
    {
        osg::Matrixd projection, look;
        projection.makePerspective(20.0 + 70.0 * unit(random), 0.5 + unit(random), 0.5, 5000.0);
        look.makeLookAt(osg::Vec3d(unit(random), unit(random), unit(random)) * 400.0 - osg::Vec3d(200, 200, 200),
                        osg::Vec3d(0, 0, 0), osg::Vec3d(0, 0, 1));
        osg::Polytope frustum;
        frustum.setToUnitFrustum(true, true);
        frustum.transformProvidingInverse(look * projection);
        for (unsigned int p = 0; p < view.numPlanes; ++p)
            for (int k = 0; k < 4; ++k) view.planes[p][k] = frustum.getPlaneList()[p][k];
    }
    else
    {
        for (unsigned int p = 0; p < view.numPlanes; ++p)
        {
            osg::Vec3d normal(unit(random) - 0.5, unit(random) - 0.5, unit(random) - 0.5);
            normal.normalize();
            for (int k = 0; k < 3; ++k) view.planes[p][k] = normal[k];
            view.planes[p][3] = (unit(random) - 0.5) * 600.0;
        }
    }
    view.frustum = true;
    view.smallFeature = unit(random) < 0.7;
    view.smallFeatureSize = float(unit(random) * 4.0);
    for (int k = 0; k < 3; ++k) view.pixelSizeVector[k] = float((unit(random) - 0.5) * 0.01);
    view.pixelSizeVector[3] = float(unit(random) * 2.0);
    const double scale = unit(random);
    view.lodScale = scale < 0.2 ? 0.0f : scale < 0.5 ? 1.0f : float(0.3 + 3.0 * unit(random));
    return view;
}

/// A block whose plane distances cancel: every centre is (X, Y, Z + o) with X
/// and Y large powers of two, Z a smaller one and o a small offset, and every
/// plane has unit coefficients and the offset that cancels X, Y and Z exactly.
/// The distance is then about one o, and what rounding the sums leave of it
/// depends on their order: every change of the order (or a fused multiply-add)
/// changes a decision near the edge, where the radii are put.
void makeCancelling(std::mt19937& random, detail::DecisionView& view, ClusterCloud::Record* records)
{
    std::uniform_int_distribution<int> large(30, 60), smaller(8, 20), offset(-200, 200), jitter(-1, 1), sign(0, 1);
    auto unit = [&] { return sign(random) ? 1.0 : -1.0; };
    const double x = unit() * std::ldexp(1.0, large(random)), y = unit() * std::ldexp(1.0, large(random));
    const double z = unit() * std::ldexp(1.0, smaller(random));
    for (unsigned int p = 0; p < view.numPlanes; ++p)
    {
        for (int k = 0; k < 3; ++k) view.planes[p][k] = unit();
        view.planes[p][3] = -(view.planes[p][0] * x + view.planes[p][1] * y + view.planes[p][2] * z);
    }
    for (int k = 0; k < 3; ++k) view.pixelSizeVector[k] = float(unit());
    view.pixelSizeVector[3] = -float(view.pixelSizeVector[0] * x + view.pixelSizeVector[1] * y);
    for (int k = 0; k < 8; ++k)
    {
        const int o = offset(random);
        records[k].center[0] = float(x);
        records[k].center[1] = float(y);
        records[k].center[2] = float(z + o);
        records[k].radius = float(std::abs(o) + jitter(random));
    }
}

TEST(ClusterCloudDecisions, EightAtOnceAreOneAtATimeBitForBit)
{
    if (!detail::haveEightWide()) GTEST_SKIP() << "no AVX2 here, or built without the eight-wide path: only the one-at-a-time path runs";
    std::mt19937 random(77);
    size_t differing = 0, culled = 0, shown = 0, opened = 0, crossing = 0;
    for (int round = 0; round < 20000; ++round)
    {
        detail::DecisionView view = randomView(random);
        ClusterCloud::Record records[8];
        // Every third block cancels.
        for (ClusterCloud::Record& r : records) r = randomRecord(random);
        if (round % 3 == 2) makeCancelling(random, view, records);
        // Every subset of the planes happens, the empty one and all of them most.
        const uint32_t all = (1u << view.numPlanes) - 1;
        const uint32_t planes = round % 4 == 0 ? 0u : round % 4 == 1 ? all : uint32_t(random()) & all;
        detail::DecisionBlock one, eight;
        std::memset(&one, 0xab, sizeof one);
        std::memset(&eight, 0xcd, sizeof eight);
        detail::decideBlock(records, 8, view, planes, one);
        detail::decideBlockEightWide(records, view, planes, eight);
        if (std::memcmp(&one, &eight, sizeof one) != 0 && ++differing <= 5)
        {
            for (int k = 0; k < 8; ++k)
                ADD_FAILURE() << "round " << round << " record " << k << ": word " << std::hex << one.words[k] << " against "
                              << eight.words[k] << ", end " << one.end[k] << " / " << eight.end[k] << ", start "
                              << one.start[k] << " / " << eight.start[k] << ", stop " << one.stop[k] << " / " << eight.stop[k];
        }
        for (uint32_t word : one.words)
        {
            culled += (word & (detail::SMALL_CULLED | detail::PLANE_BITS)) != 0;
            shown += (word & detail::SHOWS) != 0;
            opened += (word & detail::OPENS) != 0;
            crossing += planes && ((detail::inside(word) | detail::outside(word)) & planes) != planes;
        }
    }
    EXPECT_EQ(differing, 0u);
    // Every outcome must be common, or the comparison proves little.
    const size_t decided = 20000 * 8;
    for (size_t count : {culled, shown, opened, crossing})
    {
        EXPECT_GT(count, decided / 20);
        EXPECT_LT(count, decided - decided / 20);
    }
}

// The whole pass over a block, eight at once against one at a time, carried on
// over the blocks of random subtrees as the walk carries it: the pairs shown,
// the furthest closed end, the records reached and every clipping mask left
// by depth must agree after each block.
TEST(ClusterCloudDecisions, PassOverEightIsOneAtATime)
{
    if (!detail::haveEightWide()) GTEST_SKIP() << "no AVX2 here, or built without the eight-wide path: only the one-at-a-time path runs";
    std::mt19937 random(4321);
    const uint32_t n = 64;
    size_t differing = 0, shown = 0, reached = 0, planeBlocks = 0;
    for (int round = 0; round < 3000; ++round)
    {
        // Depths in depth-first order: a record's children follow it, one deeper.
        std::vector<uint16_t> depth(n);
        for (uint32_t k = 1; k < n; ++k)
            depth[k] = uint16_t(std::uniform_int_distribution<int>(1, depth[k - 1] + 1)(random));
        std::vector<ClusterCloud::Record> records(n);
        uint16_t deepest = 0;
        for (uint32_t k = 0; k < n; ++k)
        {
            ClusterCloud::Record& r = records[k];
            r = randomRecord(random);
            uint32_t end = k + 1;
            while (end < n && depth[end] > depth[k]) ++end;
            r.end = end | (random() % 2 ? ClusterCloud::OWN_POINTS_STAY : 0u);
            r.count = uint32_t(random() % 20);
            deepest = std::max(deepest, depth[k]);
        }
        detail::DecisionView view = randomView(random);
        if (round % 3 == 2) makeCancelling(random, view, records.data() + 8 * (random() % 8));
        const uint32_t all = (1u << view.numPlanes) - 1;
        std::vector<uint32_t> masksOne(deepest + 2), masksEight;
        for (uint32_t& m : masksOne) m = uint32_t(random()) & all;
        masksEight = masksOne;
        uint32_t reachOne = 0, reachEight = 0, reachedOne = 0, reachedEight = 0;
        for (uint32_t first = 0; first < n && !differing; first += 8)
        {
            // Mostly the planes the walk would pass on; now and then none, or any.
            const uint32_t choice = random() % 4;
            const uint32_t planes = choice == 0 ? 0u : choice == 1 ? uint32_t(random()) & all : masksOne[depth[first]] & all;
            planeBlocks += planes != 0;
            uint32_t one[16], eight[24];
            std::memset(eight, 0xee, sizeof eight);
            uint32_t* oneEnd = detail::passBlock(records.data(), first, 8, depth.data(), masksOne.data(), view, planes,
                                                 reachOne, reachedOne, one);
            uint32_t* eightEnd = detail::passBlockEightWide(records.data(), first, depth.data(), masksEight.data(), view,
                                                            planes, reachEight, reachedEight, eight);
            const std::vector<uint32_t> pairsOne(one, oneEnd), pairsEight(eight, eightEnd);
            shown += pairsOne.size() / 2;
            if (pairsOne != pairsEight || reachOne != reachEight || reachedOne != reachedEight || masksOne != masksEight)
            {
                ++differing;
                ADD_FAILURE() << "round " << round << ", block at " << first << ": " << pairsOne.size() / 2 << " against "
                              << pairsEight.size() / 2 << " shown, reach " << reachOne << " / " << reachEight
                              << ", reached " << reachedOne << " / " << reachedEight << ", masks "
                              << (masksOne == masksEight ? "equal" : "differ");
            }
            // Now and then the walk comes to a block from a closed subtree that
            // ends inside it.
            if (random() % 5 == 0 && first + 8 < n) reachOne = reachEight = std::max(reachOne, first + 8 + uint32_t(random() % 8));
        }
        reached += reachedOne;
    }
    EXPECT_EQ(differing, 0u);
    // Records shown, passed over and decided with planes must all be common.
    const size_t records = 3000 * n;
    EXPECT_GT(shown, records / 20);
    EXPECT_GT(reached, records / 10);
    EXPECT_LT(reached, records - records / 10);
    EXPECT_GT(planeBlocks, 3000 * 8 / 4);
}

// The words mean what the walk takes them to mean, on a case worked by hand:
// one plane x > 0 (normal +x), a sphere inside, one outside, one across it.
TEST(ClusterCloudDecisions, PlaneBitsOnAWorkedCase)
{
    detail::DecisionView view = detail::DecisionView();
    view.numPlanes = 1;
    view.planes[0][0] = 1.0;
    view.frustum = true;
    view.pixelSizeVector[3] = 1.0f;
    view.lodScale = 1.0f;
    ClusterCloud::Record records[8] = {};
    const float xs[3] = {10.0f, -10.0f, 0.5f};
    for (int k = 0; k < 8; ++k)
    {
        records[k].center[0] = xs[k % 3];
        records[k].radius = 1.0f;
        records[k].opens = -1.0f;
        records[k].end = ClusterCloud::OWN_POINTS_STAY | uint32_t(k + 1);
        records[k].start = uint32_t(10 * k);
        records[k].count = 3;
    }
    detail::DecisionBlock one;
    detail::decideBlock(records, 8, view, 1u, one);
    for (int k = 0; k < 8; ++k)
    {
        EXPECT_EQ(detail::inside(one.words[k]), k % 3 == 0 ? 1u : 0u) << k;
        EXPECT_EQ(detail::outside(one.words[k]), k % 3 == 1 ? 1u : 0u) << k;
        EXPECT_TRUE(one.words[k] & detail::SHOWS) << k;
        EXPECT_FALSE(one.words[k] & detail::OPENS) << k;
        EXPECT_EQ(one.end[k], uint32_t(k + 1));
        EXPECT_EQ(one.stop[k], one.start[k] + 3);
    }
    // Planes not asked for leave their bits clear.
    detail::decideBlock(records, 8, view, 0u, one);
    for (int k = 0; k < 8; ++k) EXPECT_EQ(detail::inside(one.words[k]) | detail::outside(one.words[k]), 0u) << k;
}

} // namespace
