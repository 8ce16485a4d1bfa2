// Output files that appear whole or not at all: everything is written to a
// temporary file next to the target, checked to the last byte, flushed to
// disk and renamed over the target.
//
// Signals: a closed output pipe (SIGPIPE) and the file size limit (SIGXFSZ)
// make the write fail with an ordinary error; every other catchable signal
// that would end the process first removes the temporary files, then ends it
// as the signal would. A temporary carries the process id in its name,
// ".<name>.partial-<pid>-XXXXXX.<ext>", so a later run writing the same
// target removes those whose process is gone (a SIGKILL leaves one).
#ifndef YARLO_TOOLS_SAFEFILE_H
#define YARLO_TOOLS_SAFEFILE_H

#include <cstdint>
#include <functional>
#include <streambuf>
#include <string>
#include <vector>

namespace yarlo_tool {

/// Installs the signal handling described above; call once, early in main.
void installSignalCleanup();

/// Opens /dev/null onto each of descriptors 0-2 that is closed, so that no
/// file the tool opens later takes one of them and gets the messages meant
/// for stdout or stderr. Read-only: a write to a closed stdout or stderr
/// still fails, as it did on the closed descriptor. False when /dev/null
/// cannot be opened. Call first thing in main.
bool reserveStandardDescriptors();

/// Hands `signal` to `handler` (run with the other fatal signals blocked),
/// unless whoever started us ignored it: nohup ignores SIGHUP, a script's
/// background job SIGINT and SIGQUIT, and such a signal stays ignored.
void catchUnlessIgnored(int signal, void (*handler)(int));

/// The signals that end the process from outside (an interrupt, a hangup,
/// a timer, a user's signal), as opposed to a fault of its own: a command
/// that can stop cleanly between steps catches these.
const std::vector<int>& stopSignals();

class PendingFile
{
    public:
        PendingFile() {}
        /// Removes the temporary file unless commit() succeeded.
        ~PendingFile();
        PendingFile(const PendingFile&) = delete;
        PendingFile& operator=(const PendingFile&) = delete;

        /// Checks that the target can be created (its directory exists and
        /// takes a file of that name) and opens the temporary file, keeping
        /// the target's extension. A symbolic link is written through: the
        /// file it names is replaced and the link stays. An existing target
        /// keeps its permission bits. An existing pipe or device is written
        /// into directly. A target that is one of `inputs` under another name
        /// (a symbolic or hard link to it) is refused: writing it would
        /// replace the input. Call it before reading the inputs.
        bool create(const std::string& target, std::string& error, const std::vector<std::string>& inputs = {});

        /// The name the user gave.
        const std::string& target() const { return _target; }
        /// Where the bytes go until commit().
        const std::string& path() const { return _temporary; }
        int descriptor() const { return _fd; }

        /// Flushes the written file to disk, closes it (both checked) and
        /// renames it over the target.
        bool commit(std::string& error);

    private:
        void discard();

        std::string _target;
        std::string _final;      ///< the target with symbolic links followed
        std::string _temporary;
        int _fd = -1;
        bool _direct = false;    ///< writing into a pipe or device, no rename
        bool _committed = false;
        int _slot = -1;          ///< where a signal handler finds the temporary name
};

/// An output buffer over a file descriptor that checks every write to the
/// last byte (a full disk, a closed pipe, a size limit all fail it) and
/// tells `onWritten` the total so far after each block it passes on.
class CheckedFileBuffer : public std::streambuf
{
    public:
        explicit CheckedFileBuffer(int fd, std::function<void(std::uint64_t)> onWritten = nullptr);
        ~CheckedFileBuffer() override;

        /// Passes on what is buffered; false once any write failed.
        bool finish();
        bool failed() const { return _errno != 0; }
        /// "No space left on device", "Broken pipe", ...
        std::string failureText() const;
        std::uint64_t written() const { return _written; }

    protected:
        int overflow(int c) override;
        std::streamsize xsputn(const char* data, std::streamsize size) override;
        int sync() override;

    private:
        bool drain();
        bool put(const char* data, size_t size);

        int _fd;
        std::function<void(std::uint64_t)> _onWritten;
        std::vector<char> _buffer;
        std::uint64_t _written = 0;
        int _errno = 0;
};

/// Size of a file in bytes, or -1.
long long fileSize(const std::string& path);

/// The file a chain of symbolic links ends at (which need not exist), or
/// `path` itself when it is no link.
std::string followLinks(const std::string& path);

} // namespace yarlo_tool

#endif
