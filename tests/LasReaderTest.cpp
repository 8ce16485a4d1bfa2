// The tool's LAS reader: every version and point format, attributes kept,
// georeferenced coordinates without loss, and hostile headers refused before
// anything is reserved.
#include "LasTestFile.h"
#include "PointSetReader.h"
#include "PointSetWriter.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

using yarlo_test::LasTestFile;
using yarlo_test::LasTestPoint;
using yarlo_tool::PointSetResult;
using yarlo_tool::readPointSet;

namespace {

// Writes the bytes to an output file whose name gets a "las_" prefix and returns its path. Tests
// that check an error need that path, because the reader puts it in front of its message.
std::string writeLas(const std::string& name, const std::string& bytes)
{
    return yarlo_test::writeFile(yarlo_test::outputPath("las_" + name), bytes);
}

// The values are picked so that each has a known decoded result. The colours drop to one byte by a
// shift of 8: 65535 gives 255, 32768 gives 128, and 256, 512, 768 give 1, 2, 3. Class 31 is the
// largest that fits the five bits of formats 0 to 5. Several tests rely on there being exactly
// three points, among them the byte counts in badCases().
std::vector<LasTestPoint> threePoints()
{
    std::vector<LasTestPoint> points(3);
    points[0].x = 50000000; points[0].y = 400000000; points[0].z = 12345;   // 500000, 4000000, 123.45 at 0.01
    points[1].x = 50000001; points[1].y = 400000002; points[1].z = -7;
    points[2].x = 50100000; points[2].y = 400050000; points[2].z = 0;
    const uint16_t rgb[3][3] = {{65535, 0, 32768}, {256, 512, 768}, {0, 0, 0}};
    for (int i = 0; i < 3; ++i)
    {
        points[i].intensity = static_cast<uint16_t>(1000 * i + 7);
        points[i].classification = static_cast<uint8_t>(i == 2 ? 31 : 2 + i);
        points[i].red = rgb[i][0]; points[i].green = rgb[i][1]; points[i].blue = rgb[i][2];
    }
    return points;
}

// The vertex is widened to double before the origin is added. A sum in float would round a
// northing near 4,000,000 to steps of 0.25 and hide the very precision the tests check.
osg::Vec3d absolute(const PointSetResult& r, size_t i)
{
    return r.origin + osg::Vec3d((*r.vertices)[i]);
}

// One combination of version and record layout. The fields are also the source of the test's name
// and, through minor and format, of its file name, so two cases with the same pair would write to
// the same file.
struct FormatCase
{
    unsigned int minor;
    unsigned int format;
    unsigned int extraBytes;
    unsigned int gapBytes;
};

// GoogleTest finds this overload by argument-dependent lookup and shows its text for a failing
// case; without it the parameter would appear as raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << "LAS 1." << c.minor << " point format " << c.format << ", " << c.extraBytes << " extra bytes a record, " << c.gapBytes
        << " bytes before the points";
}

class LasFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LasFormat, ReadsPositionsAndAttributes)
{
    const FormatCase c = GetParam();
    LasTestFile las;
    las.minor = c.minor;
    las.format = c.format;
    las.extraBytes = c.extraBytes;
    las.gapBytes = c.gapBytes;
    // The extra header record and the gap both push the point data further back, so a reader that
    // assumed points start right after the header would decode the wrong bytes.
    las.vlrUserIds = {"LASF_Projection"};
    las.offset[2] = 100.0;
    las.points = threePoints();
    const std::string name = "v1" + std::to_string(c.minor) + "_f" + std::to_string(c.format) + ".las";
    PointSetResult r = readPointSet(writeLas(name, las.bytes()));
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_EQ(r.vertices->size(), 3u);
    EXPECT_EQ(r.format, "LAS 1." + std::to_string(c.minor) + " point format " + std::to_string(c.format));
    for (size_t i = 0; i < 3; ++i)
    {
        SCOPED_TRACE("point " + std::to_string(i));
        const LasTestPoint& p = las.points[i];
        // The z offset of 100 is set above while x and y keep theirs, so point 0 is expected at z
        // 12345 * 0.01 + 100 = 223.45. A reader that ignored the offset would be out by the full
        // 100.
        const osg::Vec3d expected(p.x * 0.01, p.y * 0.01, p.z * 0.01 + 100.0);
        const osg::Vec3d got = absolute(r, i);
        EXPECT_NEAR(got.x(), expected.x(), 1e-4);
        EXPECT_NEAR(got.y(), expected.y(), 1e-4);
        EXPECT_NEAR(got.z(), expected.z(), 1e-4);
        ASSERT_TRUE(r.intensities.valid());
        EXPECT_EQ((*r.intensities)[i], p.intensity);
        ASSERT_TRUE(r.classifications.valid());
        // Formats 0-5 keep flag bits above the 5-bit class; the writer sets them all.
        EXPECT_EQ((*r.classifications)[i], p.classification);
    }
    // A colour offset of zero means that the format has no colour fields. The reader must then
    // leave the array null, not fill it with black.
    const bool hasColour = LasTestFile::colourOffset(c.format) != 0;
    ASSERT_EQ(r.colours.valid(), hasColour);
    if (hasColour)
    {
        EXPECT_EQ((*r.colours)[0], osg::Vec4ub(255, 0, 128, 255));
        EXPECT_EQ((*r.colours)[1], osg::Vec4ub(1, 2, 3, 255));
        EXPECT_EQ((*r.colours)[2], osg::Vec4ub(0, 0, 0, 255));
    }
}

// Version 1.2 is crossed with formats 0 to 5 and version 1.4 with 0 to 10. In the 1.4 cases
// formats 0, 3, 6 and 9 get five extra bytes a record and odd formats a gap of three, so formats 3
// and 9 have both. The last two cases add versions 1.0 and 1.3.
std::vector<FormatCase> formatCases()
{
    std::vector<FormatCase> cases;
    for (unsigned int f = 0; f <= 5; ++f) cases.push_back({2, f, 0, 0});
    for (unsigned int f = 0; f <= 10; ++f) cases.push_back({4, f, f % 3 == 0 ? 5u : 0u, f % 2 ? 3u : 0u});
    cases.push_back({0, 1, 2, 0});
    cases.push_back({3, 5, 0, 7});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(AllFormats, LasFormat, ::testing::ValuesIn(formatCases()),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants them unique within the suite, so all four fields
                             // are spelled out.
                             return "v1" + std::to_string(info.param.minor) + "_format" + std::to_string(info.param.format) +
                                    "_extra" + std::to_string(info.param.extraBytes) + "_gap" + std::to_string(info.param.gapBytes);
                         });

/// What a LAS file holds, decoded the plain way, one point at a time from the
/// values the test wrote: the oracle for the reader's decode.
struct PlainDecode
{
    std::vector<osg::Vec3> vertices;
    osg::Vec3d origin;
    std::vector<osg::Vec4ub> colours;        ///< empty: none
    std::vector<uint16_t> intensities;       ///< empty: none
    std::vector<uint8_t> classifications;    ///< empty: none
};

