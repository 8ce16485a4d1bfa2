// Builds a small hierarchy through the installed headers and library.
#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/DistanceMethod>

#include <cstdio>

using namespace yarlo::multiresolution;

int main()
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back(osg::Vec3(0, 0, 0));
    vertices->push_back(osg::Vec3(4, 0, 0));
    osg::ref_ptr<Cluster> root = new Cluster;
    root->setVertexData(vertices.get());
    for (unsigned int i = 0; i < vertices->size(); ++i)
    {
        osg::ref_ptr<Cluster> leaf = new Cluster;
        leaf->setVertexData(vertices.get());
        leaf->addIndexData(i);
        root->addCluster(leaf.get());
    }
    osg::ref_ptr<DistanceMethod> euclid = new EuclideanDistanceMethod;
    const osg::BoundingBox& box = root->computeBound();
    std::printf("children %u box x %g..%g\n", static_cast<unsigned>(root->getClusterList().size()), box.xMin(), box.xMax());
    return root->getClusterList().size() == 2 && box.xMax() > box.xMin() ? 0 : 1;
}
