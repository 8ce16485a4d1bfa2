#include "ClusterBinary.h"

#include "BoxRule.h"
#include "FlatTree.h"
#include "TreeChecks.h"
#include "TreeStatisticsCount.h"

#include <osg/Notify>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <vector>

using namespace yarlo::multiresolution;

namespace
{
    const unsigned char MAGIC[8] = {binary::MAGIC_FIRST_BYTE, 'Y', 'M', 'R', '\r', '\n', 0x1a, '\n'};
    const std::uint32_t VERSION = 1;
    const size_t HEADER_SIZE = 64;
    /// Where the header keeps its own checksum, which it computes as zero.
    const size_t HEADER_CRC_OFFSET = 56;
    const size_t ENTRY_SIZE = 32;
    /// Bounds the section table before it is read.
    const std::uint32_t MAX_SECTIONS = 64;
    const size_t SECTION_ALIGNMENT = 8;

    /// Header flag: some record refers to a cluster stored earlier.
    const std::uint32_t FLAG_SHARED = 1;
    const std::uint32_t KNOWN_FLAGS = FLAG_SHARED;
    /// Section flag: a reader that does not know the section's type must refuse the file.
    const std::uint32_t SECTION_REQUIRED = 1;

    enum SectionType
    {
        VERTICES = 1,
        INDICES = 2,
        CLUSTERS = 3,
        // The point attributes (PointAttributes), optional: a reader that does
        // not know them checks and drops them.
        ORIGIN = 4,             ///< three little-endian doubles
        COLOURS = 5,            ///< red, green, blue: three bytes per vertex
        INTENSITIES = 6,        ///< one little-endian 16-bit word per vertex
        CLASSIFICATIONS = 7     ///< one byte per vertex
    };

    const char* sectionName(std::uint32_t type)
    {
        switch (type)
        {
            case VERTICES: return "vertex section";
            case INDICES: return "index section";
            case CLUSTERS: return "cluster section";
            case ORIGIN: return "origin section";
            case COLOURS: return "colour section";
            case INTENSITIES: return "intensity section";
            case CLASSIFICATIONS: return "classification section";
            default: return "extra section";
        }
    }

    const size_t VERTEX_BYTES = 3 * sizeof(float);
    /// The shortest record: a head and an index count of one byte each.
    const size_t MIN_RECORD_BYTES = 2;

    bool littleEndianHost()
    {
        const std::uint16_t probe = 1;
        unsigned char first;
        std::memcpy(&first, &probe, 1);
        return first == 1;
    }

    std::uint32_t swap32(std::uint32_t v)
    {
        return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
    }

    void putU32(unsigned char* p, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
    }

    void putU64(unsigned char* p, std::uint64_t v)
    {
        for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(v >> (8 * i));
    }

    std::uint32_t getU32(const unsigned char* p)
    {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }

    std::uint64_t getU64(const unsigned char* p)
    {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }

    size_t alignUp(size_t n) { return (n + SECTION_ALIGNMENT - 1) / SECTION_ALIGNMENT * SECTION_ALIGNMENT; }

    /// Slice-by-8 tables of the reflected polynomial 0xEDB88320.
    struct CrcTables
    {
        std::uint32_t t[8][256];
        CrcTables()
        {
            for (std::uint32_t i = 0; i < 256; ++i)
            {
                std::uint32_t c = i;
                for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
                t[0][i] = c;
            }
            for (std::uint32_t i = 0; i < 256; ++i)
                for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
        }
    };

    const CrcTables& crcTables()
    {
        static const CrcTables tables;
        return tables;
    }

    /// Calls `f(bytes, size)` with the little-endian bytes of `count` 32-bit
    /// words: the words themselves on a little-endian host, swapped copies of
    /// them in pieces elsewhere.
    template<class F>
    bool forEachLittleEndian(const std::uint32_t* words, size_t count, F f)
    {
        if (littleEndianHost()) return f(reinterpret_cast<const char*>(words), count * 4);
        std::uint32_t piece[4096];
        while (count > 0)
        {
            const size_t n = std::min(count, sizeof(piece) / 4);
            for (size_t i = 0; i < n; ++i) piece[i] = swap32(words[i]);
            if (!f(reinterpret_cast<const char*>(piece), n * 4)) return false;
            words += n;
            count -= n;
        }
        return true;
    }

    void putVarint(std::vector<unsigned char>& out, std::uint64_t v)
    {
        while (v >= 0x80)
        {
            out.push_back((unsigned char)(v | 0x80));
            v >>= 7;
        }
        out.push_back((unsigned char)v);
    }
}

