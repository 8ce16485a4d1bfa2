// The yarlo-cluster command line, run as a user runs it: exit status, the one
// line on stderr for a user error, and files left behind.
#include "TestSupport.h"
#include "support/LasTestFile.h"
#include "support/LazTestFile.h"
#include "support/OldTileRoot.h"
#include "PointSetReader.h"
#include "SurveyFields.h"

#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/TreeStatistics>

#include <osg/Geometry>
#include <osg/Image>
#include <osg/PagedLOD>
#include <osg/Point>
#include <osg/Transform>
#include <osg/Texture2D>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <set>
#include <cmath>
#include <csignal>
#include <limits>
#include <map>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using yarlo_test::readFile;

namespace {

// Parent of the directories that testDirectory() hands out. mkdir makes a single level, so the
// output directory named by the macro has to exist beforehand, and testDirectory() makes this
// level before the test's own.
const std::string kRoot = std::string(YARLO_TEST_OUTPUT_DIR) + "/tool";

/// A directory of the running test's own: ctest runs the tests in parallel.
std::string testDirectory()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = yarlo_test::testName(std::string(info->test_suite_name()) + "_" + info->name());
    ::mkdir(kRoot.c_str(), 0777);
    const std::string dir = kRoot + "/" + name;
    ::mkdir(dir.c_str(), 0777);
    return dir;
}

struct ToolRun
{
    // Stays -1 when the process did not exit by itself. The tests expect 0 or 1 here, so a run
    // that was cut off by a signal cannot pass for either.
    int status = -1;
    std::string out;
    std::string err;
};

/// True for a warning line of a sanitizer's runtime ("==1234==WARNING: ..."),
/// such as the note a sanitizer build prints when it sees the library's
/// private stacks: it is not the tool's to answer for.
bool isSanitizerWarning(const std::string& line)
{
    // The length check comes first so that an empty or very short line is turned away before its
    // characters are looked at.
    if (line.size() < 3 || line.compare(0, 2, "==") != 0) return false;
    size_t i = 2;
    while (i < line.size() && isdigit(static_cast<unsigned char>(line[i]))) ++i;
    // At least one digit must stand between the two pairs of equals signs. For "==1234==WARNING:
    // x" the scan stops at index 6, where the ten characters "==WARNING:" must follow. A
    // sanitizer's ERROR line does not match, so it stays in the errors and fails a test that
    // expects other text.
    return i > 2 && line.compare(i, 10, "==WARNING:") == 0;
}

/// The tool's stderr as written to `path`, without sanitizer runtime warnings.
std::string toolErrors(const std::string& path)
{
    // Splitting into lines and joining them again means that the text returned ends in a newline
    // whenever it is not empty, which the exact comparisons in the tests count on.
    std::string errors;
    std::istringstream lines(readFile(path));
    for (std::string line; std::getline(lines, line);)
    {
        // The stack-switch warning goes on for two lines of its own.
        if (isSanitizerWarning(line) || line == "False positive error reports may follow" ||
            line.compare(0, 16, "For details see ") == 0)
            continue;
        // getline took the newline off, so it is put back here. A last line that had none gains
        // one.
        errors += line + "\n";
    }
    return errors;
}

/// Runs the tool with `args` (already quoted for the shell) and `env` in
/// front; `redirects` come after those of stdout and stderr ("2>&-" closes
/// stderr).
ToolRun runTool(const std::string& args, const std::string& env = "", const std::string& redirects = "")
{
    const std::string out = testDirectory() + "/stdout.txt", err = testDirectory() + "/stderr.txt";
    const std::string command = env + " '" YARLO_CLUSTER_TOOL "' " + args + " > '" + out + "' 2> '" + err + "' " + redirects;
    ToolRun run;
    const int raw = std::system(command.c_str());
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.out = readFile(out);
    run.err = toolErrors(err);
    return run;
}

std::string write(const std::string& name, const std::string& content)
{
    // The returned path goes straight into command lines and expected messages, so a test names
    // each input once.
    return yarlo_test::writeFile(testDirectory() + "/" + name, content);
}

bool exists(const std::string& path)
{
    struct stat st;
    // stat follows symbolic links, so a link whose target is missing counts as not existing.
    // isLink() asks about the link itself.
    return ::stat(path.c_str(), &st) == 0;
}

/// Leftover temporary files of an interrupted or failed write in `directory`
/// (by default the test's own).
std::vector<std::string> partialFiles(const std::string& directory = testDirectory())
{
    std::vector<std::string> found;
    if (DIR* dir = ::opendir(directory.c_str()))
    {
        while (dirent* e = ::readdir(dir))
            if (std::string(e->d_name).find(".partial-") != std::string::npos) found.push_back(e->d_name);
        ::closedir(dir);
    }
    return found;
}

std::string smallCloud()
{
    // 40 by 30 gives 1200 points at distinct positions, a number that several tests look for in
    // the tool's output. The last point is x 39 * 2.5 = 97.5, y 29 * 2.5 = 72.5 and z 19.5 + 7.25
    // = 26.75, the far corner of the extent that `info` must print. The leading "#" line has to be
    // skipped by the reader, or the count and the extent would be off.
    std::string text = "# a small tilted grid\n";
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 30; ++j)
            text += std::to_string(i * 2.5) + " " + std::to_string(j * 2.5) + " " + std::to_string(i * 0.5 + j * 0.25) + "\n";
    return text;
}

// Fixture for the tests that need an empty directory to begin with. The ToolTile tests are plain
// TESTs and do not pass through SetUp, so they remove their old output directories themselves.
class Tool : public ::testing::Test
{
    protected:
        void SetUp() override
        {
            // Afresh, so that nothing an earlier run left behind counts as this run's.
            std::filesystem::remove_all(testDirectory());
            // The call also makes the directory again after its removal, so from here on kOut is
            // an existing, empty directory.
            kOut = testDirectory();
        }
        std::string kOut;  // this test's directory
};

// One command line that must fail, with the exact complaint expected. `env` has a default so that
// the table's rows may stop after the message.
struct ErrorCase
{
    // Doubles as the test's name once its punctuation is replaced by underscores, so two cases
    // must not become equal after that replacement.
    const char* what;
    std::string args;
    std::string message;  // the whole stderr line after "yarlo-cluster: "
    std::string env = "";
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ErrorCase. Without it a failing case would be printed as a dump of the struct's bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.what; }

class ToolUserError : public Tool, public ::testing::WithParamInterface<ErrorCase> {};

std::string expand(std::string text, const std::string& dir)
{
    // The search goes on behind the text just inserted, at `at + dir.size()`. An "@" in the
    // directory's own path is thus left alone and cannot make the loop run forever.
    for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + dir.size())) text.replace(at, 1, dir);
    return text;
}

TEST_P(ToolUserError, ExitsOneWithOneLine)
{
    const ErrorCase& c = GetParam();
    const std::string dir = testDirectory();
    // Each case gets the full set of inputs, whichever of them it uses, so a row in the table
    // needs no set-up of its own.
    write("errors.xyz", smallCloud());
    write("two.xyz", "1 2 3\n4 5\n");
    write("hello.cluster", "hello world\n");
    // A device and a pipe where a tree or points are expected.
    ::unlink((dir + "/zero.cluster").c_str());
    ::symlink("/dev/zero", (dir + "/zero.cluster").c_str());
    ::unlink((dir + "/fifo.xyz").c_str());
    ::mkfifo((dir + "/fifo.xyz").c_str(), 0600);
    write("cut.cluster", "Cluster {\n  IndexDataList 1 {\n");
    ToolRun r = runTool(expand(c.args, dir), c.env);
    EXPECT_EQ(r.status, 1);
    // The whole of stderr is compared, so a second line, a usage text or a library's warning would
    // fail the case as surely as wrong wording. The command and the message go through the same
    // expansion and therefore name the same paths.
    EXPECT_EQ(r.err, "yarlo-cluster: " + expand(c.message, dir) + "\n");
    EXPECT_TRUE(partialFiles().empty());
}

std::vector<ErrorCase> errorCases()
{
    // "@" stands for the test's directory, which holds errors.xyz, two.xyz, hello.cluster and cut.cluster.
    const std::string dir = "@";
    const std::string cloud = "@/errors.xyz", twoNumbers = "@/two.xyz", notCluster = "@/hello.cluster";
    return {
        {"no subcommand", "", "A subcommand is required (see yarlo-cluster --help)"},
        {"unknown subcommand", "frobnicate", "unknown subcommand 'frobnicate' (see yarlo-cluster --help)"},
        {"unknown builder", "build '" + cloud + "' -o x.cluster --builder kd",
         "--builder: kd not in {mtree,bf,flat} (see yarlo-cluster --help)"},
        {"missing output", "build '" + cloud + "'", "--output is required (see yarlo-cluster --help)"},
        {"missing input", "build '" + dir + "/none_10GB.ply' -o '" + dir + "/none.cluster'",
         dir + "/none_10GB.ply: cannot open: No such file or directory"},
        {"bad line", "build '" + twoNumbers + "' -o '" + dir + "/two.cluster'",
         twoNumbers + ": line 2: expected three coordinates, found 2 numbers"},
        {"output not .cluster", "build '" + cloud + "' -o '" + dir + "/x.txt'", dir + "/x.txt: the output must be a .cluster (text) or .clusterb (binary) file"},
        {"output directory missing", "build '" + cloud + "' -o '" + dir + "/no/such/dir/x.cluster'",
         dir + "/no/such/dir/x.cluster: cannot create the file: No such file or directory"},
        {"cluster given to build", "build '" + notCluster + "' -o '" + dir + "/y.cluster'",
         notCluster + ": already a cluster tree; 'info' and 'render' take it as it is"},
        {"info on a broken point set", "info '" + twoNumbers + "'", twoNumbers + ": line 2: expected three coordinates, found 2 numbers"},
        {"info on a cut tree", "info '@/cut.cluster'", "@/cut.cluster: line 2, byte 30: file ends inside a block (truncated?)"},
        {"info on a missing file", "info '" + dir + "/gone.cluster'", dir + "/gone.cluster: cannot open: No such file or directory"},
        {"export of a point set", "export '" + cloud + "' -o '" + dir + "/x.las'",
         cloud + ": export takes a cluster tree (.cluster or .clusterb) or a pyramid's root.osgb; build a tree from a point set first"},
        {"export to an unknown format", "export '" + notCluster + "' -o '" + dir + "/x.e57'",
         dir + "/x.e57: the output must be a .ply, .las or XYZ-family (.xyz .txt .csv .pts .asc) file"},
        {"render to jpeg", "render '" + cloud + "' -o '" + dir + "/x.jpg'", dir + "/x.jpg: the picture must be a .png file"},
        // An EGL loader that finds no driver stands for a machine without Mesa's EGL.
        {"render without any OpenGL", "render '" + cloud + "' -o '" + dir + "/nogl.png' -q",
         "cannot render: no offscreen OpenGL context: EGL offers no surfaceless platform (is libegl-mesa0 installed?)",
         "env -u DISPLAY __EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent"},
        {"render on a display that is gone", "render '" + cloud + "' -o '" + dir + "/nogl.png' -q",
         "cannot render: no offscreen OpenGL context: no pbuffer on X display :54321, and EGL offers no surfaceless "
         "platform (is libegl-mesa0 installed?)",
         "env DISPLAY=:54321 __EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent"},
        {"device as a tree", "info '" + dir + "/zero.cluster'",
         dir + "/zero.cluster: is not a regular file (a pipe or device cannot be read as a tree)"},
        {"pipe as points", "build '" + dir + "/fifo.xyz' -o '" + dir + "/fifo.cluster'",
         dir + "/fifo.xyz: is not a regular file (a pipe or device cannot be read as a point set)"},
        {"output name too long", "build '" + dir + "/none.xyz' -o '" + dir + "/" + std::string(300, 'a') + ".cluster'",
         dir + "/" + std::string(300, 'a') + ".cluster: cannot create the file: File name too long"},
        {"demo into a file", "demo -d '" + cloud + "'", cloud + ": not a directory"},
        {"bad width", "render '" + cloud + "' -o '" + dir + "/x.png' --width 0",
         "--width: Value 0 not in range 16 to 16384 (see yarlo-cluster --help)"},
        // Read as unsigned numbers these would be part 1 of 4294967295, or parts at all.
        {"part of a negative count", "tile '" + cloud + "' -o '@/parts' --part 1/-1", "--part 1/-1: expected I/K with 1 <= I <= K"},
        {"part with a sign", "tile '" + cloud + "' -o '@/parts' --part +1/2", "--part +1/2: expected I/K with 1 <= I <= K"},
        {"part after a space", "tile '" + cloud + "' -o '@/parts' --part ' 1/2'", "--part  1/2: expected I/K with 1 <= I <= K"},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, ToolUserError, ::testing::ValuesIn(errorCases()),
                         [](const ::testing::TestParamInfo<ErrorCase>& info) { return yarlo_test::testName(info.param.what); });

TEST_F(Tool, HelpForEverySubcommand)
{
    // The empty string stands for the program's own help, as the command is then just "--help".
    for (const char* command : {"", "build", "info", "render", "demo", "export"})
    {
        // The loop runs the same checks for six commands, so the trace is what tells in a failure
        // message which of them went wrong.
        SCOPED_TRACE(command);
        ToolRun r = runTool(std::string(command) + " --help");
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << r.out;
        EXPECT_TRUE(r.err.empty()) << r.err;
    }
}

TEST_F(Tool, BruteForceRefusesLargeInputsUnlessForced)
{
    std::string text;
    text.reserve(50001 * 8);
    // 250 points to a row, so 50,001 points fill 200 rows and start another, and no two share a
    // position. That matters because the bf builder's limit counts positions: repeated points
    // would not reach it.
    for (int i = 0; i < 50001; ++i) text += std::to_string(i % 250) + " " + std::to_string(i / 250) + " 0\n";
    const std::string big = write("big.xyz", text);
    ToolRun r = runTool("build '" + big + "' -o '" + kOut + "/big.cluster' --builder bf");
    EXPECT_EQ(r.status, 1);
    // The text is matched up to the word before the estimated time, which is left open. The run
    // must be refused before it builds, or this test would itself take the quadratic time.
    EXPECT_NE(r.err.find("the bf builder takes time quadratic in the number of points: 50001 points would take about "),
              std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--force"), std::string::npos);
    EXPECT_FALSE(exists(kOut + "/big.cluster"));
}

TEST_F(Tool, FailedBuildLeavesTheExistingOutputAlone)
{
    const std::string output = write("keep.cluster", "the previous tree\n");
    // The header is 115 bytes long and ten bytes of data follow, so the file ends at byte 125. A
    // vertex of three floats takes 12 bytes, which puts the end inside vertex 0, as the message
    // below says.
    const std::string broken = write("broken.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 5\nproperty float x\n"
                                                   "property float y\nproperty float z\nend_header\n0123456789");
    ToolRun r = runTool("build '" + broken + "' -o '" + output + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "yarlo-cluster: " + broken + ": byte 125: file ends inside vertex 0 of 5 (truncated?)\n");
    // The old content must survive byte for byte, which holds as long as the tool writes to a
    // temporary file and puts it in the output's place after success.
    EXPECT_EQ(readFile(output), "the previous tree\n");
    EXPECT_TRUE(partialFiles().empty());
}

} // namespace

namespace {

/// Pixels of the picture that differ from the background colour, and the
/// columns and rows they span.
struct Lit
{
    // `columns` and `rows` measure the box around the lit pixels, not how many columns or rows
    // hold one. Two lit pixels at opposite corners span the full picture.
    size_t pixels = 0;
    int columns = 0;
    int rows = 0;
};

Lit litPixels(const osg::Image& image)
{
    // The first pixel in memory, a corner of the picture, is taken as the background. The count
    // therefore means something just for pictures whose corner is left empty by the cloud.
    const unsigned char* background = image.data();
    Lit lit;
    // The limits start inside out so that the first lit pixel sets all four. If none is lit they
    // stay that way and the spans come out negative, -320 columns for a picture 320 wide, which
    // fails the callers' lower bounds.
    int x0 = image.s(), x1 = -1, y0 = image.t(), y1 = -1;
    for (int y = 0; y < image.t(); ++y)
        for (int x = 0; x < image.s(); ++x)
        {
            const unsigned char* p = image.data(x, y);
            // Three channels are compared and a fourth, if there is one, is ignored, so a
            // difference in alpha alone does not count as drawn.
            if (p[0] == background[0] && p[1] == background[1] && p[2] == background[2]) continue;
            ++lit.pixels;
            x0 = std::min(x0, x); x1 = std::max(x1, x);
            y0 = std::min(y0, y); y1 = std::max(y1, y);
        }
    lit.columns = x1 - x0 + 1;
    lit.rows = y1 - y0 + 1;
    return lit;
}

TEST_F(Tool, TileBuildAndInfoTakeRealLazFiles)
{
    const char* env = std::getenv("YARLO_LION_DIR");
    const std::string lion = env && *env ? env : YARLO_LION_DIR;
    const std::vector<std::string> laz = yarlo_test::filesIn(lion + "/laz");
    if (laz.empty()) GTEST_SKIP() << "no real LAZ files in " << lion << "/laz (scripts/fetch-lion.sh fetches them)";
    std::string inputs;
    for (const std::string& f : laz) inputs += " '" + f + "'";
    ToolRun t = runTool("tile" + inputs + " -o '" + kOut + "/lion' --threads 3");
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find(" 341989 points\n"), std::string::npos) << t.out;

    ToolRun b = runTool("build '" + laz.front() + "' -o '" + kOut + "/lion.cluster' -q");
    ASSERT_EQ(b.status, 0) << b.err;
    ToolRun i = runTool("info '" + laz.front() + "'");
    ASSERT_EQ(i.status, 0) << i.err;
    EXPECT_NE(i.out.find("compressed (LAZ) point format 2"), std::string::npos) << i.out;
    EXPECT_NE(i.out.find("attributes colour intensity"), std::string::npos) << i.out;
}

TEST_F(Tool, BuildInfoRoundTrip)
{
    const std::string cloud = write("cloud.xyz", smallCloud());
    const std::string tree = kOut + "/cloud.cluster";
    // The builders write to the same path one after the other, so the second and third runs also
    // replace an existing tree.
    for (const char* builder : {"mtree", "bf", "flat"})
    {
        SCOPED_TRACE(builder);
        ToolRun b = runTool("build '" + cloud + "' -o '" + tree + "' --builder " + builder);
        ASSERT_EQ(b.status, 0) << b.err;
        // The line is matched up to the reading time, which changes from run to run.
        EXPECT_NE(b.out.find("input      " + cloud + " (text, 1200 points, read in "), std::string::npos) << b.out;
        EXPECT_NE(b.out.find("vertices   1200\n"), std::string::npos) << b.out;
        // flat: the root over 1200 leaves; mtree and bf (down to 2 top clusters): binary trees.
        const std::string clusters = std::string(builder) == "flat" ? "clusters   1201 (1200 leaves)\n"
                                                                     : "clusters   2399 (1200 leaves)\n";
        // In a binary tree 1200 leaves need 1199 inner clusters to join them, 2399 in all. The
        // flat tree has one inner cluster, hence 1201. The same line is looked for again in what
        // `info` prints, so the saved file must give back the count that the build announced.
        EXPECT_NE(b.out.find(clusters), std::string::npos) << b.out;
        EXPECT_NE(b.out.find("write      " + tree + " ("), std::string::npos) << b.out;

        ToolRun i = runTool("info '" + tree + "'");
        ASSERT_EQ(i.status, 0) << i.err;
        EXPECT_NE(i.out.find(clusters), std::string::npos) << i.out;
        // The tree's box includes the leaves' boxes, which the library widens
        // around single points; the cloud itself spans x 0..97.5.
        EXPECT_NE(i.out.find("box        ("), std::string::npos) << i.out;
    }
    EXPECT_TRUE(partialFiles().empty());

    // Without a failure, -q has to leave stdout and stderr empty, so a script can take output of
    // any kind as a sign of trouble.
    ToolRun quiet = runTool("build '" + cloud + "' -o '" + tree + "' -q");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
}

TEST_F(Tool, RenderFramesTheCloud)
{
    const std::string cloud = write("cloud.xyz", smallCloud());
    const std::string tree = kOut + "/cloud.cluster";
    ToolRun b = runTool("build '" + cloud + "' -o '" + tree + "' -q");
    ASSERT_EQ(b.status, 0) << b.err;
    // Both colourings are rendered from one tree. The picture's name carries the colour, so the
    // second run cannot pass on the first one's file.
    for (const char* colour : {"height", "cluster"})
    {
        SCOPED_TRACE(colour);
        const std::string picture = kOut + "/cloud_" + colour + ".png";
        ToolRun r = runTool("render '" + tree + "' -o '" + picture + "' --width 320 --height 240 --colour " + colour);
        ASSERT_EQ(r.status, 0) << r.err;
        osg::ref_ptr<osg::Image> image = osgDB::readRefImageFile(picture);
        ASSERT_TRUE(image.valid());
        EXPECT_EQ(image->s(), 320);
        EXPECT_EQ(image->t(), 240);
        // Framed: the cloud spans most of the width, and points are drawn.
        const Lit lit = litPixels(*image);
        // The picture has 320 * 240 = 76,800 pixels. The bounds ask for more than 1000 and fewer
        // than 38,400 lit ones, over more than 192 columns and more than 80 rows. A cloud drawn as
        // a speck fails the spans, and points drawn far too large fail the upper bound.
        EXPECT_GT(lit.pixels, 1000u) << "too few points drawn";
        EXPECT_LT(lit.pixels, 320u * 240u / 2) << "the frame is flooded";
        EXPECT_GT(lit.columns, 320 * 6 / 10) << "the cloud is not framed";
        EXPECT_GT(lit.rows, 240 / 3);
    }
}

TEST_F(Tool, CompactByDefaultIndentedOnRequest)
{
    const std::string cloud = write("cloud.xyz", smallCloud());
    const std::string compact = kOut + "/compact.cluster", indented = kOut + "/indented.cluster";
    ASSERT_EQ(runTool("build '" + cloud + "' -o '" + compact + "' -q").status, 0);
    ASSERT_EQ(runTool("build '" + cloud + "' -o '" + indented + "' -q --indent").status, 0);
    // Compact text still has line breaks, so what is looked for is a line break followed by two
    // spaces, the mark of an indented line.
    EXPECT_EQ(readFile(compact).find("\n  "), std::string::npos) << "compact text has no indentation";
    EXPECT_NE(readFile(indented).find("\n  VertexData 1200 {\n    "), std::string::npos);
    EXPECT_LT(readFile(compact).size() * 2, readFile(indented).size());
    // Both read back to the same tree.
    ToolRun a = runTool("info '" + compact + "'"), b = runTool("info '" + indented + "'");
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    // The comparison starts at the "vertices" line, which leaves out whatever `info` prints ahead
    // of it about the file itself, where the two must be free to differ. If the line were missing,
    // substr would throw and the test would fail.
    EXPECT_EQ(a.out.substr(a.out.find("\nvertices")), b.out.substr(b.out.find("\nvertices")));
}

TEST_F(Tool, EncodingFollowsTheOutputsExtension)
{
    const std::string cloud = write("cloud.xyz", smallCloud());
    const std::string text = kOut + "/cloud.cluster", binary = kOut + "/cloud.clusterb";
    ASSERT_EQ(runTool("build '" + cloud + "' -o '" + text + "' -q").status, 0);
    ToolRun b = runTool("build '" + cloud + "' -o '" + binary + "'");
    ASSERT_EQ(b.status, 0) << b.err;
    const std::string bytes = readFile(binary);
    // The length 8 is given explicitly and the bytes are compared one for one. The signature
    // contains a carriage return and line feeds, so a file written with line-ending conversion
    // would not match.
    EXPECT_EQ(bytes.compare(0, 8, std::string("\x89YMR\r\n\x1a\n", 8)), 0);
    // The binary form must take less than a quarter of the text's size for the same tree.
    EXPECT_LT(bytes.size() * 4, readFile(text).size());
    ToolRun a = runTool("info '" + text + "'"), i = runTool("info '" + binary + "'");
    ASSERT_EQ(i.status, 0) << i.err;
    EXPECT_EQ(a.out.substr(a.out.find("\nvertices")), i.out.substr(i.out.find("\nvertices")));

    // Dropping a single byte is the smallest cut there is. The header's announced length must be
    // checked against the real one for this to be noticed, and the message then gives both
    // numbers, N - 1 of N.
    std::string cut = bytes.substr(0, bytes.size() - 1);
    // The stream is a temporary that is destroyed at the end of the statement, so the file is
    // flushed and closed before the tool opens it.
    std::ofstream(kOut + "/cut.clusterb", std::ios::binary) << cut;
    ToolRun refused = runTool("info '" + kOut + "/cut.clusterb'");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "yarlo-cluster: " + kOut + "/cut.clusterb: Binary cluster file is truncated: it holds " +
                               std::to_string(cut.size()) + " of the " + std::to_string(bytes.size()) +
                               " bytes its header announces\n");

    const std::string picture = kOut + "/binary.png";
    ToolRun r = runTool("render '" + binary + "' -o '" + picture + "' --width 320 --height 240 -q");
    ASSERT_EQ(r.status, 0) << r.err;
    osg::ref_ptr<osg::Image> image = osgDB::readRefImageFile(picture);
    ASSERT_TRUE(image.valid());
    EXPECT_GT(litPixels(*image).pixels, 1000u);
}

