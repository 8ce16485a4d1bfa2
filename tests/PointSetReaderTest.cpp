// The command-line tool's point-set readers: formats that must read, and bad
// files that must end in one clear line naming the file and the place.
#include "LasTestFile.h"
#include "MappedFile.h"
#include "PointSetReader.h"
#include "TestSupport.h"

#include <osg/Geometry>
#include <osg/MatrixTransform>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgDB/WriteFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using yarlo_tool::PointSetResult;
using yarlo_tool::readPointSet;

namespace {

// Puts "pointset_" in front of the name, so "bom.xyz" becomes "pointset_bom.xyz" before the shared
// helper turns it into a path. Names passed here must be bare, because a path that has already
// been through this function would get the prefix twice.
std::string outputPath(const std::string& name)
{
    return yarlo_test::outputPath("pointset_" + name);
}

// Returns the path of the written file, which the tests hand straight to the reader and compare
// with the start of its error message.
std::string writeFile(const std::string& name, const std::string& bytes)
{
    return yarlo_test::writeFile(outputPath(name), bytes);
}

/// Little helper to lay out binary PLY bodies.
struct Bytes
{
    std::string data;
    // Must be set before the first put(), as bytes already appended are not swapped afterwards.
    bool bigEndian = false;
    // The type argument is spelled out at each call because it fixes the width on disk:
    // put<float>(1) appends four bytes, while a deduced 1 would be an int and a deduced 4.5 a
    // double of eight. Values are appended without padding, which a struct written in one piece
    // could not promise.
    template<typename T> Bytes& put(T v)
    {
        char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        // Mirrors the bytes in place. On a little-endian host the float 1 lies in memory as 00 00
        // 80 3F and comes out as 3F 80 00 00. The unswapped path writes host order, so the bodies
        // labelled little-endian also rely on such a host. A one-byte value makes no swap.
        if (bigEndian)
            for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
        data.append(b, sizeof(T));
        return *this;
    }
};

// Compares the stored floats as they are and does not add r.origin, so it suits point sets whose
// origin is zero. The ASSERT lines leave this function alone, not the test that called it; the
// size check keeps the indexing below within bounds.
void expectVertices(const PointSetResult& r, const std::vector<osg::Vec3>& expected)
{
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.vertices->size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
    {
        SCOPED_TRACE("vertex " + std::to_string(i));
        EXPECT_FLOAT_EQ((*r.vertices)[i].x(), expected[i].x());
        EXPECT_FLOAT_EQ((*r.vertices)[i].y(), expected[i].y());
        EXPECT_FLOAT_EQ((*r.vertices)[i].z(), expected[i].z());
    }
}

// The two points that the good files spell in their different ways. Between them they hold a
// fraction, a negative number and an exponent, so a number parser that drops a sign or stops at
// the "e" is noticed.
const std::vector<osg::Vec3> kTwo = {osg::Vec3(1, 2, 3), osg::Vec3(4.5f, -5, 6e-3f)};

struct GoodCase
{
    // Doubles as the file name, so its extension is part of what is tested.
    const char* name;
    std::string content;
};

std::vector<GoodCase> goodCases()
{
    // Two vertex records of 25 bytes, three doubles and an alpha byte, followed by one face of 13
    // bytes: a count byte and three 32-bit indices. The alpha byte puts the second vertex at
    // offset 25, which is not aligned for a double.
    Bytes le;
    le.put<double>(1).put<double>(2).put<double>(3).put<uint8_t>(255)
      .put<double>(4.5).put<double>(-5).put<double>(6e-3).put<uint8_t>(7);
    le.put<uint8_t>(3).put<int32_t>(0).put<int32_t>(1).put<int32_t>(0);
    Bytes be;
    be.bigEndian = true;
    be.put<float>(1).put<float>(2).put<float>(3).put<float>(4.5f).put<float>(-5).put<float>(6e-3f);
    // A list inside the vertex element forces the walk that reads per instance.
    Bytes listInVertex;
    // The first record takes 1 + 2*2 + 12 = 17 bytes and the second, whose list is empty, 1 + 12 =
    // 13. There is no fixed stride: vertex 1 begins at 17 just because the list before it holds
    // two entries.
    listInVertex.put<uint8_t>(2).put<int16_t>(7).put<int16_t>(8).put<float>(1).put<float>(2).put<float>(3)
                .put<uint8_t>(0).put<float>(4.5f).put<float>(-5).put<float>(6e-3f);
    // An element in front of the vertices, to be stepped over.
    Bytes leading;
    // The camera element is two 16-bit values, so the vertices start four bytes into the body.
    leading.put<uint16_t>(9).put<uint16_t>(9).put<float>(1).put<float>(2).put<float>(3).put<float>(4.5f).put<float>(-5).put<float>(6e-3f);

    // In ascii_faces.ply the properties come in the order nx, z, y, x, so the line "0 3 2 1 255"
    // means the point 1 2 3 and columns must be found by name. In bom.xyz the literal is split
    // after the byte order mark because a hex escape takes in as many hex digits as follow, and
    // would swallow the 1 of the first coordinate.
    return {
        {"plain.xyz", "1 2 3\n4.5 -5 6e-3\n"},
        {"commented.xyz", "# scan of a box\n\n// another comment\nX Y Z nx ny nz\n1 2 3 0 0 1\n\t+4.5  -5  6e-3 0 0 1\n"},
        {"crlf_no_final_newline.csv", "x,y,z\r\n1,2,3\r\n4.5,-5,6e-3"},
        {"semicolons.txt", "1;2;3\n4.5;-5;6e-3 % trailing comment\n"},
        {"count_line.pts", "2\n1 2 3 -1022 10 20 30\n4.5 -5 6e-3 -1022 10 20 30\n"},
        {"bom.xyz", "\xef\xbb\xbf" "1 2 3\n4.5 -5 6e-3\n"},
        {"ascii_faces.ply", "ply\nformat ascii 1.0\ncomment made by hand\nelement vertex 2\nproperty float nx\n"
                            "property float z\nproperty float y\nproperty float x\nproperty uchar red\n"
                            "element face 1\nproperty list uchar int vertex_indices\nend_header\n"
                            "0 3 2 1 255\n0 6e-3 -5 4.5 0\n3 0 1 1\n"},
        {"ascii_crlf.ply", "ply\r\nformat ascii 1.0\r\nelement vertex 2\r\nproperty double x\r\nproperty double y\r\n"
                           "property double z\r\nend_header\r\n1 2 3\r\n4.5 -5 6e-3\r\n"},
        {"binary_le_double_faces.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 2\nproperty double x\n"
                                       "property double y\nproperty double z\nproperty uchar alpha\nelement face 1\n"
                                       "property list uchar int vertex_indices\nend_header\n" + le.data},
        {"binary_be_float.ply", "ply\nformat binary_big_endian 1.0\nelement vertex 2\nproperty float32 x\n"
                                "property float32 y\nproperty float32 z\nend_header\n" + be.data},
        {"binary_list_in_vertex.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 2\n"
                                      "property list uchar short tags\nproperty float x\nproperty float y\nproperty float z\nend_header\n" + listInVertex.data},
        {"binary_leading_element.ply", "ply\nformat binary_little_endian 1.0\nelement camera 1\nproperty ushort w\nproperty ushort h\n"
                                       "element vertex 2\nproperty float x\nproperty float y\nproperty float z\nend_header\n" + leading.data},
        {"faces.off", "OFF\n# a comment\n2 1 0\n1 2 3\n4.5 -5 6e-3\n3 0 1 1\n"},
        {"counts_on_header.off", "OFF 2 0 0\n1 2 3\n4.5 -5 6e-3\n"},
        {"colours.off", "COFF\n2 1 0\n1 2 3 255 0 0 255\n4.5 -5 6e-3 0 255 0 255\n\n3 0 1 1\n"},
    };
}

// GoogleTest finds this overload by argument-dependent lookup and uses it when it prints a
// parameter, so a failure shows the case name and not the contents of the file.
void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.name; }