// Repeats the reader's rules in their simplest form: pick an origin from the first point, store
// float offsets from it, then drop attributes that are zero throughout. If the reader's rounding
// or origin rule changes, this has to change with it, since the results are compared bit for bit.
// The file must have at least one point, because front() is read unconditionally.
PlainDecode decodePlainly(const LasTestFile& las)
{
    PlainDecode d;
    const LasTestPoint& first = las.points.front();
    const double firstAt[3] = {first.x * las.scale[0] + las.offset[0], first.y * las.scale[1] + las.offset[1],
                               first.z * las.scale[2] + las.offset[2]};
    // Each axis is treated alone: below 1000 in magnitude the origin stays 0, otherwise it is the
    // thousand at or below the first point. A first x of 499800.25 gives 499000, and -1500 would
    // give -2000, as floor goes downwards.
    for (int a = 0; a < 3; ++a) d.origin[a] = std::fabs(firstAt[a]) < 1000.0 ? 0.0 : std::floor(firstAt[a] / 1000.0) * 1000.0;
    // Offset and origin are combined once, in double, before any point is scaled. With offset
    // 500000.25 and origin 499000 the shift is 1000.25, so a scaled x of -200 becomes 800.25.
    // Adding the offset and subtracting the origin for each point could round differently in the
    // last bit.
    const double shift[3] = {las.offset[0] - d.origin[0], las.offset[1] - d.origin[1], las.offset[2] - d.origin[2]};
    uint16_t colourMax = 0;
    bool anyColour = false, anyIntensity = false, anyClass = false;
    for (const LasTestPoint& p : las.points)
    {
        d.vertices.push_back(osg::Vec3(static_cast<float>(p.x * las.scale[0] + shift[0]), static_cast<float>(p.y * las.scale[1] + shift[1]),
                                       static_cast<float>(p.z * las.scale[2] + shift[2])));
        d.intensities.push_back(p.intensity);
        // Below format 6 the class shares its byte with flag bits, so only the low five bits
        // count; from format 6 on the whole byte is the class.
        d.classifications.push_back(las.format >= 6 ? p.classification : p.classification & 0x1f);
        colourMax = std::max({colourMax, p.red, p.green, p.blue});
        anyIntensity = anyIntensity || p.intensity;
        anyClass = anyClass || d.classifications.back();
    }
    // This needs a second pass over the points: the shift depends on the largest colour value of
    // the whole file, which is known only once the first loop has ended.
    if (LasTestFile::colourOffset(las.format))
        for (const LasTestPoint& p : las.points)
        {
            // With a maximum of 255 the values are taken as they stand. From 256 on each one loses
            // its low byte, so a single 256 becomes 1 and every value up to 255 in the same file
            // becomes 0.
            const int shiftBits = colourMax <= 255 ? 0 : 8;
            d.colours.push_back(osg::Vec4ub(static_cast<unsigned char>(p.red >> shiftBits), static_cast<unsigned char>(p.green >> shiftBits),
                                            static_cast<unsigned char>(p.blue >> shiftBits), 255));
            anyColour = anyColour || d.colours.back().r() || d.colours.back().g() || d.colours.back().b();
        }
    // An attribute that is zero for all points counts as absent. The empty vector left here is
    // what expectSameBits() matches against a null array from the reader.
    if (!anyColour) d.colours.clear();
    if (!anyIntensity) d.intensities.clear();
    if (!anyClass) d.classifications.clear();
    return d;
}

// Compares bytes, not values, so that 0.0 and -0.0 count as different, which == would let pass. A
// null array has to go with an empty expectation and the reverse. An ASSERT in here ends this
// helper but not the calling test, so the remaining attributes are still compared.
template<class Array, class T>
void expectSameBits(const Array* got, const std::vector<T>& expected, const char* what)
{
    SCOPED_TRACE(what);
    ASSERT_EQ(got != nullptr, !expected.empty());
    if (!got) return;
    ASSERT_EQ(got->size(), expected.size());
    static_assert(sizeof(typename Array::value_type) == sizeof(T), "element layouts differ");
    // Stops at the first difference: one wrong shift would otherwise report tens of thousands of
    // points.
    for (size_t i = 0; i < expected.size(); ++i)
        if (std::memcmp(&(*got)[i], &expected[i], sizeof(T)) != 0)
        {
            ADD_FAILURE() << "first difference at point " << i << " of " << expected.size();
            return;
        }
}

