/*
 * Wraps a detail::FlatTree, a cluster tree held as pre-order arrays, in an osg object that can be
 * built, copied, measured and drawn. The static builders fill a fresh FlatTree and attach the
 * vertices and attributes, or return null when they fail. Queries work on the arrays directly;
 * Cluster objects are made on request, or when statistics meet clusters shared by several parents.
 * createScene makes a cloud from the arrays and passes it through detail::finishScene for colours
 * and placement.
 */
#include <yarlo/multiresolution/FlatClusterTree>

#include "BuildFrame.h"
#include "CloudMaker.h"
#include "DuplicatePoints.h"
#include "FlatTree.h"
#include "MTreeEncode.h"

#include <osg/MatrixTransform>

using namespace yarlo::multiresolution;

FlatClusterTree::FlatClusterTree(): _flat(new detail::FlatTree)
{
}

FlatClusterTree::FlatClusterTree(const FlatClusterTree& other, const osg::CopyOp& copyop):
    osg::Object(other, copyop),
    _flat(new detail::FlatTree(*other._flat))
{
    if (copyop.getCopyFlags() & osg::CopyOp::DEEP_COPY_ARRAYS)
    {
        // The copied FlatTree still shares the other tree's vertex array; it gets its own here
        // when the copy flags ask for deep arrays.
        if (_flat->vertices.valid()) _flat->vertices = new osg::Vec3Array(*_flat->vertices, copyop);
    }
    if (_flat->attributes.valid() && (copyop.getCopyFlags() & osg::CopyOp::DEEP_COPY_OBJECTS))
        _flat->attributes = new PointAttributes(*_flat->attributes, copyop);
}

FlatClusterTree::~FlatClusterTree()
{
    delete _flat;
}

osg::ref_ptr<FlatClusterTree> FlatClusterTree::buildMTree(osg::Vec3Array* vertices, PointAttributes* attributes,
                                                          BuildProgressCallback* progress)
{
    if (!vertices || vertices->empty()) return 0;
    osg::ref_ptr<FlatClusterTree> tree = new FlatClusterTree;
    if (!detail::encodeMTree(*vertices, *tree->_flat, progress))
    {
        // Where the walk does not run, the builder's own tree, flattened.
        osg::ref_ptr<DistanceMethod> euclidean = new EuclideanDistanceMethod;
        osg::ref_ptr<MTreeClusterBuilder> builder = new MTreeClusterBuilder(vertices, euclidean.get(), 2, 0);
        builder->setProgressCallback(progress);
        osg::ref_ptr<Cluster> root = builder->build();
        if (!root) return 0;
        // Drops whatever the walk left behind, since addNode refuses a second root. It also nulls
        // `vertices`, so flattenClusters skips its index check here.
        tree->_flat->clear();
        if (!detail::flattenClusters(*root, *tree->_flat).empty()) return 0;
    }
    // Attached last because clear() resets both pointers.
    tree->_flat->vertices = vertices;
    tree->_flat->attributes = attributes;
    return tree;
}

// Makes a tree of two levels: a root without indices and one leaf per distinct position. Vertices
// at A, B, A give start = 0, 2, 3 and members = 0, 2, 1, so the root gets two leaves, holding {0,
// 2} and {1}.
osg::ref_ptr<FlatClusterTree> FlatClusterTree::buildKDTree(osg::Vec3Array* vertices, PointAttributes* attributes,
                                                           BuildProgressCallback* callback)
{
    if (!vertices || vertices->empty()) return 0;
    osg::ref_ptr<FlatClusterTree> tree = new FlatClusterTree;
    detail::FlatTree& flat = *tree->_flat;
    detail::DuplicateGroups groups;
    const bool merged = detail::findDuplicates(*vertices, groups);
    // Without duplicates `groups` stays empty, so the count comes from the vertices and p itself
    // is the leaf's single index.
    const unsigned int positions = merged ? groups.distinct->size() : vertices->size();
    detail::BuildProgress progress(callback, positions);
    flat.reserve(size_t(positions) + 1, vertices->size());
    // The root announces its child count in advance; exactly `positions` leaves must follow before
    // the tree closes.
    flat.addNode(positions, 0, 0);
    for (unsigned int p = 0; p < positions; ++p)
    {
        if (merged)
            flat.addNode(0, groups.members.data() + groups.start[p], groups.start[p + 1] - groups.start[p]);
        else
            flat.addNode(0, &p, 1);
        progress.advance(p + 1);
    }
    progress.finish();
    flat.vertices = vertices;
    flat.attributes = attributes;
    return tree;
}