TEST_F(Tool, InfoGivesTheReadersMessageForAFileThatIsNoTree)
{
    const std::string notTree = write("text.cluster", "just words\n");
    ToolRun r = runTool("info '" + notTree + "'");
    EXPECT_EQ(r.status, 1);
    // The name has the extension of a tree, so the file reaches the tree reader, whose own message
    // follows the path. Compare cut.cluster in the error cases, where a block was begun and the
    // message gives a line and a byte.
    EXPECT_EQ(r.err, "yarlo-cluster: " + notTree + ": No cluster loaded\n");
}

TEST_F(Tool, DemoWritesTreeAndPicture)
{
    // The directory does not exist yet: demo makes it.
    std::filesystem::remove_all(kOut + "/demo-new");
    // Two levels are missing here, demo-new and pictures below it, so `demo` has to make the
    // parent directories too.
    const std::string dir = kOut + "/demo-new/pictures";
    ToolRun r = runTool("demo --points 20000 --width 256 --height 192 -d '" + dir + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("saved the tree to " + dir + "/demo.cluster and its picture to " + dir + "/demo.png"), std::string::npos) << r.out;
    ToolRun i = runTool("info '" + dir + "/demo.cluster'");
    ASSERT_EQ(i.status, 0) << i.err;
    EXPECT_NE(i.out.find("vertices   20000\n"), std::string::npos) << i.out;
    osg::ref_ptr<osg::Image> image = osgDB::readRefImageFile(dir + "/demo.png");
    ASSERT_TRUE(image.valid());
    const Lit lit = litPixels(*image);
    // A tenth of 256 * 192 is 4915 pixels, and the columns must span more than 153 of the 256.
    EXPECT_GT(lit.pixels, 256u * 192u / 10);
    EXPECT_GT(lit.columns, 256 * 6 / 10);
}

TEST_F(Tool, RenderWithNoXServerGivesThePictureOfXvfb)
{
    if (std::system("command -v xvfb-run > /dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
    // Leak checking stays with the in-process suite: LeakSanitizer's tracer
    // must stop every thread of the GL driver at exit, and under load it
    // crashes at that. A display number of this run's own to start from, so
    // that concurrent runs do not race for the first free one.
    const std::string noLeakCheck = "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" ";
    const std::string tree = kOut + "/demo.cluster";
    // The demo runs for its tree; its small picture is not looked at. The variable assignment
    // stands before "env -u DISPLAY", so it passes through env to the tool.
    ASSERT_EQ(runTool("demo --points 20000 --width 64 --height 48 -q -d '" + kOut + "'", noLeakCheck + "env -u DISPLAY").status, 0);
    // The starting display number lies between 100 and 20,099: process 45678, for example, starts
    // at 100 + 5678 = 5778. With -a, xvfb-run moves on to another number if that one is taken.
    const std::string xvfb = noLeakCheck + "xvfb-run -a -n " + std::to_string(100 + ::getpid() % 20000) +
                             " -s '-screen 0 1280x1024x24'",
                      none = noLeakCheck + "env -u DISPLAY";
    // The order matters further down: picture 0 is the plain one, picture 1 adds --edl and picture
    // 2 adds --no-attenuation, and both are compared with picture 0. New option sets belong at the
    // end.
    const char* const optionSets[] = {"--colour height", "--colour height --edl", "--colour height --no-attenuation",
                                      "--colour cluster --point-size 3"};
    std::vector<osg::ref_ptr<osg::Image> > pictures;
    for (const char* options : optionSets)
    {
        SCOPED_TRACE(options);
        // A pass that gets to its end adds one picture and a failed ASSERT leaves the test, so the
        // size serves as the index of the current pass.
        const std::string name = "/" + std::to_string(pictures.size());
        // The quote opened before the output path is still open at the end of this string. The
        // callers close it after adding "x.png" or "egl.png".
        const std::string args = "render '" + tree + "' --width 320 --height 240 " + options + " -o '" + kOut + name;
        ToolRun x = runTool(args + "x.png'", xvfb);
        // A server that did not come up is the machine's, not the tool's: try again.
        for (int retry = 0; retry < 3 && x.status != 0 && x.err.find("Xvfb failed to start") != std::string::npos; ++retry)
            x = runTool(args + "x.png'", xvfb);
        ToolRun egl = runTool(args + "egl.png'", none);
        ASSERT_EQ(x.status, 0) << x.err;
        ASSERT_EQ(egl.status, 0) << egl.err;
        // Each drew where it should: the comparison means nothing if both took the same road.
        EXPECT_NE(x.out.find(" on X display :"), std::string::npos) << x.out;
        EXPECT_NE(egl.out.find(" on EGL with no X server)"), std::string::npos) << egl.out;

        osg::ref_ptr<osg::Image> a = osgDB::readRefImageFile(kOut + name + "x.png");
        osg::ref_ptr<osg::Image> b = osgDB::readRefImageFile(kOut + name + "egl.png");
        ASSERT_TRUE(a.valid() && b.valid());
        ASSERT_EQ(a->s(), b->s());
        ASSERT_EQ(a->t(), b->t());
        // Equal size and pixel format are asserted before the pixels are compared, since the loop
        // takes its range and its bytes per pixel from the first picture and uses them for both.
        ASSERT_EQ(a->getPixelFormat(), b->getPixelFormat());
        EXPECT_GT(litPixels(*a).pixels, 320u * 240u / 10) << "nothing to compare";
        size_t differ = 0;
        const unsigned int bytes = a->getPixelSizeInBits() / 8;
        for (int y = 0; y < a->t(); ++y)
            for (int x = 0; x < a->s(); ++x)
                if (std::memcmp(a->data(x, y), b->data(x, y), bytes) != 0) ++differ;
        // Not a single pixel may differ, in any channel, alpha included if the picture has it. The
        // check before it makes sure that at least a tenth of the picture is drawn, because two
        // empty pictures would agree as well.
        EXPECT_EQ(differ, 0u) << "pixels that differ between X and EGL";
        pictures.push_back(b);
    }

    // --edl only ever darkens, and does darken: the flag reaches the picture.
    size_t darker = 0;
    for (int y = 0; y < pictures[0]->t(); ++y)
        for (int x = 0; x < pictures[0]->s(); ++x)
            for (int k = 0; k < 3; ++k)
            {
                // Each of the three channels is checked for having become no brighter. A pixel is
                // counted as darker through its first channel alone, so it counts at most once.
                const unsigned char plain = pictures[0]->data(x, y)[k], shaded = pictures[1]->data(x, y)[k];
                ASSERT_LE(shaded, plain) << "pixel " << x << ", " << y;
                if (k == 0 && shaded < plain) ++darker;
            }
    EXPECT_GT(darker, 500u);

    // Point sizes follow distance unless told not to.
    size_t resized = 0;
    for (int y = 0; y < pictures[0]->t(); ++y)
        for (int x = 0; x < pictures[0]->s(); ++x)
            if (std::memcmp(pictures[0]->data(x, y), pictures[2]->data(x, y), 3) != 0) ++resized;
    // The counterpart of the shading check: if --no-attenuation did not reach the renderer, the
    // two pictures would be the same and the count zero.
    EXPECT_GT(resized, 500u);
}

} // namespace

namespace {

TEST_F(Tool, InterruptedBuildLeavesNoTemporaryFile)
{
    // Collinear points in file order make the M-tree walk the whole chain on
    // every insertion: a build that is still running when the signal comes.
    std::string line;
    for (int i = 0; i < 30000; ++i) line += std::to_string(i) + " 0 0\n";
    // The build below passes --keep-order because the tool otherwise shuffles the points, and a
    // shuffled line would not give the long chain that keeps the build busy.
    const std::string input = write("line.xyz", line);
    const std::string output = write("line.cluster", "the previous tree\n");
    // The signal goes once the tool has made its temporary file (it does so
    // before reading), so it lands in a run that has something to clean up.
    const std::string script = "'" YARLO_CLUSTER_TOOL "' build '" + input + "' -o '" + output +
                               "' --keep-order -q & pid=$!; seen=no; for i in $(seq 3000); do "
                               "if ls '" + kOut + "'/.line.partial-* >/dev/null 2>&1; then seen=yes; break; fi; sleep 0.01; done; "
                               "kill -TERM $pid; wait $pid; echo $? > '" + kOut + "/status'; echo $seen > '" + kOut + "/seen'";
    // The shell starts the tool in the background, looks for the temporary file up to 3000 times
    // at 10 ms, about 30 seconds, then sends SIGTERM and waits. The glob stands outside the quotes
    // so that it expands. The results go to files because the script's own exit status is that of
    // its last echo.
    ASSERT_EQ(std::system(script.c_str()), 0);
    ASSERT_EQ(readFile(kOut + "/seen"), "yes\n") << "the tool never made its temporary file";
    // The shell reports a process ended by a signal as 128 plus the signal's number, and SIGTERM
    // is 15.
    EXPECT_EQ(readFile(kOut + "/status"), "143\n");
    EXPECT_EQ(readFile(output), "the previous tree\n");
    EXPECT_TRUE(partialFiles().empty());
}

} // namespace

namespace {

/// A binary PLY of `n` points on a bumpy plane, made here.
std::string writeTerrainPly(const std::string& name, unsigned int n)
{
    std::string body;
    for (unsigned int i = 0; i < n; ++i)
    {
        // Multiplying by a prime and taking the remainder scatters neighbouring points over the
        // sheet, and does so the same way in each run: point 1 lands at (919, 44) and point 2 at
        // (838, 88). For large i the products exceed 32 bits, which for unsigned numbers is a
        // defined wrap-around, so the file still comes out the same.
        const float x = static_cast<float>((i * 7919u) % 1000u), y = static_cast<float>((i * 104729u) % 997u);
        const float p[3] = {x, y, 20.0f * std::sin(x / 90.0f) + static_cast<float>(i % 13)};
        // The floats are appended as they lie in memory, 12 bytes a point. The header declares
        // little-endian data, so this needs a little-endian machine.
        body.append(reinterpret_cast<const char*>(p), sizeof(p));
    }
    return write(name, "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(n) +
                       "\nproperty float x\nproperty float y\nproperty float z\nend_header\n" + body);
}

/// Every file below `dir` by relative name, with its bytes.
std::map<std::string, std::string> treeOf(const std::string& dir)
{
    // A map is ordered by name, so two directories compare equal when they hold the same files
    // with the same bytes, whatever order the file system lists them in. Directories without files
    // leave no trace in it.
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[std::filesystem::relative(e.path(), dir).string()] = readFile(e.path().string());
    return files;
}


TEST(ToolTile, PartsInSeparateProcessesAndAnyThreadCountGiveTheSamePyramid)
{
    // No fixture empties the directory for this test, and `tile` refuses an output directory that
    // is not empty, so output left by an earlier run has to be removed before the first call.
    const std::string dir = testDirectory();
    const std::string ply = writeTerrainPly("terrain.ply", 30000);
    std::filesystem::remove_all(dir + "/one");
    std::filesystem::remove_all(dir + "/four");
    std::filesystem::remove_all(dir + "/parts");
    // The chunk size is part of what decides the pyramid, so the single run, the threaded run and
    // the three parts must share it or their files could not be equal.
    const std::string common = " --chunk-points 1000 -q";
    ASSERT_EQ(runTool("tile '" + ply + "' -o '" + dir + "/one' --threads 1" + common).status, 0);
    ASSERT_EQ(runTool("tile '" + ply + "' -o '" + dir + "/four' --threads 4" + common).status, 0);
    // The single-threaded result is the reference for everything after it: the run on four
    // threads, the merged parts and the check after the refused rerun.
    const std::map<std::string, std::string> one = treeOf(dir + "/one");
    ASSERT_TRUE(one.count("root.osgb"));
    EXPECT_GT(one.size(), 20u);
    EXPECT_EQ(treeOf(dir + "/four"), one);

    // Three processes at once over a shared directory, then the merge.
    std::string parts;
    // Each part gets its own stderr file, as three processes writing to one would mix their lines.
    // The process ids go into p1, p2 and p3 for the waits that follow.
    for (int i = 1; i <= 3; ++i)
        parts += "'" YARLO_CLUSTER_TOOL "' tile '" + ply + "' -o '" + dir + "/parts' --part " + std::to_string(i) + "/3" + common +
                 " > /dev/null 2> '" + dir + "/part" + std::to_string(i) + ".err' & p" + std::to_string(i) + "=$!; ";
    // A bare wait would lose the parts' statuses: each is waited for by its own id.
    const int partsStatus =
        std::system((parts + "wait $p1; s1=$?; wait $p2; s2=$?; wait $p3; s3=$?; [ $s1$s2$s3 = 000 ]").c_str());
    std::string partErrors;
    for (int i = 1; i <= 3; ++i) partErrors += toolErrors(dir + "/part" + std::to_string(i) + ".err");
    // The three exit codes are joined into one word and compared with 000, so a failure of part 2
    // alone gives 010 and fails. The parts' error texts are gathered first, so that the message
    // can show them.
    ASSERT_EQ(partsStatus, 0) << partErrors;
    EXPECT_EQ(partErrors, "");
    // A part run must not write the root, since none of the three knows when the others are done.
    // The root's absence also tells an unmerged directory from a finished one.
    EXPECT_FALSE(exists(dir + "/parts/root.osgb"));
    ToolRun merge = runTool("tile --merge '" + dir + "/parts' -q");
    ASSERT_EQ(merge.status, 0) << merge.err;
    // Equality covers the set of files as well as their bytes, so whatever the parts stored for
    // the merge alone has to be gone by now.
    EXPECT_EQ(treeOf(dir + "/parts"), one);

    ToolRun info = runTool("info '" + dir + "/one/root.osgb'");
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("points     30000\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("levels     "), std::string::npos) << info.out;

    // The pager streams the tiles into a picture.
    ToolRun render = runTool("render '" + dir + "/one/root.osgb' -o '" + dir + "/one.png'");
    ASSERT_EQ(render.status, 0) << render.err;
    // The number of tiles follows from the 30,000 points, their layout and the chunk size of 1000.
    // Changing one of these can change the 21.
    EXPECT_NE(render.out.find("21 of 21 tiles loaded"), std::string::npos) << render.out;
    osg::ref_ptr<osg::Image> picture = osgDB::readRefImageFile(dir + "/one.png");
    ASSERT_TRUE(picture.valid());
    std::filesystem::remove(dir + "/one.png");

    // A rerun never writes over a pyramid.
    ToolRun again = runTool("tile '" + ply + "' -o '" + dir + "/one'" + common);
    // The refusal must come before anything is written, which the comparison with the reference
    // shows.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("not empty"), std::string::npos) << again.err;
    EXPECT_EQ(treeOf(dir + "/one"), one);
}

// The passes over the input run on ranges of it, one a thread, across the
// border between two inputs; the second input's copies of one point overfill
// a grid cell, whose points are dealt round-robin in input order.
TEST(ToolTile, InputPassesSplitAtAnyThreadCountGiveTheSamePyramid)
{
    const std::string dir = testDirectory();
    const std::string terrain = writeTerrainPly("terrain.ply", 20000);
    std::string body;
    // The indices divisible by three, 4000 of the 12,000, sit at (500, 500, 7). With chunks of
    // 1000 points they cannot fit into one, and because their positions are equal, no finer grid
    // could separate them.
    for (unsigned int i = 0; i < 12000; ++i)
    {
        // Every third point is one spot; the others spread along a line.
        const float p[3] = {i % 3 ? static_cast<float>(i % 1000) : 500.0f, i % 3 ? static_cast<float>(i % 997) : 500.0f, 7.0f};
        body.append(reinterpret_cast<const char*>(p), sizeof(p));
    }
    // The vertex count in this header is written out and has to match the number of passes of the
    // loop above.
    const std::string spot = write("spot.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 12000\n"
                                               "property float x\nproperty float y\nproperty float z\nend_header\n" + body);
    std::map<std::string, std::string> first;
    for (const char* threads : {"1", "3", "8"})
    {
        const std::string out = dir + "/t" + threads;
        std::filesystem::remove_all(out);
        ToolRun run = runTool("tile '" + terrain + "' '" + spot + "' -o '" + out + "' --chunk-points 1000 -q --threads " + threads);
        ASSERT_EQ(run.status, 0) << run.err;
        // The files are read back after each run and the first tree is kept, so the runs on 3 and
        // 8 threads are measured against the one on a single thread.
        const std::map<std::string, std::string> tree = treeOf(out);
        // The spot's 4000 points share a cell: four chunks of it at least.
        EXPECT_TRUE(std::any_of(tree.begin(), tree.end(), [](const std::pair<const std::string, std::string>& f) {
            return f.first.find("-s3.") != std::string::npos;
        })) << "no split cell";
        // Compared as a plain truth value, because EXPECT_EQ would print both maps, with the bytes
        // of each tile, on a failure.
        if (first.empty()) first = tree;
        else EXPECT_TRUE(tree == first) << threads << " threads";
    }
}

// Ranges read at once still report the input's first fault, whichever range
// meets its own fault first or last: here one near the end of the first
// range, one at the start of the second, which its thread meets long before,
// and one at the very end of the input, in the last range, met last of all.
// With two threads the first fault lies a quarter of the way into the first
// range, with four half way in, and the last range runs on to the last point:
// that fault comes last in time, while the first range's was met long after
// every range had begun.
TEST(ToolTile, TheFirstBadPointIsTheOneToldAtAnyThreadCount)
{
    const std::string dir = testDirectory();
    const unsigned int n = 1600000;
    std::string body;
    for (unsigned int i = 0; i < n; ++i)
    {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const bool bad = i == 199990 || i == 200001 || i == n - 1;
        const float p[3] = {static_cast<float>(i % 1000), bad ? nan : static_cast<float>(i % 997), 1.0f};
        body.append(reinterpret_cast<const char*>(p), sizeof(p));
    }
    const std::string ply = write("three-nans.ply", "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(n) +
                                                    "\nproperty float x\nproperty float y\nproperty float z\nend_header\n" + body);
    for (const char* threads : {"1", "2", "4", "8"})
    {
        ToolRun run = runTool("tile '" + ply + "' -o '" + dir + "/nan" + threads + "' -q --threads " + threads);
        EXPECT_EQ(run.status, 1) << threads;
        EXPECT_NE(run.err.find("vertex 199990 has a NaN"), std::string::npos) << threads << " threads: " << run.err;
        EXPECT_FALSE(exists(dir + "/nan" + std::string(threads)));
    }
}

namespace {

/// Every tile of a pyramid with the matrices above it, for its points in
/// absolute coordinates.
class TileFiles : public osg::NodeVisitor
{
    public:
        TileFiles(): osg::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}
        void apply(osg::PagedLOD& node) override
        {
            for (unsigned int i = 0; i < node.getNumFileNames(); ++i)
                if (!node.getFileName(i).empty()) tiles.push_back(std::make_pair(node.getFileName(i), osg::computeLocalToWorld(getNodePath())));
            traverse(node);
        }

        std::vector<std::pair<std::string, osg::Matrixd> > tiles;
};

struct Carried
{
    osg::Vec4ub colour{0, 0, 0, 255};
    unsigned short intensity = 0;
    unsigned char classification = 0;
    bool operator==(const Carried& o) const
    {
        return colour == o.colour && intensity == o.intensity && classification == o.classification;
    }
};

std::ostream& operator<<(std::ostream& os, const Carried& c)
{
    return os << "rgb " << int(c.colour.r()) << " " << int(c.colour.g()) << " " << int(c.colour.b()) << ", intensity " << c.intensity
              << ", class " << int(c.classification);
}

} // namespace

// The pyramid's tiles carry each point's own attributes as a read of its file
// alone gives them (the whole readers of build are the oracle): streamed LAS
// and LAZ with 16-bit colour, a PLY with 0-255 colour in 16-bit fields and
// an intensity, and a text file read whole, all in one run. Leaf tiles and the
// samples handed up to coarser tiles alike; attributes an input lacks are zero.
TEST(ToolTile, EveryTilePointCarriesItsOwnInputAttributes)
{
    const std::string dir = testDirectory();
    // Coordinates on a 1/64 lattice, so that every stored offset is exact;
    // the three files take apart slabs of one cube.
    const auto colourOf = [](unsigned int i, int c) { return static_cast<unsigned int>((i * 2654435761u) >> (8 * c + 4)) & 0xff; };
    yarlo_test::LasTestFile las, lazPlain;
    las.format = 3;
    lazPlain.format = 2;
    las.scale[0] = las.scale[1] = las.scale[2] = lazPlain.scale[0] = lazPlain.scale[1] = lazPlain.scale[2] = 1.0 / 64;
    std::string ply, xyz;
    unsigned int plyPoints = 0;
    for (unsigned int i = 0; i < 9000; ++i)
    {
        const int x = static_cast<int>((i * 7919u) % 6400u), y = static_cast<int>((i * 104729u) % 6397u), z = static_cast<int>((i * 31u) % 640u);
        if (i % 4 == 0 || i % 4 == 3)
        {
            yarlo_test::LasTestPoint p;
            p.x = x; p.y = y; p.z = z;
            p.red = static_cast<uint16_t>(colourOf(i, 0) << 8 | (i & 0xff));
            p.green = static_cast<uint16_t>(colourOf(i, 1) << 8 | (i & 0xff));
            p.blue = static_cast<uint16_t>(colourOf(i, 2) << 8 | (i & 0xff));
            p.intensity = static_cast<uint16_t>(i);
            p.classification = static_cast<uint8_t>(i % 19);
            (i % 4 == 0 ? las : lazPlain).points.push_back(p);
        }
        else if (i % 4 == 1)
        {
            const float v[3] = {x / 64.0f, y / 64.0f, z / 64.0f + 20.0f};
            const uint16_t rgb[3] = {static_cast<uint16_t>(colourOf(i, 0)), static_cast<uint16_t>(colourOf(i, 1)), static_cast<uint16_t>(colourOf(i, 2))};
            const float intensity = static_cast<float>(i % 1000);
            ply.append(reinterpret_cast<const char*>(v), sizeof(v));
            ply.append(reinterpret_cast<const char*>(rgb), sizeof(rgb));
            ply.append(reinterpret_cast<const char*>(&intensity), sizeof(intensity));
            ++plyPoints;
        }
        else
            xyz += std::to_string(x / 64.0) + " " + std::to_string(y / 64.0) + " " + std::to_string(z / 64.0 + 40.0) + " " +
                   std::to_string(colourOf(i, 0)) + " " + std::to_string(colourOf(i, 1)) + " " + std::to_string(colourOf(i, 2)) + "\n";
    }
    const std::string lasFile = write("survey.las", las.bytes());
    const std::string plyFile = write("scan.ply", "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(plyPoints) +
                                                      "\nproperty float x\nproperty float y\nproperty float z\nproperty ushort red\n"
                                                      "property ushort green\nproperty ushort blue\nproperty float intensity\nend_header\n" + ply);
    const std::string xyzFile = write("points.xyz", xyz);
    yarlo_test::LazTestFile laz;
    laz.format = 2;
    laz.scale[0] = laz.scale[1] = laz.scale[2] = 1.0 / 64;
    {
        const std::string plainBytes = lazPlain.bytes();
        std::uint32_t pointOffset = 0;
        std::memcpy(&pointOffset, plainBytes.data() + 96, sizeof(pointOffset));
        laz.records = plainBytes.substr(pointOffset);
    }
    laz.chunkSize = 500;
    const std::string lazFile = write("survey.laz", laz.bytes());

    // The oracle: each file read whole, by absolute position on the lattice.
    const auto key = [](const osg::Vec3d& p) {
        return std::make_tuple(std::llround(p.x() * 64), std::llround(p.y() * 64), std::llround(p.z() * 64));
    };
    std::map<std::tuple<long long, long long, long long>, Carried> expected;
    for (const std::string& file : {lasFile, plyFile, xyzFile, lazFile})
    {
        yarlo_tool::PointSetResult r = yarlo_tool::readPointSet(file);
        ASSERT_TRUE(r.ok()) << r.error;
        ASSERT_TRUE(r.colours.valid()) << file;
        for (std::size_t i = 0; i < r.vertices->size(); ++i)
        {
            Carried c;
            c.colour = (*r.colours)[i];
            if (r.intensities) c.intensity = (*r.intensities)[i];
            if (r.classifications) c.classification = (*r.classifications)[i];
            ASSERT_TRUE(expected.emplace(key(r.origin + osg::Vec3d((*r.vertices)[i])), c).second) << "a position twice";
        }
    }
    ASSERT_EQ(expected.size(), 9000u);

    const std::string out = dir + "/pyramid";
    std::filesystem::remove_all(out);
    ToolRun run = runTool("tile '" + lasFile + "' '" + plyFile + "' '" + xyzFile + "' '" + lazFile + "' -o '" + out +
                          "' --chunk-points 1000 -q");
    ASSERT_EQ(run.status, 0) << run.err;
    osg::ref_ptr<osg::Node> root = osgDB::readRefNodeFile(out + "/root.osgb");
    ASSERT_TRUE(root.valid());
    TileFiles files;
    root->accept(files);
    std::map<std::tuple<long long, long long, long long>, Carried> found;
    std::size_t coarse = 0;
    for (const auto& tile : files.tiles)
    {
        osg::ref_ptr<yarlo::multiresolution::Cluster> tree =
            dynamic_cast<yarlo::multiresolution::Cluster*>(osgDB::readRefObjectFile(out + "/" + tile.first).get());
        ASSERT_TRUE(tree.valid() && tree->getVertexData()) << tile.first;
        const yarlo::multiresolution::PointAttributes* a = tree->getPointAttributes();
        ASSERT_TRUE(a && a->getColours() && a->getIntensities() && a->getClassifications()) << tile.first << " carries no attributes";
        const osg::Vec3Array& vertices = *tree->getVertexData();
        ASSERT_EQ(a->getColours()->size(), vertices.size());
        for (std::size_t i = 0; i < vertices.size(); ++i)
        {
            const auto k = key(osg::Vec3d(vertices[i]) * tile.second);
            Carried c;
            c.colour = (*a->getColours())[i];
            c.intensity = (*a->getIntensities())[i];
            c.classification = (*a->getClassifications())[i];
            const auto e = expected.find(k);
            ASSERT_NE(e, expected.end()) << tile.first << ": a point that is no input point";
            EXPECT_EQ(c, e->second) << tile.first << ", point " << i;
            EXPECT_TRUE(found.emplace(k, c).second) << tile.first << ": a point stored twice";
        }
        if (tile.first.find("/L0-") != std::string::npos || tile.first.find("/L1-") != std::string::npos) coarse += vertices.size();
    }
    EXPECT_EQ(found.size(), expected.size());
    EXPECT_GT(coarse, 500u) << "the coarse tiles' samples must be checked too";

    // The root carries the look for any viewer: unlit, points sized by distance.
    const osg::StateSet* look = root->getStateSet();
    ASSERT_TRUE(look);
    EXPECT_EQ(look->getMode(GL_LIGHTING) & osg::StateAttribute::ON, 0u);
    const osg::Point* size = dynamic_cast<const osg::Point*>(look->getAttribute(osg::StateAttribute::POINT));
    ASSERT_TRUE(size);
    EXPECT_GT(size->getDistanceAttenuation().z(), 0.0f);

    // render draws the pyramid in those colours (no ramp: the left of the
    // cloud is not the right's), on the background asked for, within a budget per tile.
    const std::string picture = dir + "/pyramid.png";
    ToolRun r = runTool("render '" + out + "/root.osgb' -o '" + picture + "' --width 160 --height 120 --background white --budget 100");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" points drawn"), std::string::npos) << r.out;
    osg::ref_ptr<osg::Image> image = osgDB::readRefImageFile(picture);
    ASSERT_TRUE(image.valid());
    EXPECT_EQ(image->data(0, 0)[0], 255);
    EXPECT_EQ(image->data(0, 0)[2], 255);
    EXPECT_EQ(runTool("render '" + out + "/root.osgb' -o '" + picture + "' --background mauve").status, 1);
    EXPECT_EQ(runTool("render '" + out + "/root.osgb' -o '" + picture + "' --eye 1,2").status, 1);
    // A tree's budget is its cloud's: never more points, and not far fewer.
    const std::string tree = dir + "/scan.clusterb";
    ASSERT_EQ(runTool("build '" + plyFile + "' -o '" + tree + "' -q").status, 0);
    ToolRun capped = runTool("render '" + tree + "' -o '" + picture + "' --width 320 --height 240 --budget 500 --eye 50,-40,60 --target 50,50,0");
    ASSERT_EQ(capped.status, 0) << capped.err;
    const std::size_t at = capped.out.find(" points drawn");
    ASSERT_NE(at, std::string::npos) << capped.out;
    const std::size_t from = capped.out.rfind(' ', at - 1) + 1;
    const long drawn = std::stol(capped.out.substr(from, at - from));
    EXPECT_LE(drawn, 500) << capped.out;
    EXPECT_GT(drawn, 250) << capped.out;

    // Without attributes in the inputs, the tiles carry none.
    const std::string plain = dir + "/plain";
    std::filesystem::remove_all(plain);
    ASSERT_EQ(runTool("tile '" + writeTerrainPly("plain.ply", 3000) + "' -o '" + plain + "' --chunk-points 1000 -q").status, 0);
    TileFiles plainFiles;
    osg::ref_ptr<osg::Node> plainRoot = osgDB::readRefNodeFile(plain + "/root.osgb");
    ASSERT_TRUE(plainRoot.valid());
    plainRoot->accept(plainFiles);
    ASSERT_FALSE(plainFiles.tiles.empty());
    for (const auto& tile : plainFiles.tiles)
    {
        osg::ref_ptr<yarlo::multiresolution::Cluster> tree =
            dynamic_cast<yarlo::multiresolution::Cluster*>(osgDB::readRefObjectFile(plain + "/" + tile.first).get());
        ASSERT_TRUE(tree.valid()) << tile.first;
        const yarlo::multiresolution::PointAttributes* a = tree->getPointAttributes();
        EXPECT_TRUE(!a || (!a->getColours() && !a->getIntensities() && !a->getClassifications())) << tile.first;
    }
}