// One generated file for the bitwise comparison. The name also becomes the file name, so it has to
// be unique and fit for a path, and points must be at least 1 for decodePlainly() to have a first
// point.
struct DecodeCase
{
    const char* name;
    unsigned int minor;
    unsigned int format;
    unsigned int extraBytes;
    /// 0-65535 in the 16-bit colour fields; 0-255; 0-255 but for the first or the last point's red.
    enum Colour { SIXTEEN_BIT, EIGHT_BIT, EIGHT_BIT_BUT_FIRST, EIGHT_BIT_BUT_LAST } colour;
    bool georeferenced;      ///< far from zero, millimetre scale
    unsigned int points;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class LasDecode : public ::testing::TestWithParam<DecodeCase> {};

// Fills a file with repeatable pseudo-random points, decodes them once with decodePlainly() and
// once through the reader, and compares the two. The colour overrides must come before both
// decodes, because they change how every colour in the file is scaled.
TEST_P(LasDecode, EveryFieldBitForBitAsThePlainDecode)
{
    const DecodeCase c = GetParam();
    LasTestFile las;
    las.minor = c.minor;
    las.format = c.format;
    las.extraBytes = c.extraBytes;
    if (c.georeferenced)
    {
        for (double& s : las.scale) s = 0.001;
        las.offset[0] = 500000.25; las.offset[1] = 4000000.5; las.offset[2] = -12.125;
    }
    else
    {
        // The three scales differ, so an axis decoded with another's scale shows up. At 0.01 x
        // runs from -3000 to 6999.99, which means that even a case that is not georeferenced can
        // get an origin other than zero.
        las.scale[0] = 0.01; las.scale[1] = 0.0025; las.scale[2] = 1e-4;
    }
    // The seed depends on the format alone, so a failure repeats exactly. The order of the next()
    // calls below is part of the data: adding or moving one changes all values after it.
    uint32_t state = 12345u + c.format;
    auto next = [&state]() { state = state * 1664525u + 1013904223u; return state; };
    las.points.resize(c.points);
    for (LasTestPoint& p : las.points)
    {
        // Anywhere in a kilometre, negative too, so every rounding case comes up.
        p.x = static_cast<int32_t>(next() % 1000000u) - 300000;
        p.y = static_cast<int32_t>(next() % 1000000u) - 500000;
        p.z = static_cast<int32_t>(next() % 200000u) - 100000;
        // Intensity and class come from the upper bits, since the low bits of a generator that
        // wraps at a power of two repeat after short periods.
        p.intensity = static_cast<uint16_t>(next() >> 16);
        p.classification = static_cast<uint8_t>(next() >> 24);
        if (c.format < 6) p.classification &= 0x1f;
        const uint32_t rgb = next();
        // With the 8-bit mask red, green and blue are three separate bytes of the random number.
        // With the 16-bit mask they overlap by eight bits, which does no harm here as they need
        // only cover the range.
        const uint16_t mask = c.colour == DecodeCase::SIXTEEN_BIT ? 0xffff : 0xff;
        p.red = static_cast<uint16_t>(rgb & mask);
        p.green = static_cast<uint16_t>((rgb >> 8) & mask);
        p.blue = static_cast<uint16_t>((rgb >> 16) & mask);
    }
    // One value beyond 255 makes the whole file 16-bit, however far from the end.
    if (c.colour == DecodeCase::EIGHT_BIT_BUT_FIRST) las.points.front().red = 256;
    // The first point's colours now depend on the last record: a red of 200 has to come out as 0.
    // Deciding the shift block by block, or before the end of the file, would fail here.
    if (c.colour == DecodeCase::EIGHT_BIT_BUT_LAST) las.points.back().red = 256;
    const PlainDecode expected = decodePlainly(las);
    PointSetResult r = readPointSet(writeLas(std::string(c.name) + ".las", las.bytes()));
    ASSERT_TRUE(r.ok()) << r.error;
    // Checked before the vertices, as a different origin moves every one of them and would explain
    // their differences.
    for (int a = 0; a < 3; ++a)
        EXPECT_EQ(std::memcmp(r.origin.ptr() + a, expected.origin.ptr() + a, sizeof(double)), 0)
            << "origin " << "xyz"[a] << ": " << r.origin[a] << " against " << expected.origin[a];
    expectSameBits(r.vertices.get(), expected.vertices, "vertices");
    expectSameBits(r.colours.get(), expected.colours, "colours");
    expectSameBits(r.intensities.get(), expected.intensities, "intensities");
    expectSameBits(r.classifications.get(), expected.classifications, "classifications");
}

// The first loop covers each format under version 1.4; the rest repeat some of them under 1.2 and
// end with a single-point file under 1.0.
std::vector<DecodeCase> decodeCases()
{
    // Over a megabyte of records in most cases, so the decode runs in
    // several blocks and the last one is partial.
    static const char* names[11] = {"f0", "f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10"};
    std::vector<DecodeCase> cases;
    const DecodeCase::Colour colours[4] = {DecodeCase::SIXTEEN_BIT, DecodeCase::EIGHT_BIT, DecodeCase::EIGHT_BIT_BUT_FIRST,
                                           DecodeCase::EIGHT_BIT_BUT_LAST};
    // The remainder by 4 picks the colour kind, and the formats that do carry colour still meet
    // all four: 8 gets 16-bit, 5 gets 8-bit, 2 and 10 the odd first point, 3 and 7 the odd last
    // one. Formats 1, 5 and 9 have three extra bytes a record; 0, 3, 6 and 9 lie near zero.
    for (unsigned int f = 0; f <= 10; ++f) cases.push_back({names[f], 4, f, f % 4 == 1 ? 3u : 0u, colours[f % 4], f % 3 != 0, 60001});
    cases.push_back({"v12_f2_georeferenced_sixteen_bit", 2, 2, 0, DecodeCase::SIXTEEN_BIT, true, 60001});
    cases.push_back({"v12_f3_local_eight_bit_extra", 2, 3, 7, DecodeCase::EIGHT_BIT, false, 60001});
    cases.push_back({"v12_f5_eight_bit_but_first", 2, 5, 0, DecodeCase::EIGHT_BIT_BUT_FIRST, true, 60001});
    cases.push_back({"v12_f2_eight_bit_but_last", 2, 2, 0, DecodeCase::EIGHT_BIT_BUT_LAST, true, 60001});
    cases.push_back({"v10_f1_one_point", 0, 1, 0, DecodeCase::SIXTEEN_BIT, true, 1});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, LasDecode, ::testing::ValuesIn(decodeCases()),
                         yarlo_test::CaseName());

TEST(LasReader, EightBitColourInSixteenBitFieldsIsTakenAsIs)
{
    LasTestFile las;
    las.format = 2;
    las.points = threePoints();
    // Two points are overridden and the third is already black, so the file's maximum is 255.
    // Shifting by 8 would turn every colour into zero and the attribute would vanish.
    las.points[0].red = 255; las.points[0].green = 128; las.points[0].blue = 1;
    las.points[1].red = 10; las.points[1].green = 20; las.points[1].blue = 30;
    PointSetResult r = readPointSet(writeLas("eight_bit.las", las.bytes()));
    ASSERT_TRUE(r.ok()) << r.error;
    ASSERT_TRUE(r.colours.valid());
    EXPECT_EQ((*r.colours)[0], osg::Vec4ub(255, 128, 1, 255));
    EXPECT_EQ((*r.colours)[1], osg::Vec4ub(10, 20, 30, 255));
}

TEST(LasReader, FieldsZeroForEveryPointAreNotAttributes)
{
    LasTestFile las;
    // Format 3 does have colour fields, so the missing colour array below follows from the values
    // and not from the record layout.
    las.format = 3;
    las.points.resize(2);
    las.points[1].x = 100;
    PointSetResult r = readPointSet(writeLas("zeros.las", las.bytes()));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_FALSE(r.colours.valid());
    EXPECT_FALSE(r.intensities.valid());
    EXPECT_FALSE(r.classifications.valid());
}

TEST(LasReader, MillimetreScaleFarFromZeroKeepsEveryMillimetre)
{
    // 1 mm steps over a kilometre at x 500,000, y 4,000,000: float offsets
    // from the origin keep them; plain floats would round to 0.25-0.5 m.
    LasTestFile las;
    las.minor = 4;
    las.format = 6;
    las.scale[0] = las.scale[1] = las.scale[2] = 0.001;
    las.offset[0] = 500000; las.offset[1] = 4000000; las.offset[2] = 0;
    for (int i = 0; i <= 1000; ++i)
    {
        LasTestPoint p;
        // The added i % 7 makes the x steps uneven, 1000 units mostly and 993 where it wraps, so a
        // constant drift cannot pass for the right result. The last x is 999006 units, 500999.006.
        p.x = i * 999 + (i % 7);
        p.y = i * 997;
        p.z = 250000 + i;
        las.points.push_back(p);
    }
    PointSetResult r = readPointSet(writeLas("millimetre.las", las.bytes()));
    ASSERT_TRUE(r.ok()) << r.error;
    // The first point sits at 500000, 4000000 and 250. The first two are whole thousands and are
    // kept as the origin; 250 is below 1000, so z keeps 0.
    EXPECT_EQ(r.origin, osg::Vec3d(500000, 4000000, 0));
    for (size_t i = 0; i < las.points.size(); ++i)
    {
        const LasTestPoint& p = las.points[i];
        const osg::Vec3d got = absolute(r, i);
        // Offsets here stay below 1024, where floats lie at most about 0.00006 apart, so rounding
        // costs around 0.00003. The tolerance leaves room for that and is still a tenth of a
        // millimetre.
        ASSERT_NEAR(got.x(), 500000 + p.x * 0.001, 1e-4) << i;
        ASSERT_NEAR(got.y(), 4000000 + p.y * 0.001, 1e-4) << i;
        ASSERT_NEAR(got.z(), p.z * 0.001, 1e-4) << i;
    }
}

// A file description with one thing wrong and the exact complaint expected. A truncateTo of 0
// means the file is written whole.
struct BadLas
{
    const char* name;
    LasTestFile file;
    std::string message;  // what follows "<path>: "
    size_t truncateTo = 0;
};

// Each case starts again from the same good file, version 1.2 with a 227-byte header and three
// records of 20 bytes, 287 bytes in all. The numbers in the messages follow from those sizes, so
// changing threePoints() or the defaults of LasTestFile changes them too.
std::vector<BadLas> badCases()
{
    LasTestFile good;
    good.points = threePoints();
    std::vector<BadLas> cases;
    auto add = [&](const char* name, LasTestFile f, const std::string& message, size_t truncateTo = 0) {
        cases.push_back({name, f, message, truncateTo});
    };
    LasTestFile f = good;
    add("truncated_header", f, "file ends inside the LAS header (100 of at least 227 bytes; truncated?)", 100);
    // Three records need 60 bytes; cutting at 227 + 59 leaves the last one a single byte short,
    // the tightest case of the check.
    add("truncated_points", f, "header declares 3 points of 20 bytes but only 59 bytes follow the offset to point data (truncated?)",
        227 + 59);
    f = good; f.legacyCount = 4000000000ll;
    add("lying_count", f, "header declares 4000000000 points of 20 bytes but only 60 bytes follow the offset to point data (truncated?)");
    // 2^62 points of 30 bytes come to 7.5 times 2^64, a product that does not fit in 64 bits. The
    // 90 bytes in the message are the three records really written.
    f = good; f.minor = 4; f.format = 6; f.count64 = 1ll << 62;
    add("lying_count64", f, "header declares 4611686018427387904 points of 30 bytes but only 90 bytes follow the offset to point data (truncated?)");
    f = good; f.minor = 4; f.format = 6; f.count64 = 0;
    add("no_points", f, "LAS file declares no points");
    f = good; f.headerSize = 200;
    add("small_header", f, "byte 94: LAS 1.2 header size 200 is below the 227 bytes of its fields");
    f = good; f.minor = 4; f.headerSize = 235;
    add("small_header14", f, "byte 94: LAS 1.4 header size 235 is below the 375 bytes of its fields");
    f = good; f.headerSize = 60000;
    add("huge_header", f, "byte 94: header size 60000 is beyond the end of the file (287 bytes; truncated?)");
    f = good; f.pointOffset = 100;
    add("offset_in_header", f, "byte 96: offset to point data 100 lies inside the header");
    f = good; f.pointOffset = 1u << 31;
    add("offset_beyond", f, "byte 96: offset to point data 2147483648 is beyond the end of the file (truncated?)");
    // The record length is set generously so that the complaint is about the format number at byte
    // 104 and not about the length at byte 105.
    f = good; f.format = 11; f.recordLength = 80;
    add("format_11", f, "byte 104: LAS point format 11 is not defined (0 to 10 are)");
    f = good; f.formatFlags = 0x80;
    add("laz_bits", f, "byte 104: the point format marks compressed points, but no \"laszip encoded\" record says how they are coded");
    f = good; f.minor = 5;
    add("version_15", f, "LAS version 1.5 is not read (1.0 to 1.4 are)");
    f = good; f.scale[1] = 0.0;
    add("zero_scale", f, "byte 139: the y scale or offset is zero, NaN or infinite");
    // This scale is finite and not zero, so the header passes and the failure comes from a point.
    // Point 1 is one unit from point 0 in x, which is 1e300 and far beyond the float limit of
    // about 3.4e38. Its record starts at 227 + 20 = 247.
    f = good; f.scale[0] = 1e300;
    add("huge_scale", f, "byte 247: point 1 lies beyond single precision from the origin");
    return cases;
}

void PrintTo(const BadLas& c, std::ostream* os) { *os << c.name; }

class LasBadFile : public ::testing::TestWithParam<BadLas> {};

// The whole message is compared, path included, and a failed read must leave no vertices behind,
// so callers cannot mistake a partial result for a point set.
TEST_P(LasBadFile, FailsWithOneClearLine)
{
    const BadLas& c = GetParam();
    std::string bytes = c.file.bytes();
    if (c.truncateTo) bytes.resize(c.truncateTo);
    const std::string path = writeLas(std::string(c.name) + ".las", bytes);
    PointSetResult r = readPointSet(path);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.vertices.valid());
    EXPECT_EQ(r.error, path + ": " + c.message);
}

