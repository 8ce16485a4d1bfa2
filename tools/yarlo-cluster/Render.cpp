#include "Render.h"

#include "OffscreenContext.h"
#include "PointSize.h"

#include <yarlo/multiresolution/ClusterCloud>
#include <yarlo/multiresolution/EyeDomeLighting>

#include <osg/Camera>
#include <osg/Geometry>
#include <osg/Point>
#include <osg/Timer>
#include <osgViewer/Viewer>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using yarlo::multiresolution::Cluster;
using yarlo::multiresolution::ClusterCloud;
using yarlo::multiresolution::FlatClusterTree;

namespace yarlo_tool {

namespace {

osg::Vec4 heightColour(float t)
{
    // Deep blue through teal, green and sand to rust and snow: reads as height at a glance.
    static const osg::Vec4 stops[] = {
        osg::Vec4(0.16f, 0.19f, 0.52f, 1), osg::Vec4(0.12f, 0.53f, 0.72f, 1), osg::Vec4(0.33f, 0.72f, 0.36f, 1),
        osg::Vec4(0.93f, 0.84f, 0.33f, 1), osg::Vec4(0.80f, 0.38f, 0.20f, 1), osg::Vec4(0.97f, 0.95f, 0.93f, 1)};
    const int n = static_cast<int>(sizeof(stops) / sizeof(stops[0])) - 1;
    t = std::min(1.0f, std::max(0.0f, t)) * n;
    const int i = std::min(n - 1, static_cast<int>(t));
    const float f = t - static_cast<float>(i);
    return stops[i] * (1.0f - f) + stops[i + 1] * f;
}

osg::Vec4 distinctColour(unsigned int k)
{
    // Golden-ratio steps around the hue circle keep neighbours apart.
    const float h = std::fmod(0.13f + 0.6180339887f * static_cast<float>(k), 1.0f) * 6.0f;
    const float s = 0.65f, v = 0.95f;
    const int i = static_cast<int>(h);
    const float f = h - static_cast<float>(i);
    const float p = v * (1 - s), q = v * (1 - s * f), u = v * (1 - s * (1 - f));
    switch (i % 6)
    {
        case 0: return osg::Vec4(v, u, p, 1);
        case 1: return osg::Vec4(q, v, p, 1);
        case 2: return osg::Vec4(p, v, u, 1);
        case 3: return osg::Vec4(p, q, v, 1);
        case 4: return osg::Vec4(u, p, v, 1);
        default: return osg::Vec4(v, p, q, 1);
    }
}

osg::ref_ptr<osg::Vec4Array> colourByHeight(const osg::Vec3Array& vertices, const osg::BoundingBox& box, int up)
{
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array(vertices.size());
    const float low = box._min[up], span = box._max[up] - box._min[up];
    for (size_t i = 0; i < vertices.size(); ++i)
        (*colours)[i] = heightColour(span > 0 ? (vertices[i][up] - low) / span : 0.5f);
    return colours;
}

/// Colours every vertex by the cluster above it at the first level of the tree
/// that has at least a few dozen clusters.
osg::ref_ptr<osg::Vec4Array> colourByCluster(Cluster& root, size_t numVertices)
{
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array(static_cast<unsigned int>(numVertices));
    std::fill(colours->begin(), colours->end(), osg::Vec4(0.5f, 0.5f, 0.5f, 1));
    std::vector<Cluster*> level(1, &root);
    while (level.size() < 48)
    {
        std::vector<Cluster*> next;
        for (Cluster* c : level)
            for (const osg::ref_ptr<Cluster>& child : c->getClusterList()) next.push_back(child.get());
        if (next.empty()) break;
        level.swap(next);
    }
    std::vector<Cluster*> stack;
    for (size_t k = 0; k < level.size(); ++k)
    {
        const osg::Vec4 colour = distinctColour(static_cast<unsigned int>(k));
        stack.assign(1, level[k]);
        size_t visited = 0;
        while (!stack.empty() && visited++ <= 2 * numVertices + 2)
        {
            Cluster* c = stack.back();
            stack.pop_back();
            for (unsigned int index : c->getIndexDataList())
                if (index < numVertices) (*colours)[index] = colour;
            for (const osg::ref_ptr<Cluster>& child : c->getClusterList()) stack.push_back(child.get());
        }
    }
    return colours;
}

/// Grey by intensity, up to the 99th percentile: a few strong returns
/// (retro-reflectors) would otherwise leave everything else black.
osg::ref_ptr<osg::Vec4Array> colourByIntensity(const osg::UShortArray& intensities)
{
    std::vector<unsigned short> sorted(intensities.begin(), intensities.end());
    const size_t k = sorted.size() * 99 / 100;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(k), sorted.end());
    const float top = std::max(1.0f, static_cast<float>(sorted[k]));
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array(intensities.size());
    for (size_t i = 0; i < intensities.size(); ++i)
    {
        const float g = 0.08f + 0.92f * std::min(1.0f, intensities[i] / top);
        (*colours)[i].set(g, g, g, 1);
    }
    return colours;
}

/// The colours users of the field know for the standard LAS classes; other
/// codes get distinct hues.
osg::ref_ptr<osg::Vec4Array> colourByClassification(const osg::UByteArray& classes)
{
    static const osg::Vec4 standard[] = {
        osg::Vec4(0.55f, 0.55f, 0.55f, 1),  // 0 never classified
        osg::Vec4(0.75f, 0.75f, 0.75f, 1),  // 1 unclassified
        osg::Vec4(0.60f, 0.42f, 0.24f, 1),  // 2 ground
        osg::Vec4(0.60f, 0.85f, 0.40f, 1),  // 3 low vegetation
        osg::Vec4(0.30f, 0.70f, 0.25f, 1),  // 4 medium vegetation
        osg::Vec4(0.10f, 0.45f, 0.12f, 1),  // 5 high vegetation
        osg::Vec4(0.90f, 0.35f, 0.20f, 1),  // 6 building
        osg::Vec4(0.90f, 0.10f, 0.80f, 1),  // 7 low noise
        osg::Vec4(0.95f, 0.85f, 0.20f, 1),  // 8 model key / reserved
        osg::Vec4(0.15f, 0.40f, 0.90f, 1),  // 9 water
        osg::Vec4(0.55f, 0.30f, 0.55f, 1),  // 10 rail
        osg::Vec4(0.35f, 0.35f, 0.38f, 1),  // 11 road surface
        osg::Vec4(0.95f, 0.95f, 0.60f, 1),  // 12 overlap
        osg::Vec4(0.95f, 0.95f, 0.95f, 1),  // 13 wire guard
        osg::Vec4(1.00f, 1.00f, 0.30f, 1),  // 14 wire conductor
        osg::Vec4(0.80f, 0.60f, 0.20f, 1),  // 15 transmission tower
        osg::Vec4(0.95f, 0.75f, 0.40f, 1),  // 16 wire connector
        osg::Vec4(0.45f, 0.45f, 0.70f, 1),  // 17 bridge deck
        osg::Vec4(1.00f, 0.10f, 0.10f, 1),  // 18 high noise
    };
    const unsigned int known = sizeof(standard) / sizeof(standard[0]);
    osg::ref_ptr<osg::Vec4Array> colours = new osg::Vec4Array(classes.size());
    for (size_t i = 0; i < classes.size(); ++i)
        (*colours)[i] = classes[i] < known ? standard[classes[i]] : distinctColour(classes[i]);
    return colours;
}

/// The colour mode asked for, DEFAULT resolved; false with `error` set when
/// the points lack the attribute asked for.
bool chooseColours(const yarlo::multiresolution::PointAttributes* attributes, size_t n, ColourMode asked, ColourMode& mode,
                   std::string& error)
{
    const osg::Vec4ubArray* rgb = attributes ? attributes->getColours() : nullptr;
    const osg::UShortArray* intensities = attributes ? attributes->getIntensities() : nullptr;
    const osg::UByteArray* classes = attributes ? attributes->getClassifications() : nullptr;
    mode = asked;
    if (mode == ColourMode::DEFAULT) mode = rgb && rgb->size() == n ? ColourMode::RGB : ColourMode::HEIGHT;
    const char* missing = nullptr;
    if (mode == ColourMode::RGB && (!rgb || rgb->size() != n)) missing = "colour";
    if (mode == ColourMode::INTENSITY && (!intensities || intensities->size() != n)) missing = "intensity";
    if (mode == ColourMode::CLASSIFICATION && (!classes || classes->size() != n)) missing = "classification";
    if (!missing) return true;
    error = std::string("cannot render: the points have no ") + missing + "; colour them by height or cluster instead";
    return false;
}

/// The per-vertex colour array of a mode chooseColours() accepted, but for
/// CLUSTER (which needs the tree).
osg::ref_ptr<osg::Array> colourArray(ColourMode mode, const osg::Vec3Array& vertices,
                                     const yarlo::multiresolution::PointAttributes* attributes, const osg::BoundingBox& box, int up)
{
    switch (mode)
    {
        case ColourMode::RGB:
        {
            // Shared, not copied: the drawn geometry indexes it as it indexes the vertices.
            osg::Vec4ubArray* colours = const_cast<osg::Vec4ubArray*>(attributes->getColours());
            colours->setNormalize(true);
            return colours;
        }
        case ColourMode::INTENSITY: return colourByIntensity(*attributes->getIntensities());
        case ColourMode::CLASSIFICATION: return colourByClassification(*attributes->getClassifications());
        case ColourMode::CLUSTER:
        case ColourMode::HEIGHT:
        case ColourMode::DEFAULT: break;
    }
    return colourByHeight(vertices, box, up);
}

/// The cloud of a scene createScene() made: the node itself, or the child of
/// the transform to the origin.
ClusterCloud* cloudOf(osg::Node* scene)
{
    if (ClusterCloud* cloud = dynamic_cast<ClusterCloud*>(scene)) return cloud;
    osg::Group* group = scene ? scene->asGroup() : nullptr;
    return group && group->getNumChildren() == 1 ? dynamic_cast<ClusterCloud*>(group->getChild(0)) : nullptr;
}

/// Reads the frame back once it is drawn.
struct ReadBack : public osg::Camera::DrawCallback
{
    explicit ReadBack(osg::Image* image): _image(image) {}
    void operator()(osg::RenderInfo&) const override
    {
        _image->readPixels(0, 0, _image->s(), _image->t(), GL_RGB, GL_UNSIGNED_BYTE);
    }
    osg::ref_ptr<osg::Image> _image;
};

} // namespace

