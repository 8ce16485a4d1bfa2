// The binary encoding (.clusterb): round trips of every shape, and refusal of
// truncated, damaged and lying files with a message naming what is wrong.
#include "BinaryFile.h"
#include "ReadComparison.h"
#include "IOTestSupport.h"
#include "TestSupport.h"

#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/ClusterCloud>
#include <yarlo/multiresolution/ClusterQueryNode>
#include <yarlo/multiresolution/DistanceMethod>

#include <osgDB/ReadFile>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <algorithm>
#include <limits>

using namespace yarlo_test;
typedef osgDB::ReaderWriter::ReadResult ReadResult;
typedef osgDB::ReaderWriter::WriteResult WriteResult;

namespace {

// A stream has no file name to choose the encoding by, so this option is what asks for binary
// there. Each call makes a new Options object owned by the returned ref_ptr, so
// binaryOption().get() may go straight into a call but must not be kept in a plain pointer.
osg::ref_ptr<osgDB::Options> binaryOption()
{
    return new osgDB::Options("binary");
}

// Returns the bytes of the tree through the stream operation. A failed write is recorded as a test
// failure but does not stop the caller, which goes on with whatever reached the stream; callers
// that index into the bytes therefore assert on the size first.
std::string writeBinary(const Cluster& tree)
{
    std::ostringstream out;
    const WriteResult result = clusterReaderWriter().writeObject(tree, out, binaryOption().get());
    EXPECT_EQ(result.status(), WriteResult::FILE_SAVED) << result.message();
    return out.str();
}

/// Reads through the stream operation: with a known size (a string stream can
/// seek) or, when `unseekable`, without.
ReadResult readBytes(const std::string& bytes, bool unseekable = false)
{
    if (unseekable)
    {
        // The buffer is declared before the stream, which only points at it, so it outlives the
        // stream. The ReadResult handed back holds its own reference to the loaded tree and does
        // not depend on either.
        UnseekableBuffer buffer(bytes);
        std::istream in(&buffer);
        return clusterReaderWriter().readObject(in, 0);
    }
    std::istringstream in(bytes);
    return clusterReaderWriter().readObject(in, 0);
}

// ---------------------------------------------------------------------------
// A plain reading of the container (header, table, sections), the oracle for
// the library's checksums and the way to make files that lie consistently.

struct Container
{
    struct Section
    {
        std::uint32_t type;
        std::uint32_t flags;
        // The payload alone, without the zero bytes that pad it up to the next section.
        std::string bytes;
    };
    std::string header;  // the first 64 bytes
    std::vector<Section> sections;

    // Copies the header as it stands and cuts each section out by its table entry: type at byte 0
    // of the entry, flags at 4, offset at 8, size at 16. The checksum at 24 is not kept, since
    // build() computes it again. Nothing is checked here, so the file must have a sound table; an
    // offset past the end makes substr throw.
    static Container parse(const std::string& file)
    {
        Container c;
        c.header = file.substr(0, 64);
        const size_t count = size_t(getLE(file, 20, 4));
        for (size_t i = 0; i < count; ++i)
        {
            const size_t entry = 64 + 32 * i;
            c.sections.push_back(Section{std::uint32_t(getLE(file, entry, 4)), std::uint32_t(getLE(file, entry + 4, 4)),
                                         file.substr(size_t(getLE(file, entry + 8, 8)), size_t(getLE(file, entry + 16, 8)))});
        }
        return c;
    }

    // Gives the first section of that type by reference, so that a test can change its bytes in
    // place before build(). A missing type throws, which the test framework reports as a failure
    // of the running test.
    Section& section(std::uint32_t type)
    {
        for (Section& s : sections)
            if (s.type == type) return s;
        throw std::runtime_error("no such section");
    }

