/*
 * Turns a cluster tree into one binary file: a header, a table of sections, then the sections,
 * with zero padding between them. The Cluster overload flattens the tree and hands it to the
 * FlatTree overload, which does all the encoding. Everything is laid out and checksummed in memory
 * before the first byte goes out, because the header and table come first and hold each section's
 * offset, size and checksum; the stream is therefore written front to back without seeking. Errors
 * come back as text, and an empty string means success. The checks on the input run before any
 * output, so a refused tree leaves the stream untouched.
 */
#include "ClusterBinary.h"

#include "ClusterBinaryFormat.h"
#include "FlatTree.h"
#include "PointAttributeFields.h"
#include "TreeChecks.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

using namespace yarlo::multiresolution;
using namespace yarlo::multiresolution::binary;

// ---------------------------------------------------------------------------
// Writing

namespace
{
    /// Calls `f(bytes, size)` with the little-endian bytes of `count` 32-bit
    /// words: the words themselves on a little-endian host, swapped copies of
    /// them in pieces elsewhere.
    template<class F>
    bool forEachLittleEndian(const std::uint32_t* words, size_t count, F f)
    {
        // On this path f is called exactly once, even for a count of zero; on the swapping path a
        // count of zero makes no call at all. Callers must accept both, and must not depend on how
        // the bytes are split.
        if (littleEndianHost()) return f(reinterpret_cast<const char*>(words), count * 4);
        std::uint32_t piece[4096];
        while (count > 0)
        {
            const size_t n = std::min(count, sizeof(piece) / 4);
            for (size_t i = 0; i < n; ++i) piece[i] = swap32(words[i]);
            // The piece is reused on the next round, so f must consume the bytes before it
            // returns. Returning false stops the walk early.
            if (!f(reinterpret_cast<const char*>(piece), n * 4)) return false;
            words += n;
            count -= n;
        }
        return true;
    }

    // Appends v in groups of seven bits, lowest first, with the high bit set on every byte but the
    // last. For example, 300 becomes 0xAC 0x02: the low seven bits are 0x2C, marked with 0x80, and
    // 300 >> 7 leaves 2. Zero still takes one byte.
    void putVarint(std::vector<unsigned char>& out, std::uint64_t v)
    {
        while (v >= 0x80)
        {
            out.push_back((unsigned char)(v | 0x80));
            v >>= 7;
        }
        out.push_back((unsigned char)v);
    }

    // Wraps the stream buffer with a failure flag that stays set: after the first failure, later
    // calls write nothing. This lets the caller issue a whole series of writes and test the flag
    // once at the end.
    struct Output
    {
        std::streambuf& out;
        bool failed = false;

        bool put(const void* data, size_t size)
        {
            const char* p = static_cast<const char*>(data);
            while (!failed && size > 0)
            {
                // At most 1 GiB goes out per call, so the size always fits std::streamsize, even
                // where that type is 32 bits wide.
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
                // A short write counts as failure and is not retried. An exception from the buffer
                // ends up here too, since it sets written to 0 while n is at least 1.
                if (written != n) failed = true;
                p += n;
                size -= size_t(n);
            }
            return !failed;
        }

        // The size must not exceed SECTION_ALIGNMENT, because the bytes come from a zero array of
        // that length.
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
                // Copying through memcpy takes the bit pattern of the double as an integer, so
                // putU64 can fix the byte order whatever the host.
                std::memcpy(&word, &value, 8);
                putU64(&bytes[8 * a], word);
            }
            sections.push_back(std::make_pair(std::uint32_t(ORIGIN), bytes));
        }
        const osg::Vec4ubArray* colours = attributes->getColours();
        if (n > 0 && colours && colours->size() == n)
        {
            std::vector<unsigned char> bytes(3 * n);
            // Only the first three components of each colour are stored, packed without gaps; the
            // fourth is dropped.
            for (size_t i = 0; i < n; ++i)
                for (int c = 0; c < 3; ++c) bytes[3 * i + c] = (*colours)[i][c];
            sections.push_back(std::make_pair(std::uint32_t(COLOURS), bytes));
        }
        if (attributes->hasLasGrid())
        {
            // Three scale values fill bytes 0 to 23 and three offset values fill bytes 24 to 47.
            std::vector<unsigned char> bytes(48);
            for (int a = 0; a < 3; ++a)
            {
                detail::putNumber(&bytes[8 * a], attributes->getLasScale()[a]);
                detail::putNumber(&bytes[24 + 8 * a], attributes->getLasOffset()[a]);
            }
            sections.push_back(std::make_pair(std::uint32_t(LAS_GRID), bytes));
        }
        if (!attributes->getCoordinateSystem().empty())
        {
            const std::string bytes = detail::encodeCoordinateSystem(attributes->getCoordinateSystem());
            sections.push_back(std::make_pair(std::uint32_t(COORDINATE_SYSTEM), std::vector<unsigned char>(bytes.begin(), bytes.end())));
        }
        // The generic lambda serves arrays of different element types: T is taken from the array
        // passed in, and sets both the section's size and the encoding of each number.
        detail::forEachNumberArray(*attributes, [&](std::uint32_t type, const char*, int, auto array, auto) {
            if (n == 0 || !array || array->size() != n) return;
            typedef typename std::remove_const<typename std::remove_pointer<decltype(array)>::type>::type::value_type T;
            std::vector<unsigned char> bytes(sizeof(T) * n);
            for (size_t i = 0; i < n; ++i) detail::putNumber<T>(&bytes[sizeof(T) * i], (*array)[i]);
            sections.push_back(std::make_pair(type, bytes));
        });
        // In type order, as the reader's documentation promises.
        std::stable_sort(sections.begin(), sections.end(),
                         [](const std::pair<std::uint32_t, std::vector<unsigned char> >& x,
                            const std::pair<std::uint32_t, std::vector<unsigned char> >& y) { return x.first < y.first; });
        return sections;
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
    // The casts only satisfy the non-const members of FlatTree. Nothing may be changed through
    // them, since the caller passed a const tree.
    flat.attributes = const_cast<PointAttributes*>(root.getPointAttributes());
    if (vertices) flat.reserve(2 * vertices->size(), vertices->size());
    const std::string error = detail::flattenClusters(root, flat);
    if (!error.empty()) return error;
    return write(flat, out);
}

