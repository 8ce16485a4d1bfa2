// Point-set readers of the yarlo-cluster tool: PLY, XYZ-like text, OFF and
// whatever model format the toolkit's own plug-ins read.
#ifndef YARLO_TOOLS_POINTSETREADER_H
#define YARLO_TOOLS_POINTSETREADER_H

#include <osg/Array>
#include <osg/ref_ptr>

#include <string>

namespace yarlo_tool {

/// What a read produced. Exactly one of `vertices` and `error` is set.
struct PointSetResult
{
    osg::ref_ptr<osg::Vec3Array> vertices;
    /// One line, beginning with the file name, saying what is wrong and where
    /// (line number for text, byte offset for binary data).
    std::string error;
    /// A short name of the format that was read, e.g. "PLY binary little endian".
    std::string format;

    bool ok() const { return error.empty() && vertices.valid(); }
};

/// The largest vertex count accepted: vertex indices are 32-bit and the
/// library reserves 0xffffffff as "no vertex".
const unsigned int MAX_POINTS = 0xfffffffeu;

/// Reads the vertices of a point set, choosing the reader by the file's
/// extension (case-insensitive): .ply; .xyz .pts .csv .txt .asc; .off;
/// anything else goes to the toolkit's plug-ins. Faces and extra properties
/// are ignored. Every failure, including non-finite coordinates, an empty or
/// truncated file, ends in `error`, never in a partial result.
PointSetResult readPointSet(const std::string& fileName);

/// The readers by format, for callers that know it already.
PointSetResult readPly(const std::string& fileName);
PointSetResult readTextPoints(const std::string& fileName);
PointSetResult readOff(const std::string& fileName);
PointSetResult readToolkitModel(const std::string& fileName);

/// True for the extensions the tool reads itself (not through the toolkit).
bool isOwnPointFormat(const std::string& lowerCaseExtension);

} // namespace yarlo_tool

#endif
