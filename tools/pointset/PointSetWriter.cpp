#include "PointSetWriter.h"
#include "PointSetReader.h"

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

const size_t PROGRESS_STEP = 1 << 16;

/// Collects output in a block and hands it to the stream in large writes.
class Block
{
    public:
        explicit Block(std::ostream& out): _out(out) { _data.reserve(1 << 20); }
        ~Block() { flush(); }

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
    if (origin == std::floor(origin) && std::fabs(origin) < 1e15)
    {
        const std::to_chars_result r = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, decimalsOf(offset));
        line.append(text, r.ptr);
        return;
    }
    const std::to_chars_result r = std::to_chars(text, text + sizeof(text), value);
    line.append(text, r.ptr);
}

void putNumber(std::string& line, unsigned int value)
{
    char text[16];
    const std::to_chars_result r = std::to_chars(text, text + sizeof(text), value);
    line.append(text, r.ptr);
}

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
    }

    const osg::Vec3Array& vertices;
    size_t n;
    const osg::Vec4ubArray* colours;
    const osg::UShortArray* intensities;
    const osg::UByteArray* classes;
};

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
        }
    }

    size_t n = 0;
    bool colours = false, intensities = false, classes = false;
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
    header += "end_header\n";
    out.text(header);
    Counter counter{progress};
    for (const PointSetSource& points : blocks)
    {
        const BlockArrays b(points);
        for (size_t i = 0; i < b.n; ++i)
        {
            for (int a = 0; a < 3; ++a) out.put<double>(points.origin[a] + static_cast<double>(b.vertices[i][a]));
            if (all.colours) for (int c = 0; c < 3; ++c) out.put<uint8_t>(b.colours ? (*b.colours)[i][c] : 0);
            if (all.intensities) out.put<uint16_t>(b.intensities ? (*b.intensities)[i] : 0);
            if (all.classes) out.put<uint8_t>(b.classes ? (*b.classes)[i] : 0);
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

bool writeLas(const std::vector<PointSetSource>& blocks, Block& out, std::string& refusal, const std::function<void(std::uint64_t)>& progress)
{
    const Contents all(blocks);
    const unsigned int format = all.colours ? 7 : 6;
    const unsigned int recordLength = all.colours ? 36 : 30;
    const size_t headerSize = 375;
    const osg::Vec3d origin = lasOriginOf(blocks);

    // Every finite value has a scale that holds it; NaN and infinity have
    // none, and are refused before a byte is written.
    double scale[3], lo[3], hi[3];
    for (int a = 0; a < 3; ++a)
    {
        lo[a] = HUGE_VAL;
        hi[a] = -HUGE_VAL;
    }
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
                lo[a] = std::min(lo[a], value);
                hi[a] = std::max(hi[a], value);
            }
            ++index;
        }
    }
    for (int a = 0; a < 3; ++a) scale[a] = chooseScale(blocks, origin, a);

    std::string h(headerSize, '\0');
    auto put = [&h](size_t at, auto value) { std::memcpy(&h[at], &value, sizeof(value)); };
    std::memcpy(&h[0], "LASF", 4);
    put(6, uint16_t(16));                        // global encoding: WKT (1.4 point formats 6 and up)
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
    put(96, uint32_t(headerSize));               // no records between header and points
    put(100, uint32_t(0));
    h[104] = static_cast<char>(format);
    put(105, uint16_t(recordLength));
    put(107, uint32_t(0));                       // the legacy count stays 0 for formats 6 and up
    for (int a = 0; a < 3; ++a)
    {
        put(131 + 8 * a, scale[a]);
        put(155 + 8 * a, origin[a]);
        put(179 + 16 * a, origin[a] + hi[a]);
        put(187 + 16 * a, origin[a] + lo[a]);
    }
    put(247, uint64_t(all.n));
    put(255, uint64_t(all.n));                   // every point a first return
    out.text(h);

    Counter counter{progress};
    for (const PointSetSource& points : blocks)
    {
        const BlockArrays b(points);
        const osg::Vec3d shift = points.origin - origin;
        for (size_t i = 0; i < b.n; ++i)
        {
            // The scale keeps the largest offset within the record's range. A
            // value at the float limit could round to a record just beyond it,
            // which no reader takes as a float: it steps back towards zero.
            for (int a = 0; a < 3; ++a)
            {
                long long record = std::llround((shift[a] + static_cast<double>(b.vertices[i][a])) / scale[a]);
                if (std::fabs(static_cast<double>(record) * scale[a]) >= static_cast<double>(FLT_MAX)) record += record > 0 ? -1 : 1;
                out.put<int32_t>(static_cast<int32_t>(record));
            }
            out.put<uint16_t>(b.intensities ? (*b.intensities)[i] : 0);
            out.put<uint8_t>(0x11);                  // return 1 of 1
            out.put<uint8_t>(0);
            out.put<uint8_t>(b.classes ? (*b.classes)[i] : 0);
            out.put<uint8_t>(0);                     // user data
            out.put<int16_t>(0);                     // scan angle
            out.put<uint16_t>(0);                    // point source
            out.put<double>(0.0);                    // GPS time
            if (all.colours)
                for (int c = 0; c < 3; ++c) out.put<uint16_t>(static_cast<uint16_t>(b.colours ? (*b.colours)[i][c] * 257 : 0));
            counter.next();
        }
    }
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
