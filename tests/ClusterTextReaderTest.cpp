// The direct text reader against its oracle, the toolkit's reader: the same
// tree, status and message for every input; which inputs the direct reader
// takes itself; truncated input; work done once per block.
#include "IOTestSupport.h"
#include "TestSupport.h"
#include "support/ReadComparison.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>


using namespace yarlo_test;
typedef osgDB::ReaderWriter::ReadResult ReadResult;

namespace {

/// Both readers give the same, with `boxLines` the box lines included;
/// returns whether the direct reader took the text.
bool expectSameRead(const std::string& text, bool boxLines = true)
{
    // Reports which route was taken, separately from whether the results agree. Callers assert or
    // count it, because a text the direct reader leaves to the toolkit compares the toolkit with
    // itself.
    bool direct = false;
    const std::string difference = readDifference(clusterReaderWriter(), text, &direct, boxLines);
    EXPECT_EQ(difference, "") << "text begins: " << text.substr(0, 300);
    return direct;
}

// The option string selects the writer's second layout. Tests read both layouts, since the two
// readers must agree on each.
std::string writeCompact(const Cluster& tree)
{
    osg::ref_ptr<osgDB::ReaderWriter::Options> compact = new osgDB::ReaderWriter::Options("compact");
    return writeToString(tree, compact.get());
}

/// A float of any kind: ordinary, tiny, huge, subnormal, zero of either sign.
float anyFloat(std::mt19937& rng)
{
    switch (rng() % 5)
    {
        // A fraction in [0, 1) scaled by a power of two from -30 to 29, with a random sign.
        case 0: return std::ldexp(float(rng() % 1000000) / 1e6f, int(rng() % 60) - 30) * (rng() % 2 ? 1.0f : -1.0f);
        case 1: return float(int(rng() % 2000001) - 1000000) / 1000.0f;
        case 2: return rng() % 2 ? FLT_TRUE_MIN * float(rng() % 100) : -0.0f;
        default:
        {
            // Taken for two of the five remainders. Arbitrary bits reach every exponent and both
            // infinities; a NaN pattern is replaced by 1.
            const unsigned int bits = rng();
            float f;
            std::memcpy(&f, &bits, sizeof(f));
            return std::isnan(f) ? 1.0f : f;
        }
    }
}

/// A random tree of up to `size` clusters over random vertices, with names that
/// need quoting and escapes, data variances, empty and repeated index lists.
osg::ref_ptr<Cluster> randomTree(unsigned int seed, unsigned int size)
{
    std::mt19937 rng(seed);
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    // At least one vertex, so the `rng() % count` used for the indices below never divides by zero
    // and always names an existing vertex.
    const unsigned int count = 1 + rng() % 60;
    for (unsigned int i = 0; i < count; ++i) vertices->push_back(osg::Vec3f(anyFloat(rng), anyFloat(rng), anyFloat(rng)));
    // Three of the ten entries are empty, so about three clusters in ten stay unnamed.
    const char* names[] = {"", "", "", "plain", "with space", "q\"uote", "back\\slash", "new\nline", "{brace}", "t\tab"};
    std::vector<osg::ref_ptr<Cluster> > all = randomShape(rng, size);
    for (const osg::ref_ptr<Cluster>& c : all)
    {
        // Zero to three entries, drawn independently, so empty lists and repeated indices both
        // occur.
        const unsigned int indices = rng() % 4;
        for (unsigned int i = 0; i < indices; ++i) c->addIndexData(rng() % count);
        c->setName(names[rng() % (sizeof(names) / sizeof(names[0]))]);
        c->setDataVariance(osg::Object::DataVariance(rng() % 3));
    }
    // Only the top gets the array, because that is where the direct reader accepts the vertex
    // block together with its attributes.
    all.front()->setVertexData(vertices.get());
    if (rng() % 2)
    {
        // Attributes as a LAS file gives them, some of them.
        using yarlo::multiresolution::PointAttributes;
        osg::ref_ptr<PointAttributes> attributes = new PointAttributes;
        if (rng() % 2) attributes->setOrigin(osg::Vec3d(500000.25 + rng() % 1000, 4e6 + rng() % 7, -12.125));
        osg::ref_ptr<osg::Vec4ubArray> colours = new osg::Vec4ubArray;
        osg::ref_ptr<osg::UShortArray> intensities = new osg::UShortArray;
        osg::ref_ptr<osg::UByteArray> classes = new osg::UByteArray;
        // The attribute arrays are filled to the same length as the vertices: a block whose length
        // differs does not fit them, and the direct reader leaves such text to the toolkit.
        for (unsigned int i = 0; i < count; ++i)
        {
            colours->push_back(osg::Vec4ub(rng() % 256, rng() % 256, rng() % 256, 255));
            intensities->push_back(static_cast<unsigned short>(rng()));
            classes->push_back(static_cast<unsigned char>(rng()));
        }
        // Each array is attached by its own coin toss, so the blocks appear in any combination,
        // including none.
        if (rng() % 2) attributes->setColours(colours.get());
        if (rng() % 2) attributes->setIntensities(intensities.get());
        if (rng() % 2) attributes->setClassifications(classes.get());
        all.front()->setPointAttributes(attributes.get());
    }
    return all.front();
}

class ClusterTextReader : public ::testing::Test
{
    protected:
        // Runs before each test body, so whatever the first request for the reader does is over
        // before a test starts to capture messages.
        void SetUp() override { clusterReaderWriter(); }
};

TEST_F(ClusterTextReader, AgreesOnTheFuzzCorpusAndTheTestData)
{
    std::vector<std::string> paths = filesIn(std::string(YARLO_TEST_DATA_DIR) + "/../fuzz/seeds");
    const std::vector<std::string> data = filesIn(YARLO_TEST_DATA_DIR);
    paths.insert(paths.end(), data.begin(), data.end());
    // Guards against an empty pass: with a wrong directory the loop would have nothing to compare
    // and the test would succeed.
    ASSERT_GE(paths.size(), 10u);
    size_t direct = 0;
    for (const std::string& path : paths)
    {
        SCOPED_TRACE(path);
        direct += expectSameRead(readFile(path));
    }
    // Some of the files must go through the direct reader, or the agreement above would say
    // nothing about it.
    EXPECT_GE(direct, 4u);
}

TEST_F(ClusterTextReader, TakesEveryTreeTheWriterWrites)
{
    std::vector<osg::ref_ptr<Cluster> > trees = builtTrees();
    // Sizes grow with the seed, from 6 up to 201 clusters. Fixed seeds let a failing index in the
    // trace be run again.
    for (unsigned int seed = 1; seed <= 40; ++seed) trees.push_back(randomTree(seed, 1 + seed * 5));
    trees.push_back(chain(3000));
    trees.push_back(balancedTree(500));
    trees.push_back(new Cluster);
    osg::ref_ptr<Cluster> vertexless = workedExample();
    // Removes the array, so this tree is written without a vertex block and its indices have no
    // array to refer to.
    vertexless->setVertexData(0);
    trees.push_back(vertexless);
    trees.push_back(workedExample());
    // Held twice: the top is written with a UniqueID line.
    osg::ref_ptr<Cluster> heldTwice = trees.back();

    // Both layouts of each tree must match the toolkit's result and also be taken directly. The
    // streamed text is evaluated only on failure, when it reads once more with the direct reader
    // alone to show why that one declined.
    for (size_t i = 0; i < trees.size(); ++i)
    {
        SCOPED_TRACE(i);
        for (const std::string& text : {writeToString(*trees[i]), writeCompact(*trees[i])})
        {
            EXPECT_TRUE(expectSameRead(text)) << readTextWith(clusterReaderWriter(), text, "directReader").message();
        }
    }
    // A subtree is written without its vertex block.
    EXPECT_TRUE(expectSameRead(writeToString(*trees[2]->getClusterList().front())));
}

TEST_F(ClusterTextReader, AgreesOnEveryCutOfAWrittenTree)
{
    osg::ref_ptr<Cluster> tree = randomTree(3, 8);
    for (const std::string& text : {writeToString(*tree), writeCompact(*tree)})
    {
        // Cut input is expected to log warnings thousands of times; at this level they are held
        // back.
        NotifyCapture quiet(osg::FATAL);
        // Covers each proper prefix, from the empty text to the text less its last character.
        for (size_t cut = 0; cut < text.size(); ++cut)
        {
            SCOPED_TRACE(cut);
            const std::string part = text.substr(0, cut);
            // Box lines are caught at osg::INFO, which costs: every fourth cut.
            expectSameRead(part, cut % 4 == 0);
            // Cut inside the top block: still a tree, with a note of where it ended.
            ReadResult result = readTextWith(clusterReaderWriter(), part, "");
            // The note is due only while the top block is open. In "Cluster {\n}\n" the last brace
            // is at offset 10: a cut of 10 drops it and needs the note, a cut of 11 keeps it and
            // does not. Prefixes without an opening brace, and those that fail to load, are left
            // out.
            if (part.find('{') != std::string::npos && cut <= text.rfind('}') && result.status() == ReadResult::FILE_LOADED)
            {
                EXPECT_NE(result.message().find("(truncated?)"), std::string::npos) << result.message();
            }
        }
    }
}

TEST_F(ClusterTextReader, AgreesWhereFieldsCrossTheEndOfABlockOfInput)
{
    // The reader takes its input a megabyte at a time and knows the writer's
    // lines whole: each field of the clusters below, put across that boundary
    // at every offset, must read as it does anywhere else. Counts and indices
    // of several digits, so that a field can be cut inside.
    const size_t block = size_t(1) << 20;
    // Opens the top cluster and leaves it open; `clusters` ends with the brace that closes it. The
    // 150 vertices make the three-digit indices used below valid.
    std::string head = "yarlo::multiresolution::Cluster {\nVertexData 150 {\n";
    for (int i = 0; i < 150; ++i) head += std::to_string(i) + ".25 -" + std::to_string(i % 7) + ".5 1234.125\n";
    head += "}\n";
    std::string clusters = "num_cluster 321\n";
    for (const char* indices : {"101\n17\n", "149\n", "99\n100\n0\n"})
    {
        // The declared count of 123 is larger than the one to three entries that follow. It
        // provides a three-digit number to cut through, and the entries are read up to the closing
        // brace all the same.
        clusters += "yarlo::multiresolution::Cluster {\nnum_cluster 0\nIndexDataList 123 {\n";
        clusters += indices;
        clusters += "}\n}\n";
    }
    clusters += "}\n";
    NotifyCapture quiet(osg::FATAL);
    for (size_t offset = 1; offset < clusters.size(); ++offset)
    {
        SCOPED_TRACE(offset);
        // The padding puts clusters[offset] on the first byte of the second block. With offset 1
        // the first block ends in "n" and the next begins with "um_cluster". The head is a few
        // kilobytes, so the unsigned subtraction cannot wrap.
        const std::string text = head + std::string(block - head.size() - offset, ' ') + clusters;
        EXPECT_TRUE(expectSameRead(text, offset % 8 == 0));
        // Neighbouring offsets tend to fail alike, and each failure prints part of the text, so
        // the first one ends the loop.
        if (HasFailure()) break;
    }
}

struct Hostile
{
    const char* name;
    std::string text;
    bool direct;  // taken by the direct reader, or left to the toolkit's
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Hostile. Without it, failures would print the raw bytes of the struct.
void PrintTo(const Hostile& c, std::ostream* os) { *os << c.name; }

// The fixture already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class HostileText : public ClusterTextReader, public ::testing::WithParamInterface<Hostile> {};

TEST_P(HostileText, BothReadersAgree)
{
    NotifyCapture quiet(osg::FATAL);
    const Hostile& c = GetParam();
    // The route is checked in both directions: if the direct reader learns to take a form it used
    // to decline, the row's flag has to change with it.
    EXPECT_EQ(expectSameRead(c.text), c.direct);
}

INSTANTIATE_TEST_SUITE_P(Table, HostileText, ::testing::Values(
    Hostile{"HugeCount", "Cluster{VertexData 4294967295{0 0 0 1 1 1}}", true},
    Hostile{"CountBeyondAnyArray", "Cluster{VertexData 99999999999999999999999999{1 2 3}}", true},
    Hostile{"HugeIndexCount", "Cluster{VertexData 1{0 0 0} IndexDataList 4294967295{0}}", true},
    Hostile{"IndicesOfEveryForm",
            "Cluster{VertexData 2{0 0 0 1 1 1} IndexDataList 9{0 1 4294967296 -1 01 1e3 0.5 x 00 +1 1-0}}", true},
    Hostile{"IndexBeyondTheVertices", "Cluster{VertexData 2{0 0 0 1 1 1} Cluster{IndexDataList 1{2}}}", true},
    Hostile{"IndexWithoutVertices", "Cluster{IndexDataList 1{5} Cluster{IndexDataList 1{4294967295}}}", true},
    Hostile{"IndexBeyondAnEmptyArray", "Cluster{VertexData 0{} IndexDataList 1{0}}", true},
    Hostile{"CoordinatesOfEveryForm",
            "Cluster{VertexData 9{2738198.375 -1803295.5625 -2.35e+09 1e400 -1e400 1e-50 "
            "0.000000000000000000000000000000000000000000001 340282356779733661637539395458142568448 "
            "1.5E+10 .5 5. -.5e-3 00012 -0 nan -nan inf -inf 1 x 2 3 4 NaN 7 8}}", true},
    Hostile{"ShortRunsAndWords", "Cluster{VertexData 2{1 2 word 3 4 5 6 7 8 9}}", true},
    Hostile{"JunkBetweenChildren", "Cluster{Cluster{} x Cluster{} 12 Cluster{}}", false},
    Hostile{"NestedVertexBlocksGiveWay",
            "Cluster{VertexData 1{1 2 3} Cluster{VertexData 2{0 0 0 1 1 1} IndexDataList 1{0} Cluster{}}}", true},
    Hostile{"NestedVerticesWithoutTopArray", "Cluster{Cluster{VertexData 2{0 0 0 1 1 1} Cluster{IndexDataList 1{1}}}}", true},
    Hostile{"FieldsInAnyOrder",
            "Cluster{IndexDataList 1{0} num_cluster 3 VertexData 1{7 8 9} IndexDataList 1{0} VertexData 2{1 1 1 2 2 2} Cluster{}}",
            true},
    Hostile{"VerticesAfterChildren",
            "Cluster{IndexDataList 1{0} Cluster{IndexDataList 1{1}} VertexData 2{7 8 9 1 1 1} Cluster{}}", false},
    Hostile{"GluedBracesTabsAndReturns", "Cluster{\tVertexData 1{1\r\n2\t3}IndexDataList 1{0}Cluster{}}", true},
    Hostile{"TextAfterTheTop", "Cluster{} } { Cluster{ x", true},
    Hostile{"NamesAndVariance",
            "Cluster{DataVariance STATIC name \"a \\\"b\\\\ {c}\" Cluster{name \"x\" DataVariance DYNAMIC name \"y\"}}", true},
    Hostile{"NameGluedToItsKeyword", "Cluster{name\"x\"}", true},
    Hostile{"UniqueIDWithoutUse", "Cluster{UniqueID Cluster_0 Cluster{UniqueID Cluster_1}}", true},
    Hostile{"UniqueIDGivenTwice", "Cluster{UniqueID C_0 Cluster{} Cluster{UniqueID C_0} IndexDataList 1{0}}", false},
    Hostile{"UseOfFinishedBlock", "Cluster{Cluster{UniqueID C_1 IndexDataList 1{0}} Use C_1}", false},
    Hostile{"UseOfOpenBlock", "Cluster{UniqueID Cluster_0 Cluster{Use Cluster_0}}", false},
    Hostile{"UserData", "Cluster{UserData{Cluster{IndexDataList 1{0}}} IndexDataList 1{0}}", false},
    Hostile{"OtherClassInside", "Cluster{osg::Group{} Cluster{IndexDataList 1{0}} Group{}}", false},
    Hostile{"OtherClassFirst", "osg::Group{}", false},
    Hostile{"UnknownField", "Cluster{colour red IndexDataList 1{0}}", false},
    Hostile{"BlockInsideAnIndexBlock", "Cluster{IndexDataList 2{1 {2} 3}}", false},
    Hostile{"BlockInsideAVertexBlock", "Cluster{VertexData 2{1 2 {3} 4 5 6}}", false},
    Hostile{"StringInsideAVertexBlock", "Cluster{VertexData 2{1 2 \"3 4\" 5 6}}", false},
    Hostile{"HexAndSignedCoordinates", "Cluster{VertexData 2{0x10 +7 1-2 4 5 6}}", false},
    Hostile{"OtherEscapeInAName", "Cluster{name \"a\\qb\"}", false},
    Hostile{"NameNotAString", "Cluster{name plain}", false},
    Hostile{"UnspecifiedVariance", "Cluster{DataVariance UNSPECIFIED}", false},
    Hostile{"CountNotANumber", "Cluster{VertexData x{1 2 3}}", false},
    Hostile{"NegativeCount", "Cluster{VertexData -1{1 2 3}}", false},
    Hostile{"ClusterWithoutBlock", "Cluster{Cluster x}", false},
    Hostile{"NumClusterWithoutCount", "Cluster{num_cluster x}", false},
    Hostile{"CountGluedToAField", "Cluster{num_cluster 2Cluster{}}", false},
    Hostile{"IndexCountGluedToAField", "Cluster{IndexDataList 1x {0}}", false},
    Hostile{"ClusterKeywordGluedToAField", "Cluster{yarlo::multiresolution::ClusterX {}}", false},
    Hostile{"ClusterKeywordWithoutBlock", "Cluster{yarlo::multiresolution::Cluster x {}}", false},
    Hostile{"ZeroByte", std::string("Cluster{IndexDataList 1{0}\0}", 28), false},
    Hostile{"NotAscii", "Cluster{\xc3\xa9 IndexDataList 1{0}}", false},
    Hostile{"EndsInsideAString", "Cluster{name \"abc", false},
    Hostile{"EndsAfterAKeyword", "Cluster{Cluster{} VertexData", false},
    Hostile{"EndsInsideABlock", "Cluster{VertexData 3{1 2 3 4", true},
    Hostile{"Empty", "", false},
    Hostile{"Attributes",
            "Cluster{VertexData 2{0 0 0 1 1 1} Origin 5e5 4000000.5 -0 PointColours 2{ff0080 0A0b0C} "
            "PointIntensities 2{7 65535} PointClassifications 2{0 255} IndexDataList 2{0 1}}", true},
    Hostile{"AttributeEntriesOfOtherForms",
            "Cluster{VertexData 3{0 0 0 1 1 1 2 2 2} PointColours 3{ff0080 fff 1234567 gg0000 000000 x 010203} "
            "PointIntensities 3{1 65536 -1 01 2 3} PointClassifications 3{256 1 2 3}}", true},
    Hostile{"AttributesWithoutVertices", "Cluster{Origin 1 2 3 PointColours 1{ffffff}}", true},
    Hostile{"AttributesThatDoNotFit", "Cluster{VertexData 2{0 0 0 1 1 1} PointColours 1{ff0080}}", false},
    Hostile{"AttributesBeforeVertices", "Cluster{PointClassifications 1{2} VertexData 1{0 0 0}}", false},
    Hostile{"AttributeTwice", "Cluster{VertexData 1{0 0 0} PointIntensities 1{5} PointIntensities 2{1 2}}", false},
    Hostile{"AttributesBelowTheTop", "Cluster{Cluster{Origin 1 2 3}}", false},
    Hostile{"OriginNotThreeNumbers", "Cluster{Origin 1 x 3}", false},
    Hostile{"EndsInsideTheOrigin", "Cluster{Origin 5", false},
    Hostile{"EndsInsideAnAttributeBlock", "Cluster{VertexData 2{0 0 0 1 1 1} PointColours 2{ff0080", false}),
    yarlo_test::CaseName());

struct NonFinite
{
    const char* name;
    std::string text;
    const char* message;
    bool direct = true;  // refused by the direct reader, or left to the toolkit's
};

void PrintTo(const NonFinite& c, std::ostream* os) { *os << c.name; }

class NonFiniteText : public ClusterTextReader, public ::testing::WithParamInterface<NonFinite> {};

/// A coordinate that reads as a number but not a finite one is refused with
/// its line, as the point readers refuse it: by the direct reader, the
/// toolkit's, and the direct reader after it left the text to the toolkit's.
TEST_P(NonFiniteText, IsRefusedWithItsLine)
{
    const NonFinite& c = GetParam();
    NotifyCapture quiet(osg::WARN);
    for (const char* option : {"", "toolkitReader", "directReader"})
    {
        SCOPED_TRACE(option);
        ReadResult r = readTextWith(clusterReaderWriter(), c.text, option);
        EXPECT_EQ(r.status(), ReadResult::ERROR_IN_READING_FILE);
        if (std::string(option) == "directReader" && !c.direct)
            EXPECT_EQ(r.message().compare(0, 30, "Not read by the direct reader:"), 0) << r.message();
        else
            EXPECT_EQ(r.message(), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NonFiniteText, ::testing::Values(
    NonFinite{"Nan", "Cluster {\n VertexData 2 {\n 0 0 0\n 1 nan 2\n }\n}\n",
              "Cluster text, line 4: coordinate 'nan' is not a finite number"},
    NonFinite{"NegativeNanFirst", "Cluster {\n VertexData 2 {\n -nan 0 0\n 1 1 2\n }\n}\n",
              "Cluster text, line 3: coordinate '-nan' is not a finite number"},
    NonFinite{"InfAtTheEndOfALine", "Cluster {\n VertexData 2 {\n 0 0 0\n 1 1 inf\n }\n}\n",
              "Cluster text, line 4: coordinate 'inf' is not a finite number"},
    NonFinite{"NegativeInfBeforeABrace", "Cluster{VertexData 1{1 2 -inf}}",
              "Cluster text, line 1: coordinate '-inf' is not a finite number"},
    NonFinite{"Overflow", "Cluster {\r\n VertexData 1 {\r\n 1e400 0 0 }}",
              "Cluster text, line 3: coordinate '1e400' is not a finite number"},
    NonFinite{"NegativeOverflow", "Cluster {\n\n\n VertexData 1 {\t2 -1e39\t0 }}",
              "Cluster text, line 4: coordinate '-1e39' is not a finite number"},
    NonFinite{"BeyondTheLargestFloat", "Cluster { VertexData 1 { 0 0\n350000000000000000000000000000000000000.5\n} }",
              "Cluster text, line 2: coordinate '350000000000000000000000000000000000000.5' is not a finite number"},
    NonFinite{"AfterAWord", "Cluster { VertexData 1 { 0 x\n\ninf 1 2 } }",
              "Cluster text, line 3: coordinate 'inf' is not a finite number"},
    NonFinite{"FirstOfTwo", "Cluster { VertexData 2 { 0 1\nnan\n inf 1 2 } }",
              "Cluster text, line 2: coordinate 'nan' is not a finite number"},
    NonFinite{"InANestedBlock", "Cluster { VertexData 1 { 0 0 0 }\n Cluster {\n VertexData 1 { 0 0 inf } } }",
              "Cluster text, line 3: coordinate 'inf' is not a finite number"},
    NonFinite{"InAVertexlessTop", "Cluster {\n Cluster { IndexDataList 1 { 0 } }\n VertexData 1 {\n nan 0 0 } }",
              "Cluster text, line 4: coordinate 'nan' is not a finite number", false},
    // The direct reader leaves this text to the toolkit's at the hex field.
    NonFinite{"LeftToTheToolkitFirst", "Cluster {\n VertexData 2 { 0x10 1 2\n 3 4\n-inf } }",
              "Cluster text, line 4: coordinate '-inf' is not a finite number", false}),
    [](const ::testing::TestParamInfo<NonFinite>& info) { return std::string(info.param.name); });

// A field that starts as a number too large for a float but runs on into
// other bytes is no number to the toolkit, which skips it: both readers read
// the same tree, neither refuses a coordinate it does not see.
TEST_F(ClusterTextReader, DigitsRunningIntoOtherBytesAreNoCoordinate)
{
    const std::string digits(50, '3');
    for (const std::string& field : std::vector<std::string>{digits + "$3", digits + "%", "1e400x", "-1e39#5", "nan$"})
    {
        SCOPED_TRACE(field);
        NotifyCapture quiet(osg::WARN);
        expectSameRead("Cluster {\n VertexData 2 {\n 0 0 0 " + field + "\n 1 0.5 0\n }\n IndexDataList 1 { 0 }\n}\n");
    }
}

TEST_F(ClusterTextReader, NonFiniteCoordinateLinesAcrossBlocksOfInput)
{
    // The toolkit's reader takes its input in blocks of 65535 bytes, the
    // direct one in blocks of a megabyte: the line of a field near either
    // boundary, after a newline at the end of a block or inside it.
    const size_t boundaries[] = {65535, size_t(1) << 20};
    for (size_t boundary : boundaries)
    {
        for (size_t shift = 0; shift < 12; shift += boundary > 65535 ? 4 : 1)
        {
            SCOPED_TRACE(std::to_string(boundary) + " - " + std::to_string(shift));
            std::string text = "Cluster {\nVertexData 9 {\n";
            size_t lines = 3;
            while (text.size() + 10 < boundary - shift)
            {
                text += "1 2 3\n";
                ++lines;
            }
            text += std::string(boundary - shift - text.size(), ' ');
            text += "\n1 2 inf\n}\n}\n";
            const std::string expected =
                "Cluster text, line " + std::to_string(lines + 1) + ": coordinate 'inf' is not a finite number";
            for (const char* option : {"", "toolkitReader"})
            {
                SCOPED_TRACE(option);
                EXPECT_EQ(readTextWith(clusterReaderWriter(), text, option).message(), expected);
            }
        }
    }
}

TEST_F(ClusterTextReader, AgreesOnRandomEditsOfWrittenText)
{
    // Fields of the format and junk, put in, taken out and doubled at random
    // places of real text: most edits leave it to the toolkit, some do not.
    const char* words[] = {"yarlo::multiresolution::Cluster", "Cluster", "VertexData", "IndexDataList", "num_cluster",
                           "{", "}", "UniqueID", "Use", "UserData", "name", "DataVariance", "DYNAMIC", "STATIC",
                           "osg::Group", "nan", "-inf", "-1", "4294967295", "4294967296", "0x10", "010", "\"", "x",
                           "3", "0.5", "1e5", "Cluster_0", "\\", "\n"};
    // The text and the edits both come from fixed seeds, so a trial number in the trace identifies
    // the same edit on each run of a build.
    const std::string original = writeToString(*randomTree(11, 6));
    std::mt19937 rng(17);
    NotifyCapture quiet(osg::FATAL);
    size_t direct = 0;
    for (int trial = 0; trial < 1500; ++trial)
    {
        std::string text = original;
        const int edits = 1 + int(rng() % 3);
        for (int e = 0; e < edits; ++e)
        {
            // The end of the text is a valid position too. The added 1 also keeps the modulus
            // above zero, and insert, erase and substr all accept a position equal to the size.
            const size_t at = rng() % (text.size() + 1);
            switch (rng() % 3)
            {
                case 0: text.insert(at, std::string(" ") + words[rng() % (sizeof(words) / sizeof(words[0]))] + " "); break;
                case 1: text.erase(at, rng() % 8); break;
                // Doubles up to 39 characters in place, which can repeat half a field or an
                // opening brace without its partner.
                default: text.insert(at, text.substr(at, rng() % 40)); break;
            }
        }
        SCOPED_TRACE(trial);
        direct += expectSameRead(text);
        if (HasFailure()) break;
    }
    // More than 100 of the 1500 edited texts have to pass through the direct reader, so the run
    // cannot turn into the toolkit agreeing with itself.
    EXPECT_GT(direct, 100u);
}

TEST_F(ClusterTextReader, ReadsNumbersAsTheToolkitDoes)
{
    // Numbers in every notation and precision, and ties between two floats.
    std::mt19937 rng(23);
    std::string text = "Cluster{VertexData 0{\n";
    char buffer[64];
    for (int i = 0; i < 30000; ++i)
    {
        const float f = anyFloat(rng);
        switch (rng() % 4)
        {
            case 0: std::snprintf(buffer, sizeof(buffer), "%.*g", 1 + int(rng() % 17), double(f)); break;
            case 1: std::snprintf(buffer, sizeof(buffer), "%.*e", int(rng() % 12), double(f)); break;
            case 2: std::snprintf(buffer, sizeof(buffer), "%.*f", int(rng() % 12), double(f)); break;
            default:
            {
                // Half-way to the next float, the tie's own double (17 digits
                // tell it from every other double).
                const double tie = (double(f) + double(std::nextafter(f, FLT_MAX))) * 0.5;
                std::snprintf(buffer, sizeof(buffer), "%.17g", tie);
            }
        }
        text += buffer;
        text += i % 3 == 2 ? "\n" : " ";
    }
    text += "}}";
    EXPECT_TRUE(expectSameRead(text));
    ReadResult direct = readTextWith(clusterReaderWriter(), text, "directReader");
    ASSERT_EQ(direct.status(), ReadResult::FILE_LOADED) << direct.message();
    EXPECT_EQ(static_cast<Cluster*>(direct.getObject())->getVertexData()->size(), 10000u);
}

/// A float of plain notation under "%.17g": 2^-13 to 2^52 in magnitude.
float plainFloat(std::mt19937& rng)
{
    const float mantissa = 1.0f + float(rng() % (1u << 23)) / float(1u << 23);
    return std::ldexp(mantissa, int(rng() % 66) - 13) * (rng() % 2 ? 1.0f : -1.0f);
}

/// `d` moved `steps` doubles up (or down, when negative).
double doubleSteps(double d, int steps)
{
    for (; steps > 0; --steps) d = std::nextafter(d, HUGE_VAL);
    for (; steps < 0; ++steps) d = std::nextafter(d, -HUGE_VAL);
    return d;
}

TEST_F(ClusterTextReader, ReadsNearTiesAsTheToolkitDoes)
{
    // Next to a tie between two floats the toolkit's conversion, which is not
    // always the nearest double, decides which float a decimal is: the direct
    // reader must hand such numbers to it, and take the others itself. Each
    // tie written as its own double and as the doubles 1 to 4 steps either
    // side, in plain notation (which the direct reader converts itself).
    std::mt19937 rng(29);
    std::string text = "Cluster{VertexData 0{\n";
    char buffer[64];
    size_t numbers = 0;
    for (int i = 0; i < 3000; ++i)
    {
        const float f = plainFloat(rng);
        const double tie = (double(f) + double(std::nextafter(f, f > 0 ? FLT_MAX : -FLT_MAX))) * 0.5;
        for (int steps = -4; steps <= 4; ++steps)
        {
            std::snprintf(buffer, sizeof(buffer), "%.17g", doubleSteps(tie, steps));
            ASSERT_EQ(std::strpbrk(buffer, "eE"), nullptr) << buffer;
            text += buffer;
            text += ++numbers % 3 == 0 ? "\n" : " ";
        }
    }
    text += "}}";
    EXPECT_TRUE(expectSameRead(text, false));
    ReadResult direct = readTextWith(clusterReaderWriter(), text, "directReader");
    ASSERT_EQ(direct.status(), ReadResult::FILE_LOADED) << direct.message();
    EXPECT_EQ(static_cast<Cluster*>(direct.getObject())->getVertexData()->size(), numbers / 3);
}

TEST_F(ClusterTextReader, CoordinatesAcrossTheEndOfABlockOfInput)
{
    // Each coordinate below, put across the end of the direct reader's
    // megabyte of input at every offset, reads as it does anywhere else:
    // short and long decimals, a tie, exponents, a word between them.
    const std::string coordinates =
        "0.1000000015 -1234.567871 1.000000059604644775390625\n"
        "16777217 -0.000123456789012345678 3.4028234664e+38\n"
        "x 2.5e-3 -7 .5\n"
        "123456789012345678901234 8 -0\n";
    const std::string head = "Cluster {\nVertexData 5 {\n";
    const std::string tail = "}\n}\n";
    NotifyCapture quiet(osg::FATAL);
    ReadResult plain = readTextWith(clusterReaderWriter(), head + coordinates + tail, "toolkitReader");
    ASSERT_EQ(plain.status(), ReadResult::FILE_LOADED) << plain.message();
    const size_t block = size_t(1) << 20;
    for (size_t offset = 1; offset < coordinates.size(); ++offset)
    {
        SCOPED_TRACE(offset);
        const std::string text = head + std::string(block - head.size() - offset, ' ') + coordinates + tail;
        // The toolkit's reader gives `plain` wherever the text lies.
        ReadResult direct = readTextWith(clusterReaderWriter(), text, "directReader");
        EXPECT_EQ(resultDifference(direct, plain), "");
        if (HasFailure()) break;
    }
}

TEST_F(ClusterTextReader, SkippedFieldsBetweenBlocksCostNoRepeatedWork)
{
    // Each read call that progresses used to hand the array down to every
    // child and compute every box again: quadratic in the children when
    // anything skipped stands between them. Now once, when the top is done:
    // a top without vertices warns once that it has none.
    std::string children = "Cluster {\n";
    std::string lists = "Cluster {\n";
    for (int i = 0; i < 2000; ++i)
    {
        // The lone x is a word neither reader knows. It is skipped between two children, which is
        // the situation that made the work repeat.
        children += "  Cluster { }\n  x\n";
        lists += "  IndexDataList 1 { 0 }\n  x\n";
    }
    children += "}\n";
    lists += "}\n";
    for (const std::string& text : {children, lists})
    {
        for (const char* option : {"", "toolkitReader"})
        {
            SCOPED_TRACE(option);
            NotifyCapture notes(osg::INFO);
            ReadResult result = readTextWith(clusterReaderWriter(), text, option);
            ASSERT_EQ(result.status(), ReadResult::FILE_LOADED) << result.message();
            const Cluster* top = static_cast<Cluster*>(result.getObject());
            // One sum serves both texts: the first gives 2000 children and no indices, the second
            // 2000 indices and no children.
            EXPECT_EQ(top->getClusterList().size() + top->getIndexDataList().size(), 2000u);
            size_t warnings = 0;
            for (const std::string& line : notes.texts(osg::INFO)) warnings += line == "Warning: no vertices assigned";
            // A top without vertices warns once per box computation and does not go on to its
            // children, so the number of warnings equals the number of times the box was computed.
            EXPECT_EQ(warnings, 1u);
        }
    }
}

TEST_F(ClusterTextReader, TruncatedInputSaysWhereItEnded)
{
    const std::string text = "Cluster {\n  IndexDataList 2 {\n    0\n";
    const std::string ends = "Cluster text ends inside a block at line 3, byte 36 (truncated?)";
    for (const char* option : {"", "toolkitReader"})
    {
        SCOPED_TRACE(option);
        NotifyCapture notes(osg::WARN);
        ReadResult cut = readTextWith(clusterReaderWriter(), text, option);
        ASSERT_EQ(cut.status(), ReadResult::FILE_LOADED);
        EXPECT_EQ(cut.message(), ends);
        // Of the two entries declared, the one that arrived is kept: truncated input yields a
        // partial tree and a note, not an error.
        EXPECT_EQ(static_cast<Cluster*>(cut.getObject())->getIndexDataList(), IndexDataList{0});
        EXPECT_EQ(notes.texts(osg::WARN), std::vector<std::string>{ends});

        // A whole block, whatever follows it, says nothing.
        ReadResult whole = readTextWith(clusterReaderWriter(), text + "  }\n}\nCluster { x {\n", option);
        ASSERT_EQ(whole.status(), ReadResult::FILE_LOADED);
        EXPECT_EQ(whole.message(), "");
        // Still the one warning from the cut read, so the complete block added none.
        EXPECT_EQ(notes.texts(osg::WARN).size(), 1u);
    }
}

TEST_F(ClusterTextReader, StreamIsLeftAfterTheFirstObject)
{
    for (const char* option : {"", "toolkitReader"})
    {
        SCOPED_TRACE(option);
        osg::ref_ptr<osgDB::ReaderWriter::Options> options = new osgDB::ReaderWriter::Options(option);
        std::istringstream in("Cluster { IndexDataList 1 { 3 } }\nCluster { IndexDataList 1 { 7 } }\n");
        ReadResult first = clusterReaderWriter().readObject(in, options.get());
        // Continues on the same stream. It finds the second cluster only if the first call left
        // the position just behind its own closing brace, however far ahead it had read.
        ReadResult second = clusterReaderWriter().readObject(in, options.get());
        ASSERT_EQ(first.status(), ReadResult::FILE_LOADED);
        ASSERT_EQ(second.status(), ReadResult::FILE_LOADED);
        EXPECT_EQ(static_cast<Cluster*>(first.getObject())->getIndexDataList(), IndexDataList{3});
        EXPECT_EQ(static_cast<Cluster*>(second.getObject())->getIndexDataList(), IndexDataList{7});
    }
}

TEST_F(ClusterTextReader, StreamThatCannotSeekIsReadAgainFromACopy)
{
    // A pipe: what the direct reader read before leaving the text to the
    // toolkit is replayed, then the rest of the stream follows.
    struct Pipe : std::streambuf
    {
        // The empty get area makes the first read call underflow(). The pointers refer to the
        // member's own copy of the text, so that string must not change while the buffer is in
        // use. No seek function is overridden, and the std::streambuf defaults report failure.
        explicit Pipe(const std::string& text): _text(text) { setg(&_text[0], &_text[0], &_text[0]); }
        int_type underflow() override
        {
            if (_at >= _text.size()) return traits_type::eof();
            // A few bytes at a time, as a pipe hands them over.
            const size_t n = std::min<size_t>(7, _text.size() - _at);
            setg(&_text[_at], &_text[_at], &_text[_at + n]);
            // Advanced before the return, which is why the character handed back is at _at - n.
            // to_int_type keeps a byte of value 255 from looking like the end of the input.
            _at += n;
            return traits_type::to_int_type(_text[_at - n]);
        }
        std::string _text;
        size_t _at = 0;
    };
    std::string text = writeToString(*balancedTree(3000));
    // Goes in before the closing "}\n" of the top block. The Use line is what the direct reader
    // declines, and standing at the end of a long text it is met only after much of the pipe has
    // been consumed, all of which has to be replayed.
    text.insert(text.size() - 2, "Cluster { Cluster { UniqueID C_1 } Use C_1 }\n");
    Pipe pipe(text);
    std::istream in(&pipe);
    ReadResult fromPipe = clusterReaderWriter().readObject(in, 0);
    // The reference result comes from the toolkit's reader on the plain string, with no replay
    // involved. A byte lost or doubled where the copy meets the rest of the stream would show as a
    // difference.
    ReadResult fromString = readTextWith(clusterReaderWriter(), text, "toolkitReader");
    ASSERT_EQ(fromPipe.status(), ReadResult::FILE_LOADED) << fromPipe.message();
    EXPECT_EQ(resultDifference(fromPipe, fromString), "");
}

} // namespace
