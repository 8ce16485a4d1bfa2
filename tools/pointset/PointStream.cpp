#include "PointStream.h"
#include "MappedFile.h"
#include "PointSetReader.h"

#include <osgDB/FileNameUtils>

#include <algorithm>

#include <sys/mman.h>
#include <unistd.h>

namespace yarlo_tool {

namespace {

class PlyStream : public PointStream
{
    public:
        bool open(const std::string& fileName, std::string& error)
        {
            _fileName = fileName;
            if (!_file.open(fileName, error)) return false;
            return findPlyVertexBlock(fileName, _file.data(), _file.size(), _block, error);
        }

        std::uint64_t size() const override { return _block.count; }
        bool isWhole() const override { return false; }
        void rewind() override
        {
            release(_next);
            _next = 0;
            _released = 0;
        }

        bool next(std::vector<osg::Vec3d>& out, std::size_t max, std::string& error) override
        {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(max, _block.count - _next));
            out.resize(n);
            if (n == 0)
            {
                release(_next);
                return true;
            }
            if (!decodePlyVertices(_fileName, _block, _file.data(), _next, n, out.data(), error)) return false;
            _next += n;
            release(_next);
            return true;
        }

    private:
        /// Gives the pages before vertex `upTo` back, so that a pass over a file
        /// larger than memory does not keep it resident.
        void release(std::uint64_t upTo)
        {
            const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
            const std::size_t end = (_block.offset + static_cast<std::size_t>(upTo) * _block.stride) / page * page;
            if (end <= _released + (64u << 20)) return;
            ::madvise(const_cast<char*>(_file.data()) + _released, end - _released, MADV_DONTNEED);
            _released = end;
        }

        std::string _fileName;
        MappedFile _file;
        PlyVertexBlock _block;
        std::uint64_t _next = 0;
        std::size_t _released = 0;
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
    PointSetResult r = readPointSet(fileName);
    if (!r.ok())
    {
        error = r.error;
        return nullptr;
    }
    return std::unique_ptr<PointStream>(new WholeStream(r.vertices.get(), r.origin));
}

} // namespace yarlo_tool
