/*
 * Checks the tree of Cluster nodes against small vertex sets with hand-computed results: index
 * lists, parent links, dirty marks, boxes and centroids. Trees come from makeCluster, SmallTree or
 * plain addCluster calls, and vertices are shared between clusters through one reference-counted
 * array. A change to a cluster marks it and its ancestors dirty, while computeBound and
 * computeCentroid work down the tree, cache their results and remove the marks. A test about
 * marking therefore computes first, then changes something, then looks at the flags. Log output
 * counts as behaviour too: a NotifyCapture has to exist before the call whose messages it counts,
 * and is cleared between steps.
 */
#include "TestSupport.h"

#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/DistanceMethod>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

using namespace yarlo::multiresolution;
using yarlo_test::NotifyCapture;
using yarlo_test::makeVertices;

namespace {

// The caller gets the owning reference, so in a chained call such as
// makeCluster(...)->computeBound() the cluster lives until the end of the full expression, long
// enough for a box returned by reference to be compared. Indices are passed on unchecked, which
// lets tests hand in ones beyond the array.
osg::ref_ptr<Cluster> makeCluster(osg::Vec3Array* vertices, const IndexDataList& indices)
{
    osg::ref_ptr<Cluster> cluster = new Cluster;
    cluster->setVertexData(vertices);
    cluster->appendIndexDataList(indices);
    return cluster;
}

// Raw pointers are collected so that comparing lists adds no references and cannot disturb a
// referenceCount() check. Order and duplicates are kept.
std::vector<Cluster*> children(const Cluster& cluster)
{
    std::vector<Cluster*> result;
    for (const osg::ref_ptr<Cluster>& c : cluster.getClusterList()) result.push_back(c.get());
    return result;
}

// EXPECT_FLOAT_EQ allows a few units in the last place, since corners may come out of arithmetic
// on a centre and not straight from a vertex.
void expectBox(const osg::BoundingBox& box, const osg::Vec3& min, const osg::Vec3& max)
{
    EXPECT_FLOAT_EQ(box.xMin(), min.x());
    EXPECT_FLOAT_EQ(box.yMin(), min.y());
    EXPECT_FLOAT_EQ(box.zMin(), min.z());
    EXPECT_FLOAT_EQ(box.xMax(), max.x());
    EXPECT_FLOAT_EQ(box.yMax(), max.y());
    EXPECT_FLOAT_EQ(box.zMax(), max.z());
}

// An untouched osg::BoundingBox has its minimum at FLT_MAX and its maximum at -FLT_MAX, so that
// the first expansion replaces both. These are sentinels, not computed values, hence the exact
// comparison.
void expectEmptyBox(const osg::BoundingBox& box)
{
    EXPECT_FALSE(box.valid());
    EXPECT_EQ(box.xMin(), FLT_MAX);
    EXPECT_EQ(box.xMax(), -FLT_MAX);
}

const char* const kNoVertices = "Warning: no vertices assigned";
const char* const kFlatBox = "Warning: bounding box is not valid scaling it...";
// A std::string, unlike its neighbours, so that a test can append the index with +. The text is
// compared whole and must match the emitted message character for character.
const std::string kOutOfRange = "centroid is out of range, probably deleted or invalidating some iterato<rs: ";

/// A root with two children, each with two leaf children.
struct SmallTree
{
    osg::ref_ptr<Cluster> root = new Cluster;
    osg::ref_ptr<Cluster> a = new Cluster, b = new Cluster;
    osg::ref_ptr<Cluster> a1 = new Cluster, a2 = new Cluster, b1 = new Cluster, b2 = new Cluster;
    SmallTree()
    {
        root->addCluster(a.get());
        root->addCluster(b.get());
        a->addCluster(a1.get());
        a->addCluster(a2.get());
        b->addCluster(b1.get());
        b->addCluster(b2.get());
    }
    // The order is depth-first with each parent before its children. The visitor test compares
    // against this list directly, so reordering it changes what that test demands.
    std::vector<Cluster*> all() const { return {root.get(), a.get(), a1.get(), a2.get(), b.get(), b1.get(), b2.get()}; }
};

struct RecordingVisitor : public ClusterVisitor
{
    std::vector<Cluster*> visited;
    void apply(Cluster& cluster) override
    {
        // Recording comes before the base call because the base call is what goes on to the
        // children; the other way round the list would hold children before their parents.
        visited.push_back(&cluster);
        ClusterVisitor::apply(cluster);
    }
};

} // namespace

