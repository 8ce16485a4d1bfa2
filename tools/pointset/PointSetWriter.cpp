#include "PointSetWriter.h"
#include "PointSetReader.h"
#include "SurveyFields.h"

#include <osgDB/FileNameUtils>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace yarlo_tool {

// Leaves format untouched when it returns false. A .csv name gives plain XYZ; whether commas
// separate the columns is a separate argument of writePointSet.
bool pointFileFormatFor(const std::string& fileName, PointFileFormat& format)
{
    const std::string ext = osgDB::getLowerCaseFileExtension(fileName);
    if (ext == "ply") format = PointFileFormat::PLY;
    else if (ext == "las") format = PointFileFormat::LAS;
    else if (ext == "xyz" || ext == "txt" || ext == "csv" || ext == "pts" || ext == "asc") format = PointFileFormat::XYZ;
    else return false;
    return true;
}

namespace {

// Points between progress calls: the writers report at 0, 65536, 131072 and so on, and
// writePointSet reports the total at the end.
const size_t PROGRESS_STEP = 1 << 16;

/// Collects output in a block and hands it to the stream in large writes.
class Block
{
    public:
        explicit Block(std::ostream& out): _out(out) { _data.reserve(1 << 20); }
        // Hands over the tail that never reached the spill limit, so the stream must outlive the
        // block.
        ~Block() { flush(); }

        // T alone decides how many bytes go out, which is why callers spell it: put<uint8_t>(0)
        // writes one byte, a plain put(0) would write an int.
        template<typename T>
        void put(T value)
        {
            char b[sizeof(T)];
            std::memcpy(b, &value, sizeof(T));   // little endian, as every host this tool builds on
            _data.append(b, sizeof(T));
            spill();
        }
        void text(const char* begin, const char* end) { _data.append(begin, end); spill(); }
        void text(const std::string& s) { text(s.data(), s.data() + s.size()); }
        // The data is cleared even if the write failed, so memory stays bounded; the failure
        // remains in the stream's state for writePointSet to find.
        void flush()
        {
            if (!_data.empty()) _out.write(_data.data(), static_cast<std::streamsize>(_data.size()));
            _data.clear();
        }

    private:
        void spill() { if (_data.size() >= (1 << 20)) flush(); }

        std::ostream& _out;
        std::string _data;
};

/// Digits after the point in the shortest text of `offset`: what the stored
/// float holds, and so what its absolute coordinate needs.
int decimalsOf(float offset)
{
    char text[32];
    const std::to_chars_result r = std::to_chars(text, text + sizeof(text), offset);
    const char* begin = text;
    const char* end = r.ptr;
    // The shortest text may be in scientific form. 12.5 has one decimal; 1.5e-05 has one digit
    // after the point and exponent -5, hence 1 + 5 = 6 decimals, as in 0.000015. Without an 'e'
    // the search returns the end and the whole text counts as mantissa.
    const char* e = std::find(begin, end, 'e');
    int exponent = 0;
    if (e != end) std::from_chars(e + 1, end, exponent);
    const char* point = std::find(begin, e, '.');
    const int fraction = point == e ? 0 : static_cast<int>(e - point - 1);
    return std::min(17, std::max(0, fraction - exponent));
}

/// An absolute coordinate as text: origin + offset with the offset's own
/// decimals when the origin is a whole number (it is, for every origin this
/// tool picks), else the shortest text of the double sum.
void putCoordinate(std::string& line, double origin, float offset)
{
    char text[64];
    const double value = origin + static_cast<double>(offset);
    // A whole origin adds no decimals of its own. Origin 456000 with offset 0.1 prints as
    // 456000.1, where the shortest text of the double sum would show the float's rounding error.
    if (origin == std::floor(origin) && std::fabs(origin) < 1e15)
    {
        const std::to_chars_result r = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, decimalsOf(offset));
        line.append(text, r.ptr);
        return;
    }
    // With a fractional origin the offset's decimals are too few: 0.5 + 1 is 1.5, but the offset 1
    // has no decimals and would cost the half.
    const std::to_chars_result r = std::to_chars(text, text + sizeof(text), value);
    line.append(text, r.ptr);
}

// Sixteen characters hold the ten digits of the largest 32-bit value. to_chars writes no
// terminator, so the text ends at r.ptr.
void putNumber(std::string& line, unsigned int value)
{
    char text[16];
    const std::to_chars_result r = std::to_chars(text, text + sizeof(text), value);
    line.append(text, r.ptr);
}

