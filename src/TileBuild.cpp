// The per-tile work units of the pyramid: a chunk's leaf tile with the samples
// it hands up, and an upper tile made of its descendants' samples.
#include <yarlo/multiresolution/TilePyramid>
#include <yarlo/multiresolution/ClusterBuilder>

#include "InsertionOrder.h"
#include "ClusterOutput.h"
#include "ClusterBinary.h"
#include "MTreeEncode.h"
#include "TileFiles.h"
#include "TileSample.h"

#include <osgDB/Registry>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

using namespace yarlo::multiresolution;

namespace {

const char SAMPLES_MAGIC[8] = {'Y', 'T', 'S', 'A', 'M', 'P', '0', '2'};

/// The order the tool's build inserts in (a scan stored row by row would
/// otherwise grow an M-tree hundreds of levels deep); the attributes move
/// with their points.
void shuffleFixed(TilePoints& p)
{
    detail::shuffleForInsertion(p.points.size(), [&p](std::size_t a, std::size_t b) {
        std::swap(p.points[a], p.points[b]);
        if (!p.colours.empty()) std::swap(p.colours[a], p.colours[b]);
        if (!p.intensities.empty()) std::swap(p.intensities[a], p.intensities[b]);
        if (!p.classifications.empty()) std::swap(p.classifications[a], p.classifications[b]);
    });
}

/// Attribute bytes of one sample after its position, as in the spill's records.
std::size_t sampleAttributeBytes(unsigned int attributes)
{
    return tilePointBytes(attributes) - sizeof(osg::Vec3f);
}

/// A tile's points with their attributes, before the tree is built over them.
struct TileContent
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    std::vector<osg::Vec4ub> colours;
    std::vector<unsigned short> intensities;
    std::vector<unsigned char> classifications;

    /// Appends point `i` of `p`'s attributes (those `p` carries).
    void appendAttributes(const TilePoints& p, std::size_t i)
    {
        if (!p.colours.empty()) colours.push_back(p.colours[i]);
        if (!p.intensities.empty()) intensities.push_back(p.intensities[i]);
        if (!p.classifications.empty()) classifications.push_back(p.classifications[i]);
    }

    /// The tile's point attributes, or null for none.
    osg::ref_ptr<PointAttributes> attributes() const
    {
        if (colours.empty() && intensities.empty() && classifications.empty()) return 0;
        osg::ref_ptr<PointAttributes> a = new PointAttributes;
        if (!colours.empty()) a->setColours(new osg::Vec4ubArray(colours.begin(), colours.end()));
        if (!intensities.empty()) a->setIntensities(new osg::UShortArray(intensities.begin(), intensities.end()));
        if (!classifications.empty()) a->setClassifications(new osg::UByteArray(classifications.begin(), classifications.end()));
        return a;
    }
};

/// The point of lowest rank in each cell, the first of those ranked alike: a
/// table of open addressing, probed linearly. It starts small and doubles
/// while more than half full, so that a surface's few cells stay in cache.
class CellTable
{
    public:
        /// Empties the table, for at most `maxCells` cells.
        void reset(std::size_t maxCells)
        {
            _limit = capacityFor(maxCells);
            _count = 0;
            resize(std::min<std::size_t>(_limit, 64));
        }

        /// Lets the memory go.
        void release() { std::vector<Entry>().swap(_entries); }

        /// Point `index` of rank `rank` (tileSampleRank()) in cell `code`.
        void offer(std::uint64_t code, std::size_t index, std::uint64_t rank)
        {
            std::size_t s = home(code);
            while (true)
            {
                Entry& e = _entries[s];
                if (e.index == EMPTY)
                {
                    e = Entry{code, index, rank};
                    // Past the limit only if the caller's bound on the cells was wrong: never full.
                    if (2 * ++_count > _entries.size() && (_entries.size() < _limit || _count == _entries.size())) grow();
                    return;
                }
                if (e.code == code)
                {
                    if (rank < e.rank) e = Entry{code, index, rank};
                    return;
                }
                s = (s + 1) & _mask;
            }
        }

        /// The chosen point of every cell met, in table order.
        void collect(std::vector<std::size_t>& chosen) const
        {
            for (const Entry& e : _entries)
                if (e.index != EMPTY) chosen.push_back(e.index);
        }

    private:
        static const std::size_t EMPTY = ~std::size_t(0);
        struct Entry
        {
            std::uint64_t code = 0;
            std::size_t index = EMPTY;
            std::uint64_t rank = 0;
        };

        /// At most half full.
        static std::size_t capacityFor(std::size_t maxCells)
        {
            std::size_t capacity = 1;
            while (capacity < 2 * maxCells) capacity <<= 1;
            return capacity;
        }