TEST(Cluster, NewClusterDefaults)
{
    osg::ref_ptr<Cluster> c = new Cluster;
    EXPECT_TRUE(c->getIndexDataList().empty());
    EXPECT_TRUE(c->getClusterList().empty());
    // A new cluster starts out dirty, so the first compute call does real work and does not return
    // an unset cache.
    EXPECT_TRUE(c->isBoundDirty());
    EXPECT_TRUE(c->isCentroidDirty());
    EXPECT_EQ(c->getNumCluster(), 2u);
    EXPECT_EQ(c->getVertexData(), nullptr);
    EXPECT_EQ(c->getParent(), nullptr);
    EXPECT_STREQ(c->className(), "Cluster");
    EXPECT_STREQ(c->libraryName(), "yarlo::multiresolution");
    EXPECT_EQ(c->getDataVariance(), osg::Object::UNSPECIFIED);
    EXPECT_TRUE(c->isSameKindAs(c.get()));
    EXPECT_FALSE(c->isSameKindAs(nullptr));
    osg::ref_ptr<osg::Object> other = new osg::Vec3Array;
    EXPECT_FALSE(c->isSameKindAs(other.get()));
}

TEST(Cluster, IndexListsKeepOrderAndRemoveFirstOccurrence)
{
    osg::ref_ptr<Cluster> c = new Cluster;
    c->addIndexData(5);
    c->addIndexData(5);
    // Only one of the two equal entries goes, which tells removal of the first match apart from
    // removal of all matches.
    c->removeIndexData(5);
    EXPECT_EQ(c->getIndexDataList(), IndexDataList({5}));

    osg::ref_ptr<Cluster> d = new Cluster;
    d->appendIndexDataList({1, 2, 1});
    d->removeIndexDataList({1});
    EXPECT_EQ(d->getIndexDataList(), IndexDataList({2, 1}));
    d->appendIndexDataList({7, 2, 2});
    // The list is {2, 1, 7, 2, 2} here. Each entry of the argument removes one match: the first 2
    // leaves {1, 7, 2, 2}, the second leaves {1, 7, 2}, and 9 matches nothing and is passed over.
    d->removeIndexDataList({2, 2, 9});
    EXPECT_EQ(d->getIndexDataList(), IndexDataList({1, 7, 2}));
    d->clearIndexDataList();
    EXPECT_TRUE(d->getIndexDataList().empty());
}

TEST(Cluster, DirtyReachesEveryAncestorAndNoOtherCluster)
{
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices({{0, 0, 0}, {1, 1, 1}});
    SmallTree t;
    // A cluster without vertices stays dirty through computeBound, so all of them need the array
    // before their flags can be expected to drop.
    for (Cluster* c : t.all()) { c->setVertexData(vertices.get()); }
    t.a1->addIndexData(0);
    t.b2->addIndexData(1);
    // One call at the root reaches the whole tree. Without it every flag would still be set from
    // construction, and the checks after the next change would prove nothing.
    t.root->computeBound();
    for (Cluster* c : t.all()) EXPECT_FALSE(c->isBoundDirty());

    t.a2->addIndexData(1);
    for (Cluster* c : t.all())
    {
        const bool onPath = c == t.a2.get() || c == t.a.get() || c == t.root.get();
        EXPECT_EQ(c->isBoundDirty(), onPath);
        EXPECT_EQ(c->isCentroidDirty(), true); // no centroid was computed yet
    }

    // Removing an absent value still marks the path up to the root.
    t.root->computeBound();
    t.b1->removeIndexData(42);
    EXPECT_TRUE(t.b1->isBoundDirty());
    EXPECT_TRUE(t.b->isBoundDirty());
    EXPECT_TRUE(t.root->isBoundDirty());
    EXPECT_FALSE(t.a->isBoundDirty());
    EXPECT_FALSE(t.b2->isBoundDirty());
}