std::uint32_t binary::crc32(std::uint32_t crc, const void* data, size_t size)
{
    const CrcTables& tables = crcTables();
    const std::uint32_t (*t)[256] = tables.t;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    crc = ~crc;
    while (size >= 8)
    {
        const std::uint32_t a = crc ^ (std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24);
        crc = t[7][a & 0xff] ^ t[6][(a >> 8) & 0xff] ^ t[5][(a >> 16) & 0xff] ^ t[4][a >> 24] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
        p += 8;
        size -= 8;
    }
    while (size-- > 0) crc = t[0][(crc ^ *p++) & 0xff] ^ (crc >> 8);
    return ~crc;
}

bool binary::startsBinary(std::istream& in)
{
    std::streambuf* sb = in.rdbuf();
    if (!sb) return false;
    try
    {
        return sb->sgetc() == std::char_traits<char>::to_int_type(char(MAGIC_FIRST_BYTE));
    }
    catch (...)
    {
        // A failing buffer is the text reader's to report.
        return false;
    }
}

// ---------------------------------------------------------------------------
// Writing

namespace
{
    struct Output
    {
        std::streambuf& out;
        bool failed = false;

        bool put(const void* data, size_t size)
        {
            const char* p = static_cast<const char*>(data);
            while (!failed && size > 0)
            {
                const std::streamsize n = std::streamsize(std::min<size_t>(size, size_t(1) << 30));
                std::streamsize written = 0;
                try
                {
                    written = out.sputn(p, n);
                }
                catch (...)
                {
                    written = 0;
                }
                if (written != n) failed = true;
                p += n;
                size -= size_t(n);
            }
            return !failed;
        }

        bool pad(size_t size)
        {
            static const char zeros[SECTION_ALIGNMENT] = {0};
            return put(zeros, size);
        }
    };
}

namespace
{
    /// The optional attribute sections of the top's point attributes, in
    /// little-endian bytes; an array whose size differs from the vertex count
    /// is left out, as the text leaves it out.
    std::vector<std::pair<std::uint32_t, std::vector<unsigned char> > > encodeAttributes(const PointAttributes* attributes,
                                                                                         const osg::Vec3Array* vertices)
    {
        std::vector<std::pair<std::uint32_t, std::vector<unsigned char> > > sections;
        if (!attributes) return sections;
        const size_t n = vertices ? vertices->size() : 0;
        const osg::Vec3d& origin = attributes->getOrigin();
        // A point that is not finite is no origin: left out, as the text leaves it out.
        const bool finite = std::isfinite(origin.x()) && std::isfinite(origin.y()) && std::isfinite(origin.z());
        if (!finite) OSG_WARN << "Warning: Origin not written: it is not a finite point" << std::endl;
        if (attributes->hasOrigin() && finite)
        {
            std::vector<unsigned char> bytes(24);
            for (int a = 0; a < 3; ++a)
            {
                std::uint64_t word;
                const double value = attributes->getOrigin()[a];
                std::memcpy(&word, &value, 8);
                putU64(&bytes[8 * a], word);
            }
            sections.push_back(std::make_pair(std::uint32_t(ORIGIN), bytes));
        }
        const osg::Vec4ubArray* colours = attributes->getColours();
        if (n > 0 && colours && colours->size() == n)
        {
            std::vector<unsigned char> bytes(3 * n);
            for (size_t i = 0; i < n; ++i)
                for (int c = 0; c < 3; ++c) bytes[3 * i + c] = (*colours)[i][c];
            sections.push_back(std::make_pair(std::uint32_t(COLOURS), bytes));
        }
        const osg::UShortArray* intensities = attributes->getIntensities();
        if (n > 0 && intensities && intensities->size() == n)
        {
            std::vector<unsigned char> bytes(2 * n);
            for (size_t i = 0; i < n; ++i)
            {
                bytes[2 * i] = static_cast<unsigned char>((*intensities)[i] & 0xff);
                bytes[2 * i + 1] = static_cast<unsigned char>((*intensities)[i] >> 8);
            }
            sections.push_back(std::make_pair(std::uint32_t(INTENSITIES), bytes));
        }
        const osg::UByteArray* classes = attributes->getClassifications();
        if (n > 0 && classes && classes->size() == n)
            sections.push_back(std::make_pair(std::uint32_t(CLASSIFICATIONS), std::vector<unsigned char>(classes->begin(), classes->end())));
        return sections;
    }

