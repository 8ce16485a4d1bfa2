// The pyramid's root scene, its summary, and the manifests of split builds.
#include <yarlo/multiresolution/TilePyramid>

#include "ClusterBinary.h"
#include "TileFiles.h"

#include <osg/LOD>
#include <osg/MatrixTransform>
#include <osg/PagedLOD>
#include <osg/Point>
#include <osgDB/FileNameUtils>
#include <osgDB/Registry>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <locale>
#include <map>
#include <sstream>

#include <sys/stat.h>

using namespace yarlo::multiresolution;

namespace {

const char* const PYRAMID_NAME = "yarlo::multiresolution tile pyramid";
const char* const MANIFEST_HEADER = "yarlo::multiresolution tile manifest 1";
/// A description of the root, followed by eight hex digits: the CRC-32 of the
/// whole file with those digits as '0'.
const char* const CHECKSUM_MARKER = "crc32 of this file ";
const std::size_t CHECKSUM_DIGITS = 8;

/// osg::LOD in pixel mode measures a sphere at a little over its diameter on
/// screen: 8 % over for a square 45 degree view, more for wider ones.
const double LOD_PIXELS_PER_DIAMETER = 1.0;

// The origin is subtracted in double precision before the narrowing to float, so tiles far from
// zero keep their accuracy. An invalid box gives a sphere with a negative radius, which the
// callers clamp to 0.
osg::BoundingSphere sphereOf(const osg::BoundingBoxd& box, const osg::Vec3d& origin)
{
    if (!box.valid()) return osg::BoundingSphere();
    return osg::BoundingSphere(osg::Vec3f(box.center() - origin), static_cast<float>(box.radius()));
}

/// The pager serves higher priorities first. For a distance range [0, far)
/// the toolkit's priority is offset + scale * (1 - distance / far); with far
/// PRIORITY_RADII radii, scale PRIORITY_RADII and offset -PRIORITY_RADII it is
/// -distance / radius, which orders tiles as their size on screen (near and
/// large first) to within 1/8 of a radius. A tile is not drawn beyond far: at
/// 2^20 radii it spans a thousandth of a pixel at any usual field of view.
const float PRIORITY_RADII = 1048576.0f;

/// The tile's file under a transform to its origin, behind a PagedLOD that
/// asks for it whenever it is traversed. `minRadius` stands in for the radius
/// of a tile whose points all coincide.
osg::ref_ptr<osg::Node> makeContent(const TileRecord& r, const osg::Vec3d& pyramidOrigin, float minRadius)
{
    osg::ref_ptr<osg::PagedLOD> paged = new osg::PagedLOD;
    // Without a radius an unloaded PagedLOD is never culled and measures its
    // distance to a default sphere.
    const osg::BoundingSphere local = sphereOf(r.box, r.origin);
    const float radius = std::max(local.radius(), 0.0f);
    paged->setCenterMode(osg::LOD::USER_DEFINED_CENTER);
    paged->setCenter(local.center());
    paged->setRadius(radius);
    paged->setFileName(0, r.fileName);
    paged->setRangeMode(osg::LOD::DISTANCE_FROM_EYE_POINT);
    paged->setRange(0, 0.0f, std::max(radius, minRadius) * PRIORITY_RADII);
    paged->setPriorityOffset(0, -PRIORITY_RADII);
    paged->setPriorityScale(0, PRIORITY_RADII);
    // Turning the view back and forth should not reload what was just seen.
    paged->setMinimumExpiryTime(0, 5.0);
    paged->setMinimumExpiryFrames(0, 30);

    osg::ref_ptr<osg::MatrixTransform> transform = new osg::MatrixTransform(osg::Matrixd::translate(r.origin - pyramidOrigin));
    transform->addChild(paged.get());
    return transform;
}

bool parentOf(const TileKey& key, TileKey& parent)
{
    if (key.level == 0) return false;
    // ancestor() also drops the split, so the splits of one node share a parent: level 3 (5, 2, 7)
    // split 1 gives level 2 (2, 1, 3) split 0.
    parent = key.ancestor(key.level - 1);
    return true;
}

} // namespace