    /// Lays the sections out again, with every checksum and the file size made
    /// to fit; `sizeOf` may lie about the size of a section in the table.
    std::string build(std::function<std::uint64_t(const Section&)> sizeOf = nullptr) const
    {
        // The header's flags and its vertex, cluster and index counts are taken over unchanged, so
        // a lie that a test puts there survives. The section count, file size and checksums are
        // replaced with fitting ones.
        std::string file = header;
        putLE(file, 20, 4, sections.size());
        file.resize(64 + 32 * sections.size(), '\0');
        // Rounds up to a multiple of 8: 196 becomes 203 / 8 * 8 = 200, while 200 stays 200.
        auto align = [](size_t n) { return (n + 7) / 8 * 8; };
        size_t offset = align(file.size());
        std::string body;
        for (size_t i = 0; i < sections.size(); ++i)
        {
            const size_t entry = 64 + 32 * i;
            putLE(file, entry, 4, sections[i].type);
            putLE(file, entry + 4, 4, sections[i].flags);
            putLE(file, entry + 8, 8, offset);
            // Only the size in the table can lie. The offsets still follow the true lengths, and
            // the checksum below covers the true bytes.
            putLE(file, entry + 16, 8, sizeOf ? sizeOf(sections[i]) : sections[i].bytes.size());
            putLE(file, entry + 24, 4, plainCrc32(sections[i].bytes));
            putLE(file, entry + 28, 4, 0);
            // The gap is filled before a section is added, not after it, so the last section ends
            // the file without padding. `body` starts where the table ends, hence the subtraction.
            // For three vertices the table ends at 160 and the vertices at 196, so four zero bytes
            // lead up to the indices at 200.
            body.resize(offset - file.size(), '\0');
            body += sections[i].bytes;
            offset = align(file.size() + body.size());
        }
        // The file size is part of the header, so it has to be in place before sealedHeader() runs
        // as the last step; a change to the header or table after that would leave the checksum
        // wrong.
        putLE(file, 24, 8, file.size() + body.size());
        return sealedHeader(file + body);
    }

};

// Section types as they stand in the first field of a table entry.
const std::uint32_t VERTICES = 1, INDICES = 2, CLUSTERS = 3;

// ---------------------------------------------------------------------------

TEST(ClusterBinary, Registration)
{
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    EXPECT_EQ(rw.supportedExtensions().at("clusterb"), "OpenSceneGraph cluster binary format");
    // The extension is asked for in capitals, so the lookup has to ignore case.
    EXPECT_EQ(osgDB::Registry::instance()->getReaderWriterForExtension("CLUSTERB"), &rw);
}

/// Trees of every shape the reader must give back exactly, by file and by stream.
TEST(ClusterBinary, RoundTripsEveryShape)
{
    using namespace yarlo::multiresolution;
    NotifyCapture quiet(osg::WARN);
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    osg::ref_ptr<osg::Vec3Array> cloud = new osg::Vec3Array;
    // A fixed start and unsigned arithmetic that wraps give the same cloud on every run. The third
    // coordinate grows with i, so no two points coincide, however the first two fall.
    unsigned int state = 5;
    for (unsigned int i = 0; i < 3000; ++i)
    {
        state = state * 1664525u + 1013904223u;
        cloud->push_back(osg::Vec3f(float(state % 10007) * 0.1f, float(state % 101) / 7.0f, float(i) / 3.0f));
    }
    // The brute force builder below gets these 150 points; the flat and M-tree builders take all
    // 3000.
    osg::ref_ptr<osg::Vec3Array> few = new osg::Vec3Array(cloud->begin(), cloud->begin() + 150);

    // Indices 4 and 9 have no vertices to refer to. Without a vertex array there is no bound to
    // check them against, and they must come back as they are.
    osg::ref_ptr<Cluster> noVertices = leaf({4, 9});
    noVertices->addCluster(leaf({1}).get());
    // An empty array is a shape of its own, apart from having none. The clusters list no index,
    // because any index would lie beyond zero vertices.
    osg::ref_ptr<Cluster> emptyVertices = leaf({});
    emptyVertices->addCluster(leaf({}).get());
    emptyVertices->setVertexData(new osg::Vec3Array);
    osg::ref_ptr<Cluster> single = leaf({0});
    single->setVertexData(makeVertices({osg::Vec3(1, 2, 3)}).get());
    // A subtree saved on its own carries the vertex array it refers to.
    osg::ref_ptr<Cluster> worked = workedExample();
    // `worked` stays in scope to the end of the test, so the subtree still has its parent while it
    // is being written.
    osg::ref_ptr<Cluster> subtree = worked->getClusterList().front().get();
    subtree->setVertexData(worked->getVertexData());
    // Wide: one cluster with many children, and a long index list.
    osg::ref_ptr<Cluster> wide = new Cluster;
    // The leaves repeat an index when i % 3 is 2, giving {2, 2}, so duplicates must survive too.
    // The top's child number, 2 * 300 = 600, takes two bytes in its record and the index count
    // 70000 takes three.
    for (unsigned int i = 0; i < 300; ++i) wide->addCluster(leaf({i % 3, 2}).get());
    for (unsigned int i = 0; i < 70000; ++i) wide->addIndexData(i % 3);
    wide->setVertexData(worked->getVertexData());

    const std::pair<const char*, osg::ref_ptr<Cluster> > cases[] = {
        {"worked example", workedExample()},
        {"no vertex array", noVertices},
        {"empty vertex array", emptyVertices},
        {"single leaf", single},
        {"subtree with a parent", subtree},
        {"wide", wide},
        {"chain of 3000", chain(3000)},
        {"balanced 1000", balancedTree(1000)},
        {"brute force", osg::ref_ptr<IClusterBuilder>(new BFClusterBuilder(few.get(), method.get(), 2, 0))->build()},
        {"flat", osg::ref_ptr<IClusterBuilder>(new KDTreeClusterBuilder(cloud.get(), method.get(), 2, 0))->build()},
        {"M-tree", osg::ref_ptr<IClusterBuilder>(new MTreeClusterBuilder(cloud.get(), method.get(), 2, 0))->build()},
    };
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    const std::string file = outputPath("shapes.clusterb");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        const Cluster& tree = *c.second;
        // No option is passed: the .clusterb extension alone selects the binary encoding, which
        // the byte comparison with writeBinary() below confirms.
        ASSERT_EQ(rw.writeObject(tree, file, 0).status(), WriteResult::FILE_SAVED);
        ReadResult fromFile = rw.readObject(file, 0);
        ASSERT_EQ(fromFile.status(), ReadResult::FILE_LOADED) << fromFile.message();
        // A plain pointer into the object that `fromFile` owns, so it is valid as long as that
        // result is.
        Cluster* read = dynamic_cast<Cluster*>(fromFile.getObject());
        ASSERT_TRUE(read);
        expectSameTree(tree, *read);
        EXPECT_FALSE(read->isBoundDirty() && read->getVertexData()) << "the box is computed on loading";
        if (read->getVertexData())
        {
            // The box found on loading is compared with that of a clone whose vertex array is set
            // afresh. Both corners must be equal exactly, without a tolerance.
            osg::ref_ptr<Cluster> recomputed = static_cast<Cluster*>(read->clone(osg::CopyOp::SHALLOW_COPY));
            recomputed->setVertexData(read->getVertexData());
            EXPECT_EQ(read->computeBound()._min, recomputed->computeBound()._min);
            EXPECT_EQ(read->computeBound()._max, recomputed->computeBound()._max);
        }

        // The stream form writes the same bytes, and reads them back without being told.
        const std::string bytes = writeBinary(tree);
        EXPECT_EQ(bytes, readFile(file));
        // The same bytes are read once with a size the reader can find out and once without, where
        // it has to rely on what the header announces.
        for (bool unseekable : {false, true})
        {
            ReadResult fromStream = readBytes(bytes, unseekable);
            ASSERT_EQ(fromStream.status(), ReadResult::FILE_LOADED) << fromStream.message();
            expectSameTree(tree, *dynamic_cast<Cluster*>(fromStream.getObject()));
        }
    }
    std::remove(file.c_str());
}

// Goes through values that a conversion would disturb: the largest and smallest normal floats, a
// denormal, negative zero and a third that has no exact form. They all have to be finite, since
// the writer refuses others; 1e-30f * f keeps the third coordinate finite even for the largest, at
// about 3.4e8.
TEST(ClusterBinary, VerticesKeepEveryBit)
{
    const float odd[] = {std::numeric_limits<float>::max(), -0.0f, std::numeric_limits<float>::min(),
                         std::numeric_limits<float>::denorm_min(), 1.0f / 3.0f, -3.4028235e38f};
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    for (float f : odd) vertices->push_back(osg::Vec3f(f, -f, 1e-30f * f));
    osg::ref_ptr<Cluster> tree = leaf({0, 1, 2, 3, 4, 5});
    tree->setVertexData(vertices.get());
    NotifyCapture quiet(osg::WARN);
    ReadResult result = readBytes(writeBinary(*tree));
    ASSERT_EQ(result.status(), ReadResult::FILE_LOADED) << result.message();
    const osg::Vec3Array* read = static_cast<Cluster*>(result.getObject())->getVertexData();
    ASSERT_EQ(read->size(), vertices->size());
    // Compares memory and not values, because -0.0f == 0.0f would hide a lost sign bit. The size
    // assertion above keeps the comparison within both arrays.
    EXPECT_EQ(std::memcmp(&read->front(), &vertices->front(), vertices->size() * sizeof(osg::Vec3f)), 0);
}

/// A vertex with a NaN or infinite coordinate is neither written nor read,
/// as the text readers refuse it and the point readers refuse such a point.
TEST(ClusterBinary, NonFiniteVerticesAreRefused)
{
    const float bad[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                         std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::signaling_NaN()};
    // One sound file serves as the source for each damaged one below.
    const std::string good = writeBinary(*workedExample());
    for (float f : bad)
    {
        for (int coordinate = 0; coordinate < 3; ++coordinate)
        {
            SCOPED_TRACE(std::to_string(f) + " as coordinate " + std::to_string(coordinate));
            // A fresh tree for each round, so that one bad coordinate is present at a time and the
            // message must name vertex 2 whichever of the three it is.
            osg::ref_ptr<Cluster> tree = workedExample();
            (*tree->getVertexData())[2][coordinate] = f;
            std::ostringstream out;
            // Calls the writer directly, since writeBinary() would count the refusal as a failure.
            const WriteResult written = clusterReaderWriter().writeObject(*tree, out, binaryOption().get());
            EXPECT_EQ(written.status(), WriteResult::ERROR_IN_WRITING_FILE);
            EXPECT_EQ(written.message(), "Vertex 2 has a coordinate that is not a finite number");
            // The vertices have to be checked before the first byte goes out, or a refused tree
            // would leave half a file behind in the stream.
            EXPECT_EQ(out.str(), "");

            // A file that holds one anyway, its checksums right.
            Container c = Container::parse(good);
            // Vertex 2 starts at byte 12 * 2 = 24 of its section, so coordinate 1 fills bytes 28
            // to 31. build() then makes the checksum fit, which leaves the value itself as the one
            // thing to object to.
            std::memcpy(&c.section(VERTICES).bytes[12 * 2 + 4 * coordinate], &f, 4);
            for (bool unseekable : {false, true})
            {
                ReadResult r = readBytes(c.build(), unseekable);
                EXPECT_EQ(r.status(), ReadResult::ERROR_IN_READING_FILE);
                EXPECT_EQ(r.message(), "Binary cluster file is damaged: vertex 2 has a coordinate that is not a finite number");
            }
        }
    }
}

