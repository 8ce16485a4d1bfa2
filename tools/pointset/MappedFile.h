// Read-only view of a whole file, mapped into memory, with the error texts
// all readers share.
//
// A file cut short while it is mapped would kill the process with SIGBUS on
// the first page past its new end. A handler catches exactly those faults:
// the missing pages read as zeros from then on, and the file counts as
// changed, which the reader then reports instead of what it parsed. Faults
// anywhere else go on to the handler that was there before. Every mapping is
// guarded, however many are open at once.
#ifndef YARLO_TOOLS_MAPPEDFILE_H
#define YARLO_TOOLS_MAPPEDFILE_H

#include <cstddef>
#include <string>

namespace yarlo_tool {

struct MappingGuard;

class MappedFile
{
    public:
        MappedFile() {}
        ~MappedFile();
        MappedFile(const MappedFile&) = delete;
        MappedFile& operator=(const MappedFile&) = delete;

        /// Maps `fileName`; on failure returns false and sets `error` to one line
        /// ("<file>: cannot open: No such file or directory", "<file>: is a
        /// directory", "<file>: file is empty", ...).
        bool open(const std::string& fileName, std::string& error);

        const char* data() const { return _data; }
        size_t size() const { return _size; }

        /// Gives back the memory pages that lie wholly in bytes [from, to): a
        /// pass over a file larger than memory must not keep it resident.
        void release(size_t from, size_t to) const;

        /// True once part of the file vanished while it was mapped.
        bool changed() const;

        /// How many mapped files of this process changed while read, so far.
        static unsigned long changedCount();

        /// "<file>: file changed while it was read".
        static std::string changedMessage(const std::string& fileName);

    private:
        const char* _data = nullptr;
        size_t _size = 0;
        void* _mapping = nullptr;
        MappingGuard* _guard = nullptr;   ///< where the fault handler finds the mapping
};

/// Gives back the pages of `file` a parser has passed, some megabytes at a
/// time: a text file read whole need not stay resident beside its points.
class PassedPages
{
    public:
        explicit PassedPages(const MappedFile& file): _file(file) {}

        /// The parser needs nothing before byte `at` again.
        void at(size_t at)
        {
            if (at - _released < (size_t(4) << 20)) return;
            _file.release(_released, at);
            _released = at;
        }

    private:
        const MappedFile& _file;
        size_t _released = 0;
};

} // namespace yarlo_tool

#endif
