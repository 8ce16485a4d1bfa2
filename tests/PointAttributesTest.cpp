// A tree's origin and point attributes: stored in the text beside the
// vertices, read back exactly, skipped by readers that do not know them, and
// applied by the scene in double precision.
#include "IOTestSupport.h"
#include "TestSupport.h"
#include "support/ReadComparison.h"

#include <yarlo/multiresolution/ClusterCloud>
#include <yarlo/multiresolution/PointAttributes>

#include <osg/MatrixTransform>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using yarlo::multiresolution::PointAttributes;
using yarlo::multiresolution::placeAtOrigin;
using namespace yarlo_test;

namespace {

// Takes cluster trees that carry an origin and point attributes through the text and binary
// encodings and through the scene builder, and checks what comes back. Two fixtures feed the
// tests: attributedExample puts an origin and three arrays on the worked example, and
// surveyExample adds the survey fields on top. The tests write a tree, in some cases edit the
// written text or bytes, read the result and compare it with the fixture. The edits and layout
// checks search for literal pieces of the written form, so a change to fixture values or to the
// writer's format has to be carried into those strings as well.
typedef osgDB::ReaderWriter::ReadResult ReadResult;

/// The worked example with an origin far from zero and every attribute.
osg::ref_ptr<Cluster> attributedExample()
{
    // The worked example has three vertices, so each array below needs exactly three entries, in
    // vertex order.
    osg::ref_ptr<Cluster> tree = workedExample();
    osg::ref_ptr<PointAttributes> attributes = new PointAttributes;
    // Floats near four million are 0.25 apart, so 4000000.1 kept in single precision would come
    // back as 4000000.0. The value therefore shows whether doubles are kept all the way.
    attributes->setOrigin(osg::Vec3d(500000.125, 4000000.1, -0.3));
    osg::ref_ptr<osg::Vec4ubArray> colours = new osg::Vec4ubArray;
    // Alpha is 255 throughout because the text holds only red, green and blue, as six hex digits.
    // Another alpha could not come back, and the comparison of whole colours would fail.
    colours->push_back(osg::Vec4ub(255, 0, 128, 255));
    colours->push_back(osg::Vec4ub(1, 2, 3, 255));
    colours->push_back(osg::Vec4ub(0, 0, 0, 255));
    attributes->setColours(colours.get());
    osg::ref_ptr<osg::UShortArray> intensities = new osg::UShortArray;
    // 0 and 65535 are the ends of the 16-bit range, so a reader that went through a signed or
    // narrower type would be noticed.
    for (unsigned short v : {0, 65535, 7}) intensities->push_back(v);
    attributes->setIntensities(intensities.get());
    osg::ref_ptr<osg::UByteArray> classes = new osg::UByteArray;
    for (unsigned char v : {2, 255, 31}) classes->push_back(v);
    attributes->setClassifications(classes.get());
    tree->setPointAttributes(attributes.get());
    return tree;
}

// The fatal assertions leave only this helper, not the test that calls it. The expected side is
// dereferenced unchecked, so it must hold all three arrays; fields beyond the origin and these
// arrays are not compared.
void expectSameAttributes(const PointAttributes& expected, const PointAttributes* actual)
{
    ASSERT_NE(actual, nullptr);
    // Bitwise: the origin is written in the shortest form that reads back exactly.
    EXPECT_EQ(expected.getOrigin(), actual->getOrigin());
    ASSERT_TRUE(actual->getColours() && actual->getIntensities() && actual->getClassifications());
    EXPECT_EQ(expected.getColours()->asVector(), actual->getColours()->asVector());
    EXPECT_EQ(expected.getIntensities()->asVector(), actual->getIntensities()->asVector());
    EXPECT_EQ(expected.getClassifications()->asVector(), actual->getClassifications()->asVector());
}

TEST(PointAttributes, RoundTripThroughTextAndFile)
{
    osg::ref_ptr<Cluster> tree = attributedExample();
    const std::string text = writeToString(*tree);
    // The three searches pin the layout itself: two spaces before the keyword, the entry count,
    // and four spaces before the values. The colour (255, 0, 128) has to appear as ff0080.
    EXPECT_NE(text.find("  Origin 500000.125 4000000.1 -0.3\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  PointColours 3 {\n    ff0080 010203 000000\n  }\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  PointIntensities 3 {\n    0 65535 7\n  }\n"), std::string::npos) << text;
    osg::ref_ptr<Cluster> back = readFromString(text);
    ASSERT_TRUE(back.valid());
    expectSameTree(*tree, *back);
    expectSameAttributes(*tree->getPointAttributes(), back->getPointAttributes());
    // Writing the tree just read must give the same text again, which also catches differences
    // that the two comparisons above do not look at.
    EXPECT_EQ(writeToString(*back), text);

    const std::string path = std::string(YARLO_TEST_OUTPUT_DIR) + "/attributes.cluster";
    // The file goes through the "compact" option, so the attributes are also checked in a second
    // form of the text. The directory in the path must exist and be writable.
    osg::ref_ptr<osgDB::Options> compact = new osgDB::Options("compact");
    ASSERT_TRUE(clusterReaderWriter().writeObject(*tree, path, compact.get()).success());
    ReadResult fromFile = clusterReaderWriter().readObject(path, 0);
    ASSERT_EQ(fromFile.status(), ReadResult::FILE_LOADED) << fromFile.message();
    // The cast is unchecked and relies on the status asserted above. The result object keeps the
    // tree alive while the raw pointer is in use.
    expectSameAttributes(*tree->getPointAttributes(), static_cast<Cluster*>(fromFile.getObject())->getPointAttributes());
}

TEST(PointAttributes, ReadersThatDoNotKnowTheFieldsSkipThem)
{
    // What a reader without these fields sees: unknown words, numbers and
    // blocks, which the format skips. Renamed, they must leave the tree as it is.
    std::string text = writeToString(*attributedExample());
    for (const char* keyword : {"Origin", "PointColours", "PointIntensities", "PointClassifications"})
    {
        // Finds the first occurrence only, so a keyword must not turn up earlier in the text as
        // part of something else.
        const size_t at = text.find(keyword);
        ASSERT_NE(at, std::string::npos) << keyword;
        // "Origin" becomes "FutureOrigin" while its values stay, so the reader has to skip both a
        // bare line of numbers and whole blocks in braces.
        text.insert(at, "Future");
    }
    osg::ref_ptr<Cluster> back = readFromString(text);
    ASSERT_TRUE(back.valid());
    expectSameTree(*workedExample(), *back);
    // Skipped fields must not leave an empty attributes object behind: the pointer stays null, as
    // for a tree that never had any.
    EXPECT_EQ(back->getPointAttributes(), nullptr);
}

TEST(PointAttributes, BlocksThatDoNotMatchTheVerticesAreRefused)
{
    struct Case { const char* from; const char* to; const char* message; };
    // Each case makes one replacement in otherwise good text. The second and third keep three
    // words but spoil the middle one: 01020x is no hex colour and 65536 is one above the 16-bit
    // limit. The spoilt entry is not counted and the other two are, hence "2 entries for 3
    // vertices".
    const Case cases[] = {
        {"ff0080 010203 000000", "ff0080 010203", "PointColours holds 2 entries for 3 vertices"},
        {"ff0080 010203 000000", "ff0080 01020x 000000", "PointColours holds 2 entries for 3 vertices"},
        {"0 65535 7", "0 65536 7", "PointIntensities holds 2 entries for 3 vertices"},
        {"2 255 31", "2 255 31 4", "PointClassifications holds 4 entries for 3 vertices"},
    };
    const std::string text = writeToString(*attributedExample());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.to);
        std::string broken = text;
        const size_t at = broken.find(c.from);
        ASSERT_NE(at, std::string::npos);
        broken.replace(at, std::string(c.from).size(), c.to);
        // The tree's text itself is passed as the file name, and the ".scluster" ending tells the
        // reader to take it as content.
        ReadResult r = clusterReaderWriter().readObject(broken + ".scluster", 0);
        EXPECT_EQ(r.status(), ReadResult::ERROR_IN_READING_FILE);
        EXPECT_NE(r.message().find(c.message), std::string::npos) << r.message();
    }
}

