#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/Export>

#include "ClusterInput.h"
#include "PrivateStack.h"

#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <osgDB/Input>
#include <osgDB/Output>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <locale>
#include <sstream>
#include <streambuf>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace yarlo::multiresolution;

namespace
{
    /// Deepest nesting of object blocks a read accepts and a write produces.
    /// The toolkit reads and writes nested blocks recursively, so depth costs
    /// stack: a hostile file gets an error instead of a stack overflow.
    const unsigned int MAX_DEPTH = 100000;

    /// Address space for the toolkit's recursive work, committed only as used:
    /// MAX_DEPTH levels take about a third of it in a sanitizer build.
    const size_t PRIVATE_STACK_SIZE = size_t(1) << 30;

    /// Where no private stack can be mapped (strict overcommit), the work runs
    /// on the caller's stack with a depth limit that 8 MiB hold comfortably.
    const unsigned int CALLER_STACK_DEPTH = 1000;

    /// Option that writes without indentation: every reader of the format
    /// accepts it, and a deep chain then costs no blanks.
    const char* const COMPACT_OPTION = "compact";

    /// Runs `work(maxDepth)` on the private stack, or on the caller's stack with
    /// a smaller depth limit when no private stack can be had.
    template<class F>
    void runDeep(F& work)
    {
        auto task = [&work]() { work(MAX_DEPTH); };
        typedef decltype(task) Task;
        if (runOnPrivateStack(PRIVATE_STACK_SIZE, [](void* data) { (*static_cast<Task*>(data))(); }, &task)) return;
        work(CALLER_STACK_DEPTH);
    }

    /// Nesting depth of the text a cluster tree writes: a cluster written
    /// before is written as a one-line "Use", so only the first path to a
    /// shared cluster counts (and a cycle ends). Stops counting above `limit`.
    unsigned int writtenDepth(const Cluster& root, unsigned int limit)
    {
        std::unordered_set<const Cluster*> shared;
        std::vector<std::pair<const Cluster*, unsigned int> > pending(1, std::make_pair(&root, 1u));
        unsigned int deepest = 0;
        while (!pending.empty())
        {
            const Cluster* c = pending.back().first;
            const unsigned int depth = pending.back().second;
            pending.pop_back();
            // Only a cluster held more than once can be met again.
            if (c->referenceCount() > 1 && !shared.insert(c).second) continue;
            deepest = std::max(deepest, depth);
            if (deepest > limit) break;
            const ClusterList& children = c->getClusterList();
            for (ClusterList::const_reverse_iterator itr = children.rbegin(); itr != children.rend(); ++itr)
            {
                pending.push_back(std::make_pair(itr->get(), depth + 1));
            }
        }
        return deepest;
    }

    /// Generic object fields (name, data variance, user data) are written and read
    /// by the toolkit's "Object" wrapper, which lives in a plugin that the toolkit
    /// loads only on some paths. Loading it before every read and write makes the
    /// text independent of what the application did before.
    void loadObjectWrapper()
    {
        static const bool loaded = []()
        {
            osgDB::Registry* registry = osgDB::Registry::instance();
            if (!registry) return false;
            const std::string library = registry->createLibraryNameForExtension("deprecated_osg");
            return registry->loadLibrary(library) != osgDB::Registry::NOT_LOADED;
        }();
        (void)loaded;
    }

    bool hasOption(const osgDB::ReaderWriter::Options* options, const std::string& word)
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

    /// Collects everything the toolkit writes and passes it on in large blocks.
    /// The toolkit ends every line with std::endl; flushing the sink for each
    /// one would cost a system call per line, so flushes wait for finish().
    class BlockBuffer : public std::streambuf
    {
        public:
            explicit BlockBuffer(int fd): _fd(fd), _sink(0), _error(0) { init(); }
            explicit BlockBuffer(std::streambuf* sink): _fd(-1), _sink(sink), _error(0) { init(); }

            /// Passes on what is left and flushes the sink; false if anything failed.
            bool finish()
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

            int error() const { return _error; }

            std::string failureText() const
            {
                if (_sink) return "Error while writing to output stream";
                return std::string("Error while writing: ") + std::strerror(_error ? _error : EIO);
            }

