#include <yarlo/multiresolution/EyeDomeLighting>

#include <osg/BlendFunc>
#include <osg/Depth>
#include <osg/Drawable>
#include <osg/Geometry>
#include <osg/Program>
#include <osg/RenderInfo>
#include <osg/State>
#include <osg/Viewport>

using namespace yarlo::multiresolution;

// ---------------------------------------------------------------------------
// The pass
//
// After the children, a cull adds two pieces of its own: a drawable that copies
// the depth buffer under the viewport into a texture (the depth pass) and sets
// the uniforms that turn window depth into eye depth, then one quad over the
// viewport whose shader computes
//     shade = exp(-120 * strength * sum(max(0, log2 d - log2 d_n)) / 8),
// d and d_n the eye depths of the pixel and of its 8 neighbours at `radius`
// pixels, and multiplies the colour drawn by it. Log depth makes the look
// independent of the scene's scale under a perspective projection.

namespace {

// Both pieces come after every bin of the stage and are not nested in the
// bins of the nodes above them, so the depth buffer is complete when they draw.
const int DEPTH_COPY_BIN = 1 << 24;
const int SHADING_BIN = DEPTH_COPY_BIN + 1;

const char* const VERTEX_SHADER =
    "#version 120\n"
    "// The quad is given in clip coordinates: it covers the viewport whatever the matrices.\n"
    "void main() { gl_Position = vec4(gl_Vertex.xy, 0.0, 1.0); }\n";

const char* const FRAGMENT_SHADER =
    "#version 120\n"
    "uniform sampler2D yarloEdlDepth;\n"
    "uniform vec4 yarloEdlViewport;    // x, y, 1 / width, 1 / height\n"
    "uniform vec4 yarloEdlDepthToEye;  // eye depth = (y - ndc w) / (x - ndc z)\n"
    "uniform float yarloEdlStrength;\n"
    "uniform float yarloEdlRadius;\n"
    "float logDepth(float windowDepth)\n"
    "{\n"
    "    float ndc = windowDepth * 2.0 - 1.0;\n"
    "    vec4 p = yarloEdlDepthToEye;\n"
    "    return log2(max((p.y - ndc * p.w) / (p.x - ndc * p.z), 1e-30));\n"
    "}\n"
    "void main()\n"
    "{\n"
    "    vec2 uv = (gl_FragCoord.xy - yarloEdlViewport.xy) * yarloEdlViewport.zw;\n"
    "    float depth = texture2D(yarloEdlDepth, uv).r;\n"
    "    if (depth >= 1.0) discard;  // background: nothing behind anything\n"
    "    float here = logDepth(depth);\n"
    "    float response = 0.0;\n"
    "    for (int i = 0; i < 8; ++i)\n"
    "    {\n"
    "        float angle = 0.78539816 * float(i);\n"
    "        vec2 offset = vec2(cos(angle), sin(angle)) * yarloEdlRadius * yarloEdlViewport.zw;\n"
    "        float neighbour = texture2D(yarloEdlDepth, uv + offset).r;\n"
    "        if (neighbour < 1.0) response += max(0.0, here - logDepth(neighbour));\n"
    "    }\n"
    "    float shade = exp(-120.0 * yarloEdlStrength * response / 8.0);\n"
    "    gl_FragColor = vec4(shade, shade, shade, 1.0);\n"
    "}\n";

/// Nothing to bound: the pieces are never culled and leave the computed near
/// and far planes to the scene.
struct NoBound : public osg::Drawable::ComputeBoundingBoxCallback
{
    osg::BoundingBox computeBound(const osg::Drawable&) const override { return osg::BoundingBox(); }
};

// ---------------------------------------------------------------------------
// The depth copy

/// Copies the depth buffer under the current viewport into the texture and
/// records how to turn its values into eye depths, from the projection the
/// stage drew with (its leaves share it, near and far planes as computed).
class DepthCopy : public osg::Drawable
{
    public:
        DepthCopy(osg::Texture2D* depth = 0, osg::Uniform* viewport = 0, osg::Uniform* depthToEye = 0):
            _depth(depth),
            _viewportUniform(viewport),
            _depthToEyeUniform(depthToEye)
        {
            setComputeBoundingBoxCallback(new NoBound);
            setCullingActive(false);
            setSupportsDisplayList(false);
        }