std::string binary::write(const detail::FlatTree& flat, std::streambuf& out)
{
    const osg::Vec3Array* vertices = storedVertices(flat.vertices.get());
    // Checked again because this overload can also be called directly with a tree that did not
    // come through the one above.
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
        // This relies on references being sorted by their first member, the position of the
        // reference in the flat order: one cursor walks along with i, and the binary search below
        // needs the same order.
        if (nextReference < references.size() && references[nextReference].first == i)
        {
            const std::uint32_t target = references[nextReference].second;
            // Converts the target's flat position to its number among stored nodes by subtracting
            // the references that precede it. With five entries and references 2 to 1 and 4 to 3,
            // the second has one reference before its target, so it names node 3 - 1 = 2 and is
            // written as (2 << 1) | 1 = 5.
            const std::uint64_t before = std::uint64_t(std::lower_bound(references.begin(), references.end(), target,
                [](const std::pair<std::uint32_t, std::uint32_t>& r, std::uint32_t n) { return r.first < n; }) - references.begin());
            putVarint(records, ((target - before) << 1) | 1);
            ++nextReference;
            continue;
        }
        // The low bit tells the two kinds of record apart: 0 for a node, 1 for a reference. The
        // count is widened first so the shift cannot lose its top bit. A node with 3 children and
        // 128 indices gives 6, then 0x80 0x01.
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
    // Indices and clusters are added even when empty, so parts is never empty and parts.back()
    // below is valid.
    parts.push_back(Part{INDICES, true, indices.data(), indices.size(), 0, 0, 0, 0});
    parts.push_back(Part{CLUSTERS, false, 0, 0, records.data(), records.size(), 0, 0});
    // Kept in a local because the parts point into these buffers.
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
                // Each call continues from the checksum so far, so a section handed over in pieces
                // gets a single checksum. It covers the little-endian bytes as written, not the
                // host's words.
                crc = crc32(crc, data, size);
                return true;
            });
            part.crc = crc;
        }
        else part.crc = crc32(0, part.bytes, part.byteCount);
    }
    // The last section ends the file: no padding after it.
    const size_t fileSize = parts.back().offset + parts.back().size();

    // Starts zeroed, so any byte not set below is written as zero.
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
    // Must be the last change to head. The checksum covers the header and the section table, and
    // is computed while its own field still holds zero.
    putU32(&head[HEADER_CRC_OFFSET], crc32(0, head.data(), head.size()));

    Output output{out};
    output.put(head.data(), head.size());
    size_t written = head.size();
    for (const Part& part : parts)
    {
        // Fills the gap between the end of the previous section, or of the table, and this one's
        // aligned start. Parts must be written in the order they were laid out, or this unsigned
        // difference would wrap.
        output.pad(part.offset - written);
        if (part.isWords)
            forEachLittleEndian(part.words, part.wordCount, [&output](const char* data, size_t size) { return output.put(data, size); });
        else
            output.put(part.bytes, part.byteCount);
        written = part.offset + part.size();
    }
    // Results of the single writes are ignored above because the flag remembers a failure. By then
    // part of the file may already be in the stream.
    if (output.failed) return "Error while writing the binary encoding";
    return std::string();
}
