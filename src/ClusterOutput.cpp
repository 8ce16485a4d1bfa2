#include "ClusterOutput.h"

#include "ClusterInput.h"
#include "PrivateStack.h"
#include "ReplaceFile.h"
#include "TreeChecks.h"

#include <yarlo/multiresolution/Cluster>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <locale>
#include <sstream>
#include <unordered_map>
#include <utility>

#include <unistd.h>

using namespace yarlo::multiresolution;

const char* const yarlo::multiresolution::COMPACT_OPTION = "compact";

// ---------------------------------------------------------------------------
// BlockBuffer

BlockBuffer::BlockBuffer(int fd): _fd(fd), _sink(0), _error(0)
{
    init();
}

BlockBuffer::BlockBuffer(std::streambuf* sink): _fd(-1), _sink(sink), _error(0)
{
    init();
}

// Only a stream buffer is synced here; a descriptor just receives the remaining bytes.
bool BlockBuffer::finish()
{
    if (!drain()) return false;
    try
    {
        if (_sink && _sink->pubsync() != 0) return fail(EIO);
    }
    catch (...)
    {
        return fail(EIO);
    }
    return true;
}

// The stream can fail while the buffer has recorded no error; EIO then stands in, so the text
// still names a reason.
std::string BlockBuffer::failureText() const
{
    if (_sink) return "Error while writing to output stream";
    return std::string("Error while writing: ") + std::strerror(_error ? _error : EIO);
}