TEST(PointAttributes, ArraysOfAnotherSizeAreNotWritten)
{
    osg::ref_ptr<Cluster> tree = attributedExample();
    // The getter hands out the tree's own array, so this leaves two colours for three vertices in
    // the tree that is written next.
    tree->getPointAttributes()->getColours()->pop_back();
    // Must be in place before the write, since the warning is raised while writing.
    NotifyCapture capture(osg::WARN);
    const std::string text = writeToString(*tree);
    EXPECT_EQ(text.find("PointColours"), std::string::npos);
    // Exactly one warning: the two arrays that still fit must not be complained about.
    ASSERT_EQ(capture.texts(osg::WARN).size(), 1u);
    osg::ref_ptr<Cluster> back = readFromString(text);
    ASSERT_TRUE(back.valid() && back->getPointAttributes());
    // Only the array that does not fit is left out. The other attributes are written and read as
    // usual.
    EXPECT_EQ(back->getPointAttributes()->getColours(), nullptr);
    EXPECT_TRUE(back->getPointAttributes()->getIntensities());
}

TEST(PointAttributes, SceneIsPlacedAtTheOriginInDoublePrecision)
{
    osg::ref_ptr<Cluster> tree = attributedExample();
    osg::ref_ptr<osg::Group> scene = new osg::Group;
    osg::ref_ptr<osg::Node> placed = placeAtOrigin(*tree, scene.get());
    // Gives null when the scene comes back without a transform around it, which the assertion
    // below turns into a clear failure.
    osg::MatrixTransform* transform = dynamic_cast<osg::MatrixTransform*>(placed.get());
    ASSERT_NE(transform, nullptr);
    ASSERT_EQ(transform->getNumChildren(), 1u);
    EXPECT_EQ(transform->getChild(0), scene.get());
    // Exact equality holds only while the matrix stores doubles, since 4000000.1 has no float that
    // equals it.
    EXPECT_EQ(transform->getMatrix().getTrans(), tree->getPointAttributes()->getOrigin());

    // A default Vec3d is zero, and a zero origin counts as none: the scene itself is returned,
    // with no identity transform around it.
    tree->getPointAttributes()->setOrigin(osg::Vec3d());
    EXPECT_EQ(placeAtOrigin(*tree, scene.get()).get(), scene.get());
    // A tree without an attributes object takes the same way out as one with a zero origin.
    EXPECT_EQ(placeAtOrigin(*workedExample(), scene.get()).get(), scene.get());
    // The origin is still zero at this point, so this is the null scene of a tree with nothing to
    // apply.
    EXPECT_EQ(placeAtOrigin(*tree, nullptr).get(), nullptr);
}

