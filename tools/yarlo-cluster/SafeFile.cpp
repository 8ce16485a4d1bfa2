#include "SafeFile.h"

#include <osgDB/FileNameUtils>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <csignal>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yarlo_tool {

// ---------------------------------------------------------------------------
// Signals. The handler may only call async-signal-safe functions, so the
// pending names live in fixed storage, published with a flag.

namespace {

// With all eight slots taken, registerPending() returns -1: a ninth file is still written, but a
// signal leaves its temporary behind.
const int kMaxPending = 8;
const size_t kMaxName = PATH_MAX;
char g_pendingNames[kMaxPending][kMaxName];
volatile sig_atomic_t g_pendingUsed[kMaxPending];

/// Every signal whose default action ends the process and that can be caught.
const int kFatalSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
                             SIGUSR2, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS};

extern "C" void removePendingAndDie(int signal)
{
    for (int i = 0; i < kMaxPending; ++i)
        if (g_pendingUsed[i]) ::unlink(g_pendingNames[i]);
    // End the way the signal would have: the parent sees the same status.
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    // The signal is blocked while its own handler runs, so raise() would only leave it pending;
    // unblocking lets the default action end the process. The _exit() is a fallback, with 143 for
    // SIGTERM (128 + 15).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    ::_exit(128 + signal);
}

// While the handler runs, the mask holds back the other signals of kFatalSignals on that thread,
// so a second one does not cut into the removal loop.
void setAction(int signal, void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Let the handler run even while another one is in progress.
    for (int other : kFatalSignals) sigaddset(&action.sa_mask, other);
    ::sigaction(signal, &action, nullptr);
}

int registerPending(const std::string& name)
{
    if (name.size() >= kMaxName) return -1;
    for (int i = 0; i < kMaxPending; ++i)
        if (!g_pendingUsed[i])
        {
            // The flag goes up last, because the handler unlinks the name in every slot whose flag
            // is set.
            std::memcpy(g_pendingNames[i], name.c_str(), name.size() + 1);
            g_pendingUsed[i] = 1;
            return i;
        }
    return -1;
}

void unregisterPending(int slot)
{
    // Takes the -1 of a file that got no slot. The name stays in place; the cleared flag alone
    // frees the slot.
    if (slot >= 0) g_pendingUsed[slot] = 0;
}

} // namespace

void catchUnlessIgnored(int signal, void (*handler)(int))
{
    struct sigaction previous;
    if (::sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) return;
    setAction(signal, handler);
}

const std::vector<int>& stopSignals()
{
    static const std::vector<int> signals = {SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTERM,
                                             SIGSTKFLT, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGPWR};
    return signals;
}

void installSignalCleanup()
{
    for (int signal : kFatalSignals) catchUnlessIgnored(signal, removePendingAndDie);
    setAction(SIGPIPE, SIG_IGN);
    setAction(SIGXFSZ, SIG_IGN);
}

