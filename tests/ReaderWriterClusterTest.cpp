// The reader/writer: extensions, outcomes, round trips, and hostile or broken
// input and output.
#include "IOTestSupport.h"
#include "TestSupport.h"

#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/DistanceMethod>

#include <osg/Group>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <locale>

#include <dirent.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace yarlo_test;
typedef osgDB::ReaderWriter::ReadResult ReadResult;
typedef osgDB::ReaderWriter::WriteResult WriteResult;

namespace {

/// Names in `dir` that start with `prefix`.
std::vector<std::string> filesStartingWith(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, just like one with no match, so a
    // caller that expects a name sees the difference in its own comparison. The names come in the
    // order readdir gives them, which is unspecified.
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* e = readdir(d))
        {
            // The comparison covers the first prefix.size() characters, or the whole name if it is
            // shorter, so a short name is simply unequal. The prefix "tree.cluster" matches that
            // file itself and also a longer name such as "tree.cluster.tmp".
            if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0) names.push_back(e->d_name);
        }
        closedir(d);
    }
    return names;
}

/// A class the toolkit has no writer for.
class Unwritable : public osg::Object
{
    public:
        Unwritable() {}
        // META_Object defines clone() through this copy constructor, so the class does not compile
        // without it. The macro's two arguments also give the names that FileOutcomes expects in
        // the refusal, "test::Unwritable".
        Unwritable(const Unwritable& other, const osg::CopyOp& copyop): osg::Object(other, copyop) {}
        META_Object(test, Unwritable);
};

TEST(ReaderWriterCluster, IdentityAndRegistration)
{
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    EXPECT_STREQ(rw.className(), "Cluster Reader/Writer");
    const osgDB::ReaderWriter::FormatDescriptionMap& extensions = rw.supportedExtensions();
    EXPECT_EQ(extensions.at("osgcluster"), "OpenSceneGraph cluster extension to .osg ascii format");
    EXPECT_EQ(extensions.at("cluster"), "OpenSceneGraph cluster ascii format");
    EXPECT_EQ(extensions.at("scluster"), "OpenSceneGraph cluster ascii format in a string");
    // The registry turns an extension into a plugin library name through its alias table.
    // "cluster" has to lead to the osgcluster plugin, or generic calls on a .cluster file would
    // look for a library named after the extension itself.
    EXPECT_NE(osgDB::Registry::instance()->createLibraryNameForExtension("cluster").find("osgdb_osgcluster"),
              std::string::npos);
    // Compares addresses: the upper-case lookup must return the very instance used above, so the
    // extension match ignores case and no second reader/writer is registered for it.
    EXPECT_EQ(osgDB::Registry::instance()->getReaderWriterForExtension("CLUSTER"), &rw);
}

