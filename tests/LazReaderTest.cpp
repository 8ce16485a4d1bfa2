// The tool's LAZ decoder: real files compressed by another program against
// their uncompressed twins, record for record; files of every item and chunk
// layout from the test encoder; and damaged files, each refused with the chunk
// or field it lies in.
#include "LasTestFile.h"
#include "LazTestFile.h"
#include "MappedFile.h"
#include "PointSetReader.h"
#include "PointStream.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using yarlo_tool::LasPointBlock;
using yarlo_tool::LazChunkDecoder;
using yarlo_tool::MappedFile;
using yarlo_tool::PointSetResult;
using yarlo_tool::readPointSet;

namespace {

/// The records of a LAS or LAZ file as they lie uncompressed, and its header's facts.
struct Records
{
    // Empty after a full decode; the tests assert on it before they trust the other two members.
    std::string error;
    LasPointBlock block;
    // After an error partway, this still holds the blocks decoded before it, so its size alone
    // does not tell success.
    std::string bytes;
};

// Opens the file, lets findLasPointBlock locate the points, then copies them as they lie or
// decodes them chunk by chunk. A failure returns early with the error set. blockPoints must be at
// least 1: with 0 each round would ask the decoder for no records, and the loop could make no
// progress.
Records decodeRecords(const std::string& path, std::size_t blockPoints = 1000)
{
    Records out;
    MappedFile file;
    if (!file.open(path, out.error) || !yarlo_tool::findLasPointBlock(path, file.data(), file.size(), out.block, out.error))
        return out;
    const LasPointBlock& b = out.block;
    if (!b.compressed)
    {
        out.bytes.assign(file.data() + b.pointOffset, static_cast<std::size_t>(b.count) * b.recordLength);
        return out;
    }
    // One buffer of a full block serves every chunk; a shorter last block fills just its front,
    // which is why the append below counts n records and not the buffer's size.
    std::vector<char> buffer(blockPoints * b.recordLength);
    for (std::size_t c = 0; c < b.laz.chunks.size(); ++c)
    {
        // Each chunk gets a decoder of its own, so the chunks are joined here and a block is cut
        // at the chunk's end. A chunk of 1000 points in blocks of 7 gives 142 full blocks and a
        // last one of 6.
        LazChunkDecoder decoder(path, file.data(), file.size(), b.laz, c);
        while (decoder.remaining())
        {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(blockPoints, decoder.remaining()));
            if (!decoder.next(n, buffer.data(), out.error)) return out;
            out.bytes.append(buffer.data(), n * b.recordLength);
        }
    }
    return out;
}

// The environment variable goes before the path compiled in as a macro of the same name. A
// variable that is set but empty counts as unset, otherwise the paths built from it would start at
// the root directory.
std::string lionDir()
{
    const char* dir = std::getenv("YARLO_LION_DIR");
    return dir && *dir ? dir : YARLO_LION_DIR;
}

/// The first record (index) where two record runs differ, and the field.
std::string firstDifference(const std::string& a, const std::string& b, std::size_t length)
{
    // Offsets must rise, since the search below stops at the first entry that starts beyond the
    // byte. The last entry takes everything from byte 20 on: GPS time, colour and extra bytes,
    // whose places depend on the point format.
    static const struct { std::size_t at; const char* name; } fields[] = {
        {0, "x"}, {4, "y"}, {8, "z"}, {12, "intensity"}, {14, "return byte"}, {15, "classification"},
        {16, "scan angle"}, {17, "user data"}, {18, "point source"}, {20, "rest"}};
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i])
        {
            // Finds the last field that starts at or before the byte's place in its record. With
            // records of 26 bytes, byte 41 is byte 15 of record 1 and is reported as
            // classification.
            std::size_t f = 0;
            while (f + 1 < sizeof(fields) / sizeof(fields[0]) && fields[f + 1].at <= i % length) ++f;
            return "record " + std::to_string(i / length) + " differs in its " + fields[f].name;
        }
    // Reached when the shared part agrees, so a run that was cut short is told apart from one that
    // holds wrong values.
    return a.size() == b.size() ? "" : "lengths differ";
}

