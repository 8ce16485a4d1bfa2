// Output files that appear whole or not at all: everything is written to a
// temporary file next to the target, then renamed over it. An interrupt
// (SIGINT, SIGTERM, SIGHUP) removes the temporary files and exits 128 + signal.
#ifndef YARLO_TOOLS_SAFEFILE_H
#define YARLO_TOOLS_SAFEFILE_H

#include <string>

namespace yarlo_tool {

class PendingFile
{
    public:
        PendingFile() {}
        /// Removes the temporary file unless commit() succeeded.
        ~PendingFile();
        PendingFile(const PendingFile&) = delete;
        PendingFile& operator=(const PendingFile&) = delete;

        /// Creates the temporary file in the target's directory, keeping the
        /// target's extension (the toolkit picks its writer by it). Fails early,
        /// before any long work, when the directory cannot take the file.
        bool create(const std::string& target, std::string& error);

        const std::string& path() const { return _temporary; }
        const std::string& target() const { return _target; }

        /// Flushes the temporary file to disk and renames it over the target.
        bool commit(std::string& error);

    private:
        std::string _target;
        std::string _temporary;
        bool _committed = false;
        int _slot = -1;   ///< where an interrupt finds the temporary name
};

/// Size of a file in bytes, or -1.
long long fileSize(const std::string& path);

} // namespace yarlo_tool

#endif