TEST(Cluster, DirtyEndsOnACycleOfParentLinksWithOneWarning)
{
    const std::string warning =
        "Warning: Cluster::dirty() found a cycle in the parent links (a cluster added below its own descendant)";
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices({{0, 0, 0}});
    // {chain length, index of the cluster added below the last one, tail length}:
    // the cycle holds the last `length - index` clusters of the chain.
    const unsigned int cases[][3] = {{1, 0, 0}, {2, 0, 1}, {3, 1, 0}, {6, 1, 7}, {70, 6, 1}, {130, 2, 100}};
    // For example {6, 1, 7} builds clusters 0 to 5 and adds cluster 1 below cluster 5. The cycle
    // is then 1 to 5, cluster 0 stays outside it, and seven more clusters hang below cluster 5.
    // {1, 0, 0} is a cluster added to itself.
    for (const auto& c : cases)
    {
        const unsigned int length = c[0], index = c[1], tailLength = c[2];
        SCOPED_TRACE("chain " + std::to_string(length) + ", cycle from " + std::to_string(index) +
                     ", tail " + std::to_string(tailLength));
        std::vector<osg::ref_ptr<Cluster> > chain, tail;
        for (unsigned int i = 0; i < length; ++i)
        {
            chain.push_back(makeCluster(vertices.get(), {0}));
            if (i > 0) chain[i - 1]->addCluster(chain[i].get());
        }
        for (unsigned int i = 0; i < tailLength; ++i)
        {
            tail.push_back(makeCluster(vertices.get(), {0}));
            (i ? tail[i - 1] : chain.back())->addCluster(tail[i].get());
        }
        chain.front()->computeBound();

        // The capture starts after the boxes are computed, so what it counts comes from the
        // addCluster call below.
        NotifyCapture capture(osg::WARN);
        // This moves the parent link of chain[index] from its predecessor to the last cluster. The
        // walk up from the last cluster therefore returns to its start and no longer reaches the
        // clusters before `index`, which is why those are expected to stay unmarked.
        chain.back()->addCluster(chain[index].get());
        EXPECT_EQ(capture.count(osg::WARN, warning), 1u);
        for (unsigned int i = 0; i < length; ++i) EXPECT_EQ(chain[i]->isBoundDirty(), i >= index) << i;

        // Walked in from outside the cycle, the tail and the whole cycle are marked.
        chain[index]->computeBound();
        // Drops anything the computation logged, so that the line count below covers the single
        // dirty() walk alone. That walk starts at the far end of the tail, or at the last chain
        // cluster if there is no tail.
        capture.clear();
        (tail.empty() ? chain.back() : tail.back())->dirty();
        EXPECT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.count(osg::WARN, warning), 1u);
        for (unsigned int i = 0; i < length; ++i) EXPECT_EQ(chain[i]->isBoundDirty(), i >= index) << i;
        for (const osg::ref_ptr<Cluster>& t : tail) EXPECT_TRUE(t->isBoundDirty());

        // Without the cycle the references can all be released.
        chain.back()->removeCluster(chain[index].get());
    }
}

