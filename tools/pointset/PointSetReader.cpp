#include "PointSetReader.h"
#include "MappedFile.h"

#include <osg/Geometry>
#include <osg/NodeVisitor>
#include <osgDB/FileNameUtils>
#include <osgDB/Registry>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yarlo_tool {

// ---------------------------------------------------------------------------
// MappedFile

MappedFile::~MappedFile()
{
    if (_mapping) munmap(_mapping, _size);
}

bool MappedFile::open(const std::string& fileName, std::string& error)
{
    int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
    {
        error = fileName + ": cannot open: " + std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
    {
        error = fileName + ": cannot read: " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (S_ISDIR(st.st_mode))
    {
        error = fileName + ": is a directory, not a file";
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode))
    {
        error = fileName + ": is not a regular file";
        ::close(fd);
        return false;
    }
    if (st.st_size == 0)
    {
        error = fileName + ": file is empty";
        ::close(fd);
        return false;
    }
    void* mapping = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    int mapErrno = errno;
    ::close(fd);
    if (mapping == MAP_FAILED)
    {
        error = fileName + ": cannot map into memory: " + std::strerror(mapErrno);
        return false;
    }
    madvise(mapping, static_cast<size_t>(st.st_size), MADV_SEQUENTIAL);
    _mapping = mapping;
    _data = static_cast<const char*>(mapping);
    _size = static_cast<size_t>(st.st_size);
    return true;
}

// ---------------------------------------------------------------------------
// Models read by the toolkit's plug-ins

namespace {

/// Gathers the vertices of every geometry in world coordinates.
class CollectVerticesVisitor : public osg::NodeVisitor
{
    public:
        CollectVerticesVisitor():
            osg::NodeVisitor(osg::NodeVisitor::TRAVERSE_ALL_CHILDREN),
            vertices(new osg::Vec3Array)
        {}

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
                    v.set(h.x() / h.w(), h.y() / h.w(), h.z() / h.w());
                }
                else if (type == osg::Array::Vec2ArrayType)
                {
                    const osg::Vec2& p = static_cast<const osg::Vec2Array*>(array)->at(i);
                    v.set(p.x(), p.y(), 0.0);
                }
                else return;
                if (!identity) v = v * toWorld;
                if (!std::isfinite(v.x()) || !std::isfinite(v.y()) || !std::isfinite(v.z())) { ++nonFinite; continue; }
                if (vertices->size() >= MAX_POINTS) { tooMany = true; return; }
                vertices->push_back(osg::Vec3(v));
            }
        }

        osg::ref_ptr<osg::Vec3Array> vertices;
        size_t nonFinite = 0;
        bool tooMany = false;
};

} // namespace

PointSetResult readToolkitModel(const std::string& fileName)
{
    PointSetResult result;
    result.format = "model (" + osgDB::getLowerCaseFileExtension(fileName) + ")";
    result.mesh = true;
    // Check the file first: the toolkit reports a missing file and a missing
    // plug-in with the same vague status.
    {
        MappedFile probe;
        if (!probe.open(fileName, result.error)) return result;
    }
    const std::string ext = osgDB::getLowerCaseFileExtension(fileName);
    // This lookup loads the plug-in for the extension when there is one.
    osgDB::ReaderWriter* rw = ext.empty() ? nullptr : osgDB::Registry::instance()->getReaderWriterForExtension(ext);
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options;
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

// ---------------------------------------------------------------------------
// Dispatch

osg::Vec3d chooseOrigin(const osg::Vec3d& firstPoint)
{
    osg::Vec3d origin;
    for (int a = 0; a < 3; ++a)
        origin[a] = std::fabs(firstPoint[a]) < 1000.0 ? 0.0 : std::floor(firstPoint[a] / 1000.0) * 1000.0;
    return origin;
}

namespace {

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
}

bool isOwnPointFormat(const std::string& ext)
{
    return ext == "ply" || ext == "las" || ext == "laz" || ext == "xyz" || ext == "pts" || ext == "csv" || ext == "txt" || ext == "asc" || ext == "off";
}

PointSetResult readPointSet(const std::string& fileName)
{
    const std::string ext = osgDB::getLowerCaseFileExtension(fileName);
    if (ext == "ply") return readPly(fileName);
    if (ext == "off") return readOff(fileName);
    if (ext == "las" || ext == "laz") return readLas(fileName);
    if (isOwnPointFormat(ext)) return readTextPoints(fileName);
    return readToolkitModel(fileName);
}

} // namespace yarlo_tool