bool parseColour(const std::string& text, osg::Vec4& colour)
{
    if (text == "black") { colour.set(0, 0, 0, 1); return true; }
    if (text == "white") { colour.set(1, 1, 1, 1); return true; }
    if (text == "grey" || text == "gray") { colour.set(0.5f, 0.5f, 0.5f, 1); return true; }
    unsigned int r = 0, g = 0, b = 0;
    char extra = 0;
    if (text.size() == 7 && text[0] == '#' && text.find_first_not_of("0123456789abcdefABCDEF", 1) == std::string::npos &&
        std::sscanf(text.c_str() + 1, "%2x%2x%2x", &r, &g, &b) == 3)
    {
        colour.set(r / 255.0f, g / 255.0f, b / 255.0f, 1);
        return true;
    }
    if (std::sscanf(text.c_str(), "%u,%u,%u%c", &r, &g, &b, &extra) == 3 && r < 256 && g < 256 && b < 256 && text.find('-') == std::string::npos)
    {
        colour.set(r / 255.0f, g / 255.0f, b / 255.0f, 1);
        return true;
    }
    return false;
}

bool parsePoint(const std::string& text, osg::Vec3d& point)
{
    double v[3];
    char extra = 0;
    if (std::sscanf(text.c_str(), "%lf,%lf,%lf%c", &v[0], &v[1], &v[2], &extra) != 3) return false;
    for (double x : v)
        if (!std::isfinite(x)) return false;
    point.set(v[0], v[1], v[2]);
    return true;
}