osg::ref_ptr<osg::Node> yarlo::multiresolution::createTilePyramidScene(const std::vector<TileRecord>& tiles,
                                                                      const TilePyramidSettings& settings,
                                                                      std::uint64_t inputPoints)
{
    std::vector<const TileRecord*> order;
    for (const TileRecord& r : tiles) order.push_back(&r);
    // Finest level first, so every node is complete before its parent takes it.
    std::sort(order.begin(), order.end(), [](const TileRecord* a, const TileRecord* b) {
        return b->key < a->key;
    });
    osg::Vec3d origin;
    unsigned int numLevels = 0;
    std::uint64_t numTiles = 0, storedPoints = 0;
    osg::BoundingBoxd box;
    for (const TileRecord* r : order)
    {
        if (r->key.level == 0) origin = r->origin;
        numLevels = std::max(numLevels, r->key.level + 1);
        if (!r->fileName.empty()) ++numTiles;
        storedPoints += r->numPoints;
        box.expandBy(r->box);
    }

    // A tile of coincident points is drawn up to 2^10 times the pyramid's
    // size away (and a pyramid of one point up to a thousand units).
    const float minRadius = std::max(box.valid() ? static_cast<float>(std::ldexp(box.radius(), -10)) : 0.0f, 1e-3f);
    std::map<TileKey, osg::ref_ptr<osg::Group> > children;
    std::map<TileKey, osg::BoundingBoxd> extent;
    osg::ref_ptr<osg::Group> top = new osg::Group;
    for (const TileRecord* r : order)
    {
        osg::ref_ptr<osg::Node> node;
        if (!r->fileName.empty()) node = makeContent(*r, origin, minRadius);
        osg::BoundingBoxd own = r->box;
        auto below = children.find(r->key);
        if (below != children.end())
        {
            own.expandBy(extent[r->key]);
            const osg::BoundingSphere sphere = sphereOf(own, origin);
            osg::ref_ptr<osg::LOD> lod = new osg::LOD;
            lod->setRangeMode(osg::LOD::PIXEL_SIZE_ON_SCREEN);
            lod->setCenterMode(osg::LOD::USER_DEFINED_CENTER);
            lod->setCenter(sphere.center());
            lod->setRadius(std::max(sphere.radius(), 0.0f));
            // Additive: the children join this tile once its sample spacing
            // spans pixelSpacing pixels.
            const double threshold = r->spacing > 0.0
                ? settings.pixelSpacing * LOD_PIXELS_PER_DIAMETER * 2.0 * sphere.radius() / r->spacing
                : 0.0;
            lod->addChild(node.valid() ? node.get() : new osg::Group, 0.0f, FLT_MAX);
            lod->addChild(below->second.get(), static_cast<float>(threshold), FLT_MAX);
            node = lod;
        }
        if (!node) continue;
        TileKey parent;
        if (parentOf(r->key, parent))
        {
            osg::ref_ptr<osg::Group>& group = children[parent];
            if (!group) group = new osg::Group;
            group->addChild(node.get());
            extent[parent].expandBy(own);
        }
        else top->addChild(node.get());
    }

    osg::ref_ptr<osg::MatrixTransform> root = new osg::MatrixTransform(osg::Matrixd::translate(origin));
    root->setName(PYRAMID_NAME);
    std::ostringstream text;
    text.imbue(std::locale::classic());
    text.precision(17);
    root->addDescription("tiles " + std::to_string(numTiles));
    root->addDescription("levels " + std::to_string(numLevels));
    root->addDescription("points " + std::to_string(inputPoints));
    root->addDescription("stored " + std::to_string(storedPoints));
    text << "origin " << origin.x() << " " << origin.y() << " " << origin.z();
    root->addDescription(text.str());
    if (box.valid())
    {
        text.str("");
        text << "box " << box.xMin() << " " << box.yMin() << " " << box.zMin() << " " << box.xMax() << " " << box.yMax() << " "
             << box.zMax();
        root->addDescription(text.str());
    }
    root->addDescription("attributes " + std::to_string(settings.attributes));
    for (unsigned int i = 0; i < top->getNumChildren(); ++i) root->addChild(top->getChild(i));

    // The look, for any viewer that opens the root: the tiles' own colours
    // unlit, and points of 2 pixels at the distance a viewer's home position
    // takes (3.5 radii), larger nearer and smaller farther, as 1 / distance.
    if (box.valid())
    {
        osg::StateSet* state = root->getOrCreateStateSet();
        state->setMode(GL_LIGHTING, osg::StateAttribute::OFF);
        const double home = 3.5 * 0.5 * (box._max - box._min).length();
        osg::ref_ptr<osg::Point> point = new osg::Point(2.0f);
        point->setDistanceAttenuation(osg::Vec3(0.0f, 0.0f, home > 0.0 ? static_cast<float>(1.0 / (home * home)) : 0.0f));
        point->setMinSize(1.0f);
        point->setMaxSize(8.0f);
        state->setAttributeAndModes(point.get());
    }
    return root;
}

