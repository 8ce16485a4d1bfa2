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

/// Releases the pages of a mapping behind a sequential reader.
class PageRelease
{
    public:
        void operator()(const MappedFile& file, std::size_t end)
        {
            const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            end = end / page * page;
            if (end <= _released + (64u << 20)) return;
            ::madvise(const_cast<char*>(file.data()) + _released, end - _released, MADV_DONTNEED);
            _released = end;
        }
        void reset() { _released = 0; }

    private:
        std::size_t _released = 0;
};

/// A stream over a mapped file whose records `Block` describes (count).
template<typename Block>
class MappedStream : public PointStream
{
    public:
        std::uint64_t size() const override { return _block.count; }
        bool isWhole() const override { return false; }
        void rewind() override
        {
            _release(_file, _file.size());
            _release.reset();
            _next = 0;
        }

    protected:
        std::string _fileName;
        MappedFile _file;
        Block _block;
        std::uint64_t _next = 0;
        PageRelease _release;
};

class PlyStream : public MappedStream<PlyVertexBlock>
{
    public:
        bool open(const std::string& fileName, std::string& error)
        {
            _fileName = fileName;
            if (!_file.open(fileName, error)) return false;
            return findPlyVertexBlock(fileName, _file.data(), _file.size(), _block, error);
        }

        bool next(std::vector<osg::Vec3d>& out, std::size_t max, std::string& error) override
        {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, _block.count - _next));
            out.resize(n);
            if (n > 0 && !decodePlyVertices(_fileName, _block, _file.data(), _next, n, out.data(), error)) return false;
            _next += n;
            // A pass over a file larger than memory must not keep it resident.
            _release(_file, _block.offset + static_cast<std::size_t>(_next) * _block.stride);
            return true;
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

        bool next(std::vector<osg::Vec3d>& out, std::size_t max, std::string&) override
        {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, _block.count - _next));
            out.resize(n);
            const char* r = _file.data() + _block.pointOffset + _next * _block.recordLength;
            for (std::size_t i = 0; i < n; ++i, r += _block.recordLength)
                for (int a = 0; a < 3; ++a)
                {
                    std::int32_t v;
                    std::memcpy(&v, r + 4 * a, sizeof(v));
                    out[i][a] = v * _block.scale[a] + _block.offset[a];
                }
            _next += n;
            _release(_file, _block.pointOffset + static_cast<std::size_t>(_next) * _block.recordLength);
            return true;
        }
};

class WholeStream : public PointStream
{
    public:
        WholeStream(osg::Vec3Array* vertices, const osg::Vec3d& origin): _vertices(vertices), _origin(origin) {}

        std::uint64_t size() const override { return _vertices->size(); }
        bool isWhole() const override { return true; }
        void rewind() override { _next = 0; }

        bool next(std::vector<osg::Vec3d>& out, std::size_t max, std::string&) override
        {
            const std::size_t n = std::min(max, _vertices->size() - _next);
            out.resize(n);
            for (std::size_t i = 0; i < n; ++i) out[i] = _origin + osg::Vec3d((*_vertices)[_next + i]);
            _next += n;
            return true;
        }

    private:
        osg::ref_ptr<osg::Vec3Array> _vertices;
        /// The reader's offsets are from this point (georeferenced files keep their precision).
        osg::Vec3d _origin;
        std::size_t _next = 0;
};

} // namespace

std::unique_ptr<PointStream> PointStream::open(const std::string& fileName, std::string& error)
{
    if (osgDB::getLowerCaseFileExtension(fileName) == "ply")
    {
        std::unique_ptr<PlyStream> ply(new PlyStream);
        if (ply->open(fileName, error)) return std::unique_ptr<PointStream>(std::move(ply));
        if (!error.empty()) return nullptr;
    }
    const std::string ext = osgDB::getLowerCaseFileExtension(fileName);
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

} // namespace yarlo_tool