// `build` reads a file whole and `tile` streams it: both refuse the same
// files, with the same line naming the point or the byte.
TEST(ToolTile, BuildAndTileRefuseTheSameFiles)
{
    const std::string dir = testDirectory();
    auto las = [](double scale, int32_t x0, int32_t x1) {
        yarlo_test::LasTestFile f;
        f.scale[0] = scale;
        for (int i = 0; i < 50; ++i)
        {
            yarlo_test::LasTestPoint p;
            p.x = i == 0 ? x0 : i == 40 ? x1 : 1;
            p.y = i * 3;
            f.points.push_back(p);
        }
        return f.bytes();
    };
    std::string body, far;
    for (int i = 0; i < 50; ++i)
    {
        const float p[3] = {static_cast<float>(i), static_cast<float>(i % 7), 1.0f};
        body.append(reinterpret_cast<const char*>(p), sizeof(p));
        const double d[3] = {i == 30 ? 1e300 : i, 2.0, 3.0};
        far.append(reinterpret_cast<const char*>(d), sizeof(d));
    }
    const std::string head = "ply\nformat binary_little_endian 1.0\n";
    const struct
    {
        const char* name;
        std::string content;
        const char* message;
    } cases[] = {
        // 2 x 1e308 overflows: an infinite origin, and every offset from it NaN.
        {"infinite.las", las(1e308, 2, 1), "point 0 has a NaN or infinite coordinate"},
        {"infinite_later.las", las(1e308, 1, 2), "point 40 has a NaN or infinite coordinate"},
        {"huge_scale.las", las(1e300, 50000000, 1), "point 1 lies beyond single precision from the origin"},
        {"far.ply", head + "element vertex 50\nproperty double x\nproperty double y\nproperty double z\nend_header\n" + far,
         "vertex 30 has a NaN, infinite or out-of-range coordinate"},
        // 2^61 records of 8 bytes: their size wraps to zero.
        {"wrapping.ply", head + "element camera 2305843009213693952\nproperty double d\nelement vertex 50\nproperty float x\n"
                                "property float y\nproperty float z\nend_header\n" + body,
         "file ends inside camera 75 of 2305843009213693952 (truncated?)"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::string input = write(c.name, c.content);
        ToolRun built = runTool("build '" + input + "' -o '" + dir + "/out.cluster' -q");
        EXPECT_EQ(built.status, 1);
        EXPECT_NE(built.err.find(input + ": "), std::string::npos) << built.err;
        EXPECT_NE(built.err.find(c.message), std::string::npos) << built.err;
        EXPECT_FALSE(exists(dir + "/out.cluster"));
        ToolRun tiled = runTool("tile '" + input + "' -o '" + dir + "/pyramid' -q");
        EXPECT_EQ(tiled.status, 1);
        EXPECT_NE(tiled.err.find(input + ": "), std::string::npos) << tiled.err;
        EXPECT_NE(tiled.err.find(c.message), std::string::npos) << tiled.err;
        EXPECT_FALSE(exists(dir + "/pyramid"));
        std::filesystem::remove_all(dir + "/pyramid");
        std::filesystem::remove(dir + "/out.cluster");
    }
}

/// A model whose read opens `pipe`, a FIFO, and waits there until a writer
/// comes and goes: while it waits, the inputs before it are open and unread.
std::string modelThatWaitsOn(const std::string& name, const std::string& pipe)
{
    ::unlink(pipe.c_str());
    EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back(osg::Vec3(0, 0, 0));
    vertices->push_back(osg::Vec3(1, 2, 3));
    geometry->setVertexArray(vertices.get());
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_POINTS, 0, 2));
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(1, 1, 1, GL_RGB, GL_UNSIGNED_BYTE);
    image->setFileName(pipe);
    image->setWriteHint(osg::Image::EXTERNAL_FILE);
    geometry->getOrCreateStateSet()->setTextureAttributeAndModes(0, new osg::Texture2D(image.get()));
    const std::string path = testDirectory() + "/" + name;
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options("WriteImageHint=UseExternal");
    EXPECT_TRUE(osgDB::writeNodeFile(*geometry, path, options.get()));
    return path;
}

// An input cut short after `tile` opened it and before its passes read it:
// the run fails as `build` does, whichever of many inputs it is.
TEST(ToolTile, AnInputCutWhileTheRunHasItOpenFailsTheRun)
{
    const std::string dir = testDirectory();
    const std::string pipe = dir + "/texture.png";
    const std::string model = modelThatWaitsOn("model.osgt", pipe);
    // The last of 20 inputs: each mapping must be guarded, not the first few.
    for (const int count : {1, 20})
    {
        SCOPED_TRACE(std::to_string(count) + " inputs before the model");
        std::vector<std::string> inputs;
        for (int i = 0; i < count; ++i) inputs.push_back(writeTerrainPly("input" + std::to_string(i) + ".ply", 3000));
        const std::string cut = inputs.back();
        std::string list;
        for (int i = 0; i < count; ++i) list += " '" + inputs[i] + "'";
        const std::string out = dir + "/pyramid";
        std::filesystem::remove_all(out);
        // Opening the FIFO to write waits for the model's reader; the cut comes
        // while it waits, and closing lets the run go on.
        const std::string script = "'" YARLO_CLUSTER_TOOL "' tile" + list + " '" + model + "' -o '" + out + "' -q 2> '" + dir +
                                   "/err.txt' & pid=$!; timeout 120 sh -c \"exec 3> '" + pipe + "'; truncate -s 4096 '" + cut +
                                   "'\"; wait $pid; echo $? > '" + dir + "/status.txt'";
        ASSERT_EQ(std::system(script.c_str()), 0);
        const std::string errors = toolErrors(dir + "/err.txt");
        EXPECT_EQ(readFile(dir + "/status.txt"), "1\n") << errors;
        EXPECT_NE(errors.find("yarlo-cluster: " + cut + ": file changed while it was read\n"), std::string::npos) << errors;
        EXPECT_FALSE(exists(out));
    }
}