/// What the header and table say, and the checksums, match a plain reading.
TEST(ClusterBinary, LayoutMatchesAPlainReading)
{
    osg::ref_ptr<Cluster> tree = balancedTree(1000);
    const std::string bytes = writeBinary(*tree);
    ASSERT_GE(bytes.size(), 64u);
    // The carriage return and line feeds in the magic number mean that a copy with converted line
    // ends no longer matches it.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89YMR\r\n\x1a\n", 8));
    EXPECT_EQ(getLE(bytes, 8, 4), 1u);       // version
    EXPECT_EQ(getLE(bytes, 24, 8), bytes.size());
    EXPECT_EQ(getLE(bytes, 32, 8), 1000u);   // vertices
    size_t clusters = 0;
    // Walks the tree with its own stack and counts one cluster for each one popped. A cluster
    // reached by two paths would be counted twice here but once in the header, so this check needs
    // a tree without shared clusters.
    for (std::vector<const Cluster*> pending(1, tree.get()); !pending.empty(); ++clusters)
    {
        const Cluster* c = pending.back();
        pending.pop_back();
        for (const osg::ref_ptr<Cluster>& child : c->getClusterList()) pending.push_back(child.get());
    }
    EXPECT_EQ(getLE(bytes, 40, 8), clusters);
    EXPECT_EQ(getLE(bytes, 48, 8), 1000u);   // indices
    EXPECT_EQ(sealedHeader(bytes), bytes) << "header checksum";
    Container c = Container::parse(bytes);
    ASSERT_EQ(c.sections.size(), 3u);
    // parse() followed by build() puts each offset, padding byte and checksum in place by the
    // plain rules above, so equality means that the writer follows the same ones.
    EXPECT_EQ(c.build(), bytes) << "sections, offsets and checksums";
    const std::string& v = c.section(VERTICES).bytes;
    // 1000 vertices of three 4-byte floats. It has to hold before the last vertex is read at byte
    // 12 * 999 = 11988.
    ASSERT_EQ(v.size(), 12000u);
    float x;
    std::memcpy(&x, &v[12 * 999], 4);
    EXPECT_EQ(x, (*tree->getVertexData())[999].x());
}

// ---------------------------------------------------------------------------
// The format pinned: bytes written out by hand from docs/cluster-binary.md, so
// that a change made alike to the writer and the reader (which a round trip
// cannot see) fails here.

/// Little-endian bytes of `v`, `size` of them.
std::string le(std::uint64_t v, int size)
{
    std::string bytes(size_t(size), '\0');
    putLE(bytes, 0, size, v);
    return bytes;
}

// Copies the bit pattern instead of converting the number, then puts its bytes in file order
// whatever the order of the host. 1.5f has the bits 0x3FC00000 and gives 00 00 c0 3f.
std::string leFloat(float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return le(bits, 4);
}

// As leFloat(), in eight bytes: -12.125 has the bits 0xC028400000000000 and ends in 40 28 c0.
std::string leDouble(double d)
{
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return le(bits, 8);
}

/// The cluster section of the writer's file.
std::string clusterSection(const std::string& file)
{
    // The parsed container is a temporary, but the bytes are copied into the result before it goes
    // away.
    return Container::parse(file).section(CLUSTERS).bytes;
}

/// The tree of the golden file: four vertices; the top lists them all and
/// holds A {0 1}, B {2 3} with its child C {3}, and A again (a reference
/// back to cluster 1); the top's origin, colours, intensities and classes.
osg::ref_ptr<Cluster> everySectionTree()
{
    using yarlo::multiresolution::PointAttributes;
    osg::ref_ptr<Cluster> top = leaf({0, 1, 2, 3});
    osg::ref_ptr<Cluster> a = leaf({0, 1});
    osg::ref_ptr<Cluster> b = leaf({2, 3});
    b->addCluster(leaf({3}).get());
    top->addCluster(a.get());
    top->addCluster(b.get());
    // The same object a second time, not an equal copy. This is what makes the writer store a
    // reference and set the header's flag.
    top->addCluster(a.get());
    top->setVertexData(makeVertices({osg::Vec3(1.5f, -2.0f, 0.25f), osg::Vec3(-0.0f, 3e-41f, 65504.0f),
                                     osg::Vec3(0.1f, 1.0f / 3.0f, -7.0f), osg::Vec3(1e30f, -1e-30f, 2.0f)}).get());
    osg::ref_ptr<PointAttributes> attributes = new PointAttributes;
    attributes->setOrigin(osg::Vec3d(500000.25, 4000000.5, -12.125));
    // One colour for each vertex. Alpha is 255 throughout because the file keeps three bytes a
    // colour, 12 for the four, and has no place for another alpha.
    osg::ref_ptr<osg::Vec4ubArray> colours = new osg::Vec4ubArray;
    colours->push_back(osg::Vec4ub(255, 0, 128, 255));
    colours->push_back(osg::Vec4ub(1, 2, 3, 255));
    colours->push_back(osg::Vec4ub(0x10, 0x20, 0x30, 255));
    colours->push_back(osg::Vec4ub(0xfe, 0xdc, 0xba, 255));
    attributes->setColours(colours.get());
    osg::ref_ptr<osg::UShortArray> intensities = new osg::UShortArray;
    // Two of the values lie above 0x7fff, so reading them as signed would show. None has two equal
    // bytes, so a swapped byte order would show as well.
    for (unsigned short i : {0x1234, 0xfffe, 0x0001, 0x8000}) intensities->push_back(i);
    attributes->setIntensities(intensities.get());
    osg::ref_ptr<osg::UByteArray> classes = new osg::UByteArray;
    for (unsigned char c : {2, 6, 0, 255}) classes->push_back(c);
    attributes->setClassifications(classes.get());
    top->setPointAttributes(attributes.get());
    return top;
}

