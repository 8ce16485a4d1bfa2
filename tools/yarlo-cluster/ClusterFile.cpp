#include "ClusterFile.h"

#include <yarlo/multiresolution/PointAttributes>

#include <osg/Notify>
#include <osgDB/FileNameUtils>
#include <osgDB/Registry>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using yarlo::multiresolution::FlatClusterTree;
using yarlo::multiresolution::PointAttributes;

namespace yarlo_tool {

// ---------------------------------------------------------------------------
// Statistics and the size of the text

namespace {

unsigned int digits(std::uint64_t n)
{
    unsigned int d = 1;
    while (n >= 10) { n /= 10; ++d; }
    return d;
}

/// Mean bytes of a vertex line, from up to a few thousand vertices spread
/// over the array, formatted as the writer formats them.
double meanVertexLineBytes(const osg::Vec3Array& vertices)
{
    if (vertices.empty()) return 0.0;
    const size_t samples = std::min<size_t>(vertices.size(), 4096);
    std::uint64_t bytes = 0;
    for (size_t s = 0; s < samples; ++s)
    {
        const osg::Vec3& v = vertices[s * vertices.size() / samples];
        for (int a = 0; a < 3; ++a)
        {
            char text[64];
            const std::to_chars_result r =
                std::to_chars(text, text + sizeof(text), static_cast<double>(v[a]), std::chars_format::general, 10);
            bytes += static_cast<std::uint64_t>(r.ptr - text) + 1;  // the blank or the newline after it
        }
    }
    return static_cast<double>(bytes) / static_cast<double>(samples);
}

/// Text and binary bytes of the top cluster's attribute blocks, as the
/// writers lay them out: a block of `perLine` words a line, each entry
/// `entryBytes` plus its separator, header and brace one level in, the
/// entries two levels in. Arrays the writers leave out are not counted.
struct AttributeText
{
    std::uint64_t bytes = 0;
    std::uint64_t indent = 0;
    std::uint64_t binary = 0;

    void block(const char* keyword, std::uint64_t n, std::uint64_t entryBytes, std::uint64_t perLine, std::uint64_t binaryEach)
    {
        bytes += std::strlen(keyword) + 1 + digits(n) + std::strlen(" {\n") + std::strlen("}\n") + entryBytes;
        const std::uint64_t lines = (n + perLine - 1) / perLine;
        indent += 2 * 2 + 4 * lines;
        binary += n * binaryEach;
    }
};

template<class A>
std::uint64_t decimalBytes(const A& values)
{
    std::uint64_t bytes = 0;
    for (auto v : values) bytes += digits(v) + 1;
    return bytes;
}

AttributeText attributeText(const PointAttributes* a, std::uint64_t n)
{
    AttributeText t;
    if (!a || n == 0) return t;
    if (a->hasOrigin())
    {
        t.bytes += std::strlen("Origin\n") + 3 * 19;  // three doubles in their shortest form, usually fewer digits
        t.indent += 2;
        t.binary += 24;
    }
    if (a->getColours() && a->getColours()->size() == n) t.block("PointColours", n, 7 * n, 8, 3);
    if (a->getIntensities() && a->getIntensities()->size() == n)
        t.block("PointIntensities", n, decimalBytes(*a->getIntensities()), 16, 2);
    if (a->getClassifications() && a->getClassifications()->size() == n)
        t.block("PointClassifications", n, decimalBytes(*a->getClassifications()), 16, 1);
    return t;
}

} // namespace

TreeStats summariseTree(const osg::Vec3Array* vertices, const PointAttributes* attributes,
                        const yarlo::multiresolution::TreeStatistics& counted)
{
    TreeStats stats;
    if (vertices) stats.vertices = vertices->size();
    stats.clusters = counted.clusters;
    stats.leaves = counted.leaves;
    stats.indices = counted.indices;
    stats.maxDepth = counted.maxDepth;
    stats.meanDepth = counted.leaves ? static_cast<double>(counted.leafDepthSum) / static_cast<double>(counted.leaves) : 0.0;
    stats.repeated = counted.repeated;
    stats.sharedPositions = counted.sharedPositions;
    stats.sharedPoints = counted.sharedPoints;
    std::uint64_t bytes = counted.clusterTextBytes, indent = counted.clusterTextIndent;
    if (vertices && !vertices->empty())
    {
        const double lines = meanVertexLineBytes(*vertices) * static_cast<double>(vertices->size());
        bytes += std::strlen("VertexData  {\n") + digits(vertices->size()) + std::strlen("}\n") + static_cast<std::uint64_t>(lines);
        indent += 2 * 2 + 4 * vertices->size();
    }
    const AttributeText attributeBytes = attributeText(attributes, stats.vertices);
    bytes += attributeBytes.bytes;
    indent += attributeBytes.indent;
    stats.attributeBinaryBytes = attributeBytes.binary;
    stats.compactBytes = bytes;
    stats.indentedBytes = bytes + indent;
    return stats;
}

TreeStats summariseTree(const FlatClusterTree& tree)
{
    return summariseTree(tree.getVertexData(), tree.getPointAttributes(), tree.computeTreeStatistics());
}

bool isClusterFileName(const std::string& path)
{
    const std::string ext = osgDB::getLowerCaseFileExtension(path);
    return ext == "cluster" || ext == "osgcluster" || isBinaryClusterFileName(path);
}

bool isBinaryClusterFileName(const std::string& path)
{
    return osgDB::getLowerCaseFileExtension(path) == "clusterb";
}

// ---------------------------------------------------------------------------
// Loading

namespace {

/// Reads a regular file in large blocks, no further than the size it had
/// when opened, and tells a progress display how far it has come. Seeking
/// is supported for the reader's look at the size of its input.
class FileSourceBuffer : public std::streambuf
{
    public:
        FileSourceBuffer(int fd, std::uint64_t size, Progress& progress, std::function<void()> onAllRead):
            _fd(fd), _size(size), _progress(progress), _onAllRead(std::move(onAllRead)), _buffer(size_t(1) << 20)
        {
            setg(_buffer.data(), _buffer.data(), _buffer.data());
        }

