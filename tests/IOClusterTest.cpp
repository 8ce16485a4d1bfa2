// The cluster text format: what the writer writes and what the reader accepts.
#include "IOTestSupport.h"
#include "TestSupport.h"

#include <osgDB/Input>
#include <osgDB/Output>

#include <cfloat>
#include <cmath>
#include <limits>

#include "TestSupport.h"

using namespace yarlo_test;

namespace {

/// The toolkit's generic object wrapper and its core class wrappers live in a
/// plugin; the reader/writer loads it, and so do these tests, whatever ran first.
class ClusterText : public ::testing::Test
{
    protected:
        void SetUp() override
        {
            clusterReaderWriter();
            osgDB::Registry* registry = osgDB::Registry::instance();
            registry->loadLibrary(registry->createLibraryNameForExtension("deprecated_osg"));
        }

        /// Reads the first object with the toolkit's plain Input, as any text of
        /// the toolkit's format containing a cluster would be read.
        static osg::ref_ptr<Cluster> readPlain(const std::string& text)
        {
            std::istringstream in(text);
            osgDB::Input fr;
            fr.attach(&in);
            osg::ref_ptr<osg::Object> object = fr.readObject();
            return dynamic_cast<Cluster*>(object.get());
        }

        /// Writes with the toolkit's plain Output, at its default precision unless given.
        static std::string writePlain(const osg::Object& object, int precision = 0)
        {
            std::ostringstream out;
            osgDB::Output fw;
            static_cast<std::ios&>(fw).rdbuf(out.rdbuf());
            fw.imbue(std::locale::classic());
            if (precision) fw.precision(precision);
            fw.writeObject(object);
            fw.flush();
            return out.str();
        }
};

const char* const WORKED_EXAMPLE[] = {
    "yarlo::multiresolution::Cluster {",
    "  VertexData 3 {",
    "    0 0 0",
    "    1 0.5 0",
    "    2.25 1 0",
    "  }",
    "  num_cluster 2",
    "  IndexDataList 3 {",
    "    0",
    "    1",
    "    2",
    "  }",
    "  yarlo::multiresolution::Cluster {",
    "    IndexDataList 2 {",
    "      0",
    "      1",
    "    }",
    "  }",
    "  yarlo::multiresolution::Cluster {",
    "    IndexDataList 1 {",
    "      2",
    "    }",
    "  }",
    "}",
};

TEST_F(ClusterText, WorkedExampleIsWrittenLineByLine)
{
    osg::ref_ptr<Cluster> top = workedExample();
    const std::vector<std::string> expected(std::begin(WORKED_EXAMPLE), std::end(WORKED_EXAMPLE));
    EXPECT_EQ(lines(writeToString(*top)), expected);
    EXPECT_EQ(lines(writePlain(*top)), expected);
}

TEST_F(ClusterText, FieldsAreWrittenOnlyWhenTheyHoldSomething)
{
    // A top without vertices, a leaf without indices, a child with its own array.
    // No extra references: a shared object would get the toolkit's UniqueID line.
    osg::ref_ptr<Cluster> top = new Cluster;
    top->addCluster(new Cluster);
    Cluster* child = top->getClusterList().front().get();
    child->setVertexData(new osg::Vec3Array(2));
    EXPECT_EQ(lines(writeToString(*top)),
              (std::vector<std::string>{"yarlo::multiresolution::Cluster {", "  num_cluster 1",
                                        "  yarlo::multiresolution::Cluster {", "  }", "}"}));
    // Written on its own, the child still has a parent: no vertex block.
    EXPECT_EQ(lines(writeToString(*child)),
              (std::vector<std::string>{"yarlo::multiresolution::Cluster {", "}"}));

    // An empty array writes nothing either; read back, nothing has vertices.
    top->setVertexData(new osg::Vec3Array);
    osg::ref_ptr<Cluster> back = readFromString(writeToString(*top));
    ASSERT_TRUE(back.valid());
    EXPECT_EQ(back->getVertexData(), nullptr);
    ASSERT_EQ(back->getClusterList().size(), 1u);
    EXPECT_EQ(back->getClusterList().front()->getVertexData(), nullptr);
}

struct ReadCase
{
    const char* name;
    const char* text;
    std::vector<float> coordinates;  // of the top's array
    IndexDataList indices;           // of the top
    size_t children;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ClusterTextRead : public ClusterText, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ClusterTextRead, FieldsAsTheReaderSeesThem)
{
    const ReadCase& c = GetParam();
    osg::ref_ptr<Cluster> top = readPlain(std::string("yarlo::multiresolution::Cluster {\n") + c.text);
    ASSERT_TRUE(top.valid());
    std::vector<float> coordinates;
    if (top->getVertexData())
    {
        for (const osg::Vec3f& v : *top->getVertexData())
        {
            coordinates.insert(coordinates.end(), {v.x(), v.y(), v.z()});
        }
    }
    ASSERT_EQ(coordinates.size(), c.coordinates.size());
    for (size_t i = 0; i < coordinates.size(); ++i)
    {
        if (std::isnan(c.coordinates[i])) EXPECT_TRUE(std::isnan(coordinates[i])) << i;
        else EXPECT_EQ(coordinates[i], c.coordinates[i]) << i;
    }
    EXPECT_EQ(top->getIndexDataList(), c.indices);
    EXPECT_EQ(top->getClusterList().size(), c.children);
    for (const osg::ref_ptr<Cluster>& child : top->getClusterList())
    {
        EXPECT_EQ(child->getVertexData(), top->getVertexData());
        EXPECT_EQ(child->getParent(), top.get());
    }
}

const float INF_F = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(Cases, ClusterTextRead, ::testing::Values(
    ReadCase{"CountAboveContent", "VertexData 5 { 1 2 3 4 5 6 } }", {1, 2, 3, 4, 5, 6}, {}, 0},
    ReadCase{"CountZero", "VertexData 0 { 1 2 3 4 5 6 } }", {1, 2, 3, 4, 5, 6}, {}, 0},
    ReadCase{"WordRestartsTheTriple", "VertexData 1 { 1 x 2 3 4 } }", {2, 3, 4}, {}, 0},
    ReadCase{"LineBreaksDoNotMatter", "VertexData 1 {\n1 2\n3\n}\n}", {1, 2, 3}, {}, 0},
    ReadCase{"ShortRunYieldsNothing", "VertexData 2 { 1 2 3 4 5 } }", {1, 2, 3}, {}, 0},
    // The block is dropped with a warning (the reader/writer refuses the text).
    ReadCase{"NonFiniteCoordinates", "VertexData 2 { 1 1 1 nan 1 -inf } IndexDataList 1 { 1 } }", {}, {1}, 0},
    ReadCase{"IndicesSkipNonIndices", "IndexDataList 4 { 3 -1 word 7 2.5 } }", {}, {3, 7}, 0},
    ReadCase{"IndicesOnlyPlainDecimal32Bit",
             "IndexDataList 9 { 0 4294967295 4294967296 99999999999999999999 010 0x10 +7 00 12 } }",
             {}, {0, 4294967295u, 12}, 0},
    ReadCase{"NumClusterNotCompared",
             "num_cluster 5 yarlo::multiresolution::Cluster { } Cluster { } }", {}, {}, 2},
    ReadCase{"OutOfOrderFields",
             "IndexDataList 1 { 0 } VertexData 1 { 7 8 9 } num_cluster 1 Cluster { IndexDataList 1 { 0 } } }",
             {7, 8, 9}, {0}, 1},
    ReadCase{"OtherClassIsDiscarded",
             "osg::Group { } Cluster { IndexDataList 1 { 0 } } Group { } }", {}, {}, 1},
    ReadCase{"UnknownFieldsAreSkipped",
             "colour red Extra { 1 2 3 } VertexData x { 1 2 3 } IndexDataList 2 { 1 } }", {}, {1}, 0},
    ReadCase{"RepeatedBlocksAccumulate",
             "IndexDataList 1 { 1 } VertexData 1 { 1 1 1 } IndexDataList 1 { 2 } VertexData 1 { 2 2 2 } }",
             {2, 2, 2}, {1, 2}, 0},
    ReadCase{"EndOfInputEndsTheBlock", "IndexDataList 3 { 4 5", {}, {4, 5}, 0}),
    yarlo_test::CaseName());

TEST_F(ClusterText, PlainReaderDropsANonFiniteVertexBlockWithAWarning)
{
    // The toolkit's own readers (a cluster inside another file) have no way
    // to refuse: the block goes, with a line that says why.
    for (const char* field : {"nan", "-nan", "inf", "-inf", "1e39"})
    {
        SCOPED_TRACE(field);
        NotifyCapture notes(osg::WARN);
        osg::ref_ptr<Cluster> top = readPlain(std::string("yarlo::multiresolution::Cluster { VertexData 2 { 1 2 3 4 ") + field +
                                              " 6 } Cluster { IndexDataList 1 { 1 } } }");
        ASSERT_TRUE(top.valid());
        EXPECT_EQ(top->getVertexData(), nullptr);
        ASSERT_EQ(top->getClusterList().size(), 1u);
        EXPECT_EQ(notes.texts(osg::WARN), std::vector<std::string>{std::string("Warning: Cluster vertex block dropped: coordinate '") +
                                                                   field + "' is not a finite number"});
    }
}

TEST_F(ClusterText, NestedVerticesGiveWayToTheTopsArray)
{
    // The nested block's own vertex block is read, then replaced by the top's.
    osg::ref_ptr<Cluster> top = readPlain(
        "yarlo::multiresolution::Cluster { VertexData 1 { 1 2 3 } "
        "Cluster { VertexData 2 { 0 0 0 1 1 1 } Cluster { } } }");
    ASSERT_TRUE(top.valid());
    ASSERT_EQ(top->getVertexData()->size(), 1u);
    const Cluster* child = top->getClusterList().front().get();
    EXPECT_EQ(child->getVertexData(), top->getVertexData());
    EXPECT_EQ(child->getClusterList().front()->getVertexData(), top->getVertexData());

    osg::ref_ptr<Cluster> bare = readPlain(
        "yarlo::multiresolution::Cluster { Cluster { VertexData 2 { 0 0 0 1 1 1 } Cluster { } } }");
    ASSERT_TRUE(bare.valid());
    EXPECT_EQ(bare->getClusterList().front()->getVertexData(), nullptr);
    EXPECT_EQ(bare->getClusterList().front()->getClusterList().front()->getVertexData(), nullptr);
}

TEST_F(ClusterText, ReadTreeHasItsBoundsComputed)
{
    osg::ref_ptr<Cluster> top = readPlain(std::string(writePlain(*workedExample())));
    ASSERT_TRUE(top.valid());
    EXPECT_FALSE(top->isBoundDirty());
    EXPECT_FALSE(top->getClusterList().back()->isBoundDirty());
    // The leaves got the top's vertices first: each is a 20-unit cube around
    // its centre ((0.5, 0.25, 0) and (2.25, 1, 0)), and the top holds both.
    EXPECT_EQ(top->computeBound()._min, osg::Vec3f(-9.5f, -9.75f, -10.0f));
    EXPECT_EQ(top->computeBound()._max, osg::Vec3f(12.25f, 11.0f, 10.0f));
}

TEST_F(ClusterText, NumbersAreFormattedAsTheStreamWouldFormatThem)
{
    // The writer formats without the stream; it must give the stream's very text.
    const float values[] = {0.1f, 1.0f / 3.0f, -0.0f, 1e-7f, 1e20f, 123456789.0f, FLT_MAX, -FLT_MIN,
                            FLT_TRUE_MIN, 0.5f, 100.0f, 1e10f, 65536.0f, -2.25f, INF_F, -INF_F};
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    for (float v : values) vertices->push_back(osg::Vec3f(v, -v, v * 3.0f));
    osg::ref_ptr<Cluster> top = new Cluster;
    top->setVertexData(vertices.get());

    for (int precision : {10, 6, 1, 17})
    {
        SCOPED_TRACE(precision);
        std::ostringstream expected;
        expected.precision(precision);
        expected << "yarlo::multiresolution::Cluster {\n  VertexData " << vertices->size() << " {\n";
        for (const osg::Vec3f& v : *vertices)
        {
            expected << "    " << double(v.x()) << " " << double(v.y()) << " " << double(v.z()) << "\n";
        }
        expected << "  }\n}\n";

        std::ostringstream out;
        osgDB::Output fw;
        static_cast<std::ios&>(fw).rdbuf(out.rdbuf());
        fw.imbue(std::locale::classic());
        fw.precision(precision);
        fw.writeObject(*top);
        fw.flush();
        EXPECT_EQ(out.str(), expected.str());
    }
}

TEST_F(ClusterText, PrecisionDecidesWhatSurvives)
{
    osg::ref_ptr<Cluster> top = new Cluster;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back(osg::Vec3f(0.1f, 1.0f / 3.0f, 1234.56789f));
    top->setVertexData(vertices.get());

    // The reader/writer writes 10 digits: every float comes back bit for bit.
    const std::string exact = writeToString(*top);
    EXPECT_NE(exact.find("0.1000000015 0.3333333433 1234.567871"), std::string::npos) << exact;
    osg::ref_ptr<Cluster> back = readPlain(exact);
    ASSERT_TRUE(back.valid());
    EXPECT_EQ((*back->getVertexData())[0], (*vertices)[0]);

    // The toolkit's default of six digits keeps six.
    const std::string six = writePlain(*top);
    EXPECT_NE(six.find("0.1 0.333333 1234.57"), std::string::npos) << six;
}

TEST_F(ClusterText, GenericObjectFieldsComeFirstAndRoundTrip)
{
    osg::ref_ptr<Cluster> top = workedExample();
    top->setName("scan 7");
    top->setDataVariance(osg::Object::DYNAMIC);
    const std::vector<std::string> text = lines(writeToString(*top));
    ASSERT_GE(text.size(), 4u);
    EXPECT_EQ(text[1], "  DataVariance DYNAMIC");
    EXPECT_EQ(text[2], "  name \"scan 7\"");
    EXPECT_EQ(text[3], "  VertexData 3 {");

    osg::ref_ptr<Cluster> back = readFromString(writeToString(*top));
    ASSERT_TRUE(back.valid());
    EXPECT_EQ(back->getName(), "scan 7");
    EXPECT_EQ(back->getDataVariance(), osg::Object::DYNAMIC);
    expectSameTree(*top, *back);
}

TEST_F(ClusterText, ReaderWriterFramingIsTheToolkitsOwn)
{
    // Shared children get the toolkit's UniqueID and Use lines, names its Object
    // lines; the reader/writer writes the same text as the toolkit's Output.
    osg::ref_ptr<Cluster> top = workedExample();
    osg::ref_ptr<Cluster> shared = leaf({1, 2});
    shared->setName("shared");
    top->getClusterList().front()->addCluster(shared.get());
    top->addCluster(shared.get());
    const std::string text = writeToString(*top);
    EXPECT_EQ(text, writePlain(*top, 10));
    EXPECT_NE(text.find("\n      UniqueID Cluster_0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n  Use Cluster_0\n"), std::string::npos) << text;

    osg::ref_ptr<Cluster> back = readFromString(text);
    ASSERT_TRUE(back.valid());
    ASSERT_EQ(back->getClusterList().size(), 3u);
    EXPECT_EQ(back->getClusterList().back().get(), back->getClusterList().front()->getClusterList().back().get());
    EXPECT_EQ(back->getClusterList().back()->getName(), "shared");
}

TEST_F(ClusterText, SelfReferenceIsNotAttachedByThePlainReader)
{
    // "Use" of the block being read would make the cluster its own descendant.
    osg::ref_ptr<Cluster> top = readPlain(
        "yarlo::multiresolution::Cluster { UniqueID Cluster_0 Use Cluster_0 "
        "Cluster { Use Cluster_0 } IndexDataList 1 { 0 } }");
    ASSERT_TRUE(top.valid());
    ASSERT_EQ(top->getClusterList().size(), 1u);
    EXPECT_TRUE(top->getClusterList().front()->getClusterList().empty());
    EXPECT_EQ(top->getIndexDataList(), IndexDataList{0});
}

} // namespace