// A record's user bytes are a field of the points: the toolkit's own user
// data of the object, which its writers save, stays apart from them.
TEST(PointAttributes, UserBytesAreNotTheToolkitsUserData)
{
    osg::ref_ptr<PointAttributes> a = new PointAttributes;
    a->setUserBytes(new osg::UByteArray(3));
    // Asking through the base class gives the answer that code knowing only osg::Object would get,
    // such as a general writer.
    const osg::Object& object = *a;
    EXPECT_EQ(object.getUserData(), nullptr);
    osg::ref_ptr<osg::Referenced> mine = new osg::Referenced;
    // Set after the bytes, so a shared slot would show up here as the bytes being replaced.
    a->setUserData(mine.get());
    EXPECT_EQ(object.getUserData(), mine.get());
    ASSERT_NE(a->getUserBytes(), nullptr);
    EXPECT_EQ(a->getUserBytes()->size(), 3u);
}

TEST(PointAttributes, PermuteMovesEveryArrayAlike)
{
    osg::ref_ptr<Cluster> tree = attributedExample();
    PointAttributes& a = *tree->getPointAttributes();
    // Entry i moves to position list[i]: old 0 goes to 2, old 1 to 0 and old 2 to 1. That is why
    // the first colour is looked for at index 2 and the last class, 31, at index 1.
    a.permute({2, 0, 1});
    EXPECT_EQ((*a.getColours())[2], osg::Vec4ub(255, 0, 128, 255));
    EXPECT_EQ((*a.getColours())[0], osg::Vec4ub(1, 2, 3, 255));
    EXPECT_EQ((*a.getIntensities())[2], 0);
    EXPECT_EQ((*a.getIntensities())[0], 65535);
    EXPECT_EQ((*a.getClassifications())[1], 31);

    // Lists that are no permutation (out of range, a target twice) change nothing.
    const osg::ref_ptr<Cluster> before = attributedExample();
    // For three entries the valid targets are 0 to 2, so the 3 in the first list is out of range.
    // The second list names target 0 twice and would lose an entry.
    for (const std::vector<unsigned int>& bad : {std::vector<unsigned int>{0, 1, 3}, std::vector<unsigned int>{0, 0, 1}})
    {
        ScopedNotifyLevel quiet(osg::FATAL);
        // Undoes {2, 0, 1}: what now sits at 0, 1 and 2 goes to 1, 2 and 0. The bad list is then
        // applied to the original order, so the arrays can be compared with a fresh example.
        a.permute({1, 2, 0}); // back to the original order
        a.permute(bad);
        EXPECT_EQ(a.getColours()->asVector(), before->getPointAttributes()->getColours()->asVector());
        EXPECT_EQ(a.getIntensities()->asVector(), before->getPointAttributes()->getIntensities()->asVector());
        // Puts the permuted order back, because the next round starts by undoing it.
        a.permute({2, 0, 1});
    }
}

} // namespace

