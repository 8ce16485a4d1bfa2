// yarlo-cluster tile: any number of point sets into one paged tile pyramid,
// with the library's work units run on the tool's own threads.
#include "Commands.h"
#include "PointStream.h"
#include "Progress.h"
#include "SafeFile.h"

#include <yarlo/multiresolution/TilePyramid>

#include <osgDB/ReadFile>
#include <osgDB/Registry>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace yarlo::multiresolution;

namespace yarlo_tool {

namespace {

namespace fs = std::filesystem;

const std::size_t BLOCK_POINTS = 1u << 16;

/// The spill buffers of all threads together, once there are so many chunks
/// that the smallest buffers of a writer per thread would take more.
const std::size_t SPILL_BYTES = 64u << 20;

/// Temporary chunk files a spilling thread gets, and at most in all.
const std::size_t SPILL_FILES_PER_THREAD = 4, MAX_SPILL_FILES = 64;

/// Memory one chunk build takes per point: the M-tree walk's compact copy
/// (64 bytes), then its links and the tile's encoding, and the vertices
/// (67 measured on a 2,000,000-point chunk, rounded up). Binary tiles are
/// encoded from the copy without clusters, which would take 800; the tool
/// never turns osg::INFO on, the one case that builds them.
const double BUILD_BYTES_PER_POINT = 100.0;

// Set by the handler and read on the pool's threads: a lock-free atomic, which
// a handler may write and any thread read, where a volatile flag would race.
std::atomic<int> g_interrupted(0);
static_assert(ATOMIC_INT_LOCK_FREE == 2, "the interrupt flag must be lock-free to be set from a signal handler");

extern "C" void onInterrupt(int signal)
{
    // A second interrupt ends the run at once; the pyramid has no root then either.
    if (g_interrupted) ::_exit(128 + signal);
    g_interrupted = signal;
}

/// Every signal that stops the run from outside lets it remove what it made
/// first; one ignored at start (nohup, a script's background job) stays ignored.
void catchInterrupts()
{
    for (int signal : stopSignals()) catchUnlessIgnored(signal, onInterrupt);
}

/// Test hooks, read from the environment once:
/// YARLO_TILE_TEST_THREADS=N lets only the first N threads of each pool
/// start, the others failing as a thread start fails when the system has no
/// room for one; YARLO_TILE_TEST_BAD_ALLOC=N makes the work unit that starts
/// N-th in the run (from 0) throw std::bad_alloc.
struct TestHooks
{
    long threads = -1, badAllocUnit = -1;
    std::atomic<long> unitsStarted{0};

    TestHooks()
    {
        if (const char* t = std::getenv("YARLO_TILE_TEST_THREADS")) threads = std::atol(t);
        if (const char* b = std::getenv("YARLO_TILE_TEST_BAD_ALLOC")) badAllocUnit = std::atol(b);
    }
};

TestHooks& testHooks()
{
    static TestHooks hooks;
    return hooks;
}

/// One display over every pass: done and total in weighted point units, the
/// input's points per second and the time left.
class TileProgress
{
    public:
        TileProgress(ProgressMode mode, std::uint64_t points):
            _mode(mode), _points(points), _start(std::chrono::steady_clock::now()), _last(_start) {}

        void setTotal(double total) { _total = total; }
        /// Starts a phase; the time of the one before is kept for the summary.
        void setPhase(const std::string& phase, const std::string& shortName)
        {
            const double now = elapsed();
            if (!_phaseName.empty()) _times += (_times.empty() ? "" : ", ") + _phaseName + " " + formatSeconds(now - _phaseStart);
            _phase = phase;
            _phaseName = shortName;
            _phaseStart = now;
        }
        /// "bounds 0.12 s, counting 0.10 s, ..." up to the current phase.
        std::string phaseTimes()
        {
            setPhase("", "");
            return _times;
        }

