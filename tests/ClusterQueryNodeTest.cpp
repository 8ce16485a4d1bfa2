// The query nodes under a standalone cull traversal and other visitors.
#include "CullHarness.h"
#include "TestSupport.h"

#include <yarlo/multiresolution/ClusterQueryNode>

#include <osg/Geometry>
#include <osgUtil/IntersectionVisitor>
#include <osgUtil/LineSegmentIntersector>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace yarlo::multiresolution;
using yarlo_test::pointList;

namespace {

using yarlo_test::Indices;

/// Sixteen vertices: 0..14 near the x axis at x = i (not all on one line, so that
/// boxes are not flat), 15 far off to the side.
class ClusterQueryNodeTest : public ::testing::Test
{
    protected:
        // The test framework calls this before every test on a new fixture, so no test sees
        // another's lists. The geometry starts with no primitive set, which the first test checks
        // before its first cull.
        void SetUp() override
        {
            vertices = new osg::Vec3Array;
            // Vertex 5, for example, lands at (5, 1, 2), and vertices whose number divides by 6
            // lie exactly on the x axis.
            for (unsigned int i = 0; i < 15; ++i) vertices->push_back(osg::Vec3f(float(i), float(i % 2), float(i % 3)));
            vertices->push_back(osg::Vec3f(5000.0f, 0.0f, 0.0f));
            geometry = makeGeometry(vertices.get());
            // Many clusters here hold one vertex, so their node's bound has a radius of just 1.
            // With small feature culling on, such a node could be dropped for its size on screen,
            // and the expected lists would depend on the view.
            harness.setSmallFeatureCulling(false);
        }

        // Adds no primitive set, so the caller decides whether a cull starts with none, a point
        // list or something else. A null `v` gives a geometry without vertices, which one case of
        // NeverAppendsAMeaninglessIndex needs.
        static osg::ref_ptr<osg::Geometry> makeGeometry(osg::Vec3Array* v)
        {
            osg::ref_ptr<osg::Geometry> g = new osg::Geometry;
            g->setVertexArray(v);
            return g;
        }

        // Every cluster made here shares the fixture's vertex array and keeps the indices in the
        // order given. They are not checked: one test passes 99 on purpose. An empty list leaves a
        // cluster without index data.
        osg::ref_ptr<Cluster> cluster(const Indices& indices)
        {
            osg::ref_ptr<Cluster> c = new Cluster;
            c->setVertexData(vertices.get());
            c->appendIndexDataList(indices);
            return c;
        }

        // Both `c` and `g` may be null, which is how the tests build incomplete nodes. A null
        // `method` stands for the Euclidean measure, as CentroidUsesTheNodesMeasureOrEuclidean
        // checks.
        osg::ref_ptr<ClusterQueryNode> node(Cluster* c, osg::Geometry* g, DistanceMethod* method = 0)
        {
            osg::ref_ptr<ClusterQueryNode> n = new ClusterQueryNode(method);
            n->setCluster(c);
            n->setGeometry(g);
            return n;
        }

        /// A root over the whole vertex set, holding every index itself.
        osg::ref_ptr<ClusterQueryRootNode> root(osg::Geometry* g)
        {
            osg::ref_ptr<ClusterQueryRootNode> r = new ClusterQueryRootNode(0);
            Indices all;
            // The root needs a cluster spanning all vertices because its bound comes from the
            // cluster, not from its children; with a smaller one, the root could be culled along
            // with nodes that are in view. Holding every index also makes an empty list after a
            // cull telling.
            for (unsigned int i = 0; i < vertices->size(); ++i) all.push_back(i);
            r->setCluster(cluster(all).get());
            r->setGeometry(g);
            return r;
        }

        osg::ref_ptr<osg::Vec3Array> vertices;
        osg::ref_ptr<osg::Geometry> geometry;
        yarlo_test::CullHarness harness;
};

TEST_F(ClusterQueryNodeTest, FirstCullCreatesOneEmptyPointListAndRootAppendsNothingOfItsOwn)
{
    osg::ref_ptr<ClusterQueryRootNode> r = root(geometry.get());
    ASSERT_EQ(geometry->getNumPrimitiveSets(), 0u);
    harness.cull(*r);
    ASSERT_EQ(geometry->getNumPrimitiveSets(), 1u);
    const osg::DrawElementsUInt* list = dynamic_cast<const osg::DrawElementsUInt*>(geometry->getPrimitiveSet(0));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->getMode(), GLenum(osg::PrimitiveSet::POINTS));
    EXPECT_TRUE(list->empty());
    // The second cull must find the list made by the first and use it again; adding another would
    // raise the count to 2.
    harness.cull(*r);
    EXPECT_EQ(geometry->getNumPrimitiveSets(), 1u);
    EXPECT_TRUE(pointList(*geometry).empty());
}

