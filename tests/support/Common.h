// Small helpers shared by the tests and the benchmarks; free of gtest.
#ifndef YARLO_TESTS_SUPPORT_COMMON_H
#define YARLO_TESTS_SUPPORT_COMMON_H

#include <osg/Notify>

#include <cstddef>
#include <cstdio>

#include <unistd.h>

namespace yarlo_test {

#if defined(__SANITIZE_THREAD__)
/// ThreadSanitizer shadows every stack page and clears every allocation it
/// hands out: a test of a million-level stack or of a huge table committed
/// lazily would take tens of gigabytes there, so such tests skip under it.
const bool kThreadSanitizer = true;
#else
const bool kThreadSanitizer = false;
#endif

/// Sets the notify level while it lives and puts the previous one back,
/// e.g. to keep a builder's report lines out of a measurement.
class ScopedNotifyLevel
{
    public:
        explicit ScopedNotifyLevel(osg::NotifySeverity level):
            _previous(osg::getNotifyLevel())
        {
            osg::setNotifyLevel(level);
        }

        ~ScopedNotifyLevel() { osg::setNotifyLevel(_previous); }

        ScopedNotifyLevel(const ScopedNotifyLevel&) = delete;
        ScopedNotifyLevel& operator=(const ScopedNotifyLevel&) = delete;

    private:
        osg::NotifySeverity _previous;
};

/// Resident bytes of this process, from /proc/self/statm (0 when unreadable).
inline std::size_t residentBytes()
{
    long pages = 0, resident = 0;
    std::FILE* file = std::fopen("/proc/self/statm", "r");
    if (!file) return 0;
    const int read = std::fscanf(file, "%ld %ld", &pages, &resident);
    std::fclose(file);
    return read == 2 ? std::size_t(resident) * std::size_t(::sysconf(_SC_PAGESIZE)) : 0;
}

} // namespace yarlo_test

#endif