    /// The bytes each attribute section must hold for `vertexCount` vertices.
    std::uint64_t attributeSectionSize(std::uint32_t type, std::uint64_t vertexCount)
    {
        switch (type)
        {
            case ORIGIN: return 24;
            case COLOURS: return 3 * vertexCount;
            case INTENSITIES: return 2 * vertexCount;
            default: return vertexCount;
        }
    }

    /// Gives the tree the attributes its sections held; false for an origin
    /// that is not a finite point.
    bool decodeAttributes(osg::ref_ptr<PointAttributes>& result,
                          const std::vector<std::pair<std::uint32_t, std::vector<unsigned char> > >& sections)
    {
        result = 0;
        if (sections.empty()) return true;
        osg::ref_ptr<PointAttributes> attributes = new PointAttributes;
        for (const std::pair<std::uint32_t, std::vector<unsigned char> >& s : sections)
        {
            const std::vector<unsigned char>& b = s.second;
            if (s.first == ORIGIN)
            {
                osg::Vec3d origin;
                for (int a = 0; a < 3; ++a)
                {
                    const std::uint64_t word = getU64(&b[8 * a]);
                    std::memcpy(&origin[a], &word, 8);
                }
                if (!std::isfinite(origin.x()) || !std::isfinite(origin.y()) || !std::isfinite(origin.z())) return false;
                attributes->setOrigin(origin);
            }
            else if (s.first == COLOURS)
            {
                osg::ref_ptr<osg::Vec4ubArray> colours = new osg::Vec4ubArray(static_cast<unsigned int>(b.size() / 3));
                for (size_t i = 0; i < colours->size(); ++i) (*colours)[i].set(b[3 * i], b[3 * i + 1], b[3 * i + 2], 255);
                attributes->setColours(colours.get());
            }
            else if (s.first == INTENSITIES)
            {
                osg::ref_ptr<osg::UShortArray> intensities = new osg::UShortArray(static_cast<unsigned int>(b.size() / 2));
                for (size_t i = 0; i < intensities->size(); ++i)
                    (*intensities)[i] = static_cast<unsigned short>(b[2 * i] | (b[2 * i + 1] << 8));
                attributes->setIntensities(intensities.get());
            }
            else
                attributes->setClassifications(new osg::UByteArray(b.begin(), b.end()));
        }
        result = attributes;
        return true;
    }
}

namespace
{
    /// The vertices a file stores: an empty array is stored as none, as the
    /// text does, so an index can never be refused against an array that
    /// holds nothing.
    const osg::Vec3Array* storedVertices(const osg::Vec3Array* array)
    {
        return array && !array->empty() ? array : 0;
    }

    const char* const TOO_MANY_VERTICES = "The vertex array holds more vertices than 32-bit indices can name";
}

std::string binary::write(const Cluster& root, std::streambuf& out)
{
    const osg::Vec3Array* vertices = storedVertices(root.getVertexData());
    if (vertices && vertices->size() > std::numeric_limits<std::uint32_t>::max()) return TOO_MANY_VERTICES;
    detail::FlatTree flat;
    // Only read here; the flat form holds its arrays by reference.
    flat.vertices = const_cast<osg::Vec3Array*>(vertices);
    flat.attributes = const_cast<PointAttributes*>(root.getPointAttributes());
    if (vertices) flat.reserve(2 * vertices->size(), vertices->size());
    const std::string error = detail::flattenClusters(root, flat);
    if (!error.empty()) return error;
    return write(flat, out);
}