TEST_F(ClusterQueryNodeTest, AppendsDepthFirstParentsFirstAndRefillsEveryCullInPlace)
{
    // B has no index data: it shows its centroid, which its child C1 shows again.
    osg::ref_ptr<Cluster> b = new Cluster;
    b->setVertexData(vertices.get());
    osg::ref_ptr<Cluster> b1 = cluster(Indices{3});
    b->addCluster(b1.get());
    // Vertices 3 (3, 1, 0) and 4 (4, 0, 1) are equally far from the centre of their box, (3.5,
    // 0.5, 0.5). The expected list has 3, so a tie goes to the child added first.
    b->addCluster(cluster(Indices{4}).get());

    osg::ref_ptr<ClusterQueryRootNode> r = root(geometry.get());
    osg::ref_ptr<ClusterQueryNode> a = node(cluster(Indices{5, 2, 9}).get(), geometry.get());
    osg::ref_ptr<ClusterQueryNode> nb = node(b.get(), geometry.get());
    nb->addChild(node(b1.get(), geometry.get()).get());
    a->addChild(nb.get());
    r->addChild(a.get());
    r->addChild(node(cluster(Indices{7, 1}).get(), geometry.get()).get());
    // Outside the view: culled by its bound, so vertex 15 never shows.
    r->addChild(node(cluster(Indices{15}).get(), geometry.get()).get());

    // `a` gives 5, 2, 9 in its cluster's own order, `nb` gives centroid 3, the node of `b1` gives
    // its index 3, and the last visible sibling gives 7, 1. The repeated 3 stays, since duplicates
    // are not removed.
    const Indices expected{5, 2, 9, 3, 3, 7, 1};
    harness.cull(*r);
    ASSERT_EQ(pointList(*geometry), expected);
    // Taking the address of front() needs a list with entries, which the assertion above has
    // established.
    const osg::DrawElementsUInt* list = static_cast<const osg::DrawElementsUInt*>(geometry->getPrimitiveSet(0));
    const unsigned int* storage = &list->front();
    const size_t capacity = list->capacity();
    for (int frame = 0; frame < 3; ++frame)
    {
        harness.cull(*r);
        EXPECT_EQ(pointList(*geometry), expected) << "frame " << frame;
    }
    // The same address and capacity after three more culls show that the list is emptied and
    // refilled without giving up its memory.
    EXPECT_EQ(&list->front(), storage);
    EXPECT_EQ(list->capacity(), capacity);
    // In OSG, dirty() raises this count, so zero means that refilling marks neither the list nor
    // the vertex array as changed.
    EXPECT_EQ(list->getModifiedCount(), 0u);
    EXPECT_EQ(vertices->getModifiedCount(), 0u);
}

TEST_F(ClusterQueryNodeTest, NodeWithoutClusterOrGeometryHidesItsSubtreeFromCull)
{
    osg::ref_ptr<ClusterQueryRootNode> r = root(geometry.get());
    osg::ref_ptr<ClusterQueryNode> noCluster = node(0, geometry.get());
    noCluster->addChild(node(cluster(Indices{11}).get(), geometry.get()).get());
    // This node has an index of its own, 12, but no geometry whose list could take it. Its child
    // 13 is complete and still must not show.
    osg::ref_ptr<ClusterQueryNode> noGeometry = node(cluster(Indices{12}).get(), 0);
    noGeometry->addChild(node(cluster(Indices{13}).get(), geometry.get()).get());
    r->addChild(noCluster.get());
    r->addChild(noGeometry.get());
    r->addChild(node(cluster(Indices{14}).get(), geometry.get()).get());
    harness.cull(*r);
    EXPECT_EQ(pointList(*geometry), Indices{14});
}

/// Records the marker nodes it reaches.
class RecordingVisitor : public osg::NodeVisitor
{
    public:
        explicit RecordingVisitor(VisitorType type): osg::NodeVisitor(type, TRAVERSE_ALL_CHILDREN) {}
        // OSG's default overloads for groups and other node types end up here, so one override
        // sees the whole graph. The name is stored before traverse(), which puts parents ahead of
        // their children.
        void apply(osg::Node& node) override
        {
            if (!node.getName().empty()) reached.push_back(node.getName());
            traverse(node);
        }
        std::vector<std::string> reached;
};