class PointSetGoodFile : public ::testing::TestWithParam<GoodCase> {};

TEST_P(PointSetGoodFile, ReadsBothVertices)
{
    const GoodCase& c = GetParam();
    SCOPED_TRACE(c.name);
    PointSetResult r = readPointSet(writeFile(c.name, c.content));
    expectVertices(r, kTwo);
    // The result must also say which format was read; the wording is left open here.
    EXPECT_FALSE(r.format.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, PointSetGoodFile, ::testing::ValuesIn(goodCases()),
                         yarlo_test::CaseName());

struct BadCase
{
    const char* name;
    std::string content;
    const char* message;  // what must follow "<path>: "
};

std::vector<BadCase> badCases()
{
    Bytes truncated;
    // Five floats where two vertices need six, so the file ends four bytes short, inside vertex 1.
    // In truncated_binary.ply the header is 115 bytes long and the body 20, which gives the byte
    // 135 in the message: the place where the data stops.
    truncated.put<float>(1).put<float>(2).put<float>(3).put<float>(4).put<float>(5);
    Bytes nan;
    // The NaN is the y of vertex 1. The expected message gives byte 127, which is 115 bytes of
    // header plus one 12-byte record: the start of the vertex, not the coordinate itself at byte
    // 131.
    nan.put<float>(1).put<float>(2).put<float>(3).put<float>(4).put<float>(NAN).put<float>(6);
    Bytes shortList;
    // Two whole vertices, then a face that promises three indices and holds one. The header is 169
    // bytes here and the body 24 + 1 + 4 = 29, hence byte 198 in the message.
    shortList.put<float>(1).put<float>(2).put<float>(3).put<float>(4).put<float>(5).put<float>(6).put<uint8_t>(3).put<int32_t>(0);
    // Left open without end_header so that a case can add a further element first. The byte
    // positions expected below count the characters of this text, so a change here moves them.
    const std::string plyFloats = "ply\nformat binary_little_endian 1.0\nelement vertex 2\nproperty float x\n"
                                  "property float y\nproperty float z\n";
    // The length is given because the text starts with a NUL, at which the constructor for plain C
    // strings would stop and yield an empty string. The 14 bytes are seven control or high bytes
    // and the seven of " 1 2 3\n".
    std::string binaryJunk("\x00\x01\x02\x03\x80\xff\x10 1 2 3\n", 14);
    // Counts are tried on both sides of the limit: 4000000000 vertices is below 4294967294, so the
    // fault reported is the end of the data, while 99999999999 is refused from the header alone. A
    // word is accepted as a column heading ahead of the data, as in the good files, but "4,five,6"
    // after a line of data is an error. 1e309 is well-formed text that overflows a double to
    // infinity.
    return {
        {"empty.xyz", "", "file is empty"},
        {"two_numbers.xyz", "1 2 3\n4 5 6\n7 8\n", "line 3: expected three coordinates, found 2 numbers"},
        {"word_after_data.csv", "1,2,3\n4,five,6\n", "line 2: expected three coordinates, found 1 number then 'five'"},
        {"nan.xyz", "1 2 3\nnan 2 3\n", "line 2: coordinate 'nan' is not a finite number"},
        {"inf.xyz", "1 2 3\n1 -inf 3\n", "line 2: coordinate '-inf' is not a finite number"},
        {"overflow.xyz", "1 2 1e309\n", "line 1: coordinate '1e309' is not a finite number"},
        {"binary.xyz", binaryJunk, "byte 0: not a text file: control byte 0x00 (binary data read as text?)"},
        {"only_header.xyz", "x y z\n# nothing else\n", "no points found (2 lines, none with three numbers)"},
        {"truncated_binary.ply", plyFloats + "end_header\n" + truncated.data, "byte 135: file ends inside vertex 1 of 2 (truncated?)"},
        {"nan_binary.ply", plyFloats + "end_header\n" + nan.data, "byte 127: vertex 1 has a NaN, infinite or out-of-range coordinate"},
        {"short_face_list.ply", plyFloats + "element face 1\nproperty list uchar int vertex_indices\nend_header\n" + shortList.data,
         "byte 198: file ends inside face 0 of 1 (truncated?)"},
        {"huge_count.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 4000000000\nproperty float x\nproperty float y\n"
                           "property float z\nend_header\n" + truncated.data, "byte 144: file ends inside vertex 1 of 4000000000 (truncated?)"},
        {"too_many.ply", "ply\nformat ascii 1.0\nelement vertex 99999999999\nproperty float x\nproperty float y\nproperty float z\nend_header\n",
         "PLY file declares 99999999999 vertices, more than 4294967294"},
        {"truncated_ascii.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\nend_header\n1 2 3\n4 5",
         "line 9: vertex 1 has 2 of 3 values (truncated?)"},
        {"missing_lines.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\nend_header\n1 2 3\n",
         "file ends after 1 of 3 vertex lines (truncated?)"},
        {"missing_faces.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\n"
                              "element face 2\nproperty list uchar int vertex_indices\nend_header\n1 2 3\n3 0 0 0\n",
         "file ends after 1 of the 2 lines that follow the vertices (truncated?)"},
        // Read before the vertices, so the list is parsed; 1e20 does not fit any integer.
        {"huge_list_length.ply", "ply\nformat ascii 1.0\nelement face 1\nproperty list uchar int vertex_indices\n"
                                 "element vertex 1\nproperty float x\nproperty float y\nproperty float z\nend_header\n1e20 0 0 0\n1 2 3\n",
         "line 10: list length '1e20' is not a count"},
        {"ascii_inf.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nproperty float z\nend_header\n1 inf 3\n",
         "line 8: coordinate 'inf' is not a finite number"},
        {"no_end_header.ply", "ply\nformat ascii 1.0\nelement vertex 1\n", "PLY header has no end_header line (truncated?)"},
        {"no_z.ply", "ply\nformat ascii 1.0\nelement vertex 1\nproperty float x\nproperty float y\nend_header\n1 2\n",
         "PLY vertex element has no scalar property 'z'"},
        {"not_ply.ply", "solid cube\n", "not a PLY file (the first line is not 'ply')"},
        {"bad_keyword.ply", "ply\nformat ascii 1.0\nelemnt vertex 1\nend_header\n", "line 3: unknown PLY header keyword 'elemnt'"},
        {"truncated.off", "OFF\n3 0 0\n1 2 3\n4 5 6\n", "file ends after 2 of 3 vertices (truncated?)"},
        {"short_vertex.off", "OFF\n2 0 0\n1 2 3\n4 5\n", "line 4: vertex 1: expected three coordinates, found 2 numbers"},
        {"missing_faces.off", "OFF\n1 3 0\n1 2 3\n3 0 0 0\n", "header declares 3 faces but only 1 follow (truncated?)"},
        {"huge_count.off", "OFF\n900000000 0 0\n1 2 3\n", "line 2: header declares 900000000 vertices but only 6 bytes follow (truncated?)"},
        {"binary.off", "OFF BINARY\n", "line 1: binary OFF is not read; convert it to text OFF or PLY"},
        {"four_d.off", "4OFF\n1 0 0\n1 2 3 4\n", "line 1: '4OFF': only three-dimensional OFF is read"},
        {"not_off.off", "PLY\n", "line 1: not an OFF file: expected 'OFF', found 'PLY'"},
        {"unknown.foo", "whatever", "unknown format '.foo': expected .ply, .las, .xyz, .pts, .csv, .txt, .asc, .off or a model format the toolkit reads"},
    };
}

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class PointSetBadFile : public ::testing::TestWithParam<BadCase> {};

// Compares the whole message, path included, so a change of wording or of a reported position in
// the reader has to be matched in the table above.
TEST_P(PointSetBadFile, FailsWithOneClearLine)
{
    const BadCase& c = GetParam();
    const std::string path = writeFile(c.name, c.content);
    PointSetResult r = readPointSet(path);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.vertices.valid()) << "no partial result on failure";
    EXPECT_EQ(r.error, path + ": " + c.message);
    EXPECT_EQ(r.error.find('\n'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Formats, PointSetBadFile, ::testing::ValuesIn(badCases()),
                         yarlo_test::CaseName());

// The first path lies in a directory that does not exist and must give the system's text for
// ENOENT. The second does exist but is a directory, which needs a message of its own since opening
// one for reading can succeed on POSIX systems.
TEST(PointSetReader, MissingFileAndDirectoryNameThePath)
{
    const std::string missing = outputPath("does/not/exist_10GB.ply");
    EXPECT_EQ(readPointSet(missing).error, missing + ": cannot open: No such file or directory");
    const std::string dir = std::string(YARLO_TEST_OUTPUT_DIR);
    EXPECT_EQ(readPointSet(dir).error, dir + ": is a directory, not a file");
}

/// A file of `points` points in one of the formats the tool reads itself.
std::string pointFile(const std::string& kind, unsigned int points)
{
    // Collects the text lines, which "ascii.ply", "off" and plain text share; the LAS and binary
    // PLY branches return before it is used.
    std::string body;
    if (kind == "las")
    {
        yarlo_test::LasTestFile las;
        // Point format 2 is a 26-byte record with red, green and blue, so 380000 points come to
        // about 9.9 MB.
        las.format = 2;
        las.points.resize(points);
        for (unsigned int i = 0; i < points; ++i)
        {
            yarlo_test::LasTestPoint& p = las.points[i];
            p.x = static_cast<int32_t>(i);
            p.y = static_cast<int32_t>(i % 977);
            // Wraps at 65536, which the larger files pass; the conversion to an unsigned type is
            // well defined and the tests using these files do not look at the value.
            p.intensity = static_cast<uint16_t>(i);
            p.red = static_cast<uint16_t>(i << 4);
        }
        return las.bytes();
    }
    if (kind == "binary.ply" || kind == "binary_list.ply")
    {
        const bool list = kind == "binary_list.ply";
        Bytes b;
        for (unsigned int i = 0; i < points; ++i)
        {
            // Each list happens to hold one entry, so the records all take 18 bytes, but the
            // header declares a list and a reader cannot take that stride for granted. Without the
            // list a record is 15 bytes.
            if (list) b.put<uint8_t>(1).put<int16_t>(7);
            b.put<float>(static_cast<float>(i)).put<float>(static_cast<float>(i % 977)).put<float>(3.5f);
            b.put<uint8_t>(static_cast<uint8_t>(i)).put<uint8_t>(1).put<uint8_t>(2);
        }
        // The properties must be declared in the order in which the loop above put them, with the
        // list first; a mismatch would shift the fields that follow.
        return "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(points) + "\n" +
               (list ? "property list uchar short tags\n" : "") +
               "property float x\nproperty float y\nproperty float z\nproperty uchar red\nproperty uchar green\n"
               "property uchar blue\nend_header\n" + b.data;
    }
    // One line per point, such as "1000.25 23 3.5" for i = 1000, since 1000 % 977 is 23.
    for (unsigned int i = 0; i < points; ++i) body += std::to_string(i) + ".25 " + std::to_string(i % 977) + " 3.5\n";
    if (kind == "ascii.ply")
        return "ply\nformat ascii 1.0\nelement vertex " + std::to_string(points) +
               "\nproperty float x\nproperty float y\nproperty float z\nend_header\n" + body;
    // OFF needs its counts line, here with no faces and no edges. A kind that matches none of the
    // branches falls through to the bare lines, so a misspelt kind gives plain text and not an
    // error.
    if (kind == "off") return "OFF\n" + std::to_string(points) + " 0 0\n" + body;
    return body;
}

// The parameter is the kind of file for pointFile() and also the end of the file name:
// "binary_list.ply" becomes "progress.binary_list.ply", whose extension is still .ply.
class PointSetProgress : public ::testing::TestWithParam<std::string> {};

TEST_P(PointSetProgress, ReportsItsWayThroughTheFileFromTheStart)
{
    // About 10 MB: two reports or more, the first at the start, each further on,
    // none past the end, the last within a step of it. The text readers look
    // at every line; the binary ones once a block of about a megabyte.
    const std::string kind = GetParam();
    // find() == 0 asks whether the kind starts with "binary". The counts differ because the
    // records do: 26 bytes for LAS, 15 or 18 for binary PLY and up to 18 for a text line, which
    // brings each file to roughly 8 to 11 MB.
    const unsigned int points = kind == "las" ? 380000 : kind.find("binary") == 0 ? 600000 : 500000;
    const std::string bytes = pointFile(kind, points);
    const std::string path = writeFile("progress." + kind, bytes);
    std::vector<std::uint64_t> done;
    std::uint64_t total = 0;
    // The callback runs inside readPointSet() and writes to locals by reference, which is sound
    // because they outlive the call. The positions are kept in order of arrival, as the checks
    // below depend on it.
    PointSetResult r = readPointSet(path, [&](std::uint64_t d, std::uint64_t t) {
        done.push_back(d);
        total = t;
    });
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.vertices->size(), points);
    // The total is the size of the file in bytes and not a number of points, and the positions are
    // measured on the same scale.
    EXPECT_EQ(total, bytes.size());
    ASSERT_GE(done.size(), 2u);
    EXPECT_LT(done.front(), 400u);   // the header, at most
    // Sorted and without equal neighbours together means strictly increasing: a position reported
    // twice fails as much as one that goes back.
    EXPECT_TRUE(std::is_sorted(done.begin(), done.end()) && std::adjacent_find(done.begin(), done.end()) == done.end());
    // Reaching the end is not reported, so a caller that shows progress has to finish its display
    // when the read returns.
    EXPECT_LT(done.back(), total);
    const bool binary = kind == "las" || kind.find("binary") == 0;
    // Between two reports: a step, and up to a block (binary) or a line (text).
    const std::uint64_t step = yarlo_tool::ProgressSteps::STEP, block = binary ? std::uint64_t(1) << 20 : 64;
    // The gap may exceed a step because a reader compares its position with the next step only
    // when it looks, after a block or a line. The 64 bytes allowed for text are ample for lines of
    // at most 18.
    for (size_t i = 1; i < done.size(); ++i) EXPECT_LE(done[i] - done[i - 1], step + block) << "report " << i;
    // The last report may not lie more than a step before the end. For text no line is added, so
    // an overshoot there is not forgiven.
    EXPECT_GT(done.back() + step + (binary ? block : 0), total);
}

TEST_P(PointSetProgress, AFileCutShortWhileReadIsAChangedFileNotACrash)
{
    // The file shrinks to one page at the first report: every page after it
    // would be a SIGBUS.
    const std::string kind = GetParam();
    // With 60000 points even the smallest of these files is hundreds of kilobytes long, so most of
    // it lies beyond the 4096 bytes that remain after the cut.
    const std::string path = writeFile("shrinks." + kind, pointFile(kind, 60000));
    bool cut = false;
    PointSetResult r = readPointSet(path, [&](std::uint64_t, std::uint64_t) {
        // Cuts the file while the reader is in the middle of it. The flag is set by a truncate
        // that succeeded, so later reports leave the file alone, and a failed call is tried again
        // at the next one.
        if (!cut) cut = ::truncate(path.c_str(), 4096) == 0;
    });
    // Without this a reader that made no report would leave the file whole, and the checks below
    // would fail for a misleading reason.
    ASSERT_TRUE(cut);
    EXPECT_FALSE(r.vertices.valid());
    // The message must name the change itself. Bytes past the cut can read as zeros, which a
    // parser might otherwise report as a bad number or a control byte.
    EXPECT_EQ(r.error, path + ": file changed while it was read");
}

// Both tests of the suite run for each of these kinds, which makes twelve runs.
INSTANTIATE_TEST_SUITE_P(Formats, PointSetProgress,
                         ::testing::Values("las", "binary.ply", "binary_list.ply", "ascii.ply", "off", "xyz"),
                         yarlo_test::CaseName());

// Places the geometry under a translation and expects the transform to be applied: the local point
// (1, 2, 3) moved by (10, 20, 30) must come out as (11, 22, 33). A reader that took the vertex
// array as stored would return the local values.
TEST(PointSetReader, ToolkitModelGivesWorldVertices)
{
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> local = new osg::Vec3Array;
    local->push_back(osg::Vec3(0, 0, 0));
    local->push_back(osg::Vec3(1, 2, 3));
    geometry->setVertexArray(local.get());
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_POINTS, 0, 2));
    osg::ref_ptr<osg::MatrixTransform> moved = new osg::MatrixTransform(osg::Matrix::translate(10, 20, 30));
    moved->addChild(geometry.get());
    const std::string path = outputPath("model.osgt");
    // Writing needs the toolkit's own plug-in for this format, so a setup problem stops the test
    // here and is not taken for a fault of the reader.
    ASSERT_TRUE(osgDB::writeNodeFile(*moved, path));

    expectVertices(readPointSet(path), {osg::Vec3(10, 20, 30), osg::Vec3(11, 22, 33)});
}