        int error() const { return _errno; }
        bool shrank() const { return _shrank; }

    protected:
        int_type underflow() override
        {
            if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
            if (_offset >= _size) return traits_type::eof();
            const size_t want = static_cast<size_t>(std::min<std::uint64_t>(_buffer.size(), _size - _offset));
            ssize_t n;
            do n = ::pread(_fd, _buffer.data(), want, static_cast<off_t>(_offset));
            while (n < 0 && errno == EINTR);
            if (n <= 0)
            {
                if (n < 0) _errno = errno;
                else _shrank = true;
                return traits_type::eof();
            }
            _offset += static_cast<std::uint64_t>(n);
            setg(_buffer.data(), _buffer.data(), _buffer.data() + n);
            _progress.update(_offset);
            if (_offset == _size && _onAllRead) _onAllRead();
            return traits_type::to_int_type(*gptr());
        }

        pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
        {
            const std::uint64_t here = _offset - static_cast<std::uint64_t>(egptr() - gptr());
            const std::int64_t base = dir == std::ios_base::beg ? 0
                                    : dir == std::ios_base::cur ? static_cast<std::int64_t>(here)
                                                                : static_cast<std::int64_t>(_size);
            return seekpos(pos_type(off_type(base + off)), std::ios_base::in);
        }

        pos_type seekpos(pos_type pos, std::ios_base::openmode) override
        {
            const off_type to = off_type(pos);
            if (to < 0 || static_cast<std::uint64_t>(to) > _size) return pos_type(off_type(-1));
            const std::uint64_t here = _offset - static_cast<std::uint64_t>(egptr() - gptr());
            if (static_cast<std::uint64_t>(to) == here) return pos;
            _offset = static_cast<std::uint64_t>(to);
            setg(_buffer.data(), _buffer.data(), _buffer.data());
            return pos;
        }