// Gives null for an array that is absent or differs in length from the vertices, so the writers
// leave that attribute out instead of indexing past its end.
template<class A>
const A* parallel(const A* array, size_t n)
{
    return array && array->size() == n ? array : nullptr;
}

/// One block's arrays, those that are not parallel to its vertices left out.
struct BlockArrays
{
    explicit BlockArrays(const PointSetSource& p):
        vertices(*p.vertices), n(p.vertices->size()), colours(parallel(p.colours, n)), intensities(parallel(p.intensities, n)),
        classes(parallel(p.classifications, n))
    {
        if (const yarlo::multiresolution::PointAttributes* s = p.survey)
        {
            times = parallel(s->getGpsTimes(), n);
            sources = parallel(s->getPointSourceIds(), n);
            returns = parallel(s->getReturns(), n);
            angles = parallel(s->getScanAngles(), n);
            user = parallel(s->getUserBytes(), n);
            flags = parallel(s->getScanFlags(), n);
            nir = parallel(s->getNearInfrared(), n);
        }
    }

    const osg::Vec3Array& vertices;
    size_t n;
    const osg::Vec4ubArray* colours;
    const osg::UShortArray* intensities;
    const osg::UByteArray* classes;
    // The fields of LAS records.
    const osg::DoubleArray* times = nullptr;
    const osg::UShortArray* sources = nullptr;
    const osg::UByteArray* returns = nullptr;
    const osg::ShortArray* angles = nullptr;
    const osg::UByteArray* user = nullptr;
    const osg::UByteArray* flags = nullptr;
    const osg::UShortArray* nir = nullptr;
};

/// The grid the points are written on: the LAS grid their survey kept, when
/// every block has the same one and it holds every point in an int32
/// record; else none (scale 0).
struct Grid
{
    double scale[3] = {0, 0, 0};
    double offset[3] = {0, 0, 0};
    bool valid() const { return scale[0] != 0.0; }

    /// The record of coordinate `a` of `v` in a block at `origin`.
    long long record(const osg::Vec3d& origin, const osg::Vec3& v, int a) const
    {
        return std::llround((origin[a] + static_cast<double>(v[a]) - offset[a]) / scale[a]);
    }

    /// The coordinate the export writes: on the grid when there is one.
    double coordinate(const osg::Vec3d& origin, const osg::Vec3& v, int a) const
    {
        if (!valid()) return origin[a] + static_cast<double>(v[a]);
        return static_cast<double>(record(origin, v, a)) * scale[a] + offset[a];
    }
};

Grid surveyGrid(const std::vector<PointSetSource>& blocks)
{
    Grid grid;
    const yarlo::multiresolution::PointAttributes* first = blocks.front().survey;
    if (!first || !first->hasLasGrid()) return grid;
    for (const PointSetSource& p : blocks)
        if (!p.survey || p.survey->getLasScale() != first->getLasScale() || p.survey->getLasOffset() != first->getLasOffset())
            return grid;
    for (int a = 0; a < 3; ++a)
    {
        grid.scale[a] = first->getLasScale()[a];
        grid.offset[a] = first->getLasOffset()[a];
    }
    // A point the grid cannot hold (moved, or of another file) leaves the
    // points on a grid of their own: nothing is clamped.
    for (const PointSetSource& p : blocks)
        for (const osg::Vec3& v : *p.vertices)
            for (int a = 0; a < 3; ++a)
                if (!(std::fabs((p.origin[a] + static_cast<double>(v[a]) - grid.offset[a]) / grid.scale[a]) < 2147483647.0))
                    return Grid();
    return grid;
}

/// What the file holds: every attribute some block has (the blocks without
/// it write zeros), and the points of all blocks.
struct Contents
{
    explicit Contents(const std::vector<PointSetSource>& blocks)
    {
        for (const PointSetSource& p : blocks)
        {
            const BlockArrays a(p);
            n += a.n;
            colours = colours || a.colours;
            intensities = intensities || a.intensities;
            classes = classes || a.classes;
            times = times || a.times;
            sources = sources || a.sources;
            returns = returns || a.returns;
            angles = angles || a.angles;
            user = user || a.user;
            flags = flags || a.flags;
            nir = nir || a.nir;
        }
        grid = surveyGrid(blocks);
    }

    size_t n = 0;
    bool colours = false, intensities = false, classes = false;
    bool times = false, sources = false, returns = false, angles = false, user = false, flags = false, nir = false;
    Grid grid;
};