/// The file of everySectionTree(), laid out by hand from the document.
std::string everySectionFile()
{
    const std::string vertices = leFloat(1.5f) + leFloat(-2.0f) + leFloat(0.25f) + leFloat(-0.0f) + leFloat(3e-41f) +
                                 leFloat(65504.0f) + leFloat(0.1f) + leFloat(1.0f / 3.0f) + leFloat(-7.0f) +
                                 leFloat(1e30f) + leFloat(-1e-30f) + leFloat(2.0f);
    // Index lists follow one another in the order of the records, parent before children: four of
    // the top, two of A, two of B and one of C. The second A adds none, which leaves 9 indices in
    // 36 bytes.
    std::string indices;
    for (std::uint32_t i : {0, 1, 2, 3, 0, 1, 2, 3, 3}) indices += le(i, 4);
    // top: 3 children, 4 indices; A: none, 2; B: 1, 2; C: none, 1; A again: 2 * 1 + 1.
    const std::string clusters("\x06\x04" "\x00\x02" "\x02\x02" "\x00\x01" "\x03", 9);
    const std::string origin = leDouble(500000.25) + leDouble(4000000.5) + leDouble(-12.125);
    // The length is given because the text holds a zero byte; without it the string would end
    // after the first byte. The same goes for the other byte strings here.
    const std::string colours("\xff\x00\x80" "\x01\x02\x03" "\x10\x20\x30" "\xfe\xdc\xba", 12);
    const std::string intensities("\x34\x12" "\xfe\xff" "\x01\x00" "\x00\x80", 8);
    const std::string classes("\x02\x06\x00\xff", 4);

    // The table ends at 64 + 7 * 32 = 288; each section starts at the end of
    // the one before rounded up to 8, the last one ends the file.
    struct Entry
    {
        // Flag 1 marks a section that a reader must know. The tests below show both sides: an
        // unknown type with flag 1 is refused, one with flag 0 is skipped.
        std::uint32_t type, flags;
        std::uint64_t offset;
        const std::string* bytes;
    };
    const Entry entries[] = {
        {1, 1, 288, &vertices},    // 48 bytes, to 336
        {2, 1, 336, &indices},     // 36, to 372
        {3, 1, 376, &clusters},    // 9, to 385
        {4, 0, 392, &origin},      // 24, to 416
        {5, 0, 416, &colours},     // 12, to 428
        {6, 0, 432, &intensities}, // 8, to 440
        {7, 0, 440, &classes},     // 4, to 444
    };
    // Written as a number and not computed, so that the expectation at the end checks the offsets
    // in the table above against the bytes really laid down.
    const size_t fileSize = 444;
    std::string file("\x89YMR\r\n\x1a\n", 8);
    file += le(1, 4);         // version
    file += le(64, 4);        // header size
    file += le(1, 4);         // flags: a record refers back
    file += le(7, 4);         // sections
    file += le(fileSize, 8);
    file += le(4, 8);         // vertices
    // The top, A, B and C. The repeated A is a reference and does not count.
    file += le(4, 8);         // clusters of their own
    file += le(9, 8);         // indices
    // Zero for now, at offset 56. The checksum is taken over the header with this field at zero,
    // so it cannot be filled in until the table is complete.
    file += le(0, 4);         // the header's checksum, below
    file += le(0, 4);         // reserved
    for (const Entry& e : entries)
    {
        file += le(e.type, 4) + le(e.flags, 4) + le(e.offset, 8) + le(e.bytes->size(), 8) +
                le(plainCrc32(*e.bytes), 4) + le(0, 4);
    }
    // At this point `file` holds the header and the table, 288 bytes, and no section. The checksum
    // is computed before putLE() stores it, so the field still counts as zero.
    putLE(file, 56, 4, plainCrc32(file));
    for (const Entry& e : entries)
    {
        // Pads with zero bytes up to the section's offset, for example from 372 to 376 before the
        // clusters. The offsets never lie before the current end, so nothing is cut off.
        file.resize(size_t(e.offset), '\0');
        file += *e.bytes;
    }
    EXPECT_EQ(file.size(), fileSize);
    return file;
}

