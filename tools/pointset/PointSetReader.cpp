/*
 * Turns a file into a PointSetResult, choosing the parser by lower-case extension and leaving
 * extensions it has no parser for to the OpenSceneGraph plug-ins. readPointSet is the entry: it
 * dispatches, then discards the outcome if a mapped file changed during the read. The plug-in
 * route forks: the child loads the model, flattens it to world-space vertices and writes them to a
 * pipe, while the parent drains the pipe, reaps the child and decodes the bytes. Failures are
 * reported as text in the result's error. chooseOrigin and dropEmptyAttributes stand apart from
 * reading and work only on what they are handed.
 */
#include "PointSetReader.h"
#include "SurveyFields.h"
#include "MappedFile.h"

#include <osg/Geometry>
#include <osg/NodeVisitor>
#include <osgDB/FileNameUtils>
#include <osgDB/Registry>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <csignal>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace yarlo_tool {

// ---------------------------------------------------------------------------
// Models read by the toolkit's plug-ins

namespace {

/// Gathers the vertices of every geometry in world coordinates.
class CollectVerticesVisitor : public osg::NodeVisitor
{
    public:
        // Traversing all children also reaches switched-off branches and every level of detail, so
        // the result doesn't depend on what would be drawn.
        CollectVerticesVisitor():
            osg::NodeVisitor(osg::NodeVisitor::TRAVERSE_ALL_CHILDREN),
            vertices(new osg::Vec3Array)
        {}

        // Runs once per path to a geometry, so one shared under two transforms adds its vertices
        // twice, each time at its own place. A missing vertex array or an array type not listed
        // below adds nothing.
        void apply(osg::Geometry& geometry) override
        {
            osg::Matrix toWorld = osg::computeLocalToWorld(getNodePath());
            const bool identity = toWorld.isIdentity();
            const osg::Array* array = geometry.getVertexArray();
            if (!array) return;
            const unsigned int n = array->getNumElements();
            const GLenum type = array->getType();
            for (unsigned int i = 0; i < n; ++i)
            {
                osg::Vec3d v;
                if (type == osg::Array::Vec3ArrayType) v = static_cast<const osg::Vec3Array*>(array)->at(i);
                else if (type == osg::Array::Vec3dArrayType) v = static_cast<const osg::Vec3dArray*>(array)->at(i);
                else if (type == osg::Array::Vec4ArrayType)
                {
                    const osg::Vec4& h = static_cast<const osg::Vec4Array*>(array)->at(i);
                    // Homogeneous coordinates: (2, 4, 6, 2) becomes (1, 2, 3). A w of zero gives
                    // infinities or NaN, which the finite check below counts.
                    v.set(h.x() / h.w(), h.y() / h.w(), h.z() / h.w());
                }
                else if (type == osg::Array::Vec2ArrayType)
                {
                    const osg::Vec2& p = static_cast<const osg::Vec2Array*>(array)->at(i);
                    v.set(p.x(), p.y(), 0.0);
                }
                else return;
                // The transform is applied in double precision; narrowing to float comes only at
                // the push_back.
                if (!identity) v = v * toWorld;
                // Skipping here loses nothing silently, because readModelHere rejects the whole
                // model once nonFinite is above zero.
                if (!std::isfinite(v.x()) || !std::isfinite(v.y()) || !std::isfinite(v.z())) { ++nonFinite; continue; }
                if (vertices->size() >= MAX_POINTS) { tooMany = true; return; }
                vertices->push_back(osg::Vec3(v));
            }
        }