namespace {

osgDB::ReaderWriter& binaryReaderWriter()
{
    // Called for its effect, not its result: the registry is asked for the extension only after
    // this call has done its setup.
    clusterReaderWriter();
    osgDB::ReaderWriter* rw = osgDB::Registry::instance()->getReaderWriterForExtension("clusterb");
    // An exception fails the test that asked with a readable reason, where returning a reference
    // through a null pointer would be undefined.
    if (!rw) throw std::runtime_error("no reader/writer for \"clusterb\"");
    return *rw;
}

std::string binaryBytes(const Cluster& tree)
{
    std::ostringstream out;
    osg::ref_ptr<osgDB::Options> binary = new osgDB::Options("binary");
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. After a failed write the caller gets whatever bytes were produced.
    EXPECT_TRUE(binaryReaderWriter().writeObject(tree, out, binary.get()).success());
    return out.str();
}

// Copies the value out with memcpy because the offset need not be aligned for T. The bytes are
// taken in the host's order and the offset is not checked, so the caller must make sure that
// offset + sizeof(T) lies within the string.
template<typename T>
T at(const std::string& bytes, size_t offset)
{
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof(T));
    return v;
}

TEST(PointAttributes, RoundTripThroughTheBinaryEncodingAsOptionalSections)
{
    osg::ref_ptr<Cluster> tree = attributedExample();
    const std::string bytes = binaryBytes(*tree);
    std::istringstream in(bytes);
    ReadResult r = binaryReaderWriter().readObject(in, 0);
    ASSERT_EQ(r.status(), ReadResult::FILE_LOADED) << r.message();
    // The pointer borrows from the read result, which has to outlive the comparisons below.
    Cluster* back = dynamic_cast<Cluster*>(r.getObject());
    ASSERT_NE(back, nullptr);
    expectSameTree(*tree, *back);
    expectSameAttributes(*tree->getPointAttributes(), back->getPointAttributes());

    // Every attribute section is optional, so a reader that does not know
    // them checks and drops them.
    ASSERT_GT(bytes.size(), 64u);
    // char may be signed, in which case 0x89 would compare as a negative number without the cast.
    ASSERT_EQ(static_cast<unsigned char>(bytes[0]), 0x89);
    // The header gives its own size at byte 12 and the number of sections at byte 20. The section
    // table follows the header, 32 bytes an entry: kind at 0, a flag at 4 that is zero for
    // optional sections, and the section's size at 16.
    const uint32_t headerSize = at<uint32_t>(bytes, 12), sections = at<uint32_t>(bytes, 20);
    // Keeps the table reads below inside the string. The size_t factor makes the product wider
    // than 32 bits on 64-bit platforms.
    ASSERT_LE(headerSize + 32 * size_t(sections), bytes.size());
    std::vector<uint32_t> optional;
    for (uint32_t i = 0; i < sections; ++i)
        if (at<uint32_t>(bytes, headerSize + 32 * i + 4) == 0) optional.push_back(at<uint32_t>(bytes, headerSize + 32 * i));
    // Four optional kinds, for the origin and the three arrays. The order counts too, since the
    // list is collected in table order.
    EXPECT_EQ(optional, (std::vector<uint32_t>{4, 5, 6, 7}));

    // A section of the wrong size for the vertices is refused, not read past.
    std::string cut = bytes;
    for (uint32_t i = 0; i < sections; ++i)
        if (at<uint32_t>(bytes, headerSize + 32 * i) == 5)
        {
            // Two colours of three bytes each, where three vertices need 9 bytes.
            const uint64_t two = 6;
            // Only the size in the table changes and the section's bytes stay where they are, so
            // the reader has to notice the mismatch from the table.
            std::memcpy(&cut[headerSize + 32 * i + 16], &two, 8);
        }
    std::istringstream damaged(cut);
    EXPECT_EQ(binaryReaderWriter().readObject(damaged, 0).status(), ReadResult::ERROR_IN_READING_FILE);
}

