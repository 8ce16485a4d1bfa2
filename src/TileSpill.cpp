#include <yarlo/multiresolution/TilePyramid>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

using namespace yarlo::multiresolution;

namespace {

/// Buffered points of all chunks together, before they go to their files.
const std::size_t BUFFER_BUDGET_POINTS = (32u << 20) / sizeof(osg::Vec3f);

/// A file with no name in `directory`: O_TMPFILE where the file system has it,
/// otherwise a named file unlinked at once.
int openAnonymousFile(const std::string& directory, std::string& error)
{
#ifdef O_TMPFILE
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string pattern = directory + "/.spill-XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd2 = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd2 < 0)
    {
        error = directory + ": cannot create a temporary file: " + std::strerror(errno);
        return -1;
    }
    ::unlink(name.data());
    return fd2;
}

bool writeAll(int fd, const void* data, std::size_t bytes)
{
    const char* p = static_cast<const char*>(data);
    while (bytes > 0)
    {
        const ssize_t n = ::write(fd, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

TileSpill::TileSpill(const TileLayout* layout, const std::vector<unsigned int>& chunks):
    _layout(layout),
    _bufferPoints(0)
{
    const unsigned int n = layout->getNumChunks();
    _slotOfChunk.assign(n, -1);
    if (chunks.empty())
        for (unsigned int i = 0; i < n; ++i) _chunkOfSlot.push_back(i);
    else
        for (unsigned int c : chunks)
            if (c < n && _slotOfChunk[c] < 0)
            {
                _slotOfChunk[c] = 0;
                _chunkOfSlot.push_back(c);
            }
    for (unsigned int s = 0; s < _chunkOfSlot.size(); ++s) _slotOfChunk[_chunkOfSlot[s]] = static_cast<int>(s);
}

TileSpill::~TileSpill()
{
    for (int fd : _files)
        if (fd >= 0) ::close(fd);
}

bool TileSpill::open(const std::string& directory, std::string& error)
{
    const std::size_t slots = _chunkOfSlot.size();
    _bufferPoints = std::max<std::size_t>(256, std::min<std::size_t>(65536, BUFFER_BUDGET_POINTS / std::max<std::size_t>(1, slots)));
    _files.assign(slots, -1);
    _buffers.assign(slots, std::vector<osg::Vec3f>());
    _written.assign(slots, 0);
    _centres.resize(slots);
    for (std::size_t s = 0; s < slots; ++s) _centres[s] = _layout->getNodeCentre(_layout->getChunk(_chunkOfSlot[s]).key);
    for (std::size_t s = 0; s < slots; ++s)
        if ((_files[s] = openAnonymousFile(directory, error)) < 0) return false;
    for (unsigned int i = 0; i < _layout->getNumChunks(); ++i)
    {
        const TileChunk& c = _layout->getChunk(i);
        if (c.numSplits > 1 && c.key.split == 0) _overfullCells.push_back(_layout->cellOf(_layout->getNodeCentre(c.key)));
    }
    std::sort(_overfullCells.begin(), _overfullCells.end());
    _dealt.assign(_overfullCells.size(), 0);
    return true;
}

bool TileSpill::flush(unsigned int slot, std::string& error)
{
    std::vector<osg::Vec3f>& buffer = _buffers[slot];
    if (buffer.empty()) return true;
    if (!writeAll(_files[slot], buffer.data(), buffer.size() * sizeof(osg::Vec3f)))
    {
        error = std::string("cannot write a temporary chunk file: ") + std::strerror(errno ? errno : ENOSPC);
        return false;
    }
    _written[slot] += buffer.size();
    buffer.clear();
    return true;
}

bool TileSpill::addPoints(const osg::Vec3d* points, std::size_t count, std::string& error)
{
    if (_files.empty())
    {
        error = "the chunk files are not open";
        return false;
    }
    for (std::size_t i = 0; i < count; ++i)
    {
        const osg::Vec3d& p = points[i];
        if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !std::isfinite(p.z())) continue;
        const std::uint32_t cell = _layout->cellOf(p);
        unsigned int chunk = _layout->firstChunkOfCell(cell);
        if (chunk >= _layout->getNumChunks())
        {
            error = "a point lies in a cell that was counted empty (did the input change between passes?)";
            return false;
        }
        const unsigned int splits = _layout->getChunk(chunk).numSplits;
        if (splits > 1)
        {
            const std::size_t k = static_cast<std::size_t>(
                std::lower_bound(_overfullCells.begin(), _overfullCells.end(), cell) - _overfullCells.begin());
            chunk += static_cast<unsigned int>(_dealt[k]++ % splits);
        }
        const int slot = _slotOfChunk[chunk];
        if (slot < 0) continue;
        std::vector<osg::Vec3f>& buffer = _buffers[slot];
        if (buffer.capacity() == 0) buffer.reserve(_bufferPoints);
        const osg::Vec3d offset = p - _centres[slot];
        buffer.push_back(osg::Vec3f(offset));
        if (buffer.size() >= _bufferPoints && !flush(static_cast<unsigned int>(slot), error)) return false;
    }
    return true;
}

bool TileSpill::finish(std::string& error)
{
    for (unsigned int s = 0; s < _buffers.size(); ++s)
    {
        if (!flush(s, error)) return false;
        std::vector<osg::Vec3f>().swap(_buffers[s]);
        const TileChunk& c = _layout->getChunk(_chunkOfSlot[s]);
        if (_written[s] != c.numPoints)
        {
            error = "chunk " + c.key.name() + " got " + std::to_string(_written[s]) + " points where " +
                    std::to_string(c.numPoints) + " were counted (did the input change between passes?)";
            return false;
        }
    }
    return true;
}

bool TileSpill::readChunk(unsigned int chunk, std::vector<osg::Vec3f>& points, std::string& error) const
{
    const int slot = chunk < _slotOfChunk.size() ? _slotOfChunk[chunk] : -1;
    if (slot < 0 || _files.empty())
    {
        error = "chunk " + std::to_string(chunk) + " was not spilled here";
        return false;
    }
    points.resize(static_cast<std::size_t>(_written[slot]));
    char* p = reinterpret_cast<char*>(points.data());
    std::size_t left = points.size() * sizeof(osg::Vec3f);
    off_t at = 0;
    while (left > 0)
    {
        const ssize_t n = ::pread(_files[slot], p, left, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
        {
            error = std::string("cannot read a temporary chunk file: ") + (n < 0 ? std::strerror(errno) : "it ends early");
            return false;
        }
        p += n;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}