TEST(PointSetReader, PlyAgreesWithTheToolkitsPlyReader)
{
    // A mesh with extra properties, read both ways: the same vertices in the same order.
    std::string text = "ply\nformat ascii 1.0\nelement vertex 50\nproperty float x\nproperty float y\nproperty float z\n"
                       "property float confidence\nelement face 1\nproperty list uchar int vertex_indices\nend_header\n";
    // std::to_string writes six decimals, so both readers parse the same decimal text. The unused
    // confidence column sits between z and the end of the line, where it must not shift the next
    // vertex.
    for (int i = 0; i < 50; ++i)
        text += std::to_string(i * 0.25f) + " " + std::to_string(-i * 1.5f) + " " + std::to_string(i * i * 0.01f) + " 0.5\n";
    text += "3 0 1 2\n";
    const std::string path = writeFile("compare.ply", text);
    PointSetResult ours = readPointSet(path);
    ASSERT_TRUE(ours.ok()) << ours.error;

    // Declared outside the inner block so that the node outlives it; the block exists to end the
    // leak exemption as soon as the toolkit's read is done.
    osg::ref_ptr<osg::Node> node;
    {
#if defined(__SANITIZE_ADDRESS__)
        // The toolkit's PLY plug-in leaks a few header strings on every read.
        __lsan::ScopedDisabler toolkitLeaks;
#endif
        node = osgDB::readRefNodeFile(path);
    }
    ASSERT_TRUE(node.valid());
    // The toolkit may return the geometry itself or a group around it, so both are accepted, with
    // the first child taken from a group.
    osg::Geometry* geometry = node->asGroup() ? node->asGroup()->getChild(0)->asGeometry() : node->asGeometry();
    ASSERT_NE(geometry, nullptr);
    const osg::Vec3Array* theirs = dynamic_cast<const osg::Vec3Array*>(geometry->getVertexArray());
    ASSERT_NE(theirs, nullptr);
    ASSERT_EQ(theirs->size(), ours.vertices->size());
    // Exact equality is meant: both sides turn the same text into floats, so even a difference in
    // the last bit would show that one of them rounds in another way.
    for (size_t i = 0; i < theirs->size(); ++i) EXPECT_EQ((*theirs)[i], (*ours.vertices)[i]) << "vertex " << i;
}

} // namespace

