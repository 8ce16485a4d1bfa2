/* -*-c++-*- libyarlomultiresolution, private to the library: the bytes of a caller's stream for the text readers */
#ifndef YARLO_MULTIRESOLUTION_TEXT_SOURCE_H
#define YARLO_MULTIRESOLUTION_TEXT_SOURCE_H 1

#include <cstddef>
#include <ios>
#include <streambuf>
#include <string>
#include <vector>

namespace yarlo {
namespace multiresolution {

/// The bytes of a caller's stream for the text readers, read in large blocks
/// and counted (bytes and lines, for messages). It can start over once, so
/// that the toolkit's reader takes over input the direct reader leaves to it:
/// a seekable stream is sought back, any other one is replayed from a copy of
/// what was read while a restart was still possible.
class TextSource
{
    public:
        explicit TextSource(std::streambuf* source);

        /// Copies up to `size` next bytes into `data`; 0 at the end of input.
        size_t read(char* data, size_t size);

        /// Starts over at the first byte; false when that cannot be done.
        bool restart();

        /// Starts over at the first byte of a stream that can seek, and a
        /// restart() stays possible; false for any other stream.
        bool rewind();

        /// No restart will be asked for: a stream that cannot seek stops keeping a copy.
        void keepNoCopy();

        /// Leaves the caller's stream just after the first `consumed` bytes, where it can seek.
        void settle(unsigned long long consumed);

        /// Bytes handed out since the (last) start.
        unsigned long long bytes() const { return _bytes; }
        /// Newlines among them.
        unsigned long long newlines() const { return _newlines; }

        /// Where the input handed out so far ends, as "line L, byte B" (lines from 1).
        std::string endPosition() const;

    private:
        size_t fetch(char* data, size_t size);
        /// The counts of what is handed out begin again.
        void countFromStart();

        std::streambuf* _source;
        std::streampos _start;
        bool _seekable;
        bool _keep;
        std::string _copy;
        size_t _replayed;
        bool _replaying;
        unsigned long long _bytes;
        unsigned long long _newlines;
        char _last;
};

/// A stream buffer over a TextSource, for the toolkit's reader.
class TextSourceBuffer : public std::streambuf
{
    public:
        explicit TextSourceBuffer(TextSource& source);

        /// Bytes the reader took so far.
        unsigned long long consumed() const { return _source.bytes() - (unsigned long long)(egptr() - gptr()); }
        /// The line (from 1) of the last byte the reader took; a newline
        /// counts with the line it ends, as the one delimiter the toolkit's
        /// field reader takes after a field.
        unsigned long long line() const;

    protected:
        int_type underflow() override;

    private:
        TextSource& _source;
        std::vector<char> _buffer;
};

} // namespace multiresolution
} // namespace yarlo

#endif