bool yarlo::multiresolution::writeTilePyramidRoot(const std::vector<TileRecord>& tiles, const TilePyramidSettings& settings,
                                                  std::uint64_t inputPoints, const std::string& directory,
                                                  std::string& error)
{
    osg::ref_ptr<osg::Node> scene = createTilePyramidScene(tiles, settings, inputPoints);
    osgDB::ReaderWriter* writer = osgDB::Registry::instance()->getReaderWriterForExtension("osgb");
    if (!writer)
    {
        error = "cannot write .osgb: the toolkit's osg plug-in is not installed";
        return false;
    }
    const std::string marker = CHECKSUM_MARKER;
    scene->addDescription(marker + std::string(CHECKSUM_DIGITS, '0'));
    std::ostringstream out(std::ios::out | std::ios::binary);
    osgDB::ReaderWriter::WriteResult w = writer->writeNode(*scene, out, nullptr);
    if (!w.success() || !out)
    {
        error = directory + "/root.osgb: cannot write the root: " + (w.message().empty() ? w.statusMessage() : w.message());
        return false;
    }
    std::string data = out.str();
    // The descriptions are stored as plain strings; the marker is there once.
    const std::string::size_type at = data.find(marker);
    if (at == std::string::npos || data.find(marker, at + 1) != std::string::npos || data.size() - at - marker.size() < CHECKSUM_DIGITS)
    {
        error = directory + "/root.osgb: cannot write the root: its checksum has no place in the toolkit's encoding";
        return false;
    }
    char digits[CHECKSUM_DIGITS + 1];
    std::snprintf(digits, sizeof(digits), "%08x", static_cast<unsigned int>(binary::crc32(0, data.data(), data.size())));
    data.replace(at + marker.size(), CHECKSUM_DIGITS, digits, CHECKSUM_DIGITS);
    // The root vouches for every tile: they reach the disk before it does.
    if (!syncFileSystem(directory, error)) return false;
    return writeFileAtomically(directory + "/root.osgb", data, error);
}