TEST(Cluster, ChildrenListsAndParentLinks)
{
    osg::ref_ptr<Cluster> parent = new Cluster;
    osg::ref_ptr<Cluster> child = new Cluster;
    parent->addCluster(child.get());
    parent->addCluster(child.get());
    EXPECT_EQ(children(*parent), std::vector<Cluster*>({child.get(), child.get()}));
    EXPECT_EQ(child->getParent(), parent.get());
    // One reference belongs to the local variable and two to the parent's list, which holds the
    // child twice.
    EXPECT_EQ(child->referenceCount(), 3);

    parent->removeCluster(child.get());
    EXPECT_EQ(children(*parent), std::vector<Cluster*>({child.get()}));
    EXPECT_EQ(child->getParent(), parent.get()); // removeCluster leaves the link

    parent->addCluster(nullptr); // ignored
    EXPECT_EQ(parent->getClusterList().size(), 1u);

    osg::ref_ptr<Cluster> other = new Cluster;
    other->addCluster(child.get()); // moves the weak link, the old parent keeps its reference
    EXPECT_EQ(child->getParent(), other.get());
    EXPECT_EQ(parent->getClusterList().size(), 1u);

    // Destroying the linked parent resets the child's link to null. It does not fall back to the
    // first parent, although that one still lists the child.
    other = nullptr;
    EXPECT_EQ(child->getParent(), nullptr);

    // An observer_ptr adds no reference and turns invalid when its object is deleted, so it can
    // report the deletion without delaying it.
    osg::observer_ptr<Cluster> watched = child.get();
    parent->clearClusterList();
    EXPECT_TRUE(parent->getClusterList().empty());
    EXPECT_TRUE(watched.valid()); // still held by `child`
    child = nullptr;
    EXPECT_FALSE(watched.valid());
}

TEST(Cluster, DestroyingAParentClearsTheLinksOfSurvivingChildren)
{
    osg::ref_ptr<Cluster> kept = new Cluster;
    osg::observer_ptr<Cluster> dropped;
    {
        osg::ref_ptr<Cluster> parent = new Cluster;
        osg::ref_ptr<Cluster> temp = new Cluster;
        dropped = temp.get();
        parent->addCluster(kept.get());
        parent->addCluster(temp.get());
        // Held by the lists of both `temp` and `kept`. When the scope ends, `temp` goes with
        // `parent`, its last holder, while `kept` survives through the outer reference and keeps
        // this cluster alive.
        osg::ref_ptr<Cluster> grandChild = new Cluster;
        temp->addCluster(grandChild.get());
        kept->addCluster(grandChild.get()); // grandChild's link now names `kept`
        EXPECT_EQ(kept->getParent(), parent.get());
    }
    EXPECT_FALSE(dropped.valid());
    EXPECT_EQ(kept->getParent(), nullptr);
    ASSERT_EQ(kept->getClusterList().size(), 1u);
    // The dying `temp` cleared the link of its child whatever cluster it named.
    EXPECT_EQ(kept->getClusterList().front()->getParent(), nullptr);
}

TEST(Cluster, MergeMovesTwoChildrenUnderANewLastChild)
{
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices({{0, 0, 0}});
    osg::ref_ptr<Cluster> top = new Cluster;
    osg::ref_ptr<Cluster> root = new Cluster;
    top->addCluster(root.get());
    root->setVertexData(vertices.get());
    // Differs from the default of 2, so finding 7 in the merged cluster shows that the value was
    // taken over from its parent.
    root->setNumCluster(7);
    osg::ref_ptr<Cluster> c1 = new Cluster, c2 = new Cluster, c3 = new Cluster;
    root->addCluster(c1.get());
    root->addCluster(c2.get());
    root->addCluster(c3.get());
    top->computeBound();
    top->computeCentroid(nullptr);

    // The list {c1, c2, c3} becomes {c2, p}, where p is a new cluster holding {c1, c3} in argument
    // order. Both parent links move to p, and p takes its vertices and cluster number from root.
    root->merge(c1.get(), c3.get());
    std::vector<Cluster*> list = children(*root);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], c2.get());
    Cluster* p = list[1];
    EXPECT_EQ(children(*p), std::vector<Cluster*>({c1.get(), c3.get()}));
    EXPECT_EQ(p->getVertexData(), vertices.get());
    EXPECT_EQ(p->getNumCluster(), 7u);
    EXPECT_EQ(p->getParent(), root.get());
    EXPECT_EQ(c1->getParent(), p);
    EXPECT_EQ(c3->getParent(), p);
    EXPECT_TRUE(p->getIndexDataList().empty());
    for (Cluster* c : {p, root.get(), top.get()})
    {
        EXPECT_TRUE(c->isBoundDirty());
        EXPECT_TRUE(c->isCentroidDirty());
    }

    root->merge(c2.get(), nullptr); // ignored
    EXPECT_EQ(root->getClusterList().size(), 2u);
}