namespace {

struct ColourCase
{
    const char* name;
    std::string content;
    std::vector<osg::Vec4ub> expected;   // empty: no colour
};

// Nearly all the coloured cases describe the same two colours in different number ranges, while
// the reader has to find the range from the file. The cases without colour check that other
// columns of numbers are not mistaken for it.
std::vector<ColourCase> colourCases()
{
    // The alpha of 255 comes from none of the files; a point with red, green and blue alone must
    // be opaque.
    const std::vector<osg::Vec4ub> two = {osg::Vec4ub(255, 0, 10, 255), osg::Vec4ub(1, 128, 254, 255)};
    const std::string plyHead = "ply\nformat binary_little_endian 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n";
    Bytes uchars;
    uchars.put<float>(1).put<float>(2).put<float>(3).put<uint8_t>(255).put<uint8_t>(0).put<uint8_t>(10)
          .put<float>(4).put<float>(5).put<float>(6).put<uint8_t>(1).put<uint8_t>(128).put<uint8_t>(254);
    Bytes shorts;
    // Full 16-bit range, to be reduced to bytes: 65535 gives 255, 10 * 257 = 2570 gives 10, 256
    // gives 1 and 128 * 256 = 32768 gives 128. Taking the high byte and dividing by 257 with
    // rounding agree on these values, so the test does not tie the reader to either.
    shorts.put<float>(1).put<float>(2).put<float>(3).put<uint16_t>(65535).put<uint16_t>(0).put<uint16_t>(10 * 257)
          .put<float>(4).put<float>(5).put<float>(6).put<uint16_t>(256).put<uint16_t>(128 * 256).put<uint16_t>(254 * 257);
    Bytes bytesInShorts;
    // The same property type as above, but no value is over 255, so the numbers must be taken as
    // bytes. Scaling by the declared type would turn nearly all of them into black.
    bytesInShorts.put<float>(1).put<float>(2).put<float>(3).put<uint16_t>(255).put<uint16_t>(0).put<uint16_t>(10)
                 .put<float>(4).put<float>(5).put<float>(6).put<uint16_t>(1).put<uint16_t>(128).put<uint16_t>(254);
    Bytes floats;
    // Floats from 0 to 1, where 1.0 stands for 255 and 10 / 255 for 10.
    floats.put<float>(1).put<float>(2).put<float>(3).put<float>(1.0f).put<float>(0).put<float>(10 / 255.0f)
          .put<float>(4).put<float>(5).put<float>(6).put<float>(1 / 255.0f).put<float>(128 / 255.0f).put<float>(254 / 255.0f);
    Bytes floatBytes;
    // Floats from 0 to 255. The red of the second vertex is 1 and must stay 1, where the unit
    // range would make it 255, so the scale has to come from the values of the file together and
    // not from each one alone.
    floatBytes.put<float>(1).put<float>(2).put<float>(3).put<float>(255).put<float>(0).put<float>(10)
              .put<float>(4).put<float>(5).put<float>(6).put<float>(1).put<float>(128).put<float>(254);
    // The decimal cases need rounding: 0.996078 * 255 is 253.9999, which cutting off would turn
    // into 253. In the .pts case the fourth column is an intensity and colour starts at the fifth,
    // while seven columns in an .xyz file give no colour. The normals would pass as unit colours
    // but for their heading, and one line without colour is enough to drop it for the file.
    return {
        {"uchar_red_green_blue.ply", plyHead + "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n" + uchars.data, two},
        {"ushort_rgb.ply", plyHead + "property ushort r\nproperty ushort g\nproperty ushort b\nend_header\n" + shorts.data, two},
        {"bytes_in_ushort.ply", plyHead + "property ushort red\nproperty ushort green\nproperty ushort blue\nend_header\n" + bytesInShorts.data, two},
        {"float_diffuse.ply", plyHead + "property float diffuse_red\nproperty float diffuse_green\nproperty float diffuse_blue\nend_header\n" + floats.data, two},
        {"float_0_255.ply", plyHead + "property float red\nproperty float green\nproperty float blue\nend_header\n" + floatBytes.data, two},
        {"ascii_unit.ply", "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
                           "property float red\nproperty float green\nproperty float blue\nend_header\n"
                           "1 2 3 1 0 0.0392157\n4 5 6 0.00392157 0.501961 0.996078\n", two},
        {"no_blue.ply", plyHead + "property uchar red\nproperty uchar green\nproperty uchar alpha\nend_header\n" + uchars.data, {}},
        {"bytes.xyz", "1 2 3 255 0 10\n4 5 6 1 128 254\n", two},
        {"unit.xyz", "1 2 3 1 0 0.0392157\n4 5 6 0.00392157 0.501961 0.996078\n", two},
        {"sixteen.csv", "1,2,3,65535,0,2570\n4,5,6,256,32768,65278\n", two},
        {"intensity_then_colour.pts", "2\n1 2 3 -1022 255 0 10\n4 5 6 17 1 128 254\n", two},
        {"normals.xyz", "x y z nx ny nz\n1 2 3 0 0.6 0.8\n4 5 6 1 0 0\n", {}},
        {"negative_values.xyz", "1 2 3 0 -0.6 0.8\n4 5 6 1 0 0\n", {}},
        {"colour_on_one_line.xyz", "1 2 3 255 0 10\n4 5 6\n", {}},
        {"seven_in_xyz.xyz", "1 2 3 255 0 10 7\n4 5 6 1 128 254 7\n", {}},
    };
}

void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

class PointSetColour : public ::testing::TestWithParam<ColourCase> {};

TEST_P(PointSetColour, ReadsColourInItsOwnRange)
{
    const ColourCase& c = GetParam();
    PointSetResult r = readPointSet(writeFile(c.name, c.content));
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.vertices->size(), 2u);
    // Missing colour is a null array and not an error: the points have been read and checked by
    // now, and there is nothing further to compare.
    if (c.expected.empty())
    {
        EXPECT_FALSE(r.colours.valid());
        return;
    }
    ASSERT_TRUE(r.colours.valid());
    ASSERT_EQ(r.colours->size(), 2u);
    // The components are cast to int for the message because an unsigned char would be streamed as
    // a character.
    for (size_t i = 0; i < 2; ++i)
        EXPECT_EQ((*r.colours)[i], c.expected[i]) << "point " << i << ": " << int((*r.colours)[i].r()) << " "
                                                   << int((*r.colours)[i].g()) << " " << int((*r.colours)[i].b());
}

