#include <yarlo/multiresolution/ClusterBuilder>

#include "InsertionOrder.h"
#include "PointAttributeFields.h"
#include "Agglomeration.h"
#include "BuildFrame.h"
#include "DuplicatePoints.h"
#include "MTreeWalk.h"

#include <osg/Notify>

#include <cfloat>
#include <functional>
#include <vector>

using namespace yarlo::multiresolution;
using namespace yarlo::multiresolution::detail;

// ---------------------------------------------------------------------------
// IClusterBuilder

IClusterBuilder::IClusterBuilder(osg::Vec3Array* vertices, DistanceMethod* distanceMethod,
                                 unsigned int numCluster, osg::FloatArray* floatArray):
    _distanceMethod(distanceMethod),
    _vertexData(vertices),
    _floatArray(floatArray),
    _numCluster(numCluster),
    _mergeDuplicates(true)
{
}

IClusterBuilder::~IClusterBuilder()
{
}

// ---------------------------------------------------------------------------
// KDTreeClusterBuilder

KDTreeClusterBuilder::KDTreeClusterBuilder(osg::Vec3Array* vertices, DistanceMethod* distanceMethod,
                                           unsigned int numCluster, osg::FloatArray* floatArray):
    IClusterBuilder(vertices, distanceMethod, numCluster, floatArray)
{
}

Cluster* KDTreeClusterBuilder::build()
{
    _treeStatistics = TreeStatistics();
    if (!_vertexData || !_distanceMethod) return 0;
    if (Cluster* root = buildOverDistinctPositions(*this, _treeStatistics)) return root;
    Frame frame(_vertexData.get(), _numCluster);
    BuildProgress progress(_progressCallback.get(), _vertexData->size());
    addLeaves(*frame.root, &progress, &_treeStatistics);
    progress.finish();
    reportCounts(*frame.root);
    return frame.finish();
}

// ---------------------------------------------------------------------------
// InsertVisitor: one step of the M-tree insertion walk per apply(); the
// builder drives the steps in a loop, so the walk costs no call frame per level.
// Used when osg::INFO is enabled: computeBound() on the clusters themselves
// then prints every leaf's flat-box warning while the tree grows.

class InsertVisitor : public ClusterVisitor
{
    public:
        InsertVisitor(unsigned int numCluster, osg::Vec3Array* vertexData, DistanceMethod* distanceMethod):
            _vertexIndex(0),
            _numCluster(numCluster),
            _vertexData(vertexData),
            _distanceMethod(distanceMethod),
            _next(0)
        {
        }

        /// Starts the insertion of another vertex; one visitor serves a whole build.
        void reset(unsigned int vertexIndex)
        {
            _vertexIndex = vertexIndex;
            _leaf = 0;
            _insertCluster = 0;
            _next = 0;
        }

        void apply(Cluster& c) override
        {
            _next = 0;
            const osg::Vec3f& vertex = (*_vertexData)[_vertexIndex];

            float best = FLT_MAX;
            Cluster* bestChild = 0;
            const ClusterList& children = c.getClusterList();
            for (ClusterList::const_iterator itr = children.begin(); itr != children.end(); ++itr)
            {
                const osg::Vec3f centre = (*itr)->computeBound().center();
                const float d = _distanceMethod->calculate(vertex, centre);
                if (d < best)
                {
                    best = d;
                    bestChild = itr->get();
                }
            }

            const float radius = c.computeBound().radius();
            if (bestChild && radius > best)
            {
                _next = bestChild;
                return;
            }

            _leaf = new Cluster;
            _leaf->setVertexData(_vertexData);
            _leaf->setNumCluster(_numCluster);
            _leaf->addIndexData(_vertexIndex);
            _insertCluster = &c;
        }

        /// The child the walk goes on to, or null once it has stopped.
        Cluster* next() const { return _next; }
        Cluster* leaf() const { return _leaf.get(); }
        Cluster* insertCluster() const { return _insertCluster; }

    protected:
        unsigned int _vertexIndex;
        unsigned int _numCluster;
        osg::Vec3Array* _vertexData;
        DistanceMethod* _distanceMethod;
        // Held until the builder links it, so an exception cannot leak it.
        osg::ref_ptr<Cluster> _leaf;
        Cluster* _insertCluster;
        Cluster* _next;
};

// ---------------------------------------------------------------------------
// MTreeClusterBuilder

MTreeClusterBuilder::MTreeClusterBuilder(osg::Vec3Array* vertices, DistanceMethod* distanceMethod,
                                         unsigned int numCluster, osg::FloatArray* floatArray):
    IClusterBuilder(vertices, distanceMethod, numCluster, floatArray)
{
}