/// Tells `progress` of every PROGRESS_STEP-th point, counted over all blocks.
struct Counter
{
    const std::function<void(std::uint64_t)>& progress;
    std::uint64_t done = 0;
    void next()
    {
        if (progress && done % PROGRESS_STEP == 0) progress(done);
        ++done;
    }
};

void writePly(const std::vector<PointSetSource>& blocks, Block& out, const std::function<void(std::uint64_t)>& progress)
{
    const Contents all(blocks);
    std::string header = "ply\nformat binary_little_endian 1.0\ncomment written by yarlo-cluster export\nelement vertex " +
                         std::to_string(all.n) + "\nproperty double x\nproperty double y\nproperty double z\n";
    if (all.colours) header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    if (all.intensities) header += "property ushort intensity\n";
    if (all.classes) header += "property uchar classification\n";
    if (all.times) header += "property double gps_time\n";
    if (all.sources) header += "property ushort point_source_id\n";
    if (all.returns) header += "property uchar return_number\nproperty uchar number_of_returns\n";
    if (all.angles) header += "property float scan_angle\n";
    if (all.user) header += "property uchar user_data\n";
    if (all.flags)
        header += "property uchar classification_flags\nproperty uchar scanner_channel\n"
                  "property uchar scan_direction_flag\nproperty uchar edge_of_flight_line\n";
    if (all.nir) header += "property ushort near_infrared\n";
    header += "end_header\n";
    out.text(header);
    Counter counter{progress};
    for (const PointSetSource& points : blocks)
    {
        const BlockArrays b(points);
        for (size_t i = 0; i < b.n; ++i)
        {
            for (int a = 0; a < 3; ++a) out.put<double>(all.grid.coordinate(points.origin, b.vertices[i], a));
            if (all.colours) for (int c = 0; c < 3; ++c) out.put<uint8_t>(b.colours ? (*b.colours)[i][c] : 0);
            if (all.intensities) out.put<uint16_t>(b.intensities ? (*b.intensities)[i] : 0);
            if (all.classes) out.put<uint8_t>(b.classes ? (*b.classes)[i] : 0);
            if (all.times) out.put<double>(b.times ? (*b.times)[i] : 0.0);
            if (all.sources) out.put<uint16_t>(b.sources ? (*b.sources)[i] : 0);
            if (all.returns)
            {
                const uint8_t r = b.returns ? (*b.returns)[i] : 0;
                out.put<uint8_t>(r & 15);
                out.put<uint8_t>(r >> 4);
            }
            if (all.angles) out.put<float>(b.angles ? static_cast<float>((*b.angles)[i] * 0.006) : 0.0f);
            if (all.user) out.put<uint8_t>(b.user ? (*b.user)[i] : 0);
            if (all.flags)
            {
                const uint8_t f = b.flags ? (*b.flags)[i] : 0;
                out.put<uint8_t>(f & 15);
                out.put<uint8_t>((f >> 4) & 3);
                out.put<uint8_t>((f >> 6) & 1);
                out.put<uint8_t>(f >> 7);
            }
            if (all.nir) out.put<uint16_t>(b.nir ? (*b.nir)[i] : 0);
            counter.next();
        }
    }
}

void writeXyz(const std::vector<PointSetSource>& blocks, Block& out, bool commas, const std::function<void(std::uint64_t)>& progress)
{
    const Contents all(blocks);
    const char separator = commas ? ',' : ' ';
    std::string line;
    Counter counter{progress};
    for (const PointSetSource& points : blocks)
    {
        const BlockArrays b(points);
        for (size_t i = 0; i < b.n; ++i)
        {
            line.clear();
            for (int a = 0; a < 3; ++a)
            {
                if (a) line.push_back(separator);
                if (all.grid.valid())
                {
                    // The shortest text that reads back to the grid's double.
                    char text[32];
                    line.append(text, std::to_chars(text, text + sizeof(text), all.grid.coordinate(points.origin, b.vertices[i], a)).ptr);
                }
                else
                    putCoordinate(line, points.origin[a], b.vertices[i][a]);
            }
            if (all.colours)
                for (int c = 0; c < 3; ++c)
                {
                    line.push_back(separator);
                    putNumber(line, b.colours ? (*b.colours)[i][c] : 0);
                }
            line.push_back('\n');
            out.text(line);
            counter.next();
        }
    }
}