INSTANTIATE_TEST_SUITE_P(Formats, PointSetColour, ::testing::ValuesIn(colourCases()),
                         yarlo_test::CaseName());

// Neighbouring floats are 0.03125 apart near 500123 and 0.25 apart near 4000456, far more than the
// millimetre to be kept. As an offset of 123.456 from the origin the spacing is below 0.00001.
TEST(PointSetReader, FarCoordinatesKeepTheirDigitsAsOffsetsFromAnOrigin)
{
    // A millimetre apart at UTM-like coordinates: single precision alone
    // would put both points on the same value.
    const std::string text = "500123.456 4000456.789 101.5\n500123.457 4000456.790 101.501\n";
    // The same two points as binary doubles, so that a loss of digits can be told apart from one
    // in parsing text.
    const std::string doubles = [] {
        Bytes b;
        b.put<double>(500123.456).put<double>(4000456.789).put<double>(101.5)
         .put<double>(500123.457).put<double>(4000456.790).put<double>(101.501);
        return "ply\nformat binary_little_endian 1.0\nelement vertex 2\nproperty double x\nproperty double y\nproperty double z\nend_header\n" + b.data;
    }();
    for (const auto& file : {std::make_pair("far.xyz", text), std::make_pair("far.ply", doubles)})
    {
        SCOPED_TRACE(file.first);
        PointSetResult r = readPointSet(writeFile(file.first, file.second));
        ASSERT_TRUE(r.ok()) << r.error;
        // Large coordinates are shifted by a whole number while z, near 101, keeps an origin of 0.
        // The comparison can be exact because a double holds these numbers without rounding.
        EXPECT_EQ(r.origin, osg::Vec3d(500000, 4000000, 0));
        // The offset is widened to double before the origin is added. Adding in single precision
        // would round away the digits that the origin exists to keep.
        const osg::Vec3d a = r.origin + osg::Vec3d((*r.vertices)[0]), b = r.origin + osg::Vec3d((*r.vertices)[1]);
        EXPECT_NEAR(a.x(), 500123.456, 1e-5);
        EXPECT_NEAR(a.y(), 4000456.789, 1e-5);
        // Differences are checked as well as positions, since two points that collapse onto one
        // value would still lie near the right place.
        EXPECT_NEAR(b.x() - a.x(), 0.001, 1e-5);
        EXPECT_NEAR(b.y() - a.y(), 0.001, 1e-5);
        EXPECT_NEAR(b.z() - a.z(), 0.001, 1e-5);
    }
}

TEST(PointSetReader, PipesAndDevicesAreRefusedAtOnce)
{
    // Opened without blocking: a pipe nobody writes to must not hang the read.
    const std::string fifo = outputPath("fifo.xyz");
    ::unlink(fifo.c_str());
    // mkfifo fails if the name exists, so what an earlier run left behind is unlinked first. The
    // same holds for the symbolic links below.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string zero = outputPath("zero.ply");
    ::unlink(zero.c_str());
    // The path looks like an ordinary .ply file but leads to a device that yields zeros without
    // end, so the check has to look through the link at what is really opened.
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    // The third name has a model extension, which would go to the toolkit's reader and not to the
    // readers here; it must be refused in the same way. Its link is made inside the loop.
    for (const std::string& path : {fifo, zero, outputPath("zero_model.obj")})
    {
        if (path.find("zero_model") != std::string::npos)
        {
            ::unlink(path.c_str());
            ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
        }
        EXPECT_EQ(readPointSet(path).error, path + ": is not a regular file (a pipe or device cannot be read as a point set)");
    }
}

TEST(PointSetReader, AToolkitReaderThatCrashesIsAnErrorHere)
{
    // The test plug-in aborts on every read of its extension.
    osgDB::FilePathList& paths = osgDB::Registry::instance()->getLibraryFilePathList();
    // The list belongs to the process-wide registry, so the directory stays in it after this test.
    // The search avoids adding it a second time when the test is repeated, and the front position
    // makes it the first place searched.
    if (std::find(paths.begin(), paths.end(), YARLO_TEST_PLUGIN_DIR) == paths.end()) paths.push_front(YARLO_TEST_PLUGIN_DIR);
    // The toolkit derives the name of the plug-in from the extension, so this unusual one leads to
    // the test plug-in; the content does not matter.
    const std::string model = writeFile("crash.yarlocrash", "any bytes\n");
    PointSetResult r = readPointSet(model);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.vertices.valid());
    // The text for the signal is taken from strsignal() because its wording depends on the system
    // and the locale. That this line is reached at all shows that the abort did not end the test
    // process.
    EXPECT_EQ(r.error, model + ": the toolkit's reader for '.yarlocrash' crashed on this file (" + strsignal(SIGABRT) + ")");

    // A model the plug-in reads comes back from the child whole.
    const std::string good = writeFile("triangle.obj", "v 0 0 0\nv 1 0 0\nv 0 1 5\nf 1 2 3\n");
    // (The plug-in turns the file's y up into z up.)
    expectVertices(readPointSet(good), {osg::Vec3(0, 0, 0), osg::Vec3(1, 0, 0), osg::Vec3(0, -5, 1)});
}