Cluster* MTreeClusterBuilder::build()
{
    _treeStatistics = TreeStatistics();
    if (!_vertexData || !_distanceMethod) return 0;
    if (Cluster* root = buildOverDistinctPositions(*this, _treeStatistics)) return root;
    Frame frame(_vertexData.get(), _numCluster);
    Cluster* root = frame.root.get();
    // Inserting the vertices, then making the leaves: the second half is
    // where the walk over a compact copy makes the clusters.
    const std::uint64_t numInserted = _vertexData->size();
    BuildProgress progress(_progressCallback.get(), 2 * numInserted);

    // The leaf-box warnings come from computeBound() on the clusters themselves;
    // whoever asked to see them gets the walk over the clusters.
    const unsigned int numVertices = _vertexData->size();
    if (numVertices > 2 && mtreeWalkFits(numVertices) && !osg::isNotifyEnabled(osg::INFO))
    {
        buildMTreeByWalk(*root, *_distanceMethod, progress, _treeStatistics);
        progress.finish();
        reportCounts(*root);
        return frame.finish();
    }

    // The seeds stand for vertices 0 and 1; an array lacking them gets none.
    for (unsigned int i = 0; i < 2 && i < _vertexData->size(); ++i)
    {
        addLeaf(*root, i, _vertexData.get(), _numCluster);
    }

    InsertVisitor visitor(_numCluster, _vertexData.get(), _distanceMethod.get());
    for (unsigned int i = 2; i < _vertexData->size(); ++i)
    {
        visitor.reset(i);
        for (Cluster* current = root; current; current = visitor.next())
        {
            current->accept(visitor);
        }

        Cluster& m = *visitor.insertCluster();
        osg::ref_ptr<Cluster> s = makeCluster(_vertexData.get(), _numCluster);
        if (m.getClusterList().empty())
        {
            const IndexDataList& indices = m.getIndexDataList();
            for (IndexDataList::const_iterator itr = indices.begin(); itr != indices.end(); ++itr)
            {
                s->addIndexData(*itr);
            }
            m.clearIndexDataList();
        }
        else
        {
            const ClusterList& children = m.getClusterList();
            for (ClusterList::const_iterator itr = children.begin(); itr != children.end(); ++itr)
            {
                s->addCluster(itr->get());
            }
            m.clearClusterList();
        }
        m.addCluster(visitor.leaf());
        m.addCluster(s.get());
        progress.advance(i + 1);
    }
    // The leaves were made as the walk went; report them as the copy would.
    for (std::uint64_t made = 1; made <= numInserted; ++made) progress.advance(numInserted + made);
    progress.finish();
    reportCounts(*root);
    // Grown in place, every cluster changing as it goes: counted once complete
    // (this path is for tiny inputs and for watching the leaf boxes, at several
    // times the cost of the walk anyway).
    _treeStatistics = computeTreeStatistics(*root);
    return frame.finish();
}

// ---------------------------------------------------------------------------
// BFClusterBuilder

BFClusterBuilder::BFClusterBuilder(osg::Vec3Array* vertices, DistanceMethod* distanceMethod,
                                   unsigned int numCluster, osg::FloatArray* floatArray):
    IClusterBuilder(vertices, distanceMethod, numCluster, floatArray)
{
}

Cluster* BFClusterBuilder::build()
{
    _treeStatistics = TreeStatistics();
    if (!_vertexData || !_distanceMethod) return 0;
    if (Cluster* root = buildOverDistinctPositions(*this, _treeStatistics)) return root;
    Frame frame(_vertexData.get(), _numCluster);
    Cluster* root = frame.root.get();
    addLeaves(*root, 0, 0);
    reportCounts(*root);

    const unsigned int target = _numCluster ? _numCluster : 1u;
    agglomerate(*root, *_distanceMethod, target, _progressCallback.get());
    OSG_NOTICE << countChildren(*root) << " Clusters ..." << "[done]" << std::endl;
    // The merges reshape the tree pass after pass, in N^2 work: one walk at
    // the end costs nothing beside them.
    _treeStatistics = computeTreeStatistics(*root);
    return frame.finish();
}

void yarlo::multiresolution::shuffleForInsertion(osg::Vec3Array& vertices, PointAttributes* attributes)
{
    const size_t n = vertices.size();
    osg::Vec4ubArray* colours = attributes ? attributes->getColours() : 0;
    if (colours && colours->size() != n) colours = 0;
    // Every array of numbers that runs parallel to the vertices moves with them.
    std::vector<std::function<void(size_t, size_t)> > swaps;
    if (attributes)
        detail::forEachNumberArray(*attributes, [&](std::uint32_t, const char*, int, auto array, auto) {
            if (array && array->size() == n) swaps.push_back([array](size_t a, size_t b) { std::swap((*array)[a], (*array)[b]); });
        });
    detail::shuffleForInsertion(n, [&](size_t a, size_t b) {
        std::swap(vertices[a], vertices[b]);
        if (colours) std::swap((*colours)[a], (*colours)[b]);
        for (const std::function<void(size_t, size_t)>& swap : swaps) swap(a, b);
    });
}