// One row of the ReadOutcome table. The same content is read twice, from a stream and as a name,
// and both reads must give this status and exactly this message; an empty message means that
// nothing was reported.
struct Outcome
{
    const char* name;
    const char* content;  // stream content, or the text before ".scluster"
    ReadResult::ReadStatus status;
    const char* message;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name. Without
// it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const Outcome& c, std::ostream* os) { *os << c.name; }

class ReadOutcome : public ::testing::TestWithParam<Outcome> {};

// Both ways in are held to the same expectations, so a change to one that alters a status or a
// message shows up as a disagreement with the shared row.
TEST_P(ReadOutcome, ThroughStreamAndStringName)
{
    const Outcome& c = GetParam();
    std::istringstream in(c.content);
    NotifyCapture notes(osg::NOTICE);
    ReadResult fromStream = clusterReaderWriter().readObject(in, 0);
    EXPECT_EQ(fromStream.status(), c.status);
    EXPECT_EQ(fromStream.message(), c.message);
    // An object comes with FILE_LOADED and with no other status in the table. An error result that
    // still carried a half-read tree would fail here.
    EXPECT_EQ(fromStream.getObject() != 0, c.status == ReadResult::FILE_LOADED);
    // The reader leaves the classic locale on the caller's stream, where decimal points do not
    // depend on the user's settings.
    EXPECT_EQ(std::locale(in.getloc()), std::locale::classic());

    // The content becomes the name itself, with an upper-case extension to show that case is
    // ignored here too. For the row "Empty" the name is just ".SCLUSTER", and the outcome is the
    // same as for an empty stream.
    ReadResult fromName = clusterReaderWriter().readObject(std::string(c.content) + ".SCLUSTER", 0);
    EXPECT_EQ(fromName.status(), c.status);
    EXPECT_EQ(fromName.message(), c.message);
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list. The capture spans both reads, so neither may print a notice, even for refused
    // input.
    EXPECT_TRUE(notes.lines().empty()) << notes.lines().front().text;
}

// Several rows come in pairs. An index with no vertex block loads, but the same index beside a
// block of 0 vertices is refused. "Use" of a finished block loads, but inside its own block it is
// refused. In WrappedIndexIsSkipped, -1 cut to 32 bits would be 4294967295, out of range for 1
// vertex, so loading shows it was dropped. The two huge counts announce far more vertices than the
// one given and still load.
INSTANTIATE_TEST_SUITE_P(Table, ReadOutcome, ::testing::Values(
    Outcome{"Cluster", "yarlo::multiresolution::Cluster { VertexData 1 { 0 0 0 } IndexDataList 1 { 0 } }",
            ReadResult::FILE_LOADED, ""},
    Outcome{"ShortName", "Cluster { }", ReadResult::FILE_LOADED, ""},
    Outcome{"FirstObjectOnly", "Cluster { } garbage } { Cluster { x", ReadResult::FILE_LOADED, ""},
    Outcome{"Empty", "", ReadResult::ERROR_IN_READING_FILE, "No cluster loaded"},
    Outcome{"OtherClass", "osg::Group { }", ReadResult::ERROR_IN_READING_FILE, "No cluster loaded"},
    Outcome{"PlainWords", "VertexData 1 { 0 0 0 }", ReadResult::ERROR_IN_READING_FILE, "No cluster loaded"},
    Outcome{"IndexBeyondVertices", "Cluster { VertexData 3 { 0 0 0 1 1 1 2 2 2 } Cluster { IndexDataList 2 { 2 3 } } }",
            ReadResult::ERROR_IN_READING_FILE, "Vertex index 3 is out of range: the tree has 3 vertices"},
    Outcome{"IndexWithoutVertices", "Cluster { IndexDataList 1 { 0 } }", ReadResult::FILE_LOADED, ""},
    Outcome{"IndexBeyondAnEmptyArray", "Cluster { VertexData 0 { } IndexDataList 1 { 0 } }",
            ReadResult::ERROR_IN_READING_FILE, "Vertex index 0 is out of range: the tree has no vertices"},
    Outcome{"WrappedIndexIsSkipped", "Cluster { VertexData 1 { 0 0 0 } IndexDataList 2 { 4294967296 -1 } }",
            ReadResult::FILE_LOADED, ""},
    Outcome{"UseOfOpenBlock", "Cluster { UniqueID Cluster_0 Cluster { Use Cluster_0 } }",
            ReadResult::ERROR_IN_READING_FILE, "Object Cluster_0 is used inside its own block"},
    Outcome{"UseOfOpenBlockAsUserData", "Cluster { UniqueID C_7 UserData { Use C_7 } }",
            ReadResult::ERROR_IN_READING_FILE, "Object C_7 is used inside its own block"},
    Outcome{"UniqueIDGivenTwice", "Cluster { UniqueID C_0 Cluster { } Cluster { UniqueID C_0 } IndexDataList 1 { 0 } }",
            ReadResult::ERROR_IN_READING_FILE, "UniqueID C_0 is given twice"},
    Outcome{"UseOfFinishedBlock", "Cluster { Cluster { UniqueID C_1 } Use C_1 }", ReadResult::FILE_LOADED, ""},
    Outcome{"HugeCountTiny", "Cluster{VertexData 4294967295{0 0 0}}", ReadResult::FILE_LOADED, ""},
    Outcome{"CountBeyondArrayLimit", "Cluster{VertexData 357913941{0 0 0}}", ReadResult::FILE_LOADED, ""}),
    yarlo_test::CaseName());

TEST(ReaderWriterCluster, GenericObjectFieldsWhateverWasLoadedBefore)
{
    // Run in a process of its own (as ctest does), nothing but the reader/writer
    // has loaded the toolkit's object wrapper: names are written and read all the same.
    osg::ref_ptr<Cluster> named = workedExample();
    named->setName("left wing");
    // The search string includes both line breaks and the two-space indent, so the name must stand
    // on a line of its own, one level inside the top block.
    EXPECT_NE(writeToString(*named).find("\n  name \"left wing\"\n"), std::string::npos);
    osg::ref_ptr<Cluster> back = readFromString("Cluster { name \"right wing\" DataVariance STATIC }");
    ASSERT_TRUE(back.valid());
    EXPECT_EQ(back->getName(), "right wing");
    EXPECT_EQ(back->getDataVariance(), osg::Object::STATIC);
}

TEST(ReaderWriterCluster, FileOutcomes)
{
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    osg::ref_ptr<Cluster> tree = workedExample();
    // FILE_NOT_HANDLED differs from an error: it tells the registry to go on and ask another
    // reader/writer. Answering with an error for a foreign extension would stop that search.
    EXPECT_EQ(rw.readObject(std::string("tree.osg"), 0).status(), ReadResult::FILE_NOT_HANDLED);
    EXPECT_EQ(rw.writeObject(*tree, outputPath("tree.osg"), 0).status(), WriteResult::FILE_NOT_HANDLED);
    // access() returns 0 for a file that exists, so a nonzero result shows that the refused write
    // did not even create an empty file.
    EXPECT_NE(access(outputPath("tree.osg").c_str(), F_OK), 0);

    ReadResult missing = rw.readObject(outputPath("absent.cluster"), 0);
    // A missing file has its own status and an empty message, so callers can tell it from a file
    // that was found but could not be read.
    EXPECT_EQ(missing.status(), ReadResult::FILE_NOT_FOUND);
    EXPECT_EQ(missing.message(), "");

    const WriteResult noDir = rw.writeObject(*tree, outputPath("no/such/dir/tree.cluster"), 0);
    EXPECT_EQ(noDir.status(), WriteResult::ERROR_IN_WRITING_FILE);
    EXPECT_EQ(noDir.message(), "Unable to open file for output");

    std::ostringstream failed;
    // A stream that has already failed is reported with its own message, different from the one
    // for a stream that fails during the write, which CallersStreamExceptionsDoNotEscape expects.
    failed.setstate(std::ios::failbit);
    const WriteResult toFailed = rw.writeObject(*tree, failed, 0);
    EXPECT_EQ(toFailed.status(), WriteResult::ERROR_IN_WRITING_FILE);
    EXPECT_EQ(toFailed.message(), "Unable to write to output stream");

    // No writer at all is a failure, and the old file stays.
    writeFile(outputPath("unwritable.cluster"), "old");
    osg::ref_ptr<Unwritable> odd = new Unwritable;
    const WriteResult unwritable = rw.writeObject(*odd, outputPath("unwritable.cluster"), 0);
    EXPECT_EQ(unwritable.status(), WriteResult::ERROR_IN_WRITING_FILE);
    EXPECT_EQ(unwritable.message(), "No writer for objects of class test::Unwritable");
    // The check for a writer has to come before the target is touched. Opening the file for output
    // first would have cut "old" to nothing before the refusal.
    EXPECT_EQ(readFile(outputPath("unwritable.cluster")), "old");

    // Another class with a writer is written; reading it back finds no cluster.
    osg::ref_ptr<osg::Group> group = new osg::Group;
    EXPECT_EQ(rw.writeObject(*group, outputPath("group.cluster"), 0).status(), WriteResult::FILE_SAVED);
    ReadResult notCluster = rw.readObject(outputPath("group.cluster"), 0);
    EXPECT_EQ(notCluster.status(), ReadResult::ERROR_IN_READING_FILE);
    EXPECT_EQ(notCluster.message(), "No cluster loaded");
}

TEST(ReaderWriterCluster, RoundTripsThroughEveryOperation)
{
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    // The four shapes cover a small known tree, a wide one, a deep one and a cluster with no
    // children, vertices or indices. The last takes the paths where every list is empty.
    const osg::ref_ptr<Cluster> trees[] = {workedExample(), balancedTree(1000), chain(40), new Cluster};
    for (const osg::ref_ptr<Cluster>& tree : trees)
    {
        SCOPED_TRACE(tree->getClusterList().size());
        const std::string text = writeToString(*tree);

        // Stream, file (upper-case extension), "scluster" name, "scluster" file name.
        osg::ref_ptr<Cluster> fromStream = readFromString(text);
        ASSERT_TRUE(fromStream.valid());
        expectSameTree(*tree, *fromStream);
        // Writing what was read must give the same bytes again. This catches losses that a tree
        // comparison could miss, such as a number that changes slightly on each pass.
        EXPECT_EQ(writeToString(*fromStream), text);

        ASSERT_EQ(rw.writeObject(*tree, outputPath("tree.CLUSTER"), 0).status(), WriteResult::FILE_SAVED);
        EXPECT_EQ(readFile(outputPath("tree.CLUSTER")), text);
        ReadResult fromFile = rw.readObject(outputPath("tree.CLUSTER"), 0);
        ASSERT_EQ(fromFile.status(), ReadResult::FILE_LOADED) << fromFile.message();
        expectSameTree(*tree, *static_cast<Cluster*>(fromFile.getObject()));

        // Here the complete text of the tree is the file name. It contains dots of its own, in
        // numbers for example, so the extension has to be taken from the last dot.
        ReadResult fromName = rw.readObject(text + ".scluster", 0);
        ASSERT_EQ(fromName.status(), ReadResult::FILE_LOADED) << fromName.message();
        expectSameTree(*tree, *static_cast<Cluster*>(fromName.getObject()));

        // "scluster" means text in the name only when reading. Writing to such a name makes an
        // ordinary file with the same text as a .cluster file, so the two directions are not
        // mirror images.
        ASSERT_EQ(rw.writeObject(*tree, outputPath("tree.scluster"), 0).status(), WriteResult::FILE_SAVED);
        EXPECT_EQ(readFile(outputPath("tree.scluster")), text);
    }

    // The toolkit's generic calls find the reader/writer by extension.
    ASSERT_TRUE(osgDB::writeObjectFile(*trees[0], outputPath("generic.cluster")));
    osg::ref_ptr<osg::Object> generic = osgDB::readRefObjectFile(outputPath("generic.cluster"));
    // The generic call returns a plain osg::Object, so its type is checked before the static_cast
    // below relies on it.
    ASSERT_TRUE(dynamic_cast<Cluster*>(generic.get()));
    expectSameTree(*trees[0], *static_cast<Cluster*>(generic.get()));
}

TEST(ReaderWriterCluster, EverySavedTreeReadsBack)
{
    // A subtree is written without a vertex block, and so is a top whose array
    // is absent or empty: read back, the indices are there and no cluster has
    // an array.
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    osg::ref_ptr<Cluster> tree = workedExample();
    osg::ref_ptr<Cluster> noArray = workedExample();
    noArray->setVertexData(0);
    osg::ref_ptr<Cluster> emptyArray = workedExample();
    emptyArray->setVertexData(new osg::Vec3Array);
    // The first entry is a child whose parent stays alive in `tree`; the other two are tops, one
    // with no array and one with an array of size 0. All three must come back with a null array,
    // so an empty array does not survive as an empty one.
    const Cluster* saved[] = {tree->getClusterList().front().get(), noArray.get(), emptyArray.get()};
    for (const Cluster* c : saved)
    {
        ASSERT_EQ(rw.writeObject(*c, outputPath("saved.cluster"), 0).status(), WriteResult::FILE_SAVED);
        ReadResult back = rw.readObject(outputPath("saved.cluster"), 0);
        ASSERT_EQ(back.status(), ReadResult::FILE_LOADED) << back.message();
        const Cluster* top = static_cast<Cluster*>(back.getObject());
        // The indices are compared as they stand. They still refer to positions in an array that
        // the saved text does not hold, and the reader accepts this because there is no vertex
        // block to check them against.
        EXPECT_EQ(top->getIndexDataList(), c->getIndexDataList());
        ASSERT_EQ(top->getClusterList().size(), c->getClusterList().size());
        EXPECT_EQ(top->getVertexData(), nullptr);
        for (const osg::ref_ptr<Cluster>& child : top->getClusterList()) EXPECT_EQ(child->getVertexData(), nullptr);
    }
    std::remove(outputPath("saved.cluster").c_str());
}

/// A tree the readers would refuse is not written in either encoding, to a
/// file (the old one stays) or to a stream (nothing reaches it); the same
/// shapes without the fault are written and read back.
TEST(ReaderWriterCluster, TreesThatWouldNotReadBackAreNotWritten)
{
    struct Case
    {
        const char* name;
        // Builds the tree afresh for each encoding, because the loop takes apart what is in the
        // vector after use. A case puts there what must outlive the call or has to be dismantled
        // afterwards.
        std::function<osg::ref_ptr<Cluster>(std::vector<osg::ref_ptr<Cluster> >&)> make;
        const char* text;    // the text writer's refusal, or null: written and read back
        const char* binary;  // the binary writer's
    };
    const char* const cycle = "Cluster tree contains a cycle: a cluster is its own descendant";
    // a holds b holds a; `keep` holds what the cycle needs to live through the case.
    enum Start { FROM_A, FROM_B, BELOW_A_TOP };
    // Builds the cycle a, b, a and returns one of three ways into it: a itself, b, or a new
    // cluster above a. The writer has to notice the cycle from each of them, not just when it
    // meets the top again.
    auto cycleOf = [](std::vector<osg::ref_ptr<Cluster> >& keep, Start start) {
        osg::ref_ptr<Cluster> a = leaf({0});
        osg::ref_ptr<Cluster> b = leaf({1});
        b->addCluster(a.get());
        {
            // Closed so that no parent link goes round it (dirty() would).
            osg::ref_ptr<Cluster> holder = new Cluster;
            holder->addCluster(a.get());
        }
        a->addCluster(b.get());
        // Both clusters get the same two vertices, which cover the indices 0 and 1. The trees
        // therefore have no other fault, and the message can only be the one about the cycle.
        a->setVertexData(makeVertices({osg::Vec3(0, 0, 0), osg::Vec3(1, 1, 1)}).get());
        b->setVertexData(a->getVertexData());
        // The clusters of the cycle refer to each other, so dropping the local pointers would not
        // free them. The references kept here let the loop find them later and cut the links.
        keep.push_back(a);
        keep.push_back(b);
        if (start == FROM_B) return b;
        osg::ref_ptr<Cluster> top = start == FROM_A ? a : leaf({0, 1});
        if (start == BELOW_A_TOP)
        {
            top->addCluster(a.get());
            top->setVertexData(a->getVertexData());
        }
        return top;
    };
    auto withVertex = [](float f, int coordinate) {
        // Captures by value: the returned function runs long after withVertex has returned, when
        // references to f and coordinate would dangle. It changes vertex 1 of the example, which
        // is why the expected message names vertex 1.
        return [=](std::vector<osg::ref_ptr<Cluster> >&) {
            osg::ref_ptr<Cluster> tree = workedExample();
            (*tree->getVertexData())[1][coordinate] = f;
            return tree;
        };
    };
    // NaN and infinity are used with both signs, on different coordinates. NaN compares false with
    // everything, so a range test written as "x < low or x > high" would let it through. The
    // largest float below is finite and must be accepted.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const char* const nonFinite = "Vertex 1 has a coordinate that is not a finite number";
    const Case cases[] = {
        {"cycle through the top", [&](std::vector<osg::ref_ptr<Cluster> >& keep) { return cycleOf(keep, FROM_A); }, cycle, cycle},
        // The top held only by the cycle itself.
        {"cycle through the other", [&](std::vector<osg::ref_ptr<Cluster> >& keep) { return cycleOf(keep, FROM_B); }, cycle, cycle},
        {"cycle below the top", [&](std::vector<osg::ref_ptr<Cluster> >& keep) { return cycleOf(keep, BELOW_A_TOP); }, cycle, cycle},
        {"self child", [](std::vector<osg::ref_ptr<Cluster> >& keep) {
             osg::ref_ptr<Cluster> top = workedExample();
             osg::ref_ptr<Cluster> middle = top->getClusterList().front();
             {
                 osg::ref_ptr<Cluster> holder = new Cluster;
                 holder->addCluster(middle.get());
             }
             // The shortest cycle possible: a cluster that is its own child, one level below the
             // top. A search that looks only at other clusters would miss it.
             middle->addCluster(middle.get());
             keep.push_back(middle);
             return top;
         }, cycle, cycle},
        {"shared without a cycle", [](std::vector<osg::ref_ptr<Cluster> >&) {
             osg::ref_ptr<Cluster> top = workedExample();
             osg::ref_ptr<Cluster> shared = top->getClusterList().front();
             // The front cluster now hangs both under the top and under the last child. It is met
             // twice on a walk, but not below itself, so a check that refuses any cluster seen
             // before would be too strict.
             top->getClusterList().back()->addCluster(shared.get());
             return top;
         }, nullptr, nullptr},
        {"index beyond the vertices", [](std::vector<osg::ref_ptr<Cluster> >&) {
             osg::ref_ptr<Cluster> tree = workedExample();
             // With 3 vertices the valid indices are 0 to 2, so 3 is the first bad one. It sits in
             // a child, so the check has to cover the whole tree and not just the top's own list.
             tree->getClusterList().back()->addIndexData(3);
             return tree;
         }, "Vertex index 3 is out of range: the tree has 3 vertices", "Vertex index 3 is out of range: the tree has 3 vertices"},
        {"NaN x", withVertex(nan, 0), nonFinite, nonFinite},
        {"negative NaN y", withVertex(-nan, 1), nonFinite, nonFinite},
        {"infinite z", withVertex(inf, 2), nonFinite, nonFinite},
        {"negative infinity", withVertex(-inf, 0), nonFinite, nonFinite},
        {"largest float", withVertex(std::numeric_limits<float>::max(), 0), nullptr, nullptr},
        // A subtree's text has no vertex block: nothing of the array is written.
        {"NaN in a subtree's array", [&](std::vector<osg::ref_ptr<Cluster> >& keep) {
             osg::ref_ptr<Cluster> tree = withVertex(nan, 0)(keep);
             // Keeping the whole tree alive means that its front cluster is still a child when it
             // is written. The text form then leaves the array out and succeeds, while the binary
             // form refuses the same NaN.
             keep.push_back(tree);
             osg::ref_ptr<Cluster> subtree = tree->getClusterList().front();
             subtree->setVertexData(tree->getVertexData());
             return subtree;
         }, nullptr, nonFinite},
    };
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    for (const Case& c : cases)
    {
        for (const char* ext : {"cluster", "clusterb"})
        {
            SCOPED_TRACE(std::string(c.name) + ", " + ext);
            const char* refusal = std::string(ext) == "cluster" ? c.text : c.binary;
            // Fresh for each round and declared before `tree`, so it is destroyed after it. What a
            // case stored here lives through both writes and the read.
            std::vector<osg::ref_ptr<Cluster> > keep;
            osg::ref_ptr<Cluster> tree = c.make(keep);
            const std::string file = outputPath(std::string("refused.") + ext);
            // Plants known content, so a refused write can be told from one that emptied or
            // removed the file before finding the fault.
            writeFile(file, "old");
            const WriteResult toFile = rw.writeObject(*tree, file, 0);
            // A stream has no extension to choose the encoding by, so the option string does it:
            // empty for text, "binary" for the other form.
            osg::ref_ptr<osgDB::Options> options = new osgDB::Options(std::string(ext) == "cluster" ? "" : "binary");
            std::ostringstream stream;
            const WriteResult toStream = rw.writeObject(*tree, stream, options.get());
            if (refusal)
            {
                EXPECT_EQ(toFile.status(), WriteResult::ERROR_IN_WRITING_FILE);
                EXPECT_EQ(toFile.message(), refusal);
                EXPECT_EQ(readFile(file), "old");
                EXPECT_EQ(toStream.status(), WriteResult::ERROR_IN_WRITING_FILE);
                EXPECT_EQ(toStream.message(), refusal);
                // A stream cannot be rolled back, so the tree must be checked in full before the
                // first byte goes out.
                EXPECT_EQ(stream.str(), "");
            }
            else
            {
                EXPECT_EQ(toFile.status(), WriteResult::FILE_SAVED) << toFile.message();
                EXPECT_EQ(toStream.status(), WriteResult::FILE_SAVED) << toStream.message();
                ReadResult back = rw.readObject(file, 0);
                EXPECT_EQ(back.status(), ReadResult::FILE_LOADED) << back.message();
            }
            std::remove(file.c_str());
            // The cycles are broken for the references to go.
            for (const osg::ref_ptr<Cluster>& k : keep)
                while (!k->getClusterList().empty()) k->removeCluster(k->getClusterList().front().get());
        }
    }
}

TEST(ReaderWriterCluster, BuiltTreesRoundTrip)
{
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    for (const osg::ref_ptr<Cluster>& tree : builtTrees())
    {
        ASSERT_TRUE(tree.valid());
        SCOPED_TRACE(tree->getVertexData()->size());
        ASSERT_EQ(rw.writeObject(*tree, outputPath("built.cluster"), 0).status(), WriteResult::FILE_SAVED);
        ReadResult fromFile = rw.readObject(outputPath("built.cluster"), 0);
        ASSERT_EQ(fromFile.status(), ReadResult::FILE_LOADED) << fromFile.message();
        expectSameTree(*tree, *static_cast<Cluster*>(fromFile.getObject()));

        std::stringstream text;
        ASSERT_EQ(rw.writeObject(*tree, text, 0).status(), WriteResult::FILE_SAVED);
        EXPECT_EQ(text.str(), readFile(outputPath("built.cluster")));
        // Writing moved only the put position of the stringstream. Reading starts at its first
        // byte, so no rewind is needed.
        ReadResult fromStream = rw.readObject(text, 0);
        ASSERT_EQ(fromStream.status(), ReadResult::FILE_LOADED) << fromStream.message();
        expectSameTree(*tree, *static_cast<Cluster*>(fromStream.getObject()));
    }
    std::remove(outputPath("built.cluster").c_str());
}

TEST(ReaderWriterCluster, FixtureFiles)
{
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    ReadResult example = rw.readObject(dataPath("worked-example.cluster"), 0);
    ASSERT_EQ(example.status(), ReadResult::FILE_LOADED) << example.message();
    expectSameTree(*workedExample(), *static_cast<Cluster*>(example.getObject()));

    // 44 bytes that ask for 4294967295 vertices: the count is only a hint.
    ReadResult huge = rw.readObject(dataPath("huge-count.cluster"), 0);
    ASSERT_EQ(huge.status(), ReadResult::FILE_LOADED) << huge.message();
    // Of the announced 4294967295 vertices the file holds two, and the array has exactly the two
    // that were read, not a size taken from the count.
    EXPECT_EQ(static_cast<Cluster*>(huge.getObject())->getVertexData()->size(), 2u);

    ReadResult badIndex = rw.readObject(dataPath("index-out-of-range.cluster"), 0);
    EXPECT_EQ(badIndex.status(), ReadResult::ERROR_IN_READING_FILE);
    EXPECT_EQ(badIndex.message(), "Vertex index 3 is out of range: the tree has 3 vertices");
}

TEST(ReaderWriterCluster, OptionsAreCopiedNotChanged)
{
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    osg::ref_ptr<osgDB::ReaderWriter::Options> options = new osgDB::ReaderWriter::Options;
    // Gives the list one known entry. If the reader added the file's own directory to the caller's
    // options instead of to a copy, the list would no longer hold just this entry.
    options->getDatabasePathList().push_back("somewhere");
    ReadResult withOptions = rw.readObject(dataPath("worked-example.cluster"), options.get());
    EXPECT_EQ(withOptions.status(), ReadResult::FILE_LOADED);
    EXPECT_EQ(options->getDatabasePathList(), osgDB::FilePathList{"somewhere"});
}

TEST(ReaderWriterCluster, StreamsGetExactClassicText)
{
    // A global locale with a comma decimal point, as a German desktop has.
    struct Comma : std::numpunct<char>
    {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        // The string holds the group size as a character value, here 3. Together with the two
        // separators above, this locale would print 1234.5 as "1.234,5", so leaking locale
        // settings break the text twice.
        std::string do_grouping() const override { return "\3"; }
    };
    // The new locale takes over the facet and deletes it with its last copy. Streams constructed
    // from here on start with the comma locale, and so do the two string streams of this test.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Comma));

    osg::ref_ptr<Cluster> top = new Cluster;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back(osg::Vec3f(0.1f, 1234.5f, 0.5f));
    top->setVertexData(vertices.get());
    top->addIndexData(0);

    std::ostringstream out;
    // With the caller's precision of 3 the second coordinate would come out as 1.23e+03. The text
    // expected below has 1234.5, so the writer must set its own precision.
    out.precision(3);
    const WriteResult written = clusterReaderWriter().writeObject(*top, out, 0);
    EXPECT_EQ(written.status(), WriteResult::FILE_SAVED);
    // The stream was made under the comma locale, so finding the classic one here shows that the
    // writer set it and left it in place.
    EXPECT_EQ(std::locale(out.getloc()), std::locale::classic());
    // The float nearest to 0.1 shows as 0.1000000015 with ten significant digits. Nine are enough
    // to get any float back exactly, which the comparison at the end of the test depends on.
    EXPECT_NE(out.str().find("    0.1000000015 1234.5 0.5\n"), std::string::npos) << out.str();

    ASSERT_EQ(clusterReaderWriter().writeObject(*top, outputPath("locale.cluster"), 0).status(), WriteResult::FILE_SAVED);
    EXPECT_EQ(readFile(outputPath("locale.cluster")), out.str());

    std::istringstream in(out.str());
    ReadResult back = clusterReaderWriter().readObject(in, 0);
    // Put back before the ASSERT that follows, since a failing ASSERT leaves the function at once
    // and later tests in the process would run with commas.
    std::locale::global(previous);
    ASSERT_EQ(back.status(), ReadResult::FILE_LOADED) << back.message();
    EXPECT_EQ((*static_cast<Cluster*>(back.getObject())->getVertexData())[0], (*vertices)[0]);
}

TEST(ReaderWriterCluster, CallersStreamExceptionsDoNotEscape)
{
    // The toolkit reads until the stream fails; a caller's stream set to throw
    // on failure must still give a result, and get its mask back.
    writeFile(outputPath("exceptions.cluster"), writeToString(*workedExample()));
    std::ifstream in(outputPath("exceptions.cluster").c_str());
    // From here each failure of the stream throws, including the end-of-input failure that a
    // normal read runs into. The reader has to mask this while it works and restore both bits
    // afterwards.
    in.exceptions(std::ios::failbit | std::ios::badbit);
    ReadResult result;
    EXPECT_NO_THROW(result = clusterReaderWriter().readObject(in, 0));
    EXPECT_EQ(result.status(), ReadResult::FILE_LOADED) << result.message();
    EXPECT_EQ(in.exceptions(), std::ios::failbit | std::ios::badbit);

    // A buffer that throws while the toolkit writes: a failed write, no exception.
    struct Throwing : std::streambuf
    {
        int overflow(int) override { throw std::runtime_error("disk gone"); }
        std::streamsize xsputn(const char*, std::streamsize) override { throw std::runtime_error("disk gone"); }
    } throwing;
    std::ostream out(&throwing);
    WriteResult written;
    EXPECT_NO_THROW(written = clusterReaderWriter().writeObject(*workedExample(), out, 0));
    EXPECT_EQ(written.status(), WriteResult::ERROR_IN_WRITING_FILE);
    EXPECT_EQ(written.message(), "Error while writing to output stream");
    // The caller must also be able to see the failure on the stream itself, not just in the
    // result.
    EXPECT_TRUE(out.bad());
}

TEST(ReaderWriterCluster, DeepChainRoundTripsOnTheMainThread)
{
    // Depth 5000 is what points in scan order give; the toolkit recurses per level.
    osg::ref_ptr<Cluster> deep = chain(5000);
    osgDB::ReaderWriter& rw = clusterReaderWriter();

    // The indentation grows with the depth, so this text grows with the square of the number of
    // levels. The file is removed as soon as the comparison is done.
    ASSERT_EQ(rw.writeObject(*deep, outputPath("deep.cluster"), 0).status(), WriteResult::FILE_SAVED);
    ReadResult fromFile = rw.readObject(outputPath("deep.cluster"), 0);
    ASSERT_EQ(fromFile.status(), ReadResult::FILE_LOADED) << fromFile.message();
    expectSameTree(*deep, *static_cast<Cluster*>(fromFile.getObject()));
    std::remove(outputPath("deep.cluster").c_str());

    // The compact form has no indentation and reads back the same.
    osg::ref_ptr<osgDB::ReaderWriter::Options> compact = new osgDB::ReaderWriter::Options("compact");
    std::stringstream text;
    ASSERT_EQ(rw.writeObject(*deep, text, compact.get()).status(), WriteResult::FILE_SAVED);
    // The 45 characters are the first line, its line break and "VertexData ". The field follows
    // the break directly, where the normal form would have an indent.
    EXPECT_EQ(text.str().compare(0, 45, "yarlo::multiresolution::Cluster {\nVertexData "), 0);
    ReadResult fromStream = rw.readObject(text, 0);
    ASSERT_EQ(fromStream.status(), ReadResult::FILE_LOADED) << fromStream.message();
    expectSameTree(*deep, *static_cast<Cluster*>(fromStream.getObject()));
}

TEST(ReaderWriterCluster, MillionLevelChainRoundTripsOnTheMainThread)
{
    // The direct reader and the writer need no stack per level.
    osg::ref_ptr<Cluster> deep = chain(1000000);
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    // Compact is needed at this depth: with two spaces per level the innermost lines would be
    // about two million characters long, and the whole text would reach about 10^12 bytes.
    osg::ref_ptr<osgDB::ReaderWriter::Options> compact = new osgDB::ReaderWriter::Options("compact");

    ASSERT_EQ(rw.writeObject(*deep, outputPath("million.cluster"), compact.get()).status(), WriteResult::FILE_SAVED);
    ReadResult fromFile = rw.readObject(outputPath("million.cluster"), 0);
    ASSERT_EQ(fromFile.status(), ReadResult::FILE_LOADED) << fromFile.message();
    expectSameTree(*deep, *static_cast<Cluster*>(fromFile.getObject()));
    // Releases the tree from the file before the second one is read, so that not all three
    // million-level trees are in memory together.
    fromFile = ReadResult();

    std::stringstream text;
    ASSERT_EQ(rw.writeObject(*deep, text, compact.get()).status(), WriteResult::FILE_SAVED);
    EXPECT_EQ(text.str(), readFile(outputPath("million.cluster")));
    std::remove(outputPath("million.cluster").c_str());
    ReadResult fromStream = rw.readObject(text, 0);
    ASSERT_EQ(fromStream.status(), ReadResult::FILE_LOADED) << fromStream.message();
    expectSameTree(*deep, *static_cast<Cluster*>(fromStream.getObject()));
}

TEST(ReaderWriterCluster, DepthLimitHoldsWhereOnlyTheToolkitReads)
{
    if (yarlo_test::kThreadSanitizer) GTEST_SKIP() << "the toolkit's reader recursing 100,000 levels takes too much shadow stack";
    // Beyond the toolkit reader's limit, a tree is written only if the direct
    // reader can read it back: not with a cluster written twice ("Use").
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    osg::ref_ptr<osgDB::ReaderWriter::Options> compact = new osgDB::ReaderWriter::Options("compact");
    // One level more than the limit of 100000, so it is the smallest chain that tells the two
    // readers apart.
    osg::ref_ptr<Cluster> deepest = chain(100001);
    std::stringstream text;
    ASSERT_EQ(rw.writeObject(*deepest, text, compact.get()).status(), WriteResult::FILE_SAVED);
    ReadResult back = rw.readObject(text, 0);
    ASSERT_EQ(back.status(), ReadResult::FILE_LOADED) << back.message();
    expectSameTree(*deepest, *static_cast<Cluster*>(back.getObject()));

    osg::ref_ptr<osgDB::ReaderWriter::Options> toolkit = new osgDB::ReaderWriter::Options("toolkitReader");
    // The first read used up `text`, so the second reader gets a stream of its own over the same
    // characters.
    std::istringstream again(text.str());
    const ReadResult refused = rw.readObject(again, toolkit.get());
    EXPECT_EQ(refused.status(), ReadResult::ERROR_IN_READING_FILE);
    EXPECT_EQ(refused.message(), "Objects nested deeper than 100000 levels");

    osg::ref_ptr<Cluster> twice = leaf({0});
    // Adding one leaf twice makes the writer put out the block once and then a "Use" of it. The
    // depth is that of the chain just written with success, so the shared leaf alone turns success
    // into refusal.
    deepest->addCluster(twice.get());
    deepest->addCluster(twice.get());
    twice = 0;
    std::ostringstream tooDeep;
    const WriteResult notWritten = rw.writeObject(*deepest, tooDeep, compact.get());
    EXPECT_EQ(notWritten.status(), WriteResult::ERROR_IN_WRITING_FILE);
    EXPECT_EQ(notWritten.message(), "Cluster hierarchy deeper than 100000 levels");
    EXPECT_TRUE(tooDeep.str().empty());
}

TEST(ReaderWriterCluster, WithoutAPrivateStackTheLimitFollowsTheStackLeft)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit would break the sanitizer's own mappings, and its frames are larger";
#else
    // 999 levels, with a field only the toolkit's reader takes; read on a
    // thread of 1 MiB stack, where a fixed limit of 1000 would overflow it.
    std::string text;
    // The blocks are opened and not closed, since the depth is what matters. It is under 1000, so
    // a reader that went by a fixed limit of that size would go ahead and overflow the small
    // stack.
    for (int i = 0; i < 999; ++i) text += "Cluster{";
    struct Reads
    {
        std::string text;
        ReadResult toolkit, direct;
    } reads{text, ReadResult(), ReadResult()};
    // Room for what is mapped now plus 256 MiB: the private stack cannot be mapped.
    std::ifstream status("/proc/self/status");
    std::string line;
    long vmKb = 0;
    // The line looks like "VmSize:   123456 kB". The offset 8 passes the seven characters of the
    // label and the one after it; atol then skips remaining blanks and stops before the unit.
    while (std::getline(status, line))
        if (line.compare(0, 7, "VmSize:") == 0) vmKb = std::atol(line.c_str() + 8);
    ASSERT_GT(vmKb, 0);
    // Called once before the limit is set, so that finding and loading the reader/writer does not
    // have to happen inside the reduced address space.
    clusterReaderWriter();
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t(1) << 20), 0);
    rlimit previous;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &previous), 0);
    rlimit tight = previous;
    // Kilobytes are added first and then turned into bytes: 256 * 1024 kB is 256 MiB. Only the
    // soft limit is lowered, because an unprivileged process could not raise the hard one again.
    tight.rlim_cur = rlim_t(vmKb + 256 * 1024) * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    pthread_t thread;
    const int started = pthread_create(&thread, &attr, [](void* data) -> void* {
        Reads& r = *static_cast<Reads*>(data);
        // The trailing "x" is what sends this text to the toolkit's reader. The stream read after
        // it has the same 999 levels without the "x" and stays with the direct reader.
        r.toolkit = clusterReaderWriter().readObject(r.text + "x.scluster", 0);
        std::istringstream in(r.text);
        r.direct = clusterReaderWriter().readObject(in, 0);
        return 0;
    }, &reads);
    // The join comes before the limit is restored, so both reads run entirely under it. The result
    // of pthread_create is asserted only after the clean-up, as leaving early would keep the whole
    // process limited.
    if (started == 0) pthread_join(thread, 0);
    setrlimit(RLIMIT_AS, &previous);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(started, 0);
    EXPECT_EQ(reads.toolkit.status(), ReadResult::ERROR_IN_READING_FILE);
    EXPECT_EQ(reads.toolkit.message().compare(0, 27, "Objects nested deeper than "), 0) << reads.toolkit.message();
    // The fixed part of the message is 27 characters long, and the number after it is the limit
    // the reader worked out. It has to lie well below the 999 levels asked for, yet not be so
    // small that ordinary trees are refused.
    const unsigned int limit = unsigned(std::atoi(reads.toolkit.message().c_str() + 27));
    EXPECT_GT(limit, 50u);
    EXPECT_LT(limit, 130u);
    // The direct reader needs no stack per level.
    EXPECT_EQ(reads.direct.status(), ReadResult::FILE_LOADED) << reads.direct.message();
