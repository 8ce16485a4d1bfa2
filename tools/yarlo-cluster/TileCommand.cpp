// yarlo-cluster tile: any number of point sets into one paged tile pyramid,
// with the library's work units run on the tool's own threads.
#include "Commands.h"
#include "PointStream.h"
#include "Progress.h"

#include <yarlo/multiresolution/TilePyramid>

#include <osgDB/ReadFile>
#include <osgDB/Registry>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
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

/// Memory one chunk build takes per point: the M-tree walk's compact copy
/// (64 bytes), then its links and the tile's encoding, and the vertices
/// (67 measured on a 2,000,000-point chunk, rounded up). Binary tiles are
/// encoded from the copy without clusters, which would take 800; the tool
/// never turns osg::INFO on, the one case that builds them.
const double BUILD_BYTES_PER_POINT = 100.0;

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void onInterrupt(int signal)
{
    // A second interrupt ends the run at once; the pyramid has no root then either.
    if (g_interrupted) ::_exit(128 + signal);
    g_interrupted = signal;
}

void catchInterrupts()
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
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

/// One range of the inputs in blocks; `use` gets each block, `seen` counts the points.
template<typename Use>
bool forEachBlock(const Inputs& inputs, const InputRange& range, std::atomic<std::uint64_t>& seen, Use use, std::string& error)
{
    std::vector<osg::Vec3d> block;
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < inputs.streams.size(); at += inputs.streams[i]->size(), ++i)
    {
        const std::uint64_t from = std::max(range.first, at), to = std::min(range.end, at + inputs.streams[i]->size());
        if (from >= to) continue;
        PointRangeReader reader(*inputs.streams[i], from - at, to - at);
        while (true)
        {
            if (g_interrupted) return false;
            if (!reader.next(block, BLOCK_POINTS, error)) return false;
            if (block.empty()) break;
            if (!use(block, error))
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
/// interrupt. The main thread keeps the display going.
template<typename Work, typename Cost>
bool runPool(std::size_t count, unsigned int threads, MemoryBudget& budget, Cost cost, TileProgress& progress,
             const std::atomic<std::uint64_t>& done, double base, double weight, Work work, std::string& error)
{
    std::atomic<std::size_t> next(0);
    // The failure of the first unit in order is the one told, whatever the
    // threads' timing: units before a failed one still run, those after it stop.
    std::atomic<std::size_t> failedUnit(count);
    std::mutex errorLock;
    std::vector<std::thread> pool;
    unsigned int running = 0;
    std::mutex runningLock;
    std::condition_variable ended;
    for (unsigned int t = 0; t < std::max(1u, threads); ++t)
    {
        ++running;
        pool.emplace_back([&]() {
            std::string mine;
            while (!g_interrupted)
            {
                const std::size_t i = next++;
                if (i >= count || i > failedUnit) break;
                const double bytes = cost(i);
                budget.acquire(bytes);
                const bool ok = i > failedUnit || g_interrupted || work(i, mine);
                budget.release(bytes);
                if (!ok)
                {
                    std::lock_guard<std::mutex> hold(errorLock);
                    if (i < failedUnit)
                    {
                        failedUnit = i;
                        error = mine;
                    }
                }
            }
            std::lock_guard<std::mutex> hold(runningLock);
            if (--running == 0) ended.notify_all();
        });
    }
    // The display is redrawn while the units run; the last one to end wakes the
    // main thread at once (the passes are short: a polling step would show).
    {
        std::unique_lock<std::mutex> hold(runningLock);
        while (!ended.wait_for(hold, std::chrono::milliseconds(50), [&]() { return running == 0; }))
        {
            hold.unlock();
            progress.show(base + weight * static_cast<double>(done.load()));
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

/// Removes what a failed or interrupted run made, so that nothing looks like a pyramid.
/// `whole`: the run owns everything in `dir` (it was empty or new); `created`: it made `dir`.
void removeOwnOutput(const std::string& dir, bool whole, bool created, const std::vector<unsigned int>& ownChunks,
                     const TileLayout* layout)
{
    std::error_code code;
    if (whole)
    {
        if (created) fs::remove_all(dir, code);
        else
            for (const char* name : {"tiles", "samples", "parts", "root.osgb"}) fs::remove_all(dir + "/" + name, code);
        return;
    }
    if (!layout) return;
    for (unsigned int c : ownChunks)
    {
        const std::string name = layout->getChunk(c).key.name();
        for (const char* ext : {"cluster", "clusterb"}) fs::remove(dir + "/tiles/" + name + "." + ext, code);
        fs::remove(dir + "/samples/" + name + ".samples", code);
    }
}

int interruptedExit()
{
    std::fflush(stdout);
    std::fprintf(stderr, "\nyarlo-cluster: interrupted; the pyramid was not finished and its files were removed\n");
    return 128 + static_cast<int>(g_interrupted);
}

} // namespace

int runTile(const TileOptions& options)
{
    catchInterrupts();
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
        std::vector<char> seen(first.numParts, 0);
        std::vector<TileRecord> chunks;
        for (const TileManifest& m : parts)
        {
            if (m.numParts != first.numParts || m.inputPoints != first.inputPoints || m.edge != first.edge ||
                m.corner != first.corner || m.settings.maxChunkPoints != first.settings.maxChunkPoints ||
                m.settings.tileExtension != first.settings.tileExtension)
                return fail(mdir + ": the parts were made from different inputs or settings");
            if (seen[m.part]) return fail(mdir + ": part " + std::to_string(m.part + 1) + " is there twice");
            seen[m.part] = 1;
            chunks.insert(chunks.end(), m.chunks.begin(), m.chunks.end());
        }
        for (unsigned int p = 0; p < first.numParts; ++p)
            if (!seen[p])
                return fail(mdir + ": part " + std::to_string(p + 1) + " of " + std::to_string(first.numParts) +
                            " is missing (tile --part " + std::to_string(p + 1) + "/" + std::to_string(first.numParts) + ")");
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
    if (!options.part.empty())
    {
        unsigned int i = 0, k = 0;
        char extra = 0;
        if (std::sscanf(options.part.c_str(), "%u/%u%c", &i, &k, &extra) != 2 || k == 0 || i == 0 || i > k)
            return fail("--part " + options.part + ": expected I/K with 1 <= I <= K");
        part = i - 1;
        parts = k;
    }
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
    // A whole run found the directory new or empty: everything in it is its own.
    const bool whole = options.part.empty();

    Inputs inputs;
    const osg::Timer_t start = osg::Timer::instance()->tick();
    for (const std::string& name : options.inputs)
    {
        std::unique_ptr<PointStream> s = PointStream::open(name, error);
        if (!s)
        {
            removeOwnOutput(dir, whole, created, {}, nullptr);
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
    std::vector<unsigned int> own;
    std::vector<TileRecord> records;
    auto failed = [&](const std::string& message) {
        progress.finish();
        removeOwnOutput(dir, whole, created, own, layout.get());
        if (g_interrupted) return interruptedExit();
        return fail(message);
    };

    // The fixed part: counting grid and spill buffers (about 60 MB), and one block per pass.
    MemoryBudget budget(std::max(0.1e9, options.memoryGB * 1e9 - 100e6));
    // The three passes over the input run on consecutive ranges of it at once.
    std::vector<InputRange> ranges = splitInputs(inputs.points, threads);
    unsigned int numRanges = static_cast<unsigned int>(ranges.size());
    // `use` gets each block of range r, then `last` (if any) ends the range.
    const auto overRanges = [&](double base, double weight,
                                const std::function<bool(std::size_t, const std::vector<osg::Vec3d>&, std::string&)>& use,
                                const std::function<bool(std::size_t, std::string&)>& last = nullptr) {
        std::atomic<std::uint64_t> seen(0);
        return runPool(numRanges, numRanges, budget, [](std::size_t) { return 0.0; }, progress, seen, base, weight,
                       [&](std::size_t r, std::string& e) {
                           return forEachBlock(inputs, ranges[r], seen,
                                               [&](const std::vector<osg::Vec3d>& b, std::string& be) { return use(r, b, be); }, e) &&
                                  (!last || last(r, e));
                       },
                       error);
    };

    std::vector<TileBounds> rangeBounds(numRanges);
    progress.setPhase("bounds", "bounds");
    if (!overRanges(0.0, W_BOUNDS, [&](std::size_t r, const std::vector<osg::Vec3d>& b, std::string&) {
            rangeBounds[r].addPoints(b.data(), b.size());
            return true;
        }))
        return failed(error);
    TileBounds bounds;
    for (const TileBounds& b : rangeBounds) bounds.merge(b);
    if (bounds.getNumPoints() == 0) return failed("the inputs hold no points");

    TilePyramidSettings settings;
    settings.maxChunkPoints = options.chunkPoints;
    layout = new TileLayout(bounds.getBox(), settings);
    if (!layout->isValid(error)) return failed(error);
    progress.setPhase("counting", "counting");
    std::vector<osg::ref_ptr<TileRangeCounts>> counts(numRanges);
    for (osg::ref_ptr<TileRangeCounts>& c : counts) c = new TileRangeCounts(layout.get());
    if (!overRanges(n * W_BOUNDS, W_COUNT, [&](std::size_t r, const std::vector<osg::Vec3d>& b, std::string& e) {
            return counts[r]->countPoints(b.data(), b.size(), e);
        }))
        return failed(error);
    // Units that cannot fail, between the passes: no progress of their own.
    const auto runEach = [&](std::size_t count, unsigned int onThreads, const std::function<void(std::size_t)>& unit) {
        std::atomic<std::uint64_t> none(0);
        runPool(count, onThreads, budget, [](std::size_t) { return 0.0; }, progress, none, n * (W_BOUNDS + W_COUNT), 0.0,
                [&](std::size_t i, std::string&) {
                    unit(i);
                    return true;
                },
                error);
    };
    // The ranges' counts added up in slices of the grid, on all threads.
    const std::size_t cells = layout->getNumCells(), slices = std::min<std::size_t>(threads, 64);
    runEach(slices, threads, [&](std::size_t i) { layout->addCounts(counts, cells * i / slices, cells * (i + 1) / slices); });
    layout->makeChunks();
    own = layout->getPartChunks(part, parts);
    runEach(numRanges, numRanges, [&](std::size_t r) { counts[r]->summarise(); });

    progress.setPhase("distributing into " + std::to_string(layout->getNumChunks()) + " chunks", "distributing");
    // One open file per chunk of this part: ask for as many as the system allows.
    struct rlimit files;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max)
    {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && own.size() + 64 > files.rlim_cur)
        return failed(std::to_string(own.size()) + " chunks need more open files than the " + std::to_string(files.rlim_cur) +
                      " allowed here: split the run with --part (each part opens only its own chunks) or raise --chunk-points");
    osg::ref_ptr<TileSpill> spill = new TileSpill(layout.get(), own);
    if (own.empty()) spill = nullptr;
    {
        // A writer buffers at least 768 bytes a chunk: with many chunks the
        // ranges are joined into fewer, so that all buffers stay within SPILL_BYTES.
        const std::size_t writers = std::max<std::size_t>(1, std::min<std::size_t>(numRanges, SPILL_BYTES / (768 * std::max<std::size_t>(1, own.size()))));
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
    if (spill && (!spill->open(dir, error) || !spill->planRanges(counts, error))) return failed(error);
    counts.clear();
    if (spill)
    {
        std::vector<std::unique_ptr<TileSpillWriter>> writers(numRanges);
        for (unsigned int r = 0; r < numRanges; ++r) writers[r].reset(new TileSpillWriter(spill.get(), r));
        if (!overRanges(n * (W_BOUNDS + W_COUNT), W_SPILL,
                        [&](std::size_t r, const std::vector<osg::Vec3d>& b, std::string& e) { return writers[r]->addPoints(b.data(), b.size(), e); },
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
                     const bool ok = buildChunkTile(*spill, own[i], dir, records[i], e);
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

int runTileInfo(const std::string& file)
{
    osg::ref_ptr<osg::Node> root = osgDB::readRefNodeFile(file);
    if (!root) return fail(file + ": cannot read the root scene");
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