        osg::ref_ptr<osg::Vec3Array> vertices;
        size_t nonFinite = 0;
        bool tooMany = false;
};

/// The toolkit's read of a model, in this process.
PointSetResult readModelHere(const std::string& fileName, PointSetResult result)
{
    const std::string ext = osgDB::getLowerCaseFileExtension(fileName);
    // This lookup loads the plug-in for the extension when there is one.
    osgDB::ReaderWriter* rw = ext.empty() ? nullptr : osgDB::Registry::instance()->getReaderWriterForExtension(ext);
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options;
    // With no plug-in found, the same "not handled" status is made up here, so that case and a
    // plug-in declining the file share the branch below.
    osgDB::ReaderWriter::ReadResult rr = rw ? rw->readNode(fileName, options.get())
                                            : osgDB::ReaderWriter::ReadResult(osgDB::ReaderWriter::ReadResult::FILE_NOT_HANDLED);
    if (rr.status() == osgDB::ReaderWriter::ReadResult::FILE_NOT_HANDLED)
    {
        result.error = fileName + ": unknown format '" + (ext.empty() ? std::string("(no extension)") : "." + ext) +
                       "': expected .ply, .las, .xyz, .pts, .csv, .txt, .asc, .off or a model format the toolkit reads";
        return result;
    }
    if (!rr.validNode())
    {
        std::string why = rr.message().empty() ? rr.statusMessage() : rr.message();
        result.error = fileName + ": the toolkit's reader failed: " + why;
        return result;
    }
    CollectVerticesVisitor collect;
    rr.getNode()->accept(collect);
    // The order of these checks decides the message: a model whose vertices are all NaN is
    // reported as non-finite, not as empty.
    if (collect.tooMany)
    {
        result.error = fileName + ": more than " + std::to_string(MAX_POINTS) + " vertices";
        return result;
    }
    if (collect.nonFinite > 0)
    {
        result.error = fileName + ": " + std::to_string(collect.nonFinite) + " vertices have NaN or infinite coordinates";
        return result;
    }
    if (collect.vertices->empty())
    {
        result.error = fileName + ": the model holds no vertices";
        return result;
    }
    result.vertices = collect.vertices;
    return result;
}

// The child's answer on the pipe: 'E', a length and the message; or 'V', a
// count and that many x, y, z floats.

bool writeAll(int fd, const void* data, size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0)
    {
        // A pipe may accept only part of a block. If 60 of 100 bytes go through, p moves on by 60
        // and the loop retries the remaining 40.
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Write failures are not reported from here: the message is then cut short, and decodeResult
// refuses it because its size disagrees with the count. The count goes out in native byte order,
// which suits a parent and child on one machine. A successful result must hold at least one
// vertex, as front() is taken; readModelHere ensures that.
void sendResult(int fd, const PointSetResult& r)
{
    if (!r.ok())
    {
        const std::uint64_t length = r.error.size();
        writeAll(fd, "E", 1) && writeAll(fd, &length, sizeof(length)) && writeAll(fd, r.error.data(), r.error.size());
        return;
    }
    const std::uint64_t count = r.vertices->size();
    writeAll(fd, "V", 1) && writeAll(fd, &count, sizeof(count)) &&
        writeAll(fd, &r.vertices->front(), static_cast<size_t>(count) * sizeof(osg::Vec3));
}

/// Everything the child wrote, as it arrives: bounded by what the child
/// really made, never by a count it claims.
std::string receiveAll(int fd)
{
    std::string bytes;
    char block[1 << 16];
    while (true)
    {
        const ssize_t n = ::read(fd, block, sizeof(block));
        if (n < 0 && errno == EINTR) continue;
        // Zero means every write end is closed, so the caller must close its own copy first or
        // this loop would never finish.
        if (n <= 0) break;
        bytes.append(block, static_cast<size_t>(n));
    }
    return bytes;
}

// Accepts a message only if its size matches its header exactly. Two points take 1 + 8 + 24 = 33
// bytes: body is 24, 24 / 12 gives the count of 2, and nothing remains. Returning true means the
// message was well formed, which includes an error sent by the child.
bool decodeResult(const std::string& bytes, PointSetResult& result)
{
    std::uint64_t count = 0;
    if (bytes.size() < 1 + sizeof(count)) return false;
    std::memcpy(&count, bytes.data() + 1, sizeof(count));
    const size_t body = bytes.size() - 1 - sizeof(count);
    if (bytes[0] == 'E')
    {
        if (count != body) return false;
        result.error = bytes.substr(1 + sizeof(count));
        return true;
    }
    // Dividing body, rather than multiplying count, keeps a huge count from overflowing into a
    // match. The limit is tested before the count is narrowed to unsigned int for the allocation.
    if (bytes[0] != 'V' || count == 0 || count > MAX_POINTS || body / sizeof(osg::Vec3) != count || body % sizeof(osg::Vec3))
        return false;
    result.vertices = new osg::Vec3Array(static_cast<unsigned int>(count));
    std::memcpy(&result.vertices->front(), bytes.data() + 1 + sizeof(count), body);
    return true;
}

} // namespace

PointSetResult readToolkitModel(const std::string& fileName)
{
    PointSetResult result;
    // Format and mesh are set before the fork because the pipe carries only an error or vertices;
    // the parent's copy keeps these fields.
    result.format = "model (" + osgDB::getLowerCaseFileExtension(fileName) + ")";
    result.mesh = true;
    // Check the file first: the toolkit reports a missing file and a missing
    // plug-in with the same vague status.
    {
        // The probe lives only in this block, so it is destroyed before the fork. On failure, open
        // has put its message in result.error.
        MappedFile probe;
        if (!probe.open(fileName, result.error)) return result;
    }
    // The plug-ins are not ours and not hardened against hostile files: they
    // read in a child process, so that a crash there is only an error here.
    int fds[2];
    // Close-on-exec keeps a program started by a plug-in from inheriting the write end, which
    // would hold off the end of file that receiveAll waits for.
    if (::pipe2(fds, O_CLOEXEC) != 0)
    {
        result.error = fileName + ": cannot start the toolkit's reader: " + std::strerror(errno);
        return result;
    }
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0)
    {
        result.error = fileName + ": cannot start the toolkit's reader: " + std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return result;
    }
    if (child == 0)
    {
        ::close(fds[0]);
        // The parent's handlers (its temporary files, its mapped inputs) are not the child's.
        for (int signal = 1; signal < NSIG; ++signal)
            if (signal != SIGKILL && signal != SIGSTOP) ::signal(signal, SIG_DFL);
        // The child must never return into the caller's code. Leaving through _exit also skips the
        // exit handlers and static destructors inherited from the parent.
        sendResult(fds[1], readModelHere(fileName, result));
        ::_exit(0);
    }
    ::close(fds[1]);
    // Drain the pipe before waiting: a child with more data than the pipe holds blocks in write,
    // and a parent already in waitpid would wait forever.
    const std::string bytes = receiveAll(fds[0]);
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (WIFSIGNALED(status))
    {
        result.error = fileName + ": the toolkit's reader for '." + osgDB::getLowerCaseFileExtension(fileName) +
                       "' crashed on this file (" + strsignal(WTERMSIG(status)) + ")";
        return result;
    }
    // The bytes are decoded only after a normal exit with status 0. An error message from the
    // child decodes successfully, so it passes through unchanged instead of being replaced by the
    // general one.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !decodeResult(bytes, result))
    {
        result.vertices = nullptr;
        result.error = fileName + ": the toolkit's reader ended without a result";
    }
    return result;
}