TEST_F(ClusterQueryNodeTest, OtherVisitorsChangeNoListAndStopAtIncompleteNodes)
{
    osg::ref_ptr<ClusterQueryRootNode> r = root(geometry.get());
    r->setName("root");
    struct Case { const char* name; Cluster* cluster; osg::Geometry* geometry; };
    // This reference keeps the cluster alive while the cases hold it as a bare pointer.
    osg::ref_ptr<Cluster> c = cluster(Indices{6});
    const Case cases[] = {
        {"complete", c.get(), geometry.get()},
        {"no cluster", 0, geometry.get()},
        {"no geometry", c.get(), 0},
    };
    for (const Case& k : cases)
    {
        osg::ref_ptr<ClusterQueryNode> n = node(k.cluster, k.geometry);
        osg::ref_ptr<osg::Node> marker = new osg::Group;
        marker->setName(std::string("below ") + k.name);
        n->addChild(marker.get());
        r->addChild(n.get());
    }
    // Only the complete node can append, so the list becomes {6}. That gives the later visitors a
    // list with content, which they would visibly change by clearing it or appending to it.
    harness.cull(*r);
    ASSERT_EQ(pointList(*geometry), Indices{6});

    const osg::NodeVisitor::VisitorType types[] = {
        osg::NodeVisitor::NODE_VISITOR, osg::NodeVisitor::UPDATE_VISITOR, osg::NodeVisitor::EVENT_VISITOR};
    for (osg::NodeVisitor::VisitorType type : types)
    {
        // A new visitor for each type starts with an empty record. The query nodes have no names
        // and leave no entry, so what is recorded is the root and those markers the traversal got
        // to.
        RecordingVisitor visitor(type);
        r->accept(visitor);
        EXPECT_EQ(visitor.reached, (std::vector<std::string>{"root", "below complete"})) << "visitor type " << type;
        EXPECT_EQ(pointList(*geometry), Indices{6});
    }
}

TEST_F(ClusterQueryNodeTest, IntersectionReachesOnlyBelowCompleteNodes)
{
    // Two triangles stacked along z at the same place; a vertical line hits both
    // unless a query node hides one of them.
    auto triangle = [](float z) {
        osg::ref_ptr<osg::Geometry> t = new osg::Geometry;
        osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
        // Seen along z, the triangle contains the origin: at y = 0 it reaches from x = -0.5 to
        // 0.5. The line at x = y = 0 therefore passes through its inside, clear of the edges.
        v->push_back(osg::Vec3f(-1, -1, z));
        v->push_back(osg::Vec3f(1, -1, z));
        v->push_back(osg::Vec3f(0, 1, z));
        t->setVertexArray(v.get());
        t->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, 3));
        return t;
    };
    osg::ref_ptr<ClusterQueryRootNode> r = root(geometry.get());
    // Vertex 0 is the origin, so this node's bound is a sphere of radius 1 that the line crosses.
    // The choice matters because a child does not widen the bound, and a visitor testing bounds
    // would skip a node lying off the line.
    osg::ref_ptr<ClusterQueryNode> shown = node(cluster(Indices{0}).get(), geometry.get());
    shown->addChild(triangle(1.0f).get());
    osg::ref_ptr<ClusterQueryNode> hidden = node(0, geometry.get());
    hidden->addChild(triangle(2.0f).get());
    r->addChild(shown.get());
    r->addChild(hidden.get());
    harness.cull(*r);
    const Indices before = pointList(*geometry);

    osg::ref_ptr<osgUtil::LineSegmentIntersector> line =
        new osgUtil::LineSegmentIntersector(osg::Vec3d(0, 0, 10), osg::Vec3d(0, 0, -10));
    osgUtil::IntersectionVisitor visitor(line.get());
    r->accept(visitor);
    // The line starts at z = 10 and would meet the hidden triangle at z = 2 first. A single hit at
    // z = 1 proves that the visitor went below `shown` and not below `hidden`.
    ASSERT_EQ(line->getIntersections().size(), 1u);
    EXPECT_NEAR(line->getFirstIntersection().getWorldIntersectPoint().z(), 1.0, 1e-6);
    EXPECT_EQ(pointList(*geometry), before);
}

