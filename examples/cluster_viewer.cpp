// Opens a .cluster file, or a point set that it clusters first, in a window
// with level of detail: zoom in and clusters open into their points.
//
//   yarlo_cluster_viewer FILE [--frames N]
//
// Mouse: the toolkit's trackball (left rotate, middle pan, right zoom);
// 's' shows frame statistics. --frames N quits after N frames.
#include "PointSetReader.h"

#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/ClusterQueryGraph>

#include <osg/Point>
#include <osgDB/FileNameUtils>
#include <osgDB/ReadFile>
#include <osgGA/TrackballManipulator>
#include <osgViewer/Viewer>
#include <osgViewer/ViewerEventHandlers>

#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace yarlo::multiresolution;

static osg::ref_ptr<Cluster> loadTree(const std::string& file)
{
    if (osgDB::getLowerCaseFileExtension(file) == "cluster")
    {
        osg::ref_ptr<osg::Object> object = osgDB::readRefObjectFile(file);
        osg::ref_ptr<Cluster> tree = dynamic_cast<Cluster*>(object.get());
        if (!tree) std::fprintf(stderr, "%s: not a cluster tree\n", file.c_str());
        return tree;
    }
    yarlo_tool::PointSetResult points = yarlo_tool::readPointSet(file);
    if (!points.ok())
    {
        std::fprintf(stderr, "%s\n", points.error.c_str());
        return 0;
    }
    osg::ref_ptr<DistanceMethod> euclid = new EuclideanDistanceMethod;
    osg::ref_ptr<IClusterBuilder> builder = new MTreeClusterBuilder(points.vertices.get(), euclid.get(), 2, 0);
    return builder->build();
}

int main(int argc, char** argv)
{
    if (argc < 2 || argv[1][0] == '-')
    {
        std::fprintf(stderr, "usage: %s FILE.cluster|POINTS [--frames N]\n", argv[0]);
        return 1;
    }
    int frames = -1;
    if (argc >= 4 && std::strcmp(argv[2], "--frames") == 0) frames = std::atoi(argv[3]);

    osg::ref_ptr<Cluster> tree = loadTree(argv[1]);
    if (!tree) return 1;
    osg::ref_ptr<ClusterQueryRootNode> scene = createClusterQueryGraph(tree.get());
    if (!scene) return 1;
    scene->getOrCreateStateSet()->setAttributeAndModes(new osg::Point(2.0f));

    osgViewer::Viewer viewer;
    viewer.setSceneData(scene.get());
    viewer.setCameraManipulator(new osgGA::TrackballManipulator);
    viewer.addEventHandler(new osgViewer::StatsHandler);
    // Far clusters are small on screen but may hold the only copy of their points.
    viewer.getCamera()->setCullingMode(viewer.getCamera()->getCullingMode() & ~osg::CullSettings::SMALL_FEATURE_CULLING);
    if (frames < 0) return viewer.run();
    viewer.realize();
    if (!viewer.isRealized()) return 1;
    for (int i = 0; i < frames && !viewer.done(); ++i) viewer.frame();
    return 0;
}