        protected:
            int overflow(int c) override
            {
                if (!drain()) return traits_type::eof();
                if (c != traits_type::eof())
                {
                    *pptr() = traits_type::to_char_type(c);
                    pbump(1);
                }
                return traits_type::not_eof(c);
            }

            int sync() override { return _error ? -1 : 0; }

        private:
            void init()
            {
                _buffer.resize(size_t(1) << 16);
                setp(_buffer.data(), _buffer.data() + _buffer.size());
            }

            bool fail(int error)
            {
                if (!_error) _error = error ? error : EIO;
                return false;
            }

            bool drain()
            {
                if (_error) return false;
                const char* data = pbase();
                size_t size = size_t(pptr() - pbase());
                setp(_buffer.data(), _buffer.data() + _buffer.size());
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
                        if (n <= 0) return fail(n < 0 ? errno : EIO);
                        data += n;
                        size -= size_t(n);
                    }
                }
                return true;
            }

            int _fd;
            std::streambuf* _sink;
            int _error;
            std::vector<char> _buffer;
    };

    /// The toolkit's Output with its block framing written a line at a time: its
    /// own indent() puts every blank through the stream on its own, which
    /// dominates the time of writing a deep tree. The text is the same.
    class ClusterOutput : public osgDB::Output
    {
        public:
            void writeBeginObject(const std::string& name) override { line(name, " {"); }
            void writeEndObject() override { line("}", ""); }
            void writeUseID(const std::string& id) override { line("Use ", id); }
            void writeUniqueID(const std::string& id) override { line("UniqueID ", id); }

        private:
            void line(const std::string& head, const std::string& tail)
            {
                _line.assign(size_t(std::max(getIndent(), 0)), ' ');
                _line.append(head);
                _line.append(tail);
                _line.push_back('\n');
                write(_line.data(), std::streamsize(_line.size()));
            }

            std::string _line;
    };

    /// Writes one object through the toolkit's Output into `buffer`, at
    /// precision 10 in the classic locale, whatever the stream or global locale.
    /// Returns an empty string or the reason of a failure.
    std::string writeThrough(const osg::Object& object, BlockBuffer& buffer,
                             const osgDB::ReaderWriter::Options* options)
    {
        loadObjectWrapper();
        ClusterOutput fw;
        fw.setOptions(options);
        static_cast<std::ios&>(fw).rdbuf(&buffer);
        fw.imbue(std::locale::classic());
        fw.precision(10);
        if (hasOption(options, COMPACT_OPTION)) fw.setIndentStep(0);

        bool written = false;
        std::string failure;
        auto work = [&](unsigned int maxDepth)
        {
            const Cluster* cluster = dynamic_cast<const Cluster*>(&object);
            if (cluster && writtenDepth(*cluster, maxDepth) > maxDepth)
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
        if (!failure.empty()) return failure;
        if (!written)
        {
            return std::string("No writer for objects of class ") + object.libraryName() + "::" + object.className();
        }
        fw.flush();
        if (!buffer.finish() || !fw) return buffer.failureText();
        return std::string();
    }

    /// Size of the rest of a seekable stream, 0 when it cannot be told.
    size_t remainingBytes(std::istream& in)
    {
        std::streambuf* sb = in.rdbuf();
        if (!sb) return 0;
        const std::streampos here = sb->pubseekoff(0, std::ios::cur, std::ios::in);
        if (here == std::streampos(-1)) return 0;
        const std::streampos end = sb->pubseekoff(0, std::ios::end, std::ios::in);
        sb->pubseekpos(here, std::ios::in);
        if (end == std::streampos(-1) || end < here) return 0;
        return size_t(end - here);
    }

    /// Every index must name a vertex of the tree's array, or drawing the tree
    /// would read outside it. Also gives clusters shared through "Use" the
    /// root's array. Returns an empty string or the reason for refusing the tree.
    /// Only a tree that may share clusters needs to remember what it has seen.
    std::string checkTree(Cluster& root, bool shared)
    {
        osg::Vec3Array* vertices = root.getVertexData();
        const size_t count = vertices ? vertices->size() : 0;
        std::unordered_set<const Cluster*> seen;
        std::vector<Cluster*> pending(1, &root);
        while (!pending.empty())
        {
            Cluster* c = pending.back();
            pending.pop_back();
            if (shared && !seen.insert(c).second) continue;
            if (c->getVertexData() != vertices) c->setVertexData(vertices);
            const IndexDataList& indices = c->getIndexDataList();
            for (IndexDataList::const_iterator itr = indices.begin(); itr != indices.end(); ++itr)
            {
                if (*itr >= count)
                {
                    std::ostringstream message;
                    message << "Vertex index " << *itr << " is out of range: the tree has ";
                    if (count == 0) message << "no vertices";
                    else message << count << " vertices";
                    return message.str();
                }
            }
            const ClusterList& children = c->getClusterList();
            for (ClusterList::const_iterator itr = children.begin(); itr != children.end(); ++itr)
            {
                pending.push_back(itr->get());
            }
        }
        return std::string();
    }
}

