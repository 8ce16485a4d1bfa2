#include <yarlo/multiresolution/ClusterQueryNode>

#include "PointList.h"

#include <osg/PrimitiveSet>

#include <algorithm>

using namespace yarlo::multiresolution;

namespace
{
    /// The measure for nodes built without one. Only its point form is used by
    /// computeCentroid, which keeps no state, so one instance serves every node.
    class DefaultDistanceMethod : public EuclideanDistanceMethod
    {
        public:
            ~DefaultDistanceMethod() {}
    };

    DistanceMethod* defaultDistanceMethod()
    {
        static DefaultDistanceMethod method;
        return &method;
    }
}

ClusterQueryNode::ClusterQueryNode(DistanceMethod* method):
    _distanceMethod(method)
{
}

ClusterQueryNode::~ClusterQueryNode()
{
}

void ClusterQueryNode::setCluster(Cluster* cluster)
{
    _cluster = cluster;
    dirtyBound();
}

void ClusterQueryNode::appendIndices(osg::DrawElementsUInt& list)
{
    const osg::Array* vertices = _geometry->getVertexArray();
    const unsigned int count = vertices ? vertices->getNumElements() : 0;
    const IndexDataList& indices = _cluster->getIndexDataList();
    if (indices.empty())
    {
        DistanceMethod* method = _distanceMethod.valid() ? _distanceMethod.get() : defaultDistanceMethod();
        // NO_CENTROID is never below count, so a cluster without candidates adds nothing.
        const unsigned int centroid = _cluster->computeCentroid(method);
        if (centroid < count) list.push_back(centroid);
        return;
    }
    // One pass to check, one bulk copy; an index the draw would read out of range is dropped.
    if (*std::max_element(indices.begin(), indices.end()) < count)
    {
        list.insert(list.end(), indices.begin(), indices.end());
        return;
    }
    for (IndexDataList::const_iterator itr = indices.begin(); itr != indices.end(); ++itr)
    {
        if (*itr < count) list.push_back(*itr);
    }
}

void ClusterQueryNode::traverse(osg::NodeVisitor& nv)
{
    if (!_cluster || !_geometry) return;
    if (nv.asCullVisitor())
    {
        osg::DrawElementsUInt* list = detail::firstPointList(*_geometry);
        if (list) appendIndices(*list);
    }
    osg::Group::traverse(nv);
}

osg::BoundingSphere ClusterQueryNode::computeBound() const
{
    osg::BoundingSphere sphere;
    if (!_cluster) return sphere;
    sphere.expandBy(_cluster->computeBound());
    sphere.radius() += 1.0f;
    return sphere;
}

ClusterQueryRootNode::ClusterQueryRootNode(DistanceMethod* method):
    ClusterQueryNode(method)
{
}

ClusterQueryRootNode::~ClusterQueryRootNode()
{
}

void ClusterQueryRootNode::traverse(osg::NodeVisitor& nv)
{
    if (nv.asCullVisitor() && _geometry.valid())
    {
        if (_geometry->getNumPrimitiveSets() == 0)
        {
            _geometry->addPrimitiveSet(new osg::DrawElementsUInt(osg::PrimitiveSet::POINTS));
        }
        else if (osg::DrawElementsUInt* list = detail::firstPointList(*_geometry))
        {
            // clear() keeps the capacity, so a steady frame appends without allocating.
            list->clear();
        }
    }
    osg::Group::traverse(nv);
}