        DepthCopy(const DepthCopy& other, const osg::CopyOp& copyop):
            osg::Drawable(other, copyop),
            _depth(other._depth),
            _viewportUniform(other._viewportUniform),
            _depthToEyeUniform(other._depthToEyeUniform)
        {
        }

        META_Object(yarlo::multiresolution, DepthCopy)

        void drawImplementation(osg::RenderInfo& renderInfo) const override
        {
            if (!_depth || !_viewportUniform || !_depthToEyeUniform) return;
            osg::State& state = *renderInfo.getState();
            const osg::Viewport* viewport = state.getCurrentViewport();
            if (!viewport || viewport->width() < 1 || viewport->height() < 1) return;
            const int x = static_cast<int>(viewport->x()), y = static_cast<int>(viewport->y());
            const int width = static_cast<int>(viewport->width()), height = static_cast<int>(viewport->height());
            _depth->copyTexImage2D(state, x, y, width, height);
            _viewportUniform->set(osg::Vec4(static_cast<float>(x), static_cast<float>(y), 1.0f / static_cast<float>(width),
                                            1.0f / static_cast<float>(height)));

            // Row-vector convention: clip z = z m22 + m32, clip w = z m23 + m33, so the
            // eye depth -z = (m32 - ndc m33) / (m22 - ndc m23).
            const osg::Matrix& p = state.getProjectionMatrix();
            osg::Vec4 toEye(static_cast<float>(p(2, 2)), static_cast<float>(p(3, 2)), static_cast<float>(p(2, 3)),
                            static_cast<float>(p(3, 3)));
            // An orthographic projection has no eye depth to take logs of: use
            // 1 + window depth, (3 + ndc) / 2, which stays positive.
            if (p(2, 3) == 0.0) toEye.set(2.0f, 3.0f, 0.0f, -1.0f);
            _depthToEyeUniform->set(toEye);
        }

    private:
        osg::ref_ptr<osg::Texture2D> _depth;
        osg::ref_ptr<osg::Uniform> _viewportUniform;
        osg::ref_ptr<osg::Uniform> _depthToEyeUniform;
};

} // namespace

// ---------------------------------------------------------------------------
// EyeDomeLighting

EyeDomeLighting::EyeDomeLighting():
    _strengthValue(1.0f),
    _radiusValue(1.4f)
{
    makePass();
}

EyeDomeLighting::EyeDomeLighting(const EyeDomeLighting& other, const osg::CopyOp& copyop):
    osg::Group(other, copyop),
    _strengthValue(other._strengthValue),
    _radiusValue(other._radiusValue)
{
    makePass();
}

EyeDomeLighting::~EyeDomeLighting() {}

void EyeDomeLighting::setStrength(float strength)
{
    _strengthValue = strength > 0.0f ? strength : 0.0f;
    _strength->set(_strengthValue);
}

void EyeDomeLighting::setRadius(float radius)
{
    if (!(radius > 0.0f)) return;
    _radiusValue = radius;
    _radius->set(_radiusValue);
}

void EyeDomeLighting::traverse(osg::NodeVisitor& nv)
{
    osg::Group::traverse(nv);
    // Only a cull needs the pass; bounds, updates and picking see the children alone.
    if (nv.getVisitorType() == osg::NodeVisitor::CULL_VISITOR && _strengthValue > 0.0f) _pass->accept(nv);
}