CameraPlacement placeCamera(const RenderSettings& settings, const osg::BoundingBoxd& box, const osg::Vec3d& eye, const osg::Vec3d& target)
{
    CameraPlacement c;
    c.eye = settings.haveEye ? settings.eye : eye;
    c.target = settings.haveTarget ? settings.target : target;
    osg::Vec3d toTarget = c.target - c.eye;
    if (toTarget.length() < 1e-9 * std::max(1.0, c.eye.length()))
    {
        // Eye on the target: look at it from where the framing view looks.
        toTarget = target - eye;
        c.target = c.eye + toTarget;
    }
    toTarget.normalize();
    c.up = osg::Vec3d();
    c.up[settings.up] = 1.0;
    // Looking straight along the up axis: the next axis is up on the picture.
    if ((toTarget ^ c.up).length() < 1e-6)
    {
        c.up = osg::Vec3d();
        c.up[(settings.up + 1) % 3] = 1.0;
    }
    double nearest = DBL_MAX, farthest = 0.0;
    for (unsigned int k = 0; k < 8; ++k)
    {
        const double depth = (box.corner(k) - c.eye) * toTarget;
        nearest = std::min(nearest, depth);
        farthest = std::max(farthest, depth);
    }
    c.farthest = std::max(farthest * 1.05, 1e-3);
    c.nearest = std::max(nearest * 0.95, c.farthest * 1e-4);
    return c;
}

