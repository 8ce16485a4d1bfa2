/*
 * Turns an object into text, or takes a binary encoding, and passes the bytes through a 64 KiB
 * buffer to a file descriptor or a stream buffer. Characters gather in the buffer's put area,
 * overflow() drains it when it is full, and finish() drains the rest, so an encoder has to call
 * finish() before the buffer goes away. The first error stays recorded in the buffer and stops
 * further output. The functions hand failures back as text, with an empty string meaning success.
 */
#include "ClusterOutput.h"

#include "ClusterInput.h"
#include "PrivateStack.h"
#include "ReplaceFile.h"

#include <yarlo/multiresolution/Cluster>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <locale>
#include <sstream>
#include <unordered_set>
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

// ---------------------------------------------------------------------------
// Writing an object

namespace
{
    /// Whether the text of a tree is deeper than `limit` and holds what only
    /// the toolkit's reader reads, with its depth limit: a cluster written
    /// twice (the second time as a one-line "Use", so only the first path to
    /// it counts, and a cycle ends) or user data. Other text of any depth is
    /// read by the direct reader.
    bool tooDeepToRead(const Cluster& root, unsigned int limit)
    {
        std::unordered_set<const Cluster*> shared;
        // An explicit stack keeps a deep tree from exhausting the call stack. The root counts as
        // level 1.
        std::vector<std::pair<const Cluster*, unsigned int> > pending(1, std::make_pair(&root, 1u));
        unsigned int deepest = 0;
        bool toolkitOnly = false;
        while (!pending.empty())
        {
            const Cluster* c = pending.back().first;
            const unsigned int depth = pending.back().second;
            pending.pop_back();
            // Only a cluster held more than once can be met again.
            const bool again = c->referenceCount() > 1 && !shared.insert(c).second;
            // Depth and this flag may come from different branches. With limit 3, user data on the
            // root and a plain fourth level below it give true.
            toolkitOnly = toolkitOnly || again || c->getUserData();
            if (!again) deepest = std::max(deepest, depth);
            if (deepest > limit && toolkitOnly) return true;
            if (again) continue;
            const ClusterList& children = c->getClusterList();
            // Pushed in reverse, so the first child is popped first.
            for (ClusterList::const_reverse_iterator itr = children.rbegin(); itr != children.rend(); ++itr)
            {
                pending.push_back(std::make_pair(itr->get(), depth + 1));
            }
        }
        return false;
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
    fw.setOptions(options);
    // The file stream's own rdbuf() takes no argument and hides this one.
    static_cast<std::ios&>(fw).rdbuf(&buffer);
    fw.imbue(std::locale::classic());
    fw.precision(10);
    if (hasOption(options, COMPACT_OPTION)) fw.setIndentStep(0);

    bool written = false;
    std::string failure;
    auto work = [&](unsigned int maxDepth)
    {
        const Cluster* cluster = dynamic_cast<const Cluster*>(&object);
        if (cluster && tooDeepToRead(*cluster, maxDepth))
        {
            std::ostringstream message;
            message << "Cluster hierarchy deeper than " << maxDepth << " levels";
            failure = message.str();
            return;
        }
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
    // Checked first, because a refused or interrupted write also leaves `written` false.
    if (!failure.empty()) return failure;
    if (!written)
    {
        return std::string("No writer for objects of class ") + object.libraryName() + "::" + object.className();
    }
    fw.flush();
    // flush() reaches sync(), which sends nothing; finish() does. Testing `fw` also catches an
    // error that only the stream saw.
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
