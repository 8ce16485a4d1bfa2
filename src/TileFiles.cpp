/*
 * Wraps POSIX file calls so that a failure comes back as a return value, mostly with a message
 * that names the path and the system's reason. Writing hands a callback to replaceFile(), which
 * supplies the descriptor and reports a failure as a non-empty string. Reading a whole file takes
 * the size from openForReading(), then the bytes from readAt(), which reports through errno alone
 * and leaves the wording to its caller.
 */
#include "TileFiles.h"
#include "ReplaceFile.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yarlo {
namespace multiresolution {

bool makeDirectory(const std::string& path, std::string& error)
{
    if (::mkdir(path.c_str(), 0777) == 0) return true;
    // Saved now, because the stat() below may overwrite errno before the message is built.
    const int code = errno;
    struct stat st;
    if (code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    error = path + ": cannot create the directory: " + std::strerror(code);
    return false;
}

bool writeFileAtomically(const std::string& path, const std::string& data, std::string& error, bool sync, bool startWriteback)
{
    const std::string failure = replaceFile(path, [&data](int fd) -> std::string {
        const char* p = data.data();
        std::size_t left = data.size();
        while (left > 0)
        {
            const ssize_t n = ::write(fd, p, left);
            if (n < 0 && errno == EINTR) continue;
            // A write of zero bytes counts as a full disk; otherwise the loop could spin without
            // progress.
            if (n <= 0) return std::strerror(n < 0 ? errno : ENOSPC);
            // write() may take only part of the data, so the next round continues behind it.
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return std::string();
    }, sync, startWriteback);
    if (failure.empty()) return true;
    error = path + ": cannot write the file: " + failure;
    return false;
}

bool syncFileSystem(const std::string& directory, std::string& error)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
    {
        error = directory + ": cannot open the directory: " + std::strerror(errno);
        return false;
    }
    const bool synced = ::syncfs(fd) == 0;
    // close() may change errno, so the reason is kept first.
    const int code = errno;
    ::close(fd);
    if (synced) return true;
    error = directory + ": cannot flush the written files to disk: " + std::strerror(code);
    return false;
}

// On success the caller owns the descriptor and must close it.
int openForReading(const std::string& path, std::uint64_t& size, std::string& error)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    {
        error = path + ": cannot open: " + std::strerror(fd < 0 ? errno : EISDIR);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

bool readAt(int fd, void* data, std::size_t bytes, std::uint64_t offset)
{
    char* p = static_cast<char*>(data);
    while (bytes > 0)
    {
        const ssize_t n = ::pread(fd, p, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
        {
            // End of file sets no errno; clearing it lets readWholeFile() tell a shrunken file
            // from a failed read.
            if (n == 0) errno = 0;
            return false;
        }
        p += n;
        offset += static_cast<std::uint64_t>(n);
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

bool readWholeFile(const std::string& path, std::string& data, std::string& error)
{
    std::uint64_t size = 0;
    const int fd = openForReading(path, size, error);
    if (fd < 0) return false;
    // Bytes appended after the size was taken are not read.
    data.resize(static_cast<std::size_t>(size));
    const bool read = readAt(fd, &data[0], data.size(), 0);
    if (!read) error = path + ": cannot read: " + (errno ? std::strerror(errno) : "the file shrank while read");
    ::close(fd);
    return read;
}

} // namespace multiresolution
} // namespace yarlo