// A successful drain leaves the whole put area free, so there is always room to store `c`. After a
// failure this returns eof, which makes the stream go bad.
int BlockBuffer::overflow(int c)
{
    if (!drain()) return traits_type::eof();
    if (c != traits_type::eof())
    {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

// The put area points into `_buffer`, so the vector must not be resized after this.
void BlockBuffer::init()
{
    _buffer.resize(size_t(1) << 16);
    setp(_buffer.data(), _buffer.data() + _buffer.size());
}

bool BlockBuffer::fail(int error)
{
    // Zero means "no error" in `_error`, so an error of 0 is stored as EIO.
    if (!_error) _error = error ? error : EIO;
    return false;
}

bool BlockBuffer::drain()
{
    if (_error) return false;
    const char* data = pbase();
    size_t size = size_t(pptr() - pbase());
    // The range is taken before this reset empties the put area. After a failure the unsent bytes
    // are not offered again.
    setp(_buffer.data(), _buffer.data() + _buffer.size());
    // A write may take only part: of 65536 bytes, 40000 accepted leaves 25536 for the next round.
    while (size > 0)
    {
        if (_sink)
        {
            std::streamsize n = 0;
            try
            {
                n = _sink->sputn(data, std::streamsize(size));
            }
            catch (...)
            {
                // A caller's buffer may throw; that is a failed write here.
                return fail(EIO);
            }
            if (n <= 0) return fail(EIO);
            data += n;
            size -= size_t(n);
        }
        else
        {
            const ssize_t n = ::write(_fd, data, size);
            if (n < 0 && errno == EINTR) continue;
            // A result of zero sets no errno and could repeat forever, so it counts as EIO.
            if (n <= 0) return fail(n < 0 ? errno : EIO);
            data += n;
            size -= size_t(n);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// ClusterOutput

void ClusterOutput::line(const std::string& head, const std::string& tail)
{
    // A negative indent would become a huge size_t.
    _line.assign(size_t(std::max(getIndent(), 0)), ' ');
    _line.append(head);
    _line.append(tail);
    _line.push_back('\n');
    write(_line.data(), std::streamsize(_line.size()));
}

void ClusterOutput::start(BlockBuffer& buffer, const osgDB::Options* options)
{
    setOptions(options);
    static_cast<std::ios&>(*this).rdbuf(&buffer);
    imbue(std::locale::classic());
    precision(10);
    if (hasOption(options, COMPACT_OPTION)) setIndentStep(0);
}

// ---------------------------------------------------------------------------
// Writing an object

namespace
{
    /// Why the text of a tree could not be read back, or an empty string:
    /// an index beyond the written vertices, a cycle (written, its second meeting would be a "Use" of a block still
    /// open, which every reader refuses), a vertex of the written array that
    /// is not finite (the readers refuse it, as they refuse such a point), or
    /// a text deeper than `limit` that holds what only the toolkit's reader
    /// reads, with its depth limit: a cluster written twice (the second time
    /// as a one-line "Use", so only the first path to it counts) or user data.
    /// Other text of any depth is read by the direct reader.
    std::string unreadableText(const Cluster& root, unsigned int limit)
    {
        // The top's array is written only for a top without a parent, and
        // read back only when it holds something: then every index must name
        // one of its vertices.
        const osg::Vec3Array* written = root.getParent() ? 0 : root.getVertexData();
        const size_t vertexCount = written ? written->size() : 0;
        const std::string vertices = detail::nonFiniteVertex(written);
        if (!vertices.empty()) return vertices;
        std::string badIndex;
        struct Frame
        {
            const Cluster* cluster;
            ClusterList::const_iterator next;
        };
        // The clusters met so far that can be met again (only a cluster held
        // more than once can), and whether each is still open: an ancestor.
        std::unordered_map<const Cluster*, bool> open;
        std::vector<Frame> stack;
        size_t deepest = 0;
        bool toolkitOnly = false;
        auto enter = [&](const Cluster& c) {
            for (unsigned int i : c.getIndexDataList())
            {
                if (vertexCount > 0 && i >= vertexCount)
                {
                    badIndex = detail::indexOutOfRangeText(i, vertexCount);
                    break;
                }
            }
            if (&c == &root || c.referenceCount() > 1) open[&c] = true;
            toolkitOnly = toolkitOnly || c.getUserData();
            stack.push_back(Frame{&c, c.getClusterList().begin()});
            deepest = std::max(deepest, stack.size());
        };
        enter(root);
        while (!stack.empty() && badIndex.empty())
        {
            Frame& frame = stack.back();
            if (frame.next == frame.cluster->getClusterList().end())
            {
                std::unordered_map<const Cluster*, bool>::iterator found = open.find(frame.cluster);
                if (found != open.end()) found->second = false;
                stack.pop_back();
                continue;
            }
            const Cluster& child = **frame.next++;
            if (&child == &root || child.referenceCount() > 1)
            {
                std::unordered_map<const Cluster*, bool>::const_iterator found = open.find(&child);
                if (found != open.end())
                {
                    if (found->second) return detail::CYCLE_TEXT;
                    toolkitOnly = true;
                    continue;
                }
            }
            enter(child);
        }
        if (!badIndex.empty()) return badIndex;
        if (deepest > limit && toolkitOnly)
        {
            std::ostringstream message;
            message << "Cluster hierarchy deeper than " << limit << " levels";
            return message.str();
        }
        return std::string();
    }
}

bool yarlo::multiresolution::hasOption(const osgDB::Options* options, const std::string& word)
{
    if (!options) return false;
    std::istringstream words(options->getOptionString());
    std::string w;
    while (words >> w)
    {
        if (w == word) return true;
    }
    return false;
}

std::string yarlo::multiresolution::writeClusterText(const osg::Object& object, BlockBuffer& buffer,
                                                     const osgDB::Options* options)
{
    loadObjectWrapper();
    ClusterOutput fw;
    fw.start(buffer, options);

    bool written = false;
    std::string failure;
    auto work = [&](unsigned int maxDepth)
    {
        const Cluster* cluster = dynamic_cast<const Cluster*>(&object);
        if (cluster) failure = unreadableText(*cluster, maxDepth);
        if (!failure.empty()) return;
        try
        {
            written = fw.writeObject(object);
        }
        catch (const std::exception& e)
        {
            failure = std::string("Error while writing: ") + e.what();
        }
    };
    runDeep(work);
    if (!failure.empty()) return failure;
    if (!written)
    {
        return std::string("No writer for objects of class ") + object.libraryName() + "::" + object.className();
    }
    fw.flush();
    if (!buffer.finish() || !fw) return buffer.failureText();
    return std::string();
}

std::string yarlo::multiresolution::writeBinaryEncoding(BlockBuffer& buffer,
                                                        const std::function<std::string(std::streambuf&)>& write)
{
    std::string failure = write(buffer);
    if (failure.empty() && !buffer.finish()) failure = buffer.failureText();
    // An encoder's message may merely follow from a failed write, so the buffer's reason replaces
    // it.
    if (!failure.empty() && buffer.error()) failure = buffer.failureText();
    return failure;
}

std::string yarlo::multiresolution::writeFileThroughBuffer(const std::string& file,
                                                           const std::function<std::string(BlockBuffer&)>& encode,
                                                           bool sync)
{
    // The buffer lives only inside the callback, while the descriptor is in use, and its
    // destructor writes nothing.
    return replaceFile(file, [&](int fd)
    {
        BlockBuffer buffer(fd);
        return encode(buffer);
    }, sync);
}