TileRootCheck yarlo::multiresolution::readTilePyramidRoot(const std::string& file, osg::ref_ptr<osg::Node>& root, std::string& error)
{
    root = nullptr;
    std::string data;
    if (!readWholeFile(file, data, error)) return TILE_ROOT_DAMAGED;
    const std::string marker = CHECKSUM_MARKER;
    const std::string::size_type at = data.find(marker);
    if (at == std::string::npos) return TILE_ROOT_UNCHECKED;
    const std::string damaged = file + ": the root is damaged (";
    if (data.size() - at - marker.size() < CHECKSUM_DIGITS)
    {
        error = damaged + "it ends inside its checksum)";
        return TILE_ROOT_DAMAGED;
    }
    std::uint32_t stored = 0;
    for (std::size_t i = 0; i < CHECKSUM_DIGITS; ++i)
    {
        char& c = data[at + marker.size() + i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
        {
            error = damaged + "its checksum is not a number)";
            return TILE_ROOT_DAMAGED;
        }
        stored = stored << 4 | static_cast<std::uint32_t>(digit);
        c = '0';
    }
    if (binary::crc32(0, data.data(), data.size()) != stored)
    {
        error = damaged + "its bytes do not match its checksum); write it again with yarlo-cluster tile";
        return TILE_ROOT_DAMAGED;
    }
    osgDB::ReaderWriter* reader = osgDB::Registry::instance()->getReaderWriterForExtension("osgb");
    if (!reader)
    {
        error = file + ": cannot read .osgb: the toolkit's osg plug-in is not installed";
        return TILE_ROOT_DAMAGED;
    }
    // Read from memory, the tiles are paged from the file's directory as when read from the file.
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options;
    options->getDatabasePathList().push_back(osgDB::getFilePath(file));
    std::istringstream in(data, std::ios::in | std::ios::binary);
    osgDB::ReaderWriter::ReadResult r = reader->readNode(in, options.get());
    if (!r.validNode())
    {
        error = file + ": cannot read the root scene" + (r.message().empty() ? std::string() : ": " + r.message());
        return TILE_ROOT_DAMAGED;
    }
    root = r.getNode();
    return TILE_ROOT_INTACT;
}

bool yarlo::multiresolution::checkTileFiles(const std::vector<TileRecord>& tiles, const std::string& directory, std::string& error)
{
    for (const TileRecord& r : tiles)
    {
        if (r.fileName.empty()) continue;
        const std::string path = directory + "/" + r.fileName;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0)
        {
            error = path + ": tile " + r.key.name() + " is missing" + (errno == ENOENT ? std::string() : std::string(": ") + std::strerror(errno));
            return false;
        }
        if (!S_ISREG(st.st_mode))
        {
            error = path + ": tile " + r.key.name() + " is not a file";
            return false;
        }
        const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
        if (r.fileBytes ? size != r.fileBytes : size == 0)
        {
            error = path + ": tile " + r.key.name() + " holds " + std::to_string(size) + " bytes where " +
                    (r.fileBytes ? std::to_string(r.fileBytes) : std::string("some")) + " were written (cut or changed?)";
            return false;
        }
    }
    return true;
}

bool yarlo::multiresolution::readTilePyramidSummary(const osg::Node& root, TilePyramidSummary& summary)
{
    if (root.getName() != PYRAMID_NAME) return false;
    bool haveTiles = false, haveLevels = false, havePoints = false;
    for (const std::string& line : root.getDescriptions())
    {
        std::istringstream in(line);
        in.imbue(std::locale::classic());
        std::string word;
        in >> word;
        if (word == "tiles") haveTiles = static_cast<bool>(in >> summary.numTiles);
        else if (word == "levels") haveLevels = static_cast<bool>(in >> summary.numLevels);
        else if (word == "points") havePoints = static_cast<bool>(in >> summary.numPoints);
        else if (word == "stored") in >> summary.storedPoints;
        else if (word == "attributes")
        {
            unsigned int bits = 0;
            if (in >> bits) summary.attributes = bits & (TILE_COLOUR | TILE_INTENSITY | TILE_CLASSIFICATION);
        }
        else if (word == "origin")
        {
            osg::Vec3d o;
            if (in >> o.x() >> o.y() >> o.z()) summary.origin = o;
        }
        else if (word == "box")
        {
            osg::Vec3d a, b;
            if (in >> a.x() >> a.y() >> a.z() >> b.x() >> b.y() >> b.z()) summary.box.set(a, b);
        }
    }
    return haveTiles && haveLevels && havePoints;
}

// ---------------------------------------------------------------------------
// Manifests

