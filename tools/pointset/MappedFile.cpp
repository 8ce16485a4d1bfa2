/*
 * Maps a regular file read-only and keeps the process alive if the file shrinks while it is read.
 * Touching a page that no longer exists raises SIGBUS; the handler then puts zero pages there and
 * flags the mapping. open() maps the file and enters its range in a fixed table that the handler
 * searches, and the destructor takes it out again. Lost data reads as zeros, not as an error, so
 * readers must ask changed() after reading, or compare changedCount() before and after.
 */
#include "MappedFile.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <csignal>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yarlo_tool {

// ---------------------------------------------------------------------------
// The fault handler: fixed storage, since it runs inside a signal.

namespace {

// Further files still open, but get no slot: the handler does not cover them and changed() stays
// false.
const int kMaxMappings = 16;

// A start of 0 marks a free slot.
struct Mapping
{
    std::atomic<std::uintptr_t> start{0};
    std::atomic<std::size_t> size{0};
    std::atomic<bool> changed{false};
};

Mapping g_mappings[kMaxMappings];
// Never goes down, so a change still shows after its MappedFile is gone.
std::atomic<unsigned long> g_changedCount{0};
struct sigaction g_previous;

extern "C" void onBusError(int signal, siginfo_t* info, void* context)
{
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(info->si_addr);
    for (Mapping& m : g_mappings)
    {
        const std::uintptr_t start = m.start.load();
        const std::size_t size = m.size.load();
        if (!start || at < start || at >= start + size) continue;
        // Zero pages in place of the vanished ones, from the faulting page on.
        const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
        // MAP_FIXED needs a page boundary. With 4096-byte pages, a mapping of 0x5000 bytes at
        // 0x10000 and a fault at 0x12345, from is 0x12000 and 0x3000 bytes are replaced.
        const std::uintptr_t from = at & ~(page - 1);
        if (::mmap(reinterpret_cast<void*>(from), start + size - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) ==
            MAP_FAILED)
            break;
        // The exchange counts a mapping once, however many faults it has. Returning then repeats
        // the read, which now finds zeros.
        if (!m.changed.exchange(true)) ++g_changedCount;
        return;
    }
    // Not ours: whoever handled it before, or the default end.
    if (g_previous.sa_flags & SA_SIGINFO)
    {
        if (g_previous.sa_sigaction) g_previous.sa_sigaction(signal, info, context);
        return;
    }
    // SIG_DFL and SIG_IGN are markers, not functions to call.
    if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN)
    {
        g_previous.sa_handler(signal);
        return;
    }
    ::signal(signal, SIG_DFL);   // the fault repeats and ends the process
}

void installHandler()
{
    static bool installed = false;
    if (installed) return;
    installed = true;
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previous);
}

int registerMapping(const void* data, std::size_t size)
{
    installHandler();
    for (int i = 0; i < kMaxMappings; ++i)
    {
        std::uintptr_t expected = 0;
        Mapping& m = g_mappings[i];
        if (m.start.load() != 0) continue;
        m.changed.store(false);
        m.size.store(size);
        // Start goes in last, because a non-zero start makes the handler use the slot's size. If
        // another thread took the slot meanwhile, the exchange fails and the search moves on.
        if (m.start.compare_exchange_strong(expected, reinterpret_cast<std::uintptr_t>(data))) return i;
    }
    return -1;
}

} // namespace

// ---------------------------------------------------------------------------
// MappedFile

MappedFile::~MappedFile()
{
    // Leave the table before unmapping, or the handler could claim addresses the system has since
    // given to something else.
    if (_slot >= 0) g_mappings[_slot].start.store(0);
    if (_mapping) munmap(_mapping, _size);
}

bool MappedFile::changed() const
{
    return _slot >= 0 && g_mappings[_slot].changed.load();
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
    // mmap refuses a length of zero, so an empty file gets its own message.
    if (st.st_size == 0)
    {
        error = fileName + ": file is empty";
        ::close(fd);
        return false;
    }
    void* mapping = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // close() may overwrite errno. The mapping itself outlives the descriptor.
    int mapErrno = errno;
    ::close(fd);
    if (mapping == MAP_FAILED)
    {
        error = fileName + ": cannot map into memory: " + std::strerror(mapErrno);
        return false;
    }
    madvise(mapping, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
    _mapping = mapping;
    _data = static_cast<const char*>(mapping);
    _size = static_cast<size_t>(st.st_size);
    _slot = registerMapping(_data, _size);
    return true;
}

} // namespace yarlo_tool
