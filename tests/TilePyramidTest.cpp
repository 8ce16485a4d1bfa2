// The tile pyramid's work units on small clouds: chunking, spilling, tiles,
// split builds and the root scene.
#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/TilePyramid>

#include "CullHarness.h"
#include "FrameHarness.h"
#include "LasTestFile.h"
#include "OldTileRoot.h"
#include "PointStream.h"
#include "TileSample.h"

#include <osg/LOD>
#include <osg/MatrixTransform>
#include <osg/NodeVisitor>
#include <osg/PagedLOD>
#include <osgDB/DatabasePager>
#include <osgDB/ReadFile>
#include <osgDB/Registry>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cfloat>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <sstream>

using namespace yarlo::multiresolution;
namespace fs = std::filesystem;

namespace {

// Clears whatever an earlier run left under this name, so that file checks and byte comparisons
// see only what the calling test wrote. Calling it again with the same name deletes the first
// caller's files, which is why the tests add suffixes such as "_whole" and "_parts". The returned
// path has no trailing slash.
std::string testDirectory(const std::string& name)
{
    const std::string dir = std::string(YARLO_TEST_OUTPUT_DIR) + "/tile_" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

/// Coordinates on a 1/64 lattice: every offset the pyramid takes from a node
/// centre is exact in single precision, so stored points compare exactly.
std::vector<osg::Vec3d> latticeCloud(unsigned int n, unsigned int seed, unsigned int clump, bool flat, int range = 64 * 100)
{
    // A fixed seed repeats the same cloud from run to run with one standard library. The
    // distribution and the shuffle may give other sequences with another library, so a test should
    // not rely on particular coordinates.
    std::mt19937 engine(seed);
    // Both ends are included: range 8 gives 9 values per axis and 9 * 9 * 9 = 729 positions, while
    // the default 6400 spans 0 to 100 after the division by 64.
    std::uniform_int_distribution<int> coordinate(0, range);
    std::vector<osg::Vec3d> points;
    for (unsigned int i = 0; i < n; ++i)
        points.push_back(osg::Vec3d(coordinate(engine), coordinate(engine), flat ? 640 : coordinate(engine)) / 64.0);
    // Identical points overfill one grid cell, which must then be split.
    for (unsigned int i = 0; i < clump; ++i) points.push_back(osg::Vec3d(10.0, 10.0, 10.0));
    // Scatters the clump's copies through the input. Left at the end, they would form one run and
    // hardly cross the borders of the blocks and ranges the spill is fed with.
    std::shuffle(points.begin(), points.end(), engine);
    return points;
}

// Limits low enough that a few thousand points already need several chunks: 5000 points at no more
// than 700 each make at least 8. The sampling test also reads sampleLevels, as the number of
// levels between a node and its sample cells.
TilePyramidSettings smallSettings()
{
    TilePyramidSettings s;
    s.maxChunkPoints = 700;
    s.gridLevels = 4;
    s.sampleLevels = 3;
    return s;
}

// The passes build on each other: the grid needs the box of the whole cloud, and the chunks need
// the counts of the whole cloud. Equal points and settings must give equal layouts, because the
// split build makes one layout per part and relies on the chunks agreeing.
osg::ref_ptr<TileLayout> makeLayout(const std::vector<osg::Vec3d>& points, const TilePyramidSettings& settings)
{
    TileBounds bounds;
    bounds.addPoints(points.data(), points.size());
    osg::ref_ptr<TileLayout> layout = new TileLayout(bounds.getBox(), settings);
    layout->countPoints(points.data(), points.size());
    layout->makeChunks();
    return layout;
}

// Orders by x, then y, then z. Expected and stored points are both sorted with it, so comparing
// the two vectors ignores the order of tiles but still notices a lost, moved or repeated point.
bool lexicographic(const osg::Vec3d& a, const osg::Vec3d& b)
{
    return a < b;
}

/// Runs units 3 and 4 for part `part` of `parts`; returns that part's chunk records.
std::vector<TileRecord> buildPart(const TileLayout* layout, const std::vector<osg::Vec3d>& points, unsigned int part,
                                  unsigned int parts, const std::string& dir)
{
    // Failures are reported with EXPECT here and in the other helpers that return a value, since
    // gtest's ASSERT macros can only return from void functions. After a failed step the helper
    // therefore carries on.
    std::vector<TileRecord> records;
    const std::vector<unsigned int> own = layout->getPartChunks(part, parts);
    // A part may own nothing: a cloud of one point has one chunk, which cannot give work to three
    // parts. Such a part adds no records and opens no spill.
    if (own.empty()) return records;
    osg::ref_ptr<TileSpill> spill = new TileSpill(layout, own);
    std::string error;
    EXPECT_TRUE(spill->open(dir, error)) << error;
    // In blocks, as the tool feeds it.
    for (std::size_t i = 0; i < points.size(); i += 1000)
        EXPECT_TRUE(spill->addPoints(points.data() + i, std::min<std::size_t>(1000, points.size() - i), error)) << error;
    // Must follow the last block and precede the first buildChunkTile(), which takes its points
    // from the finished spill.
    EXPECT_TRUE(spill->finish(error)) << error;
    for (unsigned int c : own)
    {
        TileRecord r;
        EXPECT_TRUE(buildChunkTile(*spill, c, dir, r, error)) << error;
        records.push_back(r);
    }
    return records;
}

// Adds the upper tiles and the root to chunk tiles already built in `dir`. It has to be the
// directory given to buildPart(), because upper tiles are made from the sample files that the
// chunk builds left there. The result lists the chunk records first, then the upper ones.
std::vector<TileRecord> finish(const TileLayout* layout, const std::vector<TileRecord>& chunks, const std::string& dir)
{
    std::vector<TileRecord> all = chunks;
    std::string error;
    // Each upper tile is built from the chunk records alone, not from `all`, so no upper tile
    // waits for the record of another. Only the root needs the complete list, and is written last.
    for (const TileKey& key : listUpperTiles(chunks))
    {
        TileRecord r;
        EXPECT_TRUE(buildUpperTile(key, chunks, layout->getSettings(), layout->getCorner(), layout->getEdge(), dir, r, error)) << error;
        all.push_back(r);
    }
    EXPECT_TRUE(writeTilePyramidRoot(all, layout->getSettings(), layout->getNumPoints(), dir, error)) << error;
    return all;
}

/// Every point of every tile file, in world coordinates.
std::vector<osg::Vec3d> storedPoints(const std::vector<TileRecord>& tiles, const std::string& dir, unsigned int maxLeafPoints)
{
    // Reads the tiles back through the osgDB reader and returns their points sorted, ready to
    // compare with a sorted copy of the input. The sizes, boxes and leaf limit of the records are
    // checked against the files on the way.
    std::vector<osg::Vec3d> points;
    for (const TileRecord& r : tiles)
    {
        if (r.fileName.empty())
        {
            // A record without a file name stands for a tile with nothing of its own to store, so
            // it must claim no points.
            EXPECT_EQ(r.numPoints, 0u);
            continue;
        }
        osg::ref_ptr<osg::Object> object = osgDB::readRefObjectFile(dir + "/" + r.fileName);
        Cluster* tree = dynamic_cast<Cluster*>(object.get());
        // A file that cannot be read leaves a null object, and the cast of null is null, so it
        // ends here just like a file holding some other type.
        if (!tree || !tree->getVertexData())
        {
            ADD_FAILURE() << r.fileName << " is not a cluster tree";
            continue;
        }
        EXPECT_EQ(tree->getVertexData()->size(), r.numPoints) << r.fileName;
        // The limit is applied only to records with zero spacing; other tiles are not held to it
        // here.
        if (r.spacing == 0.0) { EXPECT_LE(r.numPoints, maxLeafPoints) << r.fileName; }
        for (const osg::Vec3f& v : *tree->getVertexData())
        {
            // Widened to double before the origin is added. A float near 4,000,000 moves in steps
            // of 0.25, so a sum in single precision would lose the small offsets that the tiles
            // keep relative to their origin.
            const osg::Vec3d p = r.origin + osg::Vec3d(v);
            // Checked without tolerance: the recorded box must enclose the positions as they are
            // read back, its faces included.
            EXPECT_TRUE(r.box.contains(p)) << r.fileName;
            points.push_back(p);
        }
    }
    std::sort(points.begin(), points.end(), lexicographic);
    return points;
}

// Binary mode keeps the bytes as they are on platforms that translate line ends. A file that
// cannot be opened gives an empty string.
std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct CloudCase
{
    // Becomes part of the test's name and of its directories, so it must be unique among the cases
    // and hold only letters, digits and underscores.
    const char* name;
    // The cloud has points + clump points in total, and either may be zero.
    unsigned int points, clump;
    bool flat;
    /// Lattice steps along each axis: few of them repeat positions often.
    int range = 64 * 100;
};

// Beyond ordinary clouds these cover degenerate boxes: "flat" has no height, while "single" and
// "one_spot" have no extent at all. The 1500 equal points of "one_spot" cannot be separated by
// position and need at least three chunks of up to 700.
const CloudCase kClouds[] = {
    {"uniform", 5000, 0, false},
    {"clumped", 4000, 2500, false},   // one cell with 2500 copies of a point: split four ways
    {"flat", 6000, 0, true},
    {"single", 1, 0, false},
    {"two", 2, 0, false},
    {"three", 3, 0, false},
    {"one_spot", 0, 1500, false},     // all points identical
    {"repeats", 6000, 0, false, 8},   // 729 positions, each held about eight times
};

// gtest finds this overload through the type's namespace and uses it to show the parameter.
// Without it the struct would be printed as raw bytes.
void PrintTo(const CloudCase& c, std::ostream* os) { *os << c.name; }

class TilePyramidClouds : public ::testing::TestWithParam<CloudCase> {};

} // namespace

// Checks the layout alone, before any file is written: first the sizes of the chunks and their
// sum, then, point by point, that the cell lookup leads to a node that really encloses the point.
TEST_P(TilePyramidClouds, ChunksHoldEveryPointOnceAndStayWithinTheirNodes)
{
    const CloudCase& c = GetParam();
    const std::vector<osg::Vec3d> points = latticeCloud(c.points, 5, c.clump, c.flat, c.range);
    const TilePyramidSettings settings = smallSettings();
    osg::ref_ptr<TileLayout> layout = makeLayout(points, settings);
    std::string error;
    ASSERT_TRUE(layout->isValid(error)) << error;

    std::uint64_t total = 0;
    for (const TileChunk& chunk : layout->getChunks())
    {
        EXPECT_GT(chunk.numPoints, 0u);
        EXPECT_LE(chunk.numPoints, settings.maxChunkPoints);
        // Only a cell of the grid itself is ever split.
        if (chunk.numSplits > 1) { EXPECT_EQ(chunk.key.level, settings.gridLevels); }
        total += chunk.numPoints;
    }
    EXPECT_EQ(total, points.size());

    // Plain oracle: the chunk a point's cell names is the node that holds it.
    std::vector<std::uint64_t> perChunk(layout->getNumChunks(), 0);
    // Counts each point under the first chunk of its cell. For a split cell that is the piece with
    // split 0, so the other pieces keep a count of zero in perChunk.
    for (const osg::Vec3d& p : points)
    {
        const unsigned int first = layout->firstChunkOfCell(layout->cellOf(p));
        // Has to stop the test, since the value is used as an index in the lines that follow.
        ASSERT_LT(first, layout->getNumChunks());
        const TileChunk& chunk = layout->getChunk(first);
        const double half = layout->getNodeEdge(chunk.key.level) * 0.5;
        const osg::Vec3d d = p - layout->getNodeCentre(chunk.key);
        // The slack of one part in 10^12 absorbs rounding for points lying on a face of the node.
        // It does not decide which of two neighbours owns a shared face; the totals below take
        // care of that.
        for (int a = 0; a < 3; ++a) EXPECT_LE(std::fabs(d[a]), half * (1 + 1e-12)) << c.name;
        perChunk[first] += 1;
    }
    for (unsigned int i = 0; i < layout->getNumChunks(); ++i)
    {
        const TileChunk& chunk = layout->getChunk(i);
        // The pieces of a split cell have consecutive indices starting at split 0. In the
        // "clumped" cloud the crowded cell counts at least 2500 points in perChunk[i], and the
        // sizes of its pieces, each at most 700, must add up to the same number.
        if (chunk.key.split == 0)
        {
            std::uint64_t cell = 0;
            for (unsigned int s = 0; s < chunk.numSplits; ++s) cell += layout->getChunk(i + s).numPoints;
            EXPECT_EQ(perChunk[i], cell) << chunk.key.name();
        }
    }
}

TEST_P(TilePyramidClouds, EveryPointLandsInExactlyOneTileWhetherBuiltWholeOrInParts)
{
    const CloudCase& c = GetParam();
    const std::vector<osg::Vec3d> points = latticeCloud(c.points, 9, c.clump, c.flat, c.range);
    const TilePyramidSettings settings = smallSettings();
    osg::ref_ptr<TileLayout> layout = makeLayout(points, settings);

    const std::string whole = testDirectory(std::string(c.name) + "_whole");
    // Part 0 of 1 owns every chunk, so this is the build without splitting that the merged one is
    // measured against.
    const std::vector<TileRecord> tiles = finish(layout.get(), buildPart(layout.get(), points, 0, 1, whole), whole);
    std::vector<osg::Vec3d> expected = points;
    std::sort(expected.begin(), expected.end(), lexicographic);
    EXPECT_EQ(storedPoints(tiles, whole, settings.maxChunkPoints), expected);

    // Three parts, each with a layout of its own made from the same points,
    // merged through their manifests: the same files, byte for byte.
    const std::string split = testDirectory(std::string(c.name) + "_parts");
    std::vector<TileRecord> chunks;
    for (unsigned int part = 0; part < 3; ++part)
    {
        // Nothing is shared between the parts in memory. They agree on chunk keys and on who owns
        // which chunk only because a layout follows from the points and settings alone.
        osg::ref_ptr<TileLayout> own = makeLayout(points, settings);
        TileManifest m;
        m.settings = settings;
        m.corner = own->getCorner();
        m.edge = own->getEdge();
        m.inputPoints = points.size();
        m.part = part;
        m.numParts = 3;
        m.chunks = buildPart(own.get(), points, part, 3, split);
        std::string error;
        const std::string path = split + "/part" + std::to_string(part) + ".manifest";
        ASSERT_TRUE(writeTileManifest(path, m, error)) << error;
        TileManifest back;
        ASSERT_TRUE(readTileManifest(path, back, error)) << error;
        EXPECT_EQ(back.chunks.size(), m.chunks.size());
        // Takes the records as read back, not m.chunks, so the manifest's text form is tested too:
        // an origin or box that lost digits on the way could change the upper tiles or the root
        // built from it.
        chunks.insert(chunks.end(), back.chunks.begin(), back.chunks.end());
    }
    // The chunks arrive grouped by part here, in an order that may differ from the whole build.
    // The upper tiles and the root must not depend on it.
    finish(layout.get(), chunks, split);
    for (const TileRecord& r : tiles)
    {
        if (!r.fileName.empty()) { EXPECT_EQ(readBytes(split + "/" + r.fileName), readBytes(whole + "/" + r.fileName)) << r.fileName; }
    }
    // The two builds live in different directories, so this also requires that the root does not
    // record where it was written.
    EXPECT_EQ(readBytes(split + "/root.osgb"), readBytes(whole + "/root.osgb"));
}

/// The first pass, the counting and the spill run over ranges of `points`
/// that begin at `starts` (ascending, the first 0), as the tool runs them on
/// threads of its own; here one range after another, in reverse order, to
/// show that the order they run in does not matter. With `join`, every two
/// counted ranges are written as one.
osg::ref_ptr<TileSpill> spillInRanges(const std::vector<osg::Vec3d>& points, std::vector<std::size_t> starts,
                                      const TilePyramidSettings& settings, const std::vector<unsigned int>& own,
                                      const std::string& dir, bool join, osg::ref_ptr<TileLayout>& layout)
{
    // Both lambdas capture by reference, so they follow `starts` and `numRanges` when joining
    // replaces them. With 100 points and starts {0, 33, 66} the sizes are 33, 33 and 34; after
    // joining, the starts are {0, 66} and the sizes 66 and 34.
    std::size_t numRanges = starts.size();
    const auto first = [&](std::size_t r) { return points.data() + starts[r]; };
    const auto size = [&](std::size_t r) { return (r + 1 < numRanges ? starts[r + 1] : points.size()) - starts[r]; };
    std::vector<TileBounds> bounds(numRanges);
    // Counts down with an unsigned index: the test happens before the decrement takes effect in
    // the body, so r runs from numRanges - 1 to 0 without wrapping.
    for (std::size_t r = numRanges; r-- > 0;) bounds[r].addPoints(first(r), size(r));
    TileBounds all;
    for (const TileBounds& b : bounds) all.merge(b);
    // Handed back to the caller, which compares it with the layout of a single pass. It needs the
    // merged box, so no range can be counted before every range has been measured.
    layout = new TileLayout(all.getBox(), settings);
    std::string error;
    std::vector<osg::ref_ptr<TileRangeCounts> > counts(numRanges);
    for (std::size_t r = numRanges; r-- > 0;)
    {
        counts[r] = new TileRangeCounts(layout.get());
        EXPECT_TRUE(counts[r]->countPoints(first(r), size(r), error)) << error;
    }
    // In uneven slices of the grid.
    const std::size_t cells = layout->getNumCells();
    // The two slices share no cell and together cover the grid, each cell being added exactly
    // once. Both must be in before makeChunks(), which works from the complete counts.
    layout->addCounts(counts, cells / 3, cells);
    layout->addCounts(counts, 0, cells / 3);
    layout->makeChunks();
    // Comes after makeChunks() and before append() and planRanges(); keep this order when changing
    // the sequence.
    for (std::size_t r = numRanges; r-- > 0;) counts[r]->summarise();
    // Only neighbours are joined, the later range appended to the earlier, so that a joined range
    // is still one unbroken stretch of the input. With an odd number the last stays alone: five
    // ranges become 0+1, 2+3 and 4.
    if (join)
    {
        std::vector<std::size_t> joinedStarts;
        std::vector<osg::ref_ptr<TileRangeCounts> > joined;
        for (std::size_t r = 0; r < numRanges; r += 2)
        {
            if (r + 1 < numRanges) counts[r]->append(*counts[r + 1]);
            joined.push_back(counts[r]);
            joinedStarts.push_back(starts[r]);
        }
        // Counts, starts and numRanges must change together: the writers below use one index for
        // all three.
        counts.swap(joined);
        starts.swap(joinedStarts);
        numRanges = starts.size();
    }
    osg::ref_ptr<TileSpill> spill = new TileSpill(layout.get(), own);
    EXPECT_TRUE(spill->open(dir, error)) << error;
    // The counts are passed in input order, before any writer exists. Knowing how much each range
    // holds is what lets a later range be written first while its points still end up behind those
    // of the earlier ranges.
    EXPECT_TRUE(spill->planRanges(counts, error)) << error;
    for (std::size_t r = numRanges; r-- > 0;)
    {
        // The writer's number has to be the position of its counts in the list given to
        // planRanges(). An empty range skips the loop below but still gets a writer that is
        // finished.
        TileSpillWriter writer(spill.get(), static_cast<unsigned int>(r));
        // In blocks, as the tool feeds it.
        for (std::size_t i = 0; i < size(r); i += 100)
            EXPECT_TRUE(writer.addPoints(first(r) + i, std::min<std::size_t>(100, size(r) - i), error)) << error;
        EXPECT_TRUE(writer.finish(error)) << error;
    }
    // Closes the spill once every writer has finished; only then does the caller read chunks from
    // it.
    EXPECT_TRUE(spill->finish(error)) << error;
    return spill;
}

// Split into ranges, the input must give the chunks of one pass: the same
// layout, and in every chunk's file the same points in the same order (the
// points of a chunk in input order; those of an overfull cell dealt
// round-robin in input order across the ranges' borders).
TEST_P(TilePyramidClouds, RangesCountedAndSpilledApartGiveTheChunksOfOnePass)
{
    const CloudCase& c = GetParam();
    const std::vector<osg::Vec3d> points = latticeCloud(c.points, 17, c.clump, c.flat, c.range);
    const TilePyramidSettings settings = smallSettings();
    osg::ref_ptr<TileLayout> layout = makeLayout(points, settings);
    const std::string dir = testDirectory(std::string(c.name) + "_ranges");
    const std::size_t n = points.size();

    std::mt19937 engine(3);
    // The last entry yields empty ranges at the front, in the middle and at the end: its sizes are
    // 0, n/2, 0, n - n/2 and 0. For very small clouds the other splits have empty ranges too,
    // since 1 / 3 is 0.
    std::vector<std::vector<std::size_t> > splits = {{0}, {0, n / 3, 2 * n / 3}, {0, 0, n / 2, n / 2, n}};
    std::vector<std::size_t> ragged(1, 0);
    // Nine random borders after the leading 0 make ten ranges. Sorting gives the ascending starts
    // that spillInRanges() needs, and equal borders simply make empty ranges.
    for (int r = 0; r < 9; ++r) ragged.push_back(std::uniform_int_distribution<std::size_t>(0, n)(engine));
    std::sort(ragged.begin(), ragged.end());
    splits.push_back(ragged);
    for (unsigned int parts : {1u, 3u})
    {
        // Takes all chunks for one part and the last part's share for three. On tiny clouds that
        // share can be empty, and the spills then have to work with no chunks at all.
        const std::vector<unsigned int> own = layout->getPartChunks(parts - 1, parts);
        osg::ref_ptr<TileSpill> single = new TileSpill(layout.get(), own);
        std::string error;
        ASSERT_TRUE(single->open(dir, error)) << error;
        ASSERT_TRUE(single->addPoints(points.data(), points.size(), error)) << error;
        // Its own writer does not keep it alive: dropped before finish(), it would close its files.
        EXPECT_EQ(single->referenceCount(), 1);
        ASSERT_TRUE(single->finish(error)) << error;
        // `single` stays in use through all splits and is read again for each, while the ranged
        // spills come and go in the same directory.
        for (const std::vector<std::size_t>& starts : splits)
            for (bool join : {false, true})
            {
                SCOPED_TRACE(::testing::Message() << starts.size() << " ranges" << (join ? " written two by two" : "") << ", part "
                                                  << parts << "/" << parts);
                osg::ref_ptr<TileLayout> ranged;
                osg::ref_ptr<TileSpill> spill = spillInRanges(points, starts, settings, own, dir, join, ranged);
                EXPECT_EQ(ranged->getNumPoints(), layout->getNumPoints());
                EXPECT_EQ(ranged->getCorner(), layout->getCorner());
                // Equal numbers of chunks are required before the loop, which uses one index for
                // both layouts.
                ASSERT_EQ(ranged->getNumChunks(), layout->getNumChunks());
                for (unsigned int i = 0; i < layout->getNumChunks(); ++i)
                {
                    ASSERT_TRUE(ranged->getChunk(i).key == layout->getChunk(i).key);
                    ASSERT_EQ(ranged->getChunk(i).numPoints, layout->getChunk(i).numPoints);
                }
                for (unsigned int chunk : own)
                {
                    std::vector<osg::Vec3f> expected, actual;
                    ASSERT_TRUE(single->readChunk(chunk, expected, error)) << error;
                    ASSERT_TRUE(spill->readChunk(chunk, actual, error)) << error;
                    // Compares the vectors element by element, so the order within the chunk
                    // counts as well as the set of points. No sorting may be added here.
                    EXPECT_TRUE(actual == expected) << layout->getChunk(chunk).key.name();
                }
            }
    }
}

// All chunks share one temporary file: each reads back exactly what a plain
// deal of the input gives it (points in input order as offsets from its
// node's centre, an overfull cell dealt round-robin, every attribute with
// its point), also once the places of other chunks were given back; a
// released chunk reads no more, and releasing all leaves no disk taken.
TEST_P(TilePyramidClouds, EachChunkReadsItsOwnDealFromTheSharedFileUntilItsPlaceIsGivenBack)
{
    const CloudCase& c = GetParam();
    const std::vector<osg::Vec3d> points = latticeCloud(c.points, 23, c.clump, c.flat, c.range);
    // 18-byte records: the places' ends never fall on a block's edge.
    TilePyramidSettings settings = smallSettings();
    settings.attributes = TILE_COLOUR | TILE_INTENSITY | TILE_CLASSIFICATION;
    osg::ref_ptr<TileLayout> layout = makeLayout(points, settings);
    std::vector<osg::Vec4ub> colours;
    std::vector<unsigned short> intensities;
    std::vector<unsigned char> classes;
    for (std::size_t i = 0; i < points.size(); ++i)
    {
        colours.push_back(osg::Vec4ub(i % 251, i / 251 % 253, i % 7, 255));
        intensities.push_back(static_cast<unsigned short>(i * 37));
        classes.push_back(static_cast<unsigned char>(i % 19));
    }

    // The oracle: every point dealt to its chunk one by one.
    std::vector<TilePoints> expected(layout->getNumChunks());
    std::map<std::uint32_t, std::uint64_t> dealt;
    for (std::size_t i = 0; i < points.size(); ++i)
    {
        const std::uint32_t cell = layout->cellOf(points[i]);
        unsigned int chunk = layout->firstChunkOfCell(cell);
        if (layout->chunksOfCell(cell) > 1) chunk += static_cast<unsigned int>(dealt[cell]++ % layout->chunksOfCell(cell));
        TilePoints& e = expected[chunk];
        e.points.push_back(osg::Vec3f(points[i] - layout->getNodeCentre(layout->getChunk(chunk).key)));
        e.colours.push_back(colours[i]);
        e.intensities.push_back(intensities[i]);
        e.classifications.push_back(classes[i]);
    }

    const std::string dir = testDirectory(std::string(c.name) + "_shared");
    // One file for all chunks, and places spread over three files.
    for (unsigned int files : {1u, 3u})
    {
        SCOPED_TRACE(::testing::Message() << files << " files");
        osg::ref_ptr<TileSpill> spill = new TileSpill(layout.get());
        std::string error;
        ASSERT_TRUE(spill->open(dir, error, files)) << error;
        for (std::size_t i = 0; i < points.size(); i += 1000)
        {
            TileAttributeBlock block;
            block.colours = colours.data() + i;
            block.intensities = intensities.data() + i;
            block.classifications = classes.data() + i;
            ASSERT_TRUE(spill->addPoints(points.data() + i, std::min<std::size_t>(1000, points.size() - i), error, block)) << error;
        }
        ASSERT_TRUE(spill->finish(error)) << error;
        EXPECT_GE(spill->getDiskBytes(), points.size() * tilePointBytes(settings.attributes));
        const auto readsItsDeal = [&](unsigned int chunk) {
            TilePoints actual;
            std::string e;
            if (!spill->readChunk(chunk, actual, e)) return ::testing::AssertionFailure() << e;
            const TilePoints& x = expected[chunk];
            if (actual.points != x.points || actual.colours != x.colours || actual.intensities != x.intensities ||
                actual.classifications != x.classifications)
                return ::testing::AssertionFailure() << "chunk " << layout->getChunk(chunk).key.name() << " differs";
            return ::testing::AssertionSuccess();
        };
        const unsigned int numChunks = layout->getNumChunks();
        for (unsigned int chunk = 0; chunk < numChunks; ++chunk) EXPECT_TRUE(readsItsDeal(chunk));
        // Every other chunk first: each released place has neighbours still to be read.
        for (unsigned int chunk = 0; chunk < numChunks; chunk += 2) ASSERT_TRUE(spill->releaseChunk(chunk, error)) << error;
        for (unsigned int chunk = 0; chunk < numChunks; ++chunk)
            if (chunk % 2) EXPECT_TRUE(readsItsDeal(chunk));
            else
            {
                std::vector<osg::Vec3f> gone;
                error.clear();
                EXPECT_FALSE(spill->readChunk(chunk, gone, error));
                EXPECT_NE(error.find("released"), std::string::npos) << error;
            }
        for (unsigned int chunk = 1; chunk < numChunks; chunk += 2) ASSERT_TRUE(spill->releaseChunk(chunk, error)) << error;
        EXPECT_EQ(spill->getDiskBytes(), 0u);
        EXPECT_FALSE(spill->releaseChunk(numChunks, error));
    }
}

// Binary tiles are encoded from the M-tree walk's own form, without making
// clusters; text tiles still come from the builder's clusters. Read back and
// written in binary by the public writer, each text tile must give the binary
// tile's bytes exactly: tree shape, child and index order, vertices.
TEST_P(TilePyramidClouds, BinaryTilesAreTheBuildersTreesWrittenByteForByte)
{
    const CloudCase& c = GetParam();
    const std::vector<osg::Vec3d> points = latticeCloud(c.points, 13, c.clump, c.flat, c.range);
    TilePyramidSettings binarySettings = smallSettings();
    // The extension is the only difference between the two settings, so both builds must list the
    // same tiles in the same order and can be paired by index below.
    binarySettings.tileExtension = "clusterb";
    TilePyramidSettings textSettings = binarySettings;
    textSettings.tileExtension = "cluster";
    osg::ref_ptr<TileLayout> binaryLayout = makeLayout(points, binarySettings);
    osg::ref_ptr<TileLayout> textLayout = makeLayout(points, textSettings);
    const std::string binaryDir = testDirectory(std::string(c.name) + "_binary");
    const std::string textDir = testDirectory(std::string(c.name) + "_text");
    const std::vector<TileRecord> binaryTiles = finish(binaryLayout.get(), buildPart(binaryLayout.get(), points, 0, 1, binaryDir), binaryDir);
    const std::vector<TileRecord> textTiles = finish(textLayout.get(), buildPart(textLayout.get(), points, 0, 1, textDir), textDir);
    ASSERT_EQ(binaryTiles.size(), textTiles.size());

    // Finds the plugin that handles the binary extension. Together with the "binary" option it
    // turns the tree read from a text tile into the bytes expected of its binary twin.
    osgDB::ReaderWriter* writer = osgDB::Registry::instance()->getReaderWriterForExtension("clusterb");
    ASSERT_TRUE(writer);
    osg::ref_ptr<osgDB::Options> binaryOption = new osgDB::Options("binary");
    unsigned int compared = 0;
    for (std::size_t i = 0; i < binaryTiles.size(); ++i)
    {
        const TileRecord& b = binaryTiles[i];
        const TileRecord& t = textTiles[i];
        ASSERT_TRUE(b.key == t.key);
        EXPECT_EQ(b.numPoints, t.numPoints) << b.key.name();
        EXPECT_EQ(b.origin, t.origin) << b.key.name();
        ASSERT_EQ(b.fileName.empty(), t.fileName.empty()) << b.key.name();
        if (t.fileName.empty()) continue;
        osg::ref_ptr<osg::Object> tree = osgDB::readRefObjectFile(textDir + "/" + t.fileName);
        ASSERT_TRUE(dynamic_cast<Cluster*>(tree.get())) << t.fileName;
        std::ostringstream expected;
        ASSERT_TRUE(writer->writeObject(*tree, expected, binaryOption.get()).success()) << t.fileName;
        const std::string actual = readBytes(binaryDir + "/" + b.fileName);
        // Compared separately so that a failure tells how far the lengths are apart; the next
        // check only says that the contents differ.
        EXPECT_EQ(actual.size(), expected.str().size()) << b.fileName;
        EXPECT_TRUE(actual == expected.str()) << b.fileName << " differs from the builder's tree written";
        ++compared;
    }
    // Guards against a loop that skipped every tile and so compared nothing.
    EXPECT_GT(compared, 0u);
}

INSTANTIATE_TEST_SUITE_P(Clouds, TilePyramidClouds, ::testing::ValuesIn(kClouds),
                         [](const ::testing::TestParamInfo<CloudCase>& info) { return std::string(info.param.name); });

namespace {

/// Collects the pyramid's paging nodes with the transforms above them.
class PyramidWalk : public osg::NodeVisitor
{
    public:
        PyramidWalk(): osg::NodeVisitor(TRAVERSE_ALL_CHILDREN) {}

