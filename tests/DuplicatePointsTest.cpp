// Points with identical coordinates: every builder gives them one leaf that
// lists them all, and builds over each position once.
#include "BuilderSupport.h"

#include <yarlo/multiresolution/ClusterBuilder>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace yarlo_test;
using yarlo::multiresolution::BFClusterBuilder;
using yarlo::multiresolution::EuclideanDistanceMethod;
using yarlo::multiresolution::IClusterBuilder;
using yarlo::multiresolution::KDTreeClusterBuilder;
using yarlo::multiresolution::MTreeClusterBuilder;

// One builder under test. The name ends up in the test's name, so it must be unique and limited to
// letters, digits and underscores.
struct BuilderKind
{
    const char* name;
    std::function<osg::ref_ptr<IClusterBuilder>(osg::Vec3Array*, DistanceMethod*)> make;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the
// parameter's raw bytes.
void PrintTo(const BuilderKind& k, std::ostream* os) { *os << k.name; }

std::vector<BuilderKind> builderKinds()
{
    return {
        {"mtree", [](osg::Vec3Array* v, DistanceMethod* d) { return osg::ref_ptr<IClusterBuilder>(new MTreeClusterBuilder(v, d, 2, nullptr)); }},
        {"bf", [](osg::Vec3Array* v, DistanceMethod* d) { return osg::ref_ptr<IClusterBuilder>(new BFClusterBuilder(v, d, 3, nullptr)); }},
        {"flat", [](osg::Vec3Array* v, DistanceMethod* d) { return osg::ref_ptr<IClusterBuilder>(new KDTreeClusterBuilder(v, d, 2, nullptr)); }},
    };
}

/// The shape of a tree in preorder: each cluster's indices and child count,
/// with every index g replaced by `expand[g]` when given.
std::string shape(Cluster* root, const std::vector<std::vector<unsigned int> >* expand = nullptr)
{
    // Preorder together with child counts fixes the tree's structure, so equal strings mean equal
    // trees with equal index order.
    std::string text;
    for (Cluster* c : preorder(root))
    {
        text += "[";
        for (unsigned int i : c->getIndexDataList())
        {
            // If expand[1] is {4, 7}, a leaf holding index 1 gives "[4,7, 0]" instead of "[1, 0]".
            if (!expand) text += std::to_string(i) + ",";
            else for (unsigned int m : (*expand)[i]) text += std::to_string(m) + ",";
        }
        text += " " + std::to_string(c->getClusterList().size()) + "]";
    }
    return text;
}

class Duplicates : public ::testing::TestWithParam<BuilderKind> {};

TEST_P(Duplicates, SameTreeAsOverTheDistinctPositionsWithEveryCopyInItsLeaf)
{
    // 40 positions held by 1 to 5 vertices each, in random order; one
    // position is written as 0 in one copy and -0 in another.
    std::mt19937 rng(12);
    // The copy counts 1 to 5 repeat eight times over 40 positions, making 8 * 15 = 120 vertices.
    // Position 7 gets three copies.
    osg::ref_ptr<osg::Vec3Array> positions = uniformPoints(40, 100.0f, 3);
    (*positions)[7] = osg::Vec3(0.0f, 5.0f, 1.0f);
    std::vector<osg::Vec3> copies;
    for (unsigned int p = 0; p < positions->size(); ++p)
        for (unsigned int k = 0; k < 1 + p % 5; ++k) copies.push_back((*positions)[p]);
    std::shuffle(copies.begin(), copies.end(), rng);
    // Since 0 and -0 compare equal, rewriting the sign leaves the position the same while its bits
    // differ. A builder grouping by bit pattern would split it.
    for (osg::Vec3& v : copies)
        if (v == osg::Vec3(0.0f, 5.0f, 1.0f) && std::uniform_int_distribution<int>(0, 1)(rng)) v.x() = -0.0f;
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices(copies);

    // The oracle: the distinct positions in order of first appearance, built
    // as a cloud without duplicates, each index standing for its copies.
    std::vector<osg::Vec3> distinct;
    // Runs parallel to distinct: members[g] holds the vertex indices at distinct[g], ascending
    // because the vertices are visited in order.
    std::vector<std::vector<unsigned int> > members;
    for (unsigned int i = 0; i < vertices->size(); ++i)
    {
        // A linear search with operator== puts 0 and -0 in one group, which hashing the bits would
        // not.
        size_t g = 0;
        while (g < distinct.size() && !(distinct[g] == (*vertices)[i])) ++g;
        if (g == distinct.size())
        {
            distinct.push_back((*vertices)[i]);
            members.emplace_back();
        }
        members[g].push_back(i);
    }
    // Fails early if two random positions coincided or the signed zeros were split, either of
    // which would spoil the oracle.
    ASSERT_EQ(distinct.size(), 40u);

    osg::ref_ptr<EuclideanDistanceMethod> measure = new EuclideanDistanceMethod;
    // The temporary array and builder live until the end of this statement, which covers build().
    osg::ref_ptr<Cluster> expected = GetParam().make(makeVertices(distinct).get(), measure.get())->build();
    osg::ref_ptr<Cluster> root = GetParam().make(vertices.get(), measure.get())->build();
    ASSERT_TRUE(root.valid());
    // Index order counts too: a leaf must list its copies in ascending order to match.
    EXPECT_EQ(shape(root.get()), shape(expected.get(), &members));
    expectEachVertexOnce(root.get(), vertices->size());
    // Clusters must refer to the caller's full array, not to a reduced one holding the distinct
    // positions.
    for (Cluster* c : preorder(root.get())) ASSERT_EQ(c->getVertexData(), vertices.get());
}

TEST_P(Duplicates, AMillionCopiesOfOnePointAreOneLeaf)
{
    const unsigned int n = 1000000;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array(n);
    std::fill(vertices->begin(), vertices->end(), osg::Vec3(1.5f, -2.0f, 3.0f));
    osg::ref_ptr<EuclideanDistanceMethod> measure = new EuclideanDistanceMethod;
    osg::ref_ptr<Cluster> root = GetParam().make(vertices.get(), measure.get())->build();
    ASSERT_TRUE(root.valid());
    // Even with a single position the root stays a separate cluster, with one child and no indices
    // of its own.
    ASSERT_EQ(root->getClusterList().size(), 1u);
    const Cluster* leaf = root->getClusterList().front().get();
    EXPECT_TRUE(leaf->getClusterList().empty());
    ASSERT_EQ(leaf->getIndexDataList().size(), n);
    // ASSERT stops at the first wrong index, where EXPECT could report a million failures.
    for (unsigned int i = 0; i < n; ++i) ASSERT_EQ(leaf->getIndexDataList()[i], i);
    EXPECT_TRUE(root->getIndexDataList().empty());
}

TEST_P(Duplicates, NearlyIdenticalPointsAreLeftApart)
{
    const osg::Vec3 p(10.0f, 20.0f, 30.0f);
    // The next float above 10 is about 0.00000095 away, the smallest possible step, so any
    // tolerance in the grouping would merge q with p.
    const osg::Vec3 q(std::nextafter(10.0f, 11.0f), 20.0f, 30.0f);
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices({p, q, p, osg::Vec3(50, 50, 50)});
    osg::ref_ptr<EuclideanDistanceMethod> measure = new EuclideanDistanceMethod;
    osg::ref_ptr<Cluster> root = GetParam().make(vertices.get(), measure.get())->build();
    std::vector<IndexDataList> leaves;
    // Clusters without indices are skipped, leaving just the lists that hold points.
    for (Cluster* c : preorder(root.get()))
        if (!c->getIndexDataList().empty()) leaves.push_back(c->getIndexDataList());
    // Builders may arrange their leaves differently; sorting makes one expected value serve them
    // all.
    std::sort(leaves.begin(), leaves.end());
    EXPECT_EQ(leaves, (std::vector<IndexDataList>{{0, 2}, {1}, {3}}));
}

// Runs every Duplicates test once per builder kind, with the kind's name as suffix in place of a
// number.
INSTANTIATE_TEST_SUITE_P(Builders, Duplicates, ::testing::ValuesIn(builderKinds()),
                         [](const ::testing::TestParamInfo<BuilderKind>& info) { return std::string(info.param.name); });

} // namespace