        /// Fibonacci hashing: the cell codes are packed coordinates, whose low bits repeat.
        std::size_t home(std::uint64_t code) const
        {
            return _shift < 64 ? static_cast<std::size_t>((code * 0x9E3779B97F4A7C15ull) >> _shift) : 0;
        }

        void resize(std::size_t capacity)
        {
            _entries.assign(capacity, Entry());
            _mask = capacity - 1;
            _shift = 64;
            for (std::size_t c = capacity; c > 1; c >>= 1) --_shift;
        }

        /// Each cell keeps its entry: which point a cell holds never depends on the table's size.
        void grow()
        {
            std::vector<Entry> old;
            old.swap(_entries);
            resize(old.size() * 2);
            for (const Entry& e : old)
            {
                if (e.index == EMPTY) continue;
                std::size_t s = home(e.code);
                while (_entries[s].index != EMPTY) s = (s + 1) & _mask;
                _entries[s] = e;
            }
        }

        std::vector<Entry> _entries;
        std::size_t _mask = 0, _limit = 0, _count = 0;
        unsigned int _shift = 64;
};

std::string samplesName(const TileKey& key)
{
    return "samples/" + key.name() + ".samples";
}

/// The samples the chunk `chunkKey` left for `level`, appended to `out` (with
/// the attributes of `attributes`, which the file must carry). Only the counts
/// before that level's section and the section itself are read (the coarsest
/// tile reads every chunk's file), each count checked against the file's size
/// before anything is reserved.
bool readChunkSamples(const std::string& path, const TileKey& chunkKey, unsigned int level, unsigned int attributes,
                      std::vector<osg::Vec3d>& out, TilePoints& outAttributes, std::string& error)
{
    std::uint64_t size = 0;
    const int fd = openForReading(path, size, error);
    if (fd < 0) return false;
    const auto fail = [&](const std::string& message) {
        error = path + ": " + message;
        ::close(fd);
        return false;
    };
    char magic[sizeof(SAMPLES_MAGIC)];
    std::uint32_t levels = 0, carried = 0;
    if (!readAt(fd, magic, sizeof(magic), 0) || std::memcmp(magic, SAMPLES_MAGIC, sizeof(magic)) != 0 ||
        !readAt(fd, &levels, sizeof(levels), sizeof(magic)) || levels != chunkKey.level || level >= levels ||
        !readAt(fd, &carried, sizeof(carried), sizeof(magic) + sizeof(levels)))
        return fail("not the samples of chunk " + chunkKey.name());
    if (carried != attributes) return fail("the samples of chunk " + chunkKey.name() + " carry other attributes than the pyramid's");
    const std::size_t attributeBytes = sampleAttributeBytes(attributes);
    const std::size_t recordBytes = sizeof(osg::Vec3d) + attributeBytes;
    std::uint64_t at = sizeof(magic) + sizeof(levels) + sizeof(carried);
    for (unsigned int l = 0; l <= level; ++l)
    {
        std::uint64_t count = 0;
        const std::string truncated = "file ends inside level " + std::to_string(l) + " (truncated?)";
        if (!readAt(fd, &count, sizeof(count), at)) return fail(errno ? std::string("cannot read: ") + std::strerror(errno) : truncated);
        if (count > (size - at - sizeof(count)) / recordBytes) return fail(truncated);
        at += sizeof(count);
        if (l == level)
        {
            const std::size_t first = out.size(), n = static_cast<std::size_t>(count);
            out.resize(first + n);
            std::vector<unsigned char> bytes(n * attributeBytes);
            if (!readAt(fd, out.data() + first, n * sizeof(osg::Vec3d), at) ||
                !readAt(fd, bytes.data(), bytes.size(), at + n * sizeof(osg::Vec3d)))
            {
                out.resize(first);
                return fail(errno ? std::string("cannot read: ") + std::strerror(errno) : "the file shrank while read");
            }
            // The attributes follow the positions as in a spill record, less its position.
            const unsigned char* b = bytes.data();
            for (std::size_t i = 0; i < n; ++i)
            {
                if (attributes & TILE_COLOUR) { outAttributes.colours.push_back(osg::Vec4ub(b[0], b[1], b[2], 255)); b += 3; }
                if (attributes & TILE_INTENSITY) { outAttributes.intensities.push_back(static_cast<unsigned short>(b[0] | (b[1] << 8))); b += 2; }
                if (attributes & TILE_CLASSIFICATION) outAttributes.classifications.push_back(*b++);
            }
        }
        at += count * recordBytes;
    }
    ::close(fd);
    return true;
}

/// The written tile into its record, with its size: a merge checks that the file is still whole.
bool recordFile(const std::string& path, const std::string& name, TileRecord& record, std::string& error)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
    {
        error = path + ": the written tile is gone: " + std::strerror(errno);
        return false;
    }
    record.fileName = name;
    record.fileBytes = static_cast<std::uint64_t>(st.st_size);
    return true;
}