TEST_F(ClusterQueryNodeTest, BoundIsTheClusterBoxAsASpherePaddedByOne)
{
    osg::ref_ptr<osg::Vec3Array> cube = new osg::Vec3Array;
    cube->push_back(osg::Vec3f(0, 0, 0));
    cube->push_back(osg::Vec3f(2, 2, 2));
    osg::ref_ptr<Cluster> box = new Cluster;
    box->setVertexData(cube.get());
    box->addIndexData(0);
    box->addIndexData(1);
    osg::ref_ptr<Cluster> empty = new Cluster;
    empty->setVertexData(cube.get());

    struct Case { const char* name; Cluster* cluster; osg::Vec3f centre; float radius; };
    // The half diagonal of a box with sides of 2 is sqrt(1 + 1 + 1), and the padding adds 1. A
    // cluster without indices gives radius 0, which OSG still counts as valid, while no cluster
    // gives -1, an invalid sphere.
    const Case cases[] = {
        {"box (0,0,0)-(2,2,2)", box.get(), osg::Vec3f(1, 1, 1), std::sqrt(3.0f) + 1.0f},
        {"invalid box", empty.get(), osg::Vec3f(0, 0, 0), 0.0f},
        {"no cluster", 0, osg::Vec3f(0, 0, 0), -1.0f},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        osg::ref_ptr<ClusterQueryNode> n = node(k.cluster, 0);
        osg::ref_ptr<ClusterQueryRootNode> r = new ClusterQueryRootNode(0);
        r->setCluster(k.cluster);
        // Both node classes must give the same bound, and neither has a geometry here, so the
        // bound depends on the cluster alone. The casts give the list one element type.
        for (const osg::Node* q : {static_cast<osg::Node*>(n.get()), static_cast<osg::Node*>(r.get())})
        {
            const osg::BoundingSphere& bound = q->getBound();
            EXPECT_EQ(bound.center(), k.centre);
            EXPECT_FLOAT_EQ(bound.radius(), k.radius);
            EXPECT_EQ(bound.valid(), k.radius >= 0.0f);
        }
    }

    // Children do not widen the bound; a new cluster replaces it.
    osg::ref_ptr<ClusterQueryNode> n = node(box.get(), 0);
    // Vertex 15 lies at x = 5000, so a bound that included the child would be larger by thousands.
    n->addChild(node(cluster(Indices{15}).get(), 0).get());
    EXPECT_FLOAT_EQ(n->getBound().radius(), std::sqrt(3.0f) + 1.0f);
    // The getBound() call above has already made the node compute and keep its bound. Setting a
    // cluster must discard that stored sphere, or the old radius would come back here.
    n->setCluster(empty.get());
    EXPECT_FLOAT_EQ(n->getBound().radius(), 0.0f);
}

TEST_F(ClusterQueryNodeTest, AnswersAndClonesAsAPlainGroup)
{
    osg::ref_ptr<ClusterQueryNode> n = node(cluster(Indices{1}).get(), geometry.get());
    osg::ref_ptr<ClusterQueryRootNode> r = root(geometry.get());
    for (osg::Group* g : {static_cast<osg::Group*>(n.get()), static_cast<osg::Group*>(r.get())})
    {
        EXPECT_STREQ(g->className(), "Group");
        EXPECT_STREQ(g->libraryName(), "osg");
        // clone() returns a bare pointer, which the ref_ptr takes over. The copy must be an
        // osg::Group and no longer a query node, in line with the class and library names reported
        // above.
        osg::ref_ptr<osg::Object> copy = g->clone(osg::CopyOp::SHALLOW_COPY);
        EXPECT_NE(dynamic_cast<osg::Group*>(copy.get()), nullptr);
        EXPECT_EQ(dynamic_cast<ClusterQueryNode*>(copy.get()), nullptr);
    }
}

/// Prefers the vertex with the largest x.
class LargestXMethod : public DistanceMethod
{
    public:
        // The candidate with the smallest result wins, so negating x favours the largest: vertex
        // 12 scores -12 against -6 and 0. The first point plays no part.
        float calculate(const osg::Vec3f&, const osg::Vec3f& b) override { return -b.x(); }
        using DistanceMethod::calculate;
};

