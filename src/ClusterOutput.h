/* -*-c++-*- libyarlomultiresolution, private to the library: the text writer's output: block buffers, options and whole-file writes */
#ifndef YARLO_MULTIRESOLUTION_CLUSTER_OUTPUT_H
#define YARLO_MULTIRESOLUTION_CLUSTER_OUTPUT_H 1

#include <osg/Object>
#include <osgDB/Options>
#include <osgDB/Output>

#include <functional>
#include <streambuf>
#include <string>
#include <vector>

namespace yarlo {
namespace multiresolution {

/// Option that writes without indentation: every reader of the format
/// accepts it, and a deep chain then costs no blanks.
extern const char* const COMPACT_OPTION;

/// Collects everything written and passes it on in large blocks, to a file
/// descriptor or a caller's stream buffer. The toolkit ends every line with
/// std::endl; flushing the sink for each one would cost a system call per
/// line, so flushes wait for finish(). Every write is checked to the last byte.
class BlockBuffer : public std::streambuf
{
    public:
        explicit BlockBuffer(int fd);
        explicit BlockBuffer(std::streambuf* sink);

        /// Passes on what is left and flushes the sink; false if anything failed.
        bool finish();

        /// The errno of the first failure, 0 while none.
        int error() const { return _error; }

        std::string failureText() const;

    protected:
        int overflow(int c) override;
        int sync() override { return _error ? -1 : 0; }

    private:
        void init();
        bool fail(int error);
        bool drain();

        int _fd;
        std::streambuf* _sink;
        int _error;
        std::vector<char> _buffer;
};

/// The object writer the reader/writer writes through: the toolkit's Output
/// with its block framing written a line at a time. Its own indent() puts
/// every blank through the stream on its own, which dominates the time of
/// writing a deep tree. The text is the same.
class ClusterOutput : public osgDB::Output
{
    public:
        void writeBeginObject(const std::string& name) override { line(name, " {"); }
        void writeEndObject() override { line("}", ""); }
        void writeUseID(const std::string& id) override { line("Use ", id); }
        void writeUniqueID(const std::string& id) override { line("UniqueID ", id); }

        /// Writes into `buffer` as every text of a tree is written: at
        /// precision 10 in the classic locale, without indentation under the
        /// compact option.
        void start(BlockBuffer& buffer, const osgDB::Options* options);

    private:
        void line(const std::string& head, const std::string& tail);

        std::string _line;
};

/// Writes one object as text into `buffer`, at precision 10 in the classic
/// locale, whatever the stream or global locale, and finishes the buffer.
/// Returns an empty string or the reason of a failure.
std::string writeClusterText(const osg::Object& object, BlockBuffer& buffer, const osgDB::Options* options);

/// Writes a binary encoding into `buffer` through `write` and finishes the
/// buffer; where the buffer failed, its account of the failure is returned.
/// Returns an empty string or the reason of a failure.
std::string writeBinaryEncoding(BlockBuffer& buffer, const std::function<std::string(std::streambuf&)>& write);

/// Replaces `file` (replaceFile(): whole or not at all, synced as `sync`
/// says) with what `encode` writes into the buffer it is given. Returns an
/// empty string or the reason.
std::string writeFileThroughBuffer(const std::string& file, const std::function<std::string(BlockBuffer&)>& encode,
                                   bool sync = true);

/// True when the option string holds `word` as a word of its own.
bool hasOption(const osgDB::Options* options, const std::string& word);

} // namespace multiresolution
} // namespace yarlo

#endif
