// Opens a .cluster or .clusterb file, or a point set that it clusters first, in
// a window with level of detail: zoom in and clusters open into their points.
// One ClusterCloud node draws the whole tree, at most a point budget a frame.
//
//   yarlo_cluster_viewer FILE [--budget N] [--frames N]
//
// Mouse: the toolkit's trackball (left rotate, middle pan, right zoom).
// Keys: '+' and '-' double and halve the point budget, 'b' switches it off and
// on; 's' shows the toolkit's frame statistics. The corner shows the points
// drawn, the budget and the time the cloud's cull took. --budget N starts with
// N points (default 1000000, 0 for none); --frames N quits after N frames.
#include "PointSetReader.h"

#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/ClusterCloud>

#include <osg/Camera>
#include <osg/Geode>
#include <osg/Point>
#include <osg/Timer>
#include <osgDB/FileNameUtils>
#include <osgDB/ReadFile>
#include <osgGA/GUIEventHandler>
#include <osgGA/TrackballManipulator>
#include <osgText/Text>
#include <osgViewer/Viewer>
#include <osgViewer/ViewerEventHandlers>

#include <algorithm>
#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

using namespace yarlo::multiresolution;

static osg::ref_ptr<Cluster> loadTree(const std::string& file)
{
    const std::string ext = osgDB::getLowerCaseFileExtension(file);
    if (ext == "cluster" || ext == "clusterb")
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
    // The M-tree inserts points in array order; a scan stored row by row would
    // grow a tree hundreds of levels deep, so shuffle first (fixed seed).
    std::shuffle(points.vertices->begin(), points.vertices->end(), std::mt19937(1));
    osg::ref_ptr<DistanceMethod> euclid = new EuclideanDistanceMethod;
    osg::ref_ptr<IClusterBuilder> builder = new MTreeClusterBuilder(points.vertices.get(), euclid.get(), 2, 0);
    return builder->build();
}

/// Times the cloud's cull: the walk over its flattened copy and the list it fills.
struct CullTimer : public osg::NodeCallback
{
    double milliseconds = 0.0;
    void operator()(osg::Node* node, osg::NodeVisitor* nv) override
    {
        const osg::Timer_t start = osg::Timer::instance()->tick();
        traverse(node, nv);
        milliseconds = osg::Timer::instance()->delta_m(start, osg::Timer::instance()->tick());
    }
};

/// The budget keys, and the line in the corner, refreshed every frame.
class CloudPanel : public osgGA::GUIEventHandler
{
    public:
        CloudPanel(ClusterCloud* cloud, CullTimer* timer, osgText::Text* text, unsigned int budget):
            _cloud(cloud), _timer(timer), _text(text), _budget(budget ? budget : 1000000u)
        {
        }

        bool handle(const osgGA::GUIEventAdapter& ea, osgGA::GUIActionAdapter&) override
        {
            if (ea.getEventType() == osgGA::GUIEventAdapter::KEYDOWN)
            {
                const int key = ea.getKey();
                const unsigned int current = _cloud->getPointBudget();
                if (key == '+' || key == '=') _budget = current ? std::min(current, 1u << 30) * 2 : _budget;
                else if (key == '-') _budget = std::max(1u, (current ? current : _budget) / 2);
                if (key == '+' || key == '=' || key == '-') _cloud->setPointBudget(_budget);
                else if (key == 'b') _cloud->setPointBudget(current ? 0 : _budget);
                else return false;
                return true;
            }
            if (ea.getEventType() == osgGA::GUIEventAdapter::FRAME)
            {
                const unsigned int budget = _cloud->getPointBudget();
                char line[200];
                std::snprintf(line, sizeof(line), "%u points drawn, budget %s   cull %.2f ms   (+/- budget, b on/off)",
                              _cloud->getNumPointsEmitted(), budget ? std::to_string(budget).c_str() : "off",
                              _timer->milliseconds);
                _text->setText(line);
            }
            return false;
        }

    private:
        osg::ref_ptr<ClusterCloud> _cloud;
        osg::ref_ptr<CullTimer> _timer;
        osg::ref_ptr<osgText::Text> _text;
        unsigned int _budget;
};

