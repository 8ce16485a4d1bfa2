#include "MappedFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include <csignal>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yarlo_tool {

// ---------------------------------------------------------------------------
// The fault handler: it runs inside a signal, so it only reads atomics. The
// guards come in blocks that are never freed: the handler may walk them
// while another thread adds one.

/// One mapping the handler knows; `start` 0 while the guard is unused.
struct MappingGuard
{
    std::atomic<bool> taken{false};
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::size_t> size{0};
    std::atomic<bool> changed{false};
};

namespace {

const int kGuardsPerBlock = 64;

struct GuardBlock
{
    MappingGuard guards[kGuardsPerBlock];
    std::atomic<GuardBlock*> next{nullptr};
};

GuardBlock g_guards;
// Never goes down, so a change still shows after its MappedFile is gone.
std::atomic<unsigned long> g_changedCount{0};
struct sigaction g_previous;

/// True when `at` lies in a guarded mapping and its vanished pages now read as zeros.
bool zeroVanishedPages(std::uintptr_t at)
{
    for (GuardBlock* block = &g_guards; block; block = block->next.load())
        for (MappingGuard& m : block->guards)
        {
            const std::uintptr_t start = m.start.load();
            const std::size_t size = m.size.load();
            if (!start || at < start || at - start >= size) continue;
            // Marked first: a thread that reads the zero pages without a fault
            // of its own must find the file changed when it looks afterwards.
            if (!m.changed.exchange(true)) ++g_changedCount;
            // Zero pages in place of the vanished ones, from the faulting page on.
            const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
            const std::uintptr_t from = at & ~(page - 1);
            return ::mmap(reinterpret_cast<void*>(from), start + size - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                          -1, 0) != MAP_FAILED;
        }
    return false;
}

extern "C" void onBusError(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const bool ours = zeroVanishedPages(reinterpret_cast<std::uintptr_t>(info->si_addr));
    errno = savedErrno;
    if (ours) return;
    // Not ours: whoever handled it before, or the default end.
    if (g_previous.sa_flags & SA_SIGINFO)
    {
        if (g_previous.sa_sigaction) g_previous.sa_sigaction(signal, info, context);
        return;
    }
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN)
    {
        g_previous.sa_handler(signal);
        return;
    }
    ::signal(signal, SIG_DFL);   // the fault repeats and ends the process
}

void installHandler()
{
    // Once, whichever thread maps the first file.
    static const bool installed = [] {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_sigaction = onBusError;
        action.sa_flags = SA_SIGINFO;
        sigemptyset(&action.sa_mask);
        return ::sigaction(SIGBUS, &action, &g_previous) == 0;
    }();
    (void)installed;
}

/// A guard for [data, data + size): a free one, or one of a new block; null
/// only when no memory is left for a block.
MappingGuard* guardMapping(const void* data, std::size_t size)
{
    installHandler();
    GuardBlock* block = &g_guards;
    while (true)
    {
        for (MappingGuard& m : block->guards)
        {
            bool expected = false;
            if (!m.taken.compare_exchange_strong(expected, true)) continue;
            // Start last: the handler looks at a guard only once it has one.
            m.changed.store(false);
            m.size.store(size);
            m.start.store(reinterpret_cast<std::uintptr_t>(data));
            return &m;
        }
        GuardBlock* next = block->next.load();
        if (!next)
        {
            GuardBlock* added = new (std::nothrow) GuardBlock;
            if (!added) return nullptr;
            if (block->next.compare_exchange_strong(next, added)) next = added;
            else delete added;   // another thread added one first: `next` is that one
        }
        block = next;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// MappedFile

MappedFile::~MappedFile()
{
    if (_guard) _guard->start.store(0);
    if (_mapping) munmap(_mapping, _size);
    if (_guard) _guard->taken.store(false);
}

void MappedFile::release(size_t from, size_t to) const
{
    // Whole pages only: the pages at either end may hold bytes still needed.
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    from = (std::min(from, _size) + page - 1) / page * page;
    to = std::min(to, _size) / page * page;
    if (to > from) ::madvise(const_cast<char*>(_data) + from, to - from, MADV_DONTNEED);
}

bool MappedFile::changed() const
{
    return _guard && _guard->changed.load();
}

unsigned long MappedFile::changedCount()
{
    return g_changedCount.load();
}

std::string MappedFile::changedMessage(const std::string& fileName)
{
    return fileName + ": file changed while it was read";
}

bool MappedFile::open(const std::string& fileName, std::string& error)
{
    // Non-blocking, so that a pipe is refused at once instead of waited on.
    int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        error = fileName + ": cannot open: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
    {
        error = fileName + ": cannot read: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (S_ISDIR(st.st_mode))
    {
        error = fileName + ": is a directory, not a file";
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode))
    {
        error = fileName + ": is not a regular file (a pipe or device cannot be read as a point set)";
        ::close(fd);
        return false;
    }
    if (st.st_size == 0)
    {
        error = fileName + ": file is empty";
        ::close(fd);
        return false;
    }
    void* mapping = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    int mapErrno = errno;
    ::close(fd);
    if (mapping == MAP_FAILED)
    {
        error = fileName + ": cannot map into memory: " + std::strerror(mapErrno);
        return false;
    }
    // Unguarded, a file cut short while read would end the process.
    _guard = guardMapping(mapping, static_cast<size_t>(st.st_size));
    if (!_guard)
    {
        munmap(mapping, static_cast<size_t>(st.st_size));
        error = fileName + ": cannot map into memory: " + std::strerror(ENOMEM);
        return false;
    }
    madvise(mapping, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
    _mapping = mapping;
    _data = static_cast<const char*>(mapping);
    _size = static_cast<size_t>(st.st_size);
    return true;
}

} // namespace yarlo_tool