osg::ref_ptr<FlatClusterTree> FlatClusterTree::fromClusters(const Cluster& root, std::string& error)
{
    osg::ref_ptr<FlatClusterTree> tree = new FlatClusterTree;
    detail::FlatTree& flat = *tree->_flat;
    // Set before flattening so that every index is checked against the array. The tree shares the
    // array with the clusters.
    flat.vertices = const_cast<osg::Vec3Array*>(root.getVertexData());
    error = detail::flattenClusters(root, flat);
    if (!error.empty()) return 0;
    flat.attributes = const_cast<PointAttributes*>(root.getPointAttributes());
    return tree;
}

osg::Vec3Array* FlatClusterTree::getVertexData() { return _flat->vertices.get(); }
const osg::Vec3Array* FlatClusterTree::getVertexData() const { return _flat->vertices.get(); }
PointAttributes* FlatClusterTree::getPointAttributes() { return _flat->attributes.get(); }
const PointAttributes* FlatClusterTree::getPointAttributes() const { return _flat->attributes.get(); }

unsigned int FlatClusterTree::getNumClusters() const
{
    return static_cast<unsigned int>(_flat->size());
}

TreeStatistics FlatClusterTree::computeTreeStatistics() const
{
    TreeStatistics statistics;
    // An empty tree keeps the default statistics; countStatistics returns false when the tree
    // holds references.
    if (_flat->size() > 0 && !_flat->countStatistics(statistics))
    {
        // Shared clusters: the walk over the clusters has the rule for them.
        osg::ref_ptr<Cluster> root = makeClusters();
        statistics = yarlo::multiresolution::computeTreeStatistics(*root);
    }
    return statistics;
}

osg::BoundingBox FlatClusterTree::computeBound() const
{
    std::vector<osg::BoundingBox> boxes;
    _flat->computeBoxes(boxes);
    // Node 0 is the root, so its box covers the whole tree.
    return boxes.empty() ? osg::BoundingBox() : boxes.front();
}

osg::ref_ptr<Cluster> FlatClusterTree::makeClusters() const
{
    if (_flat->size() == 0) return 0;
    size_t deferred = 0;
    return _flat->makeClusters(false, deferred);
}

osg::ref_ptr<osg::Node> FlatClusterTree::createScene(const ClusterCloudSettings& settings) const
{
    osg::ref_ptr<ClusterCloud> cloud = detail::createClusterCloud(*_flat, 0, settings);
    if (!cloud) return 0;
    return detail::finishScene(*cloud, _flat->attributes.get());
}

osg::ref_ptr<osg::Node> detail::finishScene(ClusterCloud& cloud, PointAttributes* attributes)
{
    osg::Vec4ubArray* colours = attributes ? attributes->getColours() : 0;
    const osg::Array* vertices = cloud.getGeometry()->getVertexArray();
    // Per-vertex binding reads one colour for each vertex, so an array of another length is left
    // out and the cloud keeps its own look.
    if (colours && vertices && colours->getNumElements() == vertices->getNumElements())
    {
        colours->setNormalize(true);
        cloud.getGeometry()->setColorArray(colours, osg::Array::BIND_PER_VERTEX);
    }
    return placeAtOrigin(attributes, &cloud);
}