/// Builds the M-tree over the content's vertices (offsets from `origin`) and
/// writes it as the tile of `key`, with the content's attributes; fills the record.
bool writeTile(const TileKey& key, const osg::Vec3d& origin, const TileContent& content, const std::string& directory,
               const std::string& extension, TileRecord& record, std::string& error)
{
    osg::Vec3Array* vertices = content.vertices.get();
    record.key = key;
    record.origin = origin;
    record.numPoints = vertices->size();
    record.box.init();
    record.fileName.clear();
    record.fileBytes = 0;
    if (vertices->empty()) return true;
    for (const osg::Vec3f& v : *vertices) record.box.expandBy(origin + osg::Vec3d(v));

    const std::string name = "tiles/" + key.name() + "." + extension;
    if (!makeDirectory(directory + "/tiles", error)) return false;
    const std::string path = directory + "/" + name;

    // The binary tile is encoded from the M-tree walk's own links: the same
    // bytes as the builder's tree written, without making two clusters a point.
    if (extension == "clusterb")
    {
        detail::FlatTree flat;
        if (detail::encodeMTree(*vertices, flat))
        {
            flat.vertices = vertices;
            flat.attributes = content.attributes();
            const std::string failure = writeFileThroughBuffer(path, [&](BlockBuffer& buffer) {
                return writeBinaryEncoding(buffer, [&](std::streambuf& out) { return binary::write(flat, out); });
            }, false);
            if (!failure.empty())
            {
                error = path + ": cannot write the tile: " + failure;
                return false;
            }
            return recordFile(path, name, record, error);
        }
    }

    osg::ref_ptr<DistanceMethod> euclid = new EuclideanDistanceMethod;
    osg::ref_ptr<IClusterBuilder> builder = new MTreeClusterBuilder(vertices, euclid.get(), 2, 0);
    osg::ref_ptr<Cluster> root = builder->build();
    builder = 0;
    if (!root)
    {
        error = "tile " + key.name() + ": the M-tree builder returned no tree";
        return false;
    }
    root->setPointAttributes(content.attributes().get());
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options("compact");
    osgDB::ReaderWriter::WriteResult w = osgDB::Registry::instance()->writeObject(*root, path, options.get());
    if (!w.success())
    {
        error = path + ": cannot write the tile: " + (w.message().empty() ? w.statusMessage() : w.message());
        return false;
    }
    return recordFile(path, name, record, error);
}

} // namespace

