/*
 * Checks the Euclidean distance on known values, and the index form of calculate, which keeps
 * distances of vertex pairs in a table. The index tests use a subclass whose point form counts its
 * calls, so a count that stays put shows that no distance was computed. The first index call fixes
 * the table's size, so each test starts with its own method object and array. The last test
 * measures resident memory around two lookups in a very large table.
 */
#include "Common.h"

#include <yarlo/multiresolution/DistanceMethod>

#include <gtest/gtest.h>

#include <cmath>
#include <new>
#include <vector>

using namespace yarlo::multiresolution;

namespace {

/// Squared distance, counting its point-form calls and the argument order.
struct CountingSquared : public DistanceMethod
{
    unsigned int calls = 0;
    std::vector<std::pair<osg::Vec3f, osg::Vec3f> > arguments;
    // Overriding this one overload hides the base class's index form, which the using-declaration
    // below brings back; without it, calculate(2, 2, array) would not compile.
    float calculate(const osg::Vec3f& a, const osg::Vec3f& b) override
    {
        ++calls;
        arguments.push_back(std::make_pair(a, b));
        return (a - b).length2();
    }
    using DistanceMethod::calculate;
};

// Puts vertex i at x = spacing * i, so the squared distance of i and j is (spacing * (i - j))²:
// with spacing 2, vertices 1 and 4 give 36.
osg::ref_ptr<osg::Vec3Array> line(unsigned int n, float spacing)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    for (unsigned int i = 0; i < n; ++i) vertices->push_back(osg::Vec3(spacing * i, 0, 0));
    return vertices;
}

} // namespace

TEST(EuclideanDistance, Values)
{
    osg::ref_ptr<DistanceMethod> euclid = new EuclideanDistanceMethod;
    EXPECT_EQ(euclid->calculate(osg::Vec3f(0, 0, 0), osg::Vec3f(3, 4, 0)), 5.0f);
    EXPECT_EQ(euclid->calculate(osg::Vec3f(3, 4, 0), osg::Vec3f(0, 0, 0)), 5.0f);
    EXPECT_EQ(euclid->calculate(osg::Vec3f(1, 2, 3), osg::Vec3f(1, 2, 3)), 0.0f);
    // The difference is (2, 2, 1), whose squares add up to 9, so the exact comparison holds.
    EXPECT_EQ(euclid->calculate(osg::Vec3f(1, 1, 1), osg::Vec3f(3, 3, 2)), 3.0f);
    EXPECT_TRUE(std::isnan(euclid->calculate(osg::Vec3f(NAN, 0, 0), osg::Vec3f(0, 0, 0))));
}

TEST(IndexDistance, CachesPositiveDistancesPerUnorderedPair)
{
    osg::ref_ptr<CountingSquared> m = new CountingSquared;
    osg::ref_ptr<osg::Vec3Array> vertices = line(5, 2.0f);

    // Equal indices give 0 without the point form, yet the call still creates the table.
    EXPECT_EQ(m->calculate(2, 2, vertices.get()), 0.0f);
    EXPECT_EQ(m->calls, 0u);
    EXPECT_EQ(m->getDistanceCacheVertexCount(), 5u); // made by the very first call

    EXPECT_EQ(m->calculate(1, 0, vertices.get()), 4.0f);
    EXPECT_EQ(m->calculate(0, 1, vertices.get()), 4.0f);
    EXPECT_EQ(m->calls, 1u);
    // The higher index is passed first.
    EXPECT_EQ(m->arguments[0].first, (*vertices)[1]);
    EXPECT_EQ(m->arguments[0].second, (*vertices)[0]);

    // The last pair lies inside the table, and every pair keeps its own entry.
    for (unsigned int i = 0; i < 5; ++i)
        for (unsigned int j = 0; j < i; ++j)
        {
            const float d = 4.0f * (i - j) * (i - j);
            EXPECT_EQ(m->calculate(i, j, vertices.get()), d);
            EXPECT_EQ(m->calculate(j, i, vertices.get()), d);
        }
    // The pair (1, 0) was counted above, so the loops add nine calls to reach 5 * 4 / 2 = 10.
    EXPECT_EQ(m->calls, 10u); // n(n-1)/2 pairs, each computed once
}

TEST(IndexDistance, ZeroAndNanAreComputedAgainEveryTime)
{
    osg::ref_ptr<CountingSquared> m = new CountingSquared;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back(osg::Vec3(1, 1, 1));
    vertices->push_back(osg::Vec3(1, 1, 1));
    vertices->push_back(osg::Vec3(NAN, 0, 0));
    for (int k = 0; k < 3; ++k)
    {
        EXPECT_EQ(m->calculate(0, 1, vertices.get()), 0.0f);
        EXPECT_TRUE(std::isnan(m->calculate(2, 0, vertices.get())));
    }
    // Two pairs over three passes: neither 0 nor NaN is taken as a stored distance.
    EXPECT_EQ(m->calls, 6u);
}

TEST(IndexDistance, IndicesOutsideTheArrayNeverReadIt)
{
    osg::ref_ptr<CountingSquared> m = new CountingSquared;
    osg::ref_ptr<osg::Vec3Array> vertices = line(3, 1.0f);
    EXPECT_TRUE(std::isnan(m->calculate(0, 3, vertices.get())));
    EXPECT_TRUE(std::isnan(m->calculate(4000000000u, 1, vertices.get())));
    EXPECT_EQ(m->calls, 0u);

    // The array grew past the table: computed, never cached.
    vertices->push_back(osg::Vec3(10, 0, 0));
    // Index 3 is now inside the array, so the answer is 10² = 100 rather than NaN, and both calls
    // reach the point form.
    EXPECT_EQ(m->calculate(3, 0, vertices.get()), 100.0f);
    EXPECT_EQ(m->calculate(3, 0, vertices.get()), 100.0f);
    EXPECT_EQ(m->calls, 2u);
}

TEST(IndexDistance, LargeTableIsCommittedLazily)
{
    if (yarlo_test::kThreadSanitizer) GTEST_SKIP() << "the sanitizer's allocator clears the 20 GB table";
    // 100,000 vertices: a table of about 20 GB of which two entries are touched.
    osg::ref_ptr<CountingSquared> m = new CountingSquared;
    osg::ref_ptr<osg::Vec3Array> vertices = line(100000, 1.0f);
    // Measured after the vertices exist, so their own memory is not part of the growth. Signed, so
    // that a shrinking process gives a negative growth instead of wrapping.
    const long long before = static_cast<long long>(yarlo_test::residentBytes());
    ASSERT_GT(before, 0) << "cannot read /proc/self/statm";
    float near = 0.0f, far = 0.0f;
    try
    {
        near = m->calculate(99999, 99998, vertices.get());
        far = m->calculate(0, 99999, vertices.get());
    }
    catch (const std::bad_alloc&)
    {
        GTEST_SKIP() << "the system refuses a 20 GB allocation even uncommitted (overcommit off?)";
    }
    const long long growth = static_cast<long long>(yarlo_test::residentBytes()) - before;
    EXPECT_EQ(m->getDistanceCacheVertexCount(), 100000u);
    EXPECT_EQ(near, 1.0f);
    EXPECT_EQ(far, 99999.0f * 99999.0f);
    EXPECT_EQ(m->calls, 2u);
    // A few pages, not the table: well under a thousandth of its 20 GB.
    EXPECT_LT(growth, 16ll << 20) << growth << " bytes became resident";
}