        // Does not pass on to the LOD overload, so a paging node goes into `paged` only and plain
        // LODs into `lods`. Traversing further also reaches nodes below tiles that are already
        // loaded. The lists hold bare pointers, so the scene must outlive the walk.
        void apply(osg::PagedLOD& node) override { paged.push_back(&node); traverse(node); }
        void apply(osg::LOD& node) override { lods.push_back(&node); traverse(node); }

        std::vector<osg::PagedLOD*> paged;
        std::vector<osg::LOD*> lods;
};

} // namespace

// Each chunk hands up, for every cell of the grid over an ancestor, the point
// of lowest rank among those no coarser level took. Checked from the files:
// no point a chunk kept below a level ranks lower than the sample it gave
// that cell, and every cell it touched has one sample. The samples lie
// anywhere in their cells, as the points do: their mean squared distance
// from the cell's centre (in cell edges) is a uniform point's 3/12, where
// the point nearest the centre gives a lattice of centres.
TEST(TilePyramid, UpperTilesHoldEachChunksPointOfLowestRankInEveryCellSpreadLikeThePoints)
{
    const std::vector<osg::Vec3d> points = latticeCloud(6000, 21, 0, false);
    const TilePyramidSettings settings = smallSettings();
    osg::ref_ptr<TileLayout> layout = makeLayout(points, settings);
    const std::string dir = testDirectory("nearest_samples");
    const std::vector<TileRecord> tiles = finish(layout.get(), buildPart(layout.get(), points, 0, 1, dir), dir);

    struct Stored
    {
        osg::Vec3d p;
        unsigned int level;    ///< of the tile holding it
    };
    // By chunk: no cell of this cloud is overfull, so the grid cell names the chunk.
    std::map<unsigned int, std::vector<Stored> > byChunk;
    unsigned int deepest = 0;
    for (const TileRecord& r : tiles)
    {
        if (r.fileName.empty()) continue;
        osg::ref_ptr<osg::Object> object = osgDB::readRefObjectFile(dir + "/" + r.fileName);
        Cluster* tree = dynamic_cast<Cluster*>(object.get());
        ASSERT_TRUE(tree && tree->getVertexData()) << r.fileName;
        for (const osg::Vec3f& v : *tree->getVertexData())
        {
            const osg::Vec3d p = r.origin + osg::Vec3d(v);
            const unsigned int chunk = layout->firstChunkOfCell(layout->cellOf(p));
            ASSERT_LT(chunk, layout->getNumChunks());
            ASSERT_EQ(layout->getChunk(chunk).numSplits, 1u);
            byChunk[chunk].push_back(Stored{p, r.key.level});
        }
        deepest = std::max(deepest, r.key.level);
    }
    ASSERT_GE(deepest, 2u) << "the cloud must make upper tiles of several levels";

    unsigned int checkedCells = 0, samples = 0;
    double sampleD2 = 0.0;
    for (const auto& entry : byChunk)
    {
        const TileChunk& chunk = layout->getChunk(entry.first);
        for (unsigned int level = 0; level < chunk.key.level; ++level)
        {
            const double cell = layout->getNodeEdge(level + settings.sampleLevels);
            // Per cell: the sample this level holds, and the lowest rank of the points kept below it.
            std::map<std::tuple<long, long, long>, std::pair<std::vector<std::uint64_t>, std::uint64_t> > cells;
            for (const Stored& s : entry.second)
            {
                if (s.level < level) continue;
                long k[3];
                double d2 = 0.0;
                for (int a = 0; a < 3; ++a)
                {
                    const double f = (s.p[a] - layout->getCorner()[a]) / cell;
                    const double fk = std::max(0.0, std::floor(f));
                    k[a] = static_cast<long>(fk);
                    d2 += (f - fk - 0.5) * (f - fk - 0.5);
                }
                const std::uint64_t rank = tileSampleRank(s.p);
                auto& c = cells.emplace(std::make_tuple(k[0], k[1], k[2]), std::make_pair(std::vector<std::uint64_t>(), UINT64_MAX))
                              .first->second;
                if (s.level == level)
                {
                    c.first.push_back(rank);
                    sampleD2 += d2;
                    ++samples;
                }
                else c.second = std::min(c.second, rank);
            }
            for (const auto& c : cells)
            {
                ASSERT_EQ(c.second.first.size(), 1u) << "chunk " << chunk.key.name() << ", level " << level;
                EXPECT_LE(c.second.first[0], c.second.second) << "chunk " << chunk.key.name() << ", level " << level
                                                               << ": a point kept below ranks lower";
                ++checkedCells;
            }
        }
    }
    EXPECT_GT(checkedCells, 100u);
    ASSERT_GT(samples, 0u);
    EXPECT_NEAR(sampleD2 / samples, 0.25, 0.03) << samples << " samples";
}

TEST(TilePyramid, PointsWithoutAPlaceAreSkippedByEveryPassAlike)
{
    std::vector<osg::Vec3d> points = latticeCloud(3000, 8, 0, false);
    const std::vector<osg::Vec3d> finite = points;
    // One point has a NaN in x, the other an infinity in y, so a pass has to look at more than the
    // first coordinate or one kind of value.
    const double nan = std::nan(""), inf = HUGE_VAL;
    points.insert(points.begin() + 100, osg::Vec3d(nan, 1, 1));
    points.insert(points.begin() + 2000, osg::Vec3d(1, -inf, 1));
    osg::ref_ptr<TileLayout> layout = makeLayout(points, smallSettings());
    // The count has to leave out the same points as the box and the spill do. The points then go
    // to buildPart() with the bad ones still among them, to test the spill as well.
    EXPECT_EQ(layout->getNumPoints(), finite.size());
    const std::string dir = testDirectory("nonfinite");
    const std::vector<TileRecord> tiles = finish(layout.get(), buildPart(layout.get(), points, 0, 1, dir), dir);
    std::vector<osg::Vec3d> expected = finite;
    std::sort(expected.begin(), expected.end(), lexicographic);
    EXPECT_EQ(storedPoints(tiles, dir, smallSettings().maxChunkPoints), expected);
}

TEST(TilePyramid, RootPagesEveryTileFromItsOwnFileWithBoundsAndAdditiveRanges)
{
    const std::vector<osg::Vec3d> points = latticeCloud(20000, 3, 0, false);
    const TilePyramidSettings settings = smallSettings();
    osg::ref_ptr<TileLayout> layout = makeLayout(points, settings);
    const std::string dir = testDirectory("root");
    const std::vector<TileRecord> tiles = finish(layout.get(), buildPart(layout.get(), points, 0, 1, dir), dir);

    osg::ref_ptr<osg::Node> root = osgDB::readRefNodeFile(dir + "/root.osgb");
    ASSERT_TRUE(root.valid());
    TilePyramidSummary summary;
    ASSERT_TRUE(readTilePyramidSummary(*root, summary));
    EXPECT_EQ(summary.numPoints, points.size());
    std::uint64_t withFiles = 0;
    unsigned int levels = 0;
    for (const TileRecord& r : tiles)
    {
        withFiles += r.fileName.empty() ? 0 : 1;
        levels = std::max(levels, r.key.level + 1);
    }
    EXPECT_EQ(summary.numTiles, withFiles);
    EXPECT_EQ(summary.numLevels, levels);
    EXPECT_GE(levels, 3u);

    PyramidWalk walk;
    root->accept(walk);
    ASSERT_EQ(walk.paged.size(), withFiles);
    for (osg::PagedLOD* p : walk.paged)
    {
        ASSERT_EQ(p->getNumFileNames(), 1u);
        EXPECT_EQ(p->getNumChildren(), 0u) << "tiles are loaded by the pager, not stored in the root";
        EXPECT_EQ(p->getCenterMode(), osg::LOD::USER_DEFINED_CENTER);
        EXPECT_GE(p->getRadius(), 0.0f);
        // Drawn from any distance a tile can be seen at (the priority below needs a finite range).
        EXPECT_EQ(p->getRangeMode(), osg::LOD::DISTANCE_FROM_EYE_POINT);
        EXPECT_EQ(p->getMinRange(0), 0.0f);
        EXPECT_GE(p->getMaxRange(0), 1e6f * p->getRadius());
        const std::string& name = p->getFileName(0);
        EXPECT_NE(name[0], '/');
        EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
    }
    // Additive: a tile's own points stay drawn when its children join.
    ASSERT_FALSE(walk.lods.empty());
    for (osg::LOD* lod : walk.lods)
    {
        if (dynamic_cast<osg::PagedLOD*>(lod)) continue;
        ASSERT_EQ(lod->getNumChildren(), 2u);
        EXPECT_EQ(lod->getMinRange(0), 0.0f);
        EXPECT_EQ(lod->getMaxRange(0), FLT_MAX);
        EXPECT_GT(lod->getMinRange(1), 0.0f);
        EXPECT_EQ(lod->getMaxRange(1), FLT_MAX);
        EXPECT_GE(lod->getRadius(), 0.0f);
    }
}

/// Counts the cull traversals that reach the node it is set on.
struct CullCount : public osg::NodeCallback
{
    void operator()(osg::Node* node, osg::NodeVisitor* nv) override
    {
        ++count;
        traverse(node, nv);
    }
    unsigned int count = 0;
};

// A tile's children join it once its sample spacing spans pixelSpacing pixels
// on screen. The toolkit culls each level-of-detail node from straight above
// its centre, at the distances where the tile's spacing spans a fifth less
// and a quarter more than that: only the nearer eye reaches the children. The
// node's sphere holds the tile and every tile below it, so that the view's
// frustum cannot drop what the children draw.
TEST(TilePyramid, ChildrenJoinOnceTheTilesSpacingSpansThePixelSpacing)
{
    const std::vector<osg::Vec3d> points = latticeCloud(20000, 3, 0, false);
    TilePyramidSettings settings = smallSettings();
    settings.pixelSpacing = 3.5f;
    osg::ref_ptr<TileLayout> layout = makeLayout(points, settings);
    const std::string dir = testDirectory("lod_threshold");
    const std::vector<TileRecord> tiles = finish(layout.get(), buildPart(layout.get(), points, 0, 1, dir), dir);
    std::map<std::string, const TileRecord*> byFile;
    const TileRecord* top = nullptr;
    for (const TileRecord& r : tiles)
    {
        if (!r.fileName.empty()) byFile[r.fileName] = &r;
        if (r.key.level == 0) top = &r;
    }
    ASSERT_TRUE(top);

    osg::ref_ptr<osg::Node> root = osgDB::readRefNodeFile(dir + "/root.osgb");
    ASSERT_TRUE(root.valid());
    PyramidWalk walk;
    root->accept(walk);
    const int size = 512;
    osg::Matrixd projection;
    projection.makePerspective(45.0, 1.0, 1.0, 100000.0);
    // Pixels a unit spans on screen at unit distance along the view axis.
    const double pixelsPerUnit = projection(1, 1) * size / 2.0;
    yarlo_test::CullHarness harness(size, size);
    harness.setProjection(projection);
    harness.setSmallFeatureCulling(false);
    std::set<unsigned int> levels;
    for (osg::LOD* lod : walk.lods)
    {
        if (dynamic_cast<osg::PagedLOD*>(lod) || lod->getNumChildren() != 2) continue;
        // The tile's own content: its transform over its paged file.
        osg::Group* content = lod->getChild(0)->asGroup();
        osg::PagedLOD* paged = content && content->getNumChildren() ? dynamic_cast<osg::PagedLOD*>(content->getChild(0)) : nullptr;
        if (!paged) continue;
        ASSERT_TRUE(byFile.count(paged->getFileName(0))) << paged->getFileName(0);
        const TileRecord& tile = *byFile[paged->getFileName(0)];
        SCOPED_TRACE(tile.key.name());
        ASSERT_GT(tile.spacing, 0.0);
        // The node's centre is relative to the pyramid's origin, the top tile's.
        const osg::Vec3d centre = osg::Vec3d(lod->getCenter()) + top->origin;
        const double radius = lod->getRadius() * (1.0 + 1e-5);
        for (const TileRecord& r : tiles)
        {
            if (r.key.level < tile.key.level || !(r.key.ancestor(tile.key.level) == tile.key) || !r.box.valid()) continue;
            for (unsigned int k = 0; k < 8; ++k)
                EXPECT_LE((r.box.corner(k) - centre).length(), radius) << r.key.name();
        }

        osg::ref_ptr<CullCount> reached = new CullCount;
        lod->getChild(1)->setCullCallback(reached.get());
        for (double spans : {0.8, 1.25})
        {
            const double distance = tile.spacing * pixelsPerUnit / (spans * settings.pixelSpacing);
            const osg::Vec3d local(lod->getCenter());
            harness.lookAt(local + osg::Vec3d(0.0, 0.0, distance), local);
            const unsigned int before = reached->count;
            harness.cull(*lod);
            EXPECT_EQ(reached->count - before, spans > 1.0 ? 1u : 0u)
                << "spacing spans " << spans * settings.pixelSpacing << " pixels";
        }
        lod->getChild(1)->setCullCallback(nullptr);
        levels.insert(tile.key.level);
    }
    EXPECT_GE(levels.size(), 2u) << "the pyramid must have upper tiles of several levels";
}

namespace {

/// What a cull asks the pager for, with the eye's distance to each tile's
/// centre and the tile's radius.
class RecordRequests : public osg::NodeVisitor::DatabaseRequestHandler
{
    public:
        struct Request
        {
            std::string fileName;
            unsigned int level;
            float priority;
            double distance, radius;
        };

