// Opens a file as a scene with osgDB::readNodeFile, as an application does,
// and prints what that cost on one line of "name value" pairs:
//   base_MB     resident before the open (the toolkit's libraries, no plug-in)
//   open_s      the first open, plug-in loading included
//   rss_MB      resident with the scene held
//   peak_MB     the process's peak resident during the open
//   released_MB resident once the scene is released
//   heap_MB     of that, what the allocator holds from the system in its heaps
//   free_MB     of the heaps, what is free, resident or not (a trim hands its
//               pages back but keeps the heap's address range)
//   mapped_MB   what it holds in blocks mapped one by one (given back on free)
//   trimmed_MB  resident after malloc_trim(0) gave free heap back
//   trim_s      what that malloc_trim(0) took
//   repeat_s    with REPEAT > 0: the median of REPEAT further opens in this
//               process (plug-in loaded, heap warm), as the pager opens tiles
//   final_MB    with REPEAT > 0: resident once the last of them is released
// It links only the toolkit, so OSG_LIBRARY_PATH and LD_LIBRARY_PATH choose
// whose plug-in and library read the file.
//   flat_open FILE [REPEAT]
#include <osg/Node>
#include <osg/Notify>
#include <osgDB/ReadFile>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <malloc.h>

namespace {

/// A figure of /proc/self/status in MB (it is given in kB), -1 if missing.
double statusMB(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(status, line))
    {
        if (line.compare(0, n, key) == 0) return std::atof(line.c_str() + n) / 1000.0;
    }
    return -1.0;
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Opens `file`; false, with the reason on stderr, when nothing was read.
bool open(const std::string& file, osg::ref_ptr<osg::Node>& node)
{
    node = osgDB::readRefNodeFile(file);
    if (!node) std::fprintf(stderr, "flat_open: %s: no scene read\n", file.c_str());
    return node.valid();
}

} // namespace

int main(int argc, char** argv)
{
    char* end = 0;
    const long repeat = argc > 2 ? std::strtol(argv[2], &end, 10) : 0;
    if (argc < 2 || argc > 3 || (argc > 2 && (*end != '\0' || repeat < 0 || repeat > 100000)))
    {
        std::fprintf(stderr, "usage: flat_open FILE [REPEAT]   (REPEAT from 0 to 100000)\n");
        return 2;
    }
    const std::string file = argv[1];
    osg::setNotifyLevel(osg::WARN);

    const double base = statusMB("VmRSS:");
    osg::ref_ptr<osg::Node> node;
    const auto start = std::chrono::steady_clock::now();
    if (!open(file, node)) return 1;
    const double first = secondsSince(start);
    const double rss = statusMB("VmRSS:"), peak = statusMB("VmHWM:");
    node = 0;
    const double released = statusMB("VmRSS:");
    const struct mallinfo2 heap = mallinfo2();
    const auto trimming = std::chrono::steady_clock::now();
    malloc_trim(0);
    const double trimSeconds = secondsSince(trimming);
    const double trimmed = statusMB("VmRSS:");

    std::vector<double> times;
    for (long i = 0; i < repeat; ++i)
    {
        const auto again = std::chrono::steady_clock::now();
        if (!open(file, node)) return 1;
        times.push_back(secondsSince(again));
        node = 0;
    }
    std::printf("base_MB %.1f open_s %.4f rss_MB %.1f peak_MB %.1f released_MB %.1f heap_MB %.1f free_MB %.1f "
                "mapped_MB %.1f trimmed_MB %.1f trim_s %.4f",
                base, first, rss, peak, released, double(heap.arena) / 1e6, double(heap.fordblks) / 1e6,
                double(heap.hblkhd) / 1e6, trimmed, trimSeconds);
    if (!times.empty())
    {
        std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
        std::printf(" repeat_s %.6f final_MB %.1f", times[times.size() / 2], statusMB("VmRSS:"));
    }
    std::printf("\n");
    return 0;
}
