/*
 * Hands out a file's points as double-precision blocks, straight from a mapping where the records
 * have a fixed layout and from an array in memory otherwise. PointStream::open picks the stream by
 * extension, and a PLY whose vertices cannot be streamed falls through to the whole-file reader.
 * Reads take an index and leave the stream unchanged, so the position lives apart, in a
 * PointRangeReader: it reads, moves on by what it got and gives pages back in batches. A stream
 * must outlive its range readers, which hold a reference to it.
 */
#include "PointStream.h"
#include "MappedFile.h"
#include "PointSetReader.h"

#include <osgDB/FileNameUtils>

#include <algorithm>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace yarlo_tool {

namespace {

/// Bytes of records a reader passes before it gives their pages back: the
/// readers of all threads together keep little of the input resident.
const std::uint64_t RELEASE_BYTES = 4u << 20;

/// A stream over a mapped file whose records `Block` describes (count).
template<typename Block>
class MappedStream : public PointStream
{
    public:
        std::uint64_t size() const override { return _block.count; }
        bool isWhole() const override { return false; }
        void release(std::uint64_t first, std::uint64_t end) const override
        {
            // Whole pages only: the pages at either end may hold points of a neighbouring range.
            const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            // The start rounds up and the end down. With 4096-byte pages, records at 227 and a
            // stride of 34, points [100, 1000) span bytes 3627 to 34227, so [4096, 32768) is given
            // back.
            const std::size_t from = (recordsAt() + static_cast<std::size_t>(first) * stride() + page - 1) / page * page;
            const std::size_t to = (recordsAt() + static_cast<std::size_t>(end) * stride()) / page * page;
            // A range inside one page gives `to` below `from`, and the unsigned length would wrap
            // without this test.
            if (to > from) ::madvise(const_cast<char*>(_file.data()) + from, to - from, MADV_DONTNEED);
        }
        std::size_t recordBytes() const override { return stride(); }
        std::size_t stride() const;
        std::size_t recordsAt() const;

    protected:
        std::string _fileName;
        MappedFile _file;
        // Filled by open() and only read afterwards, which is what lets read() and release() run
        // on several threads without a lock.
        Block _block;
};

// The two block types name their fields differently, hence a specialisation for each. They must
// precede the classes below that use them, and a further block type needs its own pair.
template<> std::size_t MappedStream<PlyVertexBlock>::stride() const { return _block.stride; }
template<> std::size_t MappedStream<PlyVertexBlock>::recordsAt() const { return _block.offset; }
template<> std::size_t MappedStream<LasPointBlock>::stride() const { return _block.recordLength; }
template<> std::size_t MappedStream<LasPointBlock>::recordsAt() const { return _block.pointOffset; }

class PlyStream : public MappedStream<PlyVertexBlock>
{
    public:
        bool open(const std::string& fileName, std::string& error)
        {
            _fileName = fileName;
            if (!_file.open(fileName, error)) return false;
            // False with an empty `error` means a valid file that needs the other reader;
            // PointStream::open relies on the difference.
            return findPlyVertexBlock(fileName, _file.data(), _file.size(), _block, error);
        }

        bool read(std::uint64_t first, std::size_t max, std::vector<osg::Vec3d>& out, std::string& error) const override
        {
            // A start past the end clips to `count` and gives n = 0. With 1000 points, first = 950
            // and max = 100 give 50.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, _block.count - std::min(first, _block.count)));
            out.resize(n);
            return n == 0 || decodePlyVertices(_fileName, _block, _file.data(), first, n, out.data(), error);
        }
};

class LasStream : public MappedStream<LasPointBlock>
{
    public:
        bool open(const std::string& fileName, std::string& error)
        {
            if (osgDB::getLowerCaseFileExtension(fileName) == "laz")
            {
                error = fileName + ": compressed LAS (LAZ) is not read; decompress it to .las first";
                return false;
            }
            _fileName = fileName;
            return _file.open(fileName, error) && findLasPointBlock(fileName, _file.data(), _file.size(), _block, error);
        }