TEST(ToolTile, MergeNamesAMissingPartAndFailuresLeaveNoPyramid)
{
    const std::string dir = testDirectory();
    const std::string ply = writeTerrainPly("terrain.ply", 5000);
    std::filesystem::remove_all(dir + "/parts");
    // One part of two is made on purpose. The run itself succeeds, because a part cannot know
    // whether the others will follow.
    ASSERT_EQ(runTool("tile '" + ply + "' -o '" + dir + "/parts' --part 1/2 --chunk-points 1000 -q").status, 0);
    ToolRun merge = runTool("tile --merge '" + dir + "/parts'");
    EXPECT_EQ(merge.status, 1);
    EXPECT_NE(merge.err.find("part 2 of 2 is missing"), std::string::npos) << merge.err;
    // A refused merge must not leave a root behind, since a root would make the incomplete
    // directory look like a finished pyramid.
    EXPECT_FALSE(exists(dir + "/parts/root.osgb"));

    // A broken second input fails the run after the first was read: nothing stays.
    const std::string broken = write("broken.ply", "ply\nformat binary_little_endian 1.0\nelement vertex 10\n"
                                                   "property float x\nproperty float y\nproperty float z\nend_header\n1234");
    ToolRun run = runTool("tile '" + ply + "' '" + broken + "' -o '" + dir + "/failed' -q");
    EXPECT_EQ(run.status, 1);
    // The message has to name the second input. Its header promises ten vertices, 120 bytes, and
    // four bytes follow.
    EXPECT_NE(run.err.find("broken.ply"), std::string::npos) << run.err;
    EXPECT_FALSE(exists(dir + "/failed"));
}

// Parts of one pyramid share a grid only when they were made from the same
// inputs with the same settings: a merge of any other parts is refused by
// name, and leaves the parts as they were and no pyramid.
struct ForeignPart
{
    const char* name;
    unsigned int points;     ///< of the second part's input
    float shift;             ///< of its points, along x
    const char* options;     ///< of its run
};

void PrintTo(const ForeignPart& c, std::ostream* os) { *os << c.name; }

class ToolTileMerge : public ::testing::TestWithParam<ForeignPart> {};

TEST_P(ToolTileMerge, PartsOfDifferentInputsOrSettingsAreRefused)
{
    const ForeignPart c = GetParam();
    const std::string dir = testDirectory();
    const std::string parts = dir + "/parts";
    std::filesystem::remove_all(parts);
    const auto cloud = [&](const std::string& name, unsigned int n, float shift) {
        std::string body;
        for (unsigned int i = 0; i < n; ++i)
        {
            const float p[3] = {static_cast<float>((i * 7919u) % 1000u) + shift, static_cast<float>((i * 104729u) % 997u),
                                static_cast<float>(i % 13)};
            body.append(reinterpret_cast<const char*>(p), sizeof(p));
        }
        return write(name, "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(n) +
                               "\nproperty float x\nproperty float y\nproperty float z\nend_header\n" + body);
    };
    const std::string own = cloud("own.ply", 5000, 0.0f), other = cloud("other.ply", c.points, c.shift);
    ToolRun first = runTool("tile '" + own + "' -o '" + parts + "' --part 1/2 --chunk-points 1000 -q");
    ASSERT_EQ(first.status, 0) << first.err;
    ToolRun second = runTool("tile '" + other + "' -o '" + parts + "' --part 2/2 -q " + c.options);
    ASSERT_EQ(second.status, 0) << second.err;
    const std::map<std::string, std::string> before = treeOf(parts);

    ToolRun merge = runTool("tile --merge '" + parts + "' -q");
    EXPECT_EQ(merge.status, 1);
    EXPECT_EQ(merge.err, "yarlo-cluster: " + parts + ": the parts were made from different inputs or settings\n");
    EXPECT_FALSE(exists(parts + "/root.osgb"));
    EXPECT_TRUE(treeOf(parts) == before) << "the merge changed the parts";
}

INSTANTIATE_TEST_SUITE_P(Parts, ToolTileMerge, ::testing::Values(
    ForeignPart{"another cloud", 6000, 0.0f, "--chunk-points 1000"},
    ForeignPart{"as many points elsewhere", 5000, 3000.0f, "--chunk-points 1000"},
    ForeignPart{"the same cloud in larger chunks", 5000, 0.0f, "--chunk-points 2000"}),
    yarlo_test::CaseName());

TEST_F(Tool, IdenticalPointsBuildAtOnceAndSave)
{
    // 100,005 copies of one point in a binary PLY: each builder lists them in
    // one leaf instead of a chain as deep as the cloud.
    const unsigned int n = 100005;
    std::string ply = "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(n) +
                      "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
    // The three values have exact single-precision forms, and the same 12 bytes are repeated, so
    // the copies are equal bit for bit.
    const float xyz[3] = {0.25f, -1.5f, 2.0f};
    for (unsigned int i = 0; i < n; ++i) ply.append(reinterpret_cast<const char*>(xyz), sizeof(xyz));
    const std::string input = write("same.ply", ply);
    for (const char* builder : {"mtree", "bf", "flat"})
    {
        SCOPED_TRACE(builder);
        const std::string tree = kOut + "/same-" + builder + ".cluster";
        // bf's size guard counts positions, not points: no --force needed.
        ToolRun b = runTool("build '" + input + "' -o '" + tree + "' --builder " + builder);
        ASSERT_EQ(b.status, 0) << b.err;
        // The root and a single leaf that lists all 100,005 points. For the bf builder this is
        // also a run with twice the points that it refuses elsewhere when they are spread out.
        EXPECT_NE(b.out.find("clusters   2 (1 leaf)\n"), std::string::npos) << b.out;
        EXPECT_NE(b.out.find("duplicates 100005 points share 1 position\n"), std::string::npos) << b.out;
        ToolRun i = runTool("info '" + tree + "'");
        ASSERT_EQ(i.status, 0) << i.err;
        EXPECT_NE(i.out.find("vertices   100005\n"), std::string::npos) << i.out;
        EXPECT_NE(i.out.find("duplicates 100005 points share 1 position\n"), std::string::npos) << i.out;
    }
}

/// A 1.4 format-7 LAS at UTM-like coordinates: a 1 km by 1 km sheet, its
/// west half red and its east half blue, ground and building classes.
std::string georeferencedLas()
{
    yarlo_test::LasTestFile las;
    las.minor = 4;
    las.format = 7;
    las.scale[0] = las.scale[1] = las.scale[2] = 0.001;
    // Coordinates are stored as whole numbers; the reader multiplies them by the scale and adds
    // the offset. A stored x of 12,500 thus means 500,000 + 12.5 metres.
    las.offset[0] = 500000; las.offset[1] = 4000000; las.offset[2] = 0;
    for (int i = 0; i < 80; ++i)
        for (int j = 0; j < 80; ++j)
        {
            yarlo_test::LasTestPoint p;
            p.x = i * 12500 + j;   // 12.5 m apart, a millimetre off the grid per row
            p.y = j * 12500;
            p.z = 100000 + (i * j) % 7;
            // Columns 0 to 39 are the west half. The last of them ends at x 500,487.579 and the
            // first eastern one begins at 500,500, which leaves a gap where a test can draw the
            // line between the colours.
            p.red = i < 40 ? 65535 : 0;
            p.blue = i < 40 ? 0 : 65535;
            // The intensity encodes the row, so a test can work out the expected value from a
            // point's y alone, whatever order the points come in.
            p.intensity = static_cast<uint16_t>(j * 100);
            p.classification = i < 40 ? 2 : 6;
            las.points.push_back(p);
        }
    return las.bytes();
}

