#include "SafeFile.h"

#include <osgDB/FileNameUtils>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yarlo_tool {

PendingFile::~PendingFile()
{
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
    return true;
}

long long fileSize(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return static_cast<long long>(st.st_size);
}

} // namespace yarlo_tool