TEST(PointAttributes, ColoursCostUnderEightBytesAPointInTextAndThreeInBinary)
{
    osg::ref_ptr<Cluster> tree = balancedTree(10000);
    // Sizes without attributes, taken first so that the differences below hold only what the
    // colours add.
    const size_t plainText = writeToString(*tree).size(), plainBinary = binaryBytes(*tree).size();
    osg::ref_ptr<PointAttributes> attributes = new PointAttributes;
    attributes->setColours(new osg::Vec4ubArray(10000));
    tree->setPointAttributes(attributes.get());
    // Six hex digits and a separator make 7 bytes a colour, or 70000 here, which leaves 10000 for
    // the keyword, braces and indentation. The subtraction is unsigned: a text that shrank would
    // wrap to a huge number and fail.
    EXPECT_LE(writeToString(*tree).size() - plainText, 8 * 10000u);
    // Three bytes a point, plus one table entry and the alignment.
    EXPECT_LE(binaryBytes(*tree).size() - plainBinary, 3 * 10000u + 32 + 8);
}

TEST(PointAttributes, ReadNodeDrawsTheColoursAtTheOrigin)
{
    osg::ref_ptr<Cluster> tree = attributedExample();
    const std::string text = writeToString(*tree);
    osgDB::ReaderWriter::ReadResult r = clusterReaderWriter().readNode(text + ".scluster", 0);
    ASSERT_TRUE(r.validNode()) << r.message();
    osg::MatrixTransform* placed = dynamic_cast<osg::MatrixTransform*>(r.getNode());
    ASSERT_NE(placed, nullptr);
    EXPECT_EQ(placed->getMatrix().getTrans(), tree->getPointAttributes()->getOrigin());
    // The cloud must be the transform's direct child; a node added in between would make this cast
    // give null.
    yarlo::multiresolution::ClusterCloud* cloud = dynamic_cast<yarlo::multiresolution::ClusterCloud*>(placed->getChild(0));
    ASSERT_NE(cloud, nullptr);
    const osg::Vec4ubArray* colours = dynamic_cast<const osg::Vec4ubArray*>(cloud->getGeometry()->getColorArray());
    ASSERT_NE(colours, nullptr);
    EXPECT_EQ(colours->asVector(), tree->getPointAttributes()->getColours()->asVector());
    // With an overall binding only the first colour would be used, although the array itself would
    // still compare equal.
    EXPECT_EQ(cloud->getGeometry()->getColorArray()->getBinding(), osg::Array::BIND_PER_VERTEX);

    // Without an origin the cloud itself, as before.
    osgDB::ReaderWriter::ReadResult plain = clusterReaderWriter().readNode(writeToString(*workedExample()) + ".scluster", 0);
    // The cast also gives null when the read fails, so this covers success as well as the missing
    // transform.
    EXPECT_NE(dynamic_cast<yarlo::multiresolution::ClusterCloud*>(plain.getNode()), nullptr);
}

} // namespace