bool yarlo::multiresolution::buildChunkTile(const TileSpill& spill, unsigned int chunk, const std::string& directory,
                                            TileRecord& record, std::string& error)
{
    const TileLayout& layout = *spill.getLayout();
    if (chunk >= layout.getNumChunks())
    {
        error = "no chunk " + std::to_string(chunk);
        return false;
    }
    const TileChunk& c = layout.getChunk(chunk);
    const osg::Vec3d centre = layout.getNodeCentre(c.key);
    TilePoints chunkPoints;
    if (!spill.readChunk(chunk, chunkPoints, error)) return false;
    shuffleFixed(chunkPoints);
    std::vector<osg::Vec3f>& points = chunkPoints.points;

    // One sample per cell for every ancestor level, coarsest first: the point
    // of lowest rank in the cell, among those no coarser level took.
    const TilePyramidSettings& settings = layout.getSettings();
    std::vector<char> taken(points.size(), 0);
    std::vector<std::vector<osg::Vec3d> > samples(c.key.level);
    std::vector<std::vector<std::size_t> > sampled(c.key.level);
    CellTable best;
    const osg::Vec3d corner = layout.getCorner();
    // The same rank at every level: the sample of a coarse cell is also the
    // one its finer cell would have chosen.
    std::vector<std::uint64_t> ranks(c.key.level > 0 ? points.size() : 0);
    for (std::size_t i = 0; i < ranks.size(); ++i) ranks[i] = tileSampleRank(centre + osg::Vec3d(points[i]));
    for (unsigned int level = 0; level < c.key.level; ++level)
    {
        const double cell = layout.getNodeEdge(level + settings.sampleLevels);
        // The chunk's node spans 2^(level + sampleLevels - chunk level) cells
        // of this level along each edge, or lies within one cell; a point on
        // a face, or just beyond it by the rounding of its offset, may fall
        // into the cell on either side. No more cells than points either.
        const int finer = static_cast<int>(level + settings.sampleLevels) - static_cast<int>(c.key.level);
        const std::size_t span = (std::size_t(1) << std::max(0, finer)) + 2;
        best.reset(std::min(points.size(), span * span * span));
        for (std::size_t i = 0; i < points.size(); ++i)
        {
            if (taken[i]) continue;
            const osg::Vec3d p = centre + osg::Vec3d(points[i]);
            std::uint64_t code = 0;
            for (int a = 0; a < 3; ++a)
            {
                const double k = std::max(0.0, std::floor((p[a] - corner[a]) / cell));
                code = (code << 21) | (static_cast<std::uint64_t>(k) & 0x1fffff);
            }
            best.offer(code, i, ranks[i]);
        }
        // In point order, so that the samples file does not depend on the hash table.
        std::vector<std::size_t> chosen;
        best.collect(chosen);
        std::sort(chosen.begin(), chosen.end());
        for (std::size_t i : chosen)
        {
            taken[i] = 1;
            samples[level].push_back(centre + osg::Vec3d(points[i]));
            sampled[level].push_back(i);
        }
    }
    // Let go before the tree is built: the chunk's memory is budgeted by its peak.
    best.release();
    std::vector<std::uint64_t>().swap(ranks);

    // The samples first: a leaf tile without its samples would lose points.
    if (c.key.level > 0)
    {
        std::string data(SAMPLES_MAGIC, sizeof(SAMPLES_MAGIC));
        const unsigned int attributes = settings.attributes;
        appendPod(data, static_cast<std::uint32_t>(c.key.level));
        appendPod(data, static_cast<std::uint32_t>(attributes));
        for (unsigned int level = 0; level < c.key.level; ++level)
        {
            const std::vector<osg::Vec3d>& s = samples[level];
            appendPod(data, static_cast<std::uint64_t>(s.size()));
            data.append(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(osg::Vec3d));
            for (std::size_t i : sampled[level])
            {
                if (attributes & TILE_COLOUR)
                    for (int k = 0; k < 3; ++k) data.push_back(static_cast<char>(chunkPoints.colours[i][k]));
                if (attributes & TILE_INTENSITY)
                {
                    data.push_back(static_cast<char>(chunkPoints.intensities[i] & 0xff));
                    data.push_back(static_cast<char>(chunkPoints.intensities[i] >> 8));
                }
                if (attributes & TILE_CLASSIFICATION) data.push_back(static_cast<char>(chunkPoints.classifications[i]));
            }
        }
        // Not handed to the disk: a whole build removes the samples before its
        // root's flush, so they never reach it; a part's manifest flushes them.
        if (!makeDirectory(directory + "/samples", error) ||
            !writeFileAtomically(directory + "/" + samplesName(c.key), data, error, false, false))
            return false;
    }

    TileContent content;
    content.vertices->reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i)
        if (!taken[i])
        {
            content.vertices->push_back(points[i]);
            content.appendAttributes(chunkPoints, i);
        }
    chunkPoints = TilePoints();
    return writeTile(c.key, centre, content, directory, settings.tileExtension, record, error);
}

std::vector<TileKey> yarlo::multiresolution::listUpperTiles(const std::vector<TileRecord>& chunks)
{
    std::set<TileKey> keys;
    for (const TileRecord& r : chunks)
        for (unsigned int level = 0; level < r.key.level; ++level) keys.insert(r.key.ancestor(level));
    return std::vector<TileKey>(keys.begin(), keys.end());
}

bool yarlo::multiresolution::buildUpperTile(const TileKey& key, const std::vector<TileRecord>& chunks,
                                            const TilePyramidSettings& settings, const osg::Vec3d& corner, double edge,
                                            const std::string& directory, TileRecord& record, std::string& error)
{
    const double nodeEdge = std::ldexp(edge, -static_cast<int>(key.level));
    const osg::Vec3d centre = corner + osg::Vec3d((key.x + 0.5) * nodeEdge, (key.y + 0.5) * nodeEdge, (key.z + 0.5) * nodeEdge);
    // In key order, so that the tile does not depend on the order of the records.
    std::vector<const TileRecord*> below;
    for (const TileRecord& r : chunks)
        if (r.key.level > key.level && r.key.ancestor(key.level) == key) below.push_back(&r);
    std::sort(below.begin(), below.end(), [](const TileRecord* a, const TileRecord* b) { return a->key < b->key; });
    TilePoints all;
    std::vector<osg::Vec3d> samples;
    for (const TileRecord* descendant : below)
    {
        samples.clear();
        if (!readChunkSamples(directory + "/" + samplesName(descendant->key), descendant->key, key.level, settings.attributes,
                              samples, all, error))
            return false;
        for (const osg::Vec3d& v : samples) all.points.push_back(osg::Vec3f(v - centre));
    }
    shuffleFixed(all);
    TileContent content;
    content.vertices->assign(all.points.begin(), all.points.end());
    content.colours.swap(all.colours);
    content.intensities.swap(all.intensities);
    content.classifications.swap(all.classifications);
    if (!writeTile(key, centre, content, directory, settings.tileExtension, record, error)) return false;
    record.spacing = std::ldexp(nodeEdge, -static_cast<int>(settings.sampleLevels));
    return true;
}
