// Progress display on stderr: a redrawn bar on a terminal, an occasional
// plain line otherwise, nothing when quiet.
#ifndef YARLO_TOOLS_PROGRESS_H
#define YARLO_TOOLS_PROGRESS_H

#include <yarlo/multiresolution/ClusterBuilder>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace yarlo_tool {

enum class ProgressMode { QUIET, PLAIN, BAR };

/// BAR when stderr is a terminal, PLAIN otherwise; QUIET when asked.
ProgressMode detectProgressMode(bool quiet);

class Progress
{
    public:
        /// `total` 0 means unknown: the display shows the count alone.
        Progress(ProgressMode mode, const std::string& label, std::uint64_t total, const std::string& unit);
        ~Progress();

        /// Safe to call often: nothing is shown in the first quarter second (bar)
        /// or second (plain lines), or the seconds YARLO_CLUSTER_PROGRESS_DELAY
        /// gives; then the bar is redrawn at most ten times a second, a plain
        /// line printed at most every tenth of the way (or 5 s when the total is
        /// unknown).
        void update(std::uint64_t done);
        /// Ends the display (clears the bar); prints nothing further.
        void finish();

    private:
        void draw(std::uint64_t done, bool final);

        ProgressMode _mode;
        std::string _label;
        std::uint64_t _total;
        std::string _unit;
        std::chrono::steady_clock::time_point _start;
        std::chrono::steady_clock::time_point _lastDraw;
        std::chrono::steady_clock::duration _delay;
        int _lastTenth = -1;
        bool _finished = false;
        bool _drawn = false;
};

/// Feeds the reports of a library callback (a builder's, the cloud's) into a
/// display, made at the first report, which brings the total.
class CallbackProgress : public yarlo::multiresolution::BuildProgressCallback
{
    public:
        CallbackProgress(ProgressMode mode, const std::string& label, const std::string& unit):
            _mode(mode), _label(label), _unit(unit) {}

        void progress(std::uint64_t done, std::uint64_t total) override
        {
            if (!_display) _display.reset(new Progress(_mode, _label, total, _unit));
            _display->update(done);
        }

        void finish() { if (_display) _display->finish(); }

    private:
        ProgressMode _mode;
        std::string _label;
        std::string _unit;
        std::unique_ptr<Progress> _display;
};

/// Shows the elapsed time of work that reports nothing itself (loading a
/// tree, building the scene), from a thread of its own, until destroyed.
class BusyIndicator
{
    public:
        BusyIndicator(ProgressMode mode, const std::string& label);
        ~BusyIndicator();
        BusyIndicator(const BusyIndicator&) = delete;
        BusyIndicator& operator=(const BusyIndicator&) = delete;

    private:
        struct Worker;
        Worker* _worker;
};

/// "12.3 MB", "850 kB", "17 B".
std::string formatBytes(std::uint64_t bytes);
/// "0.42 s", "12.3 s", "3 min 05 s", "2.1 h".
std::string formatSeconds(double seconds);

} // namespace yarlo_tool

#endif