std::string binary::write(const detail::FlatTree& flat, std::streambuf& out)
{
    const osg::Vec3Array* vertices = storedVertices(flat.vertices.get());
    if (vertices && vertices->size() > std::numeric_limits<std::uint32_t>::max()) return TOO_MANY_VERTICES;
    const std::string nonFinite = detail::nonFiniteVertex(vertices);
    if (!nonFinite.empty()) return nonFinite;
    const PointAttributes* attributes = flat.attributes.get();

    // The records: a node's children and index count, or a reference to the
    // number of a node stored before (references are not numbered).
    std::vector<unsigned char> records;
    records.reserve(flat.size() * 2 + 16);
    const std::vector<std::pair<std::uint32_t, std::uint32_t> >& references = flat.references();
    size_t nextReference = 0;
    for (size_t i = 0; i < flat.size(); ++i)
    {
        if (nextReference < references.size() && references[nextReference].first == i)
        {
            const std::uint32_t target = references[nextReference].second;
            const std::uint64_t before = std::uint64_t(std::lower_bound(references.begin(), references.end(), target,
                [](const std::pair<std::uint32_t, std::uint32_t>& r, std::uint32_t n) { return r.first < n; }) - references.begin());
            putVarint(records, ((target - before) << 1) | 1);
            ++nextReference;
            continue;
        }
        putVarint(records, std::uint64_t(flat.childCount(i)) << 1);
        putVarint(records, flat.indexCount(i));
    }
    const std::uint64_t clusterCount = flat.size() - references.size();
    const std::vector<unsigned int>& indices = flat.indices();

    /// One section: 32-bit words written little-endian, or plain bytes.
    struct Part
    {
        std::uint32_t type;
        bool isWords;
        const std::uint32_t* words;
        size_t wordCount;
        const unsigned char* bytes;
        size_t byteCount;
        size_t offset;
        std::uint32_t crc;
        bool optional = false;
        size_t size() const { return isWords ? wordCount * 4 : byteCount; }
    };
    std::vector<Part> parts;
    if (vertices)
    {
        // osg::Vec3f is three packed floats, so the array is its words in order.
        static_assert(sizeof(osg::Vec3f) == VERTEX_BYTES, "Vec3f must be three packed floats");
        parts.push_back(Part{VERTICES, true, reinterpret_cast<const std::uint32_t*>(&vertices->front()), vertices->size() * 3, 0, 0, 0, 0});
    }
    parts.push_back(Part{INDICES, true, indices.data(), indices.size(), 0, 0, 0, 0});
    parts.push_back(Part{CLUSTERS, false, 0, 0, records.data(), records.size(), 0, 0});
    const std::vector<std::pair<std::uint32_t, std::vector<unsigned char> > > attributeSections = encodeAttributes(attributes, vertices);
    for (const std::pair<std::uint32_t, std::vector<unsigned char> >& a : attributeSections)
    {
        parts.push_back(Part{a.first, false, 0, 0, a.second.data(), a.second.size(), 0, 0});
        parts.back().optional = true;
    }

    size_t offset = alignUp(HEADER_SIZE + parts.size() * ENTRY_SIZE);
    for (Part& part : parts)
    {
        part.offset = offset;
        offset = alignUp(offset + part.size());
        if (part.isWords)
        {
            std::uint32_t crc = 0;
            forEachLittleEndian(part.words, part.wordCount, [&crc](const char* data, size_t size) {
                crc = crc32(crc, data, size);
                return true;
            });
            part.crc = crc;
        }
        else part.crc = crc32(0, part.bytes, part.byteCount);
    }
    // The last section ends the file: no padding after it.
    const size_t fileSize = parts.back().offset + parts.back().size();

    std::vector<unsigned char> head(HEADER_SIZE + parts.size() * ENTRY_SIZE, 0);
    std::memcpy(&head[0], MAGIC, sizeof(MAGIC));
    putU32(&head[8], VERSION);
    putU32(&head[12], std::uint32_t(HEADER_SIZE));
    putU32(&head[16], references.empty() ? 0 : FLAG_SHARED);
    putU32(&head[20], std::uint32_t(parts.size()));
    putU64(&head[24], fileSize);
    putU64(&head[32], vertices ? vertices->size() : 0);
    putU64(&head[40], clusterCount);
    putU64(&head[48], indices.size());
    for (size_t i = 0; i < parts.size(); ++i)
    {
        unsigned char* entry = &head[HEADER_SIZE + i * ENTRY_SIZE];
        putU32(entry, parts[i].type);
        putU32(entry + 4, parts[i].optional ? 0 : SECTION_REQUIRED);
        putU64(entry + 8, parts[i].offset);
        putU64(entry + 16, parts[i].size());
        putU32(entry + 24, parts[i].crc);
    }
    putU32(&head[HEADER_CRC_OFFSET], crc32(0, head.data(), head.size()));

    Output output{out};
    output.put(head.data(), head.size());
    size_t written = head.size();
    for (const Part& part : parts)
    {
        output.pad(part.offset - written);
        if (part.isWords)
            forEachLittleEndian(part.words, part.wordCount, [&output](const char* data, size_t size) { return output.put(data, size); });
        else
            output.put(part.bytes, part.byteCount);
        written = part.offset + part.size();
    }
    if (output.failed) return "Error while writing the binary encoding";
    return std::string();
}