/// "nan", "inf" or "-inf" for a value that is not finite.
const char* nonFiniteText(double value)
{
    return std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
}

/// The LAS offset: the blocks' origin when they share one, else the origin
/// a reader takes from the first point (a whole number near it).
osg::Vec3d lasOriginOf(const std::vector<PointSetSource>& blocks)
{
    for (const PointSetSource& p : blocks)
        if (p.origin != blocks.front().origin)
        {
            for (const PointSetSource& q : blocks)
                if (!q.vertices->empty()) return chooseOrigin(q.origin + osg::Vec3d(q.vertices->front()));
            break;
        }
    return blocks.front().origin;
}

double chooseScale(const std::vector<PointSetSource>& blocks, const osg::Vec3d& lasOrigin, int axis);

/// The coordinate reference system's records as LAS writes them: those up
/// to 65535 bytes as records before the points, longer ones as extended
/// records after them; `wkt` tells whether a WKT record is among them.
void lasProjectionRecords(const yarlo::multiresolution::PointAttributes::CoordinateSystem& crs, std::string& vlrs, uint32_t& vlrCount,
                          std::string& evlrs, uint32_t& evlrCount, bool& wkt)
{
    for (const yarlo::multiresolution::PointAttributes::CoordinateSystemRecord& r : crs)
    {
        const bool extended = r.data.size() > 65535;
        std::string head(extended ? 60 : 54, '\0');
        std::memcpy(&head[2], "LASF_Projection", 15);
        const uint16_t id = r.recordId;
        std::memcpy(&head[18], &id, 2);
        if (extended)
        {
            const uint64_t length = r.data.size();
            std::memcpy(&head[20], &length, 8);
        }
        else
        {
            const uint16_t length = static_cast<uint16_t>(r.data.size());
            std::memcpy(&head[20], &length, 2);
        }
        const char* what = r.recordId == 34735 ? "GeoKeyDirectoryTag" : r.recordId == 34736 ? "GeoDoubleParamsTag"
                         : r.recordId == 34737 ? "GeoAsciiParamsTag" : "OGC WKT";
        std::memcpy(&head[extended ? 28 : 22], what, std::strlen(what));
        (extended ? evlrs : vlrs) += head + r.data;
        ++(extended ? evlrCount : vlrCount);
        if (r.recordId == 2112) wkt = true;
    }
}