bool reserveStandardDescriptors()
{
    for (int fd = 0; fd <= 2; ++fd)
    {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor, which is `fd` once those below are taken.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0) return false;
        if (null != fd)
        {
            const bool moved = ::dup2(null, fd) == fd;
            ::close(null);
            if (!moved) return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Names

std::string followLinks(const std::string& path)
{
    std::string current = path;
    // The hop limit ends a circular chain, returning whichever name it has reached by then.
    for (int hop = 0; hop < 40; ++hop)
    {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        // Some links, such as those in /proc, report size 0; they get PATH_MAX instead. The extra
        // byte is never filled, as readlink() adds no terminator and the string is built from its
        // count.
        std::vector<char> text(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        const ssize_t n = ::readlink(current.c_str(), text.data(), text.size() - 1);
        if (n < 0) return current;
        const std::string link(text.data(), static_cast<size_t>(n));
        const std::string dir = osgDB::getFilePath(current);
        // A relative link counts from the directory of the link, not from the working directory:
        // out/a pointing to b gives out/b.
        current = link.empty() || link[0] == '/' || dir.empty() ? link : dir + "/" + link;
    }
    return current;
}

namespace {

/// ".<stem>.partial-" for `name`; the stem is shortened when the whole
/// temporary name would not fit the directory's name limit.
std::string temporaryPrefix(const std::string& name, const std::string& ext, long nameMax)
{
    std::string stem = osgDB::getNameLessExtension(name);
    // The parts around the stem: leading dot, ".partial-", up to 10 digits of process id, a dash,
    // six random characters, the extension. With ".osgb" that is 32, so a limit of 255 leaves 223
    // bytes for the stem. Keep this in step with the pattern in create().
    const size_t fixed = 1 + std::strlen(".partial-") + 10 + 1 + 6 + ext.size();
    const size_t room = nameMax > static_cast<long>(fixed) ? static_cast<size_t>(nameMax) - fixed : 0;
    if (stem.size() > room) stem.resize(room);
    return "." + stem + ".partial-";
}

/// Six letters or digits, different on every call, like those mkstemp picks.
std::string uniqueSuffix()
{
    static std::uint64_t state = 0;
    if (state == 0)
    {
        struct timespec now;
        ::clock_gettime(CLOCK_REALTIME, &now);
        state = ((static_cast<std::uint64_t>(now.tv_sec) << 32) ^ static_cast<std::uint64_t>(now.tv_nsec) ^
                 (static_cast<std::uint64_t>(::getpid()) << 20)) | 1u;
    }
    // One step of a 64-bit xorshift, then 36 bits of it as six characters.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix(6, 'X');
    std::uint64_t bits = state;
    for (char& c : suffix)
    {
        c = letters[bits % 62];
        bits /= 62;
    }
    return suffix;
}

/// Removes temporaries of this target left by runs that are gone.
void removeDeadTemporaries(const std::string& dir, const std::string& prefix, const std::string& ext)
{
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d))
    {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name.size() < prefix.size() + ext.size() || name.compare(name.size() - ext.size(), ext.size(), ext) != 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        // Requires digits followed by a dash right after the prefix, and passes over this
        // process's own files, which may still be in use.
        if (pid <= 0 || !end || *end != '-' || pid == static_cast<long>(::getpid())) continue;
        // Signal 0 only probes the process. ESRCH alone proves it is gone; EPERM, for one, means
        // it runs under another user.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        ::unlink((dir.empty() ? name : dir + "/" + name).c_str());
    }
    ::closedir(d);
}

} // namespace

// ---------------------------------------------------------------------------
// PendingFile

PendingFile::~PendingFile()
{
    discard();
}

void PendingFile::discard()
{
    // After a successful commit() nothing is left to do here. A failed create() may call this
    // before the destructor does, hence the resets to -1.
    unregisterPending(_slot);
    _slot = -1;
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
    if (!_temporary.empty() && !_committed && !_direct) ::unlink(_temporary.c_str());
}

bool PendingFile::create(const std::string& target, std::string& error, const std::vector<std::string>& inputs)
{
    _target = target;
    _final = followLinks(target);
    struct stat st;
    const bool exists = ::stat(_final.c_str(), &st) == 0;
    // Device and inode, so that a hard link or another spelling is caught as
    // surely as a symbolic link. A pipe or device is written into, not
    // replaced, and is left to the user.
    for (const std::string& input : inputs)
    {
        struct stat in;
        if (exists && S_ISREG(st.st_mode) && ::stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino)
        {
            error = target + ": is the same file as the input " + input + "; writing it would replace the input";
            return false;
        }
    }
    if (exists && S_ISDIR(st.st_mode))
    {
        error = target + ": is a directory";
        return false;
    }
    if (exists && !S_ISREG(st.st_mode))
    {
        // A pipe or device cannot be replaced; the bytes go straight into it.
        _fd = ::open(_final.c_str(), O_WRONLY | O_CLOEXEC);
        if (_fd < 0)
        {
            error = target + ": cannot open for writing: " + std::strerror(errno);
            return false;
        }
        _direct = true;
        _temporary = _final;
        return true;
    }

    const std::string dir = osgDB::getFilePath(_final);
    const std::string name = osgDB::getSimpleFileName(_final);
    const long nameMax = ::pathconf(dir.empty() ? "." : dir.c_str(), _PC_NAME_MAX);
    if (nameMax > 0 && static_cast<long>(name.size()) > nameMax)
    {
        error = target + ": cannot create the file: " + std::strerror(ENAMETOOLONG);
        return false;
    }
    const std::string ext = osgDB::getFileExtensionIncludingDot(name);
    const std::string prefix = temporaryPrefix(name, ext, nameMax > 0 ? nameMax : NAME_MAX);
    removeDeadTemporaries(dir, prefix, ext);

    // The name is published to the signal handler before the file exists:
    // a signal that comes just as it is created still finds it.
    const std::string base = (dir.empty() ? std::string() : dir + "/") + prefix + std::to_string(::getpid()) + "-";
    int fd = -1;
    errno = EEXIST;
    for (int attempt = 0; attempt < 1000 && fd < 0 && errno == EEXIST; ++attempt)
    {
        unregisterPending(_slot);
        _temporary = base + uniqueSuffix() + ext;
        _slot = registerPending(_temporary);
        fd = ::open(_temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0)
    {
        error = target + ": cannot create the file: " + std::strerror(errno);
        unregisterPending(_slot);
        _slot = -1;
        _temporary.clear();
        return false;
    }
    _fd = fd;
    // mkstemps makes the file private: give it the old file's mode, or the
    // mode a plain create would.
    mode_t mode = 0;
    if (exists) mode = st.st_mode & 07777;
    else
    {
        mode = ::umask(0);
        ::umask(mode);
        mode = 0666 & ~mode;
    }
    if (::fchmod(fd, mode) != 0)
    {
        error = target + ": cannot set the file's mode: " + std::strerror(errno);
        discard();
        return false;
    }
    return true;
}

bool PendingFile::commit(std::string& error)
{
    if (_fd < 0)
    {
        error = _target + ": the file is not open";
        return false;
    }
    const bool synced = ::fsync(_fd) == 0 || errno == EINVAL || _direct;
    const int syncErrno = errno;
    const int fd = _fd;
    _fd = -1;
    if (!synced || ::close(fd) != 0)
    {
        error = _target + ": cannot write: " + std::strerror(synced ? errno : syncErrno);
        if (synced) ::close(fd);
        return false;
    }
    if (!_direct && ::rename(_temporary.c_str(), _final.c_str()) != 0)
    {
        error = _target + ": cannot replace the file: " + std::strerror(errno);
        return false;
    }
    _committed = true;
    unregisterPending(_slot);
    _slot = -1;
    return true;
}

// ---------------------------------------------------------------------------
// CheckedFileBuffer

namespace {

/// Test hook: YARLO_TEST_WRITE_HOLD_FD=N holds the process's first checked
/// write after its first block until descriptor N is at its end, so that a
/// test's signal comes while that write is under way, however busy the machine.
void holdFirstWriteForTest()
{
    static std::atomic<bool> held(false);
    if (held.exchange(true)) return;
    const char* fd = std::getenv("YARLO_TEST_WRITE_HOLD_FD");
    if (!fd) return;
    pollfd p{std::atoi(fd), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
}

} // namespace

CheckedFileBuffer::CheckedFileBuffer(int fd, std::function<void(std::uint64_t)> onWritten):
    _fd(fd), _onWritten(std::move(onWritten)), _buffer(size_t(1) << 20)
{
    setp(_buffer.data(), _buffer.data() + _buffer.size());
}

// Writes nothing: bytes still buffered are lost unless finish() was called.
CheckedFileBuffer::~CheckedFileBuffer() {}

bool CheckedFileBuffer::put(const char* data, size_t size)
{
    while (size > 0 && _errno == 0)
    {
        const ssize_t n = ::write(_fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
        {
            _errno = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        _written += static_cast<std::uint64_t>(n);
    }
    if (_onWritten && _errno == 0) _onWritten(_written);
    if (_errno == 0) holdFirstWriteForTest();
    return _errno == 0;
}

bool CheckedFileBuffer::drain()
{
    const size_t size = static_cast<size_t>(pptr() - pbase());
    // The buffer is emptied before the write, so a block that fails is dropped, not retried;
    // _errno keeps the failure visible.
    setp(_buffer.data(), _buffer.data() + _buffer.size());
    return size == 0 ? _errno == 0 : put(_buffer.data(), size);
}

int CheckedFileBuffer::overflow(int c)
{
    if (!drain()) return traits_type::eof();
    if (c != traits_type::eof())
    {
        *pptr() = traits_type::to_char_type(c);
        // There is room for this character because drain() has just emptied the buffer.
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize CheckedFileBuffer::xsputn(const char* data, std::streamsize size)
{
    if (_errno) return 0;
    const size_t n = static_cast<size_t>(size);
    if (n <= static_cast<size_t>(epptr() - pptr()))
    {
        std::memcpy(pptr(), data, n);
        pbump(static_cast<int>(n));
        return size;
    }
    if (!drain()) return 0;
    // A block of at least 1 MiB that does not fit goes straight to the descriptor, after the older
    // bytes to keep the order. Smaller ones start the emptied buffer, which also keeps the count
    // within the int that pbump() takes.
    if (n >= _buffer.size()) return put(data, n) ? size : 0;
    std::memcpy(pptr(), data, n);
    pbump(static_cast<int>(n));
    return size;
}

// A flush by the writer is no reason for a system call: finish() passes it all on.
int CheckedFileBuffer::sync()
{
    return _errno ? -1 : 0;
}

bool CheckedFileBuffer::finish()
{
    return drain();
}

std::string CheckedFileBuffer::failureText() const
{
    return std::strerror(_errno ? _errno : EIO);
}

long long fileSize(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

} // namespace yarlo_tool