bool yarlo::multiresolution::writeTileManifest(const std::string& path, const TileManifest& m, std::string& error)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out.precision(17);
    const TilePyramidSettings& s = m.settings;
    out << MANIFEST_HEADER << "\n";
    out << "settings " << s.maxChunkPoints << " " << s.gridLevels << " " << s.sampleLevels << " " << s.pixelSpacing << " "
        << s.tileExtension << " " << s.attributes << "\n";
    out << "layout " << m.corner.x() << " " << m.corner.y() << " " << m.corner.z() << " " << m.edge << " " << m.inputPoints << "\n";
    out << "part " << m.part << " " << m.numParts << "\n";
    out << "chunks " << m.chunks.size() << "\n";
    for (const TileRecord& r : m.chunks)
    {
        const osg::BoundingBoxd& b = r.box;
        out << r.key.level << " " << r.key.x << " " << r.key.y << " " << r.key.z << " " << r.key.split << " " << r.numPoints << " "
            << r.spacing << " " << r.origin.x() << " " << r.origin.y() << " " << r.origin.z() << " ";
        if (b.valid())
            out << b.xMin() << " " << b.yMin() << " " << b.zMin() << " " << b.xMax() << " " << b.yMax() << " " << b.zMax();
        else
            out << "0 0 0 -1 -1 -1";
        // The size last: readers of manifests without it ignore it.
        out << " " << (r.fileName.empty() ? "-" : r.fileName) << " " << r.fileBytes << "\n";
    }
    out << "end\n";
    // A manifest vouches for its part's tiles: they reach the disk before it does.
    const std::string::size_type slash = path.find_last_of('/');
    if (!syncFileSystem(slash == std::string::npos ? "." : path.substr(0, slash + 1), error)) return false;
    return writeFileAtomically(path, out.str(), error);
}

bool yarlo::multiresolution::readTileManifest(const std::string& path, TileManifest& m, std::string& error)
{
    std::string data;
    if (!readWholeFile(path, data, error)) return false;
    std::istringstream in(data);
    in.imbue(std::locale::classic());
    std::string line;
    unsigned int lineNumber = 0;
    auto bad = [&](const std::string& what) {
        error = path + ": line " + std::to_string(lineNumber) + ": " + what;
        return false;
    };
    auto next = [&](std::istringstream& fields, const char* keyword) {
        if (!std::getline(in, line)) return false;
        ++lineNumber;
        fields.clear();
        fields.str(line);
        fields.imbue(std::locale::classic());
        std::string word;
        return !keyword || (fields >> word && word == keyword);
    };
    std::istringstream f;
    if (!next(f, nullptr) || line != MANIFEST_HEADER) return bad("not a tile manifest");
    TilePyramidSettings& s = m.settings;
    if (!next(f, "settings") || !(f >> s.maxChunkPoints >> s.gridLevels >> s.sampleLevels >> s.pixelSpacing >> s.tileExtension))
        return bad("expected the settings");
    // The attributes came later: a manifest without them carries none.
    if (!(f >> s.attributes)) s.attributes = 0;
    else if (s.attributes > (TILE_COLOUR | TILE_INTENSITY | TILE_CLASSIFICATION)) return bad("unknown attributes in the settings");
    if (!next(f, "layout") || !(f >> m.corner.x() >> m.corner.y() >> m.corner.z() >> m.edge >> m.inputPoints))
        return bad("expected the layout");
    if (!next(f, "part") || !(f >> m.part >> m.numParts) || m.numParts == 0 || m.part >= m.numParts)
        return bad("expected the part");
    std::uint64_t count = 0;
    // Each record takes at least 34 bytes of text, which bounds the count.
    if (!next(f, "chunks") || !(f >> count) || count > data.size() / 34) return bad("expected the chunk count");
    m.chunks.clear();
    m.chunks.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i)
    {
        if (!next(f, nullptr)) return bad("file ends after " + std::to_string(i) + " of " + std::to_string(count) + " chunks (truncated?)");
        TileRecord r;
        osg::Vec3d a, b;
        if (!(f >> r.key.level >> r.key.x >> r.key.y >> r.key.z >> r.key.split >> r.numPoints >> r.spacing >> r.origin.x() >>
              r.origin.y() >> r.origin.z() >> a.x() >> a.y() >> a.z() >> b.x() >> b.y() >> b.z() >> r.fileName) ||
            r.key.level > 8 || (r.key.level < 32 && (r.key.x >> r.key.level || r.key.y >> r.key.level || r.key.z >> r.key.level)))
            return bad("malformed chunk record");
        // Manifests of earlier versions end at the name.
        if (!(f >> r.fileBytes)) r.fileBytes = 0;
        if (r.fileName == "-") r.fileName.clear();
        else if (r.fileName.find("..") != std::string::npos || r.fileName[0] == '/')
            return bad("tile file name outside the pyramid");
        if (a.x() <= b.x()) r.box.set(a, b);
        m.chunks.push_back(r);
    }
    if (!next(f, "end")) return bad("no end line (truncated?)");
    return true;
}