bool writeLas(const std::vector<PointSetSource>& blocks, Block& out, std::string& refusal, const std::function<void(std::uint64_t)>& progress)
{
    const Contents all(blocks);
    const unsigned int format = all.nir ? 8 : all.colours ? 7 : 6;
    const unsigned int recordLength = format == 8 ? 38 : format == 7 ? 36 : 30;
    const size_t headerSize = 375;
    const osg::Vec3d origin = lasOriginOf(blocks);

    // Every finite value has a scale that holds it; NaN and infinity have
    // none, and are refused before a byte is written.
    std::uint64_t index = 0;
    for (const PointSetSource& points : blocks)
    {
        const osg::Vec3d shift = points.origin - origin;
        for (const osg::Vec3& v : *points.vertices)
        {
            for (int a = 0; a < 3; ++a)
            {
                const double value = shift[a] + static_cast<double>(v[a]);
                if (!std::isfinite(points.origin[a] + static_cast<double>(v[a])) || !std::isfinite(value))
                {
                    refusal = "point " + std::to_string(index) + " of " + std::to_string(all.n) + " has " + "xyz"[a] + " = " +
                              nonFiniteText(points.origin[a] + static_cast<double>(v[a])) + ", which no LAS file can hold";
                    return false;
                }
            }
            ++index;
        }
    }
    // The survey's own grid gives back its integers; otherwise the origin and
    // the coarsest scale that holds every point.
    Grid grid = all.grid;
    const bool ownGrid = !grid.valid();
    if (ownGrid)
        for (int a = 0; a < 3; ++a)
        {
            grid.scale[a] = chooseScale(blocks, origin, a);
            grid.offset[a] = origin[a];
        }
    // On a scale of the tool's own choice, a value at the float limit could
    // round to a record just beyond it, which no reader takes as a float: it
    // steps back towards zero.
    auto record = [&](const PointSetSource& points, const osg::Vec3& v, int a) -> int32_t {
        if (!ownGrid) return static_cast<int32_t>(grid.record(points.origin, v, a));
        long long r = std::llround((points.origin[a] - origin[a] + static_cast<double>(v[a])) / grid.scale[a]);
        if (std::fabs(static_cast<double>(r) * grid.scale[a]) >= static_cast<double>(FLT_MAX)) r += r > 0 ? -1 : 1;
        return static_cast<int32_t>(r);
    };
    // The bounds as a reader computes each point, record x scale + offset,
    // so that every point lies inside them exactly; the points by return number.
    double lo[3], hi[3];
    for (int a = 0; a < 3; ++a)
    {
        lo[a] = HUGE_VAL;
        hi[a] = -HUGE_VAL;
    }
    uint64_t byReturn[15] = {0};
    for (const PointSetSource& points : blocks)
    {
        const BlockArrays b(points);
        for (size_t i = 0; i < b.n; ++i)
        {
            for (int a = 0; a < 3; ++a)
            {
                const double value = record(points, b.vertices[i], a) * grid.scale[a] + grid.offset[a];
                lo[a] = std::min(lo[a], value);
                hi[a] = std::max(hi[a], value);
            }
            const unsigned int number = all.returns ? (b.returns ? ((*b.returns)[i] & 15u) : 0u) : 1u;
            if (number >= 1) ++byReturn[number - 1];
        }
    }

    std::string vlrs, evlrs;
    uint32_t vlrCount = 0, evlrCount = 0;
    bool wkt = false;
    if (const yarlo::multiresolution::PointAttributes* survey = blocks.front().survey)
        lasProjectionRecords(survey->getCoordinateSystem(), vlrs, vlrCount, evlrs, evlrCount, wkt);
    const uint64_t pointOffset = headerSize + vlrs.size();
    if (pointOffset > 0xffffffffu)
    {
        refusal = "the coordinate reference system's records do not fit before the points";
        return false;
    }

    std::string h(headerSize, '\0');
    auto put = [&h](size_t at, auto value) { std::memcpy(&h[at], &value, sizeof(value)); };
    std::memcpy(&h[0], "LASF", 4);
    // Global encoding: the WKT flag only where a WKT record says the system.
    put(6, uint16_t(wkt ? 16 : 0));
    h[24] = 1;
    h[25] = 4;
    const char system[] = "yarlo-cluster export";
    const char software[] = "yarlo-cluster";
    std::memcpy(&h[26], system, sizeof(system) - 1);
    std::memcpy(&h[58], software, sizeof(software) - 1);
    const std::time_t now = std::time(nullptr);
    std::tm day;
    gmtime_r(&now, &day);
    put(90, uint16_t(day.tm_yday + 1));
    put(92, uint16_t(day.tm_year + 1900));
    put(94, uint16_t(headerSize));
    put(96, uint32_t(pointOffset));
    put(100, vlrCount);
    h[104] = static_cast<char>(format);
    put(105, uint16_t(recordLength));
    put(107, uint32_t(0));                       // the legacy count stays 0 for formats 6 and up
    for (int a = 0; a < 3; ++a)
    {
        put(131 + 8 * a, grid.scale[a]);
        put(155 + 8 * a, grid.offset[a]);
        put(179 + 16 * a, hi[a]);
        put(187 + 16 * a, lo[a]);
    }
    put(235, uint64_t(evlrCount ? pointOffset + uint64_t(all.n) * recordLength : 0));
    put(243, evlrCount);
    put(247, uint64_t(all.n));
    for (int k = 0; k < 15; ++k) put(255 + 8 * k, byReturn[k]);
    out.text(h);
    out.text(vlrs);

    Counter counter{progress};
    for (const PointSetSource& points : blocks)
    {
        const BlockArrays b(points);
        for (size_t i = 0; i < b.n; ++i)
        {
            for (int a = 0; a < 3; ++a) out.put<int32_t>(record(points, b.vertices[i], a));
            out.put<uint16_t>(b.intensities ? (*b.intensities)[i] : 0);
            out.put<uint8_t>(b.returns ? (*b.returns)[i] : all.returns ? 0 : 0x11);   // without returns: 1 of 1
            out.put<uint8_t>(b.flags ? (*b.flags)[i] : 0);
            out.put<uint8_t>(b.classes ? (*b.classes)[i] : 0);
            out.put<uint8_t>(b.user ? (*b.user)[i] : 0);
            out.put<int16_t>(b.angles ? (*b.angles)[i] : 0);
            out.put<uint16_t>(b.sources ? (*b.sources)[i] : 0);
            out.put<double>(b.times ? (*b.times)[i] : 0.0);
            if (format >= 7)
                for (int c = 0; c < 3; ++c) out.put<uint16_t>(static_cast<uint16_t>(b.colours ? (*b.colours)[i][c] * 257 : 0));
            if (format == 8) out.put<uint16_t>(b.nir ? (*b.nir)[i] : 0);
            counter.next();
        }
    }
    out.text(evlrs);
    return true;
}