osg::ref_ptr<osg::Node> withEyeDomeLighting(osg::Node* scene, const RenderSettings& settings)
{
    if (!settings.edl) return scene;
    osg::ref_ptr<yarlo::multiresolution::EyeDomeLighting> edl = new yarlo::multiresolution::EyeDomeLighting;
    edl->setStrength(settings.edlStrength);
    edl->setRadius(settings.edlRadius);
    edl->addChild(scene);
    return edl;
}

osg::Vec3d viewDirection(int up)
{
    const int east = (up + 1) % 3, north = (up + 2) % 3;
    const double azimuth = osg::DegreesToRadians(-125.0), elevation = osg::DegreesToRadians(32.0);
    osg::Vec3d toEye;
    toEye[east] = std::cos(elevation) * std::cos(azimuth);
    toEye[north] = std::cos(elevation) * std::sin(azimuth);
    toEye[up] = std::sin(elevation);
    return toEye;
}

osg::ref_ptr<osg::Camera::DrawCallback> readBackInto(osg::Image* image)
{
    return new ReadBack(image);
}

bool checkCanRender(std::string& error)
{
#if defined(__SANITIZE_ADDRESS__)
    __lsan::ScopedDisabler driverAllocations;
#endif
    std::string contextError;
    const OffscreenContext offscreen = createOffscreenContext(16, 16, contextError);
    if (!offscreen.context)
    {
        error = "cannot render: " + contextError;
        return false;
    }
    offscreen.context->close();
    return true;
}

