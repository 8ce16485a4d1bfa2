#include "SafeFile.h"

#include <osgDB/FileNameUtils>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yarlo_tool {

// ---------------------------------------------------------------------------
// Interrupts: Ctrl-C or a kill during a long build must not leave temporary
// files behind. The handler may only call async-signal-safe functions, so the
// pending names live in fixed storage, published with a flag.

namespace {

const int kMaxPending = 8;
const size_t kMaxName = 4096;
char g_pendingNames[kMaxPending][kMaxName];
volatile sig_atomic_t g_pendingUsed[kMaxPending];

extern "C" void removePendingAndExit(int signal)
{
    for (int i = 0; i < kMaxPending; ++i)
        if (g_pendingUsed[i]) ::unlink(g_pendingNames[i]);
    ::_exit(128 + signal);
}

int registerPending(const std::string& name)
{
    static bool installed = false;
    if (!installed)
    {
        installed = true;
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_handler = removePendingAndExit;
        sigemptyset(&action.sa_mask);
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
    }
    if (name.size() >= kMaxName) return -1;
    for (int i = 0; i < kMaxPending; ++i)
        if (!g_pendingUsed[i])
        {
            std::memcpy(g_pendingNames[i], name.c_str(), name.size() + 1);
            g_pendingUsed[i] = 1;
            return i;
        }
    return -1;
}

void unregisterPending(int slot)
{
    if (slot >= 0) g_pendingUsed[slot] = 0;
}

} // namespace

PendingFile::~PendingFile()
{
    unregisterPending(_slot);
    if (!_temporary.empty() && !_committed) ::unlink(_temporary.c_str());
}

bool PendingFile::create(const std::string& target, std::string& error)
{
    _target = target;
    struct stat st;
    if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    {
        error = target + ": is a directory";
        return false;
    }
    std::string dir = osgDB::getFilePath(target);
    const std::string name = osgDB::getSimpleFileName(target);
    const std::string ext = osgDB::getFileExtensionIncludingDot(name);
    const std::string pattern = (dir.empty() ? std::string() : dir + "/") + "." + osgDB::getNameLessExtension(name) +
                                ".partial-XXXXXX" + ext;
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemps(buffer.data(), static_cast<int>(ext.size()));
    if (fd < 0)
    {
        error = target + ": cannot create the file: " + std::strerror(errno);
        return false;
    }
    // mkstemps makes the file private; give it the mode a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    ::close(fd);
    _temporary = buffer.data();
    _slot = registerPending(_temporary);
    return true;
}

bool PendingFile::commit(std::string& error)
{
    const int fd = ::open(_temporary.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0)
    {
        error = _target + ": cannot flush the written file: " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    if (::rename(_temporary.c_str(), _target.c_str()) != 0)
    {
        error = _target + ": cannot replace the file: " + std::strerror(errno);
        return false;
    }
    _committed = true;
    unregisterPending(_slot);
    _slot = -1;
    return true;
}

long long fileSize(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

} // namespace yarlo_tool