// ---------------------------------------------------------------------------
// ReaderWriterCluster

/// Loads and saves cluster hierarchies by file name, by stream, and from text
/// given in place of a file name (extension "scluster").
class ReaderWriterCluster : public osgDB::ReaderWriter
{
    public:
        ReaderWriterCluster()
        {
            supportsExtension("osgCluster", "OpenSceneGraph cluster extension to .osg ascii format");
            supportsExtension("cluster", "OpenSceneGraph cluster ascii format");
            supportsExtension("scluster", "OpenSceneGraph cluster ascii format in a string");
            supportsOption(COMPACT_OPTION, "Write without indentation (for very deep trees)");
            osgDB::Registry::instance()->addFileExtensionAlias("cluster", "osgCluster");
        }

        const char* className() const override { return "Cluster Reader/Writer"; }

        ReadResult readObject(const std::string& file, const Options* options) const override
        {
            const std::string ext = osgDB::getLowerCaseFileExtension(file);
            if (osgDB::equalCaseInsensitive(ext, "scluster"))
            {
                std::istringstream text(file);
                if (text.fail() || text.bad()) return ReadResult(ReadResult::ERROR_IN_READING_FILE);
                return readStream(text, options, file.size());
            }
            if (!acceptsExtension(ext)) return ReadResult(ReadResult::FILE_NOT_HANDLED);

            const std::string path = osgDB::findDataFile(file, options, osgDB::CASE_SENSITIVE);
            if (path.empty()) return ReadResult(ReadResult::FILE_NOT_FOUND);

            osg::ref_ptr<Options> local = options
                ? static_cast<Options*>(options->clone(osg::CopyOp::SHALLOW_COPY))
                : new Options;
            local->getDatabasePathList().push_front(osgDB::getFilePath(path));

            std::ifstream in(path.c_str(), std::ios::in | std::ios::binary);
            if (in.fail() || in.bad()) return ReadResult(ReadResult::ERROR_IN_READING_FILE);
            return readStream(in, local.get(), remainingBytes(in));
        }

        WriteResult writeObject(const osg::Object& object, const std::string& file, const Options* options) const override
        {
            const std::string ext = osgDB::getLowerCaseFileExtension(file);
            if (!acceptsExtension(ext)) return WriteResult(WriteResult::FILE_NOT_HANDLED);
            return writeFile(object, file, options);
        }

        ReadResult readObject(std::istream& in, const Options* options) const override
        {
            return readStream(in, options, remainingBytes(in));
        }

        WriteResult writeObject(const osg::Object& object, std::ostream& out, const Options* options) const override
        {
            if (out.fail() || out.bad()) return WriteResult("Unable to write to output stream");
            out.imbue(std::locale::classic());
            BlockBuffer buffer(out.rdbuf());
            const std::string failure = writeThrough(object, buffer, options);
            if (!failure.empty())
            {
                // What reached the caller's buffer stays there; tell the stream too.
                try
                {
                    if (buffer.error()) out.setstate(std::ios::badbit);
                }
                catch (const std::ios_base::failure&)
                {
                    // The caller asked for exceptions; the result says it all.
                }
                return WriteResult(failure);
            }
            return WriteResult(WriteResult::FILE_SAVED);
        }

    protected:
        ~ReaderWriterCluster() override {}