// ---------------------------------------------------------------------------
// Dispatch

osg::Vec3d chooseOrigin(const osg::Vec3d& firstPoint)
{
    osg::Vec3d origin;
    // Each axis is rounded down to a multiple of 1000, unless it is already within 1000 of zero.
    // For example, 1234567.8 gives 1234000, -1500 gives -2000 and 999.9 gives 0, so the first
    // point lies less than 1000 from the origin on each axis.
    for (int a = 0; a < 3; ++a)
        origin[a] = std::fabs(firstPoint[a]) < 1000.0 ? 0.0 : std::floor(firstPoint[a] / 1000.0) * 1000.0;
    return origin;
}

namespace {

// Nulls the caller's reference when no element differs from a value-initialised one, which
// includes an empty array. The scan stops at the first non-zero value.
template<class A>
void dropIfZero(osg::ref_ptr<A>& array)
{
    if (!array) return;
    const typename A::value_type zero{};
    for (const typename A::value_type& value : *array)
        if (!(value == zero)) return;
    array = nullptr;
}

} // namespace

void dropEmptyAttributes(PointSetResult& result)
{
    if (result.colours)
    {
        // Alpha is always 255, so compare the colour channels only.
        bool any = false;
        for (const osg::Vec4ub& c : *result.colours)
            if (c.r() || c.g() || c.b()) { any = true; break; }
        if (!any) result.colours = nullptr;
    }
    dropIfZero(result.intensities);
    dropIfZero(result.classifications);
    if (yarlo::multiresolution::PointAttributes* s = result.survey.get())
    {
        forEachSurveyArray(*s, [s](const char*, auto* array, auto set) {
            using A = typename std::remove_pointer<decltype(array)>::type;
            // held is a separate reference, so clearing it leaves the survey untouched; the setter
            // has to be called to remove the array there.
            osg::ref_ptr<A> held = array;
            dropIfZero(held);
            if (!held) (s->*set)(nullptr);
        });
        // Tested last, since the loop above may have removed the final array.
        if (s->empty()) result.survey = nullptr;
    }
}

// Expects the extension in lower case and without its dot.
bool isOwnPointFormat(const std::string& ext)
{
    return ext == "ply" || ext == "las" || ext == "laz" || ext == "xyz" || ext == "pts" || ext == "csv" || ext == "txt" || ext == "asc" || ext == "off";
}

namespace {

PointSetResult readByExtension(const std::string& fileName, const ReadProgress& progress)
{
    const std::string ext = osgDB::getLowerCaseFileExtension(fileName);
    if (ext == "ply") return readPly(fileName, progress);
    if (ext == "off") return readOff(fileName, progress);
    if (ext == "las" || ext == "laz") return readLas(fileName, progress);
    // Only xyz, pts, csv, txt and asc get this far. An extension added to isOwnPointFormat without
    // a branch above would go to the text reader.
    if (isOwnPointFormat(ext)) return readTextPoints(fileName, progress);
    return readToolkitModel(fileName);
}

} // namespace

PointSetResult readPointSet(const std::string& fileName, const ReadProgress& progress)
{
    const unsigned long changes = MappedFile::changedCount();
    PointSetResult result = readByExtension(fileName, progress);
    // What was parsed from a file cut short underway is not the file.
    if (MappedFile::changedCount() != changes)
    {
        // Starting from a fresh result drops any partly read points and attributes, along with any
        // parse error the change may have caused; only the format is kept.
        PointSetResult changed;
        changed.format = result.format;
        changed.error = MappedFile::changedMessage(fileName);
        return changed;
    }
    return result;
}

} // namespace yarlo_tool