TEST_F(Tool, GeoreferencedColouredLasIsBuiltDescribedAndDrawnInItsColours)
{
    const std::string las = kOut + "/sheet.las";
    {
        // The inner block closes the file before the tool is started; otherwise the last buffer
        // could still be unwritten.
        std::ofstream out(las, std::ios::binary);
        const std::string bytes = georeferencedLas();
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string tree = kOut + "/sheet.cluster";
    ToolRun b = runTool("build '" + las + "' -o '" + tree + "' -q");
    ASSERT_EQ(b.status, 0) << b.err;
    ToolRun info = runTool("info '" + tree + "'");
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("origin     500000 4000000 0\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("attributes colour intensity classification\n"), std::string::npos) << info.out;
    // The far corner is point 79, 79: x is 79 * 12.5 plus 79 mm, or 987.579, and y is 987.5. The
    // greatest height is 100.006, which prints as 100.0059967 because heights are kept in single
    // precision relative to an origin of 0.
    EXPECT_NE(info.out.find("extent     (500000, 4000000, 100) to (500987.579, 4000987.5, 100.0059967)\n"), std::string::npos) << info.out;

    // The shuffle before building moved every attribute with its point.
    osg::ref_ptr<yarlo::multiresolution::Cluster> loaded =
        dynamic_cast<yarlo::multiresolution::Cluster*>(osgDB::readRefObjectFile(tree).get());
    // A file that holds something other than a cluster makes the cast give null, and attributes or
    // colours may be absent as well, so all three are checked before the references below are
    // taken.
    ASSERT_TRUE(loaded.valid() && loaded->getPointAttributes() && loaded->getPointAttributes()->getColours());
    const yarlo::multiresolution::PointAttributes& attributes = *loaded->getPointAttributes();
    const osg::Vec3Array& vertices = *loaded->getVertexData();
    ASSERT_EQ(attributes.getColours()->size(), vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i)
    {
        // Vertices are stored relative to the origin. The sum is formed in double, since single
        // precision cannot hold 4,000,000 together with the millimetres.
        const double x = attributes.getOrigin().x() + vertices[i].x(), y = attributes.getOrigin().y() + vertices[i].y();
        const bool west = x < 500490.0;
        // Each expected value is derived from the point's position, so an attribute that stayed in
        // file order while the vertices were shuffled shows up here. The file's 16-bit 65535
        // arrives as 255.
        ASSERT_EQ((*attributes.getColours())[i], west ? osg::Vec4ub(255, 0, 0, 255) : osg::Vec4ub(0, 0, 255, 255)) << i;
        ASSERT_EQ((*attributes.getClassifications())[i], west ? 2 : 6) << i;
        // Rounding to the nearest row takes up the small error of the single-precision y. A y of
        // 25 metres above the offset gives row 2 and so an intensity of 200.
        ASSERT_EQ((*attributes.getIntensities())[i], static_cast<unsigned short>(std::lround((y - 4000000.0) / 12.5) * 100)) << i;
    }

    // By default the points' own colours: red and blue, nothing of the height ramp.
    const std::string picture = kOut + "/sheet.png";
    ToolRun r = runTool("render '" + tree + "' -o '" + picture + "' --width 320 --height 240 -q");
    ASSERT_EQ(r.status, 0) << r.err;
    osg::ref_ptr<osg::Image> image = osgDB::readRefImageFile(picture);
    ASSERT_TRUE(image.valid());
    size_t red = 0, blue = 0, other = 0;
    const unsigned char* background = image->data();
    for (int y = 0; y < image->t(); ++y)
        for (int x = 0; x < image->s(); ++x)
        {
            const unsigned char* p = image->data(x, y);
            if (std::equal(p, p + 3, background)) continue;
            // The limits leave some room for slightly altered colours but not for mixtures: a
            // channel must be above 200 and the other two below 40.
            if (p[0] > 200 && p[1] < 40 && p[2] < 40) ++red;
            else if (p[2] > 200 && p[0] < 40 && p[1] < 40) ++blue;
            else ++other;
        }
    EXPECT_GT(red, 1000u);
    EXPECT_GT(blue, 1000u);
    // Up to one pixel in twenty, measured against the red and blue ones, may have another colour.
    // The height ramp, had it been used, would have gone far past that.
    EXPECT_LT(other, (red + blue) / 20) << "colours other than the points' own";

    for (const char* colour : {"intensity", "classification", "height", "cluster"})
    {
        SCOPED_TRACE(colour);
        ToolRun c = runTool("render '" + tree + "' -o '" + kOut + "/" + colour + ".png' --width 64 --height 48 -q --colour " + colour);
        EXPECT_EQ(c.status, 0) << c.err;
    }
    const std::string plain = write("plain.xyz", smallCloud());
    // `plain` has coordinates and nothing else, so asking for the points' own colours must end in
    // an error instead of a quiet change to another colouring.
    ToolRun none = runTool("render '" + plain + "' -o '" + kOut + "/none.png' -q --colour rgb");
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "yarlo-cluster: cannot render: the points have no colour; colour them by height or cluster instead\n");
}

/// The tool's own shuffle, transcribed: the order the M-tree builder gets.
void shuffleAsTheToolDoes(yarlo_tool::PointSetResult& p)
{
    const size_t n = p.vertices->size();
    std::mt19937 engine(1);
    for (size_t i = n; i > 1; --i)
    {
        const size_t j = static_cast<size_t>(engine() % i);
        std::swap((*p.vertices)[i - 1], (*p.vertices)[j]);
        if (p.colours) std::swap((*p.colours)[i - 1], (*p.colours)[j]);
        if (p.intensities) std::swap((*p.intensities)[i - 1], (*p.intensities)[j]);
        if (p.classifications) std::swap((*p.classifications)[i - 1], (*p.classifications)[j]);
        if (p.survey)
            yarlo_tool::forEachSurveyArray(*p.survey, [i, j](const char*, auto* array, auto) {
                if (array) std::swap((*array)[i - 1], (*array)[j]);
            });
    }
}

std::string describedBox(const osg::BoundingBox& box)
{
    char text[256];
    std::snprintf(text, sizeof(text), "box        (%.10g, %.10g, %.10g) to (%.10g, %.10g, %.10g)", box.xMin(), box.yMin(),
                  box.zMin(), box.xMax(), box.yMax(), box.zMax());
    return text;
}

// The tool builds the M-tree flat, with no cluster made: its files are still
// the ones the builder's Cluster tree of the same points writes, in both
// encodings and both layouts of the text, and info says of them what the
// Cluster tree says.
TEST_F(Tool, BuiltFilesAreTheFilesOfTheBuildersClusterTree)
{
    std::string copies;
    for (int i = 0; i < 600; ++i) copies += std::to_string(i % 7) + " " + std::to_string(i % 5) + " 1\n";
    const std::string las = kOut + "/sheet.las";
    std::filesystem::create_directories(kOut);
    std::ofstream(las, std::ios::binary) << georeferencedLas();
    const std::vector<std::string> inputs = {write("cloud.xyz", smallCloud()), las, write("copies.xyz", copies),
                                             write("one.xyz", "1 2 3\n"), write("two.xyz", "0 0 0\n1 1 1\n")};
    struct Form { const char* extension; const char* flags; const char* options; };
    const Form forms[] = {{"clusterb", "", "binary"}, {"cluster", "", "compact"}, {"cluster", " --indent", ""}};
    osgDB::ReaderWriter* rw = osgDB::Registry::instance()->getReaderWriterForExtension("cluster");
    ASSERT_NE(rw, nullptr);
    for (const std::string& input : inputs)
        for (bool keepOrder : {false, true})
            for (const Form& form : forms)
            {
                SCOPED_TRACE(input + (keepOrder ? " in file order" : " shuffled") + form.flags + " ." + form.extension);
                const std::string out = kOut + "/built." + form.extension;
                ToolRun b = runTool("build -q '" + input + "' -o '" + out + "'" + form.flags + (keepOrder ? " --keep-order" : ""));
                ASSERT_EQ(b.status, 0) << b.err;

                yarlo_tool::PointSetResult points = yarlo_tool::readPointSet(input);
                ASSERT_TRUE(points.ok()) << points.error;
                if (!keepOrder) shuffleAsTheToolDoes(points);
                osg::ref_ptr<yarlo::multiresolution::PointAttributes> attributes = new yarlo::multiresolution::PointAttributes;
                attributes->setOrigin(points.origin);
                attributes->setColours(points.colours.get());
                attributes->setIntensities(points.intensities.get());
                attributes->setClassifications(points.classifications.get());
                if (const yarlo::multiresolution::PointAttributes* survey = points.survey.get())
                {
                    attributes->setLasGrid(survey->getLasScale(), survey->getLasOffset());
                    attributes->setCoordinateSystem(survey->getCoordinateSystem());
                    yarlo_tool::forEachSurveyArray(*survey, [&](const char*, auto* array, auto set) {
                        (attributes.get()->*set)(const_cast<typename std::remove_const<typename std::remove_pointer<decltype(array)>::type>::type*>(array));
                    });
                }
                osg::ref_ptr<yarlo::multiresolution::DistanceMethod> euclidean = new yarlo::multiresolution::EuclideanDistanceMethod;
                osg::ref_ptr<yarlo::multiresolution::MTreeClusterBuilder> builder =
                    new yarlo::multiresolution::MTreeClusterBuilder(points.vertices.get(), euclidean.get(), 2, nullptr);
                osg::ref_ptr<yarlo::multiresolution::Cluster> root = builder->build();
                ASSERT_TRUE(root.valid());
                root->setPointAttributes(attributes->empty() ? nullptr : attributes.get());
                // Held twice, as the tool has always held the trees it writes.
                const osg::ref_ptr<yarlo::multiresolution::Cluster> held = root;
                std::ostringstream expected;
                osg::ref_ptr<osgDB::Options> options = new osgDB::Options(form.options);
                ASSERT_TRUE(rw->writeObject(*root, expected, options.get()).success());
                // Compared whole, not printed: a difference is pages of text.
                EXPECT_TRUE(readFile(out) == expected.str()) << "the tool's file is not the Cluster tree's";

                ToolRun i = runTool("info '" + out + "'");
                ASSERT_EQ(i.status, 0) << i.err;
                const yarlo::multiresolution::TreeStatistics walked = yarlo::multiresolution::computeTreeStatistics(*root);
                EXPECT_NE(i.out.find("\nclusters   " + std::to_string(walked.clusters) + " ("), std::string::npos) << i.out;
                EXPECT_NE(i.out.find("\n" + describedBox(root->computeBound())), std::string::npos) << i.out;
            }
}

/// Points as whole millimetres, sorted, for comparing clouds whose order differs.
std::vector<std::array<long long, 3> > millimetres(const yarlo_tool::PointSetResult& r, std::vector<osg::Vec3d>& absolute)
{
    // The exact position travels with its rounded key, so that after sorting, entry i of one cloud
    // can be measured against entry i of another.
    std::vector<std::pair<std::array<long long, 3>, osg::Vec3d> > keyed;
    for (const osg::Vec3& v : *r.vertices)
    {
        // The origin is added in double precision, as the vertices alone are small
        // single-precision offsets from it.
        const osg::Vec3d p = r.origin + osg::Vec3d(v);
        keyed.push_back({{std::llround(p.x() * 1000), std::llround(p.y() * 1000), std::llround(p.z() * 1000)}, p});
    }
    // Sorting looks at the key alone. Points that fall on the same millimetre may come out in
    // either order, which leaves the list of keys unchanged.
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::array<long long, 3> > keys;
    absolute.clear();
    for (const auto& k : keyed)
    {
        keys.push_back(k.first);
        absolute.push_back(k.second);
    }
    return keys;
}

TEST_F(Tool, MillimetreLasComesBackWithinAMillimetreInEveryExportFormat)
{
    // 1 mm scale over a kilometre at x 500,000, y 4,000,000: single precision
    // alone would move points by up to a quarter of a metre.
    yarlo_test::LasTestFile las;
    las.minor = 4;
    las.format = 7;
    las.scale[0] = las.scale[1] = las.scale[2] = 0.001;
    las.offset[0] = 500000; las.offset[1] = 4000000; las.offset[2] = 0;
    unsigned int state = 12345;
    // A small generator with a fixed start gives the same cloud in each run. The unsigned
    // arithmetic wraps by definition, and the shift drops the lowest bits, which repeat after a
    // few steps in a generator of this kind.
    auto next = [&state](unsigned int range) { state = state * 1664525u + 1013904223u; return (state >> 4) % range; };
    for (int i = 0; i < 20000; ++i)
    {
        yarlo_test::LasTestPoint p;
        p.x = static_cast<int32_t>(next(1000000));
        p.y = static_cast<int32_t>(next(1000000));
        p.z = static_cast<int32_t>(next(100000) + 200000);
        // Multiplying an 8-bit value by 257 spreads it over the full 16 bits: 255 becomes 65,535.
        // Dividing by 257 gives the value back exactly, which the comparison of attributes further
        // down relies on.
        p.red = static_cast<uint16_t>(next(256) * 257);
        p.green = static_cast<uint16_t>(next(256) * 257);
        p.blue = static_cast<uint16_t>(next(256) * 257);
        p.intensity = static_cast<uint16_t>(next(65536));
        p.classification = static_cast<uint8_t>(next(20));
        las.points.push_back(p);
    }
    const std::string input = write("survey.las", las.bytes());
    const std::string tree = kOut + "/survey.cluster";
    ASSERT_EQ(runTool("build '" + input + "' -o '" + tree + "' -q").status, 0);

    // The input is read in this process with the reader itself, and each exported file goes
    // through the same reader, so the comparison is between what went in and what came out.
    yarlo_tool::PointSetResult original = yarlo_tool::readPointSet(input);
    ASSERT_TRUE(original.ok()) << original.error;
    std::vector<osg::Vec3d> expected;
    const std::vector<std::array<long long, 3> > expectedKeys = millimetres(original, expected);
    for (const char* name : {"survey.las", "survey.ply", "survey.xyz", "survey.csv"})
    {
        SCOPED_TRACE(name);
        const std::string out = kOut + "/out_" + name;
        ToolRun e = runTool("export '" + tree + "' -o '" + out + "' -q");
        ASSERT_EQ(e.status, 0) << e.err;
        yarlo_tool::PointSetResult back = yarlo_tool::readPointSet(out);
        ASSERT_TRUE(back.ok()) << back.error;
        ASSERT_TRUE(back.colours.valid());
        const bool text = std::string(name).find(".las") == std::string::npos && std::string(name).find(".ply") == std::string::npos;
        // For .las and .ply both attributes must be there. For the text formats the check asks
        // that they are not both there.
        EXPECT_EQ(back.intensities.valid() && back.classifications.valid(), !text) << "binary formats keep every attribute";
        std::vector<osg::Vec3d> got;
        EXPECT_EQ(millimetres(back, got), expectedKeys);
        // The loop stops at the shorter of the two lists, so a lost point is reported by the
        // comparison of keys and does not read past the end here.
        double worst = 0.0;
        for (size_t i = 0; i < got.size() && i < expected.size(); ++i)
            worst = std::max(worst, (got[i] - expected[i]).length());
        EXPECT_LT(worst, 0.001) << "metres";
    }
    // The LAS export keeps every attribute and the survey's own scale.
    yarlo_tool::PointSetResult back = yarlo_tool::readPointSet(kOut + "/out_survey.las");
    ASSERT_TRUE(back.intensities.valid() && back.classifications.valid());
    EXPECT_EQ(back.format, "LAS 1.4 point format 7");
    // The exported order differs from the survey's because the points were shuffled for the build.
    // Multisets compare the attribute records regardless of order and still count repeated ones.
    std::multiset<std::array<unsigned int, 5> > before, after;
    for (const yarlo_test::LasTestPoint& p : las.points)
        before.insert({p.red / 257u, p.green / 257u, p.blue / 257u, p.intensity, p.classification});
    for (size_t i = 0; i < back.vertices->size(); ++i)
    {
        const osg::Vec4ub& c = (*back.colours)[i];
        after.insert({c.r(), c.g(), c.b(), (*back.intensities)[i], (*back.classifications)[i]});
    }
    EXPECT_TRUE(before == after);
    const std::string bytes = readFile(kOut + "/out_survey.las");
    double scale[3];
    // The LAS header keeps its three scale factors as doubles from byte 131 on. That offset is not
    // aligned for a double, hence the copy instead of a cast pointer.
    std::memcpy(scale, bytes.data() + 131, sizeof(scale));
    // Compared exactly: the scale must be the survey's own number, not one computed anew that
    // comes close to it.
    EXPECT_EQ(scale[0], 0.001);
    EXPECT_EQ(scale[1], 0.001);
    EXPECT_EQ(scale[2], 0.001);
}

/// A LAS file read plainly, from the format's definition: the oracle of the
/// survey tests. Every record in the terms of formats 6 to 10.
struct PlainLas
{
    struct Record
    {
        std::array<int32_t, 3> xyz;
        uint16_t intensity;
        uint8_t returns, flags, classification, user;
        int16_t angle;      ///< 0.006 degree steps
        uint16_t source;
        double gps;
        uint16_t nir;
        bool operator<(const Record& o) const
        {
            return std::tie(xyz, intensity, returns, flags, classification, user, angle, source, gps, nir) <
                   std::tie(o.xyz, o.intensity, o.returns, o.flags, o.classification, o.user, o.angle, o.source, o.gps, o.nir);
        }
        bool operator==(const Record& o) const { return !(*this < o) && !(o < *this); }
    };
    uint16_t globalEncoding = 0;
    unsigned int format = 0;
    double scale[3], offset[3], max[3], min[3];
    std::vector<std::pair<uint16_t, std::string> > projection;   ///< "LASF_Projection" records
    std::multiset<Record> records;

    static PlainLas read(const std::string& bytes)
    {
        PlainLas l;
        auto get = [&bytes](size_t at, auto value) { std::memcpy(&value, bytes.data() + at, sizeof(value)); return value; };
        l.globalEncoding = get(6, uint16_t());
        const uint16_t headerSize = get(94, uint16_t());
        const uint32_t pointOffset = get(96, uint32_t()), vlrs = get(100, uint32_t());
        l.format = static_cast<unsigned char>(bytes[104]);
        const uint16_t length = get(105, uint16_t());
        const uint64_t count = bytes[25] >= 4 && l.format >= 6 ? get(247, uint64_t()) : get(107, uint32_t());
        for (int a = 0; a < 3; ++a)
        {
            l.scale[a] = get(131 + 8 * a, double());
            l.offset[a] = get(155 + 8 * a, double());
            l.max[a] = get(179 + 16 * a, double());
            l.min[a] = get(187 + 16 * a, double());
        }
        size_t at = headerSize;
        for (uint32_t i = 0; i < vlrs; ++i)
        {
            const uint16_t n = get(at + 20, uint16_t());
            if (bytes.compare(at + 2, 16, std::string("LASF_Projection\0", 16)) == 0)
                l.projection.push_back({get(at + 18, uint16_t()), bytes.substr(at + 54, n)});
            at += 54 + n;
        }
        const bool modern = l.format >= 6;
        for (uint64_t i = 0; i < count; ++i)
        {
            const size_t r = pointOffset + i * length;
            Record p;
            for (int a = 0; a < 3; ++a) p.xyz[a] = get(r + 4 * a, int32_t());
            p.intensity = get(r + 12, uint16_t());
            const uint8_t b14 = static_cast<uint8_t>(bytes[r + 14]), b15 = static_cast<uint8_t>(bytes[r + 15]);
            p.returns = modern ? b14 : static_cast<uint8_t>((b14 & 7) | ((b14 >> 3) & 7) << 4);
            p.flags = modern ? b15 : static_cast<uint8_t>((b14 & 0xc0) | (b15 >> 5));
            p.classification = modern ? static_cast<uint8_t>(bytes[r + 16]) : static_cast<uint8_t>(b15 & 31);
            p.user = static_cast<uint8_t>(bytes[r + 17]);
            // Whole degrees of formats 0-5 as the nearest 0.006 degree step.
            p.angle = modern ? get(r + 18, int16_t()) : static_cast<int16_t>(std::lround(static_cast<int8_t>(bytes[r + 16]) / 0.006));
            p.source = get(r + (modern ? 20 : 18), uint16_t());
            p.gps = modern ? get(r + 22, double()) : (l.format == 1 || l.format >= 3) ? get(r + 20, double()) : 0.0;
            p.nir = (l.format == 8 || l.format == 10) ? get(r + 36, uint16_t()) : 0;
            l.records.insert(p);
        }
        return l;
    }
};

struct SurveyCase
{
    const char* name;
    unsigned int minor, format;
    bool wkt;
};

class ToolSurvey : public Tool, public ::testing::WithParamInterface<SurveyCase> {};

TEST_P(ToolSurvey, BuildAndExportKeepTheSurveyWhole)
{
    const SurveyCase c = GetParam();
    // EPSG 32654 (UTM 54N) in a GeoKeyDirectory: version 1.1.0, three keys.
    std::string keys;
    for (uint16_t w : {1, 1, 0, 3, 1024, 0, 1, 1, 1025, 0, 1, 1, 3072, 0, 1, 32654})
        keys.append(reinterpret_cast<const char*>(&w), 2);
    yarlo_test::LasTestFile las;
    las.minor = c.minor;
    las.format = c.format;
    las.scale[0] = 0.001; las.scale[1] = 0.001; las.scale[2] = 0.0001;
    // An offset no power of ten divides: the export must keep it, not choose its own.
    las.offset[0] = 387654.321; las.offset[1] = 3950000.7; las.offset[2] = -12.5;
    las.records.push_back({"LASF_Projection", 34735, keys});
    las.records.push_back({"LASF_Projection", 34737, std::string("WGS 84 / UTM zone 54N|\0", 23)});
    if (c.wkt) las.records.push_back({"LASF_Projection", 2112, "PROJCS[\"WGS 84 / UTM zone 54N\",GEOGCS[\"WGS 84\"]]"});
    las.records.push_back({"Other", 7, "kept by no one"});
    unsigned int state = 99;
    auto next = [&state](unsigned int range) { state = state * 1664525u + 1013904223u; return (state >> 4) % range; };
    const bool modern = c.format >= 6;
    for (int i = 0; i < 3000; ++i)
    {
        yarlo_test::LasTestPoint p;
        p.x = static_cast<int32_t>(next(900000)) - 450000;
        p.y = static_cast<int32_t>(next(900000));
        p.z = static_cast<int32_t>(next(2000000)) - 1000000;
        p.intensity = static_cast<uint16_t>(next(65536));
        p.classification = static_cast<uint8_t>(next(modern ? 256 : 32));
        p.returnNumber = static_cast<uint8_t>(1 + next(modern ? 15 : 7));
        p.numberOfReturns = static_cast<uint8_t>(1 + next(modern ? 15 : 7));
        p.classFlags = static_cast<int>(next(modern ? 16 : 8));
        p.channel = static_cast<uint8_t>(modern ? next(4) : 0);
        p.scanDirection = static_cast<uint8_t>(next(2));
        p.edge = static_cast<uint8_t>(next(2));
        p.scanAngle = static_cast<int16_t>(modern ? int(next(30001)) - 15000 : int(next(181)) - 90);
        p.userData = static_cast<uint8_t>(next(256));
        p.pointSource = static_cast<uint16_t>(1 + next(4));
        p.gpsTime = 3.0e8 + next(1000000) * 1e-6 + i;
        p.red = static_cast<uint16_t>(next(256) * 257);
        p.green = static_cast<uint16_t>(next(256) * 257);
        p.blue = static_cast<uint16_t>(next(256) * 257);
        p.nearInfrared = static_cast<uint16_t>(next(65536));
        las.points.push_back(p);
    }
    const std::string input = write(std::string(c.name) + ".las", las.bytes());
    const PlainLas original = PlainLas::read(las.bytes());
    ASSERT_EQ(original.records.size(), 3000u);

    ToolRun infoIn = runTool("info '" + input + "'");
    EXPECT_NE(infoIn.out.find("crs        EPSG:32654\n"), std::string::npos) << infoIn.out;
    for (const char* ext : {"clusterb", "cluster"})
    {
        SCOPED_TRACE(ext);
        const std::string tree = kOut + "/" + c.name + "." + ext;
        ToolRun b = runTool("build '" + input + "' -o '" + tree + "' -q");
        ASSERT_EQ(b.status, 0) << b.err;
        ToolRun info = runTool("info '" + tree + "'");
        EXPECT_NE(info.out.find("crs        EPSG:32654\n"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("gps-time point-source returns scan-angle user-data flags"), std::string::npos) << info.out;
        EXPECT_EQ(info.out.find("near-infrared") != std::string::npos, c.format == 8) << info.out;

        const std::string out = kOut + "/" + c.name + "_" + ext + "_out.las";
        ToolRun e = runTool("export '" + tree + "' -o '" + out + "' -q");
        ASSERT_EQ(e.status, 0) << e.err;
        const PlainLas back = PlainLas::read(readFile(out));
        // The input's grid, and so its very integers, and every field of every record.
        for (int a = 0; a < 3; ++a)
        {
            EXPECT_EQ(back.scale[a], las.scale[a]);
            EXPECT_EQ(back.offset[a], las.offset[a]);
        }
        EXPECT_EQ(back.format, c.format == 8 ? 8u : 7u);
        EXPECT_TRUE(back.records == original.records) << "records differ";
        // Every point inside the header's bounds exactly, the bounds those of the points.
        for (int a = 0; a < 3; ++a)
        {
            double lo = HUGE_VAL, hi = -HUGE_VAL;
            for (const PlainLas::Record& r : back.records)
            {
                lo = std::min(lo, r.xyz[a] * back.scale[a] + back.offset[a]);
                hi = std::max(hi, r.xyz[a] * back.scale[a] + back.offset[a]);
            }
            EXPECT_EQ(back.min[a], lo) << "xyz"[a];
            EXPECT_EQ(back.max[a], hi) << "xyz"[a];
        }
        // The system travels, and the WKT flag says only what is there.
        std::vector<std::pair<uint16_t, std::string> > projection = original.projection;
        EXPECT_EQ(back.projection, projection);
        EXPECT_EQ((back.globalEncoding & 16) != 0, c.wkt);
        ToolRun infoOut = runTool("info '" + out + "'");
        EXPECT_NE(infoOut.out.find("crs        EPSG:32654\n"), std::string::npos) << infoOut.out;

        // PLY and text: the exact values of the records, as the shortest decimals.
        const std::string ply = kOut + "/" + c.name + "_" + ext + "_out.ply";
        ASSERT_EQ(runTool("export '" + tree + "' -o '" + ply + "' -q").status, 0);
        const std::string xyz = kOut + "/" + c.name + "_" + ext + "_out.xyz";
        ASSERT_EQ(runTool("export '" + tree + "' -o '" + xyz + "' -q").status, 0);
        std::multiset<std::array<double, 3> > exact, fromPly, fromText;
        for (const PlainLas::Record& r : original.records)
            exact.insert({r.xyz[0] * las.scale[0] + las.offset[0], r.xyz[1] * las.scale[1] + las.offset[1],
                          r.xyz[2] * las.scale[2] + las.offset[2]});
        const std::string plyBytes = readFile(ply);
        const size_t body = plyBytes.find("end_header\n") + 11;
        const std::string header = plyBytes.substr(0, body);
        EXPECT_NE(header.find("property ushort point_source_id\n"), std::string::npos) << header;
        EXPECT_NE(header.find("property double gps_time\n"), std::string::npos) << header;
        size_t stride = 0;
        {
            std::istringstream lines(header);
            std::string line;
            const std::map<std::string, size_t> sizes = {{"double", 8}, {"float", 4}, {"ushort", 2}, {"uchar", 1}};
            while (std::getline(lines, line))
                if (line.compare(0, 9, "property ") == 0) stride += sizes.at(line.substr(9, line.find(' ', 9) - 9));
        }
        for (size_t at = body; at + stride <= plyBytes.size(); at += stride)
        {
            std::array<double, 3> p;
            std::memcpy(p.data(), plyBytes.data() + at, 24);
            fromPly.insert(p);
        }
        std::istringstream text(readFile(xyz));
        std::string line;
        bool shortest = true;
        while (std::getline(text, line))
        {
            std::istringstream words(line);
            std::array<double, 3> p;
            for (int a = 0; a < 3; ++a)
            {
                std::string word;
                words >> word;
                p[a] = std::strtod(word.c_str(), nullptr);
                char again[32];
                const std::to_chars_result r = std::to_chars(again, again + sizeof(again), p[a]);
                if (std::string(again, r.ptr) != word) shortest = false;
            }
            fromText.insert(p);
        }
        EXPECT_TRUE(fromPly == exact) << "PLY coordinates are not the records' values";
        EXPECT_TRUE(fromText == exact) << "text coordinates are not the records' values";
        EXPECT_TRUE(shortest) << "a text coordinate is not the shortest form of its value";
    }
}

TEST_F(Tool, BuildJoinsInputsOfOneCoordinateSystemOnly)
{
    auto survey = [](uint16_t epsg, double offset) {
        std::string keys;
        for (uint16_t w : {1, 1, 0, 1, 3072, 0, 1, int(epsg)}) keys.append(reinterpret_cast<const char*>(&w), 2);
        yarlo_test::LasTestFile las;
        las.minor = 4;
        las.format = 6;
        las.scale[0] = las.scale[1] = las.scale[2] = 0.01;
        las.offset[0] = offset;
        las.records.push_back({"LASF_Projection", 34735, keys});
        for (int i = 0; i < 50; ++i)
        {
            yarlo_test::LasTestPoint p;
            p.x = i * 7;
            p.y = i * 3;
            p.pointSource = static_cast<uint16_t>(i % 3 + 1);
            las.points.push_back(p);
        }
        return las.bytes();
    };
    const std::string a = write("a.las", survey(32654, 1000)), b = write("b.las", survey(32654, 1000));
    const std::string c = write("c.las", survey(32655, 1000)), d = write("d.las", survey(32654, 2000));
    const std::string tree = kOut + "/joined.clusterb";
    ToolRun refused = runTool("build '" + a + "' '" + b + "' '" + c + "' -o '" + tree + "' -q");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "yarlo-cluster: " + c + ": its coordinate reference system (EPSG:32655) differs from that of " + a +
                               " (the first input, EPSG:32654)\n");
    ASSERT_EQ(runTool("build '" + a + "' '" + d + "' -o '" + tree + "' -q").status, 0);
    ToolRun info = runTool("info '" + tree + "'");
    EXPECT_NE(info.out.find("crs        EPSG:32654\n"), std::string::npos) << info.out;
    // Two grids: neither serves, and no line claims one.
    EXPECT_EQ(info.out.find("las grid"), std::string::npos) << info.out;
    const std::string out = kOut + "/joined.las";
    ASSERT_EQ(runTool("export '" + tree + "' -o '" + out + "' -q").status, 0);
    const PlainLas back = PlainLas::read(readFile(out));
    std::multiset<uint16_t> sources;
    for (const PlainLas::Record& r : back.records) sources.insert(r.source);
    EXPECT_EQ(sources.count(1), 34u);
    EXPECT_EQ(sources.count(2), 34u);
    EXPECT_EQ(sources.count(3), 32u);
}

INSTANTIATE_TEST_SUITE_P(Formats, ToolSurvey,
                         ::testing::Values(SurveyCase{"las12_format3", 2, 3, false}, SurveyCase{"las14_format7_wkt", 4, 7, true},
                                           SurveyCase{"las14_format8", 4, 8, false}),
                         [](const ::testing::TestParamInfo<SurveyCase>& i) { return std::string(i.param.name); });

} // namespace