        void requestNodeFile(const std::string& fileName, osg::NodePath& path, float priority, const osg::FrameStamp*,
                             osg::ref_ptr<osg::Referenced>&, const osg::Referenced*) override
        {
            const osg::PagedLOD* paged = dynamic_cast<const osg::PagedLOD*>(path.back());
            ASSERT_TRUE(paged);
            const osg::Vec3d centre = osg::Vec3d(paged->getCenter()) * osg::computeLocalToWorld(path);
            const std::string::size_type l = fileName.find("/L");
            ASSERT_NE(l, std::string::npos) << fileName;
            requests.push_back({fileName, static_cast<unsigned int>(std::stoul(fileName.substr(l + 2))), priority,
                                (centre - eye).length(), paged->getRadius()});
        }

        osg::Vec3d eye;
        std::vector<Request> requests;
};

} // namespace

// The pager serves higher priorities first, and a tile's priority is
// -distance / radius: the tiles largest on screen load first, so the
// foreground fills before the distance, whatever the level.
TEST(TilePyramid, TileRequestsRankByTheirSizeOnScreen)
{
    const std::vector<osg::Vec3d> points = latticeCloud(20000, 3, 0, true);
    osg::ref_ptr<TileLayout> layout = makeLayout(points, smallSettings());
    const std::string dir = testDirectory("priority");
    finish(layout.get(), buildPart(layout.get(), points, 0, 1, dir), dir);
    osg::ref_ptr<osg::Node> root = osgDB::readRefNodeFile(dir + "/root.osgb");
    ASSERT_TRUE(root.valid());

    // Standing near one edge of the 100 m plane, looking across it.
    yarlo_test::CullHarness harness(640, 480);
    osg::ref_ptr<RecordRequests> record = new RecordRequests;
    record->eye = osg::Vec3d(50, 2, 12);
    harness.lookAt(record->eye, osg::Vec3d(50, 60, 10));
    harness.visitor().setDatabaseRequestHandler(record.get());
    harness.cull(*root);
    const std::vector<RecordRequests::Request>& requests = record->requests;
    ASSERT_GE(requests.size(), 4u);

    std::map<unsigned int, std::vector<const RecordRequests::Request*> > byLevel;
    for (const RecordRequests::Request& r : requests)
    {
        ASSERT_GT(r.radius, 0.0) << r.fileName;
        // Within the float rounding of the toolkit's formula.
        EXPECT_NEAR(r.priority, -r.distance / r.radius, 0.15) << r.fileName;
        byLevel[r.level].push_back(&r);
    }
    // Any two requests: the one larger on screen comes first, or ties with
    // the other where their distances differ by less than the priority's
    // resolution (1/8 of a radius).
    std::size_t pairs = 0, inverted = 0;
    std::string example;
    for (const RecordRequests::Request& a : requests)
        for (const RecordRequests::Request& b : requests)
        {
            if (a.radius / a.distance <= 1.05 * b.radius / b.distance) continue;
            ++pairs;
            if (a.priority > b.priority) continue;
            if (a.priority == b.priority && b.distance / b.radius - a.distance / a.radius < 0.125) continue;
            if (!inverted++) example = a.fileName + " is larger on screen than " + b.fileName + " but does not come first";
        }
    EXPECT_GT(pairs, 10u);
    EXPECT_EQ(inverted, 0u) << "of " << pairs << " pairs, e.g. " << example;
    // Of one level, the nearest tile before the farthest.
    bool compared = false;
    for (auto& level : byLevel)
    {
        if (level.second.size() < 2) continue;
        auto nearFar = std::minmax_element(level.second.begin(), level.second.end(),
                                           [](const RecordRequests::Request* a, const RecordRequests::Request* b) { return a->distance < b->distance; });
        if ((*nearFar.second)->distance < 2.0 * (*nearFar.first)->distance) continue;
        EXPECT_GT((*nearFar.first)->priority, (*nearFar.second)->priority) << "level " << level.first;
        compared = true;
    }
    EXPECT_TRUE(compared) << "no level had a near and a far tile in view";
}

// The upper tiles read only the section of their level from each chunk's
// samples: a file cut anywhere before the end of that section, one whose
// count claims more samples than its bytes hold, or another chunk's file is
// refused with its name, and nothing is reserved on a count.
TEST(TilePyramid, UpperTilesRefuseCutLyingOrForeignSamples)
{
    const std::vector<osg::Vec3d> points = latticeCloud(6000, 23, 0, false);
    const TilePyramidSettings settings = smallSettings();
    osg::ref_ptr<TileLayout> layout = makeLayout(points, settings);
    const std::string dir = testDirectory("bad_samples");
    const std::vector<TileRecord> chunks = buildPart(layout.get(), points, 0, 1, dir);
    const TileRecord* deep = nullptr;
    for (const TileRecord& r : chunks)
        if (r.key.level >= 2 && (!deep || r.key.level > deep->key.level)) deep = &r;
    ASSERT_TRUE(deep);
    const std::string path = dir + "/samples/" + deep->key.name() + ".samples";
    const std::string good = readBytes(path);
    const auto rewrite = [&](const std::string& bytes) {
        std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        ASSERT_TRUE(static_cast<bool>(out));
    };
    // The level just above the chunk: its section is the file's last.
    const TileKey upper = deep->key.ancestor(deep->key.level - 1);
    const auto build = [&](std::string& error) {
        TileRecord record;
        return buildUpperTile(upper, chunks, settings, layout->getCorner(), layout->getEdge(), dir, record, error);
    };
    std::string error;
    ASSERT_TRUE(build(error)) << error;
    for (std::size_t cut = 0; cut < good.size(); cut += (cut < 64 ? 1 : 13))
    {
        rewrite(good.substr(0, cut));
        error.clear();
        EXPECT_FALSE(build(error)) << "cut at " << cut;
        EXPECT_NE(error.find(path), std::string::npos) << "cut at " << cut << ": " << error;
    }
    std::string lying = good;
    const std::uint64_t huge = std::uint64_t(1) << 60;
    std::memcpy(&lying[16], &huge, sizeof(huge));
    rewrite(lying);
    EXPECT_FALSE(build(error));
    EXPECT_NE(error.find("file ends inside level 0 (truncated?)"), std::string::npos) << error;
    // A chunk one level up wrote fewer levels.
    std::string foreign = good;
    const std::uint32_t levels = deep->key.level - 1;
    std::memcpy(&foreign[8], &levels, sizeof(levels));
    rewrite(foreign);
    EXPECT_FALSE(build(error));
    EXPECT_NE(error.find("not the samples of chunk " + deep->key.name()), std::string::npos) << error;
    rewrite(good);
    EXPECT_TRUE(build(error)) << error;
}

/// The manifest of a whole build of a small cloud into `dir`.
TileManifest builtManifest(const std::string& dir)
{
    const std::vector<osg::Vec3d> points = latticeCloud(3000, 4, 0, false);
    osg::ref_ptr<TileLayout> layout = makeLayout(points, smallSettings());
    TileManifest m;
    m.settings = smallSettings();
    m.corner = layout->getCorner();
    m.edge = layout->getEdge();
    m.inputPoints = points.size();
    m.chunks = buildPart(layout.get(), points, 0, 1, dir);
    return m;
}

TEST(TilePyramid, ManifestRefusesTruncatedAndForeignFiles)
{
    const std::string dir = testDirectory("manifest");
    const TileManifest m = builtManifest(dir);
    std::string error;
    ASSERT_TRUE(writeTileManifest(dir + "/m.manifest", m, error)) << error;
    const std::string text = readBytes(dir + "/m.manifest");
    TileManifest back;
    ASSERT_TRUE(readTileManifest(dir + "/m.manifest", back, error)) << error;
    EXPECT_EQ(back.corner, m.corner);
    EXPECT_EQ(back.edge, m.edge);
    ASSERT_EQ(back.chunks.size(), m.chunks.size());
    for (std::size_t i = 0; i < m.chunks.size(); ++i)
    {
        EXPECT_TRUE(back.chunks[i].key == m.chunks[i].key);
        EXPECT_EQ(back.chunks[i].origin, m.chunks[i].origin);
        EXPECT_EQ(back.chunks[i].box._min, m.chunks[i].box._min);
        EXPECT_EQ(back.chunks[i].fileName, m.chunks[i].fileName);
    }

    struct Broken { std::string text, message; };
    const Broken broken[] = {
        {text.substr(0, text.rfind('\n', text.size() / 2) + 1), "truncated"},
        {text.substr(0, text.size() / 2), "malformed"},
        {text.substr(0, text.size() - 4), "no end line"},
        {"not a manifest\n", "not a tile manifest"},
        {std::string(text).replace(text.find("tiles/"), 6, "/etc//"), "outside the pyramid"},
    };
    for (const Broken& b : broken)
    {
        std::ofstream(dir + "/bad.manifest", std::ios::binary) << b.text;
        error.clear();
        EXPECT_FALSE(readTileManifest(dir + "/bad.manifest", back, error));
        EXPECT_NE(error.find(b.message), std::string::npos) << error;
    }
}

TEST(TilePyramid, ManifestsKeepEachTilesSizeAndOnesWithoutSizesStillRead)
{
    const std::string dir = testDirectory("manifest_sizes");
    const TileManifest m = builtManifest(dir);
    std::string error;
    ASSERT_TRUE(writeTileManifest(dir + "/m.manifest", m, error)) << error;
    TileManifest back;
    ASSERT_TRUE(readTileManifest(dir + "/m.manifest", back, error)) << error;
    ASSERT_EQ(back.chunks.size(), m.chunks.size());
    for (std::size_t i = 0; i < m.chunks.size(); ++i)
    {
        SCOPED_TRACE(m.chunks[i].key.name());
        ASSERT_FALSE(m.chunks[i].fileName.empty());
        EXPECT_EQ(m.chunks[i].fileBytes, fs::file_size(dir + "/" + m.chunks[i].fileName));
        EXPECT_EQ(back.chunks[i].fileBytes, m.chunks[i].fileBytes);
    }
    // An earlier version ended each line at the file name.
    std::istringstream lines(readBytes(dir + "/m.manifest"));
    std::string old;
    for (std::string line; std::getline(lines, line);)
        old += (line.find(" tiles/") != std::string::npos ? line.substr(0, line.rfind(' ')) : line) + "\n";
    std::ofstream(dir + "/old.manifest", std::ios::binary) << old;
    ASSERT_TRUE(readTileManifest(dir + "/old.manifest", back, error)) << error;
    ASSERT_EQ(back.chunks.size(), m.chunks.size());
    for (std::size_t i = 0; i < m.chunks.size(); ++i)
    {
        EXPECT_EQ(back.chunks[i].fileName, m.chunks[i].fileName);
        EXPECT_EQ(back.chunks[i].fileBytes, 0u);
    }
}

// The merge's check: a tile lost or cut since its part listed it is named.
TEST(TilePyramid, TileFilesAreCheckedForBeingThereWhole)
{
    const std::vector<osg::Vec3d> points = latticeCloud(3000, 4, 0, false);
    osg::ref_ptr<TileLayout> layout = makeLayout(points, smallSettings());
    const std::string dir = testDirectory("tile_check");
    const std::vector<TileRecord> chunks = buildPart(layout.get(), points, 0, 1, dir);
    ASSERT_GT(chunks.size(), 2u);
    std::string error;
    ASSERT_TRUE(checkTileFiles(chunks, dir, error)) << error;
    const TileRecord& victim = chunks[1];
    const std::string path = dir + "/" + victim.fileName;
    const std::string bytes = readBytes(path);
    std::vector<TileRecord> unsized = chunks;
    for (TileRecord& r : unsized) r.fileBytes = 0;

    struct Damage
    {
        const char* what;
        std::string content;  ///< the file afterwards; "<gone>" removes it
        bool sized;           ///< the records know the sizes
        const char* message;  ///< empty: the check passes
    };
    const Damage cases[] = {
        {"removed", "<gone>", true, "is missing"},
        {"removed, size unknown", "<gone>", false, "is missing"},
        {"cut", bytes.substr(0, bytes.size() / 2), true, "were written (cut or changed?)"},
        {"one byte more", bytes + "x", true, "were written (cut or changed?)"},
        {"emptied, size unknown", "", false, "holds 0 bytes"},
        {"cut, size unknown", bytes.substr(0, 10), false, ""},
    };
    for (const Damage& d : cases)
    {
        SCOPED_TRACE(d.what);
        if (d.content == "<gone>") fs::remove(path);
        else std::ofstream(path, std::ios::binary | std::ios::trunc) << d.content;
        error.clear();
        const bool ok = checkTileFiles(d.sized ? chunks : unsized, dir, error);
        if (*d.message == 0) EXPECT_TRUE(ok) << error;
        else
        {
            EXPECT_FALSE(ok);
            EXPECT_NE(error.find(victim.fileName + ": tile " + victim.key.name()), std::string::npos) << error;
            EXPECT_NE(error.find(d.message), std::string::npos) << error;
        }
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
    EXPECT_TRUE(checkTileFiles(chunks, dir, error)) << error;
}

// Every single changed byte of a root is seen before the toolkit's reader
// gets the file; one in the checksum's own marker leaves a root that reads as
// one of an earlier version, which the caller reads by a bounded path.
TEST(TilePyramid, RootReadsOnlyWhenItsChecksumHolds)
{
    const std::vector<osg::Vec3d> points = latticeCloud(6000, 5, 0, false);
    osg::ref_ptr<TileLayout> layout = makeLayout(points, smallSettings());
    const std::string dir = testDirectory("root_checksum");
    finish(layout.get(), buildPart(layout.get(), points, 0, 1, dir), dir);
    const std::string file = dir + "/root.osgb";
    const std::string bytes = readBytes(file);
    osg::ref_ptr<osg::Node> root;
    std::string error;
    ASSERT_EQ(readTilePyramidRoot(file, root, error), TILE_ROOT_INTACT) << error;
    ASSERT_TRUE(root.valid());
    TilePyramidSummary summary;
    ASSERT_TRUE(readTilePyramidSummary(*root, summary));
    EXPECT_EQ(summary.numPoints, points.size());
    // Read from memory, the tiles still page from the root's directory.
    osg::PagedLOD* paged = nullptr;
    struct FindPaged : osg::NodeVisitor
    {
        osg::PagedLOD*& found;
        explicit FindPaged(osg::PagedLOD*& f): osg::NodeVisitor(TRAVERSE_ALL_CHILDREN), found(f) {}
        void apply(osg::PagedLOD& node) override { if (!found) found = &node; }
    } find(paged);
    root->accept(find);
    ASSERT_NE(paged, nullptr);
    EXPECT_EQ(paged->getDatabasePath(), dir + "/");

    const std::string marker = yarlo_test::ROOT_CHECKSUM_MARKER;
    const std::size_t at = bytes.find(marker);
    ASSERT_NE(at, std::string::npos);
    const std::string damaged = dir + "/damaged.osgb";
    std::size_t unchecked = 0;
    // Every byte of the marker and the digits, and a spread of the others.
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (i % 61 == 0 || (i >= at && i < at + marker.size() + 8)) positions.push_back(i);
    for (std::size_t i : positions)
    {
        std::string changed = bytes;
        changed[i] = static_cast<char>(changed[i] ^ (1 + i % 255));
        std::ofstream(damaged, std::ios::binary | std::ios::trunc) << changed;
        error.clear();
        const TileRootCheck check = readTilePyramidRoot(damaged, root, error);
        if (i >= at && i < at + marker.size())
        {
            EXPECT_EQ(check, TILE_ROOT_UNCHECKED) << "byte " << i;
            ++unchecked;
        }
        else
        {
            ASSERT_EQ(check, TILE_ROOT_DAMAGED) << "byte " << i;
            EXPECT_NE(error.find("damaged.osgb: the root is damaged"), std::string::npos) << error;
        }
        EXPECT_FALSE(root.valid()) << "byte " << i;
    }
    EXPECT_EQ(unchecked, marker.size());
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes.substr(0, at + marker.size() + 3);
    EXPECT_EQ(readTilePyramidRoot(damaged, root, error), TILE_ROOT_DAMAGED);
    EXPECT_EQ(readTilePyramidRoot(dir + "/none.osgb", root, error), TILE_ROOT_DAMAGED);
    EXPECT_NE(error.find("none.osgb: cannot open"), std::string::npos) << error;

    // A root as earlier versions wrote it, without the checksum, is left to the caller.
    ASSERT_TRUE(yarlo_test::writeRootWithoutChecksum(file, dir + "/old.osgb"));
    EXPECT_EQ(readTilePyramidRoot(dir + "/old.osgb", root, error), TILE_ROOT_UNCHECKED);
}

// Calls out of order fail with a reason instead of passing over the points.
TEST(TilePyramid, CountingAfterTheChunksAndBuildingFromAnUnfinishedSpillFail)
{
    const std::vector<osg::Vec3d> points = latticeCloud(3000, 4, 0, false);
    osg::ref_ptr<TileLayout> layout = makeLayout(points, smallSettings());
    const std::uint64_t counted = layout->getNumPoints();
    std::string error;
    EXPECT_FALSE(layout->countPoints(points.data(), points.size(), error));
    EXPECT_NE(error.find("after the chunks were made"), std::string::npos) << error;
    layout->makeChunks();
    EXPECT_EQ(layout->getNumPoints(), counted);
    osg::ref_ptr<TileRangeCounts> range = new TileRangeCounts(layout.get());
    error.clear();
    EXPECT_FALSE(range->countPoints(points.data(), points.size(), error));
    EXPECT_NE(error.find("after the layout made its chunks"), std::string::npos) << error;

    const std::string dir = testDirectory("unfinished_spill");
    osg::ref_ptr<TileSpill> spill = new TileSpill(layout.get());
    ASSERT_TRUE(spill->open(dir, error)) << error;
    ASSERT_TRUE(spill->addPoints(points.data(), points.size(), error)) << error;
    TileRecord record;
    error.clear();
    EXPECT_FALSE(buildChunkTile(*spill, 0, dir, record, error));
    EXPECT_NE(error.find("the spill was not finished"), std::string::npos) << error;
    EXPECT_FALSE(fs::exists(dir + "/tiles"));
    ASSERT_TRUE(spill->finish(error)) << error;
    EXPECT_TRUE(buildChunkTile(*spill, 0, dir, record, error)) << error;
    EXPECT_FALSE(record.fileName.empty());
}

// A range whose writer never finished leaves zeros where its points belong:
// the spill does not finish, so no tile is built from them, until it is written.
TEST(TilePyramid, ASpillWithARangeLeftUnwrittenDoesNotFinish)
{
    const std::vector<osg::Vec3d> points = latticeCloud(6000, 8, 0, false);
    const std::size_t half = points.size() / 2;
    TileBounds bounds;
    bounds.addPoints(points.data(), points.size());
    osg::ref_ptr<TileLayout> layout = new TileLayout(bounds.getBox(), smallSettings());
    std::string error;
    std::vector<osg::ref_ptr<TileRangeCounts> > counts = {new TileRangeCounts(layout.get()), new TileRangeCounts(layout.get())};
    ASSERT_TRUE(counts[0]->countPoints(points.data(), half, error)) << error;
    ASSERT_TRUE(counts[1]->countPoints(points.data() + half, points.size() - half, error)) << error;
    layout->addCounts(counts, 0, layout->getNumCells());
    layout->makeChunks();
    for (auto& c : counts) c->summarise();
    const std::string dir = testDirectory("unwritten_range");
    osg::ref_ptr<TileSpill> spill = new TileSpill(layout.get());
    ASSERT_TRUE(spill->open(dir, error)) << error;
    ASSERT_TRUE(spill->planRanges(counts, error)) << error;
    TileSpillWriter second(spill.get(), 1);
    ASSERT_TRUE(second.addPoints(points.data() + half, points.size() - half, error)) << error;
    ASSERT_TRUE(second.finish(error)) << error;
    error.clear();
    EXPECT_FALSE(spill->finish(error));
    EXPECT_NE(error.find("points of range 0, whose writer did not finish"), std::string::npos) << error;
    std::vector<osg::Vec3f> read;
    EXPECT_FALSE(spill->readChunk(0, read, error));
    TileSpillWriter first(spill.get(), 0);
    ASSERT_TRUE(first.addPoints(points.data(), half, error)) << error;
    ASSERT_TRUE(first.finish(error)) << error;
    EXPECT_TRUE(spill->finish(error)) << error;
    std::size_t total = 0;
    for (unsigned int c = 0; c < layout->getNumChunks(); ++c)
    {
        ASSERT_TRUE(spill->readChunk(c, read, error)) << error;
        total += read.size();
    }
    EXPECT_EQ(total, points.size());
}

// ---------------------------------------------------------------------------
// Real frames through the toolkit's viewer and its database pager.

namespace {

/// Keeps, for every geometry it is set on, the world position of each point
/// the last frame drew.
class DrawnPoints : public osg::Drawable::DrawCallback
{
    public:
        void drawImplementation(osg::RenderInfo& info, const osg::Drawable* drawable) const override
        {
            const osg::Geometry* geometry = drawable->asGeometry();
            const osg::Vec3Array* vertices = geometry ? dynamic_cast<const osg::Vec3Array*>(geometry->getVertexArray()) : nullptr;
            if (vertices)
            {
                // The state's matrix maps a drawable's own coordinates to the eye. OSG multiplies
                // row vectors from the left, so appending the inverse view cancels the view and
                // leaves the transform into the world.
                const osg::Matrixd toWorld = info.getState()->getModelViewMatrix() * inverseView;
                for (unsigned int s = 0; s < geometry->getNumPrimitiveSets(); ++s)
                {
                    const osg::PrimitiveSet* set = geometry->getPrimitiveSet(s);
                    // Goes through the primitive sets' indices, not the vertex array, so a vertex
                    // that is not drawn is not recorded and one drawn twice is recorded twice.
                    for (unsigned int i = 0; i < set->getNumIndices(); ++i)
                        points.push_back(osg::Vec3d((*vertices)[set->index(i)]) * toWorld);
                }
            }
            // The callback replaces the normal drawing, so the drawable has to be asked to draw
            // itself here.
            drawable->drawImplementation(info);
        }

        // Must belong to the view used in the recorded frame, so set it after the camera has been
        // placed and before that frame runs.
        osg::Matrixd inverseView;
        mutable std::vector<osg::Vec3d> points;
};

class SetDrawCallback : public osg::NodeVisitor
{
    public:
        explicit SetDrawCallback(DrawnPoints* callback): osg::NodeVisitor(TRAVERSE_ALL_CHILDREN), _callback(callback) {}
        // Reaches only geometries loaded at the time of the walk; tiles arriving later are not
        // recorded. Each geometry keeps a reference to the callback, and setting a new one
        // replaces that of an earlier view.
        void apply(osg::Geometry& geometry) override { geometry.setDrawCallback(_callback); }

    private:
        DrawnPoints* _callback;
};

struct View
{
    std::size_t drawn = 0, tilesLoaded = 0;
    bool allInput = true, noneTwice = true;
};

/// Frames from `eye` until the pager has nothing left to load, then one more
/// frame whose points are recorded.
View viewUntilIdle(yarlo_test::FrameHarness& harness, osg::Node* root, const osg::Vec3d& eye, const osg::Vec3d& centre,
                   const std::map<std::tuple<long, long, long>, int>& input)
{
    harness.camera().setViewMatrixAsLookAt(eye, centre, osg::Vec3d(0, 0, 1));
    osgDB::DatabasePager* pager = harness.viewer().getDatabasePager();
    int idle = 0;
    for (int frame = 0; frame < 3000 && idle < 5; ++frame)
    {
        harness.frame();
        // A tile that has just arrived can cause requests for the tiles below it in the next
        // frame, so one quiet frame is not enough. Any request sets the count back to zero, and
        // five quiet frames in a row are needed.
        idle = pager->getRequestsInProgress() ? 0 : idle + 1;
        // Gives the pager's threads time to work between frames; without it the limit of 3000
        // frames could be used up before the files are read.
        OpenThreads::Thread::microSleep(2000);
    }
    EXPECT_GE(idle, 5) << "the pager never went idle";
    osg::ref_ptr<DrawnPoints> callback = new DrawnPoints;
    callback->inverseView = osg::Matrixd::inverse(harness.camera().getViewMatrix());
    SetDrawCallback set(callback.get());
    root->accept(set);
    harness.frame();

    View view;
    view.drawn = callback->points.size();
    // A position drawn more often than the input holds it is a point drawn twice.
    std::map<std::tuple<long, long, long>, int> seen;
    for (const osg::Vec3d& p : callback->points)
    {
        // Recovers the integer lattice position, the same key the input map uses: x = 12.515625
        // gives 801.
        const std::tuple<long, long, long> k(std::lround(p.x() * 64), std::lround(p.y() * 64), std::lround(p.z() * 64));
        const osg::Vec3d snapped(std::get<0>(k) / 64.0, std::get<1>(k) / 64.0, std::get<2>(k) / 64.0);
        const auto at = input.find(k);
        // Drawn positions have passed through the view matrix and back, so they carry a little
        // rounding. The tolerance of 0.0001 allows for it and is far below the lattice step of
        // 0.015625, so no other lattice point can be mistaken for this one.
        if (at == input.end() || (p - snapped).length() > 1e-4) view.allInput = false;
        else if (++seen[k] > at->second) view.noneTwice = false;
    }
    PyramidWalk walk;
    root->accept(walk);
    // Each paging node names one file, so its number of children is 1 when the tile is loaded and
    // 0 when it is not.
    for (osg::PagedLOD* p : walk.paged) view.tilesLoaded += p->getNumChildren();
    return view;
}

} // namespace

TEST(TilePyramidFrame, PagerStreamsMoreOfTheCloudNearThanFarAndDrawsOnlyInputPointsOnce)
{
    yarlo_test::FrameHarness harness(480, 360);
    // Without a usable graphics context there are no frames to examine, so the test is skipped,
    // not failed.
    if (!harness.unavailableReason().empty()) GTEST_SKIP() << harness.unavailableReason();

    // 300,000 points of a plane 100 m square, on a lattice of 1/64 m.
    const std::vector<osg::Vec3d> points = latticeCloud(300000, 11, 0, true);
    std::map<std::tuple<long, long, long>, int> input;
    for (const osg::Vec3d& p : points) ++input[std::make_tuple(std::lround(p.x() * 64), std::lround(p.y() * 64), std::lround(p.z() * 64))];
    TilePyramidSettings settings;
    settings.maxChunkPoints = 20000;
    osg::ref_ptr<TileLayout> layout = makeLayout(points, settings);
    const std::string dir = testDirectory("frame");
    finish(layout.get(), buildPart(layout.get(), points, 0, 1, dir), dir);

    osg::ref_ptr<osg::Node> root = osgDB::readRefNodeFile(dir + "/root.osgb");
    ASSERT_TRUE(root.valid());
    PyramidWalk tiles;
    // Walked before the first frame, while no tile is loaded, to learn how many paging nodes the
    // pyramid has in all.
    root->accept(tiles);
    harness.camera().setProjectionMatrixAsPerspective(45.0, 480.0 / 360.0, 0.05, 5000.0);
    harness.setScene(root.get());

    // The far eye is about 814 m from its target and the near one about 12 m. The far view comes
    // first, so its tile count is not raised by detail that the near view asked for.
    const View far = viewUntilIdle(harness, root.get(), osg::Vec3d(50, -600, 500), osg::Vec3d(50, 50, 10), input);
    const View near = viewUntilIdle(harness, root.get(), osg::Vec3d(20, 15, 14), osg::Vec3d(25, 25, 10), input);
    EXPECT_GT(far.drawn, 0u);
    EXPECT_GT(near.drawn, far.drawn);
    EXPECT_GT(near.tilesLoaded, far.tilesLoaded);
    // A far view needs the coarse tiles only.
    EXPECT_LT(far.tilesLoaded, tiles.paged.size() / 4);
    for (const View* v : {&far, &near})
    {
        EXPECT_TRUE(v->allInput) << "a drawn point is not an input point";
        EXPECT_TRUE(v->noneTwice) << "a point was drawn twice in one frame";
    }
    RecordProperty("far_points", static_cast<int>(far.drawn));
    RecordProperty("near_points", static_cast<int>(near.drawn));
    std::printf("far: %zu points from %zu tiles; near: %zu points from %zu tiles (of %zu)\n", far.drawn, far.tilesLoaded, near.drawn,
                near.tilesLoaded, tiles.paged.size());
}

TEST(TilePyramid, GeoreferencedLasStreamsIntoTilesThatKeepEveryMillimetre)
{
    // 20,000 points 4,000 km from the origin, LAS 1.4 format 6 with extra bytes.
    yarlo_test::LasTestFile las;
    las.minor = 4;
    las.format = 6;
    // Makes each record longer than its format requires, so a reader that steps by the format's
    // size would drift off the points.
    las.extraBytes = 3;
    las.scale[0] = las.scale[1] = las.scale[2] = 0.001;
    las.offset[0] = 500000.0;
    las.offset[1] = 4000000.0;
    las.offset[2] = 300.0;
    std::mt19937 engine(21);
    std::uniform_int_distribution<int> mm(0, 200000);
    for (int i = 0; i < 20000; ++i)
    {
        yarlo_test::LasTestPoint p;
        p.x = mm(engine);
        p.y = mm(engine);
        // Integer division leaves 0 to 2000, a slab 2 m high, whereas x and y cover 200 m.
        p.z = mm(engine) / 100;
        las.points.push_back(p);
    }
    const std::string dir = testDirectory("las");
    const std::string file = dir + "/survey.las";
    std::ofstream(file, std::ios::binary) << las.bytes();

    std::string error;
    std::unique_ptr<yarlo_tool::PointStream> stream = yarlo_tool::PointStream::open(file, error);
    ASSERT_TRUE(stream) << error;
    EXPECT_FALSE(stream->isWhole());
    ASSERT_EQ(stream->size(), las.points.size());
    std::vector<osg::Vec3d> points, block;
    while (stream->next(block, 4096, error) && !block.empty()) points.insert(points.end(), block.begin(), block.end());
    // The loop above ends on a failed read as well as at the end of the file; the number of points
    // tells the two apart.
    ASSERT_EQ(points.size(), las.points.size()) << error;
    for (std::size_t i = 0; i < points.size(); ++i)
        ASSERT_EQ(points[i], osg::Vec3d(las.points[i].x * 0.001 + 500000.0, las.points[i].y * 0.001 + 4000000.0,
                                        las.points[i].z * 0.001 + 300.0)) << i;

    TilePyramidSettings settings;
    settings.maxChunkPoints = 3000;
    osg::ref_ptr<TileLayout> layout = makeLayout(points, settings);
    const std::vector<TileRecord> tiles = finish(layout.get(), buildPart(layout.get(), points, 0, 1, dir), dir);
    // Millimetres as integers: every stored point is an input point to well under a millimetre.
    auto millimetres = [](const osg::Vec3d& p) {
        // The offsets are subtracted before scaling, and rounding takes the nearest millimetre: y
        // = 4000123.456 becomes 123456.
        return std::make_tuple(std::llround((p.x() - 500000.0) * 1000), std::llround((p.y() - 4000000.0) * 1000),
                               std::llround((p.z() - 300.0) * 1000));
    };
    std::vector<std::tuple<long long, long long, long long> > expected, stored;
    double worst = 0.0;
    for (const osg::Vec3d& p : points) expected.push_back(millimetres(p));
    for (const osg::Vec3d& p : storedPoints(tiles, dir, settings.maxChunkPoints))
    {
        const auto k = millimetres(p);
        stored.push_back(k);
        const osg::Vec3d exact(std::get<0>(k) * 0.001 + 500000.0, std::get<1>(k) * 0.001 + 4000000.0, std::get<2>(k) * 0.001 + 300.0);
        // Rounding to millimetres hides any error below half a millimetre, so the distance from
        // the exact position is tracked separately. It has to stay under 0.1 mm.
        worst = std::max(worst, (p - exact).length());
    }
    std::sort(expected.begin(), expected.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, expected);
    EXPECT_LT(worst, 1e-4);
}