        void show(double done, bool force = false)
        {
            if (_mode == ProgressMode::QUIET) return;
            const auto now = std::chrono::steady_clock::now();
            const double elapsed = std::chrono::duration<double>(now - _start).count();
            const double since = std::chrono::duration<double>(now - _last).count();
            if (!force && (elapsed < 0.5 || since < (_mode == ProgressMode::BAR ? 0.2 : 10.0))) return;
            _last = now;
            const double fraction = _total > 0 ? std::min(1.0, done / _total) : 0.0;
            const double rate = elapsed > 0 ? fraction * static_cast<double>(_points) / elapsed : 0.0;
            char rateText[32];
            if (rate >= 1e6) std::snprintf(rateText, sizeof(rateText), "%.2f M points/s", rate / 1e6);
            else std::snprintf(rateText, sizeof(rateText), "%.0f k points/s", rate / 1e3);
            const std::string left = fraction > 0.02 ? formatSeconds(elapsed * (1.0 - fraction) / fraction) + " left" : "";
            char line[320];
            if (_mode == ProgressMode::BAR)
            {
                const int width = 24, filled = static_cast<int>(fraction * width);
                std::string bar(static_cast<std::size_t>(filled), '#');
                bar.append(static_cast<std::size_t>(width - filled), '-');
                std::snprintf(line, sizeof(line), "\r\033[Ktile [%s] %3d%%  %s  %s  %s", bar.c_str(), static_cast<int>(fraction * 100),
                              rateText, left.c_str(), _phase.c_str());
            }
            else
                std::snprintf(line, sizeof(line), "tile: %d%%, %s, %s, %s (%s)\n", static_cast<int>(fraction * 100), rateText,
                              left.empty() ? "time left unknown" : left.c_str(), _phase.c_str(), formatSeconds(elapsed).c_str());
            std::fflush(stdout);
            std::fputs(line, stderr);
            std::fflush(stderr);
            _drawn = true;
        }

        void finish()
        {
            if (_mode == ProgressMode::BAR && _drawn) std::fputs("\r\033[K", stderr);
            _drawn = false;
        }

        double elapsed() const { return std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count(); }

    private:
        ProgressMode _mode;
        std::uint64_t _points;
        double _total = 0.0;
        std::string _phase, _phaseName, _times;
        double _phaseStart = 0.0;
        std::chrono::steady_clock::time_point _start, _last;
        bool _drawn = false;
};

// Weights of the passes, per input point, in the display's units.
const double W_BOUNDS = 1.0, W_COUNT = 1.0, W_SPILL = 2.0, W_BUILD = 24.0, W_UPPER = 2.0;

struct Inputs
{
    std::vector<std::unique_ptr<PointStream>> streams;
    std::vector<std::string> names;
    std::uint64_t points = 0;
};

/// Consecutive points of all inputs together, [first, end) in input order.
struct InputRange
{
    std::uint64_t first, end;
};

/// Ranges of the inputs for the passes over them, at most one per thread (a
/// range counted apart keeps a counting grid of its own), none below
/// MIN_RANGE_POINTS points and none above MAX_RANGE_POINTS.
std::vector<InputRange> splitInputs(std::uint64_t total, unsigned int threads)
{
    const std::uint64_t MIN_RANGE_POINTS = 4096, MAX_RANGE_POINTS = 1ull << 31;
    std::uint64_t count = std::min<std::uint64_t>(std::max(1u, threads), (total + MIN_RANGE_POINTS - 1) / MIN_RANGE_POINTS);
    count = std::max<std::uint64_t>({count, 1, (total + MAX_RANGE_POINTS - 1) / MAX_RANGE_POINTS});
    std::vector<InputRange> ranges;
    for (std::uint64_t r = 0; r < count; ++r)
        ranges.push_back(InputRange{total * r / count, total * (r + 1) / count});
    return ranges;
}

/// What a pass over a range asks of the inputs beside the positions: the
/// attributes of every block (the spill), or a survey of each input's stored
/// attributes (the bounds), one per input.
struct BlockExtras
{
    bool attributes = false;
    std::vector<AttributeSurvey>* surveys = nullptr;
};

/// One range of the inputs in blocks; `use` gets each block (and its
/// attributes, empty unless asked for), `seen` counts the points.
template<typename Use>
bool forEachBlock(const Inputs& inputs, const InputRange& range, std::atomic<std::uint64_t>& seen, const BlockExtras& extras, Use use,
                  std::string& error)
{
    std::vector<osg::Vec3d> block;
    PointAttributeBlock attributes;
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < inputs.streams.size(); at += inputs.streams[i]->size(), ++i)
    {
        const std::uint64_t from = std::max(range.first, at), to = std::min(range.end, at + inputs.streams[i]->size());
        if (from >= to) continue;
        PointRangeReader reader(*inputs.streams[i], from - at, to - at);
        while (true)
        {
            if (g_interrupted) return false;
            if (!reader.next(block, BLOCK_POINTS, error, extras.attributes ? &attributes : nullptr,
                             extras.surveys ? &(*extras.surveys)[i] : nullptr))
                return false;
            if (block.empty()) break;
            if (!use(block, attributes, error))
            {
                error = inputs.names[i] + ": " + error;
                return false;
            }
            seen += block.size();
        }
        reader.releaseRead();
    }
    return true;
}

/// Memory the running work units may take together: a unit waits until its
/// share fits, so the bound holds whatever the number of threads. A unit
/// larger than the whole budget runs alone.
class MemoryBudget
{
    public:
        explicit MemoryBudget(double bytes): _free(bytes), _total(bytes) {}