TEST(Cluster, CloneSharesChildrenAndStartsAfresh)
{
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices({{0, 0, 0}, {1, 2, 3}});
    osg::ref_ptr<Cluster> parent = new Cluster;
    osg::ref_ptr<Cluster> original = makeCluster(vertices.get(), {1, 0});
    parent->addCluster(original.get());
    original->setName("named");
    original->setDataVariance(osg::Object::DYNAMIC);
    original->setNumCluster(9);
    osg::ref_ptr<Cluster> child = new Cluster;
    original->addCluster(child.get());
    // Clears the original's bound mark, so a dirty bound in the copy cannot simply be a copied
    // flag.
    original->computeBound();
    // Taken as a baseline because the clone is expected to add exactly one reference: even
    // DEEP_COPY_ALL shares the children. The child's parent link keeps naming the original, so
    // marks from the child travel up to the original and not to the copy.
    const int childRefs = child->referenceCount();

    osg::ref_ptr<Cluster> copy = static_cast<Cluster*>(original->clone(osg::CopyOp::DEEP_COPY_ALL));
    EXPECT_EQ(copy->getIndexDataList(), IndexDataList({1, 0}));
    EXPECT_EQ(children(*copy), std::vector<Cluster*>({child.get()}));
    EXPECT_EQ(child->referenceCount(), childRefs + 1);
    EXPECT_EQ(child->getParent(), original.get());
    EXPECT_EQ(copy->getVertexData(), nullptr);
    EXPECT_EQ(copy->getParent(), nullptr);
    EXPECT_EQ(copy->getNumCluster(), 9u);
    EXPECT_TRUE(copy->isBoundDirty());
    EXPECT_TRUE(copy->isCentroidDirty());
    EXPECT_EQ(copy->getName(), "");
    EXPECT_EQ(copy->getDataVariance(), osg::Object::UNSPECIFIED);

    osg::ref_ptr<osg::Object> fresh = original->cloneType();
    ASSERT_NE(dynamic_cast<Cluster*>(fresh.get()), nullptr);
    EXPECT_TRUE(static_cast<Cluster*>(fresh.get())->getIndexDataList().empty());
}

TEST(Cluster, VisitorGoesDepthFirstParentBeforeChildren)
{
    SmallTree t;
    RecordingVisitor visitor;
    t.root->accept(visitor);
    // Comparing whole vectors also shows that no cluster is visited twice or left out.
    EXPECT_EQ(visitor.visited, t.all());
}

TEST(ClusterBound, BoxRules)
{
    NotifyCapture capture;
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices({{1, 2, 3}, {0, 0, 0}, {100, 0, 0}, {10, 20, 30}});

    osg::ref_ptr<Cluster> single = makeCluster(vertices.get(), {0});
    // One vertex gives a box without extent, which is replaced by 10 units to each side of its
    // centre: (1, 2, 3) becomes (-9, -8, -7) to (11, 12, 13).
    expectBox(single->computeBound(), {-9, -8, -7}, {11, 12, 13});
    EXPECT_EQ(capture.count(osg::INFO, kFlatBox), 1u);

    // Flat on y and z: the whole box becomes the 20-unit cube around its centre.
    capture.clear();
    // The vertices span x from 0 to 100, so the centre is (50, 0, 0) and the cube runs from 40 to
    // 60. It replaces the real extent and does not widen it, so both vertices end up outside the
    // box.
    expectBox(makeCluster(vertices.get(), {1, 2})->computeBound(), {40, -10, -10}, {60, 10, 10});
    EXPECT_EQ(capture.count(osg::INFO, kFlatBox), 1u);

    capture.clear();
    // With extent on all three axes the box is kept as it is and nothing is logged.
    expectBox(makeCluster(vertices.get(), {1, 3})->computeBound(), {0, 0, 0}, {10, 20, 30});
    EXPECT_TRUE(capture.lines().empty());

    // Neither indices nor children: empty, no warning, clean.
    osg::ref_ptr<Cluster> empty = makeCluster(vertices.get(), {});
    expectEmptyBox(empty->computeBound());
    EXPECT_FALSE(empty->isBoundDirty());
    EXPECT_TRUE(capture.lines().empty());

    // A second call without a change returns the cached box and prints nothing.
    capture.clear();
    single->computeBound();
    EXPECT_TRUE(capture.lines().empty());
}