TEST_F(ClusterQueryNodeTest, CentroidUsesTheNodesMeasureOrEuclidean)
{
    // Children at x = 0, 6, 12: the box centre is 6, the second candidate.
    auto parent = [this]() {
        osg::ref_ptr<Cluster> p = new Cluster;
        p->setVertexData(vertices.get());
        // These three vertices have y = z = 0, so vertex 6 lies exactly on the box centre. As the
        // middle candidate, it cannot win merely by being first or last. The parent has no indices
        // of its own and so falls back to its centroid.
        for (unsigned int i : {0u, 6u, 12u}) p->addCluster(cluster(Indices{i}).get());
        return p;
    };
    struct Case { const char* name; osg::ref_ptr<DistanceMethod> method; unsigned int centroid; };
    const Case cases[] = {
        {"none: Euclidean", 0, 6},
        {"Euclidean", new EuclideanDistanceMethod, 6},
        {"largest x", new LargestXMethod, 12},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        osg::ref_ptr<ClusterQueryRootNode> r = root(geometry.get());
        r->addChild(node(parent().get(), geometry.get(), k.method.get()).get());
        harness.cull(*r);
        EXPECT_EQ(pointList(*geometry), Indices{k.centroid});
    }
}

TEST_F(ClusterQueryNodeTest, NeverAppendsAMeaninglessIndex)
{
    // Eight vertices against the cluster's sixteen: index 10 is good for the cluster's array but
    // not for the drawn one, so the case shows that the drawn array's size counts too.
    osg::ref_ptr<osg::Vec3Array> shortArray = new osg::Vec3Array(8);
    struct Case { const char* name; Indices own; osg::Vec3Array* drawn; Indices expected; };
    const Case cases[] = {
        {"no index data, no candidate", Indices{}, vertices.get(), Indices{}},
        {"index beyond the array", Indices{3, 99, 4}, vertices.get(), Indices{3, 4}},
        {"index beyond the drawn array", Indices{10, 2}, shortArray.get(), Indices{2}},
        {"drawn geometry without vertices", Indices{1, 2}, 0, Indices{}},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        osg::ref_ptr<osg::Geometry> g = makeGeometry(k.drawn);
        osg::ref_ptr<ClusterQueryRootNode> r = root(g.get());
        osg::ref_ptr<ClusterQueryNode> n = node(cluster(k.own).get(), g.get());
        // The node still leads on to its children, which append normally.
        osg::ref_ptr<osg::Geometry> other = makeGeometry(vertices.get());
        // `other` is not given to any root, so the test has to supply the point list that the
        // child appends to.
        other->addPrimitiveSet(new osg::DrawElementsUInt(GL_POINTS));
        n->addChild(node(cluster(Indices{7}).get(), other.get()).get());
        r->addChild(n.get());
        harness.cull(*r);
        // Bad indices are skipped one at a time: {3, 99, 4} still yields 3 and 4. In the first
        // case the cluster has neither indices nor child clusters; the node's child in the scene
        // graph is no centroid candidate.
        EXPECT_EQ(pointList(*g), k.expected);
        EXPECT_EQ(pointList(*other), Indices{7});
    }
}

TEST_F(ClusterQueryNodeTest, ForeignFirstPrimitiveSetIsLeftAloneAndChildrenStillDrawn)
{
    // A DrawArrays holds a range rather than a list of indices, so the node of index 1 has nowhere
    // to append.
    osg::ref_ptr<osg::DrawArrays> arrays = new osg::DrawArrays(GL_POINTS, 0, 16);
    geometry->addPrimitiveSet(arrays.get());
    osg::ref_ptr<osg::Geometry> other = makeGeometry(vertices.get());
    other->addPrimitiveSet(new osg::DrawElementsUInt(GL_POINTS));

    osg::ref_ptr<ClusterQueryRootNode> r = root(geometry.get());
    osg::ref_ptr<ClusterQueryNode> n = node(cluster(Indices{1}).get(), geometry.get());
    n->addChild(node(cluster(Indices{2}).get(), other.get()).get());
    r->addChild(n.get());
    // A root without a geometry clears nothing and still leads to its children.
    osg::ref_ptr<ClusterQueryRootNode> bare = new ClusterQueryRootNode(0);
    // `bare` has no cluster either, yet its child is drawn, whereas an ordinary query node without
    // a cluster hides its subtree.
    bare->addChild(node(cluster(Indices{3}).get(), other.get()).get());
    r->addChild(bare.get());

    harness.cull(*r);
    ASSERT_EQ(geometry->getNumPrimitiveSets(), 1u);
    EXPECT_EQ(geometry->getPrimitiveSet(0), arrays.get());
    EXPECT_EQ(arrays->getFirst(), 0);
    EXPECT_EQ(arrays->getCount(), 16);
    EXPECT_EQ(arrays->getModifiedCount(), 0u);
    // 2 comes from below `n`, visited first, and 3 from below `bare`. Had `bare` cleared this list
    // on its way, 2 would be gone.
    EXPECT_EQ(pointList(*other), (Indices{2, 3}));
}

} // namespace