        static ReadResult readStream(std::istream& in, const Options* options, size_t inputBytes)
        {
            loadObjectWrapper();
            in.imbue(std::locale::classic());
            // The toolkit reads to the end of input and expects the stream to just
            // fail there; a stream set to throw would unwind through its frames.
            const std::ios::iostate exceptions = in.exceptions();
            in.exceptions(std::ios::goodbit);
            struct Restore
            {
                std::istream& in;
                std::ios::iostate exceptions;
                ~Restore()
                {
                    try
                    {
                        in.exceptions(exceptions);
                    }
                    catch (const std::ios_base::failure&)
                    {
                        // The mask is back; the state it reports is the read's result.
                    }
                }
            } restore{in, exceptions};
            ClusterInput fr(MAX_DEPTH, inputBytes);
            fr.attach(&in);
            fr.setOptions(options);

            osg::ref_ptr<osg::Object> object;
            auto work = [&](unsigned int maxDepth)
            {
                fr.setMaxDepth(maxDepth);
                try
                {
                    object = fr.readObject();
                }
                catch (const std::exception& e)
                {
                    fr.fail(std::string("Error while reading: ") + e.what());
                }
            };
            runDeep(work);
            if (fr.failed()) return ReadResult(fr.error());

            Cluster* cluster = dynamic_cast<Cluster*>(object.get());
            if (!cluster) return ReadResult("No cluster loaded");
            // Only a tree that may be wrong is walked: one with shared clusters, or
            // one for which some index read was beyond the vertices.
            const osg::Vec3Array* vertices = cluster->getVertexData();
            const long long count = vertices ? (long long)vertices->size() : 0;
            const std::string problem =
                fr.sharesObjects() || fr.maxIndex() >= count ? checkTree(*cluster, fr.sharesObjects()) : std::string();
            if (!problem.empty()) return ReadResult(problem);
            return ReadResult(cluster, ReadResult::FILE_LOADED);
        }

        /// Writes beside the target and renames over it only when everything was
        /// written, flushed and closed: a failed write leaves the old file as it was.
        static WriteResult writeFile(const osg::Object& object, const std::string& file, const Options* options)
        {
            std::string target = file;
            struct stat info;
            if (lstat(file.c_str(), &info) == 0 && S_ISLNK(info.st_mode))
            {
                // Replace what the link names, not the link.
                char* resolved = realpath(file.c_str(), 0);
                if (resolved)
                {
                    target = resolved;
                    free(resolved);
                }
            }
            const bool exists = stat(target.c_str(), &info) == 0;
            if (exists && !S_ISREG(info.st_mode))
            {
                // A device or pipe cannot be replaced; write into it directly.
                const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
                if (fd < 0) return WriteResult("Unable to open file for output");
                BlockBuffer buffer(fd);
                std::string failure = writeThrough(object, buffer, options);
                if (::close(fd) != 0 && failure.empty()) failure = std::string("Error while writing: ") + std::strerror(errno);
                if (!failure.empty()) return WriteResult(failure);
                return WriteResult(WriteResult::FILE_SAVED);
            }

            std::string temporary;
            int fd = -1;
            static unsigned int s_counter = 0;
            for (int attempt = 0; attempt < 100 && fd < 0; ++attempt)
            {
                std::ostringstream name;
                name << target << ".tmp-" << getpid() << "-" << __atomic_add_fetch(&s_counter, 1, __ATOMIC_RELAXED);
                temporary = name.str();
                fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (fd < 0 && errno != EEXIST) break;
            }
            if (fd < 0) return WriteResult("Unable to open file for output");
            if (exists) fchmod(fd, info.st_mode & 07777);

            BlockBuffer buffer(fd);
            std::string failure = writeThrough(object, buffer, options);
            if (failure.empty() && fsync(fd) != 0 && errno != EINVAL)
            {
                failure = std::string("Error while writing: ") + std::strerror(errno);
            }
            if (::close(fd) != 0 && failure.empty()) failure = std::string("Error while writing: ") + std::strerror(errno);
            if (failure.empty() && std::rename(temporary.c_str(), target.c_str()) != 0)
            {
                failure = std::string("Unable to replace file: ") + std::strerror(errno);
            }
            if (!failure.empty())
            {
                ::unlink(temporary.c_str());
                return WriteResult(failure);
            }
            return WriteResult(WriteResult::FILE_SAVED);
        }
};

extern "C" YARLO_MR_EXPORT void osgdb_cluster(void) {}
static osgDB::RegisterReaderWriterProxy<ReaderWriterCluster> g_proxy_ReaderWriterCluster;