// Compares each pair twice: the raw records first, which names the field that differs, then the
// finished point sets from readPointSet.
TEST(LazRealFiles, EveryFileDecodesToItsUncompressedTwin)
{
    const std::vector<std::string> laz = yarlo_test::filesIn(lionDir() + "/laz");
    // A machine without the downloaded files skips the test instead of failing it.
    if (laz.empty()) GTEST_SKIP() << "no real LAZ files in " << lionDir() << "/laz (scripts/fetch-lion.sh fetches them)";
    std::uint64_t points = 0;
    for (const std::string& path : laz)
    {
        const std::string name = path.substr(path.rfind('/') + 1);
        // Drops the four characters of the extension and looks in the sibling directory: laz/a.laz
        // is paired with las/a.las.
        const std::string twin = lionDir() + "/las/" + name.substr(0, name.size() - 4) + ".las";
        const Records got = decodeRecords(path), want = decodeRecords(twin);
        ASSERT_EQ(got.error, "") << name;
        ASSERT_EQ(want.error, "") << twin;
        // Without this, an uncompressed file under a .laz name would take the plain copy in
        // decodeRecords and match its twin with no decoding done.
        ASSERT_TRUE(got.block.compressed) << name;
        EXPECT_EQ(got.block.count, want.block.count) << name;
        EXPECT_EQ(got.block.pointFormat, want.block.pointFormat) << name;
        EXPECT_EQ(got.block.recordLength, want.block.recordLength) << name;
        EXPECT_EQ(firstDifference(got.bytes, want.bytes, want.block.recordLength), "") << name;
        points += got.block.count;

        // And through the reader the tool uses, attributes and all.
        const PointSetResult a = readPointSet(path), b = readPointSet(twin);
        ASSERT_TRUE(a.ok()) << a.error;
        ASSERT_TRUE(b.ok()) << b.error;
        EXPECT_EQ(a.origin, b.origin);
        EXPECT_TRUE(a.vertices->asVector() == b.vertices->asVector()) << name;
        // Both pointers must be set before they are dereferenced, so this is an ASSERT, not an
        // EXPECT. It also demands that every file of the set carries colours, as the check further
        // down demands intensities.
        ASSERT_TRUE(a.colours && b.colours);
        EXPECT_TRUE(a.colours->asVector() == b.colours->asVector()) << name;
        ASSERT_TRUE(a.intensities && b.intensities);
        EXPECT_TRUE(a.intensities->asVector() == b.intensities->asVector()) << name;
    }
    // The checks above see just the files that are there. This total over the whole set fails when
    // one is absent or an extra one has been added.
    EXPECT_EQ(points, 341989u);
}

} // namespace