// ---------------------------------------------------------------------------
// Reading

namespace
{
    struct Section
    {
        std::uint32_t type;
        std::uint32_t flags;
        std::uint64_t offset;
        std::uint64_t size;
        std::uint32_t crc;
    };

    /// Sequential reading of the input with the position it reached.
    class Input
    {
        public:
            Input(std::istream& in, size_t inputBytes): _sb(in.rdbuf()), _known(inputBytes), _position(0) {}

            /// Reads exactly `size` bytes; false when the input ends first (or fails).
            bool get(void* data, size_t size)
            {
                char* p = static_cast<char*>(data);
                while (size > 0)
                {
                    const std::streamsize n = std::streamsize(std::min<size_t>(size, size_t(1) << 30));
                    std::streamsize got = 0;
                    try
                    {
                        got = _sb ? _sb->sgetn(p, n) : 0;
                    }
                    catch (...)
                    {
                        got = 0;
                    }
                    if (got <= 0) return false;
                    _position += size_t(got);
                    p += got;
                    size -= size_t(got);
                }
                return true;
            }

            /// Reads `count` elements into `v`, growing it as the bytes arrive
            /// when the input's size is unknown, so that a lying count costs no
            /// more memory than the input holds.
            template<class Vector>
            bool getInto(Vector& v, size_t count)
            {
                typedef typename Vector::value_type T;
                if (_known > 0)
                {
                    v.resize(count);
                    return count == 0 || get(&v[0], count * sizeof(T));
                }
                const size_t step = (size_t(1) << 20) / sizeof(T) + 1;
                size_t have = 0;
                while (have < count)
                {
                    const size_t n = std::min(count - have, std::max(step, have));
                    v.resize(have + n);
                    if (!get(&v[have], n * sizeof(T))) return false;
                    have += n;
                }
                return true;
            }

            size_t position() const { return _position; }
            size_t known() const { return _known; }

        private:
            std::streambuf* _sb;
            size_t _known;
            size_t _position;
    };

    std::string truncated(size_t position, std::uint64_t fileSize, const char* where)
    {
        std::ostringstream message;
        message << "Binary cluster file is truncated: it ends at byte " << position << " inside the " << where;
        if (fileSize > 0) message << ", of " << fileSize << " bytes";
        return message.str();
    }

    std::string damaged(const char* what)
    {
        return std::string("Binary cluster file is damaged: ") + what;
    }

    /// Decodes unsigned LEB128; false when it runs past `end` or beyond 64 bits.
    bool getVarint(const unsigned char*& p, const unsigned char* end, std::uint64_t& value)
    {
        value = 0;
        for (unsigned int shift = 0; shift < 64; shift += 7)
        {
            if (p == end) return false;
            const unsigned char byte = *p++;
            if (shift == 63 && byte > 1) return false;
            value |= std::uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return true;
        }
        return false;
    }