// Tests the mapping by itself, below the readers: a page that has vanished must read as zeros and
// mark the file as changed, so that the caller can check once after parsing and not at each byte.
TEST(PointSetReader, AMappedFileCutShortReadsZerosAndCountsAsChanged)
{
    const std::string path = writeFile("shrinking.xyz", std::string(1 << 18, '7'));
    yarlo_tool::MappedFile file;
    std::string error;
    ASSERT_TRUE(file.open(path, error)) << error;
    // The counter covers the whole process and other tests raise it too, so the difference is
    // compared and not an absolute value.
    const unsigned long before = yarlo_tool::MappedFile::changedCount();
    EXPECT_EQ(file.data()[100], '7');
    EXPECT_FALSE(file.changed());
    // Leaves the first 4096 of 262144 bytes. Byte 100 stays readable with its old value, while the
    // last byte now lies on a page with no file behind it.
    ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
    // Without the handler this read is a SIGBUS.
    EXPECT_EQ(file.data()[(1 << 18) - 1], '\0');
    EXPECT_EQ(file.data()[100], '7');
    // The flag was still false before the faulting read, so it reports a fault that has happened,
    // not a change of size noticed in passing.
    EXPECT_TRUE(file.changed());
    EXPECT_EQ(yarlo_tool::MappedFile::changedCount(), before + 1);
    EXPECT_EQ(yarlo_tool::MappedFile::changedMessage(path), path + ": file changed while it was read");
}

} // namespace

namespace {

TEST(PointSetReader, PlyIntensityAndClassificationAreKept)
{
    Bytes b;
    // A record is 24 + 2 + 1 = 27 bytes. The values 65535 and 31 are the largest that 16 and 5
    // bits hold, so a detour through a narrower type would show.
    b.put<double>(1).put<double>(2).put<double>(3).put<uint16_t>(7).put<uint8_t>(2)
     .put<double>(4).put<double>(5).put<double>(6).put<uint16_t>(65535).put<uint8_t>(31);
    const std::string binary = "ply\nformat binary_little_endian 1.0\nelement vertex 2\nproperty double x\nproperty double y\n"
                               "property double z\nproperty ushort intensity\nproperty uchar classification\nend_header\n" + b.data;
    // The same attributes under other names, with a "scalar_" prefix and capitals, and declared as
    // float and int. They must still arrive as 16-bit and 8-bit numbers.
    const std::string ascii = "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
                              "property float scalar_Intensity\nproperty int scalar_Classification\nend_header\n1 2 3 7 2\n4 5 6 65535 31\n";
    for (const auto& file : {std::make_pair("attributes_binary.ply", binary), std::make_pair("attributes_ascii.ply", ascii)})
    {
        SCOPED_TRACE(file.first);
        PointSetResult r = readPointSet(writeFile(file.first, file.second));
        ASSERT_TRUE(r.ok()) << r.error;
        ASSERT_TRUE(r.intensities.valid() && r.classifications.valid());
        // Intensity is kept as it stands: 7 stays 7 although 65535 is in the same file, unlike
        // colour, which is scaled to its range.
        EXPECT_EQ(r.intensities->asVector(), (std::vector<unsigned short>{7, 65535}));
        EXPECT_EQ(r.classifications->asVector(), (std::vector<unsigned char>{2, 31}));
        // Extra scalar columns must not be taken for a colour.
        EXPECT_FALSE(r.colours.valid());
    }
}

} // namespace

// ---------------------------------------------------------------------------
// The streamed readers of `tile` against the whole readers of `build`.

#include "PointStream.h"

#include <atomic>
#include <cmath>
#include <thread>

