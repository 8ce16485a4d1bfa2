// A pyramid built by an application through the library's own steps, on a
// runner of its own, against the tool's.
#include "TestSupport.h"

#include <yarlo/multiresolution/TilePyramidBuild>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace yarlo::multiresolution;

namespace {

namespace fs = std::filesystem;

// The running test's name goes into the path, so this works only inside a test body: elsewhere
// current_test_info() gives null. Clearing the directory first keeps files of an earlier run out
// of the trees compared later.
std::string testDirectory()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string dir = std::string(YARLO_TEST_OUTPUT_DIR) + "/build_" + yarlo_test::testName(info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

/// Every file below `dir` by relative name, with its bytes.
std::map<std::string, std::string> treeOf(const std::string& dir)
{
    // The map sorts by path relative to `dir`, so two trees under different parents compare equal
    // with == whatever order the directories are walked in.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = yarlo_test::readFile(e.path().string());
    return files;
}

/// A terrain with colours and intensities, in memory, as its PLY file gives it.
struct Terrain
{
    std::vector<osg::Vec3d> points;
    std::vector<osg::Vec4ub> colours;
    std::vector<unsigned short> intensities;

    explicit Terrain(unsigned int n)
    {
        for (unsigned int i = 0; i < n; ++i)
        {
            // Whole numbers that scatter neighbouring indices: i = 1 gives x = 919, y = 44. As 919
            // shares no factor with 1000, nor 104729 with 997, an (x, y) pair returns only after
            // 997,000 points while the products fit 32 bits, which holds up to i = 41010.
            const float x = static_cast<float>((i * 7919u) % 1000u), y = static_cast<float>((i * 104729u) % 997u);
            // The sum is computed in single precision and only then widened, so writePly's
            // narrowing back to float loses nothing and the tool reads the very coordinates that
            // TerrainSource hands out.
            points.emplace_back(x, y, 20.0f * std::sin(x / 90.0f) + static_cast<float>(i % 13));
            colours.emplace_back(i % 251, (i * 3) % 256, (i * 7) % 256, 255);
            intensities.push_back(static_cast<unsigned short>(i % 60000));
        }
    }

    // Writes 17 bytes a vertex (12 of position, 3 of colour, 2 of intensity) field by field, so no
    // padding gets in. The bytes go out in the host's order, which must be little-endian to match
    // the header.
    void writePly(const std::string& path) const
    {
        std::ofstream out(path, std::ios::binary);
        out << "ply\nformat binary_little_endian 1.0\nelement vertex " << points.size()
            << "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\nproperty uchar green\nproperty uchar blue\n"
               "property ushort intensity\nend_header\n";
        for (std::size_t i = 0; i < points.size(); ++i)
        {
            const float p[3] = {float(points[i].x()), float(points[i].y()), float(points[i].z())};
            out.write(reinterpret_cast<const char*>(p), sizeof(p));
            // Three of the four bytes: alpha has no property in the header.
            out.write(reinterpret_cast<const char*>(colours[i].ptr()), 3);
            out.write(reinterpret_cast<const char*>(&intensities[i]), 2);
        }
    }
};

/// The points of a Terrain; `refuse` fails every range's first block with "range <r>".
class TerrainSource : public TilePointSource
{
    public:
        // Keeps a reference, not a copy: the terrain must outlive the source and its readers.
        TerrainSource(const Terrain& terrain, bool refuse = false): _terrain(terrain), _refuse(refuse) {}

        std::string getName() const override { return "terrain"; }
        std::uint64_t size() const override { return _terrain.points.size(); }
        std::unique_ptr<TilePointReader> openRange(std::size_t range, std::uint64_t first, std::uint64_t end, TilePass pass,
                                                   std::string&) override
        {
            return std::unique_ptr<TilePointReader>(new Reader(*this, range, first, end, pass));
        }
        unsigned int settleAttributes() override { return TILE_COLOUR | TILE_INTENSITY; }

    private:
        class Reader : public TilePointReader
        {
            public:
                Reader(const TerrainSource& source, std::size_t range, std::uint64_t first, std::uint64_t end, TilePass pass):
                    _source(source), _range(range), _next(first), _end(end), _pass(pass) {}

                // Hands out the next block of at most `max` points. False means failure only; at
                // the end of the range it returns true with `points` empty. A range of 7500 points
                // read with max 4096 gives 4096, 3404, then 0.
                bool next(std::vector<osg::Vec3d>& points, std::size_t max, TileAttributeBlock& attributes, std::string& error) override
                {
                    if (_source._refuse)
                    {
                        error = "range " + std::to_string(_range);
                        return false;
                    }
                    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, _end - _next));
                    const Terrain& t = _source._terrain;
                    points.assign(t.points.begin() + _next, t.points.begin() + _next + n);
                    // Only the spill pass gets attributes. They point into the terrain's own
                    // arrays at the block's first point, so they must be set before _next moves
                    // on.
                    if (_pass == TILE_PASS_SPILL)
                    {
                        attributes.colours = t.colours.data() + _next;
                        attributes.intensities = t.intensities.data() + _next;
                    }
                    _next += n;
                    return true;
                }

            private:
                const TerrainSource& _source;
                std::size_t _range;
                std::uint64_t _next, _end;
                TilePass _pass;
        };