TEST(ClusterBound, ParentMergesValidChildBoxesOnly)
{
    NotifyCapture capture;
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
    osg::ref_ptr<Cluster> parent = makeCluster(vertices.get(), {});
    // The temporary reference ends with this statement; from then on the child lives through the
    // reference in the parent's list.
    parent->addCluster(makeCluster(vertices.get(), {0, 1}).get());
    parent->addCluster(makeCluster(vertices.get(), {}).get());
    parent->addCluster(makeCluster(vertices.get(), {2, 3}).get());
    // The two filled children give 0 to 1 and 2 to 3 on each axis, merged to 0 to 3. The
    // index-less child between them adds nothing and still loses its dirty mark.
    expectBox(parent->computeBound(), {0, 0, 0}, {3, 3, 3});
    EXPECT_TRUE(capture.lines().empty());
    for (const osg::ref_ptr<Cluster>& c : parent->getClusterList()) EXPECT_FALSE(c->isBoundDirty());
}

TEST(ClusterBound, WithoutVerticesWarnsEveryTimeAndStaysDirty)
{
    NotifyCapture capture;
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices({{0, 0, 0}, {5, 5, 5}});
    osg::ref_ptr<Cluster> parent = new Cluster;
    osg::ref_ptr<Cluster> child = makeCluster(vertices.get(), {0, 1});
    parent->addCluster(child.get());
    expectEmptyBox(parent->computeBound());
    // The failed result is not cached: the cluster stays dirty, so the second call tries again and
    // warns again.
    expectEmptyBox(parent->computeBound());
    EXPECT_EQ(capture.count(osg::INFO, kNoVertices), 2u);
    EXPECT_EQ(capture.lines().size(), 2u);
    EXPECT_TRUE(parent->isBoundDirty());
    EXPECT_TRUE(child->isBoundDirty()); // not visited

    // A vertex-less child inside a tree is skipped and stays dirty.
    osg::ref_ptr<Cluster> top = makeCluster(vertices.get(), {1});
    top->addCluster(parent.get());
    capture.clear();
    expectBox(top->computeBound(), {-5, -5, -5}, {15, 15, 15});
    EXPECT_EQ(capture.count(osg::INFO, kNoVertices), 1u);
    EXPECT_EQ(capture.count(osg::INFO, kFlatBox), 1u);
    EXPECT_FALSE(top->isBoundDirty());
    EXPECT_TRUE(parent->isBoundDirty());
}

TEST(ClusterBound, IndicesOutsideTheArrayAreNeverRead)
{
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices({{0, 0, 0}, {4, 4, 4}});
    // Index 2 equals the array size, the first value out of range, and 4000000000 is far beyond
    // it. An in-range index after them shows that the loop passes over bad entries and does not
    // stop there.
    osg::ref_ptr<Cluster> c = makeCluster(vertices.get(), {0, 2, 4000000000u, 1});
    expectBox(c->computeBound(), {0, 0, 0}, {4, 4, 4});
    osg::ref_ptr<DistanceMethod> euclid = new EuclideanDistanceMethod;
    // The centre is (2, 2, 2), equally far from both usable vertices, so the earlier index wins.
    EXPECT_EQ(c->computeCentroid(euclid.get()), 0u);
}

TEST(ClusterBound, MessagesAreNotProducedBelowInfo)
{
    // NOTICE is less verbose than INFO, and both box messages are sent at INFO. The two calls
    // below would log one of each if the level were not respected.
    NotifyCapture capture(osg::NOTICE);
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices({{1, 2, 3}});
    makeCluster(vertices.get(), {0})->computeBound();
    osg::ref_ptr<Cluster> bare = new Cluster;
    bare->computeBound();
    EXPECT_TRUE(capture.lines().empty());
}