INSTANTIATE_TEST_SUITE_P(Headers, LasBadFile, ::testing::ValuesIn(badCases()),
                         yarlo_test::CaseName());

// Every format's record holds its fields and may hold more: a record of
// exactly the fields reads, one a byte shorter is refused before anything is
// reserved, naming the length the format needs.
class LasRecordLength : public ::testing::TestWithParam<unsigned int> {};

TEST_P(LasRecordLength, TheFormatsFieldsAreTheShortestRecord)
{
    const unsigned int format = GetParam();
    LasTestFile las;
    // Formats 6 to 10 came with LAS 1.4, so they are written under that version; the older ones
    // use 1.2.
    las.minor = format >= 6 ? 4 : 2;
    las.format = format;
    las.points = threePoints();
    const unsigned int length = LasTestFile::minRecordLength(format);
    const std::string name = "record_f" + std::to_string(format);
    PointSetResult fits = readPointSet(writeLas(name + ".las", las.bytes()));
    EXPECT_TRUE(fits.ok()) << fits.error;
    // The check above does not stop the test, so the array may be null here; the conditional turns
    // that into a count of 0 instead of a crash.
    EXPECT_EQ(fits.vertices.valid() ? fits.vertices->size() : 0u, 3u);

    las.recordLength = length - 1;
    const std::string path = writeLas(name + "_short.las", las.bytes());
    PointSetResult r = readPointSet(path);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.vertices.valid());
    EXPECT_EQ(r.error, path + ": byte 105: record length " + std::to_string(length - 1) + " is below the " + std::to_string(length) +
                           " bytes of point format " + std::to_string(format));
}

