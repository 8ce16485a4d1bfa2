#include "ReplaceFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    std::string errorText(int error)
    {
        return std::string("Error while writing: ") + std::strerror(error);
    }

    /// Numbers the temporaries of this process, on whatever thread they are made.
    std::atomic<unsigned int> s_temporaryCounter(0);
}

std::string yarlo::multiresolution::replaceFile(const std::string& file, const std::function<std::string(int fd)>& write,
                                               bool sync, bool startWriteback)
{
    std::string target = file;
    struct stat info;
    if (lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
    {
        // Replace what the link names, not the link.
        char* resolved = realpath(file.c_str(), 0);
        if (resolved)
        {
            target = resolved;
            free(resolved);
        }
    }
    const bool exists = stat(target.c_str(), &info) == 0;
    if (exists && !S_ISREG(info.st_mode))
    {
        // A device or pipe cannot be replaced; write into it directly.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return "Unable to open file for output";
        std::string failure = write(fd);
        if (::close(fd) != 0 && failure.empty()) failure = errorText(errno);
        return failure;
    }

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
    {
        std::ostringstream name;
        name << target << ".tmp-" << getpid() << "-" << ++s_temporaryCounter;
        temporary = name.str();
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return "Unable to open file for output";

    std::string failure;
    // The replacement keeps the old file's permissions, or it is not made.
    if (exists && fchmod(fd, info.st_mode & 07777) != 0)
    {
        failure = std::string("Unable to keep the file's permissions: ") + std::strerror(errno);
    }
    if (failure.empty()) failure = write(fd);
    if (failure.empty() && sync && fsync(fd) != 0 && errno != EINVAL) failure = errorText(errno);
#if defined(SYNC_FILE_RANGE_WRITE)
    // Unsynced: the disk starts on it now, so the later flush has less to wait for.
    if (failure.empty() && !sync && startWriteback) ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    if (::close(fd) != 0 && failure.empty()) failure = errorText(errno);
    if (failure.empty() && std::rename(temporary.c_str(), target.c_str()) != 0)
    {
        failure = std::string("Unable to replace file: ") + std::strerror(errno);
    }
    if (!failure.empty()) ::unlink(temporary.c_str());
    return failure;
}