namespace {

using yarlo_test::LazTestFile;

/// Records of `format` whose every field changes now and then, as a scan's
/// do: a walk in x, y and z, returns of several pulses, GPS time rising with
/// jumps, colour in runs.
std::string scanRecords(unsigned int format, unsigned int extraBytes, std::size_t n, unsigned int seed)
{
    // Builds n records by changing a running state a little each round and writing all of it out,
    // so a field that was not drawn again repeats its last value. The generator starts from the
    // given seed, so repeated runs see the same records. Formats 0 to 3 are the ones laid out
    // here.
    const std::size_t length = yarlo_test::LasTestFile::minRecordLength(format) + extraBytes;
    std::string out(n * length, '\0');
    std::mt19937 random(seed);
    std::int32_t x = 1000, y = -5000, z = 300;
    double t = 123456.5;
    std::uint16_t rgb[3] = {100, 200, 300};
    std::uint8_t returns = 9, classification = 2, angle = 0, user = 0, extra = 0;
    std::uint16_t intensity = 500, source = 7;
    for (std::size_t i = 0; i < n; ++i)
    {
        char* r = &out[i * length];
        // The remainder is 0 to 200, so the step is -100 to 100. The cast comes before the
        // subtraction because the generator's values are unsigned and would wrap below zero.
        x += static_cast<std::int32_t>(random() % 201) - 100;
        y += static_cast<std::int32_t>(random() % 41) - 20;
        // Steps of -3 to 3, but about one round in 50 jumps by up to 50000 either way, so the
        // decoder meets both small and large differences.
        z += random() % 50 == 0 ? static_cast<std::int32_t>(random() % 100001) - 50000 : static_cast<std::int32_t>(random() % 7) - 3;
        if (random() % 3 == 0) intensity = static_cast<std::uint16_t>(random());
        if (random() % 5 == 0)
        {
            // Packs the return byte: return number in bits 0 to 2, number of returns in bits 3 to
            // 5, two random bits on top. Return 2 of 3 with top bits 1 gives 2 + 24 + 64 = 90. The
            // number is drawn from 1 to count, so it does not exceed the count.
            const unsigned int count = 1 + random() % 7;
            returns = static_cast<std::uint8_t>((1 + random() % count) | (count << 3) | ((random() % 4) << 6));
        }
        if (random() % 20 == 0) classification = static_cast<std::uint8_t>(random());
        if (random() % 10 == 0) angle = static_cast<std::uint8_t>(random());
        if (random() % 30 == 0) user = static_cast<std::uint8_t>(random());
        if (random() % 100 == 0) source = static_cast<std::uint16_t>(random());
        // Fields are copied bytewise because a record length such as 26 leaves later records
        // unaligned for their integers.
        std::memcpy(r, &x, 4);
        std::memcpy(r + 4, &y, 4);
        std::memcpy(r + 8, &z, 4);
        std::memcpy(r + 12, &intensity, 2);
        r[14] = static_cast<char>(returns);
        r[15] = static_cast<char>(classification);
        r[16] = static_cast<char>(angle);
        r[17] = static_cast<char>(user);
        std::memcpy(r + 18, &source, 2);
        // Where the next optional part begins. GPS time must come before colour, so in format 3
        // time lies at 20, colour at 28 and the extra bytes at 34.
        std::size_t at = 20;
        if (format == 1 || format == 3)
        {
            // About one round in 40 leaps a million forward or 300000 back; the others add 0 to 3
            // steps of 1e-5, where a step of 0 repeats the time exactly.
            t += random() % 40 == 0 ? (random() % 2 ? 1e6 : -3e5) : (random() % 4) * 1e-5;
            std::memcpy(r + at, &t, 8);
            at += 8;
        }
        if (format == 2 || format == 3)
        {
            // When the colour changes, each channel is either drawn anew or raised by 0 to 8,
            // wrapping past 65535 through the cast.
            if (random() % 4 == 0)
                for (std::uint16_t& c : rgb) c = static_cast<std::uint16_t>(random() % 2 ? random() : c + random() % 9);
            // Makes the three channels equal now and then, so grey points occur among coloured
            // ones.
            if (random() % 10 == 0) rgb[1] = rgb[2] = rgb[0];
            std::memcpy(r + at, rgb, 6);
            at += 6;
        }
        for (unsigned int k = 0; k < extraBytes; ++k)
        {
            // The value carries over from byte to byte and record to record. While it stays 10,
            // the extra bytes read 10, 11, 12 and so on, so swapped bytes would show.
            if (random() % 3 == 0) extra = static_cast<std::uint8_t>(random());
            r[at + k] = static_cast<char>(extra + k);
        }
    }
    return out;
}

// The table below fills these members by position, so a new or moved member means going through
// every row.
struct LayoutCase
{
    const char* name;
    unsigned int minor, format, extraBytes;
    std::size_t points;
    unsigned int compressor;
    std::uint32_t chunkSize;
    // Points per chunk, used where chunkSize holds the marker for variable chunks; they have to
    // add up to points.
    std::vector<std::uint32_t> variable;
    bool tableAtEnd;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the object's raw
// bytes.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

std::vector<LayoutCase> layoutCases()
{
    // The chunk size that stands for chunks of varying length. The variable row lists 1 + 999 +
    // 2000 + 1 = 3001 points; with a fixed size the last chunk takes the rest, as 2500 points in
    // chunks of 1000 leave 500.
    const std::uint32_t V = 0xffffffffu;
    return {
        {"format0_one_chunk", 2, 0, 0, 3000, 2, 50000, {}, false},
        {"format1_gps_time_chunks", 2, 1, 0, 5000, 2, 1000, {}, false},
        {"format2_rgb_last_chunk_short", 2, 2, 0, 2500, 2, 1000, {}, false},
        {"format3_every_item_and_extra_bytes", 3, 3, 5, 4000, 2, 1500, {}, false},
        {"chunks_exactly_full", 2, 2, 0, 3000, 2, 1000, {}, false},
        {"one_point_chunks", 2, 3, 1, 40, 2, 1, {}, false},
        {"variable_chunks", 2, 3, 2, 3001, 2, V, {1, 999, 2000, 1}, false},
        {"table_offset_at_the_end", 1, 2, 0, 2000, 2, 700, {}, true},
        {"point_wise_not_chunked", 0, 3, 3, 2500, 1, 0, {}, false},
        {"lone_point", 2, 1, 0, 1, 2, 50000, {}, false},
    };
}

LazTestFile layoutFile(const LayoutCase& c)
{
    LazTestFile f;
    f.minor = c.minor;
    f.format = c.format;
    f.extraBytes = c.extraBytes;
    f.records = scanRecords(c.format, c.extraBytes, c.points, 11 + c.format);
    f.compressor = c.compressor;
    f.chunkSize = c.chunkSize;
    f.variableChunks = c.variable;
    f.tableOffsetAtEnd = c.tableAtEnd;
    return f;
}

// Holds nothing itself; it ties the test below to the list of cases that is instantiated after it.
class LazLayouts : public ::testing::TestWithParam<LayoutCase> {};

// Takes one encoded file through the chunk decoder, the streamed reader and the whole-file reader,
// and measures the first two against the records that were encoded.
TEST_P(LazLayouts, DecodeToTheRecordsEncodedInAnyBlocksAndRanges)
{
    const LayoutCase& c = GetParam();
    const LazTestFile f = layoutFile(c);
    const std::string path = yarlo_test::writeFile(yarlo_test::outputPath(std::string("laz_") + c.name + ".laz"), f.bytes());
    const std::size_t length = f.recordLength();
    // Blocks that end inside chunks and blocks that span them.
    for (std::size_t block : {std::size_t(7), std::size_t(4096)})
    {
        const Records got = decodeRecords(path, block);
        ASSERT_EQ(got.error, "") << block;
        EXPECT_EQ(firstDifference(got.bytes, f.records, length), "") << block;
    }

    // The streamed reader, from ranges that start anywhere and out of order.
    std::string error;
    std::unique_ptr<yarlo_tool::PointStream> stream = yarlo_tool::PointStream::open(path, error);
    ASSERT_TRUE(stream) << error;
    ASSERT_EQ(stream->size(), c.points);
    std::mt19937 random(5);
    std::vector<osg::Vec3d> block;
    for (int k = 0; k < 20; ++k)
    {
        const std::uint64_t first = random() % c.points;
        // The range may reach past the last point, so the check below runs over the points handed
        // back, not over the number asked for.
        ASSERT_TRUE(stream->read(first, 1 + random() % 1500, block, error)) << error;
        for (std::size_t i = 0; i < block.size(); ++i)
            for (int a = 0; a < 3; ++a)
            {
                std::int32_t v;
                std::memcpy(&v, f.records.data() + (first + i) * length + 4 * a, 4);
                // Compares doubles exactly, so the reader has to compute the same scale and offset
                // expression on the same integer.
                ASSERT_EQ(block[i][a], v * f.scale[a] + f.offset[a]) << "point " << first + i;
            }
    }

    // And the whole-file reader, against the same records uncompressed.
    const PointSetResult r = readPointSet(path);
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.vertices->size(), c.points);
    EXPECT_NE(r.format.find("compressed (LAZ) point format " + std::to_string(c.format)), std::string::npos) << r.format;
}

// The case names become test names, so they must be unique and hold just letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Layouts, LazLayouts, ::testing::ValuesIn(layoutCases()),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

} // namespace

