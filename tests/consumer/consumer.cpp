// The README's example, built against the installed package: build a tree,
// place the query nodes, save it. Takes the .cluster file to write.
#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/ClusterQueryGraph>

#include <osgDB/WriteFile>

#include <cstdio>

using namespace yarlo::multiresolution;

int main(int argc, char** argv)
{
    osg::ref_ptr<osg::Vec3Array> points = new osg::Vec3Array;
    for (int i = 0; i < 1000; ++i)
        points->push_back(osg::Vec3(i % 40, i / 40, 0.1f * (i % 7)));

    osg::ref_ptr<DistanceMethod> euclid = new EuclideanDistanceMethod;
    osg::ref_ptr<IClusterBuilder> builder = new MTreeClusterBuilder(points.get(), euclid.get(), 2, 0);
    osg::ref_ptr<Cluster> tree = builder->build();

    // A level-of-detail scene of query nodes over one shared point geometry:
    // put it under your viewer's scene data.
    osg::ref_ptr<osg::Node> scene = createClusterQueryGraph(tree.get());

    const char* file = argc > 1 ? argv[1] : "tree.cluster";
    if (!tree || !scene || !osgDB::writeObjectFile(*tree, file)) return 1;
    std::printf("%u clusters under the root, saved to %s\n", static_cast<unsigned>(tree->getClusterList().size()), file);
    return 0;
}