TEST(ClusterCentroid, NearestCandidateToTheBoxCentreWithTies)
{
    osg::ref_ptr<DistanceMethod> euclid = new EuclideanDistanceMethod;
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices({{1, 2, 3}, {0, 0, 0}, {10, 0, 0}, {5, 1, 0}, {4, 0, 0}});

    // A lone candidate wins whatever its distance.
    EXPECT_EQ(makeCluster(vertices.get(), {0})->computeCentroid(euclid.get()), 0u);
    // 1 and 2 lie at equal distance from the centre (5, 0, 0): the earlier wins.
    EXPECT_EQ(makeCluster(vertices.get(), {2, 1})->computeCentroid(euclid.get()), 2u);
    EXPECT_EQ(makeCluster(vertices.get(), {1, 2})->computeCentroid(euclid.get()), 1u);

    // Only child centroids: the one nearest to the parent's centre wins, and an
    // own vertex wins a tie against a child centroid.
    osg::ref_ptr<Cluster> parent = makeCluster(vertices.get(), {});
    parent->addCluster(makeCluster(vertices.get(), {1}).get());
    parent->addCluster(makeCluster(vertices.get(), {2}).get());
    parent->addCluster(makeCluster(vertices.get(), {4}).get());
    // The children's boxes are cubes around x = 0, 10 and 4, together spanning -10 to 20, so the
    // centre is (5, 0, 0). Centroids 1 and 2 lie 5 away, centroid 4 only 1 away.
    EXPECT_EQ(parent->computeCentroid(euclid.get()), 4u);
    EXPECT_FALSE(parent->isCentroidDirty());
    for (const osg::ref_ptr<Cluster>& c : parent->getClusterList()) EXPECT_FALSE(c->isCentroidDirty());

    // The cache is not tied to the measure, and dirty() drops it.
    struct Never : public DistanceMethod
    {
        // Any call fails the test, which proves that a cached centroid is returned without
        // measuring. The using-declaration keeps the base's other overloads visible, which this
        // override would hide.
        float calculate(const osg::Vec3f&, const osg::Vec3f&) override { ADD_FAILURE(); return 0; }
        using DistanceMethod::calculate;
    };
    osg::ref_ptr<DistanceMethod> never = new Never;
    EXPECT_EQ(parent->computeCentroid(never.get()), 4u);
    parent->addIndexData(3);
    // Adding the vertex leaves the centre where it was. Vertex 3 and child centroid 4 both lie at
    // distance 1 from it, and the cluster's own vertex takes the tie.
    EXPECT_EQ(parent->computeCentroid(euclid.get()), 3u); // (5, 1, 0) is nearer to (5, 0, 0)
}

TEST(ClusterCentroid, NoCandidateKeepsTheNoCentroidValue)
{
    osg::ref_ptr<DistanceMethod> euclid = new EuclideanDistanceMethod;
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices({{0, 0, 0}});
    EXPECT_EQ(makeCluster(vertices.get(), {})->computeCentroid(euclid.get()), Cluster::NO_CENTROID);

    // Without a vertex array nothing is read and the cluster stays dirty.
    osg::ref_ptr<Cluster> bare = new Cluster;
    bare->addIndexData(0);
    EXPECT_EQ(bare->computeCentroid(euclid.get()), Cluster::NO_CENTROID);
    EXPECT_TRUE(bare->isCentroidDirty());

    // A parent over candidate-less children finds nothing and prints nothing.
    NotifyCapture capture;
    osg::ref_ptr<Cluster> parent = makeCluster(vertices.get(), {});
    parent->addCluster(makeCluster(vertices.get(), {}).get());
    EXPECT_EQ(parent->computeCentroid(euclid.get()), Cluster::NO_CENTROID);
    // A child that reports NO_CENTROID has no candidate to offer. It must not be mistaken for an
    // index beyond the array and reported as one.
    EXPECT_TRUE(capture.texts(osg::FATAL).empty());
}

