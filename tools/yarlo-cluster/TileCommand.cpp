// yarlo-cluster tile: any number of point sets into one paged tile pyramid,
// with the library's work units run on the tool's own threads.
#include "Commands.h"
#include "PointStream.h"
#include "Progress.h"
#include "SafeFile.h"

#include <yarlo/multiresolution/TilePyramid>
#include <yarlo/multiresolution/TilePyramidBuild>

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
        void setPoints(std::uint64_t points) { _points = points; }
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

/// The library's units on a pool of the tool's threads, each unit once its
/// cost fits the budget; the main thread keeps the display going. When the
/// system has no room for more threads the pool runs on those it could
/// start, and fails only with none.
bool runPool(const TileTasks& tasks, TileProgress& progress, std::string& error)
{
    const std::size_t count = tasks.size();
    const unsigned int threads = std::max(1u, tasks.getConcurrency());
    MemoryBudget budget(tasks.getBudget());
    std::atomic<std::size_t> next(0);
    // Guards `ended`; every thread that started counts itself out under it.
    std::mutex lock;
    std::condition_variable changed;
    std::size_t ended = 0;
    TestHooks& hooks = testHooks();
    const auto runUnits = [&]() {
        while (!g_interrupted)
        {
            const std::size_t i = next++;
            if (i >= count || tasks.isStopped(i)) break;
            const double bytes = tasks.getCost(i);
            budget.acquire(bytes);
            if (hooks.badAllocUnit >= 0 && hooks.unitsStarted++ == hooks.badAllocUnit) tasks.fail(i, "out of memory");
            else tasks.run(i);
            budget.release(bytes);
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            ++ended;
        }
        changed.notify_all();
    };
    std::vector<std::thread> pool;
    pool.reserve(threads);
    std::string startFailure;
    for (unsigned int t = 0; t < threads; ++t)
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
                if (!g_interrupted) progress.show(tasks.getDone());
            }
            catch (const std::bad_alloc&) {}
            hold.lock();
        }
    }
    for (std::thread& t : pool) t.join();
    return true;
}

class PoolRunner : public TileTaskRunner
{
    public:
        explicit PoolRunner(TileProgress& progress): _progress(progress) {}

        bool run(const TileTasks& tasks, std::string& error) override { return runPool(tasks, _progress, error); }

    private:
        TileProgress& _progress;
};

/// What the bounds pass's ranges of one input learn of its stored attributes, added up.
struct SurveyTotal
{
    std::mutex lock;
    AttributeSurvey survey;

    void add(const AttributeSurvey& range)
    {
        std::lock_guard<std::mutex> hold(lock);
        survey.merge(range);
    }
};

/// One range of an input file for a pass; in the bounds pass its survey of
/// what the file stores goes to `total` once the range is read.
class StreamRangeReader : public TilePointReader
{
    public:
        StreamRangeReader(const PointStream& stream, std::uint64_t first, std::uint64_t end, TilePass pass, SurveyTotal& total):
            _reader(stream, first, end), _pass(pass), _total(total) {}

        bool next(std::vector<osg::Vec3d>& points, std::size_t max, TileAttributeBlock& attributes, std::string& error) override
        {
            const bool bounds = _pass == TILE_PASS_BOUNDS;
            if (!_reader.next(points, max, error, _pass == TILE_PASS_SPILL ? &_attributes : nullptr, bounds ? &_survey : nullptr))
                return false;
            if (points.empty())
            {
                _reader.releaseRead();
                if (bounds) _total.add(_survey);
                return true;
            }
            if (!_attributes.colours.empty()) attributes.colours = _attributes.colours.data();
            if (!_attributes.intensities.empty()) attributes.intensities = _attributes.intensities.data();
            if (!_attributes.classifications.empty()) attributes.classifications = _attributes.classifications.data();
            return true;
        }

    private:
        PointRangeReader _reader;
        TilePass _pass;
        PointAttributeBlock _attributes;
        AttributeSurvey _survey;
        SurveyTotal& _total;
};

static_assert(STREAM_COLOUR == unsigned(TILE_COLOUR) && STREAM_INTENSITY == unsigned(TILE_INTENSITY) &&
                  STREAM_CLASSIFICATION == unsigned(TILE_CLASSIFICATION),
              "the attribute bits of the streams are those of the pyramid");