        void acquire(double bytes)
        {
            std::unique_lock<std::mutex> hold(_lock);
            _changed.wait(hold, [&]() { return _free >= std::min(bytes, _total); });
            _free -= std::min(bytes, _total);
        }

        void release(double bytes)
        {
            {
                std::lock_guard<std::mutex> hold(_lock);
                _free += std::min(bytes, _total);
            }
            _changed.notify_all();
        }

    private:
        std::mutex _lock;
        std::condition_variable _changed;
        double _free, _total;
};

/// Runs `work(i)` for i in [0, count) on `threads` threads, each unit once
/// `cost(i)` bytes of the budget are free; stops at the first failure or an
/// interrupt. The main thread keeps the display going. A unit that runs out
/// of memory fails as "out of memory"; when the system has no room for more
/// threads the pool runs on those it could start, and fails only with none.
template<typename Work, typename Cost>
bool runPool(std::size_t count, unsigned int threads, MemoryBudget& budget, Cost cost, TileProgress& progress,
             const std::atomic<std::uint64_t>& done, double base, double weight, Work work, std::string& error)
{
    std::atomic<std::size_t> next(0);
    // The failure of the first unit in order is the one told, whatever the
    // threads' timing: units before a failed one still run, those after it stop.
    std::atomic<std::size_t> failedUnit(count);
    // Guards `error` and `ended`; every thread that started counts itself out under it.
    std::mutex lock;
    std::condition_variable changed;
    std::size_t ended = 0;
    TestHooks& hooks = testHooks();
    const auto runUnits = [&]() {
        std::string mine;
        while (!g_interrupted)
        {
            const std::size_t i = next++;
            if (i >= count || i > failedUnit) break;
            const double bytes = cost(i);
            budget.acquire(bytes);
            bool ok = false;
            try
            {
                if (hooks.badAllocUnit >= 0 && hooks.unitsStarted++ == hooks.badAllocUnit) throw std::bad_alloc();
                ok = i > failedUnit || g_interrupted || work(i, mine);
            }
            catch (const std::bad_alloc&) { mine = "out of memory"; }
            catch (const std::exception& e) { mine = std::string("internal error: ") + e.what(); }
            budget.release(bytes);
            if (!ok)
            {
                std::lock_guard<std::mutex> hold(lock);
                if (i < failedUnit)
                {
                    failedUnit = i;
                    error = mine;
                }
            }
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            ++ended;
        }
        changed.notify_all();
    };
    std::vector<std::thread> pool;
    pool.reserve(std::max(1u, threads));
    std::string startFailure;
    for (unsigned int t = 0; t < std::max(1u, threads); ++t)
    {
        try
        {
            if (hooks.threads >= 0 && t >= hooks.threads)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            pool.emplace_back(runUnits);
        }
        catch (const std::system_error& e) { startFailure = e.code().message(); break; }
        catch (const std::bad_alloc&) { startFailure = "out of memory"; break; }
    }
    if (pool.empty())
    {
        error = "cannot start a thread: " + startFailure;
        return false;
    }
    // The display is redrawn while the units run; the last one to end wakes the
    // main thread at once (the passes are short: a polling step would show).
    {
        std::unique_lock<std::mutex> hold(lock);
        while (!changed.wait_for(hold, std::chrono::milliseconds(50), [&]() { return ended == pool.size(); }))
        {
            hold.unlock();
            // The threads still run: nothing may leave this loop but its end.
            try
            {
                if (!g_interrupted) progress.show(base + weight * static_cast<double>(done.load()));
            }
            catch (const std::bad_alloc&) {}
            hold.lock();
        }
    }
    for (std::thread& t : pool) t.join();
    return failedUnit == count && !g_interrupted;
}

bool isEmptyDirectory(const std::string& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return false;
    bool empty = true;
    while (struct dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) { empty = false; break; }
    ::closedir(dir);
    return empty;
}

std::string manifestPath(const std::string& dir, unsigned int part, unsigned int parts)
{
    return dir + "/parts/part-" + std::to_string(part + 1) + "-of-" + std::to_string(parts) + ".manifest";
}

/// Upper tiles and the root, once every chunk's tile and samples are there.
/// `merge`: the samples came from parts, which cannot make them again, so they
/// stay until the root is written; a run of its own removes them before the
/// root's flush of the file system, and so they never reach the disk.
bool finishPyramid(const std::string& dir, const TileManifest& layout, std::vector<TileRecord> chunks, unsigned int threads,
                   MemoryBudget& budget, TileProgress& progress, double base, bool merge, std::string& error)
{
    const std::vector<TileKey> upper = listUpperTiles(chunks);
    std::vector<TileRecord> records(upper.size());
    std::atomic<std::uint64_t> done(0);
    progress.setPhase("upper tiles (" + std::to_string(upper.size()) + ")", "upper tiles");
    const double perTile = W_UPPER * static_cast<double>(layout.inputPoints) / std::max<std::size_t>(1, upper.size());
    // An upper tile holds about 4^sampleLevels points of a surface, 8^sampleLevels at most.
    const double upperCost = BUILD_BYTES_PER_POINT * std::ldexp(1.0, 3 * static_cast<int>(layout.settings.sampleLevels));
    if (!runPool(upper.size(), threads, budget, [&](std::size_t) { return upperCost; }, progress, done, base, perTile,
                 [&](std::size_t i, std::string& e) {
                     const bool ok = buildUpperTile(upper[i], chunks, layout.settings, layout.corner, layout.edge, dir, records[i], e);
                     ++done;
                     return ok;
                 },
                 error))
        return false;
    records.insert(records.end(), chunks.begin(), chunks.end());
    progress.setPhase("root", "root");
    std::error_code code;
    if (!merge) fs::remove_all(dir + "/samples", code);
    // Last, and whole or not at all: a pyramid without its root is not one.
    if (!writeTilePyramidRoot(records, layout.settings, layout.inputPoints, dir, error)) return false;
    fs::remove_all(dir + "/samples", code);
    fs::remove_all(dir + "/parts", code);
    return true;
}

void printPyramid(const std::string& dir, const TileManifest& layout, const std::vector<TileRecord>& chunks, double seconds,
                  const std::string& phases)
{
    std::uint64_t bytes = 0, tiles = 0;
    std::error_code code;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir, code))
        if (e.is_regular_file(code))
        {
            bytes += e.file_size(code);
            if (e.path().parent_path().filename() == "tiles") ++tiles;
        }
    std::printf("pyramid    %s/root.osgb: %llu tiles (%zu chunks of at most %u points), %llu points\n", dir.c_str(),
                static_cast<unsigned long long>(tiles), chunks.size(), layout.settings.maxChunkPoints,
                static_cast<unsigned long long>(layout.inputPoints));
    std::printf("written    %s (%.1f bytes per point) in %s, %.2f M points/s\n", formatBytes(bytes).c_str(),
                layout.inputPoints ? static_cast<double>(bytes) / static_cast<double>(layout.inputPoints) : 0.0,
                formatSeconds(seconds).c_str(), seconds > 0 ? static_cast<double>(layout.inputPoints) / seconds / 1e6 : 0.0);
    std::printf("phases     %s\n", phases.c_str());
}