#endif
}

TEST(ReaderWriterCluster, MillionNestedBlocksAreReadOrRefused)
{
    if (yarlo_test::kThreadSanitizer) GTEST_SKIP() << "the toolkit's reader recursing 100,000 levels takes too much shadow stack";
    std::string text;
    // The text is 1000000 times 9 bytes, 9000000 in all, which fits in the 10485760 reserved here
    // without growing. The same product gives the byte position in the expected message, and one
    // line break per block gives the line.
    text.reserve(10u << 20);
    for (int i = 0; i < 1000000; ++i) text += "Cluster{\n";
    const std::string ends = "Cluster text ends inside a block at line 1000000, byte 9000000 (truncated?)";

    // The direct reader takes any depth; the input ends inside the blocks.
    NotifyCapture notes(osg::WARN);
    std::istringstream in(text);
    ReadResult fromStream = clusterReaderWriter().readObject(in, 0);
    // Input that stops inside its blocks still counts as loaded: the caller gets what was read,
    // and the message tells where the text ended. The same sentence must appear once as a warning.
    EXPECT_EQ(fromStream.status(), ReadResult::FILE_LOADED);
    EXPECT_EQ(fromStream.message(), ends);
    EXPECT_EQ(notes.texts(osg::WARN), std::vector<std::string>{ends});
    // Frees the million clusters before the next read. Taking down such a chain is part of what is
    // exercised, since a destructor that recursed per level would overflow the stack here.
    fromStream = ReadResult();

    // The toolkit's reader refuses what is deeper than its limit.
    writeFile(outputPath("nested.cluster"), text);
    osg::ref_ptr<osgDB::ReaderWriter::Options> toolkit = new osgDB::ReaderWriter::Options("toolkitReader");
    ReadResult fromFile = clusterReaderWriter().readObject(outputPath("nested.cluster"), toolkit.get());
    EXPECT_EQ(fromFile.status(), ReadResult::ERROR_IN_READING_FILE);
    EXPECT_EQ(fromFile.message(), "Objects nested deeper than 100000 levels");
    std::remove(outputPath("nested.cluster").c_str());

    // Blocks of other classes are skipped unread, however deep, and leave nothing.
    std::string groups = "Cluster{UserData{";
    for (int i = 0; i < 200000; ++i) groups += "Group{";
    // The blocks are not closed here either, so skipping has to cope with the end of the input
    // 200000 levels down and still return the outer cluster.
    ReadResult skipped = clusterReaderWriter().readObject(groups + ".scluster", 0);
    ASSERT_EQ(skipped.status(), ReadResult::FILE_LOADED) << skipped.message();
    EXPECT_EQ(skipped.getObject()->getUserData(), nullptr);
}