TEST(ClusterCentroid, ChildCentroidOutOfRangeIsReportedAndSkipped)
{
    NotifyCapture capture;
    osg::ref_ptr<DistanceMethod> euclid = new EuclideanDistanceMethod;
    osg::ref_ptr<osg::Vec3Array> small = makeVertices({{0, 0, 0}, {9, 9, 9}});
    osg::ref_ptr<osg::Vec3Array> large = makeVertices({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
    // Parent and children use arrays of different sizes, so a centroid valid in a child's array
    // can be out of range in the parent's. Candidates left are the own vertex (9, 9, 9) and child
    // centroid 0, which lies nearer to the merged centre.
    osg::ref_ptr<Cluster> parent = makeCluster(small.get(), {1});
    parent->addCluster(makeCluster(large.get(), {2}).get()); // index 2 == small->size()
    parent->addCluster(makeCluster(large.get(), {3}).get());
    parent->addCluster(makeCluster(large.get(), {0}).get());
    EXPECT_EQ(parent->computeCentroid(euclid.get()), 0u);
    EXPECT_EQ(capture.texts(osg::FATAL), std::vector<std::string>({kOutOfRange + "2", kOutOfRange + "3"}));
}

TEST(ClusterCentroid, NanDistancesNeverWin)
{
    osg::ref_ptr<DistanceMethod> euclid = new EuclideanDistanceMethod;
    const float nan = std::nanf("");
    osg::ref_ptr<osg::Vec3Array> vertices = makeVertices({{nan, 0, 0}, {1, 0, 0}, {3, 0, 0}});
    // The NaN vertex comes first in the list. Comparisons with NaN are false, so a search that
    // took its distance as the starting best would never replace it.
    EXPECT_EQ(makeCluster(vertices.get(), {0, 2, 1})->computeCentroid(euclid.get()), 2u);
}

TEST(ClusterDeep, MillionLevelChainWithinTheDefaultStack)
{
    // Built bottom-up so that every dirty() walk is one step long.
    const unsigned int depth = 1000000;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<Cluster> top;
    // The test `level-- > 0` lets an unsigned counter run from depth - 1 down to 0 without
    // wrapping. Entry 0 thus holds x = depth - 1 and the last entry x = 0; all these values are
    // below 2^24 and exact in a float.
    for (unsigned int level = depth; level-- > 0;)
    {
        vertices->push_back(osg::Vec3(static_cast<float>(level), 0.5f * level, 0.25f * level));
    }
    for (unsigned int level = depth; level-- > 0;)
    {
        osg::ref_ptr<Cluster> c = new Cluster;
        c->setVertexData(vertices.get());
        c->addIndexData(level);
        // The new cluster takes a reference to the chain so far before `top` lets go of it in the
        // next statement; in the opposite order the chain would be deleted.
        if (top.valid()) c->addCluster(top.get());
        top = c;
    }
    // Cluster `level` holds the vertex at x = depth - 1 - level; only the deepest
    // box is flat (one vertex), so it is the cube from -10 to 10.
    const osg::BoundingBox& box = top->computeBound();
    EXPECT_FLOAT_EQ(box.xMin(), -10.0f);
    EXPECT_FLOAT_EQ(box.xMax(), static_cast<float>(depth - 1));
    EXPECT_FLOAT_EQ(box.zMax(), 0.25f * (depth - 1));
    osg::ref_ptr<DistanceMethod> euclid = new EuclideanDistanceMethod;
    const unsigned int centroid = top->computeCentroid(euclid.get());
    // At every level the child's centroid (x = 0, the deepest vertex) lies nearer
    // to the centre (n - 10) / 2 of the box [-10, n] than the own vertex at x = n.
    EXPECT_EQ(centroid, depth - 1);
    EXPECT_FALSE(top->isCentroidDirty());

    // An observer walks down to the deepest cluster without holding it, so the release below can
    // reach the end of the chain.
    osg::observer_ptr<Cluster> deepest = top.get();
    while (!deepest->getClusterList().empty()) deepest = deepest->getClusterList().front().get();
    // Starts the deletion of a million nested clusters. One stack frame per level would not fit: a
    // typical stack of 8 MB leaves about 8 bytes for each. The same limit applies to both compute
    // calls above.
    top = nullptr;
    EXPECT_FALSE(deepest.valid());
}