namespace {

/// A damaged LAZ file and the words its one error line must hold: from the
/// colon after the file's name, so the byte it names is part of them.
struct DamagedCase
{
    // Also part of the written file's name, so two cases with one name would share a file.
    std::string name;
    std::string bytes;
    std::string message;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

// Overwrites sizeof(T) bytes and leaves the length alone, so the offsets after it still hold.
// Callers name T explicitly because a bare literal would be an int and spill into the neighbouring
// field; at + sizeof(T) must stay within the string.
template<typename T>
void patch(std::string& s, std::size_t at, T v) { std::memcpy(&s[at], &v, sizeof(T)); }

std::string atByte(std::size_t at) { return ": byte " + std::to_string(at) + ": "; }

// Starts each case from a fresh copy of a well-formed file and changes one thing, so the expected
// error has one cause. The good file holds 3000 points in three chunks of 1000.
std::vector<DamagedCase> damagedCases()
{
    LazTestFile f;
    f.format = 3;
    f.extraBytes = 2;
    f.chunkSize = 1000;
    f.records = scanRecords(3, 2, 3000, 4);
    const std::string good = f.bytes();
    // The first variable length record follows the 227-byte header; its own header takes 54 bytes
    // and the fixed fields 34, so the items start at 315. Each item takes 6 bytes: type, size and
    // version. The offsets are read from f after bytes() has laid out the file; keep that order.
    const std::size_t vlr = 227, items = vlr + 54 + 34, table = f.tableOffset, points = f.pointOffset;
    const std::vector<std::size_t> chunks = f.chunkOffsets;
    std::vector<DamagedCase> cases;
    auto add = [&](const std::string& name, std::string bytes, const std::string& message) {
        cases.push_back(DamagedCase{name, std::move(bytes), message});
    };
    std::string b;
    add("cut_in_the_second_chunk", good.substr(0, chunks[1] + 500),
        atByte(points) + "the chunk table's offset " + std::to_string(table) + " lies outside the compressed points (truncated?)");
    // Keeps the table's version and count, 8 bytes, and a single byte of its entries.
    b = good; b.resize(table + 9);
    add("cut_in_the_table", b, atByte(table + 8) + "the chunk table ends before its 3 entries (truncated?)");
    // The points begin with the table's 64-bit offset. The file's own size is the first value that
    // lies outside it.
    b = good; patch<std::int64_t>(b, points, static_cast<std::int64_t>(good.size()));
    add("table_offset_beyond", b,
        atByte(points) + "the chunk table's offset " + std::to_string(good.size()) + " lies outside the compressed points (truncated?)");
    // Leaves half of the 8-byte offset.
    b = good; b.resize(points + 4);
    add("cut_before_the_table_offset", b, atByte(points) + "the compressed points end before the offset of their chunk table (truncated?)");
    b = good; patch<std::uint32_t>(b, table + 4, 4);
    add("table_lists_more_chunks", b, atByte(table + 4) + "the chunk table lists 4 chunks, but 3000 points in chunks of 1000 make 3");
    // Unlike the count of 4 above, this one is refused against the bytes present; the 8 subtracted
    // are the table's offset itself, which is not chunk data.
    b = good; patch<std::uint32_t>(b, table + 4, 0x7fffffff);
    add("table_lists_absurd_chunks", b, atByte(table + 4) + "the chunk table lists 2147483647 chunks, but " +
                                            std::to_string(table - points - 8) + " bytes of chunks cannot hold them");
    b = good; patch<std::uint32_t>(b, table, 1);
    add("table_version", b, atByte(table) + "chunk table version 1 is not read (0 is)");
    b = good; patch<std::uint32_t>(b, 107, 1900);
    add("header_count_below_the_chunks", b, atByte(table + 4) + "the chunk table lists 3 chunks, but 1900 points in chunks of 1000 make 2");
    // 2900 points still make three chunks, so the table agrees and the mismatch shows up in the
    // last chunk, now expected to hold 900 points. The message stops after the range, leaving the
    // rest of the wording open.
    b = good; patch<std::uint32_t>(b, 107, 2900);
    add("header_count_short_of_the_last_chunk", b, atByte(chunks[2]) + "chunk 2 (points 2000 to 2899): ");
    b = good; patch<std::uint32_t>(b, vlr + 54 + 12, 1500);
    add("chunk_size_lies", b, atByte(table + 4) + "the chunk table lists 3 chunks, but 3000 points in chunks of 1500 make 2");
    b = good; patch<std::uint32_t>(b, vlr + 54 + 12, 0);
    add("chunk_size_zero", b, atByte(vlr + 54 + 12) + "compressed LAS chunk size is 0");
    // XOR with a nonzero mask changes the byte whatever it held, so the damage does not depend on
    // what the encoder wrote.
    b = good; b[chunks[1] + 200] ^= 0x5a; b[chunks[1] + 201] ^= 0x33;
    add("flipped_bits_in_a_chunk", b, atByte(chunks[1]) + "chunk 1 (points 1000 to 1999): the compressed data is corrupt at point ");
    b = good; patch<double>(b, 179, 0.0);  // max x below most points
    add("points_outside_the_bounds", b, atByte(chunks[0]) + "chunk 0 (points 0 to 999): point 0 lies outside the header's bounds (corrupt?)");
    b = good; patch<std::uint16_t>(b, items, 9);
    add("waveform_item", b, ": compressed LAS with waveform data (WAVEPACKET13 version 2) is not read");
    b = good; patch<std::uint16_t>(b, items, 10);
    add("las14_item", b, ": compressed LAS 1.4 point records (POINT14 version 2, layered chunks) are not read; decompress it to .las first");
    b = good; patch<std::uint16_t>(b, items, 99);
    add("unknown_item_type", b, ": compressed LAS item item type 99 is not read");
    b = good; patch<std::uint16_t>(b, vlr + 54, 3);
    add("layered_compressor", b, ": compressed LAS 1.4 point records (layered chunks) are not read; decompress it to .las first");
    b = good; patch<std::uint16_t>(b, vlr + 54, 5);
    add("other_compressor", b, atByte(vlr + 54) + "compressed LAS compressor 5 is not read (1 and 2 are)");
    b = good; patch<std::uint16_t>(b, vlr + 54 + 2, 1);
    add("other_coder", b, atByte(vlr + 54 + 2) + "compressed LAS coder 1 is not read (0, arithmetic, is)");
    // Makes the fourth item, the extra bytes, 3 long instead of 2: 20 + 8 + 6 + 3 = 37, while the
    // header says 36.
    b = good; patch<std::uint16_t>(b, items + 6 * 3 + 2, 3);
    add("items_do_not_make_the_record", b, ": the compressed items (POINT10 (20 bytes), GPSTIME11 (8 bytes), RGB12 (6 bytes), BYTE (3 bytes))"
                                           " do not make a 36-byte record of point format 3");
    b = good; patch<std::uint16_t>(b, items + 6 * 2 + 2, 7);
    add("item_of_another_size", b, atByte(items + 6 * 2 + 2) + "compressed LAS item RGB12 version 2 has size 7");
    b = good; patch<std::uint16_t>(b, items + 4, 3);
    add("item_version_3", b, ": compressed LAS item POINT10 version 3 is not read");
    // Shortens the record's declared length to 20, less than its 34 bytes of fixed fields.
    b = good; patch<std::uint16_t>(b, vlr + 20, 20);
    add("record_too_short", b, atByte(vlr) + "the \"laszip encoded\" record is 20 bytes long, too short for its fields or beyond the end of the file");
    b = good; patch<std::uint16_t>(b, vlr + 54 + 32, 200);
    add("record_lists_more_items", b, atByte(vlr + 54 + 32) + "the \"laszip encoded\" record lists 200 items but holds only 4");

    // Variable chunks: the header's count against what the table gives them.
    LazTestFile v = f;
    v.chunkSize = 0xffffffffu;
    v.variableChunks = {1200, 1000, 800};
    const std::string variable = v.bytes();
    // The first chunk takes 1200 of the 2100 points and leaves 900, fewer than the 1000 of chunk
    // 1.
    b = variable; patch<std::uint32_t>(b, 107, 2100);
    add("variable_chunk_beyond_the_header_count", b, atByte(v.tableOffset + 8) + "chunk 1 of 3 holds 1000 points, but the header"
                                                     " declares 2100 in all and 1200 are in the chunks before");
    b = variable; patch<std::uint32_t>(b, 107, 3100);
    add("variable_chunks_short_of_the_header_count", b, atByte(v.tableOffset + 8) + "the chunks hold 3000 points, but the header declares 3100");

    // Point-wise: one chunk from the points to the end of the file.
    LazTestFile w = f;
    w.compressor = 1;
    b = w.bytes();
    // 35 bytes remain where the first record, stored whole, needs 36.
    b.resize(w.pointOffset + w.recordLength() - 1);
    add("point_wise_cut_in_the_first_record", b, ": the compressed points end before their first record (truncated?)");
    return cases;
}

class LazDamaged : public ::testing::TestWithParam<DamagedCase> {};

// The whole-file reader must give no vertices at all, even when the chunks before the damaged one
// decode well.
TEST_P(LazDamaged, IsOneErrorNamingWhatIsWrongNeverPoints)
{
    const DamagedCase& c = GetParam();
    const std::string path = yarlo_test::writeFile(yarlo_test::outputPath("laz_damaged_" + c.name + ".laz"), c.bytes);
    const PointSetResult r = readPointSet(path);
    EXPECT_FALSE(r.vertices.valid());
    EXPECT_EQ(r.error.find(path + ": "), 0u) << r.error;
    // Compares just the beginning of the error, so a case may leave off the part of the message it
    // does not fix.
    EXPECT_EQ(r.error.substr(0, path.size() + c.message.size()), path + c.message);
    EXPECT_EQ(r.error.find('\n'), std::string::npos) << r.error;

    // The streamed reader refuses it too, at the latest where it reads.
    std::string error;
    std::unique_ptr<yarlo_tool::PointStream> stream = yarlo_tool::PointStream::open(path, error);
    std::vector<osg::Vec3d> block;
    // Ends on a failed read or on the empty block after the last point; a null stream skips it,
    // with the error from open. Blocks of 700 cross the edges of the chunks. A file read through
    // without complaint leaves no matching error, so the check below fails.
    while (stream && stream->next(block, 700, error) && !block.empty()) {}
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Files, LazDamaged, ::testing::ValuesIn(damagedCases()),
                         [](const ::testing::TestParamInfo<DamagedCase>& info) { return info.param.name; });

} // namespace