TEST(ClusterBinary, GoldenFileHoldsEverySectionAsDocumented)
{
    // The checksum is the one the document names.
    EXPECT_EQ(plainCrc32(std::string("123456789")), 0xCBF43926u);
    const std::string expected = everySectionFile();
    osg::ref_ptr<Cluster> tree = everySectionTree();
    const std::string written = writeBinary(*tree);
    // Equal sizes are asserted first, since the loop below indexes both strings. It compares byte
    // by byte as numbers, so that a failure names the offset and the two values.
    ASSERT_EQ(written.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(int((unsigned char)written[i]), int((unsigned char)expected[i])) << "byte " << i;
    EXPECT_EQ(readFile(dataPath("every-section.clusterb")), expected) << "the stored file";

    for (bool unseekable : {false, true})
    {
        SCOPED_TRACE(unseekable);
        ReadResult r = readBytes(expected, unseekable);
        ASSERT_EQ(r.status(), ReadResult::FILE_LOADED) << r.message();
        const Cluster* read = static_cast<Cluster*>(r.getObject());
        expectSameTree(*tree, *read);
        const std::vector<osg::ref_ptr<Cluster> > children(read->getClusterList().begin(), read->getClusterList().end());
        ASSERT_EQ(children.size(), 3u);
        // Compares pointers: the first and the third child must be one object, where two equal
        // copies would pass the tree's text but lose the sharing.
        EXPECT_EQ(children[2], children[0]) << "the reference is the cluster stored first";
        EXPECT_TRUE(sameAttributes(read->getPointAttributes(), tree->getPointAttributes()));
    }
    ReadResult fromFile = clusterReaderWriter().readObject(dataPath("every-section.clusterb"), 0);
    ASSERT_EQ(fromFile.status(), ReadResult::FILE_LOADED) << fromFile.message();
    expectSameTree(*tree, *static_cast<Cluster*>(fromFile.getObject()));
}

// One row of the table: a tree and the cluster section expected for it. A record with an even
// first number 2 * n is a cluster with n children, followed by its index count; an odd one, 2 * k
// + 1, stands alone and refers back to cluster k. Clusters are numbered from 0 in the order they
// are stored. `make` runs in the test body, so registering the table builds no tree.
struct Varint
{
    const char* name;
    std::function<osg::ref_ptr<Cluster>()> make;
    std::string records;  // the cluster section, written out by hand
    std::uint64_t clusters, indices;
    // Whether a record refers back, which must show as flag 1 in the header.
    bool shared;
};

// Found by the test framework through the namespace of Varint. Without it a failing parameter
// would be printed as raw bytes.
void PrintTo(const Varint& c, std::ostream* os) { *os << c.name; }

class VarintBoundary : public ::testing::TestWithParam<Varint> {};

/// Numbers of one, two, three and four bytes, and either side of each step,
/// in every place a record has one: the writer's bytes are the document's,
/// and the reader gives the tree back.
TEST_P(VarintBoundary, RecordsAreTheDocumentsAndReadBack)
{
    const Varint& c = GetParam();
    osg::ref_ptr<Cluster> tree = c.make();
    const std::string bytes = writeBinary(*tree);
    ASSERT_GE(bytes.size(), 64u);
    EXPECT_EQ(getLE(bytes, 16, 4), c.shared ? 1u : 0u) << "flags";
    EXPECT_EQ(getLE(bytes, 40, 8), c.clusters);
    EXPECT_EQ(getLE(bytes, 48, 8), c.indices);
    const std::string records = clusterSection(bytes);
    EXPECT_EQ(records.size(), c.records.size());
    // Compares inside EXPECT_TRUE so that a failure prints the first differing position and not
    // two strings that may run to thousands of bytes. The form of std::mismatch with both ends
    // stays within the shorter one when the lengths differ.
    EXPECT_TRUE(records == c.records) << "the first bytes differ at "
                                      << std::mismatch(records.begin(), records.end(), c.records.begin(), c.records.end()).first - records.begin();
    ReadResult r = readBytes(bytes);
    ASSERT_EQ(r.status(), ReadResult::FILE_LOADED) << r.message();
    expectSameTree(*tree, *static_cast<Cluster*>(r.getObject()));
}

/// A leaf of `n` indices over seven vertices.
Varint leafOf(const char* name, unsigned int n, const std::string& count)
{
    // The record is a zero for no children, then `count`, the encoded n. The lambda copies n,
    // because it runs long after this function has returned.
    return Varint{name, [n]() {
        osg::ref_ptr<Cluster> top = new Cluster;
        for (unsigned int i = 0; i < n; ++i) top->addIndexData(i % 7);
        top->setVertexData(new osg::Vec3Array(7));
        return top;
    }, std::string(1, '\0') + count, 1, n, false};
}

/// A top of `n` leaves of one index each, `head` its record's first number.
Varint fanOf(const char* name, unsigned int n, const std::string& head)
{
    // The zero after `head` is the top's own index count; each leaf then adds 00 01, no children
    // and one index. With 64 leaves the head is 2 * 64 = 128, encoded as 80 01, and the file has
    // 65 clusters and 64 indices.
    std::string records = head + std::string(1, '\0');
    for (unsigned int i = 0; i < n; ++i) records += std::string("\x00\x01", 2);
    return Varint{name, [n]() {
        osg::ref_ptr<Cluster> top = new Cluster;
        for (unsigned int i = 0; i < n; ++i) top->addCluster(leaf({i % 3}).get());
        top->setVertexData(new osg::Vec3Array(3));
        return top;
    }, records, n + 1, n, false};
}

/// A top of `n` leaves, then the last of them again: a reference to cluster
/// `n`, whose record is `reference`; `head` the top's first number.
Varint referenceTo(const char* name, unsigned int n, const std::string& head, const std::string& reference)
{
    // The top is cluster 0 and the leaves are 1 to n, so the last leaf is cluster n. The top has n
    // + 1 children. For n = 63 the head is 2 * 64 = 128, or 80 01, and the reference is 2 * 63 + 1
    // = 127, or 7f. The reference adds neither a cluster nor an index to the counts.
    std::string records = head + std::string(1, '\0');
    for (unsigned int i = 0; i < n; ++i) records += std::string("\x00\x01", 2);
    records += reference;
    return Varint{name, [n]() {
        osg::ref_ptr<Cluster> top = new Cluster;
        for (unsigned int i = 0; i < n; ++i) top->addCluster(leaf({i % 3}).get());
        top->addCluster(top->getClusterList().back().get());
        top->setVertexData(new osg::Vec3Array(3));
        return top;
    }, records, n + 1, n, true};
}

// Numbers carry seven bits a byte, lowest first, with the high bit set on all but the last: 129 is
// 81 01 and 16384 is 80 80 01. Index counts therefore grow a byte at 128, but child counts at 64,
// since they are stored doubled. The names become part of the test names and must be unique and
// made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, VarintBoundary, ::testing::Values(
    leafOf("NoIndex", 0, std::string("\x00", 1)),
    leafOf("OneIndex", 1, "\x01"),
    leafOf("Indices127", 127, "\x7f"),
    leafOf("Indices128", 128, "\x80\x01"),
    leafOf("Indices129", 129, "\x81\x01"),
    leafOf("Indices16383", 16383, "\xff\x7f"),
    leafOf("Indices16384", 16384, std::string("\x80\x80\x01", 3)),
    leafOf("Indices2To21", 1u << 21, std::string("\x80\x80\x80\x01", 4)),
    fanOf("Children63", 63, "\x7e"),
    fanOf("Children64", 64, "\x80\x01"),
    fanOf("Children65", 65, "\x82\x01"),
    referenceTo("Reference63", 63, "\x80\x01", "\x7f"),
    referenceTo("Reference64", 64, "\x82\x01", "\x81\x01"),
    referenceTo("Reference8191", 8191, "\x80\x80\x01", "\xff\x7f"),
    referenceTo("Reference8192", 8192, "\x82\x80\x01", std::string("\x81\x80\x01", 3))),
    [](const ::testing::TestParamInfo<Varint>& info) { return std::string(info.param.name); });

// Writing, reading, comparing and finally releasing a tree a million levels deep. A stack frame
// per level, even of 16 bytes, would need 16 MB, more than a default stack of 8 MB gives, so none
// of these steps may recurse by depth.
TEST(ClusterBinary, MillionClusterChainOnTheDefaultStack)
{
    osg::ref_ptr<Cluster> deep = chain(1000000);
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    const std::string file = outputPath("chain.clusterb");
    ASSERT_EQ(rw.writeObject(*deep, file, 0).status(), WriteResult::FILE_SAVED);
    ReadResult fromFile = rw.readObject(file, 0);
    ASSERT_EQ(fromFile.status(), ReadResult::FILE_LOADED) << fromFile.message();
    expectSameTree(*deep, *static_cast<Cluster*>(fromFile.getObject()));
    ReadResult fromStream = readBytes(writeBinary(*deep), true);
    ASSERT_EQ(fromStream.status(), ReadResult::FILE_LOADED) << fromStream.message();
    expectSameTree(*deep, *static_cast<Cluster*>(fromStream.getObject()));
    std::remove(file.c_str());
}

TEST(ClusterBinary, SharedClustersStayShared)
{
    // The first child ends up in three places: under the top, under `middle` and at the end of the
    // top's list. It is stored once, as cluster 1, and each later place is a reference with the
    // number 2 * 1 + 1 = 3.
    osg::ref_ptr<Cluster> top = workedExample();
    osg::ref_ptr<Cluster> shared = top->getClusterList().front();
    osg::ref_ptr<Cluster> middle = leaf({1});
    middle->addCluster(shared.get());
    top->addCluster(middle.get());
    top->addCluster(shared.get());
    ReadResult result = readBytes(writeBinary(*top));
    ASSERT_EQ(result.status(), ReadResult::FILE_LOADED) << result.message();
    Cluster* read = static_cast<Cluster*>(result.getObject());
    std::vector<Cluster*> children;
    for (const osg::ref_ptr<Cluster>& c : read->getClusterList()) children.push_back(c.get());
    ASSERT_EQ(children.size(), 4u);
    EXPECT_EQ(children[0]->getIndexDataList(), (IndexDataList{0, 1}));
    // Pointer equality again; equal contents would not show that the cluster is still shared.
    EXPECT_EQ(children[3], children[0]);
    ASSERT_EQ(children[2]->getClusterList().size(), 1u);
    EXPECT_EQ(children[2]->getClusterList().front().get(), children[0]);
    EXPECT_EQ(children[0]->getVertexData(), read->getVertexData());
}

/// The trees neither encoding writes are in ReaderWriterCluster's table;
/// only the binary encoding refuses other objects.
TEST(ClusterBinary, OnlyClusterTreesAreWritten)
{
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    const std::string file = outputPath("refused.clusterb");
    // Puts known contents in place first, so that the check at the end shows that the refusal
    // comes before the file is opened for writing.
    writeFile(file, "old");
    osg::ref_ptr<osg::Object> other = new osg::Vec3Array;
    const WriteResult r = rw.writeObject(*other, file, 0);
    EXPECT_EQ(r.status(), WriteResult::ERROR_IN_WRITING_FILE);
    EXPECT_EQ(r.message(), "Only cluster trees have a binary encoding");
    EXPECT_EQ(readFile(file), "old");
    std::remove(file.c_str());
}