/// One input file for the build. A streamed file learns its attributes from
/// what the bounds pass reads of it, each range's survey added up here.
class StreamSource : public TilePointSource
{
    public:
        StreamSource(std::unique_ptr<PointStream> stream, const std::string& name):
            _stream(std::move(stream)), _name(name), _size(_stream->size()) {}

        std::string getName() const override { return _name; }
        std::uint64_t size() const override { return _size; }
        std::unique_ptr<TilePointReader> openRange(std::size_t, std::uint64_t first, std::uint64_t end, TilePass pass, std::string&) override
        {
            return std::unique_ptr<TilePointReader>(new StreamRangeReader(*_stream, first, end, pass, _total));
        }
        unsigned int settleAttributes() override
        {
            // Each input's attributes as a read of it alone gives them.
            _stream->settle(_total.survey);
            return _stream->attributes();
        }
        /// Whole inputs are not needed any more.
        void close() override { _stream.reset(); }

    private:
        std::unique_ptr<PointStream> _stream;
        std::string _name;
        std::uint64_t _size;
        SurveyTotal _total;
};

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

void printPyramid(const std::string& dir, const TileManifest& layout, double seconds, const std::string& phases)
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
                static_cast<unsigned long long>(tiles), layout.chunks.size(), layout.settings.maxChunkPoints,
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
    const TilePyramidBuild* build = nullptr;  ///< a part's chunks, once laid out

    void remove() const
    {
        if (!active) return;
        std::error_code code;
        if (whole)
        {
            if (created) fs::remove_all(dir, code);
            else removeTilePyramidFiles(dir);
            return;
        }
        if (build && build->getLayout()) removeTileChunkFiles(dir, *build->getLayout(), build->getOwnChunks());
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

unsigned int threadsOf(const TileOptions& options)
{
    return options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
}

/// The display follows the build's steps.
void followPhases(TilePyramidBuild& build, TileProgress& progress)
{
    build.interrupted = []() { return g_interrupted.load() != 0; };
    build.onPhase = [&](const std::string& description, const std::string& shortName) {
        progress.setTotal(build.getTotal());
        // A merge learns the input's size from the parts.
        if (build.getManifest().inputPoints) progress.setPoints(build.getManifest().inputPoints);
        progress.setPhase(description, shortName);
    };
}

int runMerge(const TileOptions& options, ProgressMode mode)
{
    const std::string& mdir = options.merge;
    TileProgress progress(mode, 0);
    PoolRunner runner(progress);
    TilePyramidBuildOptions buildOptions;
    buildOptions.threads = threadsOf(options);
    buildOptions.memoryBytes = options.memoryGB * 1e9;
    TilePyramidBuild build(runner, buildOptions);
    followPhases(build, progress);
    std::string error;
    if (!build.merge(mdir, error))
    {
        progress.finish();
        if (g_interrupted) return interruptedExit();
        const TileMergeFault& fault = build.getMergeFault();
        const std::string again = std::to_string(fault.part + 1) + "/" + std::to_string(fault.numParts);
        switch (fault.kind)
        {
            case TileMergeFault::NO_PARTS: return fail(error + " (run tile --part I/K first)");
            case TileMergeFault::MISSING_PART: return fail(error + " (tile --part " + again + ")");
            case TileMergeFault::DAMAGED_PART:
                return fail(error + " (remove " + getTileManifestPath(mdir, fault.part, fault.numParts) + " and run tile --part " + again +
                            " again)");
            default: return fail(error);
        }
    }
    progress.finish();
    if (!options.quiet) printPyramid(mdir, build.getManifest(), progress.elapsed(), progress.phaseTimes());
    return 0;
}

/// The output directory: new or empty, or, for a part, without this part.
int claimOutput(const TileOptions& options, unsigned int part, unsigned int parts, OwnOutput& made)
{
    const std::string& dir = options.output;
    struct stat st;
    bool created = false;
    if (::stat(dir.c_str(), &st) == 0)
    {
        if (!S_ISDIR(st.st_mode)) return fail(dir + ": exists and is not a directory");
        if (options.part.empty() && !isEmptyDirectory(dir))
            return fail(dir + ": exists and is not empty; tile does not write over an existing pyramid (remove it or choose a new directory)");
        if (::stat(getTilePyramidRootPath(dir).c_str(), &st) == 0) return fail(dir + ": holds a finished pyramid already");
        if (::stat(getTileManifestPath(dir, part, parts).c_str(), &st) == 0)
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
    return 0;
}

/// The inputs, the chunk files (at least one, whatever the number of chunks),
/// one a thread for the tile it writes, and a few for the toolkit: asks for
/// as many as the system allows. Empty, with `spillFiles` the room left for
/// chunk files (0: no limit), or why the limit is too low.
std::string checkOpenFiles(std::size_t numInputs, unsigned int threads, unsigned int& spillFiles)
{
    struct rlimit files;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max)
    {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    spillFiles = 0;
    const std::size_t filesNeeded = numInputs + 1 + threads + 32;
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return "";
    if (filesNeeded > files.rlim_cur)
    {
        const std::string need = std::to_string(filesNeeded) + " open files (" + std::to_string(numInputs) + " inputs, " +
                                 std::to_string(threads) + " threads) where " + std::to_string(files.rlim_cur) + " are allowed here: ";
        // Only the advice that lowers the need below the limit.
        if (numInputs + 1 + 32 >= files.rlim_cur) return need + "join the inputs into fewer files or raise the limit (ulimit -n)";
        return need + "use fewer --threads or raise the limit (ulimit -n)";
    }
    if (files.rlim_cur != RLIM_INFINITY)
        spillFiles = static_cast<unsigned int>(std::min<rlim_t>(files.rlim_cur - filesNeeded + 1, std::numeric_limits<unsigned int>::max()));
    return "";
}

int runTileOn(const TileOptions& options, OwnOutput& made)
{
    std::string error;
    const unsigned int threads = threadsOf(options);
    const std::string& dir = options.output;
    const ProgressMode mode = detectProgressMode(options.quiet);
    // Writing from several threads must not be the first use of the registry's plug-ins.
    osgDB::Registry::instance()->getReaderWriterForExtension("osgb");
    osgDB::Registry::instance()->getReaderWriterForExtension("cluster");
    if (!options.merge.empty()) return runMerge(options, mode);

    unsigned int part = 0, parts = 1;
    if (!options.part.empty() && !parsePart(options.part, part, parts))
        return fail("--part " + options.part + ": expected I/K with 1 <= I <= K");
    if (const int status = claimOutput(options, part, parts, made)) return status;

    std::vector<std::unique_ptr<StreamSource>> sources;
    std::vector<TilePointSource*> inputs;
    std::uint64_t points = 0;
    const osg::Timer_t start = osg::Timer::instance()->tick();
    for (const std::string& name : options.inputs)
    {
        std::unique_ptr<PointStream> s = PointStream::open(name, error);
        if (!s)
        {
            made.remove();
            return fail(error);
        }
        points += s->size();
        sources.emplace_back(new StreamSource(std::move(s), name));
        inputs.push_back(sources.back().get());
    }
    TileProgress progress(mode, points);
    const auto failed = [&](const std::string& message) {
        progress.finish();
        made.remove();
        if (g_interrupted) return interruptedExit();
        return fail(message);
    };
    TilePyramidBuildOptions buildOptions;
    buildOptions.settings.maxChunkPoints = options.chunkPoints;
    buildOptions.threads = threads;
    buildOptions.memoryBytes = options.memoryGB * 1e9;
    buildOptions.part = part;
    buildOptions.numParts = parts;
    error = checkOpenFiles(inputs.size(), threads, buildOptions.maxSpillFiles);
    if (!error.empty()) return failed(error);
    PoolRunner runner(progress);
    TilePyramidBuild build(runner, buildOptions);
    made.build = &build;
    followPhases(build, progress);
    if (!build.build(inputs, dir, error)) return failed(error);
    progress.finish();
    const TileManifest& manifest = build.getManifest();
    if (parts > 1)
    {
        if (!options.quiet)
            std::printf("part       %u/%u: %zu of %u chunks built (%s); when every part is done: yarlo-cluster tile --merge %s\n",
                        part + 1, parts, build.getOwnChunks().size(), build.getLayout()->getNumChunks(),
                        formatSeconds(osg::Timer::instance()->delta_s(start, osg::Timer::instance()->tick())).c_str(), dir.c_str());
        return 0;
    }
    if (!options.quiet)
    {
        for (const std::string& name : options.inputs) std::printf("input      %s\n", name.c_str());
        printPyramid(dir, manifest, osg::Timer::instance()->delta_s(start, osg::Timer::instance()->tick()), progress.phaseTimes());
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