/// What a run made, so that a failed or interrupted one removes it and
/// nothing looks like a pyramid.
struct OwnOutput
{
    std::string dir;
    bool active = false;                 ///< the run has its directory
    bool whole = false;                  ///< it owns everything in `dir` (it was empty or new)
    bool created = false;                ///< it made `dir`
    std::vector<unsigned int> own;       ///< a part's chunks, once laid out
    osg::ref_ptr<const TileLayout> layout;

    void remove() const
    {
        if (!active) return;
        std::error_code code;
        if (whole)
        {
            if (created) fs::remove_all(dir, code);
            else
                for (const char* name : {"tiles", "samples", "parts", "root.osgb"}) fs::remove_all(dir + "/" + name, code);
            return;
        }
        if (!layout) return;
        for (unsigned int c : own)
        {
            const std::string name = layout->getChunk(c).key.name();
            for (const char* ext : {"cluster", "clusterb"}) fs::remove(dir + "/tiles/" + name + "." + ext, code);
            fs::remove(dir + "/samples/" + name + ".samples", code);
        }
    }
};

int interruptedExit()
{
    std::fflush(stdout);
    std::fprintf(stderr, "\nyarlo-cluster: interrupted; the pyramid was not finished and its files were removed\n");
    return 128 + g_interrupted.load();
}

/// "I/K" with 1 <= I <= K, digits only: no sign, space or wrap-around.
bool parsePart(const std::string& text, unsigned int& part, unsigned int& parts)
{
    const std::string::size_type slash = text.find('/');
    if (slash == std::string::npos) return false;
    unsigned long long value[2] = {0, 0};
    const std::string field[2] = {text.substr(0, slash), text.substr(slash + 1)};
    for (int f = 0; f < 2; ++f)
    {
        if (field[f].empty() || field[f].size() > 10) return false;
        for (char c : field[f])
            if (c < '0' || c > '9') return false;
        value[f] = std::stoull(field[f]);
    }
    if (value[0] == 0 || value[0] > value[1] || value[1] > std::numeric_limits<unsigned int>::max()) return false;
    part = static_cast<unsigned int>(value[0] - 1);
    parts = static_cast<unsigned int>(value[1]);
    return true;
}