namespace {

/// In a child about to start the tool: every signal back to its default, so
/// that one this test run was started with ignored (a script's background
/// job ignores SIGINT and SIGQUIT) still reaches the tool.
void restoreDefaultSignals()
{
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
}

/// A pid that belonged to a process which has ended.
pid_t deadProcessId()
{
    const pid_t child = ::fork();
    // _exit skips the exit handlers and the flushing of buffers that the child inherited; a plain
    // exit would write the parent's pending output a second time.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The wait above reaps the child. Until then it would remain as a zombie, whose id still
    // counts as that of an existing process.
    return child;
}

/// Runs the tool through the shell with its stdout a pipe nobody reads.
ToolRun runWithClosedStdout(const std::string& args)
{
    const std::string err = testDirectory() + "/stderr.txt";
    int fds[2];
    // The read end is closed before the fork, so no process holds it and the first write to the
    // pipe fails. `fds[1]` becomes the shell's stdout, which the tool inherits.
    EXPECT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const std::string command = "'" YARLO_CLUSTER_TOOL "' " + args + " 2> '" + err + "'";
    const pid_t child = ::fork();
    if (child == 0)
    {
        ::dup2(fds[1], 1);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[1]);
    int raw = 0;
    ::waitpid(child, &raw, 0);
    ToolRun run;
    // Stdout has no reader, so the `out` field of the result stays empty and just the status and
    // the errors are filled in.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    run.err = toolErrors(err);
    return run;
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    // The mask drops the file type and keeps the permission bits. Links are followed, so for a
    // link this is the mode of its target, and a missing file gives 0.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool isLink(const std::string& path)
{
    struct stat st;
    // lstat looks at the link itself, so this also holds for a link that points nowhere.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST_F(Tool, EveryCatchableSignalRemovesTheTemporaryAndEndsAsTheSignal)
{
    // Collinear points in file order make the M-tree walk the whole chain on
    // every insertion: builds still running when the signals come. Started
    // directly, not from a shell, which would have them ignore SIGINT.
    std::string line;
    for (int i = 0; i < 30000; ++i) line += std::to_string(i) + " 0 0\n";
    const std::string input = write("line.xyz", line);
    const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM};
    std::vector<pid_t> children;
    for (int sig : signals)
    {
        const std::string output = write("signal" + std::to_string(sig) + ".cluster", "the previous tree\n");
        const pid_t child = ::fork();
        if (child == 0)
        {
            restoreDefaultSignals();
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::execl(YARLO_CLUSTER_TOOL, YARLO_CLUSTER_TOOL, "build", input.c_str(), "-o", output.c_str(), "--keep-order", "-q",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        children.push_back(child);
    }
    // Each signal goes once its run has made its temporary (before it reads,
    // its handlers already in place): a run with something to clean up.
    std::vector<bool> started(children.size(), false);
    for (int i = 0; i < 12000 && std::find(started.begin(), started.end(), false) != started.end(); ++i)
    {
        for (const std::string& name : partialFiles())
            for (size_t k = 0; k < children.size(); ++k)
                if (name.compare(0, std::string(".signal" + std::to_string(signals[k]) + ".partial-").size(),
                                 ".signal" + std::to_string(signals[k]) + ".partial-") == 0)
                    started[k] = true;
        if (std::find(started.begin(), started.end(), false) != started.end()) ::usleep(5000);
    }
    for (size_t k = 0; k < children.size(); ++k) ::kill(children[k], signals[k]);
    for (size_t k = 0; k < children.size(); ++k)
    {
        SCOPED_TRACE(strsignal(signals[k]));
        EXPECT_TRUE(started[k]) << "the run never made its temporary file";
        int status = 0;
        ASSERT_EQ(::waitpid(children[k], &status, 0), children[k]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), signals[k]);
        EXPECT_TRUE(readFile(kOut + "/signal" + std::to_string(signals[k]) + ".cluster") == "the previous tree\n");
    }
    EXPECT_TRUE(partialFiles().empty());
}

TEST_F(Tool, InterruptDuringAWriteStopsTheWriteAndLeavesNothing)
{
    // A flat tree written indented: over 100 MB of text from a build that
    // takes no time, so the write is most of the run.
    const std::string input = writeTerrainPly("terrain.ply", 1000000);
    const std::string output = write("written.cluster", "the previous tree\n");
    // The write holds after its first block until the write end of `hold` is
    // closed (a test hook), so the signal comes with most of it still to go.
    int hold[2];
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    ASSERT_EQ(::fcntl(hold[0], F_SETFD, 0), 0);
    const pid_t child = ::fork();
    if (child == 0)
    {
        restoreDefaultSignals();
        ::setenv("YARLO_TEST_WRITE_HOLD_FD", std::to_string(hold[0]).c_str(), 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execl(YARLO_CLUSTER_TOOL, YARLO_CLUSTER_TOOL, "build", input.c_str(), "-o", output.c_str(), "--builder", "flat",
                "--indent", "-q", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(hold[0]);
    ASSERT_GT(child, 0);
    // The temporary exists from the start; its first bytes mean the write is under way.
    std::string temporary;
    auto sizeOf = [](const std::string& path) -> long long {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    };
    for (int i = 0; i < 6000 && temporary.empty(); ++i)
    {
        for (const std::string& name : partialFiles())
            if (sizeOf(kOut + "/" + name) > 0) temporary = kOut + "/" + name;
        if (temporary.empty()) ::usleep(5000);
    }
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(child, SIGINT);
    // The tool runs on one thread: released once the signal is pending, it
    // meets the signal before anything else. One that put it off to the end
    // of the write would write the rest first.
    const long long sizeAtSignal = sizeOf(temporary);
    ::close(hold[1]);
    int status = 0;
    long long largest = sizeAtSignal;
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0)
    {
        largest = std::max(largest, sizeOf(temporary));
        ::usleep(2000);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    ASSERT_EQ(ended, child);
    ASSERT_FALSE(temporary.empty()) << "the write never began";
    EXPECT_LT(largest - sizeAtSignal, 32ll << 20) << "the tool went on writing after the interrupt";
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    // The size says whether the write stopped; the time only catches a tool
    // that hangs, with room for a busy machine.
    EXPECT_LT(seconds, 10.0);
    EXPECT_EQ(readFile(output), "the previous tree\n");
    EXPECT_TRUE(partialFiles().empty());
}

TEST_F(Tool, FileSizeLimitIsAWriteErrorThatKeepsTheOldFile)
{
    const std::string cloud = write("cloud.xyz", smallCloud());
    const std::string output = write("limited.cluster", "the previous tree\n");
    // The limit is a separate shell command in front of the tool and holds for what that shell
    // starts. It comes to a few kilobytes, less than the tree of 1200 points needs. Passing the
    // limit normally kills a process with SIGXFSZ, so the tool has to keep that signal from ending
    // it to be able to report the failed write.
    ToolRun r = runTool("build '" + cloud + "' -o '" + output + "' -q", "ulimit -f 4;");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "yarlo-cluster: " + output + ": cannot write: File too large\n");
    EXPECT_EQ(readFile(output), "the previous tree\n");
    EXPECT_TRUE(partialFiles().empty());
}

TEST_F(Tool, AClosedOutputPipeIsAnOrdinaryError)
{
    const std::string cloud = write("cloud.xyz", smallCloud());
    // No -q here, because the run needs something to print. A write to a pipe without a reader
    // would by default end the tool with SIGPIPE and no message; status 1 and the line on stderr
    // show that it handles the failed write itself.
    ToolRun r = runWithClosedStdout("build '" + cloud + "' -o '" + kOut + "/piped.cluster'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "yarlo-cluster: cannot write to standard output: Broken pipe\n");
    EXPECT_TRUE(partialFiles().empty());
}

TEST_F(Tool, OverwritingKeepsTheModeAndWritesThroughLinks)
{
    const std::string cloud = write("cloud.xyz", smallCloud());
    const std::string privateTree = write("private.cluster", "old\n");
    ASSERT_EQ(::chmod(privateTree.c_str(), 0600), 0);
    ASSERT_EQ(runTool("build '" + cloud + "' -o '" + privateTree + "' -q").status, 0);
    // Replacing a file by a new one gives it the new one's mode, so the tool has to carry the old
    // mode over. Otherwise a private tree could become readable by others.
    EXPECT_EQ(modeOf(privateTree), 0600u);
    // A position of 0 means that the file begins with this text, so the old content has been
    // replaced by a tree.
    EXPECT_EQ(readFile(privateTree).find("yarlo::multiresolution::Cluster {"), 0u);

    // A link to an existing file, and a link to a file not there yet.
    const std::string real = write("real.cluster", "old\n");
    // A mode different from the 0600 used above, so that a fixed mode set by the tool could not
    // satisfy both checks.
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    const std::string link = kOut + "/link.cluster", dangling = kOut + "/dangling.cluster";
    ::unlink(link.c_str());
    ::unlink(dangling.c_str());
    ::unlink((kOut + "/later.cluster").c_str());
    // The targets are relative names, which are resolved from the link's own directory and not
    // from the one where the tool is started.
    ASSERT_EQ(::symlink("real.cluster", link.c_str()), 0);
    ASSERT_EQ(::symlink("later.cluster", dangling.c_str()), 0);
    for (const std::string& target : {link, dangling})
    {
        SCOPED_TRACE(target);
        ToolRun r = runTool("build '" + cloud + "' -o '" + target + "' -q");
        ASSERT_EQ(r.status, 0) << r.err;
        // Renaming a finished file onto the link would replace the link itself, so the tool has to
        // find the target first and write there.
        EXPECT_TRUE(isLink(target));
    }
    EXPECT_EQ(modeOf(real), 0640u);
    EXPECT_EQ(readFile(real).find("yarlo::multiresolution::Cluster {"), 0u);
    EXPECT_EQ(readFile(kOut + "/later.cluster").find("yarlo::multiresolution::Cluster {"), 0u);
    EXPECT_TRUE(partialFiles().empty());
}

TEST_F(Tool, ANewRunRemovesTheTemporariesOfDeadRunsForItsTarget)
{
    const std::string cloud = write("cloud.xyz", smallCloud());
    // A temporary file's name carries the id of the process that made it. This test's own process
    // certainly lives while the tool runs, so its id stands for a build still in progress.
    const std::string dead = std::to_string(deadProcessId()), alive = std::to_string(::getpid());
    const std::string ofDead = write(".tree.partial-" + dead + "-a1b2c3.cluster", "killed halfway");
    const std::string ofLiving = write(".tree.partial-" + alive + "-a1b2c3.cluster", "still being written");
    const std::string ofOther = write(".other.partial-" + dead + "-a1b2c3.cluster", "another target's");
    ToolRun r = runTool("build '" + cloud + "' -o '" + kOut + "/tree.cluster' -q");
    ASSERT_EQ(r.status, 0) << r.err;
    // Of the three files, just the one with both the same target and a dead owner may go. The
    // second might belong to a build at work, and the third is left to a run for its own target.
    EXPECT_FALSE(exists(ofDead));
    EXPECT_TRUE(exists(ofLiving));
    EXPECT_TRUE(exists(ofOther));
}

TEST_F(Tool, AFullDeviceFailsTheTreeAndThePicture)
{
    const std::string cloud = write("cloud.xyz", smallCloud());
    const std::string tree = kOut + "/full.cluster", picture = kOut + "/full.png";
    ::unlink(tree.c_str());
    ::unlink(picture.c_str());
    // Writing to /dev/full always fails with "no space", although opening it works. The links give
    // the device the extensions that the tool asks for in its outputs.
    ASSERT_EQ(::symlink("/dev/full", tree.c_str()), 0);
    ASSERT_EQ(::symlink("/dev/full", picture.c_str()), 0);
    ToolRun b = runTool("build '" + cloud + "' -o '" + tree + "' -q");
    EXPECT_EQ(b.status, 1);
    EXPECT_EQ(b.err, "yarlo-cluster: " + tree + ": cannot write: No space left on device\n");
    ToolRun r = runTool("render '" + cloud + "' -o '" + picture + "' --width 64 --height 48 -q");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "yarlo-cluster: " + picture + ": cannot write the picture: No space left on device\n");
}

TEST_F(Tool, AModelThatCrashesTheToolkitsReaderIsOneErrorLine)
{
    // The test plug-in aborts on every read of its extension.
    const std::string model = write("crash.yarlocrash", "any bytes\n");
    const std::string output = write("crash.cluster", "the previous tree\n");
    ToolRun r = runTool("build '" + model + "' -o '" + output + "'", "OSG_LIBRARY_PATH='" YARLO_TEST_PLUGIN_DIR "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "yarlo-cluster: " + model + ": the toolkit's reader for '.yarlocrash' crashed on this file (" +
                         strsignal(SIGABRT) + ")\n");
    EXPECT_EQ(readFile(output), "the previous tree\n");
    EXPECT_TRUE(partialFiles().empty());
}

TEST_F(Tool, VerboseMarksTheLibrarysLinesAndSingularsAreSingular)
{
    const std::string one = write("one.xyz", "1 2 3\n");
    // The cluster builders tell their counts; the M-tree is built flat, silently.
    ToolRun r = runTool("--verbose build --builder bf '" + one + "' -o '" + kOut + "/one.cluster'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("(text, 1 point, read in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("clusters   2 (1 leaf)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("[library] Num Vertices:1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[library] Total Build Time:"), std::string::npos) << r.err;
    ToolRun quiet = runTool("build '" + one + "' -o '" + kOut + "/one.cluster'");
    EXPECT_EQ(quiet.err.find("Num Vertices"), std::string::npos) << quiet.err;
}

TEST_F(Tool, InfoDescribesAPointSetWithoutBuildingIt)
{
    const std::string cloud = write("cloud.xyz", smallCloud());
    ToolRun r = runTool("info '" + cloud + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("points     1200\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("extent     (0, 0, 0) to (97.5, 72.5, 26.75)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("attributes none\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(render puts z up)"), std::string::npos) << r.out;
    // The word appears in what `info` prints for a tree, so its absence shows that the points were
    // described as read.
    EXPECT_EQ(r.out.find("clusters"), std::string::npos) << "nothing was built";
    // One triangle. The face is what makes this a mesh and turns the guess to y up, while a cloud
    // of bare points is taken for a scan with z up.
    const std::string mesh = write("mesh.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
    ToolRun m = runTool("info '" + mesh + "'");
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_NE(m.out.find("(render puts y up)"), std::string::npos) << m.out;
}

TEST_F(Tool, RenderSaysWhichWayUpItGuessed)
{
    const std::string cloud = write("cloud.xyz", smallCloud());
    const std::string mesh = write("mesh.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n");
    const std::pair<std::string, std::string> cases[] = {
        {cloud, "up         z, guessed for a scan (choose with --up)\n"},
        {mesh, "up         y, guessed for a mesh (choose with --up)\n"}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.first);
        ToolRun r = runTool("render '" + c.first + "' -o '" + kOut + "/up.png' --width 64 --height 48");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.second), std::string::npos) << r.out;
    }
    // With --up given there is nothing to guess, so the word must disappear from the output.
    ToolRun chosen = runTool("render '" + cloud + "' -o '" + kOut + "/up.png' --width 64 --height 48 --up x");
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_EQ(chosen.out.find("guessed"), std::string::npos) << chosen.out;
}

/// The percentages of the plain progress lines of `label` in `err`, in order,
/// each with the amount and total it printed; `badLines` counts lines of the
/// label in any other form.
std::vector<int> percentagesOf(const std::string& err, const std::string& label, std::string& totals, int& badLines)
{
    std::vector<int> percentages;
    std::istringstream lines(err);
    badLines = 0;
    for (std::string line; std::getline(lines, line);)
    {
        // Searching backwards from position 0 can match at the start of the line alone, which
        // makes this a test for a prefix.
        if (line.rfind(label + ": ", 0) != 0) continue;
        unsigned long long done = 0, total = 0;
        int percent = -1;
        // The count of 3 means that both amounts and the percentage were read. "making the scene:
        // 2400 of 24000 steps (10%, ..." gives 2400, 24000 and 10. The added 2 steps over the
        // colon and the space.
        if (std::sscanf(line.c_str() + label.size() + 2, "%llu of %llu steps (%d%%,", &done, &total, &percent) != 3)
        {
            ++badLines;
            continue;
        }
        // Appended without clearing first, so the caller hands in an empty string. `badLines`, in
        // contrast, is set to zero here.
        totals += std::to_string(total) + " ";
        percentages.push_back(percent);
    }
    return percentages;
}

// With the display shown from the start, making the scene of a tree (read, its
// boxes computed) and of a point set (built here, nothing computed) prints a
// percentage of three steps a point that climbs through the tenths.
TEST_F(Tool, RenderShowsTheScenesPercentage)
{
    const unsigned int n = 8000;
    const std::string ply = writeTerrainPly("scene.ply", n);
    const std::string tree = kOut + "/scene.clusterb";
    ASSERT_EQ(runTool("build '" + ply + "' -o '" + tree + "' -q").status, 0);
    for (const std::string& input : {tree, ply})
    {
        SCOPED_TRACE(input);
        // A delay of 0 makes the progress lines appear from the start; a scene this small could
        // otherwise be finished before the first was due.
        ToolRun r = runTool("render '" + input + "' -o '" + kOut + "/scene.png' --width 64 --height 48",
                            "YARLO_CLUSTER_PROGRESS_DELAY=0");
        ASSERT_EQ(r.status, 0) << r.err;
        std::string totals;
        int badLines = 0;
        const std::vector<int> percentages = percentagesOf(r.err, "making the scene", totals, badLines);
        EXPECT_EQ(badLines, 0) << r.err;
        ASSERT_GE(percentages.size(), 6u) << r.err;
        // Strictly rising, so a percentage printed twice fails just as one that falls back does.
        for (size_t k = 1; k < percentages.size(); ++k) EXPECT_GT(percentages[k], percentages[k - 1]) << r.err;
        EXPECT_LT(percentages.back(), 100) << r.err;
        std::string expected;
        // Three steps for each of 8000 points make 24,000, and that total must stand in each of
        // the lines, so the expected text repeats it once a line.
        for (size_t k = 0; k < percentages.size(); ++k) expected += std::to_string(3 * n) + " ";
        EXPECT_EQ(totals, expected);
    }
}

/// The percentages of the plain "reading NAME: DONE of TOTAL (P%, T)" lines in
/// `err`, in order; `totals` collects each line's TOTAL as printed.
std::vector<int> readingPercentages(const std::string& err, const std::string& name, std::set<std::string>& totals)
{
    std::vector<int> percentages;
    const std::string label = "reading " + name + ": ";
    for (size_t at = err.find(label); at != std::string::npos; at = err.find(label, at + 1))
    {
        // The text between the label and the end of the line. If the last line has no newline, the
        // length becomes very large and substr stops at the end of the string.
        const std::string line = err.substr(at + label.size(), err.find('\n', at) - at - label.size());
        const size_t of = line.find(" of "), open = line.find(" (");
        // A line in another form empties the whole result, which the caller notices because it
        // asks for at least two percentages.
        if (of == std::string::npos || open == std::string::npos || open < of) return {};
        // For "4.0 MB of 6.5 MB (61%, ..." the word is found at 6 and the bracket at 16, so six
        // characters from position 10 are taken: "6.5 MB". The percentage starts two characters
        // after the bracket's position, and atoi stops at the percent sign.
        totals.insert(line.substr(of + 4, open - of - 4));
        percentages.push_back(std::atoi(line.c_str() + open + 2));
    }
    return percentages;
}

// Shown from the start, the read of a LAS, a binary PLY and an OFF file of
// 6 to 7 MB (reports come every 4 MB) climbs through the tenths of the
// file's size.
TEST_F(Tool, ReadingShowsAPercentageOfTheFileInEveryFormat)
{
    yarlo_test::LasTestFile las;
    las.format = 2;
    // A point of format 2 takes 26 bytes, so this is a file of 6.5 MB. The PLY has 500,000 points
    // of 12 bytes, 6 MB. Each has to be larger than 4 MB for a second report to come.
    las.points.resize(250000);
    for (size_t i = 0; i < las.points.size(); ++i)
    {
        las.points[i].x = static_cast<int32_t>(i % 1000);
        las.points[i].y = static_cast<int32_t>(i / 1000);
        las.points[i].red = static_cast<uint16_t>(i);
    }
    std::string off = "OFF\n400000 0 0\n";
    for (int i = 0; i < 400000; ++i) off += std::to_string(i % 1000) + ".5 " + std::to_string(i / 1000) + " 17.25\n";
    const std::vector<std::string> inputs = {write("progress.las", las.bytes()), writeTerrainPly("progress.ply", 500000),
                                             write("progress.off", off)};
    for (const std::string& input : inputs)
    {
        SCOPED_TRACE(input);
        ToolRun r = runTool("info '" + input + "'", "YARLO_CLUSTER_PROGRESS_DELAY=0");
        ASSERT_EQ(r.status, 0) << r.err;
        std::set<std::string> totals;
        const std::vector<int> percentages = readingPercentages(r.err, input.substr(input.rfind('/') + 1), totals);
        ASSERT_GE(percentages.size(), 2u) << r.err;
        // The first report comes before anything has been read, and the next after 4 MB, which
        // makes the two lines asked for above.
        EXPECT_EQ(percentages.front(), 0) << r.err;
        for (size_t k = 1; k < percentages.size(); ++k) EXPECT_GT(percentages[k], percentages[k - 1]) << r.err;
        EXPECT_LT(percentages.back(), 100) << r.err;
        char size[32];
        std::snprintf(size, sizeof(size), "%.1f MB", static_cast<double>(std::filesystem::file_size(input)) / 1e6);
        // A set with one member says that the total never changed between lines. It is the file's
        // size in units of a million bytes with one decimal, so 6,000,000 bytes and a short header
        // read "6.0 MB".
        EXPECT_EQ(totals, std::set<std::string>{size}) << r.err;
    }
}

} // namespace

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif

/// Starts the tool directly (not from a shell, whose background jobs ignore
/// SIGINT and SIGQUIT), with `ignored` ignored as nohup would; stderr to `err`.
pid_t startTool(const std::vector<std::string>& args, int ignored, const std::string& err)
{
    const pid_t child = ::fork();
    if (child == 0)
    {
        restoreDefaultSignals();
        if (ignored) ::signal(ignored, SIG_IGN);
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 2);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(YARLO_CLUSTER_TOOL));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(YARLO_CLUSTER_TOOL, argv.data());
        ::_exit(127);
    }
    return child;
}

/// Waits for the directory `path` to hold an entry while `child` runs; false if it ended first.
bool waitForEntryIn(const std::string& path, pid_t child)
{
    std::error_code code;
    while (!exists(path) || std::filesystem::is_empty(path, code))
    {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) return false;
        ::usleep(2000);
    }
    return true;
}

struct StopCase
{
    int signal;
    bool ignoredAtStart;  ///< as nohup, or a script's background job, starts it
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << strsignal(c.signal) << (c.ignoredAtStart ? ", ignored" : ""); }

class ToolTileStop : public ::testing::TestWithParam<StopCase> {};

// A signal that stops the run lets it remove what it made, tiles and samples
// too, and say so; one ignored by whoever started it stays ignored.
TEST_P(ToolTileStop, RemovesThePyramidOrIsIgnoredAsAtStart)
{
    const StopCase& c = GetParam();
    const std::string dir = testDirectory();
    const std::string ply = writeTerrainPly("terrain.ply", 400000);
    const std::string out = dir + "/stopped";
    std::filesystem::remove_all(out);
    const pid_t child = startTool({"tile", ply, "-o", out, "--threads", "1", "--chunk-points", "20000"},
                                  c.ignoredAtStart ? c.signal : 0, dir + "/err.txt");
    ASSERT_GT(child, 0);
    // Once the run has begun writing its first tile, when it has tiles and
    // samples of its own to remove and most of 400,000 points still to build
    // on one thread, however fast the machine.
    ASSERT_TRUE(waitForEntryIn(out + "/tiles", child)) << readFile(dir + "/err.txt");
    ::kill(child, c.signal);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string err = toolErrors(dir + "/err.txt");
    ASSERT_TRUE(WIFEXITED(status)) << "ended by " << strsignal(WTERMSIG(status)) << "\n" << err;
    if (c.ignoredAtStart)
    {
        EXPECT_EQ(WEXITSTATUS(status), 0) << err;
        EXPECT_TRUE(exists(out + "/root.osgb"));
        EXPECT_FALSE(exists(out + "/samples"));
    }
    else
    {
        EXPECT_EQ(WEXITSTATUS(status), 128 + c.signal) << err;
        EXPECT_NE(err.find("interrupted; the pyramid was not finished and its files were removed"), std::string::npos) << err;
        EXPECT_FALSE(exists(out));
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolTileStop,
                         ::testing::Values(StopCase{SIGINT, false}, StopCase{SIGTERM, false}, StopCase{SIGHUP, false},
                                           StopCase{SIGUSR1, false}, StopCase{SIGALRM, false}, StopCase{SIGHUP, true},
                                           StopCase{SIGINT, true}, StopCase{SIGQUIT, true}),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                             return std::string(sigabbrev_np(info.param.signal)) + (info.param.ignoredAtStart ? "Ignored" : "");
                         });

struct PoolCase
{
    const char* what;
    std::string env;      ///< the test hooks of tile's pool
    int status;
    std::string message;  ///< the one stderr line after "yarlo-cluster: "; empty for success
};

void PrintTo(const PoolCase& c, std::ostream* os) { *os << c.what; }

class ToolTilePool : public ::testing::TestWithParam<PoolCase> {};

// With 5,000 points in chunks of 1,000 on two threads the units run in this
// order: bounds 0-1, counting 2-3, adding up 4-5, summaries 6-7, spill 8-9,
// chunk tiles 10-25, upper tiles 26-30.
TEST_P(ToolTilePool, ThreadsThatDoNotStartOrRunOutOfMemoryEndTheRunInOneLine)
{
    const PoolCase& c = GetParam();
    const std::string dir = testDirectory();
    const std::string ply = writeTerrainPly("terrain.ply", 5000);
    const std::string out = dir + "/hooked", reference = dir + "/reference";
    std::filesystem::remove_all(out);
    ToolRun run = runTool("tile '" + ply + "' -o '" + out + "' --chunk-points 1000 -q --threads 2", "env " + c.env);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.status == 0)
    {
        // Fewer threads build the same pyramid.
        std::filesystem::remove_all(reference);
        ASSERT_EQ(runTool("tile '" + ply + "' -o '" + reference + "' --chunk-points 1000 -q --threads 1").status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(treeOf(out) == treeOf(reference));
    }
    else
    {
        EXPECT_EQ(run.err, "yarlo-cluster: " + c.message + "\n");
        EXPECT_FALSE(exists(out));
    }
}

INSTANTIATE_TEST_SUITE_P(Hooks, ToolTilePool,
                         ::testing::Values(PoolCase{"NoThreadStarts", "YARLO_TILE_TEST_THREADS=0", 1,
                                                    "cannot start a thread: Resource temporarily unavailable"},
                                           PoolCase{"OneOfTwoStarts", "YARLO_TILE_TEST_THREADS=1", 0, ""},
                                           PoolCase{"BadAllocInTheFirstPass", "YARLO_TILE_TEST_BAD_ALLOC=0", 1, "out of memory"},
                                           PoolCase{"BadAllocAddingUp", "YARLO_TILE_TEST_BAD_ALLOC=5", 1, "out of memory"},
                                           PoolCase{"BadAllocInAChunkTile", "YARLO_TILE_TEST_BAD_ALLOC=12", 1, "out of memory"},
                                           PoolCase{"BadAllocInAnUpperTile", "YARLO_TILE_TEST_BAD_ALLOC=28", 1, "out of memory"}),
                         [](const ::testing::TestParamInfo<PoolCase>& info) { return std::string(info.param.what); });

// Threads that the address space has no room for: the run goes on with those
// that started, or ends as out of memory, and never aborts.
TEST(ToolTile, AnAddressSpaceLimitNeverAbortsTheRun)
{
    if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address space limit";
    const std::string dir = testDirectory();
    const std::string ply = writeTerrainPly("terrain.ply", 5000);
    for (const char* threads : {"64", "256"})
    {
        SCOPED_TRACE(std::string(threads) + " threads");
        const std::string out = dir + "/limited" + threads;
        std::filesystem::remove_all(out);
        ToolRun run = runTool("tile '" + ply + "' -o '" + out + "' --chunk-points 1000 -q --threads " + threads, "ulimit -v 250000;");
        if (run.status == 0) EXPECT_TRUE(exists(out + "/root.osgb")) << run.err;
        else
        {
            EXPECT_EQ(run.status, 1);
            EXPECT_TRUE(run.err == "yarlo-cluster: out of memory\n" ||
                        run.err == "yarlo-cluster: cannot start a thread: Resource temporarily unavailable\n") << run.err;
            EXPECT_FALSE(exists(out));
        }
    }
}

// A merge checks every tile its parts listed before it writes the root.
TEST(ToolTile, MergeNamesATileLostOrCutSinceItsPartAndWritesNoRoot)
{
    const std::string dir = testDirectory();
    const std::string ply = writeTerrainPly("terrain.ply", 5000);
    for (const char* damage : {"removed", "cut"})
    {
        SCOPED_TRACE(damage);
        const std::string parts = dir + "/" + damage;
        std::filesystem::remove_all(parts);
        for (const char* part : {"1/2", "2/2"})
            ASSERT_EQ(runTool("tile '" + ply + "' -o '" + parts + "' --part " + part + " --chunk-points 1000 -q").status, 0);
        // The last chunk tile by name, which the second part built.
        std::string victim;
        for (const auto& e : std::filesystem::directory_iterator(parts + "/tiles")) victim = std::max(victim, e.path().filename().string());
        const std::string path = parts + "/tiles/" + victim;
        if (std::string(damage) == "removed") std::filesystem::remove(path);
        else std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
        ToolRun merge = runTool("tile --merge '" + parts + "'");
        EXPECT_EQ(merge.status, 1);
        const std::string stem = victim.substr(0, victim.find('.'));
        EXPECT_EQ(merge.err.find("yarlo-cluster: " + path + ": tile " + stem + (std::string(damage) == "removed" ? " is missing" : " holds ")), 0u)
            << merge.err;
        EXPECT_NE(merge.err.find("run tile --part 2/2 again"), std::string::npos) << merge.err;
        EXPECT_EQ(std::count(merge.err.begin(), merge.err.end(), '\n'), 1) << merge.err;
        EXPECT_FALSE(exists(parts + "/root.osgb"));
        EXPECT_TRUE(exists(parts + "/parts/part-1-of-2.manifest"));
        EXPECT_TRUE(exists(parts + "/parts/part-2-of-2.manifest"));
    }
}

// One changed byte of a root is told as a damaged root by info and render,
// before the toolkit's reader sees it; a root without the checksum, as
// earlier versions wrote it, still opens.
TEST(ToolTile, ADamagedRootIsToldAndARootOfAnEarlierVersionStillOpens)
{
    const std::string dir = testDirectory();
    const std::string ply = writeTerrainPly("terrain.ply", 5000);
    const std::string out = dir + "/pyramid";
    std::filesystem::remove_all(out);
    ASSERT_EQ(runTool("tile '" + ply + "' -o '" + out + "' --chunk-points 1000 -q").status, 0);
    const std::string bytes = readFile(out + "/root.osgb");
    const std::string marker = yarlo_test::ROOT_CHECKSUM_MARKER;
    const std::size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string damaged = out + "/damaged.osgb";
    for (std::size_t i = 7; i < bytes.size(); i += bytes.size() / 23)
    {
        if (i >= at && i < at + marker.size()) continue;
        SCOPED_TRACE("byte " + std::to_string(i));
        std::string changed = bytes;
        changed[i] = static_cast<char>(changed[i] ^ 0x5a);
        yarlo_test::writeFile(damaged, changed);
        ToolRun info = runTool("info '" + damaged + "'");
        EXPECT_EQ(info.status, 1);
        EXPECT_EQ(info.err, "yarlo-cluster: " + damaged + ": the root is damaged (its bytes do not match its checksum); write it again with yarlo-cluster tile\n");
    }
    // Not left from an earlier run of the test: no picture is made of a damaged root.
    std::filesystem::remove(dir + "/damaged.png");
    ToolRun render = runTool("render '" + damaged + "' -o '" + dir + "/damaged.png' -q");
    EXPECT_EQ(render.status, 1);
    EXPECT_NE(render.err.find("the root is damaged"), std::string::npos) << render.err;
    EXPECT_FALSE(exists(dir + "/damaged.png"));

    ASSERT_TRUE(yarlo_test::writeRootWithoutChecksum(out + "/root.osgb", out + "/old.osgb"));
    ASSERT_EQ(readFile(out + "/old.osgb").find(marker), std::string::npos);
    ToolRun info = runTool("info '" + out + "/old.osgb'");
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("points     5000\n"), std::string::npos) << info.out;
    ToolRun drawn = runTool("render '" + out + "/old.osgb' -o '" + dir + "/old.png'");
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    EXPECT_NE(drawn.out.find("21 of 21 tiles loaded"), std::string::npos) << drawn.out;
    // Without a checksum the first read runs in a child: a file that is no root is still no root.
    yarlo_test::writeFile(out + "/noise.osgb", bytes.substr(0, bytes.size() / 3).replace(at, marker.size(), marker.size(), 'x'));
    ToolRun noise = runTool("info '" + out + "/noise.osgb'");
    EXPECT_EQ(noise.status, 1);
    EXPECT_NE(noise.err.find("noise.osgb: the root is damaged (it has no checksum"), std::string::npos) << noise.err;
}

// The open files a run needs are the inputs', one for all chunks, one a
// thread and a few more: far more chunks than the limit allows open files
// give the pyramid made without the limit, and a limit the threads do not
// fit is told with advice that lowers the need.
TEST(ToolTile, AnOpenFileLimitIsMetOrToldWithAdviceThatHelps)
{
    const std::string dir = testDirectory();
    const std::string ply = writeTerrainPly("terrain.ply", 200000);
    const std::string free = dir + "/free", limited = dir + "/limited";
    std::filesystem::remove_all(free);
    std::filesystem::remove_all(limited);
    ToolRun unlimited = runTool("tile '" + ply + "' -o '" + free + "' -q --threads 2 --chunk-points 1000");
    ASSERT_EQ(unlimited.status, 0) << unlimited.err;
    const std::map<std::string, std::string> tree = treeOf(free);
    std::size_t tiles = 0;
    for (const auto& f : tree) tiles += f.first.rfind("tiles/", 0) == 0;
    EXPECT_GT(tiles, 200u) << "five times the limit's open files";
    ToolRun one = runTool("tile '" + ply + "' -o '" + limited + "' -q --threads 2 --chunk-points 1000", "ulimit -n 40;");
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(treeOf(limited) == tree);
    ToolRun many = runTool("tile '" + ply + "' -o '" + dir + "/many' -q --threads 100", "ulimit -n 64;");
    EXPECT_EQ(many.status, 1);
    EXPECT_EQ(many.err, "yarlo-cluster: 134 open files (1 inputs, 100 threads) where 64 are allowed here: use fewer --threads or "
                        "raise the limit (ulimit -n)\n");
    EXPECT_FALSE(exists(dir + "/many"));
}

} // namespace

namespace {

/// The tool's own message lines in `err` ("yarlo-cluster: ..."), without the
/// progress display around them.
std::string toolMessages(const std::string& err)
{
    std::string messages;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("yarlo-cluster: ", 0) == 0) messages += line + "\n";
    return messages;
}

struct ClosedDescriptorCase
{
    const char* what;
    std::string redirects;  // the shell's way of closing some of descriptors 0-2
    std::string options;    // given to every command
    int status;
    std::string messages;   // the tool's lines on stderr, where stderr is open
};

void PrintTo(const ClosedDescriptorCase& c, std::ostream* os) { *os << c.what; }

class ToolClosedDescriptor : public Tool, public ::testing::WithParamInterface<ClosedDescriptorCase> {};

// Started as cron, daemons and batch systems may start it, with a standard
// descriptor closed, every command writes exactly the files it writes with
// all three open: no progress or summary line lands in an output.
TEST_P(ToolClosedDescriptor, OutputsAreWhatAnOpenRunWrites)
{
    const ClosedDescriptorCase& c = GetParam();
    const std::string cloud = write("cloud.xyz", smallCloud());
    const std::string tree = kOut + "/tree.clusterb";
    ASSERT_EQ(runTool("build '" + cloud + "' -o '" + tree + "' -q").status, 0);
    ::mkdir((kOut + "/open").c_str(), 0777);
    ::mkdir((kOut + "/closed").c_str(), 0777);
    struct Command
    {
        const char* name;
        std::string args;  // "@" stands for the directory written into
        std::vector<std::string> outputs;
    };
    const Command commands[] = {
        {"build", "build '" + cloud + "' -o '@/tree.cluster'", {"tree.cluster"}},
        {"export", "export '" + tree + "' -o '@/points.ply'", {"points.ply"}},
        {"render", "render '" + tree + "' -o '@/picture.png' --width 64 --height 48", {"picture.png"}},
        {"demo", "demo --points 2000 --width 64 --height 48 -d '@'", {"demo.cluster", "demo.png"}},
    };
    // Every phase's progress is shown, so that stderr has lines to misplace.
    const std::string env = "YARLO_CLUSTER_PROGRESS_DELAY=0";
    for (const Command& command : commands)
    {
        SCOPED_TRACE(command.name);
        ToolRun reference = runTool(expand(command.args, kOut + "/open") + " " + c.options, env);
        ASSERT_EQ(reference.status, 0) << reference.err;
        for (const std::string& name : command.outputs) write("closed/" + name, "the previous file\n");
        ToolRun r = runTool(expand(command.args, kOut + "/closed") + " " + c.options, env, c.redirects);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(toolMessages(r.err), c.messages) << r.err;
        for (const std::string& name : command.outputs)
        {
            const std::string expected = readFile(kOut + "/open/" + name);
            ASSERT_GT(expected.size(), 100u) << name;
            EXPECT_TRUE(readFile(kOut + "/closed/" + name) == expected) << name << " is not what a run with every descriptor open writes";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolClosedDescriptor,
    ::testing::Values(
        ClosedDescriptorCase{"stdin", "<&-", "", 0, ""},
        ClosedDescriptorCase{"stderr", "2>&-", "", 0, ""},
        ClosedDescriptorCase{"stderr_quiet", "2>&-", "-q", 0, ""},
        // The summary has nowhere to go: that is told, as for any stdout that takes no writes.
        ClosedDescriptorCase{"stdout", ">&-", "", 1, "yarlo-cluster: cannot write to standard output: Bad file descriptor\n"},
        ClosedDescriptorCase{"stdout_quiet", ">&-", "-q", 0, ""},
        ClosedDescriptorCase{"stdout_and_stderr", ">&- 2>&-", "", 1, ""},
        ClosedDescriptorCase{"all_three", "<&- >&- 2>&-", "", 1, ""}),
    [](const ::testing::TestParamInfo<ClosedDescriptorCase>& info) { return std::string(info.param.what); });

struct InputLinkCase
{
    const char* what;
    std::string command;  // the subcommand and options before INPUT
    std::string input;    // in the test's directory
    std::string output;   // in the test's directory
    enum Kind { SYMBOLIC, CHAIN, HARD } kind;
};

void PrintTo(const InputLinkCase& c, std::ostream* os) { *os << c.what; }

class ToolOutputIsTheInput : public Tool, public ::testing::WithParamInterface<InputLinkCase> {};

// An output that is the input under another name is refused before anything
// is read or written: the input stays as it was.
TEST_P(ToolOutputIsTheInput, IsRefusedAndTheInputKept)
{
    const InputLinkCase& c = GetParam();
    const std::string cloud = write("cloud.xyz", smallCloud());
    ASSERT_EQ(runTool("build '" + cloud + "' -o '" + kOut + "/tree.clusterb' -q").status, 0);
    ASSERT_EQ(runTool("build '" + cloud + "' -o '" + kOut + "/tree.cluster' -q").status, 0);
    ::mkdir((kOut + "/sub").c_str(), 0777);
    const std::string input = kOut + "/" + c.input, output = kOut + "/" + c.output;
    const std::string before = readFile(input);
    ASSERT_FALSE(before.empty());
    // Symbolic links are relative to the link's own directory, as users make them.
    const std::string up = c.output.find('/') != std::string::npos ? "../" : "";
    switch (c.kind)
    {
        case InputLinkCase::SYMBOLIC: ASSERT_EQ(::symlink((up + c.input).c_str(), output.c_str()), 0); break;
        case InputLinkCase::CHAIN:
            ASSERT_EQ(::symlink(c.input.c_str(), (kOut + "/hop").c_str()), 0);
            ASSERT_EQ(::symlink((up + "hop").c_str(), output.c_str()), 0);
            break;
        case InputLinkCase::HARD: ASSERT_EQ(::link(input.c_str(), output.c_str()), 0); break;
    }
    ToolRun r = runTool(c.command + " '" + input + "' -o '" + output + "' --quiet");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "yarlo-cluster: " + output + ": is the same file as the input " + input + "; writing it would replace the input\n");
    EXPECT_TRUE(readFile(input) == before) << "the input was written over";
    EXPECT_EQ(isLink(output), c.kind != InputLinkCase::HARD);
    EXPECT_TRUE(partialFiles().empty());
    EXPECT_TRUE(partialFiles(kOut + "/sub").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolOutputIsTheInput,
    ::testing::Values(
        InputLinkCase{"build_symbolic", "build", "cloud.xyz", "back.cluster", InputLinkCase::SYMBOLIC},
        InputLinkCase{"build_chain", "build", "cloud.xyz", "back.clusterb", InputLinkCase::CHAIN},
        InputLinkCase{"build_hard", "build", "cloud.xyz", "back.cluster", InputLinkCase::HARD},
        InputLinkCase{"export_symbolic", "export", "tree.clusterb", "back.las", InputLinkCase::SYMBOLIC},
        InputLinkCase{"export_from_another_directory", "export", "tree.cluster", "sub/back.xyz", InputLinkCase::SYMBOLIC},
        InputLinkCase{"export_hard", "export", "tree.clusterb", "back.ply", InputLinkCase::HARD},
        InputLinkCase{"render_tree_symbolic", "render --width 64 --height 48", "tree.cluster", "back.png", InputLinkCase::SYMBOLIC},
        InputLinkCase{"render_points_chain", "render --width 64 --height 48", "cloud.xyz", "sub/back.png", InputLinkCase::CHAIN},
        InputLinkCase{"render_tree_hard", "render --width 64 --height 48", "tree.clusterb", "back.png", InputLinkCase::HARD}),
    [](const ::testing::TestParamInfo<InputLinkCase>& info) { return std::string(info.param.what); });

/// A tree's points where they are: its origin plus each vertex, in its order.
std::vector<osg::Vec3d> absolutePoints(const std::string& tree)
{
    osg::ref_ptr<yarlo::multiresolution::Cluster> root =
        dynamic_cast<yarlo::multiresolution::Cluster*>(osgDB::readRefObjectFile(tree).get());
    std::vector<osg::Vec3d> points;
    if (!root.valid() || !root->getVertexData()) return points;
    const osg::Vec3d origin = root->getPointAttributes() ? root->getPointAttributes()->getOrigin() : osg::Vec3d();
    for (const osg::Vec3& v : *root->getVertexData()) points.push_back(origin + osg::Vec3d(v));
    return points;
}

struct ExtremeCase
{
    const char* what;
    std::string points;  // XYZ text
    // Vertex lines put in place of the built tree's: offsets beyond what a
    // point reader takes from the first point, which only a tree holds.
    std::string treeVertices;
};

void PrintTo(const ExtremeCase& c, std::ostream* os) { *os << c.what; }

class ToolLasExport : public Tool, public ::testing::WithParamInterface<ExtremeCase> {};

// Whatever the magnitude, a LAS export holds every point of the tree to the
// precision the tree holds it (single precision at the axis's largest
// offset), and reads back.
TEST_P(ToolLasExport, HoldsEveryFinitePoint)
{
    const ExtremeCase& c = GetParam();
    const std::string input = write("extreme.xyz", c.points);
    std::string tree = kOut + "/extreme.cluster";
    const std::string las = kOut + "/extreme.las";
    ToolRun b = runTool("build '" + input + "' -o '" + tree + "' --keep-order -q");
    ASSERT_EQ(b.status, 0) << b.err;
    if (!c.treeVertices.empty())
    {
        std::string text = readFile(tree);
        const std::string vertices = "VertexData ";
        const size_t begin = text.find(vertices), end = text.find("}", begin);
        ASSERT_NE(begin, std::string::npos) << text;
        text.replace(begin, end + 1 - begin, vertices + std::to_string(std::count(c.treeVertices.begin(), c.treeVertices.end(), '\n')) + " {\n" + c.treeVertices + "}");
        tree = write("edited.cluster", text);
    }
    const std::vector<osg::Vec3d> expected = absolutePoints(tree);
    ASSERT_FALSE(expected.empty()) << "the tree must load for its export to be tried";
    ToolRun e = runTool("export '" + tree + "' -o '" + las + "' -q");
    ASSERT_EQ(e.status, 0) << e.err;
    const yarlo_tool::PointSetResult back = yarlo_tool::readPointSet(las);
    ASSERT_TRUE(back.ok()) << back.error;
    ASSERT_EQ(back.vertices->size(), expected.size());

    osg::ref_ptr<yarlo::multiresolution::Cluster> root =
        dynamic_cast<yarlo::multiresolution::Cluster*>(osgDB::readRefObjectFile(tree).get());
    ASSERT_TRUE(root.valid());
    for (int a = 0; a < 3; ++a)
    {
        SCOPED_TRACE("xyz"[a]);
        double largest = 0.0;
        for (const osg::Vec3& v : *root->getVertexData()) largest = std::max(largest, std::fabs(static_cast<double>(v[a])));
        // The tree's own spacing at its largest offset, twice: once for the
        // record, once for the reader's single precision from its own origin.
        const double allowed = largest > 0 ? 2 * std::ldexp(1.0, std::ilogb(largest) - 23) : 0.0;
        for (size_t i = 0; i < expected.size(); ++i)
        {
            const double got = back.origin[a] + static_cast<double>((*back.vertices)[i][a]);
            EXPECT_LE(std::fabs(got - expected[i][a]), allowed) << "point " << i << ": " << got << " for " << expected[i][a];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolLasExport,
    ::testing::Values(
        ExtremeCase{"far_on_each_axis", "1e20 0 0\n0 -3e25 0\n0 0 1e30\n1 1 1\n", ""},
        ExtremeCase{"one_axis_from_1e30_down", "1e30 0 0\n-3e25 0 0\n1e20 0 0\n1 0 0\n", ""},
        ExtremeCase{"near_the_largest_floats", "2.9e38 -2.9e38 0\n1 2 3\n", ""},
        ExtremeCase{"far_below_a_nanometre", "1e-30 0 0\n3e-31 1e-35 0\n0 0 2.5e-38\n", ""},
        // The largest floats themselves, whose nearest record lies just beyond them.
        ExtremeCase{"the_largest_floats", "0 0 0\n1 1 1\n2 2 2\n3 3 3\n",
                    "0 0 0\n3.4028235e38 -3.4028235e38 3.4028233e38\n2 2 2\n-3.4028233e38 3.4028235e38 -3.4028235e38\n"}),
    [](const ::testing::TestParamInfo<ExtremeCase>& info) { return std::string(info.param.what); });

} // namespace

namespace {

/// A point with everything the tool carries: x, y, z (absolute), red, green,
/// blue, intensity and class (0 where the points have none).
using FullPoint = std::array<double, 8>;

std::vector<FullPoint> fullPoints(const osg::Vec3Array& vertices, const osg::Vec3d& origin, const osg::Vec4ubArray* colours,
                                  const osg::UShortArray* intensities, const osg::UByteArray* classes)
{
    std::vector<FullPoint> points;
    for (std::size_t i = 0; i < vertices.size(); ++i)
    {
        const osg::Vec3d p = origin + osg::Vec3d(vertices[i]);
        FullPoint f{p.x(), p.y(), p.z(), 0, 0, 0, 0, 0};
        if (colours && colours->size() == vertices.size())
            for (int c = 0; c < 3; ++c) f[3 + c] = (*colours)[i][c];
        if (intensities && intensities->size() == vertices.size()) f[6] = (*intensities)[i];
        if (classes && classes->size() == vertices.size()) f[7] = (*classes)[i];
        points.push_back(f);
    }
    return points;
}

/// The points of point files as the tool's readers give them, sorted: the oracle.
std::vector<FullPoint> pointsOfFiles(const std::vector<std::string>& files)
{
    std::vector<FullPoint> all;
    for (const std::string& file : files)
    {
        yarlo_tool::PointSetResult r = yarlo_tool::readPointSet(file);
        EXPECT_TRUE(r.ok()) << r.error;
        if (!r.ok()) continue;
        const std::vector<FullPoint> p = fullPoints(*r.vertices, r.origin, r.colours.get(), r.intensities.get(), r.classifications.get());
        all.insert(all.end(), p.begin(), p.end());
    }
    std::sort(all.begin(), all.end());
    return all;
}

/// The points of a saved tree, sorted.
std::vector<FullPoint> pointsOfTree(const std::string& file)
{
    osg::ref_ptr<yarlo::multiresolution::Cluster> root =
        dynamic_cast<yarlo::multiresolution::Cluster*>(osgDB::readRefObjectFile(file).get());
    EXPECT_TRUE(root.valid() && root->getVertexData()) << file;
    if (!root.valid() || !root->getVertexData()) return {};
    const yarlo::multiresolution::PointAttributes* a = root->getPointAttributes();
    std::vector<FullPoint> p = fullPoints(*root->getVertexData(), a ? a->getOrigin() : osg::Vec3d(), a ? a->getColours() : nullptr,
                                          a ? a->getIntensities() : nullptr, a ? a->getClassifications() : nullptr);
    std::sort(p.begin(), p.end());
    return p;
}

/// Only position and colour, as XYZ files keep them.
std::vector<FullPoint> positionAndColour(std::vector<FullPoint> points)
{
    for (FullPoint& p : points) p[6] = p[7] = 0;
    std::sort(points.begin(), points.end());
    return points;
}

/// Three inputs on a lattice of 1/8 (so every stored offset is exact, and
/// LAS keeps it in a decimal scale) in
/// different formats and at different origins: a text file near zero with
/// colour, a LAS a kilometre off with colour, intensity and class, and a
/// text PLY with colour. Returns their names in that order.
std::vector<std::string> writeJoinableInputs(const std::string& dir, unsigned int each)
{
    const auto colourOf = [](unsigned int i, int c) { return static_cast<unsigned int>((i * 2654435761u) >> (8 * c + 5)) & 0xff; };
    std::string xyz, ply;
    yarlo_test::LasTestFile las;
    las.format = 2;
    las.scale[0] = las.scale[1] = las.scale[2] = 1.0 / 8;
    las.offset[0] = 1000;
    las.offset[1] = 2000;
    for (unsigned int i = 0; i < each; ++i)
    {
        const int x = static_cast<int>((i * 7919u) % 800u), y = static_cast<int>((i * 104729u) % 797u), z = static_cast<int>((i * 31u) % 80u);
        xyz += std::to_string(x / 8.0) + " " + std::to_string(y / 8.0) + " " + std::to_string(z / 8.0) + " " +
               std::to_string(colourOf(i, 0)) + " " + std::to_string(colourOf(i, 1)) + " " + std::to_string(colourOf(i, 2)) + "\n";
        yarlo_test::LasTestPoint p;
        p.x = y; p.y = x; p.z = z;
        p.red = static_cast<uint16_t>(colourOf(i + 7, 0) << 8);
        p.green = static_cast<uint16_t>(colourOf(i + 7, 1) << 8);
        p.blue = static_cast<uint16_t>(colourOf(i + 7, 2) << 8);
        p.intensity = static_cast<uint16_t>(1 + i % 4000);
        p.classification = static_cast<uint8_t>(1 + i % 18);
        las.points.push_back(p);
        ply += std::to_string(x / 8.0 + 120) + " " + std::to_string(y / 8.0) + " " + std::to_string(z / 8.0 + 5) + " " +
               std::to_string(colourOf(i + 3, 0)) + " " + std::to_string(colourOf(i + 3, 1)) + " " + std::to_string(colourOf(i + 3, 2)) + "\n";
    }
    const std::string n = std::to_string(each);
    return {yarlo_test::writeFile(dir + "/near.xyz", xyz), yarlo_test::writeFile(dir + "/far.las", las.bytes()),
            yarlo_test::writeFile(dir + "/side.ply", "ply\nformat ascii 1.0\nelement vertex " + n +
                                                         "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\n"
                                                         "property uchar green\nproperty uchar blue\nend_header\n" + ply)};
}

std::string quoted(const std::vector<std::string>& files)
{
    std::string text;
    for (const std::string& f : files) text += " '" + f + "'";
    return text;
}

} // namespace

// build of several files gives one tree of all their points with their
// attributes where they are (one origin, the others' points moved onto it);
// an intensity and a class that only the LAS has are zero for the others.
TEST_F(Tool, BuildOfManyFilesIsOneTreeOfAllTheirPoints)
{
    const std::vector<std::string> inputs = writeJoinableInputs(kOut, 1500);
    const std::vector<FullPoint> expected = pointsOfFiles(inputs);
    ASSERT_EQ(expected.size(), 4500u);
    ASSERT_GT(expected.back()[0], 1000.0) << "the LAS lies a kilometre off";
    const std::vector<std::vector<std::string> > orders = {inputs, {inputs[1], inputs[2], inputs[0]}};
    for (const std::vector<std::string>& order : orders)
        for (const char* builder : {"mtree", "flat"})
        {
            SCOPED_TRACE(order.front() + " first, " + builder);
            const std::string tree = kOut + "/all.clusterb";
            ToolRun run = runTool("build" + quoted(order) + " -o '" + tree + "' --builder " + builder);
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.out.find("inputs     3 files ("), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("; 4500 points, read in"), std::string::npos) << run.out;
            EXPECT_NE(run.out.find("input      " + inputs[1] + " (LAS"), std::string::npos) << run.out;
            EXPECT_EQ(pointsOfTree(tree), expected);
            ToolRun info = runTool("info '" + tree + "'");
            EXPECT_NE(info.out.find("attributes colour intensity classification"), std::string::npos) << info.out;
        }

    // Many files, one line for them all.
    std::vector<std::string> many;
    std::vector<FullPoint> manyExpected;
    for (int k = 0; k < 24; ++k)
    {
        const std::string file = kOut + "/part" + std::to_string(k) + ".xyz";
        yarlo_test::writeFile(file, std::to_string(k) + " 1 2\n" + std::to_string(k) + " 3 4.5\n");
        many.push_back(file);
        manyExpected.push_back(FullPoint{double(k), 1, 2, 0, 0, 0, 0, 0});
        manyExpected.push_back(FullPoint{double(k), 3, 4.5, 0, 0, 0, 0, 0});
    }
    std::sort(manyExpected.begin(), manyExpected.end());
    ToolRun run = runTool("build" + quoted(many) + " -o '" + kOut + "/many.cluster'");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("input      "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("inputs     24 files (text; 48 points"), std::string::npos) << run.out;
    EXPECT_EQ(pointsOfTree(kOut + "/many.cluster"), manyExpected);
}

// Files that cannot make one tree are refused by name, and nothing is written.
TEST_F(Tool, BuildOfManyFilesNamesTheOneThatCannotJoin)
{
    const std::string plain = write("plain.xyz", "1 2 3\n4 5 6\n"), coloured = write("coloured.xyz", "1 2 3 10 20 30\n7 8 9 40 50 60\n");
    const std::string other = write("other.xyz", "3 3 3\n"), bad = write("bad.xyz", "1 2 3\n4 5\n");
    ::unlink((kOut + "/link.xyz").c_str());
    ASSERT_EQ(::symlink(other.c_str(), (kOut + "/link.xyz").c_str()), 0);
    const std::string tail = "; build the files with and without colour apart, or give them all colour";
    const struct { std::string inputs, message; } cases[] = {
        {quoted({plain, other, coloured}), coloured + ": has colour, unlike " + plain + " (the first input), which has none" + tail},
        {quoted({coloured, plain}), plain + ": has no colour, unlike " + coloured + " (the first input)" + tail},
        {quoted({plain, other, plain}), plain + ": given twice (as input 1)"},
        {quoted({plain, other, kOut + "/link.xyz"}), kOut + "/link.xyz: given twice (the same file as input 2, " + other + ")"},
        {quoted({plain, bad}), bad + ": line 2: expected three coordinates, found 2 numbers"},
        {quoted({plain, kOut + "/gone.xyz"}), kOut + "/gone.xyz: cannot open: No such file or directory"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.inputs);
        ToolRun run = runTool("build" + c.inputs + " -o '" + kOut + "/joined.cluster'");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "yarlo-cluster: " + c.message + "\n");
        EXPECT_FALSE(exists(kOut + "/joined.cluster"));
        EXPECT_TRUE(partialFiles().empty());
    }
    // The output is none of the inputs, whichever place it has.
    ToolRun run = runTool("build" + quoted({plain, other}) + " -o '" + kOut + "/link.xyz'");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(readFile(other), "3 3 3\n");
}

// export of a pyramid gives back every input point once, in absolute
// coordinates with its attributes, in every format; each tile exported or
// described alone is where the pyramid has it, and the tiles exported one by
// one are the input again. A tile lost or swapped fails the export by name.
TEST_F(Tool, ExportOfAPyramidGivesBackEveryInputPointOnce)
{
    const std::vector<std::string> inputs = writeJoinableInputs(kOut, 3000);
    const std::vector<FullPoint> expected = pointsOfFiles(inputs);
    ASSERT_EQ(expected.size(), 9000u);
    const std::string pyramid = kOut + "/pyramid";
    ToolRun tiled = runTool("tile" + quoted(inputs) + " -o '" + pyramid + "' --chunk-points 1000 -q");
    ASSERT_EQ(tiled.status, 0) << tiled.err;
    const std::string root = pyramid + "/root.osgb";

    for (const char* ext : {"ply", "las", "xyz"})
    {
        SCOPED_TRACE(ext);
        const std::string out = kOut + "/back." + ext;
        ToolRun run = runTool("export '" + root + "' -o '" + out + "'");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_NE(run.out.find("(9000 points, from "), std::string::npos) << run.out;
        const std::vector<FullPoint> back = pointsOfFiles({out});
        EXPECT_EQ(back, std::string(ext) == "xyz" ? positionAndColour(expected) : expected);
    }

    // Tile by tile: each in its place, together the input, the coarse ones not empty.
    TileFiles files;
    osg::ref_ptr<osg::Node> scene = osgDB::readRefNodeFile(root);
    ASSERT_TRUE(scene.valid());
    scene->accept(files);
    ASSERT_GT(files.tiles.size(), 4u);
    std::vector<FullPoint> together;
    std::size_t coarse = 0;
    for (const auto& tile : files.tiles)
    {
        SCOPED_TRACE(tile.first);
        const std::string file = pyramid + "/" + tile.first, out = kOut + "/tile.ply";
        ToolRun run = runTool("export '" + file + "' -o '" + out + "' -q");
        ASSERT_EQ(run.status, 0) << run.err;
        const std::vector<FullPoint> points = pointsOfFiles({out});
        together.insert(together.end(), points.begin(), points.end());
        if (tile.first.find("/L0-") != std::string::npos || tile.first.find("/L1-") != std::string::npos) coarse += points.size();
        ToolRun info = runTool("info '" + file + "'");
        ASSERT_EQ(info.status, 0) << info.err;
        const osg::Vec3d o = tile.second.getTrans();
        char line[256];
        std::snprintf(line, sizeof(line), "origin     %.17g %.17g %.17g (a tile of %s, which places it there)\n", o.x(), o.y(), o.z(),
                      root.c_str());
        EXPECT_NE(info.out.find(line), std::string::npos) << info.out;
    }
    std::sort(together.begin(), together.end());
    EXPECT_EQ(together, expected);
    EXPECT_GT(coarse, 100u) << "the samples handed up must be among the points checked";

    // A lost tile and a swapped one.
    const std::string lost = pyramid + "/" + files.tiles.back().first;
    const std::string kept = readFile(lost);
    ASSERT_EQ(::unlink(lost.c_str()), 0);
    ToolRun run = runTool("export '" + root + "' -o '" + kOut + "/short.ply'");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "yarlo-cluster: " + lost + ": cannot open: No such file or directory (a tile of " + root + ")\n");
    EXPECT_FALSE(exists(kOut + "/short.ply"));
    yarlo_test::writeFile(lost, readFile(pyramid + "/" + files.tiles.front().first));
    run = runTool("export '" + root + "' -o '" + kOut + "/short.ply'");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(" points where the root counts 9000 (a tile replaced or damaged?); nothing written\n"), std::string::npos) << run.err;
    EXPECT_FALSE(exists(kOut + "/short.ply"));
    yarlo_test::writeFile(lost, kept);
    EXPECT_EQ(runTool("export '" + root + "' -o '" + kOut + "/whole.ply' -q").status, 0);
}

