// The plan both drawings share: the box below a cluster taken from its
// children's extents against the box its vertices make one by one.
#include "ClusterQueryPlan.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace yarlo::multiresolution;

namespace {

struct PlanCase
{
    const char* name;
    /// Share in 100 of coordinates that are odd: zeros of both signs, NaN,
    /// infinities, the largest float.
    int odd;
    /// Share in 100 of clusters drawing on a second vertex array.
    int foreign;
    /// Share in 100 of coordinates that are zeros of either sign, the others
    /// positive: boxes with zero minima.
    int zeros;
};

void PrintTo(const PlanCase& c, std::ostream* out) { *out << c.name; }

/// A random tree of `clusters` clusters over `vertices`, some of its
/// clusters over `other`, lists of 0 to 4 indices, some outside the arrays.
osg::ref_ptr<Cluster> randomTree(std::mt19937& random, const PlanCase& c, osg::Vec3Array* vertices, osg::Vec3Array* other,
                                 int clusters)
{
    static const float odd[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                                FLT_MAX, -FLT_MAX};
    std::uniform_int_distribution<int> percent(0, 99);
    std::uniform_real_distribution<float> coordinate(c.zeros ? 1.0f : -50.0f, 50.0f);
    for (osg::Vec3Array* array : {vertices, other})
        for (int k = 0; k < 400; ++k)
        {
            osg::Vec3f v;
            for (int axis = 0; axis < 3; ++axis)
            {
                const int p = percent(random);
                v[axis] = p < c.odd ? odd[random() % (sizeof(odd) / sizeof(odd[0]))]
                          : p < c.odd + c.zeros ? (random() % 2 ? 0.0f : -0.0f) : coordinate(random);
            }
            array->push_back(v);
        }
    osg::ref_ptr<Cluster> root = new Cluster;
    root->setVertexData(vertices);
    std::vector<Cluster*> all(1, root.get());
    for (int k = 1; k < clusters; ++k)
    {
        osg::ref_ptr<Cluster> cluster = new Cluster;
        cluster->setVertexData(percent(random) < c.foreign ? other : vertices);
        IndexDataList list;
        for (unsigned int n = random() % 5; n > 0; --n) list.push_back(random() % 410);
        cluster->appendIndexDataList(list);
        // Mostly below recent clusters, so the tree gets deep as well as wide.
        const size_t span = std::min<size_t>(all.size(), 1 + random() % 12);
        all[all.size() - 1 - random() % span]->addCluster(cluster.get());
        all.push_back(cluster.get());
    }
    return root;
}

/// The box the root's vertices listed below `item` make, one vertex at a
/// time in the order of the items.
osg::BoundingBox oneByOne(const std::vector<detail::PlanItem>& items, size_t item, const osg::Vec3Array& vertices)
{
    osg::BoundingBox box;
    for (size_t k = item + 1; k < items[item].end; ++k)
        for (unsigned int index : items[k].cluster->getIndexDataList())
            if (index < vertices.size()) box.expandBy(vertices[index]);
    return box;
}

bool hasZero(const osg::BoundingBox& box)
{
    for (int axis = 0; axis < 3; ++axis)
        if (box._min[axis] == 0.0f || box._max[axis] == 0.0f) return true;
    return false;
}

class BoxBelow : public ::testing::TestWithParam<PlanCase> {};

// Whenever the box comes from the extents, it is the one-by-one box bit for
// bit (zeros' signs and all); a tree of plain coordinates on one array gets
// it that way for every cluster whose box has no zero, and the odd trees for
// some of theirs.
TEST_P(BoxBelow, IsTheBoxOfTheVerticesOrRefused)
{
    const PlanCase& c = GetParam();
    std::mt19937 random(12);
    size_t taken = 0, refused = 0;
    for (int round = 0; round < 60; ++round)
    {
        osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array, other = new osg::Vec3Array;
        osg::ref_ptr<Cluster> root = randomTree(random, c, vertices.get(), other.get(), 40 + round * 5);
        bool plain = false;
        const std::vector<detail::PlanItem> items = detail::listClusters(root.get(), &plain);
        ASSERT_TRUE(plain);
        for (size_t i = 0; i < items.size(); ++i)
        {
            if (items[i].end == i + 1) continue;
            const osg::BoundingBox expected = oneByOne(items, i, *vertices);
            const osg::BoundingBox untouched(1, 2, 3, 4, 5, 6);
            osg::BoundingBox box = untouched;
            if (detail::boxBelow(items, i, box))
            {
                ++taken;
                ASSERT_EQ(std::memcmp(&box, &expected, sizeof(box)), 0)
                    << "cluster " << i << " of round " << round << ": " << box._min.x() << " " << expected._min.x();
            }
            else
            {
                ++refused;
                ASSERT_EQ(std::memcmp(&box, &untouched, sizeof(box)), 0) << "refused, yet changed the box";
                if (c.odd == 0 && c.foreign == 0 && c.zeros == 0) { EXPECT_TRUE(hasZero(expected)) << "cluster " << i; }
            }
        }
    }
    EXPECT_GT(taken, 300u);
    if (c.odd || c.foreign || c.zeros) { EXPECT_GT(refused, 50u); }
}

INSTANTIATE_TEST_SUITE_P(Trees, BoxBelow, ::testing::Values(
    PlanCase{"plain", 0, 0, 0},
    PlanCase{"odd coordinates", 4, 0, 0},
    PlanCase{"zeros of both signs", 0, 0, 30},
    PlanCase{"second array", 0, 3, 0},
    PlanCase{"all of them", 3, 2, 10}),
    yarlo_test::CaseName());

}