// The end of Range is exclusive, so this runs formats 0 to 10.
INSTANTIATE_TEST_SUITE_P(AllFormats, LasRecordLength, ::testing::Range(0u, 11u),
                         [](const ::testing::TestParamInfo<unsigned int>& info) { return "format" + std::to_string(info.param); });

TEST(LasReader, TheContentNotTheNameDecidesWhatIsRead)
{
    LasTestFile las;
    las.points = threePoints();
    // Plain records under a compressed file's name are read as they are.
    const std::string laz = writeLas("named.laz", las.bytes());
    const PointSetResult r = readPointSet(laz);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.vertices->size(), 3u);
    // The opposite case: a .las name over plain text is refused because the first four bytes are
    // not the signature.
    const std::string text = writeLas("text.las", "x y z\n1 2 3\n");
    EXPECT_EQ(readPointSet(text).error, text + ": not a LAS file (it does not start with 'LASF')");
}

} // namespace

namespace {

// A scale holds a value if a whole number of steps gives it back as closely as its float can tell.
// For 0.5, 1.25 and 999.75 a step of 0.1 misses 1.25 and 0.01 reaches all three. The result is
// compared exactly, so it must be the same double as the literal in the table.
TEST(LasScale, CoarsestPowerOfTenThatHoldsEveryPoint)
{
    struct Case { std::vector<float> values; double scale; };
    const Case cases[] = {
        {{0.0f, 1.0f, 250.0f, -7.0f}, 1.0},
        {{0.5f, 1.25f, 999.75f}, 0.01},
        {{987.579f, 12.5f, 0.001f, 999.999f}, 0.001},       // a 1 mm survey over a kilometre
        {{0.1234567f, 3.3f}, 1e-7},                         // nothing coarser holds it: float precision decides
        {{123456.789f, 0.5f}, 0.01},                        // float spacing there is 0.0078: finer is noise
        {{3e9f, 1.0f}, 100.0},                              // float spacing there is 256
        {{0.0f}, 1.0},
        // Far offsets: as coarse as their float spacing, never clamped to a fixed range.
        {{1e20f, 1.0f}, 1e12},
        {{-3e25f}, 1e18},
        {{1e30f, -3e25f}, 1e22},
        {{3e38f, -1.0f}, 1e31},                             // the largest floats still fit a record
        {{1e-30f, 3e-31f}, 1e-31},                          // tiny offsets keep their digits
        {{HUGE_VALF, 1.0f}, 1.0},                           // nothing holds infinity: the writer refuses it
    };
    for (const Case& c : cases)
    {
        osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
        // The values go into x alone, the axis passed to chooseLasScale() as 0.
        for (float v : c.values) vertices->push_back(osg::Vec3(v, 0, 0));
        EXPECT_EQ(yarlo_tool::chooseLasScale(*vertices, 0), c.scale) << c.values.front();
    }
}

// No LAS holds NaN or an infinity: the first point with one is named and
// nothing is written (the tool then leaves the old file in place).
TEST(LasWriter, RefusesTheFirstPointThatIsNotFinite)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = HUGE_VALF;
    struct Case { std::vector<osg::Vec3> vertices; osg::Vec3d origin; std::string refusal; };
    // The fourth case has two bad points: point 1 is named although point 2 fails on an earlier
    // axis, so the search goes point by point and then through x, y, z. It also shows that a
    // negative NaN is reported as plain "nan". The last case is the one that must succeed.
    const Case cases[] = {
        {{{0, 0, 0}, {nan, 1, 1}, {2, 2, 2}}, {}, "point 1 of 3 has x = nan, which no LAS file can hold"},
        {{{0, 0, 0}, {1, 1, 1}, {2, inf, 2}}, {}, "point 2 of 3 has y = inf, which no LAS file can hold"},
        {{{0, 0, -inf}, {1, 1, 1}}, {}, "point 0 of 2 has z = -inf, which no LAS file can hold"},
        {{{0, 0, 0}, {1, 1, -nan}, {nan, inf, 2}}, {}, "point 1 of 3 has z = nan, which no LAS file can hold"},
        {{{0, 0, 0}, {1, 2, 3}}, {}, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.refusal);
        osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array(c.vertices.begin(), c.vertices.end());
        yarlo_tool::PointSetSource points;
        points.vertices = vertices.get();
        points.origin = c.origin;
        std::ostringstream out;
        // Starts out non-empty so that the successful case proves the writer clears the text and
        // does not merely leave it alone.
        std::string refusal = "left from before";
        const bool written = yarlo_tool::writePointSet(points, yarlo_tool::PointFileFormat::LAS, out, false, refusal);
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_EQ(written, c.refusal.empty());
        // A refusal must come before the first byte reaches the stream. A success is a 375-byte
        // LAS 1.4 header plus 30 bytes a point, 435 bytes for the two points here.
        if (!written) EXPECT_TRUE(out.str().empty()) << out.str().size() << " bytes written";
        else EXPECT_EQ(out.str().size(), 375u + 30u * c.vertices.size());
    }
}

} // namespace
