// Point-set writers of the yarlo-cluster tool: a tree's points back to the
// files other tools of the field read.
#ifndef YARLO_TOOLS_POINTSETWRITER_H
#define YARLO_TOOLS_POINTSETWRITER_H

#include <yarlo/multiresolution/PointAttributes>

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
    /// What the points' LAS file said of them (the grid of its records, its
    /// coordinate reference system, the fields of its records); may be null.
    const yarlo::multiresolution::PointAttributes* survey = nullptr;
};

enum class PointFileFormat { PLY, XYZ, LAS };

/// The format for an output name: .ply, .las, or the XYZ family (.xyz .txt
/// .csv .pts .asc); false for anything else.
bool pointFileFormatFor(const std::string& fileName, PointFileFormat& format);

/// Writes every point in array order. Points with a LAS grid (survey) are
/// written as the grid holds them: each coordinate is the nearest
/// record x scale + offset, so a LAS export gives back the input's integers
/// and the other formats its exact values.
/// - PLY: binary little endian; x, y, z as doubles (absolute), then red,
///   green, blue (uchar), intensity (ushort), classification (uchar), and the
///   fields of LAS records as present: gps_time (double), point_source_id
///   (ushort), return_number and number_of_returns (uchar), scan_angle (float,
///   degrees), user_data (uchar), classification_flags, scanner_channel,
///   scan_direction_flag, edge_of_flight_line (uchar), near_infrared (ushort).
/// - XYZ: one line per point, "x y z" with blanks (commas in .csv), then
///   "r g b" (0-255) when there is colour; coordinates absolute: the shortest
///   text of the grid's value, or with as many decimals as the stored offsets
///   hold, so every point reads back the same.
/// - LAS: 1.4, point format 8 with near infrared, 7 with colour (16-bit: 257
///   times the 8-bit value), else 6, with every field of the survey; the
///   survey's grid where it holds every point, else the origin as the offset
///   and per axis the coarsest power-of-ten scale that holds every point; the
///   header's bounds those of the records as a reader computes them; the
///   coordinate reference system's records (the WKT flag set only with a WKT
///   record; a record beyond 65535 bytes goes after the points, extended).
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
