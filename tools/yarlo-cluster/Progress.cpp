/*
 * Turns counts of finished work into a bar or plain lines on stderr. Progress::update decides
 * whether a report is worth showing, draw formats it, and finish closes the display and makes
 * later updates do nothing. Progress has no locking, so one object belongs to one thread;
 * BusyIndicator follows this by creating its Progress inside its own thread and sharing only an
 * atomic stop flag with it.
 */
#include "Progress.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace yarlo_tool {

namespace {

/// What has been done when the total is unknown ("12.3 MB", "5000 points"),
/// followed by `gap`; nothing for work measured in no unit.
std::string amountDone(std::uint64_t done, const std::string& unit, const char* gap)
{
    // BusyIndicator passes an empty unit, which leaves just the elapsed time on its line.
    if (unit.empty()) return "";
    return (unit == "bytes" ? formatBytes(done) : std::to_string(done) + " " + unit) + gap;
}

/// "120.5 MB of 1.21 GB", "5000 of 20000 points".
std::string amountOfTotal(std::uint64_t done, std::uint64_t total, const std::string& unit)
{
    if (unit == "bytes") return formatBytes(done) + " of " + formatBytes(total);
    return std::to_string(done) + " of " + std::to_string(total) + (unit.empty() ? "" : " " + unit);
}

/// How long work runs before its display shows: YARLO_CLUSTER_PROGRESS_DELAY
/// seconds when set (0 shows every phase, for scripts and tests), else the
/// mode's own.
std::chrono::steady_clock::duration displayDelay(ProgressMode mode)
{
    if (const char* text = std::getenv("YARLO_CLUSTER_PROGRESS_DELAY"))
    {
        char* end = nullptr;
        const double seconds = std::strtod(text, &end);
        // The whole text must be a number: "2s" or an empty value falls through to the mode's own
        // delay. The upper bound also shuts out infinity and keeps the cast within the clock's
        // range.
        if (end != text && *end == '\0' && seconds >= 0.0 && seconds < 1e6)
            return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }
    return mode == ProgressMode::BAR ? std::chrono::milliseconds(250) : std::chrono::milliseconds(1000);
}

} // namespace

ProgressMode detectProgressMode(bool quiet)
{
    if (quiet) return ProgressMode::QUIET;
    // Tests stderr because the display goes there, so redirecting stdout alone keeps the bar.
    return isatty(STDERR_FILENO) ? ProgressMode::BAR : ProgressMode::PLAIN;
}

// _lastDraw copies _start and therefore relies on _start being declared before it in the class.
// The first draw is governed by _drawn, not by this time.
Progress::Progress(ProgressMode mode, const std::string& label, std::uint64_t total, const std::string& unit):
    _mode(mode), _label(label), _total(total), _unit(unit),
    _start(std::chrono::steady_clock::now()), _lastDraw(_start), _delay(displayDelay(mode))
{
}

// Clears the bar also when the caller leaves early; after an explicit finish this does nothing.
Progress::~Progress()
{
    finish();
}

void Progress::update(std::uint64_t done)
{
    if (_mode == ProgressMode::QUIET || _finished) return;
    // An estimate that fell short would hold the display at 99 %: show the amount alone.
    // A few percent over counts as done; more, and the estimate was wrong.
    if (_total > 0 && done > _total + _total / 20) _total = 0;
    // With a total of 1000, a report of 1050 is shown as 1000, while 1051 has just dropped the
    // total for the rest of the run.
    if (_total > 0 && done > _total) done = _total;
    const auto now = std::chrono::steady_clock::now();
    // Work that is over at once needs no display.
    if (now - _start < _delay) return;
    if (_mode == ProgressMode::BAR)
    {
        // With a known total, the report that reaches it is drawn even within 100 ms of the last
        // one, so the full bar gets shown.
        if (_drawn && now - _lastDraw < std::chrono::milliseconds(100) && done < _total) return;
        _lastDraw = now;
        draw(done, false);
        return;
    }
    if (_total > 0)
    {
        // 500 of 2000 gives tenth 2 and a line saying 25 %; further reports print nothing until
        // 600. Tenth 10 is left out, so completion prints no line. _lastTenth starts at -1 so that
        // tenth 0 can print.
        const int tenth = static_cast<int>(done * 10 / _total);
        if (tenth == _lastTenth || tenth >= 10) return;
        _lastTenth = tenth;
    }
    else
    {
        // The first line after a second, as with a total; then every 5 s.
        if (_drawn && now - _lastDraw < std::chrono::seconds(5)) return;
        _lastDraw = now;
    }
    draw(done, false);
}

void Progress::finish()
{
    if (_finished) return;
    _finished = true;
    // Work that ended before its first draw has no bar to erase, so no control codes are sent.
    if (_mode == ProgressMode::BAR && _drawn)
    {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
    }
}