namespace {

TEST(PointAttributes, AnOriginThatIsNotFiniteIsNeitherWrittenNorRead)
{
    osg::ref_ptr<Cluster> tree = attributedExample();
    // One component that is not a number is enough to make the whole origin unusable; the other
    // two are finite.
    tree->getPointAttributes()->setOrigin(osg::Vec3d(std::nan(""), 0, 1));
    NotifyCapture capture(osg::WARN);
    const std::string text = writeToString(*tree);
    EXPECT_EQ(text.find("Origin"), std::string::npos);
    std::istringstream binary(binaryBytes(*tree));
    ReadResult fromBinary = binaryReaderWriter().readObject(binary, 0);
    ASSERT_EQ(fromBinary.status(), ReadResult::FILE_LOADED) << fromBinary.message();
    EXPECT_FALSE(static_cast<Cluster*>(fromBinary.getObject())->getPointAttributes()->hasOrigin());
    // One warning from the text writer and one from the binary writer. Reading the binary back
    // must not add a third.
    EXPECT_EQ(capture.texts(osg::WARN).size(), 2u);

    // Given in a file, it is no origin: the tree reads with its vertices as they are.
    std::string crafted = writeToString(*attributedExample());
    const size_t at = crafted.find("Origin 500000.125");
    ASSERT_NE(at, std::string::npos);
    // Only the first of the three numbers is replaced, so the line keeps its form and the infinity
    // alone decides.
    crafted.replace(at, std::string("Origin 500000.125").size(), "Origin inf");
    osg::ref_ptr<Cluster> back = readFromString(crafted);
    ASSERT_TRUE(back.valid() && back->getPointAttributes());
    EXPECT_FALSE(back->getPointAttributes()->hasOrigin());
    // The bad origin is dropped by itself, and the arrays beside it still arrive.
    EXPECT_TRUE(back->getPointAttributes()->getColours());
}

} // namespace