// view opens a real window (under Xvfb here) over a tree and a pyramid and
// shows what render draws of the same input, with its corner line below.
TEST_F(Tool, ViewShowsWhatRenderDrawsInAWindow)
{
    if (std::system("command -v xvfb-run > /dev/null 2>&1") != 0) GTEST_SKIP() << "xvfb-run is not installed";
    const std::string noLeakCheck = "ASAN_OPTIONS=\"${ASAN_OPTIONS}:detect_leaks=0\" ";
    const std::string xvfb = noLeakCheck + "xvfb-run -a -n " + std::to_string(100 + (::getpid() + 7) % 20000) + " -s '-screen 0 1280x1024x24'";
    const std::vector<std::string> inputs = writeJoinableInputs(kOut, 2000);
    const std::string tree = kOut + "/scan.clusterb", pyramid = kOut + "/pyramid";
    ASSERT_EQ(runTool("build '" + inputs[0] + "' -o '" + tree + "' -q").status, 0);
    ASSERT_EQ(runTool("tile '" + inputs[0] + "' -o '" + pyramid + "' --chunk-points 1000 -q").status, 0);
    for (const std::string& input : {tree, pyramid + "/root.osgb"})
    {
        SCOPED_TRACE(input);
        const std::string size = " --width 320 --height 240 --point-size 3";
        ToolRun view = runTool("view '" + input + "'" + size + " --frames 20 --screenshot '" + kOut + "/view.png'", xvfb);
        for (int retry = 0; retry < 3 && view.status != 0 && view.err.find("Xvfb failed to start") != std::string::npos; ++retry)
            view = runTool("view '" + input + "'" + size + " --frames 20 --screenshot '" + kOut + "/view.png'", xvfb);
        ASSERT_EQ(view.status, 0) << view.err;
        EXPECT_NE(view.out.find("after 20 frames; "), std::string::npos) << view.out;
        ToolRun render = runTool("render '" + input + "'" + size + " -o '" + kOut + "/render.png'", xvfb);
        ASSERT_EQ(render.status, 0) << render.err;
        // The corner line counts what render counts.
        const std::size_t at = render.out.find(" points drawn");
        ASSERT_NE(at, std::string::npos) << render.out;
        const std::size_t from = render.out.rfind(' ', at - 1) + 1;
        const std::string drawn = render.out.substr(from, at - from);
        EXPECT_GT(std::stol(drawn), 1000) << render.out;
        EXPECT_NE(view.out.find("; " + drawn + " points drawn   "), std::string::npos) << view.out << render.out;
        osg::ref_ptr<osg::Image> a = osgDB::readRefImageFile(kOut + "/view.png");
        osg::ref_ptr<osg::Image> b = osgDB::readRefImageFile(kOut + "/render.png");
        ASSERT_TRUE(a.valid() && b.valid());
        ASSERT_EQ(a->s(), b->s());
        ASSERT_EQ(a->t(), b->t());
        EXPECT_GT(litPixels(*b).pixels, 320u * 240u / 20) << "nothing to compare";
        // Above the corner line (the lowest 30 rows), pixel for pixel.
        const unsigned int bytesA = a->getPixelSizeInBits() / 8, bytesB = b->getPixelSizeInBits() / 8;
        size_t differ = 0, line = 0;
        for (int y = 0; y < a->t(); ++y)
            for (int x = 0; x < a->s(); ++x)
                if (std::memcmp(a->data(x, y), b->data(x, y), std::min(bytesA, bytesB) >= 3 ? 3 : 1) != 0) ++(y < 30 ? line : differ);
        EXPECT_LT(differ, 320u * 210u / 100) << "pixels that differ from render's picture";
        EXPECT_GT(line, 100u) << "the corner line";
    }
    // A screenshot is the last frame's.
    ToolRun r = runTool("view '" + tree + "' --screenshot '" + kOut + "/x.png'", xvfb);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "yarlo-cluster: --screenshot needs --frames N: the picture is the last frame's\n");
}