    /// Decodes the tree from its records into `flat`, which holds the index
    /// array already; true when it holds the whole tree.
    bool decode(const std::vector<unsigned char>& records, const osg::Vec3Array* vertices, std::uint64_t clusterCount,
                bool shared, detail::FlatTree& flat, std::string& error)
    {
        const unsigned char* p = records.data();
        const unsigned char* const end = p + records.size();
        const size_t vertexCount = vertices ? vertices->size() : 0;
        const std::vector<unsigned int>& indices = flat.indices();
        size_t nextIndex = 0;
        std::uint64_t number = 0;
        // Room for every record is vouched for by the cluster section's size.
        flat.reserve(size_t(clusterCount), 0);

        /// An open cluster: its children still to come, its number.
        struct Frame
        {
            std::uint64_t remaining;
            std::uint64_t number;
        };
        std::vector<Frame> stack;
        const unsigned char* record = p;
        auto fail = [&](const std::string& what) {
            std::ostringstream message;
            message << "Binary cluster file is damaged: cluster record " << number << " (byte " << (record - records.data())
                    << " of the cluster section) " << what;
            error = message.str();
            return false;
        };
        auto failWhole = [&](std::uint64_t have, const char* what, std::uint64_t announced, const char* where) {
            std::ostringstream message;
            message << "Binary cluster file is damaged: the tree " << what << " " << have << " " << where << " " << announced;
            error = message.str();
            return false;
        };

        while (true)
        {
            std::uint64_t head;
            record = p;
            if (p == end) return fail("is missing: the section ends inside the tree");
            if (!getVarint(p, end, head)) return fail("holds a malformed number");
            if (head & 1)
            {
                const std::uint64_t target = head >> 1;
                if (!shared) return fail("refers to an earlier cluster in a file that declares none");
                if (stack.empty()) return fail("is the top and refers to another cluster");
                if (target >= number) return fail("refers to a cluster not stored yet");
                // The open clusters are the stack, in increasing pre-order.
                const std::vector<Frame>::const_iterator open = std::lower_bound(stack.begin(), stack.end(), target,
                    [](const Frame& f, std::uint64_t n) { return f.number < n; });
                if (open != stack.end() && open->number == target) return fail("refers to its own ancestor");
                if (!flat.addReference(target)) return fail("makes the tree too large for this reader");
            }
            else
            {
                const std::uint64_t children = head >> 1;
                std::uint64_t count;
                if (!getVarint(p, end, count)) return fail("holds a malformed number");
                if (number >= clusterCount) return fail("is one more than the header's cluster count");
                if (count > indices.size() - nextIndex) return fail("lists more indices than the index section has left");
                // Each child takes at least one byte.
                if (children > std::uint64_t(end - p)) return fail("claims more children than the section could hold");
                const unsigned int* first = indices.data() + nextIndex;
                for (size_t i = 0; vertices && i < size_t(count); ++i)
                {
                    if (first[i] >= vertexCount)
                    {
                        std::ostringstream what;
                        what << "lists vertex index " << first[i] << ", but the tree has " << vertexCount << " vertices";
                        return fail(what.str());
                    }
                }
                if (!flat.addNodeOver(children, size_t(count))) return fail("makes the tree too large for this reader");
                nextIndex += size_t(count);
                if (children > 0)
                {
                    stack.push_back(Frame{children, number++});
                    continue;
                }
                ++number;
            }
            // A cluster is complete: so is every parent it completes.
            while (true)
            {
                if (stack.empty())
                {
                    if (p != end) return failWhole(std::uint64_t(p - records.data()), "ends at byte", records.size(), "of the cluster section's");
                    if (number != clusterCount) return failWhole(number, "has", clusterCount, "clusters, the header announces");
                    if (nextIndex != indices.size()) return failWhole(nextIndex, "uses", indices.size(), "of the indices, the index section holds");
                    return true;
                }
                if (--stack.back().remaining > 0) break;
                stack.pop_back();
            }
        }
    }
}