/// Every cut of a small file is refused as truncated, through a file and a
/// stream of known and of unknown size.
TEST(ClusterBinary, TruncatedAtEveryOffset)
{
    const std::string bytes = writeBinary(*workedExample());
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    const std::string file = outputPath("cut.clusterb");
    for (size_t size = 0; size < bytes.size(); ++size)
    {
        SCOPED_TRACE(size);
        const std::string cut = bytes.substr(0, size);
        writeFile(file, cut);
        // The same cut read in three ways: from a file, from a stream that can seek and from one
        // that cannot.
        ReadResult results[] = {rw.readObject(file, 0), readBytes(cut), readBytes(cut, true)};
        for (ReadResult& r : results)
        {
            EXPECT_EQ(r.status(), ReadResult::ERROR_IN_READING_FILE) << r.message();
            if (size == 0) continue;  // an empty stream is no binary file at all
            EXPECT_EQ(r.message().find("Binary cluster file is truncated: "), 0u) << r.message();
        }
        if (size == 0)
        {
            EXPECT_EQ(results[0].message(), "Not a binary cluster file: the magic number is missing");
        }
        // From 160 bytes on, the header and the table of three sections are complete, so a file of
        // known size can state both numbers. Shorter cuts are held to the start of the message
        // only.
        if (size >= 64 + 3 * 32)
        {
            std::ostringstream expected;
            expected << "Binary cluster file is truncated: it holds " << size << " of the " << bytes.size()
                     << " bytes its header announces";
            EXPECT_EQ(results[0].message(), expected.str());
        }
    }
    std::remove(file.c_str());
}

/// No single flipped bit gets through, whatever byte it is in.
TEST(ClusterBinary, EveryFlippedBitIsRefused)
{
    osg::ref_ptr<Cluster> tree = workedExample();
    // An empty leaf adds a record of two zero bytes, so that the cluster section also has bytes
    // where a flip turns nothing into something.
    tree->getClusterList().front()->addCluster(leaf({}).get());
    const std::string bytes = writeBinary(*tree);
    for (size_t at = 0; at < bytes.size(); ++at)
    {
        for (int bit = 0; bit < 8; ++bit)
        {
            // Starts from the sound bytes each time, so exactly one bit is wrong.
            std::string flipped = bytes;
            flipped[at] = char(flipped[at] ^ (1 << bit));
            ReadResult r = readBytes(flipped);
            ASSERT_EQ(r.status(), ReadResult::ERROR_IN_READING_FILE) << "byte " << at << " bit " << bit;
            // Without its first byte a stream is not recognised as binary at all.
            if (at == 0) continue;
            const std::string& m = r.message();
            // The wording depends on the field that was hit: a changed file size may read as a
            // truncated file, a changed version as another format and a changed flag as a newer
            // one. Any of these names a cause, so any of them will do.
            const bool named = m.find("Binary cluster file is damaged: ") == 0 || m.find("Not a binary cluster file") == 0 ||
                               m.find("format version") != std::string::npos || m.find("truncated") != std::string::npos ||
                               m.find("needs a newer reader") != std::string::npos;
            EXPECT_TRUE(named) << "byte " << at << " bit " << bit << ": " << m;
        }
    }
}