        bool read(std::uint64_t first, std::size_t max, std::vector<osg::Vec3d>& out, std::string&) const override
        {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, _block.count - std::min(first, _block.count)));
            out.resize(n);
            const char* r = _file.data() + _block.pointOffset + first * _block.recordLength;
            for (std::size_t i = 0; i < n; ++i, r += _block.recordLength)
                for (int a = 0; a < 3; ++a)
                {
                    std::int32_t v;
                    // Copied rather than cast, as a record may start at any byte and the integer
                    // need not be aligned.
                    std::memcpy(&v, r + 4 * a, sizeof(v));
                    // A stored 123456 with scale 0.01 and offset 500000 becomes 501234.56.
                    out[i][a] = v * _block.scale[a] + _block.offset[a];
                }
            return true;
        }
};

class WholeStream : public PointStream
{
    public:
        WholeStream(osg::Vec3Array* vertices, const osg::Vec3d& origin): _vertices(vertices), _origin(origin) {}

        std::uint64_t size() const override { return _vertices->size(); }
        bool isWhole() const override { return true; }
        void release(std::uint64_t, std::uint64_t) const override {}
        // The size in memory; here it merely sets how often a range reader calls the empty
        // release().
        std::size_t recordBytes() const override { return sizeof(osg::Vec3f); }

        bool read(std::uint64_t first, std::size_t max, std::vector<osg::Vec3d>& out, std::string&) const override
        {
            const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(first, _vertices->size()));
            const std::size_t n = std::min(max, _vertices->size() - at);
            out.resize(n);
            for (std::size_t i = 0; i < n; ++i) out[i] = _origin + osg::Vec3d((*_vertices)[at + i]);
            return true;
        }

    private:
        osg::ref_ptr<osg::Vec3Array> _vertices;
        /// The reader's offsets are from this point (georeferenced files keep their precision).
        osg::Vec3d _origin;
};

} // namespace

std::unique_ptr<PointStream> PointStream::open(const std::string& fileName, std::string& error)
{
    if (osgDB::getLowerCaseFileExtension(fileName) == "ply")
    {
        std::unique_ptr<PlyStream> ply(new PlyStream);
        if (ply->open(fileName, error)) return std::unique_ptr<PointStream>(std::move(ply));
        // An error ends the attempt; without one, control goes on to readPointSet below.
        if (!error.empty()) return nullptr;
    }
    const std::string ext = osgDB::getLowerCaseFileExtension(fileName);
    // "laz" comes this way too, to get the message of LasStream::open.
    if (ext == "las" || ext == "laz")
    {
        std::unique_ptr<LasStream> las(new LasStream);
        if (!las->open(fileName, error)) return nullptr;
        return std::unique_ptr<PointStream>(std::move(las));
    }
    PointSetResult r = readPointSet(fileName);
    if (!r.ok())
    {
        error = r.error;
        return nullptr;
    }
    return std::unique_ptr<PointStream>(new WholeStream(r.vertices.get(), r.origin));
}

PointStream::~PointStream() {}

void PointStream::rewind()
{
    // The cursor does not release on destruction, so the pages read since its last batch go back
    // here first.
    if (_cursor) _cursor->releaseRead();
    _cursor.reset();
}

bool PointStream::next(std::vector<osg::Vec3d>& out, std::size_t max, std::string& error)
{
    // Made on first use, when the size is known. The cursor is shared state without a lock:
    // threads need range readers of their own.
    if (!_cursor) _cursor.reset(new PointRangeReader(*this, 0, size()));
    return _cursor->next(out, max, error);
}

// The inner maximum avoids a division by zero, the outer one keeps the batch at one point or more.
// A stride of 34 gives 123361 points. `first` must not lie past `end`, since next() takes their
// unsigned difference.
PointRangeReader::PointRangeReader(const PointStream& stream, std::uint64_t first, std::uint64_t end):
    _stream(stream),
    _next(first),
    _released(first),
    _end(std::min(end, stream.size())),
    _releasePoints(std::max<std::uint64_t>(1, RELEASE_BYTES / std::max<std::size_t>(1, stream.recordBytes())))
{
}

bool PointRangeReader::next(std::vector<osg::Vec3d>& out, std::size_t max, std::string& error)
{
    // A failed read leaves the position where it was. `max` must be above zero, or the empty block
    // looks like the end.
    if (!_stream.read(_next, static_cast<std::size_t>(std::min<std::uint64_t>(max, _end - _next)), out, error)) return false;
    _next += out.size();
    // What stays below the threshold after the last block is given back when the caller calls
    // releaseRead().
    if (_next - _released >= _releasePoints) releaseRead();
    return true;
}

} // namespace yarlo_tool