bool binary::readFlat(std::istream& in, size_t inputBytes, std::string& error, detail::FlatTree& flat)
{
    Input input(in, inputBytes);
    std::vector<unsigned char> head(HEADER_SIZE);
    if (!input.get(&head[0], sizeof(MAGIC)) || std::memcmp(&head[0], MAGIC, sizeof(MAGIC)) != 0)
    {
        const size_t got = std::min(input.position(), sizeof(MAGIC));
        if (got > 0 && got < sizeof(MAGIC) && std::memcmp(&head[0], MAGIC, got) == 0)
            error = truncated(input.position(), 0, "header");
        else
            error = "Not a binary cluster file: the magic number is missing";
        return false;
    }
    if (!input.get(&head[sizeof(MAGIC)], HEADER_SIZE - sizeof(MAGIC)))
    {
        error = truncated(input.position(), 0, "header");
        return false;
    }
    const std::uint32_t version = getU32(&head[8]);
    if (version != VERSION)
    {
        std::ostringstream message;
        message << "Binary cluster file of format version " << version << ": this library reads version " << VERSION;
        error = message.str();
        return false;
    }
    const std::uint32_t headerSize = getU32(&head[12]);
    const std::uint32_t sectionCount = getU32(&head[20]);
    // Bounded before the header's rest and the table are read; the checksum
    // then vouches for what they say.
    if (headerSize < HEADER_SIZE || headerSize > 4096 || headerSize % SECTION_ALIGNMENT != 0 || sectionCount > MAX_SECTIONS)
    {
        error = damaged("the header fails its checksum");
        return false;
    }
    head.resize(headerSize + size_t(sectionCount) * ENTRY_SIZE);
    if (!input.get(&head[HEADER_SIZE], head.size() - HEADER_SIZE))
    {
        error = truncated(input.position(), 0, "header");
        return false;
    }
    const std::uint32_t storedCrc = getU32(&head[HEADER_CRC_OFFSET]);
    putU32(&head[HEADER_CRC_OFFSET], 0);
    if (crc32(0, head.data(), head.size()) != storedCrc)
    {
        error = damaged("the header fails its checksum");
        return false;
    }

    const std::uint32_t flags = getU32(&head[16]);
    const std::uint64_t fileSize = getU64(&head[24]);
    const std::uint64_t vertexCount = getU64(&head[32]);
    const std::uint64_t clusterCount = getU64(&head[40]);
    const std::uint64_t indexCount = getU64(&head[48]);
    if (flags & ~KNOWN_FLAGS)
    {
        std::ostringstream message;
        message << "Binary cluster file needs a newer reader: it sets header flags 0x" << std::hex << (flags & ~KNOWN_FLAGS);
        error = message.str();
        return false;
    }
    if (fileSize < head.size() || fileSize > std::uint64_t(std::numeric_limits<size_t>::max()))
    {
        error = damaged("the header announces an impossible file size");
        return false;
    }
    if (input.known() > 0 && input.known() < fileSize)
    {
        std::ostringstream message;
        message << "Binary cluster file is truncated: it holds " << input.known() << " of the " << fileSize
                << " bytes its header announces";
        error = message.str();
        return false;
    }

    // The table: sections back to back in table order, each at the next
    // aligned offset, the last one ending the file. Every size is checked
    // against the file size and the header's counts before anything is read.
    std::vector<Section> sections;
    const Section* found[4] = {0, 0, 0, 0};
    bool haveAttribute[CLASSIFICATIONS - ORIGIN + 1] = {false, false, false, false};
    size_t expected = alignUp(head.size());
    for (std::uint32_t i = 0; i < sectionCount; ++i)
    {
        const unsigned char* entry = &head[headerSize + size_t(i) * ENTRY_SIZE];
        sections.push_back(Section{getU32(entry), getU32(entry + 4), getU64(entry + 8), getU64(entry + 16), getU32(entry + 24)});
    }
    for (const Section& s : sections)
    {
        const bool known = s.type == VERTICES || s.type == INDICES || s.type == CLUSTERS;
        if (!known && (s.flags & SECTION_REQUIRED))
        {
            std::ostringstream message;
            message << "Binary cluster file needs a newer reader: it holds a required section of type " << s.type;
            error = message.str();
            return false;
        }
        if (known && found[s.type])
        {
            error = damaged((std::string("the section table lists the ") + sectionName(s.type) + " twice").c_str());
            return false;
        }
        if (known) found[s.type] = &s;
        if (s.type >= ORIGIN && s.type <= CLASSIFICATIONS)
        {
            if (haveAttribute[s.type - ORIGIN])
            {
                error = damaged((std::string("the section table lists the ") + sectionName(s.type) + " twice").c_str());
                return false;
            }
            haveAttribute[s.type - ORIGIN] = true;
            if (s.size != attributeSectionSize(s.type, getU64(&head[32])))
            {
                error = damaged((std::string("the ") + sectionName(s.type) + " does not hold one entry per vertex").c_str());
                return false;
            }
        }
        if (s.offset != expected || s.size > fileSize - std::min<std::uint64_t>(s.offset, fileSize))
        {
            error = damaged((std::string("the section table misplaces the ") + sectionName(s.type)).c_str());
            return false;
        }
        expected = alignUp(size_t(s.offset + s.size));
        if (&s == &sections.back() && s.offset + s.size != fileSize)
        {
            error = damaged("the sections do not end where the header says the file ends");
            return false;
        }
    }
    if (!found[CLUSTERS])
    {
        error = damaged("it has no cluster section");
        return false;
    }
    const std::uint64_t vertexBytes = found[VERTICES] ? found[VERTICES]->size : 0;
    const std::uint64_t indexBytes = found[INDICES] ? found[INDICES]->size : 0;
    if (vertexBytes % VERTEX_BYTES != 0 || vertexBytes / VERTEX_BYTES != vertexCount ||
        vertexCount > std::numeric_limits<std::uint32_t>::max())
    {
        error = damaged("the vertex count does not match the vertex section");
        return false;
    }
    if (indexBytes % 4 != 0 || indexBytes / 4 != indexCount)
    {
        error = damaged("the index count does not match the index section");
        return false;
    }
    if (clusterCount == 0 || clusterCount > found[CLUSTERS]->size / MIN_RECORD_BYTES)
    {
        error = damaged("the cluster count does not fit the cluster section");
        return false;
    }

    osg::ref_ptr<osg::Vec3Array> vertices = found[VERTICES] ? new osg::Vec3Array : 0;
    std::vector<std::uint32_t> indices;
    std::vector<unsigned char> records;
    std::vector<std::pair<std::uint32_t, std::vector<unsigned char> > > attributeSections;
    for (const Section& s : sections)
    {
        const char* where = sectionName(s.type);
        while (input.position() < s.offset)
        {
            unsigned char zero;
            if (!input.get(&zero, 1))
            {
                error = truncated(input.position(), fileSize, where);
                return false;
            }
            if (zero != 0)
            {
                error = damaged("the padding between sections is not zero");
                return false;
            }
        }
        bool complete = true;
        std::uint32_t crc = 0;
        if (&s == found[VERTICES])
        {
            complete = input.getInto(*vertices, size_t(vertexCount));
            if (complete && vertexCount > 0) crc = crc32(0, &vertices->front(), size_t(s.size));
        }
        else if (&s == found[INDICES])
        {
            complete = input.getInto(indices, size_t(indexCount));
            if (complete) crc = crc32(0, indices.data(), size_t(s.size));
        }
        else if (&s == found[CLUSTERS])
        {
            complete = input.getInto(records, size_t(s.size));
            if (complete) crc = crc32(0, records.data(), records.size());
        }
        else if (s.type >= ORIGIN && s.type <= CLASSIFICATIONS)
        {
            // Sized by the vertex count, which the vertex section's size vouches for.
            attributeSections.push_back(std::make_pair(s.type, std::vector<unsigned char>()));
            complete = input.getInto(attributeSections.back().second, size_t(s.size));
            if (complete) crc = crc32(0, attributeSections.back().second.data(), size_t(s.size));
        }
        else
        {
            // A section this reader does not know: checked, then dropped.
            std::vector<unsigned char> piece(size_t(1) << 16);
            for (std::uint64_t left = s.size; complete && left > 0;)
            {
                const size_t n = size_t(std::min<std::uint64_t>(left, piece.size()));
                complete = input.get(&piece[0], n);
                if (complete) crc = crc32(crc, &piece[0], n);
                left -= n;
            }
        }
        if (!complete)
        {
            error = truncated(input.position(), fileSize, where);
            return false;
        }
        if (crc != s.crc)
        {
            error = damaged((std::string("the ") + where + " fails its checksum").c_str());
            return false;
        }
    }
    if (!littleEndianHost())
    {
        for (std::uint32_t& i : indices) i = swap32(i);
        if (vertices.valid() && !vertices->empty())
        {
            std::uint32_t* words = reinterpret_cast<std::uint32_t*>(&vertices->front());
            for (size_t i = 0; i < vertices->size() * 3; ++i) words[i] = swap32(words[i]);
        }
    }

    // What the writer refuses to store, as the text readers refuse it.
    const size_t nonFinite = detail::firstNonFiniteVertex(vertices.get());
    if (vertices.valid() && nonFinite < vertices->size())
    {
        error = damaged(("vertex " + std::to_string(nonFinite) + " has a coordinate that is not a finite number").c_str());
        return false;
    }

    const bool shared = (flags & FLAG_SHARED) != 0;
    flat.clear();
    flat.takeIndices(indices);
    if (!decode(records, vertices.get(), clusterCount, shared, flat, error))
    {
        flat.clear();
        return false;
    }
    flat.vertices = vertices;
    if (!decodeAttributes(flat.attributes, attributeSections))
    {
        flat.clear();
        error = damaged("the origin is not a finite point");
        return false;
    }
    return true;
}

osg::ref_ptr<Cluster> binary::read(std::istream& in, size_t inputBytes, std::string& error, TreeStatistics* statistics)
{
    detail::FlatTree flat;
    if (!readFlat(in, inputBytes, error, flat)) return 0;
    // The boxes' lines wait for the whole read, as they would for the top's
    // computeBound() at its end.
    size_t deferred = 0;
    osg::ref_ptr<Cluster> root = flat.makeClusters(true, deferred);
    if (osg::isNotifyEnabled(osg::INFO))
        for (; deferred > 0; --deferred) detail::reportFlat();
    // Only says, for a tree without vertices, that it has none (every box is computed).
    root->computeBound();
    if (statistics)
    {
        // Which of a shared cluster's links counts first (and at what depth)
        // is the walk's rule; files that share none are counted as read.
        if (!flat.countStatistics(*statistics)) *statistics = computeTreeStatistics(*root);
        statistics->valid = true;
    }
    return root;
}