int runTileOn(const TileOptions& options, OwnOutput& made)
{
    std::string error;
    const unsigned int threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    const std::string& dir = options.output;
    const ProgressMode mode = detectProgressMode(options.quiet);
    // Writing from several threads must not be the first use of the registry's plug-ins.
    osgDB::Registry::instance()->getReaderWriterForExtension("osgb");
    osgDB::Registry::instance()->getReaderWriterForExtension("cluster");

    if (!options.merge.empty())
    {
        const std::string& mdir = options.merge;
        std::vector<TileManifest> parts;
        std::error_code code;
        for (const fs::directory_entry& e : fs::directory_iterator(mdir + "/parts", code))
        {
            if (e.path().extension() != ".manifest") continue;
            TileManifest m;
            if (!readTileManifest(e.path().string(), m, error)) return fail(error);
            parts.push_back(m);
        }
        if (code || parts.empty()) return fail(mdir + ": no part manifests in " + mdir + "/parts (run tile --part I/K first)");
        const TileManifest& first = parts.front();
        // Not sized by the manifests' count of parts, which a damaged one may inflate.
        std::set<unsigned int> seen;
        std::vector<TileRecord> chunks;
        for (const TileManifest& m : parts)
        {
            if (m.numParts != first.numParts || m.inputPoints != first.inputPoints || m.edge != first.edge ||
                m.corner != first.corner || m.settings.maxChunkPoints != first.settings.maxChunkPoints ||
                m.settings.tileExtension != first.settings.tileExtension || m.settings.attributes != first.settings.attributes)
                return fail(mdir + ": the parts were made from different inputs or settings");
            if (!seen.insert(m.part).second) return fail(mdir + ": part " + std::to_string(m.part + 1) + " is there twice");
            chunks.insert(chunks.end(), m.chunks.begin(), m.chunks.end());
        }
        for (unsigned int p = 0; p < first.numParts && p <= seen.size(); ++p)
            if (!seen.count(p))
                return fail(mdir + ": part " + std::to_string(p + 1) + " of " + std::to_string(first.numParts) +
                            " is missing (tile --part " + std::to_string(p + 1) + "/" + std::to_string(first.numParts) + ")");
        // The root vouches for every tile the parts listed: one lost or cut since fails the merge by name.
        for (const TileManifest& m : parts)
            if (!checkTileFiles(m.chunks, mdir, error))
            {
                const std::string again = std::to_string(m.part + 1) + "/" + std::to_string(m.numParts);
                return fail(error + " (remove " + manifestPath(mdir, m.part, m.numParts) + " and run tile --part " + again + " again)");
            }
        TileProgress progress(mode, first.inputPoints);
        progress.setTotal(W_UPPER * static_cast<double>(first.inputPoints));
        MemoryBudget budget(options.memoryGB * 1e9);
        if (!finishPyramid(mdir, first, chunks, threads, budget, progress, 0.0, true, error))
        {
            progress.finish();
            if (g_interrupted) return interruptedExit();
            return fail(error);
        }
        progress.finish();
        if (!options.quiet) printPyramid(mdir, first, chunks, progress.elapsed(), progress.phaseTimes());
        return 0;
    }

    // The output directory: new or empty, or, for a part, without this part.
    unsigned int part = 0, parts = 1;
    if (!options.part.empty() && !parsePart(options.part, part, parts))
        return fail("--part " + options.part + ": expected I/K with 1 <= I <= K");
    struct stat st;
    bool created = false;
    if (::stat(dir.c_str(), &st) == 0)
    {
        if (!S_ISDIR(st.st_mode)) return fail(dir + ": exists and is not a directory");
        if (options.part.empty() && !isEmptyDirectory(dir))
            return fail(dir + ": exists and is not empty; tile does not write over an existing pyramid (remove it or choose a new directory)");
        if (::stat((dir + "/root.osgb").c_str(), &st) == 0) return fail(dir + ": holds a finished pyramid already");
        if (::stat(manifestPath(dir, part, parts).c_str(), &st) == 0)
            return fail(dir + ": part " + std::to_string(part + 1) + "/" + std::to_string(parts) + " is done already");
    }
    else
    {
        std::error_code code;
        fs::create_directories(dir, code);
        if (code) return fail(dir + ": cannot create the directory: " + code.message());
        created = true;
    }
    made.dir = dir;
    made.active = true;
    made.created = created;
    // A whole run found the directory new or empty: everything in it is its own.
    made.whole = options.part.empty();

    Inputs inputs;
    const osg::Timer_t start = osg::Timer::instance()->tick();
    for (const std::string& name : options.inputs)
    {
        std::unique_ptr<PointStream> s = PointStream::open(name, error);
        if (!s)
        {
            made.remove();
            return fail(error);
        }
        inputs.points += s->size();
        inputs.streams.push_back(std::move(s));
        inputs.names.push_back(name);
    }
    const double n = static_cast<double>(inputs.points);
    TileProgress progress(mode, inputs.points);
    progress.setTotal(n * (W_BOUNDS + W_COUNT + W_SPILL + W_BUILD / parts + (parts == 1 ? W_UPPER : 0.0)));

    osg::ref_ptr<TileLayout> layout;
    std::vector<unsigned int>& own = made.own;
    std::vector<TileRecord> records;
    auto failed = [&](const std::string& message) {
        progress.finish();
        made.remove();
        if (g_interrupted) return interruptedExit();
        return fail(message);
    };

    // The fixed part: counting grid and spill buffers (about 60 MB), and one block per pass.
    MemoryBudget budget(std::max(0.1e9, options.memoryGB * 1e9 - 100e6));
    // The three passes over the input run on consecutive ranges of it at once.
    std::vector<InputRange> ranges = splitInputs(inputs.points, threads);
    unsigned int numRanges = static_cast<unsigned int>(ranges.size());
    // `use` gets each block of range r, then `last` (if any) ends the range;
    // `extras(r)` says what else the range reads.
    using Use = std::function<bool(std::size_t, const std::vector<osg::Vec3d>&, const PointAttributeBlock&, std::string&)>;
    const auto overRanges = [&](double base, double weight, const std::function<BlockExtras(std::size_t)>& extras, const Use& use,
                                const std::function<bool(std::size_t, std::string&)>& last = nullptr) {
        std::atomic<std::uint64_t> seen(0);
        return runPool(numRanges, numRanges, budget, [](std::size_t) { return 0.0; }, progress, seen, base, weight,
                       [&](std::size_t r, std::string& e) {
                           return forEachBlock(inputs, ranges[r], seen, extras(r),
                                               [&](const std::vector<osg::Vec3d>& b, const PointAttributeBlock& a, std::string& be) {
                                                   return use(r, b, a, be);
                                               },
                                               e) &&
                                  (!last || last(r, e));
                       },
                       error);
    };
    const auto positionsOnly = [](std::size_t) { return BlockExtras(); };

    // The bounds pass also surveys the stored attributes, per range and input.
    std::vector<TileBounds> rangeBounds(numRanges);
    std::vector<std::vector<AttributeSurvey>> surveys(numRanges, std::vector<AttributeSurvey>(inputs.streams.size()));
    progress.setPhase("bounds", "bounds");
    if (!overRanges(0.0, W_BOUNDS,
                    [&](std::size_t r) {
                        BlockExtras extras;
                        extras.surveys = &surveys[r];
                        return extras;
                    },
                    [&](std::size_t r, const std::vector<osg::Vec3d>& b, const PointAttributeBlock&, std::string&) {
                        rangeBounds[r].addPoints(b.data(), b.size());
                        return true;
                    }))
        return failed(error);
    TileBounds bounds;
    for (const TileBounds& b : rangeBounds) bounds.merge(b);
    if (bounds.getNumPoints() == 0) return failed("the inputs hold no points");

    TilePyramidSettings settings;
    settings.maxChunkPoints = options.chunkPoints;
    // Each input's attributes as a read of it alone gives them; the pyramid
    // carries any attribute some input has (zero for the points of the others).
    static_assert(STREAM_COLOUR == unsigned(TILE_COLOUR) && STREAM_INTENSITY == unsigned(TILE_INTENSITY) &&
                      STREAM_CLASSIFICATION == unsigned(TILE_CLASSIFICATION),
                  "the streams' attribute bits are the pyramid's");
    for (std::size_t i = 0; i < inputs.streams.size(); ++i)
    {
        AttributeSurvey all;
        for (const std::vector<AttributeSurvey>& range : surveys) all.merge(range[i]);
        inputs.streams[i]->settle(all);
        settings.attributes |= inputs.streams[i]->attributes();
    }
    layout = new TileLayout(bounds.getBox(), settings);
    made.layout = layout;
    if (!layout->isValid(error)) return failed(error);
    progress.setPhase("counting", "counting");
    std::vector<osg::ref_ptr<TileRangeCounts>> counts(numRanges);
    for (osg::ref_ptr<TileRangeCounts>& c : counts) c = new TileRangeCounts(layout.get());
    if (!overRanges(n * W_BOUNDS, W_COUNT, positionsOnly,
                    [&](std::size_t r, const std::vector<osg::Vec3d>& b, const PointAttributeBlock&, std::string& e) {
                        return counts[r]->countPoints(b.data(), b.size(), e);
                    }))
        return failed(error);
    // Units that fail only for want of memory or threads, between the passes: no progress of their own.
    const auto runEach = [&](std::size_t count, unsigned int onThreads, const std::function<void(std::size_t)>& unit) {
        std::atomic<std::uint64_t> none(0);
        return runPool(count, onThreads, budget, [](std::size_t) { return 0.0; }, progress, none, n * (W_BOUNDS + W_COUNT), 0.0,
                [&](std::size_t i, std::string&) {
                    unit(i);
                    return true;
                },
                error);
    };
    // The ranges' counts added up in slices of the grid, on all threads.
    const std::size_t cells = layout->getNumCells(), slices = std::min<std::size_t>(threads, 64);
    if (!runEach(slices, threads, [&](std::size_t i) { layout->addCounts(counts, cells * i / slices, cells * (i + 1) / slices); }))
        return failed(error);
    layout->makeChunks();
    own = layout->getPartChunks(part, parts);
    if (!runEach(numRanges, numRanges, [&](std::size_t r) { counts[r]->summarise(); })) return failed(error);

    progress.setPhase("distributing into " + std::to_string(layout->getNumChunks()) + " chunks", "distributing");
    // The inputs, the chunk files (at least one, whatever the number of
    // chunks), one a thread for the tile it writes, and a few for the
    // toolkit: ask for as many as the system allows.
    struct rlimit files;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max)
    {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const std::size_t filesNeeded = inputs.names.size() + 1 + threads + 32;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && filesNeeded > files.rlim_cur)
    {
        const std::string need = std::to_string(filesNeeded) + " open files (" + std::to_string(inputs.names.size()) + " inputs, " +
                                 std::to_string(threads) + " threads) where " + std::to_string(files.rlim_cur) + " are allowed here: ";
        // Only the advice that lowers the need below the limit.
        if (inputs.names.size() + 1 + 32 >= files.rlim_cur)
            return failed(need + "join the inputs into fewer files or raise the limit (ulimit -n)");
        return failed(need + "use fewer --threads or raise the limit (ulimit -n)");
    }
    // Writers on several threads wait for each other on a shared file: a
    // few files a thread, as far as the limit leaves room.
    std::size_t spillFiles = std::min<std::size_t>({SPILL_FILES_PER_THREAD * threads, MAX_SPILL_FILES, std::max<std::size_t>(1, own.size())});
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
        spillFiles = std::max<std::size_t>(1, std::min<std::size_t>(spillFiles, files.rlim_cur - filesNeeded + 1));
    osg::ref_ptr<TileSpill> spill = new TileSpill(layout.get(), own);
    if (own.empty()) spill = nullptr;
    {
        // A writer buffers at least 64 points a chunk: with many chunks the
        // ranges are joined into fewer, so that all buffers stay within SPILL_BYTES.
        const std::size_t smallest = 64 * tilePointBytes(settings.attributes);
        const std::size_t writers = std::max<std::size_t>(1, std::min<std::size_t>(numRanges, SPILL_BYTES / (smallest * std::max<std::size_t>(1, own.size()))));
        std::vector<InputRange> joined;
        std::vector<osg::ref_ptr<TileRangeCounts>> joinedCounts;
        for (std::size_t w = 0; w < writers; ++w)
        {
            const std::size_t first = numRanges * w / writers, end = numRanges * (w + 1) / writers;
            joined.push_back(InputRange{ranges[first].first, ranges[end - 1].end});
            joinedCounts.push_back(counts[first]);
            for (std::size_t r = first + 1; r < end; ++r) counts[first]->append(*counts[r]);
        }
        ranges.swap(joined);
        counts.swap(joinedCounts);
        numRanges = static_cast<unsigned int>(ranges.size());
    }
    if (spill && (!spill->open(dir, error, static_cast<unsigned int>(spillFiles)) || !spill->planRanges(counts, error)))
        return failed(error);
    counts.clear();
    if (spill)
    {
        std::vector<std::unique_ptr<TileSpillWriter>> writers(numRanges);
        for (unsigned int r = 0; r < numRanges; ++r) writers[r].reset(new TileSpillWriter(spill.get(), r));
        const auto withAttributes = [&](std::size_t) {
            BlockExtras extras;
            extras.attributes = settings.attributes != 0;
            return extras;
        };
        if (!overRanges(n * (W_BOUNDS + W_COUNT), W_SPILL, withAttributes,
                        [&](std::size_t r, const std::vector<osg::Vec3d>& b, const PointAttributeBlock& a, std::string& e) {
                            TileAttributeBlock block;
                            if (!a.colours.empty()) block.colours = a.colours.data();
                            if (!a.intensities.empty()) block.intensities = a.intensities.data();
                            if (!a.classifications.empty()) block.classifications = a.classifications.data();
                            return writers[r]->addPoints(b.data(), b.size(), e, block);
                        },
                        [&](std::size_t r, std::string& e) { return writers[r]->finish(e); }) ||
            !spill->finish(error))
            return failed(error);
    }
    // Whole inputs are not needed any more.
    inputs.streams.clear();

    // Largest chunks first, so that no big one is left for the end.
    std::stable_sort(own.begin(), own.end(), [&](unsigned int a, unsigned int b) {
        return layout->getChunk(a).numPoints > layout->getChunk(b).numPoints;
    });
    const unsigned int builders = threads;
    records.resize(own.size());
    std::atomic<std::uint64_t> built(0);
    progress.setPhase("building " + std::to_string(own.size()) + " tiles on " + std::to_string(builders) + " threads", "chunk tiles");
    const auto chunkCost = [&](std::size_t i) { return BUILD_BYTES_PER_POINT * static_cast<double>(layout->getChunk(own[i]).numPoints); };
    if (!runPool(own.size(), builders, budget, chunkCost, progress, built, n * (W_BOUNDS + W_COUNT + W_SPILL), W_BUILD,
                 [&](std::size_t i, std::string& e) {
                     // Once the tile is written its points are there: their spill space goes back at once.
                     const bool ok = buildChunkTile(*spill, own[i], dir, records[i], e) && spill->releaseChunk(own[i], e);
                     built += layout->getChunk(own[i]).numPoints;
                     return ok;
                 },
                 error))
        return failed(error);
    spill = nullptr;

    TileManifest manifest;
    manifest.settings = settings;
    manifest.corner = layout->getCorner();
    manifest.edge = layout->getEdge();
    manifest.inputPoints = inputs.points;
    manifest.part = part;
    manifest.numParts = parts;
    manifest.chunks = records;
    if (parts > 1)
    {
        // Parts run at once: another may make the directory between a look and
        // this call, which then reports nothing made. Only its absence fails.
        std::error_code code;
        fs::create_directories(dir + "/parts", code);
        if (!fs::is_directory(dir + "/parts"))
            return failed(dir + "/parts: cannot create" + (code ? ": " + code.message() : std::string()));
        if (!writeTileManifest(manifestPath(dir, part, parts), manifest, error)) return failed(error);
        progress.finish();
        if (!options.quiet)
            std::printf("part       %u/%u: %zu of %u chunks built (%s); when every part is done: yarlo-cluster tile --merge %s\n",
                        part + 1, parts, own.size(), layout->getNumChunks(),
                        formatSeconds(osg::Timer::instance()->delta_s(start, osg::Timer::instance()->tick())).c_str(), dir.c_str());
        return 0;
    }
    if (!finishPyramid(dir, manifest, records, threads, budget, progress, n * (W_BOUNDS + W_COUNT + W_SPILL + W_BUILD), false, error))
        return failed(error);
    progress.finish();
    if (!options.quiet)
    {
        for (std::size_t i = 0; i < inputs.names.size(); ++i) std::printf("input      %s\n", inputs.names[i].c_str());
        printPyramid(dir, manifest, records, osg::Timer::instance()->delta_s(start, osg::Timer::instance()->tick()),
                     progress.phaseTimes());
    }
    return 0;
}

} // namespace