/// A camera drawn after the scene, in window pixels, holding the text.
osg::ref_ptr<osg::Camera> makePanelCamera(osgText::Text* text)
{
    osg::ref_ptr<osg::Camera> hud = new osg::Camera;
    hud->setReferenceFrame(osg::Transform::ABSOLUTE_RF);
    hud->setProjectionMatrixAsOrtho2D(0, 1280, 0, 1024);
    hud->setViewMatrix(osg::Matrix::identity());
    hud->setClearMask(GL_DEPTH_BUFFER_BIT);
    hud->setRenderOrder(osg::Camera::POST_RENDER);
    hud->setAllowEventFocus(false);
    text->setPosition(osg::Vec3(10.0f, 10.0f, 0.0f));
    text->setCharacterSize(18.0f);
    text->setColor(osg::Vec4(1.0f, 1.0f, 0.6f, 1.0f));
    text->setDataVariance(osg::Object::DYNAMIC);
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(text);
    geode->getOrCreateStateSet()->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
    hud->addChild(geode.get());
    return hud;
}

int main(int argc, char** argv)
{
    if (argc < 2 || argv[1][0] == '-')
    {
        std::fprintf(stderr, "usage: %s FILE.cluster|FILE.clusterb|POINTS [--budget N] [--frames N]\n", argv[0]);
        return 1;
    }
    int frames = -1;
    unsigned int budget = 1000000;
    for (int i = 2; i + 1 < argc; i += 2)
    {
        if (std::strcmp(argv[i], "--frames") == 0) frames = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--budget") == 0) budget = unsigned(std::strtoul(argv[i + 1], 0, 10));
        else
        {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 1;
        }
    }

    osg::ref_ptr<Cluster> tree = loadTree(argv[1]);
    if (!tree) return 1;
    ClusterCloudSettings settings;
    settings.pointBudget = budget;
    osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(tree.get(), 0, settings);
    if (!cloud) return 1;
    // The cloud holds what it draws; the tree is no longer needed.
    tree = 0;
    cloud->getOrCreateStateSet()->setAttributeAndModes(new osg::Point(2.0f));
    // Coloured by height, blue low to yellow high; the colours ride along with the vertices.
    const osg::Vec3Array& vertices = *static_cast<const osg::Vec3Array*>(cloud->getGeometry()->getVertexArray());
    float low = FLT_MAX, high = -FLT_MAX;
    for (const osg::Vec3& v : vertices) { low = std::min(low, v.z()); high = std::max(high, v.z()); }
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array;
    colours->reserve(vertices.size());
    for (const osg::Vec3& v : vertices)
    {
        const float h = high > low ? (v.z() - low) / (high - low) : 0.5f;
        colours->push_back(osg::Vec4(0.2f + 0.8f * h, 0.3f + 0.6f * h, 0.9f - 0.7f * h, 1.0f));
    }
    cloud->getGeometry()->setColorArray(colours.get(), osg::Array::BIND_PER_VERTEX);
    osg::ref_ptr<CullTimer> timer = new CullTimer;
    cloud->setCullCallback(timer.get());

    osg::ref_ptr<osgText::Text> text = new osgText::Text;
    osg::ref_ptr<osg::Group> root = new osg::Group;
    root->addChild(cloud.get());
    root->addChild(makePanelCamera(text.get()).get());

    osgViewer::Viewer viewer;
    viewer.setSceneData(root.get());
    viewer.setCameraManipulator(new osgGA::TrackballManipulator);
    viewer.addEventHandler(new osgViewer::StatsHandler);
    viewer.addEventHandler(new CloudPanel(cloud.get(), timer.get(), text.get(), budget));
    // Far clusters are small on screen but may hold the only copy of their points.
    viewer.getCamera()->setCullingMode(viewer.getCamera()->getCullingMode() & ~osg::CullSettings::SMALL_FEATURE_CULLING);
    if (frames < 0) return viewer.run();
    viewer.realize();
    if (!viewer.isRealized()) return 1;
    for (int i = 0; i < frames && !viewer.done(); ++i) viewer.frame();
    return 0;
}