void EyeDomeLighting::makePass()
{
    _depth = new osg::Texture2D;
    _depth->setInternalFormat(GL_DEPTH_COMPONENT24);
    _depth->setSourceFormat(GL_DEPTH_COMPONENT);
    _depth->setSourceType(GL_UNSIGNED_INT);
    _depth->setFilter(osg::Texture::MIN_FILTER, osg::Texture::NEAREST);
    _depth->setFilter(osg::Texture::MAG_FILTER, osg::Texture::NEAREST);
    _depth->setWrap(osg::Texture::WRAP_S, osg::Texture::CLAMP_TO_EDGE);
    _depth->setWrap(osg::Texture::WRAP_T, osg::Texture::CLAMP_TO_EDGE);
    _depth->setResizeNonPowerOfTwoHint(false);
    _depth->setShadowComparison(false);

    _strength = new osg::Uniform("yarloEdlStrength", _strengthValue);
    _radius = new osg::Uniform("yarloEdlRadius", _radiusValue);
    _viewport = new osg::Uniform("yarloEdlViewport", osg::Vec4(0, 0, 1, 1));
    _depthToEye = new osg::Uniform("yarloEdlDepthToEye", osg::Vec4(2, 3, 0, -1));
    // Set while drawing.
    _viewport->setDataVariance(osg::Object::DYNAMIC);
    _depthToEye->setDataVariance(osg::Object::DYNAMIC);

    osg::ref_ptr<DepthCopy> copy = new DepthCopy(_depth.get(), _viewport.get(), _depthToEye.get());
    osg::StateSet* copyState = copy->getOrCreateStateSet();
    copyState->setRenderBinDetails(DEPTH_COPY_BIN, "RenderBin");
    copyState->setNestRenderBins(false);

    osg::ref_ptr<osg::Geometry> quad = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> corners = new osg::Vec3Array;
    corners->push_back(osg::Vec3(-1, -1, 0));
    corners->push_back(osg::Vec3(1, -1, 0));
    corners->push_back(osg::Vec3(-1, 1, 0));
    corners->push_back(osg::Vec3(1, 1, 0));
    quad->setVertexArray(corners.get());
    quad->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLE_STRIP, 0, 4));
    quad->setComputeBoundingBoxCallback(new NoBound);
    quad->setCullingActive(false);
    quad->setUseDisplayList(false);

    osg::ref_ptr<osg::Program> program = new osg::Program;
    program->setName("EyeDomeLighting");
    program->addShader(new osg::Shader(osg::Shader::VERTEX, VERTEX_SHADER));
    program->addShader(new osg::Shader(osg::Shader::FRAGMENT, FRAGMENT_SHADER));

    const unsigned int own = osg::StateAttribute::ON | osg::StateAttribute::PROTECTED;
    osg::StateSet* shading = quad->getOrCreateStateSet();
    shading->setRenderBinDetails(SHADING_BIN, "RenderBin");
    shading->setNestRenderBins(false);
    shading->setAttributeAndModes(program.get(), own);
    shading->setTextureAttributeAndModes(0, _depth.get(), own);
    shading->addUniform(new osg::Uniform("yarloEdlDepth", 0));
    shading->addUniform(_strength.get());
    shading->addUniform(_radius.get());
    shading->addUniform(_viewport.get());
    shading->addUniform(_depthToEye.get());
    // The colour already drawn, times the shade.
    shading->setAttributeAndModes(new osg::BlendFunc(GL_ZERO, GL_SRC_COLOR), own);
    shading->setAttributeAndModes(new osg::Depth(osg::Depth::ALWAYS, 0.0, 1.0, false), own);
    shading->setMode(GL_DEPTH_TEST, osg::StateAttribute::OFF | osg::StateAttribute::PROTECTED);
    shading->setMode(GL_LIGHTING, osg::StateAttribute::OFF | osg::StateAttribute::PROTECTED);
    shading->setMode(GL_CULL_FACE, osg::StateAttribute::OFF | osg::StateAttribute::PROTECTED);

    _pass = new osg::Geode;
    _pass->addDrawable(copy.get());
    _pass->addDrawable(quad.get());
    _pass->setCullingActive(false);
}
