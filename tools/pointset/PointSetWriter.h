// Point-set writers of the yarlo-cluster tool: a tree's points back to the
// files other tools of the field read.
#ifndef YARLO_TOOLS_POINTSETWRITER_H
#define YARLO_TOOLS_POINTSETWRITER_H

#include <osg/Array>
#include <osg/Vec3d>
#include <osg/ref_ptr>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace yarlo_tool {

/// The points to write: positions as offsets from `origin` (absolute =
/// origin + vertex, in double precision) and optional parallel attributes.
struct PointSetSource
{
    const osg::Vec3Array* vertices = nullptr;
    osg::Vec3d origin;
    const osg::Vec4ubArray* colours = nullptr;
    const osg::UShortArray* intensities = nullptr;
    const osg::UByteArray* classifications = nullptr;
};

enum class PointFileFormat { PLY, XYZ, LAS };

/// The format for an output name: .ply, .las, or the XYZ family (.xyz .txt
/// .csv .pts .asc); false for anything else.
bool pointFileFormatFor(const std::string& fileName, PointFileFormat& format);

/// Writes every point in array order.
/// - PLY: binary little endian; x, y, z as doubles (absolute), then red,
///   green, blue (uchar), intensity (ushort), classification (uchar) as present.
/// - XYZ: one line per point, "x y z" with blanks (commas in .csv), then
///   "r g b" (0-255) when there is colour; coordinates absolute, with as many
///   decimals as the stored offsets hold, so every point reads back the same.
/// - LAS: 1.4, point format 7 with colour (16-bit: 257 times the 8-bit value),
///   else 6; the origin as the offset, per axis the coarsest power-of-ten scale
///   that holds every point (a cloud read from a 1 mm LAS gets 0.001 back).
///   A point with a coordinate that is not finite (NaN, infinity), which no
///   LAS holds, is refused before anything is written.
/// `progress` is told the points written so far now and then. Returns false
/// when the stream fails (the caller checks its own buffer for the reason)
/// or when the points are refused: then `refusal` names the first point the
/// format cannot hold, and is empty otherwise.
bool writePointSet(const PointSetSource& points, PointFileFormat format, std::ostream& out, bool commas, std::string& refusal,
                   const std::function<void(std::uint64_t)>& progress = nullptr);

/// The same for points in several blocks, each with its own origin, as one
/// file in block order: an attribute some block has is written for all, as
/// zero for the points of blocks without it. LAS takes the blocks' origin as
/// its offset when they share one, else a whole number near the first point,
/// and a scale that holds every block's points as finely as it stores them.
bool writePointSets(const std::vector<PointSetSource>& blocks, PointFileFormat format, std::ostream& out, bool commas,
                    std::string& refusal, const std::function<void(std::uint64_t)>& progress = nullptr);

/// The LAS scale for one axis: the coarsest power of ten, from 1 down,
/// on whose multiples every value lies within its own float precision;
/// at least fine enough for that precision, and coarse enough that the
/// largest value fits an int32 record (above 1 where it needs to be, up to
/// 1e31 for the largest floats). 1 for no values, or values not finite.
double chooseLasScale(const osg::Vec3Array& vertices, int axis);

} // namespace yarlo_tool

#endif
