// Read-only view of a whole file, mapped into memory, with the error texts
// all readers share.
#ifndef YARLO_TOOLS_MAPPEDFILE_H
#define YARLO_TOOLS_MAPPEDFILE_H

#include <cstddef>
#include <string>

namespace yarlo_tool {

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

    private:
        const char* _data = nullptr;
        size_t _size = 0;
        void* _mapping = nullptr;
};

} // namespace yarlo_tool

#endif
