// Small file helpers of the tile pyramid's work units: whole files written
// beside their name and renamed into place, read back with their size checked.
#ifndef YARLO_MULTIRESOLUTION_TILEFILES_H
#define YARLO_MULTIRESOLUTION_TILEFILES_H 1

#include <cstdint>
#include <cstring>
#include <string>

namespace yarlo {
namespace multiresolution {

/// Makes `path` (one level) unless it is a directory already.
bool makeDirectory(const std::string& path, std::string& error);

/// Writes `data` to a temporary file beside `path`, flushes it to disk (unless
/// `sync` is false: see syncFileSystem(); then the disk starts on it at once
/// only with `startWriteback`) and renames it over `path`; on any failure
/// nothing is left behind.
bool writeFileAtomically(const std::string& path, const std::string& data, std::string& error, bool sync = true,
                         bool startWriteback = true);

/// Flushes to disk everything written to the file system that holds
/// `directory`, and reports a write that failed on the way. The tiles and
/// samples are written unsynced, by the thousand; one flush before the root or
/// a manifest that vouches for them costs one wait where a flush per file cost
/// one each.
bool syncFileSystem(const std::string& directory, std::string& error);

bool readWholeFile(const std::string& path, std::string& data, std::string& error);

/// Opens a regular file for reading and gives its size; -1 with `error` set.
int openForReading(const std::string& path, std::uint64_t& size, std::string& error);

/// Reads exactly `bytes` at `offset`; false at the end of the file (errno 0)
/// or on an error (errno set).
bool readAt(int fd, void* data, std::size_t bytes, std::uint64_t offset);

template<typename T>
void appendPod(std::string& data, const T& value)
{
    data.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

template<typename T>
bool readPod(const std::string& data, std::size_t& at, T& value)
{
    if (data.size() < at || data.size() - at < sizeof(T)) return false;
    std::memcpy(&value, data.data() + at, sizeof(T));
    at += sizeof(T);
    return true;
}

} // namespace multiresolution
} // namespace yarlo

#endif