bool makeTreeScene(osg::ref_ptr<FlatClusterTree> tree, const RenderSettings& settings, ProgressMode mode, ViewScene& view,
                   std::string& error)
{
    const osg::ref_ptr<osg::Vec3Array> vertices = tree ? tree->getVertexData() : nullptr;
    if (!vertices || vertices->empty())
    {
        error = "cannot render: the tree holds no vertices";
        return false;
    }
    const osg::Timer_t sceneStart = osg::Timer::instance()->tick();
    // Frame and colour by the points themselves: the tree's box also holds the
    // margins the library gives single-point clusters.
    osg::BoundingBox box;
    for (const osg::Vec3& v : *vertices) box.expandBy(v);
    const int up = settings.up;

    ColourMode colouring = ColourMode::DEFAULT;
    if (!chooseColours(tree->getPointAttributes(), vertices->size(), settings.colour, colouring, error)) return false;
    osg::ref_ptr<osg::Array> colours;
    if (colouring == ColourMode::CLUSTER)
    {
        // The levels are walked on the clusters, made for this alone and gone
        // before the scene is made.
        osg::ref_ptr<Cluster> root = tree->makeClusters();
        colours = colourByCluster(*root, vertices->size());
    }

    // The vertices and colours go to the GPU once; the cull fills the point list.
    yarlo::multiresolution::ClusterCloudSettings cloudSettings;
    cloudSettings.pixelSize = settings.detail > 0 ? cloudSettings.pixelSize / settings.detail : cloudSettings.pixelSize;
    cloudSettings.pointBudget = settings.budget;
    // Seconds for millions of clusters: passes over the tree.
    osg::ref_ptr<CallbackProgress> sceneProgress = new CallbackProgress(mode, "making the scene", "steps");
    cloudSettings.progressCallback = sceneProgress;
    // The scene's geometry is bounded by the tree's box and unlit, in the
    // points' own colours if they have them; the colours asked for replace those.
    osg::ref_ptr<osg::Node> scene = tree->createScene(cloudSettings);
    sceneProgress->finish();
    ClusterCloud* cloud = cloudOf(scene.get());
    if (!cloud)
    {
        error = "cannot render: the tree cannot be drawn (see the message above)";
        return false;
    }
    // The cloud keeps its own copy of the tree's structure: the tree goes
    // before the colours are made.
    const osg::ref_ptr<const yarlo::multiresolution::PointAttributes> attributes = tree->getPointAttributes();
    const osg::Vec3d origin = attributes ? attributes->getOrigin() : osg::Vec3d();
    tree = nullptr;
    if (!colours) colours = colourArray(colouring, *vertices, attributes.get(), box, settings.up);
    osg::Geometry* geometry = cloud->getGeometry();
    geometry->setColorArray(colours.get(), osg::Array::BIND_PER_VERTEX);
    osg::StateSet* state = geometry->getOrCreateStateSet();
    view.sceneSeconds = osg::Timer::instance()->delta_s(sceneStart, osg::Timer::instance()->tick());
    // Frame the box from the south-west and above: every corner inside the view.
    const double fovy = view.fovy, aspect = static_cast<double>(settings.width) / settings.height;
    osg::Vec3d upAxis;
    upAxis[up] = 1.0;
    const osg::Vec3d toEye = viewDirection(up);
    osg::Vec3d side = upAxis ^ toEye;
    side.normalize();
    osg::Vec3d camUp = toEye ^ side;
    camUp.normalize();
    const double tanY = std::tan(osg::DegreesToRadians(fovy / 2)), tanX = tanY * aspect;
    // Fit the points themselves, not their box: a bunny fills little of its
    // box. A second pass centres what the first pass saw.
    osg::Vec3d centre = box.center();
    double distance = 0.0;
    for (int pass = 0; pass < 2; ++pass)
    {
        distance = 0.0;
        for (const osg::Vec3& v : *vertices)
        {
            const osg::Vec3d d = osg::Vec3d(v) - centre;
            const double toward = d * toEye;
            distance = std::max(distance, toward + std::fabs(d * side) / tanX);
            distance = std::max(distance, toward + std::fabs(d * camUp) / tanY);
        }
        distance = std::max(distance * 1.04, 1e-3);
        if (pass == 1) break;
        // Where the points land on the picture plane through the centre, seen from this distance.
        double left = DBL_MAX, right = -DBL_MAX, bottom = DBL_MAX, top = -DBL_MAX;
        for (const osg::Vec3& v : *vertices)
        {
            const osg::Vec3d d = osg::Vec3d(v) - centre;
            const double scale = distance / std::max(distance - d * toEye, distance * 1e-3);
            left = std::min(left, d * side * scale); right = std::max(right, d * side * scale);
            bottom = std::min(bottom, d * camUp * scale); top = std::max(top, d * camUp * scale);
        }
        centre += side * ((left + right) / 2) + camUp * ((bottom + top) / 2);
    }
    // The camera frames the offsets; the scene stands at the origin, in double precision.
    const osg::BoundingBoxd worldBox(osg::Vec3d(box._min) + origin, osg::Vec3d(box._max) + origin);
    const CameraPlacement place = placeCamera(settings, worldBox, centre + toEye * distance + origin, centre + origin);

    // Sizes hold at the target; nearer points grow, farther ones shrink.
    const double reference = (place.target - place.eye).length();
    view.content = scene;
    view.cloud = cloud;
    view.pointState = state;
    view.place = place;
    view.referenceDistance = reference;
    view.vertices = vertices;
    view.attributes = attributes;
    view.box = box;
    view.colour = colouring;
    setPointSize(view, settings.pointSize, settings.attenuate);
    return true;
}

void setPointSize(ViewScene& view, float size, bool attenuate)
{
    if (view.pyramid)
    {
        view.pointState->getOrCreateUniform("pointSize", osg::Uniform::FLOAT)->set(size);
        view.pointState->getOrCreateUniform("attenuate", osg::Uniform::BOOL)->set(attenuate);
        return;
    }
    // Sizes hold at the target; nearer points grow, farther ones shrink.
    view.pointState->setAttributeAndModes(attenuate ? distanceAttenuatedPoint(size, view.referenceDistance).get()
                                                    : new osg::Point(size));
}

std::vector<ColourMode> colourModesOf(const ViewScene& view)
{
    std::vector<ColourMode> modes;
    if (view.pyramid)
    {
        if (view.pyramidColoured) modes.push_back(ColourMode::RGB);
        modes.push_back(ColourMode::HEIGHT);
        return modes;
    }
    std::string ignored;
    ColourMode mode;
    for (ColourMode m : {ColourMode::RGB, ColourMode::INTENSITY, ColourMode::CLASSIFICATION, ColourMode::HEIGHT})
        if (chooseColours(view.attributes.get(), view.vertices->size(), m, mode, ignored)) modes.push_back(m);
    // Cluster colours were made from the tree, which the scene let go.
    if (view.colour == ColourMode::CLUSTER) modes.push_back(ColourMode::CLUSTER);
    return modes;
}