int runTile(const TileOptions& options)
{
    catchInterrupts();
    OwnOutput made;
    try
    {
        return runTileOn(options, made);
    }
    catch (const std::bad_alloc&)
    {
        // The threads have all been joined by now: what they wrote can go.
        made.remove();
        return fail("out of memory");
    }
}

int runTileInfo(const std::string& file)
{
    osg::ref_ptr<osg::Node> root;
    std::string error;
    if (!readPyramidRoot(file, root, error)) return fail(error);
    TilePyramidSummary summary;
    if (!readTilePyramidSummary(*root, summary)) return fail(file + ": not the root of a tile pyramid");
    std::printf("pyramid    %s\n", file.c_str());
    std::printf("tiles      %llu\n", static_cast<unsigned long long>(summary.numTiles));
    std::printf("levels     %u\n", summary.numLevels);
    std::printf("points     %llu\n", static_cast<unsigned long long>(summary.numPoints));
    std::printf("origin     %.3f %.3f %.3f\n", summary.origin.x(), summary.origin.y(), summary.origin.z());
    if (summary.box.valid())
        std::printf("box        (%.3f, %.3f, %.3f) to (%.3f, %.3f, %.3f)\n", summary.box.xMin(), summary.box.yMin(), summary.box.zMin(),
                    summary.box.xMax(), summary.box.yMax(), summary.box.zMax());
    return 0;
}

} // namespace yarlo_tool