TEST(ReaderWriterCluster, OtherClassesAreNeverBuilt)
{
    // Found by fuzzing: the toolkit's own reader of this class crashes on it.
    ReadResult foreign = clusterReaderWriter().readObject(dataPath("foreign-stateset.cluster"), 0);
    EXPECT_EQ(foreign.status(), ReadResult::ERROR_IN_READING_FILE);
    EXPECT_EQ(foreign.message(), "No cluster loaded");

    // Inside a cluster such a block is discarded the same way.
    std::string text = "Cluster { VertexData 1 { 0 0 0 } " + readFile(dataPath("foreign-stateset.cluster"));
    text += " } } } } } } } } } } IndexDataList 1 { 0 } }";
    ReadResult inside = clusterReaderWriter().readObject(text + ".scluster", 0);
    EXPECT_EQ(inside.status(), ReadResult::FILE_LOADED) << inside.message();
}

TEST(ReaderWriterCluster, FullDeviceFailsTheWrite)
{
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    // A device cannot be replaced; it is written into, and a full one fails.
    const std::string link = outputPath("full.cluster");
    // A link left by an interrupted run would make symlink() fail because the name exists.
    // Removing it affects the link, not the device behind it.
    std::remove(link.c_str());
    ASSERT_EQ(symlink("/dev/full", link.c_str()), 0) << std::strerror(errno);
    // The link gives the device a name ending in .cluster, which the extension check needs. On
    // Linux each write to /dev/full fails with ENOSPC, and for files the message passes that
    // reason on.
    const WriteResult toFull = rw.writeObject(*balancedTree(100), link, 0);
    EXPECT_EQ(toFull.status(), WriteResult::ERROR_IN_WRITING_FILE);
    EXPECT_EQ(toFull.message(), "Error while writing: No space left on device");
    std::remove(link.c_str());

    // A file stream buffers, so the device's refusal appears only when the buffer is written out.
    // The writer has to flush before it reports success, and it can give just a general message
    // because a stream does not tell the reason.
    std::ofstream fullStream("/dev/full");
    const WriteResult toFullStream = rw.writeObject(*balancedTree(100), fullStream, 0);
    EXPECT_EQ(toFullStream.status(), WriteResult::ERROR_IN_WRITING_FILE);
    EXPECT_EQ(toFullStream.message(), "Error while writing to output stream");
}