namespace {

using yarlo_tool::PointRangeReader;
using yarlo_tool::PointStream;

/// Every point of `stream` through range readers of `block` points.
bool readStreamed(const PointStream& stream, std::size_t block, std::vector<osg::Vec3d>& points, std::string& error)
{
    // Covers the range from 0 up to, but not including, size(). next() has three outcomes: points,
    // true with an empty vector at the end of the range, and false with the error set.
    PointRangeReader reader(stream, 0, stream.size());
    std::vector<osg::Vec3d> got;
    while (reader.next(got, block, error))
    {
        if (got.empty()) return true;
        // Appends to what the caller passed in and does not clear it. When a later block fails,
        // the points read before it stay in the vector, so the return value has to be checked
        // first.
        points.insert(points.end(), got.begin(), got.end());
    }
    return false;
}

struct AgreeCase
{
    const char* name;
    std::string content;
    /// Empty: both read it; else what both errors must hold.
    const char* failure;
};

void PrintTo(const AgreeCase& c, std::ostream* os) { *os << c.name; }

std::vector<AgreeCase> agreeCases()
{
    const std::string floats = "property float x\nproperty float y\nproperty float z\n";
    const std::string doubles = "property double x\nproperty double y\nproperty double z\n";
    const std::string head = "ply\nformat binary_little_endian 1.0\n";
    Bytes two;
    two.put<float>(1).put<float>(2).put<float>(3).put<float>(4.5f).put<float>(-5).put<float>(6e-3f);
    Bytes far;
    // 1e300 is a finite double but lies far above the largest float, about 3.4e38, so it passes a
    // test for infinity and fails when it is narrowed.
    far.put<double>(1).put<double>(2).put<double>(3).put<double>(1e300).put<double>(2).put<double>(3);
    Bytes nanFirst;
    // Puts the fault in the very first vertex, before there is any good coordinate to measure
    // from.
    nanFirst.put<float>(NAN).put<float>(2).put<float>(3).put<float>(4).put<float>(5).put<float>(6);
    Bytes georeferenced;
    georeferenced.put<double>(500123.456).put<double>(4000456.789).put<double>(101.5)
                 .put<double>(500123.457).put<double>(4000456.790).put<double>(101.501);
    Bytes face;
    face.put<uint8_t>(3).put<int32_t>(0).put<int32_t>(1).put<int32_t>(0);

    // A LAS coordinate is the stored integer times the scale plus the offset; x alone is varied
    // here. With scale 0.001 and offset 500000 the integer 123456 becomes 500123.456. The third
    // point gets half of x1, and y takes the values 7, 1007 and 2007 so that the points differ.
    auto las = [](double scale, int32_t x0, int32_t x1, double offset) {
        yarlo_test::LasTestFile f;
        // Point format 6 was introduced with LAS 1.4, so the minor version and the format go
        // together.
        f.minor = 4;
        f.format = 6;
        f.scale[0] = scale;
        f.offset[0] = offset;
        f.points.resize(3);
        f.points[0].x = x0;
        f.points[1].x = x1;
        f.points[2].x = x1 / 2;
        for (int i = 0; i < 3; ++i) f.points[i].y = 1000 * i + 7;
        return f.bytes();
    };
    // In wrapping_element.ply the 24 bytes of body fill three 8-byte records, so the end is met
    // inside camera 3; with the element placed after the vertices nothing is left, hence camera 0.
    // The cut face keeps 9 of its 13 bytes. In the last case both x values, near 5e307, are finite
    // doubles, but they lie 1e300 apart, which no float offset can express.
    return {
        {"plain.ply", head + "element vertex 2\n" + floats + "end_header\n" + two.data, ""},
        {"faces_after.ply", head + "element vertex 2\n" + floats + "element face 1\nproperty list uchar int vertex_indices\nend_header\n" +
                                two.data + face.data, ""},
        {"far_origin.ply", head + "element vertex 2\n" + doubles + "end_header\n" + georeferenced.data, ""},
        {"element_before.ply", head + "element camera 1\nproperty ushort w\nelement vertex 2\n" + floats + "end_header\n" +
                                   std::string(2, '\x09') + two.data, ""},
        // 2^61 records of 8 bytes: the product wraps to zero.
        {"wrapping_element.ply", head + "element camera 2305843009213693952\nproperty double d\nelement vertex 2\n" + floats +
                                     "end_header\n" + two.data, "file ends inside camera 3 of 2305843009213693952 (truncated?)"},
        {"wrapping_element_after.ply", head + "element vertex 2\n" + floats + "element camera 2305843009213693952\nproperty double d\n"
                                           "end_header\n" + two.data, "file ends inside camera 0 of 2305843009213693952 (truncated?)"},
        {"faces_cut.ply", head + "element vertex 2\n" + floats + "element face 1\nproperty list uchar int vertex_indices\nend_header\n" +
                              two.data + face.data.substr(0, 9), "file ends inside face 0 of 1 (truncated?)"},
        {"no_vertices.ply", head + "element vertex 0\n" + floats + "end_header\n", "PLY file declares no vertices"},
        {"beyond_single_precision.ply", head + "element vertex 2\n" + doubles + "end_header\n" + far.data,
         "vertex 1 has a NaN, infinite or out-of-range coordinate"},
        {"nan_first.ply", head + "element vertex 2\n" + floats + "end_header\n" + nanFirst.data,
         "vertex 0 has a NaN, infinite or out-of-range coordinate"},
        {"georeferenced.las", las(0.001, 123456, 654321, 500000.0), ""},
        // 2 x 1e308 is infinite: so is the origin, and every offset from it NaN.
        {"infinite_first_point.las", las(1e308, 2, 0, 0.0), "point 0 has a NaN or infinite coordinate"},
        {"infinite_later_point.las", las(1e308, 1, 2, 0.0), "point 1 has a NaN or infinite coordinate"},
        {"scale_beyond_single_precision.las", las(1e300, 50000000, 50000001, 0.0),
         "point 1 lies beyond single precision from the origin"},
    };
}

class StreamedAndWhole : public ::testing::TestWithParam<AgreeCase> {};

// Runs both readers on one file and holds them to the same verdict, so a check added to one must
// be added to the other.
TEST_P(StreamedAndWhole, AcceptAndRefuseTheSameFilesAndGiveTheSamePoints)
{
    const AgreeCase& c = GetParam();
    const std::string path = writeFile(std::string("agree_") + c.name, c.content);
    const PointSetResult whole = readPointSet(path);
    std::string error;
    std::vector<osg::Vec3d> streamed;
    std::unique_ptr<PointStream> stream = PointStream::open(path, error);
    // A failure may come from open() or from a later block; both leave their text in error and
    // make this false, since the read is skipped when there is no stream. Blocks of one point put
    // a block boundary after every point.
    const bool streamedOk = stream && readStreamed(*stream, 1, streamed, error);
    if (stream)
    {
        EXPECT_FALSE(stream->isWhole()) << "read whole: nothing of the streamed reader is tested";
    }
    if (*c.failure)
    {
        EXPECT_FALSE(whole.ok());
        // Looks for the text anywhere in the message, because a reader may put a position such as
        // a byte number between the path and the fault. That the streamed message starts with the
        // path is checked separately below.
        EXPECT_NE(whole.error.find(c.failure), std::string::npos) << whole.error;
        EXPECT_FALSE(streamedOk) << streamed.size() << " points";
        EXPECT_NE(error.find(c.failure), std::string::npos) << error;
        EXPECT_EQ(error.find(path + ": "), 0u) << error;
        return;
    }
    ASSERT_TRUE(whole.ok()) << whole.error;
    ASSERT_TRUE(streamedOk) << error;
    ASSERT_EQ(streamed.size(), whole.vertices->size());
    for (std::size_t i = 0; i < streamed.size(); ++i)
    {
        // The whole reader keeps float offsets from its origin: a rounding of the streamed double.
        const osg::Vec3d offset = streamed[i] - whole.origin;
        // The tolerance is relative with a floor of one: an offset of 456.789 may differ by about
        // 0.00046 and one of 0.006 by 0.000001. A fixed bound would be too strict for far offsets
        // or too loose for near ones.
        for (int a = 0; a < 3; ++a)
            EXPECT_NEAR((*whole.vertices)[i][a], offset[a], 1e-6 * std::max(1.0, std::fabs(offset[a]))) << "point " << i << " axis " << a;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, StreamedAndWhole, ::testing::ValuesIn(agreeCases()), yarlo_test::CaseName());

class StreamedCut : public ::testing::TestWithParam<std::string> {};

TEST_P(StreamedCut, AFileCutWhileStreamedIsAChangedFileNotZeros)
{
    // Cut to one page between two blocks of a pass, or between two passes:
    // the pages past the cut would read as zeros.
    const std::string kind = GetParam();
    for (const bool betweenPasses : {false, true})
    {
        SCOPED_TRACE(betweenPasses ? "between passes" : "between blocks");
        // Written afresh in each round, since the round before has cut the file to one page.
        const std::string path = writeFile("streamed_cut." + kind, pointFile(kind, 60000));
        std::string error;
        std::unique_ptr<PointStream> stream = PointStream::open(path, error);
        ASSERT_TRUE(stream) << error;
        // A stream held whole in memory would not notice the cut, and the test would prove
        // nothing.
        ASSERT_FALSE(stream->isWhole());
        std::vector<osg::Vec3d> block, all;
        if (betweenPasses)
        {
            // Reads the file to its end once, so that the later pass starts on a stream that has
            // already found the data good and may not rely on that.
            ASSERT_TRUE(readStreamed(*stream, 4096, all, error)) << error;
        }
        PointRangeReader reader(*stream, 0, stream->size());
        // The first 1000 points are taken while the file is whole; the stream and its reader are
        // then live when the file shrinks.
        ASSERT_TRUE(reader.next(block, 1000, error)) << error;
        ASSERT_EQ(::truncate(path.c_str(), 4096), 0);
        bool ok = true;
        std::size_t read = block.size();
        while ((ok = reader.next(block, 4096, error)) && !block.empty()) read += block.size();
        EXPECT_FALSE(ok) << "read " << read << " points of a file cut to 4096 bytes";
        EXPECT_EQ(error, path + ": file changed while it was read");
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, StreamedCut, ::testing::Values("las", "binary.ply"), yarlo_test::CaseName());

TEST(MappedFile, EveryMappedFileIsGuardedHoweverManyAreOpen)
{
    // Far more files than any fixed table of mappings would hold, all cut.
    const int count = 150;
    // The vector keeps each file open until the test ends, so all 150 mappings exist together.
    std::vector<std::unique_ptr<yarlo_tool::MappedFile>> files;
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i)
    {
        // Fills each file with a letter from a to z by its number, so that bytes from a
        // neighbouring mapping would be recognised.
        paths.push_back(writeFile("guarded_" + std::to_string(i) + ".xyz", std::string(1 << 16, static_cast<char>('a' + i % 26))));
        files.emplace_back(new yarlo_tool::MappedFile);
        std::string error;
        ASSERT_TRUE(files.back()->open(paths.back(), error)) << error;
    }
    // One closed and its place taken again: a guard is used once at a time.
    files[3].reset(new yarlo_tool::MappedFile);
    std::string error;
    // Opens the same path again in a new object, so the loop below also checks a mapping made
    // after another had been given up.
    ASSERT_TRUE(files[3]->open(paths[3], error)) << error;
    const unsigned long before = yarlo_tool::MappedFile::changedCount();
    // Goes from the last file to the first, so that the file about to be cut next can be checked
    // as still unchanged. A fault credited to the wrong mapping shows up there or in the check of
    // the file itself.
    for (int i = count - 1; i >= 0; --i)
    {
        ASSERT_EQ(::truncate(paths[i].c_str(), 4096), 0);
        // Without a guard this read is a SIGBUS.
        EXPECT_EQ(files[i]->data()[(1 << 16) - 1], '\0') << "file " << i;
        EXPECT_EQ(files[i]->data()[10], static_cast<char>('a' + i % 26)) << "file " << i;
        EXPECT_TRUE(files[i]->changed()) << "file " << i;
        if (i > 0)
        {
            EXPECT_FALSE(files[i - 1]->changed()) << "file " << i - 1 << " was not cut yet";
        }
    }
    // Each cut file counts once: 150 files give exactly 150, with nothing added for the mapping
    // that was closed unharmed.
    EXPECT_EQ(yarlo_tool::MappedFile::changedCount(), before + count);
}

/// Text inputs of `points` points each, and their points as the whole reader gives them.
std::vector<std::string> textInputs(const std::string& name, int inputs, unsigned int points, std::vector<osg::Vec3d>& expected)
{
    std::vector<std::string> paths;
    for (int f = 0; f < inputs; ++f)
    {
        std::string text;
        // Makes each point distinct: input 1 and i = 2345 give "1345.5 2 1". The x ranges of the
        // inputs do not overlap, so a point from the wrong input or in the wrong order breaks the
        // comparison.
        for (unsigned int i = 0; i < points; ++i)
            text += std::to_string(1000 * f + i % 1000) + ".5 " + std::to_string(i / 1000) + " " + std::to_string(f) + "\n";
        paths.push_back(writeFile(name + std::to_string(f) + ".xyz", text));
        const PointSetResult r = readPointSet(paths.back());
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be
        // used in a function that returns one; the test after it keeps a null array from being
        // read.
        EXPECT_TRUE(r.ok()) << r.error;
        if (r.ok())
            for (const osg::Vec3& v : *r.vertices) expected.push_back(r.origin + osg::Vec3d(v));
    }
    return paths;
}

TEST(WholeInputs, PassesOnManyThreadsHoldOneTextInputAtATime)
{
    // Ranges of consecutive points across all inputs, one a thread, as the
    // passes of `tile` read them: each thread one input after another.
    const int inputs = 4;
    const unsigned int points = 5000;
    std::vector<osg::Vec3d> expected;
    const std::vector<std::string> paths = textInputs("one_at_a_time_", inputs, points, expected);
    std::vector<std::unique_ptr<PointStream>> streams;
    for (const std::string& path : paths)
    {
        std::string error;
        streams.push_back(PointStream::open(path, error));
        ASSERT_TRUE(streams.back()) << error;
        EXPECT_TRUE(streams.back()->isWhole());
        EXPECT_EQ(streams.back()->size(), points);
        // Opening one input must put the one before it aside, so the bound holds while the list
        // grows and not just at its end.
        EXPECT_LE(PointStream::wholeInputsInMemory(), 1u) << "after opening " << path;
    }
    const std::uint64_t total = std::uint64_t(inputs) * points;
    // Neither 3 nor 7 divides 20000, so the ranges start and end inside inputs and some threads
    // need more than one of them.
    for (const unsigned int threads : {1u, 3u, 7u})
    {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        // Sized before the threads start, and each thread writes to its own element, so neither
        // vector needs a lock.
        std::vector<std::vector<osg::Vec3d>> got(threads);
        std::vector<std::string> errors(threads);
        std::atomic<unsigned int> mostInMemory(0);
        std::vector<std::thread> pool;
        for (unsigned int t = 0; t < threads; ++t)
            pool.emplace_back([&, t]() {
                // Half-open ranges that meet without gap or overlap: with three threads they are 0
                // to 6666, 6666 to 13333 and 13333 to 20000.
                const std::uint64_t first = total * t / threads, end = total * (t + 1) / threads;
                std::uint64_t at = 0;
                for (const std::unique_ptr<PointStream>& s : streams)
                {
                    // Cuts the thread's range down to the part inside this input, still in global
                    // numbers. For the second of three threads and input 1 that is 6666 to 10000,
                    // and for input 2 it is 10000 to 13333.
                    const std::uint64_t from = std::max(first, at), to = std::min(end, at + s->size());
                    at += s->size();
                    if (from >= to) continue;
                    // By now "at" is the end of this input, so its start is at - size(), and
                    // subtracting that gives local numbers: 6666 to 10000 becomes 1666 to 5000.
                    // The reader lives inside the loop body and is gone before the thread takes up
                    // the next input.
                    PointRangeReader reader(*s, from - (at - s->size()), to - (at - s->size()));
                    std::vector<osg::Vec3d> block;
                    while (reader.next(block, 300, errors[t]) && !block.empty())
                    {
                        got[t].insert(got[t].end(), block.begin(), block.end());
                        unsigned int now = PointStream::wholeInputsInMemory(), seen = mostInMemory.load();
                        // Raises the shared maximum without a lock. A failed exchange loads the
                        // current value into "seen", so the loop repeats until the new maximum is
                        // stored or another thread has stored one at least as large.
                        while (now > seen && !mostInMemory.compare_exchange_weak(seen, now)) {}
                    }
                    if (!errors[t].empty()) return;
                }
            });
        // The joins must come before the results are read; until then the threads still write to
        // them.
        for (std::thread& t : pool) t.join();
        std::vector<osg::Vec3d> all;
        for (unsigned int t = 0; t < threads; ++t)
        {
            EXPECT_EQ(errors[t], "") << "thread " << t;
            // Joining the parts in thread order restores the global order, because the ranges were
            // handed out in that order.
            all.insert(all.end(), got[t].begin(), got[t].end());
        }
        // Compared in one expression so that a failure prints two counts and not 20000 points.
        EXPECT_TRUE(all == expected) << all.size() << " of " << expected.size() << " points";
        // Exactly one: the threads did see an input in memory, and at no sample did they see two.
        EXPECT_EQ(mostInMemory.load(), 1u);
        // The last one read stays for the next pass.
        EXPECT_EQ(PointStream::wholeInputsInMemory(), 1u);
    }
    // Destroying the streams must release the one input that was kept.
    streams.clear();
    EXPECT_EQ(PointStream::wholeInputsInMemory(), 0u);
}

TEST(WholeInputs, AnInputRewrittenBeforeItIsReadAgainIsAChangedFile)
{
    std::vector<osg::Vec3d> expected;
    const std::vector<std::string> paths = textInputs("rewritten_", 2, 100, expected);
    std::string error;
    // The two are opened from left to right, so the second is the one left in memory.
    std::unique_ptr<PointStream> first = PointStream::open(paths[0], error), second = PointStream::open(paths[1], error);
    ASSERT_TRUE(first && second) << error;
    // The first was put aside for the second: it is read again, and is not the same.
    ASSERT_EQ(PointStream::wholeInputsInMemory(), 1u);
    std::vector<osg::Vec3d> points;
    // Calls the shared helper directly because the path is already complete; the local writeFile()
    // would add the prefix again and create another file.
    yarlo_test::writeFile(paths[0], "1 2 3\n4 5 6\n");
    EXPECT_FALSE(readStreamed(*first, 64, points, error));
    EXPECT_EQ(error, paths[0] + ": file changed while it was read");
    EXPECT_TRUE(readStreamed(*second, 64, points, error)) << error;
    // readStreamed() appends, so exactly 100 also shows that the failed read of the first input
    // handed out no points before it noticed the change.
    EXPECT_EQ(points.size(), 100u);
}

} // namespace