/// The powers of ten a scale is taken from: from below the smallest float
/// (so that any offset keeps its digits) to where the largest float fits an
/// int32 record many times over.
const int FINEST_POWER = -46, COARSEST_POWER = 38;

/// 10^k as the double nearest to it, the value "1ek" reads as.
double powerOfTen(int k)
{
    char text[8];
    std::snprintf(text, sizeof(text), "1e%d", k);
    return std::strtod(text, nullptr);
}

/// The coarsest power of ten on whose multiples every point of every block
/// lies (from the LAS origin, in double precision) within the precision of
/// its own stored float, and at which the farthest point fits an int32 record.
double chooseScale(const std::vector<PointSetSource>& blocks, const osg::Vec3d& lasOrigin, int axis)
{
    double largest = 0.0, largestOffset = 0.0;
    for (const PointSetSource& points : blocks)
    {
        const double shift = points.origin[axis] - lasOrigin[axis];
        for (const osg::Vec3& p : *points.vertices)
        {
            largest = std::max(largest, std::fabs(shift + static_cast<double>(p[axis])));
            largestOffset = std::max(largestOffset, std::fabs(static_cast<double>(p[axis])));
        }
    }
    if (!(largest > 0.0) || !std::isfinite(largest)) return 1.0;
    // A float holds about 7 digits: below half its spacing at the largest
    // value nothing is left to keep.
    const double spacing = largestOffset > 0.0 && std::isfinite(largestOffset) ? std::ldexp(1.0, std::ilogb(largestOffset) - 23) : 0.0;
    int finest = FINEST_POWER;
    while (finest < COARSEST_POWER && powerOfTen(finest + 1) <= spacing / 2) ++finest;
    // The largest value must fit an int32 record.
    while (finest < COARSEST_POWER && largest / powerOfTen(finest) > 2147483000.0) ++finest;
    for (int k = 0; k > finest; --k)
    {
        const double scale = powerOfTen(k);
        bool fits = largest / scale <= 2147483000.0;
        for (size_t b = 0; fits && b < blocks.size(); ++b)
        {
            const osg::Vec3Array& vertices = *blocks[b].vertices;
            const double shift = blocks[b].origin[axis] - lasOrigin[axis];
            for (size_t i = 0; fits && i < vertices.size(); ++i)
            {
                const float value = vertices[i][axis];
                const double step = static_cast<double>(std::nextafter(std::fabs(value), HUGE_VALF) - std::fabs(value));
                const double at = shift + static_cast<double>(value);
                fits = std::fabs(at - std::round(at / scale) * scale) <= step;
            }
        }
        if (fits) return scale;
    }
    return powerOfTen(finest);
}

} // namespace

double chooseLasScale(const osg::Vec3Array& vertices, int axis)
{
    PointSetSource points;
    points.vertices = &vertices;
    return chooseScale({points}, osg::Vec3d(), axis);
}

bool writePointSet(const PointSetSource& points, PointFileFormat format, std::ostream& out, bool commas, std::string& refusal,
                   const std::function<void(std::uint64_t)>& progress)
{
    return writePointSets({points}, format, out, commas, refusal, progress);
}

bool writePointSets(const std::vector<PointSetSource>& blocks, PointFileFormat format, std::ostream& out, bool commas,
                    std::string& refusal, const std::function<void(std::uint64_t)>& progress)
{
    refusal.clear();
    if (blocks.empty()) return false;
    std::uint64_t n = 0;
    for (const PointSetSource& p : blocks)
    {
        if (!p.vertices) return false;
        n += p.vertices->size();
    }
    {
        Block block(out);
        switch (format)
        {
            case PointFileFormat::PLY: writePly(blocks, block, progress); break;
            case PointFileFormat::XYZ: writeXyz(blocks, block, commas, progress); break;
            case PointFileFormat::LAS:
                if (!writeLas(blocks, block, refusal, progress)) return false;
                break;
        }
    }
    out.flush();
    if (progress) progress(n);
    return static_cast<bool>(out);
}

} // namespace yarlo_tool
