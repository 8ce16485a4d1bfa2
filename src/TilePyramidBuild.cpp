// The pyramid's steps in order, each handed to the caller's runner as work units.
#include <yarlo/multiresolution/TilePyramidBuild>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <new>
#include <set>
#include <stdexcept>
#include <system_error>

namespace yarlo {
namespace multiresolution {

namespace fs = std::filesystem;

namespace {

const std::size_t BLOCK_POINTS = 1u << 16;

/// The spill buffers of all ranges together, once there are so many chunks
/// that the smallest buffers of a writer per range would take more.
const std::size_t SPILL_BYTES = 64u << 20;

/// Temporary chunk files a spilling thread gets, and at most in all.
const std::size_t SPILL_FILES_PER_THREAD = 4, MAX_SPILL_FILES = 64;

/// Memory one chunk build takes per point: the M-tree walk's compact copy
/// (64 bytes), then its links and the tile's encoding, and the vertices
/// (67 measured on a 2,000,000-point chunk, rounded up). Binary tiles are
/// encoded from the copy without clusters, which would take 800; only
/// osg::INFO builds them.
const double BUILD_BYTES_PER_POINT = 100.0;

/// The fixed part of a build's memory: counting grid and spill buffers (about
/// 60 MB), and one block per pass.
const double BUILD_FIXED_BYTES = 100e6, MIN_BUILD_BUDGET = 0.1e9;

// Weights of the steps, per input point, in the units of getTotal().
const double W_BOUNDS = 1.0, W_COUNT = 1.0, W_SPILL = 2.0, W_BUILD = 24.0, W_UPPER = 2.0;

/// Ranges of the inputs for the passes over them, at most one per thread (a
/// range counted apart keeps a counting grid of its own), none below
/// MIN_RANGE_POINTS points and none above MAX_RANGE_POINTS.
std::vector<std::pair<std::uint64_t, std::uint64_t> > splitInputs(std::uint64_t total, unsigned int threads)
{
    const std::uint64_t MIN_RANGE_POINTS = 4096, MAX_RANGE_POINTS = 1ull << 31;
    std::uint64_t count = std::min<std::uint64_t>(std::max(1u, threads), (total + MIN_RANGE_POINTS - 1) / MIN_RANGE_POINTS);
    count = std::max<std::uint64_t>({count, 1, (total + MAX_RANGE_POINTS - 1) / MAX_RANGE_POINTS});
    std::vector<std::pair<std::uint64_t, std::uint64_t> > ranges;
    for (std::uint64_t r = 0; r < count; ++r) ranges.emplace_back(total * r / count, total * (r + 1) / count);
    return ranges;
}

const std::atomic<std::uint64_t> g_noneSeen(0);

} // namespace

// ---------------------------------------------------------------------------

void TileTasks::run(std::size_t i) const
{
    if (isStopped(i)) return;
    std::string& mine = _errors[i];
    bool ok = false;
    try
    {
        ok = _work(i, mine);
    }
    catch (const std::bad_alloc&) { mine = "out of memory"; }
    catch (const std::exception& e) { mine = std::string("internal error: ") + e.what(); }
    if (!ok) fail(i, mine);
}

void TileTasks::fail(std::size_t i, const std::string& message) const
{
    if (&_errors[i] != &message) _errors[i] = message;
    std::size_t failed = _failedUnit.load();
    while (i < failed && !_failedUnit.compare_exchange_weak(failed, i)) {}
}

bool TileTasks::isStopped(std::size_t i) const
{
    return i > _failedUnit.load() || (_interrupted && _interrupted());
}

// ---------------------------------------------------------------------------

std::string getTileManifestPath(const std::string& directory, unsigned int part, unsigned int numParts)
{
    return directory + "/parts/part-" + std::to_string(part + 1) + "-of-" + std::to_string(numParts) + ".manifest";
}

std::string getTilePyramidRootPath(const std::string& directory) { return directory + "/root.osgb"; }

void removeTilePyramidFiles(const std::string& directory)
{
    std::error_code code;
    for (const char* name : {"tiles", "samples", "parts", "root.osgb"}) fs::remove_all(directory + "/" + name, code);
}

void removeTileChunkFiles(const std::string& directory, const TileLayout& layout, const std::vector<unsigned int>& chunks)
{
    std::error_code code;
    for (unsigned int c : chunks)
    {
        const std::string name = layout.getChunk(c).key.name();
        for (const char* ext : {"cluster", "clusterb"}) fs::remove(directory + "/tiles/" + name + "." + ext, code);
        fs::remove(directory + "/samples/" + name + ".samples", code);
    }
}

// ---------------------------------------------------------------------------

TilePyramidBuild::TilePyramidBuild(TileTaskRunner& runner, const TilePyramidBuildOptions& options):
    _runner(runner), _options(options), _total(0.0), _points(0.0)
{
    _options.threads = std::max(1u, _options.threads);
}

void TilePyramidBuild::phase(const std::string& description, const std::string& shortName)
{
    if (onPhase) onPhase(description, shortName);
}

bool TilePyramidBuild::runUnits(std::size_t count, unsigned int concurrency, const std::function<double(std::size_t)>& cost,
                                const std::function<bool(std::size_t, std::string&)>& work, double base, double weight,
                                const std::atomic<std::uint64_t>& seen, std::string& error)
{
    TileTasks tasks;
    tasks._count = count;
    tasks._concurrency = std::max(1u, concurrency);
    tasks._cost = cost;
    tasks._budget = _options.memoryBytes;
    tasks._work = work;
    tasks._interrupted = interrupted;
    tasks._failedUnit = count;
    tasks._errors.resize(count);
    tasks._seen = &seen;
    tasks._base = base;
    tasks._weight = weight;
    if (!_runner.run(tasks, error)) return false;
    if (tasks._failedUnit.load() < count)
    {
        error = tasks._errors[tasks._failedUnit.load()];
        return false;
    }
    if (isInterrupted())
    {
        error.clear();
        return false;
    }
    return true;
}

bool TilePyramidBuild::overRanges(
    const std::vector<TilePointSource*>& inputs, TilePass pass, double base, double weight,
    const std::function<bool(std::size_t, const std::vector<osg::Vec3d>&, const TileAttributeBlock&, std::string&)>& use,
    const std::function<bool(std::size_t, std::string&)>& last, std::string& error)
{
    std::atomic<std::uint64_t> seen(0);
    const auto overRange = [&](std::size_t r, std::string& e) {
        std::vector<osg::Vec3d> block;
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < inputs.size(); at += inputs[i]->size(), ++i)
        {
            const std::uint64_t from = std::max(_ranges[r].first, at), to = std::min(_ranges[r].second, at + inputs[i]->size());
            if (from >= to) continue;
            std::unique_ptr<TilePointReader> reader = inputs[i]->openRange(r, from - at, to - at, pass, e);
            if (!reader) return false;
            while (true)
            {
                if (isInterrupted()) return false;
                TileAttributeBlock attributes;
                if (!reader->next(block, BLOCK_POINTS, attributes, e)) return false;
                if (block.empty()) break;
                if (!use(r, block, attributes, e))
                {
                    e = inputs[i]->getName() + ": " + e;
                    return false;
                }
                seen += block.size();
            }
        }
        return !last || last(r, e);
    };
    return runUnits(_ranges.size(), static_cast<unsigned int>(_ranges.size()), nullptr, overRange, base, weight, seen, error);
}

bool TilePyramidBuild::countAndChunk(const std::vector<TilePointSource*>& inputs, std::vector<osg::ref_ptr<TileRangeCounts> >& counts,
                                     std::string& error)
{
    phase("counting", "counting");
    const std::size_t numRanges = _ranges.size();
    counts.resize(numRanges);
    for (osg::ref_ptr<TileRangeCounts>& c : counts) c = new TileRangeCounts(_layout.get());
    if (!overRanges(inputs, TILE_PASS_COUNT, _points * W_BOUNDS, W_COUNT,
                    [&](std::size_t r, const std::vector<osg::Vec3d>& b, const TileAttributeBlock&, std::string& e) {
                        return counts[r]->countPoints(b.data(), b.size(), e);
                    },
                    nullptr, error))
        return false;
    // Units that fail only for want of memory or threads, between the passes: no progress of their own.
    const auto runEach = [&](std::size_t count, unsigned int onThreads, const std::function<void(std::size_t)>& unit) {
        return runUnits(count, onThreads, nullptr,
                        [&](std::size_t i, std::string&) {
                            unit(i);
                            return true;
                        },
                        _points * (W_BOUNDS + W_COUNT), 0.0, g_noneSeen, error);
    };
    // The ranges' counts added up in slices of the grid, on all threads.
    const unsigned int threads = _options.threads;
    const std::size_t cells = _layout->getNumCells(), slices = std::min<std::size_t>(threads, 64);
    if (!runEach(slices, threads, [&](std::size_t i) { _layout->addCounts(counts, cells * i / slices, cells * (i + 1) / slices); }))
        return false;
    _layout->makeChunks();
    _own = _layout->getPartChunks(_options.part, _options.numParts);
    return runEach(numRanges, static_cast<unsigned int>(numRanges), [&](std::size_t r) { counts[r]->summarise(); });
}

bool TilePyramidBuild::spillPoints(const std::vector<TilePointSource*>& inputs, const std::string& directory,
                                   std::vector<osg::ref_ptr<TileRangeCounts> >& counts, osg::ref_ptr<TileSpill>& spill,
                                   std::string& error)
{
    phase("distributing into " + std::to_string(_layout->getNumChunks()) + " chunks", "distributing");
    const unsigned int threads = _options.threads;
    const unsigned int attributes = _layout->getSettings().attributes;
    // Writers on several threads wait for each other on a shared file: a few files a thread.
    std::size_t spillFiles = std::min<std::size_t>({SPILL_FILES_PER_THREAD * threads, MAX_SPILL_FILES, std::max<std::size_t>(1, _own.size())});
    if (_options.maxSpillFiles) spillFiles = std::max<std::size_t>(1, std::min<std::size_t>(spillFiles, _options.maxSpillFiles));
    if (!_own.empty()) spill = new TileSpill(_layout.get(), _own);
    {
        // A writer buffers at least 64 points a chunk: with many chunks the
        // ranges are joined into fewer, so that all buffers stay within SPILL_BYTES.
        const std::size_t numRanges = _ranges.size();
        const std::size_t smallest = 64 * tilePointBytes(attributes);
        const std::size_t writers = std::max<std::size_t>(1, std::min<std::size_t>(numRanges, SPILL_BYTES / (smallest * std::max<std::size_t>(1, _own.size()))));
        std::vector<std::pair<std::uint64_t, std::uint64_t> > joined;
        std::vector<osg::ref_ptr<TileRangeCounts> > joinedCounts;
        for (std::size_t w = 0; w < writers; ++w)
        {
            const std::size_t first = numRanges * w / writers, end = numRanges * (w + 1) / writers;
            joined.emplace_back(_ranges[first].first, _ranges[end - 1].second);
            joinedCounts.push_back(counts[first]);
            for (std::size_t r = first + 1; r < end; ++r) counts[first]->append(*counts[r]);
        }
        _ranges.swap(joined);
        counts.swap(joinedCounts);
    }
    if (spill && (!spill->open(directory, error, static_cast<unsigned int>(spillFiles)) || !spill->planRanges(counts, error)))
        return false;
    counts.clear();
    if (!spill) return true;
    std::vector<std::unique_ptr<TileSpillWriter> > writers(_ranges.size());
    for (std::size_t r = 0; r < _ranges.size(); ++r) writers[r].reset(new TileSpillWriter(spill.get(), static_cast<unsigned int>(r)));
    return overRanges(inputs, TILE_PASS_SPILL, _points * (W_BOUNDS + W_COUNT), W_SPILL,
                      [&](std::size_t r, const std::vector<osg::Vec3d>& b, const TileAttributeBlock& a, std::string& e) {
                          return writers[r]->addPoints(b.data(), b.size(), e, a);
                      },
                      [&](std::size_t r, std::string& e) { return writers[r]->finish(e); }, error) &&
           spill->finish(error);
}

bool TilePyramidBuild::build(const std::vector<TilePointSource*>& inputs, const std::string& directory, std::string& error)
{
    const TilePyramidSettings& asked = _options.settings;
    const unsigned int part = _options.part, parts = std::max(1u, _options.numParts);
    std::uint64_t numPoints = 0;
    for (const TilePointSource* input : inputs) numPoints += input->size();
    _points = static_cast<double>(numPoints);
    _total = _points * (W_BOUNDS + W_COUNT + W_SPILL + W_BUILD / parts + (parts == 1 ? W_UPPER : 0.0));
    _options.memoryBytes = std::max(MIN_BUILD_BUDGET, _options.memoryBytes - BUILD_FIXED_BYTES);
    // The three passes over the input run on consecutive ranges of it at once.
    _ranges = splitInputs(numPoints, _options.threads);
    const std::size_t numRanges = _ranges.size();

    // The bounds pass also lets each input learn its stored attributes.
    std::vector<TileBounds> rangeBounds(numRanges);
    phase("bounds", "bounds");
    if (!overRanges(inputs, TILE_PASS_BOUNDS, 0.0, W_BOUNDS,
                    [&](std::size_t r, const std::vector<osg::Vec3d>& b, const TileAttributeBlock&, std::string&) {
                        rangeBounds[r].addPoints(b.data(), b.size());
                        return true;
                    },
                    nullptr, error))
        return false;
    TileBounds bounds;
    for (const TileBounds& b : rangeBounds) bounds.merge(b);
    if (bounds.getNumPoints() == 0)
    {
        error = "the inputs hold no points";
        return false;
    }

    TilePyramidSettings settings;
    settings.maxChunkPoints = asked.maxChunkPoints;
    settings.tileExtension = asked.tileExtension;
    // The pyramid carries any attribute some input has (zero for the points of the others).
    for (TilePointSource* input : inputs) settings.attributes |= input->settleAttributes();
    _layout = new TileLayout(bounds.getBox(), settings);
    if (!_layout->isValid(error)) return false;
    std::vector<osg::ref_ptr<TileRangeCounts> > counts;
    if (!countAndChunk(inputs, counts, error)) return false;
    osg::ref_ptr<TileSpill> spill;
    if (!spillPoints(inputs, directory, counts, spill, error)) return false;
    for (TilePointSource* input : inputs) input->close();

    // Largest chunks first, so that no big one is left for the end.
    std::stable_sort(_own.begin(), _own.end(), [&](unsigned int a, unsigned int b) {
        return _layout->getChunk(a).numPoints > _layout->getChunk(b).numPoints;
    });
    std::vector<TileRecord> records(_own.size());
    std::atomic<std::uint64_t> built(0);
    phase("building " + std::to_string(_own.size()) + " tiles on " + std::to_string(_options.threads) + " threads", "chunk tiles");
    const auto chunkCost = [&](std::size_t i) { return BUILD_BYTES_PER_POINT * static_cast<double>(_layout->getChunk(_own[i]).numPoints); };
    if (!runUnits(_own.size(), _options.threads, chunkCost,
                  [&](std::size_t i, std::string& e) {
                      // Once the tile is written its points are there: their spill space goes back at once.
                      const bool ok = buildChunkTile(*spill, _own[i], directory, records[i], e) && spill->releaseChunk(_own[i], e);
                      built += _layout->getChunk(_own[i]).numPoints;
                      return ok;
                  },
                  _points * (W_BOUNDS + W_COUNT + W_SPILL), W_BUILD, built, error))
        return false;
    spill = nullptr;

    TileManifest& manifest = _manifest;
    manifest.settings = settings;
    manifest.corner = _layout->getCorner();
    manifest.edge = _layout->getEdge();
    manifest.inputPoints = numPoints;
    manifest.part = part;
    manifest.numParts = parts;
    manifest.chunks = records;
    if (parts == 1) return finish(directory, manifest, records, _points * (W_BOUNDS + W_COUNT + W_SPILL + W_BUILD), false, error);
    // Parts run at once: another may make the directory between a look and
    // this call, which then reports nothing made. Only its absence fails.
    std::error_code code;
    fs::create_directories(directory + "/parts", code);
    if (!fs::is_directory(directory + "/parts"))
    {
        error = directory + "/parts: cannot create" + (code ? ": " + code.message() : std::string());
        return false;
    }
    return writeTileManifest(getTileManifestPath(directory, part, parts), manifest, error);
}

/// `merged`: the samples came from parts, which cannot make them again, so
/// they stay until the root is written; a run of its own removes them before
/// the root's flush of the file system, and so they never reach the disk.
bool TilePyramidBuild::finish(const std::string& directory, const TileManifest& layout, const std::vector<TileRecord>& chunks,
                              double base, bool merged, std::string& error)
{
    const std::vector<TileKey> upper = listUpperTiles(chunks);
    std::vector<TileRecord> records(upper.size());
    std::atomic<std::uint64_t> done(0);
    phase("upper tiles (" + std::to_string(upper.size()) + ")", "upper tiles");
    const double perTile = W_UPPER * static_cast<double>(layout.inputPoints) / std::max<std::size_t>(1, upper.size());
    // An upper tile holds about 4^sampleLevels points of a surface, 8^sampleLevels at most.
    const double upperCost = BUILD_BYTES_PER_POINT * std::ldexp(1.0, 3 * static_cast<int>(layout.settings.sampleLevels));
    if (!runUnits(upper.size(), _options.threads, [&](std::size_t) { return upperCost; },
                  [&](std::size_t i, std::string& e) {
                      const bool ok = buildUpperTile(upper[i], chunks, layout.settings, layout.corner, layout.edge, directory, records[i], e);
                      ++done;
                      return ok;
                  },
                  base, perTile, done, error))
        return false;
    records.insert(records.end(), chunks.begin(), chunks.end());
    phase("root", "root");
    std::error_code code;
    if (!merged) fs::remove_all(directory + "/samples", code);
    // Last, and whole or not at all: a pyramid without its root is not one.
    if (!writeTilePyramidRoot(records, layout.settings, layout.inputPoints, directory, error)) return false;
    fs::remove_all(directory + "/samples", code);
    fs::remove_all(directory + "/parts", code);
    return true;
}

bool TilePyramidBuild::merge(const std::string& directory, std::string& error)
{
    const auto fault = [&](TileMergeFault::Kind kind, unsigned int part, unsigned int numParts) {
        _fault.kind = kind;
        _fault.part = part;
        _fault.numParts = numParts;
        return false;
    };
    std::vector<TileManifest> parts;
    std::error_code code;
    for (const fs::directory_entry& e : fs::directory_iterator(directory + "/parts", code))
    {
        if (e.path().extension() != ".manifest") continue;
        TileManifest m;
        if (!readTileManifest(e.path().string(), m, error)) return fault(TileMergeFault::OTHER, 0, 0);
        parts.push_back(m);
    }
    if (code || parts.empty())
    {
        error = directory + ": no part manifests in " + directory + "/parts";
        return fault(TileMergeFault::NO_PARTS, 0, 0);
    }
    const TileManifest& first = parts.front();
    // Not sized by the manifests' count of parts, which a damaged one may inflate.
    std::set<unsigned int> seen;
    std::vector<TileRecord> chunks;
    for (const TileManifest& m : parts)
    {
        if (m.numParts != first.numParts || m.inputPoints != first.inputPoints || m.edge != first.edge || m.corner != first.corner ||
            m.settings.maxChunkPoints != first.settings.maxChunkPoints || m.settings.tileExtension != first.settings.tileExtension ||
            m.settings.attributes != first.settings.attributes)
        {
            error = directory + ": the parts were made from different inputs or settings";
            return fault(TileMergeFault::OTHER, 0, 0);
        }
        if (!seen.insert(m.part).second)
        {
            error = directory + ": part " + std::to_string(m.part + 1) + " is there twice";
            return fault(TileMergeFault::OTHER, m.part, m.numParts);
        }
        chunks.insert(chunks.end(), m.chunks.begin(), m.chunks.end());
    }
    for (unsigned int p = 0; p < first.numParts && p <= seen.size(); ++p)
        if (!seen.count(p))
        {
            error = directory + ": part " + std::to_string(p + 1) + " of " + std::to_string(first.numParts) + " is missing";
            return fault(TileMergeFault::MISSING_PART, p, first.numParts);
        }
    // The root vouches for every tile the parts listed: one lost or cut since fails the merge by name.
    for (const TileManifest& m : parts)
        if (!checkTileFiles(m.chunks, directory, error)) return fault(TileMergeFault::DAMAGED_PART, m.part, m.numParts);
    _manifest = first;
    _manifest.chunks = chunks;
    _total = W_UPPER * static_cast<double>(first.inputPoints);
    return finish(directory, first, chunks, 0.0, true, error);
}

} // namespace multiresolution
} // namespace yarlo