void Progress::draw(std::uint64_t done, bool)
{
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
    char line[256];
    // Pushes out buffered normal output first, so that it appears ahead of this line when both
    // streams share a terminal.
    std::fflush(stdout);
    if (_mode == ProgressMode::BAR)
    {
        const int width = 30;
        if (_total > 0)
        {
            // Capping at 1 keeps filled within the 30 cells, as the padding below needs a count
            // that is not negative. 50 of 200 gives 7.5, cut to 7 marks and 23 dashes.
            const double fraction = done >= _total ? 1.0 : static_cast<double>(done) / static_cast<double>(_total);
            const int filled = static_cast<int>(fraction * width);
            std::string bar(static_cast<size_t>(filled), '#');
            bar.append(static_cast<size_t>(width - filled), '-');
            std::snprintf(line, sizeof(line), "\r\033[K%s [%s] %3d%%  %s  %s", _label.c_str(), bar.c_str(),
                          static_cast<int>(fraction * 100.0), amountOfTotal(done, _total, _unit).c_str(),
                          formatSeconds(elapsed).c_str());
        }
        else
        {
            const std::string amount = amountDone(done, _unit, "  ");
            std::snprintf(line, sizeof(line), "\r\033[K%s %s%s", _label.c_str(), amount.c_str(), formatSeconds(elapsed).c_str());
        }
        std::fputs(line, stderr);
    }
    else
    {
        if (_total > 0)
            std::snprintf(line, sizeof(line), "%s: %s (%d%%, %s)\n", _label.c_str(), amountOfTotal(done, _total, _unit).c_str(),
                          static_cast<int>(done * 100 / _total), formatSeconds(elapsed).c_str());
        else
        {
            const std::string amount = amountDone(done, _unit, " ");
            std::snprintf(line, sizeof(line), "%s: %s(%s)\n", _label.c_str(), amount.c_str(), formatSeconds(elapsed).c_str());
        }
        std::fputs(line, stderr);
    }
    // Starts the spacing between draws in update and tells finish that a bar may need clearing.
    _drawn = true;
    std::fflush(stderr);
}

// Lives on the heap so that the thread can hold a plain pointer to it; the destructor frees it
// after the join.
struct BusyIndicator::Worker
{
    std::atomic<bool> done{false};
    std::thread thread;
};

// Quiet mode leaves the pointer null and starts no thread, which the destructor checks for.
BusyIndicator::BusyIndicator(ProgressMode mode, const std::string& label):
    _worker(mode == ProgressMode::QUIET ? nullptr : new Worker)
{
    if (!_worker) return;
    Worker* worker = _worker;
    // Captures copies of the pointer, mode and label, since the label reference may not outlive
    // the constructor.
    worker->thread = std::thread([worker, mode, label]() {
        Progress progress(mode, label, 0, "");
        for (unsigned int tick = 1; !worker->done.load(); ++tick)
        {
            // The short sleep lets the destructor's request be noticed after about 10 ms, while
            // every tenth tick updates the display, about every 100 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (tick % 10 == 0) progress.update(0);
        }
        progress.finish();
    });
}

BusyIndicator::~BusyIndicator()
{
    if (!_worker) return;
    // The order matters: the flag ends the loop, the join waits until the thread has cleared its
    // bar, and only then is the shared state freed.
    _worker->done.store(true);
    _worker->thread.join();
    delete _worker;
}

// Uses decimal units: 1500000 gives "1.5 MB".
std::string formatBytes(std::uint64_t bytes)
{
    char text[32];
    if (bytes >= 1000ull * 1000 * 1000) std::snprintf(text, sizeof(text), "%.2f GB", bytes / 1e9);
    else if (bytes >= 1000ull * 1000) std::snprintf(text, sizeof(text), "%.1f MB", bytes / 1e6);
    else if (bytes >= 1000ull) std::snprintf(text, sizeof(text), "%.0f kB", bytes / 1e3);
    else std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(bytes));
    return text;
}

// Minutes run up to two hours, so 5400 gives "90 min 00 s" and 7560 gives "2.1 h"; from three days
// on, whole days are shown.
std::string formatSeconds(double seconds)
{
    char text[32];
    if (seconds < 10) std::snprintf(text, sizeof(text), "%.2f s", seconds);
    else if (seconds < 120) std::snprintf(text, sizeof(text), "%.1f s", seconds);
    else if (seconds < 7200)
        std::snprintf(text, sizeof(text), "%d min %02d s", static_cast<int>(seconds) / 60, static_cast<int>(seconds) % 60);
    else if (seconds < 3 * 86400.0) std::snprintf(text, sizeof(text), "%.1f h", seconds / 3600);
    else std::snprintf(text, sizeof(text), "%.0f days", seconds / 86400);
    return text;
}

} // namespace yarlo_tool
