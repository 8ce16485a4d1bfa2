// Point-set readers of the yarlo-cluster tool: PLY, LAS, XYZ-like text, OFF
// and whatever model format the toolkit's own plug-ins read.
#ifndef YARLO_TOOLS_POINTSETREADER_H
#define YARLO_TOOLS_POINTSETREADER_H

#include <yarlo/multiresolution/PointAttributes>

#include <osg/Array>
#include <osg/ref_ptr>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace yarlo_tool {

/// What a read produced. Exactly one of `vertices` and `error` is set.
///
/// Coordinates are read as doubles; `vertices` holds each point minus
/// `origin`, so a point's absolute position is `origin + vertex`, computed in
/// double precision. The attribute arrays, when set, run parallel to
/// `vertices` (same size, same order).
struct PointSetResult
{
    osg::ref_ptr<osg::Vec3Array> vertices;
    osg::Vec3d origin;
    /// 8 bits per channel, alpha 255; null when the file has no colour.
    osg::ref_ptr<osg::Vec4ubArray> colours;
    /// LAS intensity as stored (16 bits); null when absent or zero throughout.
    osg::ref_ptr<osg::UShortArray> intensities;
    /// LAS classification (0-31 in formats 0-5, 0-255 in 6-10); null when absent or zero throughout.
    osg::ref_ptr<osg::UByteArray> classifications;
    /// What a LAS file says beyond colour, intensity and classification: the
    /// grid of its records, its coordinate reference system and the fields
    /// of its records that are not zero for every point (arrays parallel to
    /// `vertices`); null for other files.
    osg::ref_ptr<yarlo::multiresolution::PointAttributes> survey;
    /// One line, beginning with the file name, saying what is wrong and where
    /// (line number for text, byte offset for binary data).
    std::string error;
    /// A short name of the format that was read, e.g. "PLY binary little endian".
    std::string format;
    /// The points are a mesh's vertices (OFF, a PLY with faces, a model read
    /// by the toolkit), not a scan: meshes are mostly modelled y up.
    bool mesh = false;

    bool ok() const { return error.empty() && vertices.valid(); }
};

/// The largest vertex count accepted: vertex indices are 32-bit and the
/// library reserves 0xffffffff as "no vertex".
const unsigned int MAX_POINTS = 0xfffffffeu;

/// Reads the vertices of a point set, choosing the reader by the file's
/// extension (case-insensitive): .ply; .las and .laz; .xyz .pts .csv .txt
/// .asc; .off; anything else goes to the toolkit's plug-ins. Faces and properties other than colour are ignored. Every failure, including non-finite coordinates, an empty or
/// truncated file, ends in `error`, never in a partial result.
/// How far a reader has come: bytes of the file behind it, and the file's
/// size. Called from the reading thread at the start and then every few
/// megabytes (models read by the toolkit's plug-ins report nothing).
using ReadProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

PointSetResult readPointSet(const std::string& fileName, const ReadProgress& progress = ReadProgress());

/// The readers by format, for callers that know it already.
PointSetResult readPly(const std::string& fileName, const ReadProgress& progress = ReadProgress());
/// LAS 1.0 to 1.4, point formats 0 to 10, and LAZ of LAS 1.0-1.3 records
/// (the content decides, not the name): colour, intensity and classification
/// are kept.
PointSetResult readLas(const std::string& fileName, const ReadProgress& progress = ReadProgress());
PointSetResult readTextPoints(const std::string& fileName, const ReadProgress& progress = ReadProgress());
PointSetResult readOff(const std::string& fileName, const ReadProgress& progress = ReadProgress());

/// A reader's calls of a ReadProgress: `at` costs one comparison until the
/// reader has passed another step of the file, so it can sit in a loop.
class ProgressSteps
{
    public:
        static const std::uint64_t STEP = std::uint64_t(4) << 20;

        ProgressSteps(const ReadProgress& progress, std::uint64_t total):
            _progress(progress), _total(total), _next(progress ? 0 : std::numeric_limits<std::uint64_t>::max()) {}

        /// `done`: the bytes of the file behind the reader.
        void at(std::uint64_t done)
        {
            if (done >= _next) report(done);
        }

    private:
        void report(std::uint64_t done)
        {
            _progress(done, _total);
            _next = done + STEP;
        }

        const ReadProgress& _progress;
        std::uint64_t _total;
        std::uint64_t _next;
};
PointSetResult readToolkitModel(const std::string& fileName);

/// True for the extensions the tool reads itself (not through the toolkit).
bool isOwnPointFormat(const std::string& lowerCaseExtension);

/// The origin a reader takes from the first point it reads: per axis, a
/// coordinate of magnitude 1000 or more is rounded down to a multiple of 1000,
/// a smaller one gives 0. Every offset from it stays within the cloud's own
/// extent (plus 1000), so single precision keeps about 0.06 mm per km of
/// extent, however far the cloud lies from zero; clouds near zero keep their
/// coordinates unchanged.
osg::Vec3d chooseOrigin(const osg::Vec3d& firstPoint);

/// The rule of every reader, whole or streamed: a point is kept only when
/// each coordinate's offset from the origin is finite and within single
/// precision (false for NaN).
inline bool fitsSinglePrecision(double offset)
{
    return std::fabs(offset) < static_cast<double>(FLT_MAX);
}

inline bool fitsSinglePrecision(const osg::Vec3d& offset)
{
    return fitsSinglePrecision(offset.x()) && fitsSinglePrecision(offset.y()) && fitsSinglePrecision(offset.z());
}

/// Drops each attribute array that is zero for every point (many writers fill
/// fields they do not measure with zeros).
void dropEmptyAttributes(PointSetResult& result);

} // namespace yarlo_tool

#endif