/// A small tmpfs mounted on `dir` for as long as it lives; unmounted however
/// the test ends.
class SmallFileSystem
{
    public:
        explicit SmallFileSystem(const std::string& dir):
            _dir(dir)
        {
            ::mkdir(dir.c_str(), 0755);
            // errno is read straight after the failed call, before anything else can change it.
            // Mounting normally needs privileges, so a failure here is an ordinary case that the
            // test turns into a skip.
            _error = mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0 ? 0 : errno;
        }

        ~SmallFileSystem()
        {
            // Unmounts only what this object mounted. After a failed mount there is nothing of its
            // own to detach.
            if (!_error) umount(_dir.c_str());
        }

        /// Why it could not be mounted, or empty.
        std::string failure() const { return _error ? std::strerror(_error) : ""; }

    private:
        std::string _dir;
        // 0 while the file system is mounted, otherwise the errno of the failed mount. Both the
        // destructor and failure() go by it.
        int _error;
};

TEST(ReaderWriterCluster, FullFileSystemKeepsTheOldFile)
{
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    // The old file stays whole and no temporary is left.
    const std::string dir = outputPath("small-fs");
    SmallFileSystem small(dir);
    if (!small.failure().empty()) GTEST_SKIP() << "cannot mount a small tmpfs here (" << small.failure() << ")";
    const std::string file = dir + "/tree.cluster";
    // The small tree fits into the 64 KiB and becomes the old file. The 20000-leaf tree below does
    // not fit, so that write runs out of space partway.
    ASSERT_EQ(rw.writeObject(*workedExample(), file, 0).status(), WriteResult::FILE_SAVED);
    const std::string before = readFile(file);
    const WriteResult tooBig = rw.writeObject(*balancedTree(20000), file, 0);
    EXPECT_EQ(tooBig.status(), WriteResult::ERROR_IN_WRITING_FILE);
    EXPECT_EQ(tooBig.message(), "Error while writing: No space left on device");
    EXPECT_EQ(readFile(file), before);
    // A temporary named after the target, with something added at the end, would show up as a
    // second entry here.
    EXPECT_EQ(filesStartingWith(dir, "tree.cluster"), std::vector<std::string>{"tree.cluster"});
}

TEST(ReaderWriterCluster, ReplacingAFileKeepsItsPermissionsAndLinks)
{
    osgDB::ReaderWriter& rw = clusterReaderWriter();
    const std::string file = outputPath("kept.cluster");
    const std::string link = outputPath("kept-link.cluster");
    writeFile(file, "old");
    chmod(file.c_str(), 0640);
    std::remove(link.c_str());
    // The relative target is resolved from the directory of the link, so it points at the file
    // beside it wherever the output directory lies.
    ASSERT_EQ(symlink("kept.cluster", link.c_str()), 0);

    ASSERT_EQ(rw.writeObject(*workedExample(), link, 0).status(), WriteResult::FILE_SAVED);
    struct stat info;
    // lstat looks at the link itself and stat, below, at the file behind it. Renaming a new file
    // over the given name would have replaced the link and left the target with its old content.
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits. A newly created file would get
    // its mode from the umask, commonly 0644, so 0640 shows that the old mode was carried over.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(file), writeToString(*workedExample()));
}

} // namespace