    private:
        int _fd;
        std::uint64_t _size;
        Progress& _progress;
        std::function<void()> _onAllRead;
        std::vector<char> _buffer;
        std::uint64_t _offset = 0;
        int _errno = 0;
        bool _shrank = false;
};

/// The reader/writer of the file's extension, or null with `error` set.
osgDB::ReaderWriter* clusterReaderWriter(const std::string& path, std::string& error)
{
    osgDB::ReaderWriter* rw = osgDB::Registry::instance()->getReaderWriterForExtension(osgDB::getLowerCaseFileExtension(path));
    if (!rw) error = path + ": no reader/writer for cluster files is registered with the toolkit";
    return rw;
}

} // namespace

bool loadClusterFile(const std::string& path, osg::ref_ptr<FlatClusterTree>& tree, ProgressMode mode, std::string& error,
                     yarlo::multiresolution::TreeStatistics* counted)
{
    if (counted) counted->valid = false;
    if (!isClusterFileName(path))
    {
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) error = path + ": cannot open: " + std::strerror(errno);
        else error = path + ": not a cluster tree file (expected the extension .cluster or .clusterb)";
        return false;
    }
    // Non-blocking, so that a pipe is refused instead of waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
    {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    struct Closer { int fd; ~Closer() { ::close(fd); } } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0)
    {
        error = path + ": cannot read: " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode))
    {
        error = path + ": is a directory, not a file";
        return false;
    }
    if (!S_ISREG(st.st_mode))
    {
        error = path + ": is not a regular file (a pipe or device cannot be read as a tree)";
        return false;
    }
    osgDB::ReaderWriter* rw = clusterReaderWriter(path, error);
    if (!rw) return false;

    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    const std::string name = osgDB::getSimpleFileName(path);
    Progress progress(mode, "loading " + name, size, "bytes");
    // After the last byte the reader still links and checks the tree.
    std::unique_ptr<BusyIndicator> finishing;
    FileSourceBuffer buffer(fd, size, progress, [&]() {
        progress.finish();
        if (!finishing) finishing.reset(new BusyIndicator(mode, "setting up the tree of " + name));
    });
    std::istream in(&buffer);
    // The outcome is reported below in one line; the reader's own warning of a
    // cut file would only say it twice.
    const osg::NotifySeverity level = osg::getNotifyLevel();
    if (level == osg::WARN) osg::setNotifyLevel(osg::FATAL);
    // The reader counts the tree as it makes it, for whoever asks.
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options("flatTree");
    if (counted) options->setPluginData(yarlo::multiresolution::TREE_STATISTICS_PLUGIN_DATA, counted);
    osgDB::ReaderWriter::ReadResult r = rw->readObject(in, options.get());
    osg::setNotifyLevel(level);
    finishing.reset();
    progress.finish();
    if (buffer.error())
    {
        error = path + ": cannot read: " + std::strerror(buffer.error());
        return false;
    }
    if (buffer.shrank())
    {
        error = path + ": file changed while it was read";
        return false;
    }
    FlatClusterTree* flat = dynamic_cast<FlatClusterTree*>(r.getObject());
    if (!r.success() || !flat)
    {
        std::string why = r.message();
        if (why.empty()) why = r.success() ? "not a cluster tree" : r.statusMessage();
        error = path + ": " + why;
        return false;
    }
    if (!r.message().empty())
    {
        // A loaded tree with a message: the text ended inside a block, and the
        // message says where ("... at line L, byte B (truncated?)").
        const std::string& note = r.message();
        const size_t at = note.rfind(" at "), end = note.rfind(" (truncated?)");
        const std::string where = at != std::string::npos && end != std::string::npos && end > at
                                      ? note.substr(at + 4, end - at - 4) + ": " : std::string();
        error = path + ": " + where + "file ends inside a block (truncated?)";
        return false;
    }
    tree = flat;
    if (!tree->getVertexData() || tree->getVertexData()->empty())
    {
        error = path + ": the tree holds no vertices";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Saving

bool writeClusterFile(const osg::Object& tree, PendingFile& file, ProgressMode mode, bool compact, std::uint64_t expectedBytes,
                      std::string& error)
{
    osgDB::ReaderWriter* rw = clusterReaderWriter(file.target(), error);
    if (!rw) return false;
    const std::string name = osgDB::getSimpleFileName(file.target());
    // The writer walks the whole tree before its first byte (seconds for tens
    // of millions of clusters): show the time until the bytes come.
    std::unique_ptr<BusyIndicator> preparing(new BusyIndicator(mode, "preparing to write " + name));
    Progress progress(mode, "writing " + name, expectedBytes, "bytes");
    CheckedFileBuffer buffer(file.descriptor(), [&](std::uint64_t written) {
        preparing.reset();
        progress.update(written);
    });
    std::ostream out(&buffer);
    // The name decides the encoding: the stream form is told by option.
    const bool binary = isBinaryClusterFileName(file.target());
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options(binary ? "binary" : compact ? "compact" : "");
    osgDB::ReaderWriter::WriteResult r = rw->writeObject(tree, out, options.get());
    const bool flushed = buffer.finish();
    preparing.reset();
    progress.finish();
    if (buffer.failed() || !flushed)
    {
        error = file.target() + ": cannot write: " + buffer.failureText();
        return false;
    }
    if (!r.success())
    {
        const std::string why = r.message().empty() ? r.statusMessage() : r.message();
        error = file.target() + ": cannot write: " + why;
        return false;
    }
    return true;
}

} // namespace yarlo_tool