void setColourMode(ViewScene& view, ColourMode mode, int up)
{
    if (mode == view.colour) return;
    if (view.pyramid)
        view.pointState->getOrCreateUniform("byHeight", osg::Uniform::BOOL)->set(mode == ColourMode::HEIGHT);
    else if (mode != ColourMode::CLUSTER)
    {
        osg::Geometry* geometry = view.cloud->getGeometry();
        if (view.colour == ColourMode::CLUSTER) view.clusterColours = geometry->getColorArray();
        geometry->setColorArray(colourArray(mode, *view.vertices, view.attributes.get(), view.box, up).get(), osg::Array::BIND_PER_VERTEX);
    }
    else if (view.clusterColours)
        view.cloud->getGeometry()->setColorArray(view.clusterColours.get(), osg::Array::BIND_PER_VERTEX);
    else return;
    view.colour = mode;
}

const char* colourModeName(ColourMode mode)
{
    switch (mode)
    {
        case ColourMode::RGB: return "rgb";
        case ColourMode::INTENSITY: return "intensity";
        case ColourMode::CLASSIFICATION: return "classification";
        case ColourMode::CLUSTER: return "cluster";
        case ColourMode::HEIGHT:
        case ColourMode::DEFAULT: break;
    }
    return "height";
}

bool renderTree(osg::ref_ptr<FlatClusterTree> tree, const RenderSettings& settings, RenderOutcome& outcome, ProgressMode mode,
                const std::string& label, std::string& error)
{
    ViewScene view;
    // Handed over: the tree goes once its scene is made, before the colours.
    if (!makeTreeScene(std::move(tree), settings, mode, view, error)) return false;
    outcome.sceneSeconds = view.sceneSeconds;
    const CameraPlacement& place = view.place;
    const double fovy = view.fovy, aspect = static_cast<double>(settings.width) / settings.height;
    osg::Geometry* geometry = view.cloud->getGeometry();
    osg::ref_ptr<osg::Node> scene = view.content;
    BusyIndicator busy(mode, label);

    const osg::Timer_t frameStart = osg::Timer::instance()->tick();
#if defined(__SANITIZE_ADDRESS__)
    // Mesa's software driver keeps a few allocations past exit; they are not ours.
    __lsan::ScopedDisabler driverAllocations;
#endif
    const int width = static_cast<int>(settings.width), height = static_cast<int>(settings.height);
    std::string contextError;
    const OffscreenContext offscreen = createOffscreenContext(width, height, contextError);
    if (!offscreen.context)
    {
        error = "cannot render: " + contextError;
        return false;
    }
    outcome.context = offscreen.description;

    osgViewer::Viewer viewer;
    useOffscreenContext(viewer, offscreen, width, height);
    osg::Camera* camera = viewer.getCamera();
    camera->setClearColor(settings.background);
    camera->setComputeNearFarMode(osg::CullSettings::DO_NOT_COMPUTE_NEAR_FAR);
    // Leaf clusters far away are small on screen but still hold the only copy of their points.
    camera->setCullingMode(camera->getCullingMode() & ~osg::CullSettings::SMALL_FEATURE_CULLING);
    camera->setProjectionMatrixAsPerspective(fovy, aspect, place.nearest, place.farthest);
    camera->setViewMatrixAsLookAt(place.eye, place.target, place.up);

    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, GL_RGB, GL_UNSIGNED_BYTE);
    camera->setFinalDrawCallback(readBackInto(image.get()));
    scene = withEyeDomeLighting(scene.get(), settings);
    viewer.setSceneData(scene.get());
    viewer.realize();
    if (!viewer.isRealized())
    {
        error = "cannot render: the OpenGL context (" + offscreen.description + ") could not be made current";
        return false;
    }
    viewer.frame();
    outcome.frameSeconds = osg::Timer::instance()->delta_s(frameStart, osg::Timer::instance()->tick());

    const osg::DrawElementsUInt* drawn = geometry->getNumPrimitiveSets() > 0
        ? dynamic_cast<const osg::DrawElementsUInt*>(geometry->getPrimitiveSet(0)) : nullptr;
    outcome.pointsDrawn = drawn ? drawn->size() : 0;
    outcome.image = image;
    return true;
}

} // namespace yarlo_tool