/// Files whose checksums are right but whose counts, sizes or records lie.
TEST(ClusterBinary, LyingFilesAreRefusedByName)
{
    const std::string good = writeBinary(*workedExample());
    const Container base = Container::parse(good);
    struct Case
    {
        const char* name;
        std::function<std::string()> make;
        std::string message;
    };
    // Changes one header field of the sound file and seals the header again, leaving table and
    // sections alone. The inner lambda copies what it uses, because the parameters of the outer
    // one are gone by the time `make` is called.
    auto withHeader = [&](size_t at, int size, std::uint64_t value) {
        return [=]() {
            std::string f = good;
            putLE(f, at, size, value);
            return sealedHeader(f);
        };
    };
    // Replaces the cluster records and the cluster count, with checksums that fit. The worked
    // example's own records are 04 03 00 02 00 01: a top with two children and three indices, then
    // leaves of two and one.
    auto withRecords = [&](const std::string& records, std::uint64_t clusters) {
        return [=]() {
            Container c = base;
            c.section(CLUSTERS).bytes = records;
            putLE(c.header, 40, 8, clusters);
            return c.build();
        };
    };
    const std::string damaged = "Binary cluster file is damaged: ";
    // Each case is wrong in one respect and otherwise consistent, so that the intended check is
    // the one that answers. "cluster count above the tree's" spells 4 and 3 in two bytes each, as
    // 84 00 and 83 00: this gives 8 bytes, room for the four announced clusters at two numbers
    // each, so that the mismatch shows only once the tree has been read.
    const Case cases[] = {
        {"vertex count doubled", withHeader(32, 8, 6), damaged + "the vertex count does not match the vertex section"},
        {"vertex count huge", withHeader(32, 8, std::uint64_t(1) << 60), damaged + "the vertex count does not match the vertex section"},
        {"index count off", withHeader(48, 8, 5), damaged + "the index count does not match the index section"},
        {"no clusters", withHeader(40, 8, 0), damaged + "the cluster count does not fit the cluster section"},
        {"cluster count huge", withHeader(40, 8, std::uint64_t(1) << 62), damaged + "the cluster count does not fit the cluster section"},
        {"cluster count one short", withHeader(40, 8, 2), damaged + "cluster record 2 (byte 4 of the cluster section) is one more than the header's cluster count"},
        {"stray byte after the tree", withRecords(std::string("\x04\x03\x00\x02\x00\x01\x00", 7), 3), damaged + "the tree ends at byte 6 of the cluster section's 7"},
        {"cluster count above the tree's", withRecords(std::string("\x84\x00\x83\x00\x00\x02\x00\x01", 8), 4), damaged + "the tree has 3 clusters, the header announces 4"},
        {"file size larger", withHeader(24, 8, good.size() + 100), "Binary cluster file is truncated: it holds " + std::to_string(good.size()) + " of the " + std::to_string(good.size() + 100) + " bytes its header announces"},
        {"file size smaller", withHeader(24, 8, good.size() - 1), damaged + "the section table misplaces the cluster section"},
        {"file size past the last section", [&]() {
             // Eight zero bytes that no section covers. The announced size includes them, so the
             // file is complete but its sections end too early.
             std::string f = good + std::string(8, '\0');
             putLE(f, 24, 8, f.size());
             return sealedHeader(f);
         }, damaged + "the sections do not end where the header says the file ends"},
        {"section count huge", withHeader(20, 4, 1u << 30), damaged + "the header fails its checksum"},
        {"version 2", withHeader(8, 4, 2), "Binary cluster file of format version 2: this library reads version 1"},
        {"unknown flag", withHeader(16, 4, 6), "Binary cluster file needs a newer reader: it sets header flags 0x6"},
        {"section size huge", [&]() { return base.build([](const Container::Section& s) { return s.type == INDICES ? std::uint64_t(1) << 62 : s.bytes.size(); }); },
         damaged + "the section table misplaces the index section"},
        {"index beyond the vertices", [&]() {
             // Raises the second entry of the top's index list to 3. The three vertices have
             // indices 0 to 2, so this is the first value out of range.
             Container c = base;
             putLE(c.section(INDICES).bytes, 4, 4, 3);
             return c.build();
         }, damaged + "cluster record 0 (byte 0 of the cluster section) lists vertex index 3, but the tree has 3 vertices"},
        {"more children than bytes", withRecords(std::string("\x7e\x03", 2), 1), damaged + "cluster record 0 (byte 0 of the cluster section) claims more children than the section could hold"},
        {"children missing", withRecords(std::string("\x06\x03\x00\x02\x00\x01", 6), 3), damaged + "cluster record 3 (byte 6 of the cluster section) is missing: the section ends inside the tree"},
        {"bytes after the tree", withRecords(std::string("\x00\x06\x00", 3), 1), damaged + "the tree ends at byte 2 of the cluster section's 3"},
        {"indices left over", withRecords(std::string("\x00\x02", 2), 1), damaged + "the tree uses 2 of the indices, the index section holds 6"},
        {"too many indices", withRecords(std::string("\x00\x09", 2), 1), damaged + "cluster record 0 (byte 0 of the cluster section) lists more indices than the index section has left"},
        {"overlong number", withRecords(std::string("\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x00\x06", 12), 1), damaged + "cluster record 0 (byte 0 of the cluster section) holds a malformed number"},
        {"reference undeclared", withRecords(std::string("\x04\x06\x01\x00\x00", 5), 2), damaged + "cluster record 1 (byte 2 of the cluster section) refers to an earlier cluster in a file that declares none"},
        {"reference to an ancestor", [&]() {
             Container c = base;
             // Byte 2 holds 01, which is 2 * 0 + 1: a reference to cluster 0, the top that is
             // still being read. Accepting it would close a cycle. The top takes all 6 indices and
             // the second child is an empty leaf, so the other counts agree.
             c.section(CLUSTERS).bytes = std::string("\x04\x06\x01\x00\x00", 5);
             putLE(c.header, 16, 4, 1);
             // Two clusters, the top and the leaf; the reference is not counted.
             putLE(c.header, 40, 8, 2);
             return c.build();
         }, damaged + "cluster record 1 (byte 2 of the cluster section) refers to its own ancestor"},
        {"reference ahead", [&]() {
             Container c = base;
             // 05 is 2 * 2 + 1, a reference to cluster 2, while cluster 0 is the only one stored
             // so far.
             c.section(CLUSTERS).bytes = std::string("\x04\x06\x05\x00\x00", 5);
             putLE(c.header, 16, 4, 1);
             putLE(c.header, 40, 8, 2);
             return c.build();
         }, damaged + "cluster record 1 (byte 2 of the cluster section) refers to a cluster not stored yet"},
        {"section listed twice", [&]() {
             Container c = base;
             c.sections.push_back(c.section(INDICES));
             return c.build();
         }, damaged + "the section table lists the index section twice"},
        {"no cluster section", [&]() {
             // The cluster section is the last one written, so this removes it; build() lowers the
             // section count to match.
             Container c = base;
             c.sections.pop_back();
             return c.build();
         }, damaged + "it has no cluster section"},
        {"required section unknown", [&]() {
             Container c = base;
             c.sections.push_back(Container::Section{77, 1, "xyz"});
             return c.build();
         }, "Binary cluster file needs a newer reader: it holds a required section of type 77"},
        {"padding not zero", [&]() {
             // The 36 bytes of vertices leave 4 bytes before the index section.
             std::string f = base.build();
             // The second table entry describes the index section, and its offset is at byte 8 of
             // that entry. The byte just before that offset is the last of the padding. Padding
             // lies outside the header, the table and the sections, so no checksum has to be
             // redone.
             f[size_t(getLE(f, 64 + 32 + 8, 8)) - 1] = 1;
             return f;
         }, damaged + "the padding between sections is not zero"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string bytes = c.make();
        for (bool unseekable : {false, true})
        {
            ReadResult r = readBytes(bytes, unseekable);
            EXPECT_EQ(r.status(), ReadResult::ERROR_IN_READING_FILE);
            // A stream of unknown size cannot tell how many bytes it holds, so its message for a
            // truncated file differs and only the status is checked.
            if (!(unseekable && c.message.find("truncated") != std::string::npos))
            {
                EXPECT_EQ(r.message(), c.message);
            }
        }
    }
}

/// A section this reader does not know, and need not, is skipped.
TEST(ClusterBinary, OptionalSectionsAreSkipped)
{
    Container c = Container::parse(writeBinary(*workedExample()));
    // Goes between the vertices and the indices, so the reader has to step over it to reach what
    // it needs. Its 13 bytes also need padding: with four table entries the vertices end at 228,
    // this section runs from 232 to 245 and the indices start at 248.
    c.sections.insert(c.sections.begin() + 1, Container::Section{40, 0, std::string(13, '\x5a')});
    const std::string bytes = c.build();
    for (bool unseekable : {false, true})
    {
        ReadResult r = readBytes(bytes, unseekable);
        ASSERT_EQ(r.status(), ReadResult::FILE_LOADED) << r.message();
        expectSameTree(*workedExample(), *static_cast<Cluster*>(r.getObject()));
    }
    std::string damagedExtra = bytes;
    // Flips a bit in the first byte of the extra section, found through the second table entry.
    // Skipping a section does not excuse it from its checksum.
    damagedExtra[size_t(getLE(bytes, 64 + 32 + 8, 8))] ^= 1;
    EXPECT_EQ(readBytes(damagedExtra).message(), "Binary cluster file is damaged: the extra section fails its checksum");
}

TEST(ClusterBinary, SurveySectionsThatLieAreRefusedByName)
{
    osg::ref_ptr<Cluster> tree = workedExample();
    osg::ref_ptr<yarlo::multiresolution::PointAttributes> a = new yarlo::multiresolution::PointAttributes;
    a->setLasGrid(osg::Vec3d(0.01, 0.01, 0.01), osg::Vec3d(1, 2, 3));
    // The first record's data holds zero bytes, hence the explicit length.
    a->setCoordinateSystem({{34735, std::string("\x01\x00\x01\x00", 4)}, {2112, "GEOGCS[\"x\"]"}});
    tree->setPointAttributes(a.get());
    const Container good = Container::parse(writeBinary(*tree));
    const std::uint32_t GRID = 8, CRS = 9;
    {
        // Shows first that parse() and build() leave this file loadable with its attributes, so
        // that a refusal below is due to the change made there.
        ReadResult r = readBytes(good.build());
        ASSERT_EQ(r.status(), ReadResult::FILE_LOADED) << r.message();
        EXPECT_TRUE(sameAttributes(a.get(), static_cast<Cluster*>(r.getObject())->getPointAttributes()));
    }
    struct Case
    {
        const char* name;
        std::uint32_t type;
        // Edits the section's payload in place. build() then adjusts the size in the table and the
        // checksum, which leaves the contents as the only thing wrong.
        std::function<void(std::string&)> change;
        const char* message;
    };
    const char* const records = "Binary cluster file is damaged: the coordinate system records do not fill their section";
    const char* const grid = "Binary cluster file is damaged: the LAS grid has a scale of zero or a value that is not finite";
    // The coordinate system section starts with a count of four bytes, so b[3] is its highest
    // byte. The first record begins at byte 4, with its reserved bytes from 2 and the top byte of
    // its length at 7. The grid is six doubles, three scales and then three offsets, so byte 8 is
    // the second scale and byte 24 the first offset.
    const Case cases[] = {
        {"a byte after the last record", CRS, [](std::string& b) { b.push_back('\0'); }, records},
        {"a record one byte short", CRS, [](std::string& b) { b.pop_back(); }, records},
        {"a count of one more", CRS, [](std::string& b) { b[0] = 3; }, records},
        {"a count beyond the size", CRS, [](std::string& b) { b[3] = '\x7f'; }, records},
        {"a length beyond the section", CRS, [](std::string& b) { b[4 + 7] = '\x40'; }, records},
        {"reserved bytes not zero", CRS, [](std::string& b) { b[4 + 2] = 1; }, records},
        {"too short for a count", CRS, [](std::string& b) { b.resize(3); }, records},
        {"a scale of zero", GRID, [](std::string& b) { std::memset(&b[8], 0, 8); }, grid},
        {"an offset of NaN", GRID, [](std::string& b) { const double nan = std::nan(""); std::memcpy(&b[24], &nan, 8); }, grid},
        {"a grid of another size", GRID, [](std::string& b) { b.resize(40); },
         "Binary cluster file is damaged: the LAS grid section does not hold one entry per vertex"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new copy for each case, so the changes do not add up.
        Container bad = good;
        c.change(bad.section(c.type).bytes);
        for (bool unseekable : {false, true}) EXPECT_EQ(readBytes(bad.build(), unseekable).message(), c.message);
    }
}

TEST(ClusterBinary, EncodingFollowsTheContentAndTheName)
{
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    const std::string bytes = writeBinary(*workedExample());
    // Either encoding loads from a ".cluster" name; ".clusterb" is binary or refused.
    writeFile(outputPath("binary-named.cluster"), bytes);
    ReadResult r = rw.readObject(outputPath("binary-named.cluster"), 0);
    ASSERT_EQ(r.status(), ReadResult::FILE_LOADED) << r.message();
    expectSameTree(*workedExample(), *static_cast<Cluster*>(r.getObject()));
    writeFile(outputPath("text-named.clusterb"), writeToString(*workedExample()));
    r = rw.readObject(outputPath("text-named.clusterb"), 0);
    EXPECT_EQ(r.message(), "Not a binary cluster file: the magic number is missing");

    // The option writes binary to any name; a stream gets text without it.
    ASSERT_EQ(rw.writeObject(*workedExample(), outputPath("optioned.cluster"), binaryOption().get()).status(),
              WriteResult::FILE_SAVED);
    EXPECT_EQ(readFile(outputPath("optioned.cluster")), bytes);
    // The 32 characters are the class name and the space after it, with which the text encoding
    // opens.
    EXPECT_EQ(writeToString(*workedExample()).compare(0, 32, "yarlo::multiresolution::Cluster "), 0);

    // What follows the tree in a stream is left for the caller.
    std::istringstream in(bytes + "rest");
    ASSERT_EQ(rw.readObject(in, 0).status(), ReadResult::FILE_LOADED);
    std::string rest;
    in >> rest;
    EXPECT_EQ(rest, "rest");
    for (const char* name : {"binary-named.cluster", "text-named.clusterb", "optioned.cluster"})
        std::remove(outputPath(name).c_str());
}

/// readNode gives a level-of-detail scene over the tree; readObject the tree.
TEST(ClusterBinary, ReadNodeGivesAScene)
{
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    osg::ref_ptr<Cluster> tree = balancedTree(500);
    for (const char* name : {"scene.cluster", "scene.clusterb"})
    {
        SCOPED_TRACE(name);
        const std::string file = outputPath(name);
        ASSERT_EQ(rw.writeObject(*tree, file, 0).status(), WriteResult::FILE_SAVED);
        // Goes through osgDB and finds the reader by the extension, so this covers the registered
        // route as well as the direct calls used elsewhere.
        osg::ref_ptr<osg::Node> node = osgDB::readRefNodeFile(file);
        auto* scene = dynamic_cast<yarlo::multiresolution::ClusterCloud*>(node.get());
        ASSERT_TRUE(scene);
        osg::ref_ptr<osg::Object> object = osgDB::readRefObjectFile(file);
        Cluster* loaded = dynamic_cast<Cluster*>(object.get());
        ASSERT_TRUE(loaded);
        expectSameTree(*tree, *loaded);
        const osg::BoundingBox& box = loaded->computeBound();
        ASSERT_TRUE(box.valid());
        // The scene frames the points, not the padded cluster box.
        const osg::BoundingSphere& bound = scene->getBound();
        // The small factor allows for rounding in single precision; a point may lie on the sphere
        // itself.
        for (const osg::Vec3f& v : *loaded->getVertexData())
            ASSERT_LE((v - bound.center()).length(), bound.radius() * (1.0f + 1e-5f));
        EXPECT_LT(bound.radius(), box.radius());
        EXPECT_GT(scene->getNumRecords(), 0u);
        ASSERT_TRUE(scene->getGeometry());
        // The geometry holds one vertex for each point of the tree.
        EXPECT_EQ(scene->getGeometry()->getVertexArray()->getNumElements(), loaded->getVertexData()->size());
        std::remove(file.c_str());
    }
    std::istringstream in(writeBinary(*tree));
    ReadResult fromStream = rw.readNode(in, 0);
    EXPECT_TRUE(dynamic_cast<yarlo::multiresolution::ClusterCloud*>(fromStream.getNode()));

    NotifyCapture quiet(osg::FATAL);
    // Such a tree is a sound file that readObject accepts, but a scene needs points to draw, so
    // the refusal comes from readNode.
    std::istringstream empty(writeBinary(*leaf({})));
    EXPECT_EQ(rw.readNode(empty, 0).message(), "The tree holds no vertices to draw");
    // Does not begin with the magic number, so it is not taken as binary, and no tree comes of it.
    std::istringstream broken("nothing");
    EXPECT_EQ(rw.readNode(broken, 0).message(), "No cluster loaded");
}

TEST(ClusterBinary, FailedWriteKeepsTheOldFile)
{
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    // /dev/full is a Linux device on which each write fails for lack of space. The link gives it a
    // name ending in .clusterb, so that the extension still selects the binary encoding.
    const std::string link = outputPath("full.clusterb");
    // A link left by an earlier run would make symlink() fail, because the name would already
    // exist.
    std::remove(link.c_str());
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0);
    // The 20000 vertices alone take 240000 bytes.
    const WriteResult toFull = rw.writeObject(*balancedTree(20000), link, 0);
    EXPECT_EQ(toFull.status(), WriteResult::ERROR_IN_WRITING_FILE);
    EXPECT_EQ(toFull.message(), "Error while writing: No space left on device");
    // Removes the link and not the device it points to.
    std::remove(link.c_str());

    // A caller's stream offers no system error to quote, so the message is the general one.
    std::ofstream fullStream("/dev/full");
    const WriteResult toFullStream = rw.writeObject(*balancedTree(20000), fullStream, binaryOption().get());
    EXPECT_EQ(toFullStream.message(), "Error while writing to output stream");
}

} // namespace