namespace {

/// The attributed example with everything a LAS survey adds, at the edges of
/// each field's range: a NaN, a negative zero and a subnormal GPS time, the
/// extreme scan angles, an empty record and every byte value in the records.
osg::ref_ptr<Cluster> surveyExample()
{
    osg::ref_ptr<Cluster> tree = attributedExample();
    PointAttributes* a = tree->getPointAttributes();
    a->setLasGrid(osg::Vec3d(0.001, 0.01, 1e-7), osg::Vec3d(500000, 4000000.25, -100));
    PointAttributes::CoordinateSystem crs(3);
    crs[0].recordId = 34735;
    // Covers all 256 byte values and starts with a zero byte, so code that treated the data as a C
    // string would see it as empty.
    for (int b = 0; b < 256; ++b) crs[0].data.push_back(static_cast<char>(b));
    crs[1].recordId = 34737;
    crs[2].recordId = 2112;
    crs[2].data = "PROJCS[\"WGS 84 / UTM zone 54N\"]";
    a->setCoordinateSystem(crs);
    osg::ref_ptr<osg::DoubleArray> times = new osg::DoubleArray;
    // Values that lose their identity easily: NaN is unequal to itself, -0.0 equals 0.0 although
    // its sign bit differs, and 4.9e-324 rounds to the smallest positive double.
    for (double t : {std::nan(""), -0.0, 4.9e-324}) times->push_back(t);
    a->setGpsTimes(times.get());
    osg::ref_ptr<osg::UShortArray> sources = new osg::UShortArray;
    for (unsigned short v : {1, 65535, 0}) sources->push_back(v);
    a->setPointSourceIds(sources.get());
    osg::ref_ptr<osg::UByteArray> returns = new osg::UByteArray;
    for (unsigned char v : {0x11, 0xff, 0x21}) returns->push_back(v);
    a->setReturns(returns.get());
    osg::ref_ptr<osg::ShortArray> angles = new osg::ShortArray;
    for (short v : {-32768, 32767, -1}) angles->push_back(v);
    a->setScanAngles(angles.get());
    osg::ref_ptr<osg::UByteArray> user = new osg::UByteArray;
    for (unsigned char v : {0, 9, 255}) user->push_back(v);
    a->setUserBytes(user.get());
    osg::ref_ptr<osg::UByteArray> flags = new osg::UByteArray;
    for (unsigned char v : {0x80, 0x31, 0}) flags->push_back(v);
    a->setScanFlags(flags.get());
    osg::ref_ptr<osg::UShortArray> nir = new osg::UShortArray;
    for (unsigned short v : {65535, 0, 300}) nir->push_back(v);
    a->setNearInfrared(nir.get());
    return tree;
}

TEST(PointAttributes, SurveyFieldsReadBackBitForBitInEveryEncodingAndReader)
{
    osg::ref_ptr<Cluster> tree = surveyExample();
    const std::string text = writeToString(*tree);
    // Scales come first, then offsets, each number in its shortest exact form: 500000 becomes
    // 5e+05, one character less.
    EXPECT_NE(text.find("  LasGrid 0.001 0.01 1e-07 5e+05 4000000.25 -100\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  CoordinateSystem 3 {\n    34735:000102"), std::string::npos) << text;
    EXPECT_NE(text.find("    34737:\n"), std::string::npos) << text;
    // 4.9e-324 and 5e-324 name the same double, so the shorter spelling still reads back bit for
    // bit.
    EXPECT_NE(text.find("  PointGpsTimes 3 {\n    nan -0 5e-324\n  }\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  PointScanAngles 3 {\n    -32768 32767 -1\n  }\n"), std::string::npos) << text;
    // The direct reader takes the fields itself, and gives what the toolkit's path gives.
    bool direct = false;
    // An empty string means that the two ways of reading agree. The flag matters as much: were the
    // direct reader to step aside, the agreement would say nothing about it.
    EXPECT_EQ(readDifference(clusterReaderWriter(), text, &direct), "");
    EXPECT_TRUE(direct);
    ReadResult fromText = readTextWith(clusterReaderWriter(), text, "");
    ASSERT_EQ(fromText.status(), ReadResult::FILE_LOADED) << fromText.message();
    EXPECT_TRUE(sameAttributes(tree->getPointAttributes(), static_cast<Cluster*>(fromText.getObject())->getPointAttributes()));
    EXPECT_EQ(writeToString(*static_cast<Cluster*>(fromText.getObject())), text);

    const std::string bytes = binaryBytes(*tree);
    std::istringstream in(bytes);
    ReadResult fromBinary = binaryReaderWriter().readObject(in, 0);
    ASSERT_EQ(fromBinary.status(), ReadResult::FILE_LOADED) << fromBinary.message();
    EXPECT_TRUE(sameAttributes(tree->getPointAttributes(), static_cast<Cluster*>(fromBinary.getObject())->getPointAttributes()));
    std::vector<uint32_t> optional;
    const uint32_t sections = at<uint32_t>(bytes, 20);
    // Uses 64 as the header size, where the earlier test reads it from byte 12, so a longer header
    // would have to be followed here.
    for (uint32_t i = 0; i < sections; ++i)
        if (at<uint32_t>(bytes, 64 + 32 * i + 4) == 0) optional.push_back(at<uint32_t>(bytes, 64 + 32 * i));
    // Kinds 4 to 7 as before, plus nine more: the grid, the coordinate system and the seven survey
    // arrays.
    EXPECT_EQ(optional, (std::vector<uint32_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));

}

TEST(PointAttributes, SurveyFieldsCostSeventeenBytesAPointInBinary)
{
    // 8 for GPS time, 2 point source ID, 1 returns, 2 scan angle, 1 user
    // data, 1 flags, 2 near infrared: measured as the growth from 1000 to
    // 2000 points, which the fixed table and padding do not touch.
    auto size = [](unsigned int n, bool survey) {
        osg::ref_ptr<Cluster> tree = balancedTree(n);
        // Both variants get an attributes object, so the arrays are the only difference between
        // them.
        osg::ref_ptr<PointAttributes> a = new PointAttributes;
        if (survey)
        {
            a->setGpsTimes(new osg::DoubleArray(n));
            a->setPointSourceIds(new osg::UShortArray(n));
            a->setReturns(new osg::UByteArray(n));
            a->setScanAngles(new osg::ShortArray(n));
            a->setUserBytes(new osg::UByteArray(n));
            a->setScanFlags(new osg::UByteArray(n));
            a->setNearInfrared(new osg::UShortArray(n));
        }
        tree->setPointAttributes(a.get());
        // As doubles the differences cannot wrap below zero, and sizes this small are held
        // exactly.
        return double(binaryBytes(*tree).size());
    };
    // Growth with the fields minus growth without them leaves the fields alone: 1000 more points
    // at 17 bytes make 17000. The arrays hold only zeros, so the exact match also shows that zero
    // values are stored in full.
    EXPECT_EQ((size(2000, true) - size(1000, true)) - (size(2000, false) - size(1000, false)), 17.0 * 1000);
}

TEST(PointAttributes, SurveyFieldsTheReadersCannotTakeAreRefused)
{
    const std::string text = writeToString(*surveyExample());
    struct Case
    {
        const char* from;
        const char* to;
        bool refused;   ///< else read without the field, as an unknown one
    };
    // The first four edits must fail the whole read, while the last only loses its field. The
    // fourth promises four records where the block holds three.
    const Case cases[] = {
        {"-32768 32767 -1", "-32769 32767 -1", true},    // beyond a signed 16-bit angle
        {"-32768 32767 -1", "-32768 32767 -0", true},    // not a form the writer writes
        {"34737:\n", "34737:0\n", true},                 // half a byte
        {"CoordinateSystem 3", "CoordinateSystem 4", true},
        {"LasGrid 0.001", "LasGrid 0", false},           // a scale of zero is no grid
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.to);
        std::string bad = text;
        const size_t at = bad.find(c.from);
        ASSERT_NE(at, std::string::npos);
        bad.replace(at, std::strlen(c.from), c.to);
        NotifyCapture quiet(osg::FATAL);
        // The readers have to agree on damaged text too, so that the outcome does not depend on
        // which of them takes the input.
        EXPECT_EQ(readDifference(clusterReaderWriter(), bad), "");
        ReadResult r = readTextWith(clusterReaderWriter(), bad, "");
        EXPECT_EQ(r.success(), !c.refused) << r.message();
        if (r.success())
        {
            const PointAttributes* a = static_cast<Cluster*>(r.getObject())->getPointAttributes();
            EXPECT_FALSE(a->hasLasGrid());
            // Losing the grid must not disturb its neighbours: the records still equal those of a
            // fresh example.
            EXPECT_EQ(a->getCoordinateSystem(), surveyExample()->getPointAttributes()->getCoordinateSystem());
        }
    }
}

TEST(PointAttributes, ALongCoordinateSystemRecordAcrossTheReadersBlocks)
{
    // A WKT of LAS 1.4's extended records may be longer than a block of input.
    osg::ref_ptr<Cluster> tree = surveyExample();
    // A copy, changed and then set back, so the other two records stay as the fixture made them.
    PointAttributes::CoordinateSystem crs = tree->getPointAttributes()->getCoordinateSystem();
    // Records are written as two hex digits a byte, so this one becomes a run of 1400000
    // characters without a break.
    crs[2].data.assign(700000, 'W');
    tree->getPointAttributes()->setCoordinateSystem(crs);
    const std::string text = writeToString(*tree);
    bool direct = false;
    EXPECT_EQ(readDifference(clusterReaderWriter(), text, &direct), "");
    // Without this the test could pass with the long record never having gone through the direct
    // reader.
    EXPECT_TRUE(direct);
    ReadResult r = readTextWith(clusterReaderWriter(), text, "");
    ASSERT_TRUE(r.success()) << r.message();
    EXPECT_EQ(static_cast<Cluster*>(r.getObject())->getPointAttributes()->getCoordinateSystem(), crs);
}

} // namespace