        const Terrain& _terrain;
        bool _refuse;
};

/// Every unit in turn on the calling thread.
class SerialRunner : public TileTaskRunner
{
    public:
        // Returns true whatever became of the units. OrderedRunner does the same and its builds
        // are still expected to fail, so a unit's failure reaches build() through the tasks, not
        // through this result.
        bool run(const TileTasks& tasks, std::string&) override
        {
            for (std::size_t i = 0; i < tasks.size(); ++i)
                if (!tasks.isStopped(i)) tasks.run(i);
            return true;
        }
};

} // namespace

TEST(TilePyramidBuild, ASerialRunnerWritesTheToolsPyramidByteForByte)
{
    const std::string dir = testDirectory();
    const Terrain terrain(30000);
    terrain.writePly(dir + "/terrain.ply");
    // The chunk size and thread count must equal those in `options` below, or the two pyramids are
    // not comparable. The single quotes keep paths with spaces whole in the shell.
    const std::string tool = "'" YARLO_CLUSTER_TOOL "' tile '" + dir + "/terrain.ply' -o '" + dir + "/tool' --chunk-points 1000 -q --threads 4";
    ASSERT_EQ(std::system(tool.c_str()), 0);

    SerialRunner runner;
    TilePyramidBuildOptions options;
    options.settings.maxChunkPoints = 1000;
    options.threads = 4;
    TilePyramidBuild build(runner, options);
    std::vector<std::string> phases;
    // Captures `phases` by reference, so the vector has to stay alive while build() runs.
    build.onPhase = [&](const std::string&, const std::string& shortName) { phases.push_back(shortName); };
    TerrainSource source(terrain);
    fs::create_directories(dir + "/library");
    std::string error;
    ASSERT_TRUE(build.build({&source}, dir + "/library", error)) << error;
    EXPECT_EQ(phases, std::vector<std::string>({"bounds", "counting", "distributing", "chunk tiles", "upper tiles", "root"}));
    EXPECT_EQ(build.getManifest().inputPoints, 30000u);
    EXPECT_EQ(build.getManifest().settings.attributes, unsigned(TILE_COLOUR | TILE_INTENSITY));

    const std::map<std::string, std::string> fromTool = treeOf(dir + "/tool");
    // Without this and the size check, two empty or nearly empty trees would pass the comparison.
    ASSERT_TRUE(fromTool.count("root.osgb"));
    EXPECT_GT(fromTool.size(), 20u);
    EXPECT_TRUE(treeOf(dir + "/library") == fromTool);
}

namespace {

/// Units in the order given; those named in `inFlight` are taken as started
/// before the others ran and then failed by the runner, in that order.
class OrderedRunner : public TileTaskRunner
{
    public:
        OrderedRunner(std::vector<std::size_t> order, std::vector<std::size_t> inFlight):
            _order(std::move(order)), _inFlight(std::move(inFlight)) {}

        bool run(const TileTasks& tasks, std::string&) override
        {
            // These failures are recorded before any unit runs, so isStopped() below already takes
            // them into account. The indices are not checked against tasks.size() and must name
            // existing units.
            for (std::size_t i : _inFlight) tasks.fail(i, "unit " + std::to_string(i));
            for (std::size_t i : _order)
                if (i < tasks.size() && !tasks.isStopped(i)) tasks.run(i);
            return true;
        }

    private:
        std::vector<std::size_t> _order, _inFlight;
};

// Runs a build that must fail and returns its error text. With `refuse` the readers themselves
// fail; otherwise the failures come from `inFlight`. Calls share one directory, emptied each time,
// so they must not run at once.
std::string firstFailure(std::vector<std::size_t> order, std::vector<std::size_t> inFlight, bool refuse)
{
    const Terrain terrain(20000);
    TerrainSource source(terrain, refuse);
    OrderedRunner runner(std::move(order), std::move(inFlight));
    TilePyramidBuildOptions options;
    // The callers name units 0 to 3 as the input's four ranges, which goes with this count
    // although the runner uses one thread.
    options.threads = 4;
    TilePyramidBuild build(runner, options);
    const std::string dir = std::string(YARLO_TEST_OUTPUT_DIR) + "/build_first_failure";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string error;
    EXPECT_FALSE(build.build({&source}, dir, error));
    return error;
}

} // namespace

TEST(TilePyramidBuild, TheFirstFailingUnitInOrderIsTheOneToldWhateverTheTiming)
{
    // Four ranges of the input, failed in an order that puts the first one
    // neither first nor last in time.
    EXPECT_EQ(firstFailure({}, {2, 1, 3}, false), "unit 1");
    // Range 3 fails first in time, yet range 0 must be told: a failure may not stop the units
    // before it, or range 0 would never run and its error would be missed.
    EXPECT_EQ(firstFailure({3, 2, 1, 0}, {}, true), "range 0");
    // Unit 3 has already failed with "unit 3" when unit 0 runs and is refused; the lower index
    // still wins.
    EXPECT_EQ(firstFailure({0, 1, 2, 3}, {3}, true), "range 0");
}
