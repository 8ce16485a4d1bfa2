/* -*-c++-*- libyarlomultiresolution, private to the library: files written so that a failure never replaces a good one */
#ifndef YARLO_MULTIRESOLUTION_REPLACE_FILE_H
#define YARLO_MULTIRESOLUTION_REPLACE_FILE_H 1

#include <functional>
#include <string>

namespace yarlo {
namespace multiresolution {

/// Writes a file so that a failed write never leaves a partial file in place
/// of a good one: `write(fd)` fills a temporary beside the target, which
/// replaces the target only once it is written, synced and closed. A symbolic
/// link is followed (the file it names is replaced, the link stays), the old
/// file's permissions are kept, and a device or pipe is written into
/// directly. `write` returns an empty string or the reason it failed. With
/// `sync` false the file is renamed into place without waiting for the disk:
/// for files written by the thousand that one later sync of the file system
/// makes durable together (a tile pyramid's tiles, before its root); the
/// disk starts on it at once unless `startWriteback` is false (a temporary
/// file that is likely gone before the system would write it).
/// Returns an empty string or the message of the failure.
std::string replaceFile(const std::string& file, const std::function<std::string(int fd)>& write, bool sync = true,
                        bool startWriteback = true);

} // namespace multiresolution
} // namespace yarlo

#endif
