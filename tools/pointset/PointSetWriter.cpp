#include "PointSetWriter.h"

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

void writePly(const PointSetSource& points, Block& out, const std::function<void(std::uint64_t)>& progress)
{
    const osg::Vec3Array& v = *points.vertices;
    const size_t n = v.size();
    const osg::Vec4ubArray* colours = parallel(points.colours, n);
    const osg::UShortArray* intensities = parallel(points.intensities, n);
    const osg::UByteArray* classes = parallel(points.classifications, n);
    std::string header = "ply\nformat binary_little_endian 1.0\ncomment written by yarlo-cluster export\nelement vertex " +
                         std::to_string(n) + "\nproperty double x\nproperty double y\nproperty double z\n";
    if (colours) header += "property uchar red\nproperty uchar green\nproperty uchar blue\n";
    if (intensities) header += "property ushort intensity\n";
    if (classes) header += "property uchar classification\n";
    header += "end_header\n";
    out.text(header);
    for (size_t i = 0; i < n; ++i)
    {
        for (int a = 0; a < 3; ++a) out.put<double>(points.origin[a] + static_cast<double>(v[i][a]));
        if (colours) for (int c = 0; c < 3; ++c) out.put<uint8_t>((*colours)[i][c]);
        if (intensities) out.put<uint16_t>((*intensities)[i]);
        if (classes) out.put<uint8_t>((*classes)[i]);
        if (progress && i % PROGRESS_STEP == 0) progress(i);
    }
}

void writeXyz(const PointSetSource& points, Block& out, bool commas, const std::function<void(std::uint64_t)>& progress)
{
    const osg::Vec3Array& v = *points.vertices;
    const size_t n = v.size();
    const osg::Vec4ubArray* colours = parallel(points.colours, n);
    const char separator = commas ? ',' : ' ';
    std::string line;
    for (size_t i = 0; i < n; ++i)
    {
        line.clear();
        for (int a = 0; a < 3; ++a)
        {
            if (a) line.push_back(separator);
            putCoordinate(line, points.origin[a], v[i][a]);
        }
        if (colours)
            for (int c = 0; c < 3; ++c)
            {
                line.push_back(separator);
                putNumber(line, (*colours)[i][c]);
            }
        line.push_back('\n');
        out.text(line);
        if (progress && i % PROGRESS_STEP == 0) progress(i);
    }
}

/// "nan", "inf" or "-inf" for a value that is not finite.
const char* nonFiniteText(double value)
{
    return std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf";
}

bool writeLas(const PointSetSource& points, Block& out, std::string& refusal, const std::function<void(std::uint64_t)>& progress)
{
    const osg::Vec3Array& v = *points.vertices;
    const size_t n = v.size();
    const osg::Vec4ubArray* colours = parallel(points.colours, n);
    const osg::UShortArray* intensities = parallel(points.intensities, n);
    const osg::UByteArray* classes = parallel(points.classifications, n);
    const unsigned int format = colours ? 7 : 6;
    const unsigned int recordLength = colours ? 36 : 30;
    const size_t headerSize = 375;

    // Every finite value has a scale that holds it; NaN and infinity have
    // none, and are refused before a byte is written.
    double scale[3], lo[3], hi[3];
    for (int a = 0; a < 3; ++a)
    {
        lo[a] = HUGE_VAL;
        hi[a] = -HUGE_VAL;
    }
    for (size_t i = 0; i < n; ++i)
        for (int a = 0; a < 3; ++a)
        {
            const double value = static_cast<double>(v[i][a]);
            if (!std::isfinite(points.origin[a] + value))
            {
                refusal = "point " + std::to_string(i) + " of " + std::to_string(n) + " has " + "xyz"[a] + " = " +
                          nonFiniteText(points.origin[a] + value) + ", which no LAS file can hold";
                return false;
            }
            lo[a] = std::min(lo[a], value);
            hi[a] = std::max(hi[a], value);
        }
    for (int a = 0; a < 3; ++a) scale[a] = chooseLasScale(v, a);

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
        put(155 + 8 * a, points.origin[a]);
        put(179 + 16 * a, points.origin[a] + hi[a]);
        put(187 + 16 * a, points.origin[a] + lo[a]);
    }
    put(247, uint64_t(n));
    put(255, uint64_t(n));                       // every point a first return
    out.text(h);

    for (size_t i = 0; i < n; ++i)
    {
        // The scale keeps the largest offset within the record's range. A
        // value at the float limit could round to a record just beyond it,
        // which no reader takes as a float: it steps back towards zero.
        for (int a = 0; a < 3; ++a)
        {
            long long record = std::llround(static_cast<double>(v[i][a]) / scale[a]);
            if (std::fabs(static_cast<double>(record) * scale[a]) >= static_cast<double>(FLT_MAX)) record += record > 0 ? -1 : 1;
            out.put<int32_t>(static_cast<int32_t>(record));
        }
        out.put<uint16_t>(intensities ? (*intensities)[i] : 0);
        out.put<uint8_t>(0x11);                  // return 1 of 1
        out.put<uint8_t>(0);
        out.put<uint8_t>(classes ? (*classes)[i] : 0);
        out.put<uint8_t>(0);                     // user data
        out.put<int16_t>(0);                     // scan angle
        out.put<uint16_t>(0);                    // point source
        out.put<double>(0.0);                    // GPS time
        if (colours)
            for (int c = 0; c < 3; ++c) out.put<uint16_t>(static_cast<uint16_t>((*colours)[i][c] * 257));
        if (progress && i % PROGRESS_STEP == 0) progress(i);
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

} // namespace

double chooseLasScale(const osg::Vec3Array& vertices, int axis)
{
    double largest = 0.0;
    for (const osg::Vec3& p : vertices) largest = std::max(largest, std::fabs(static_cast<double>(p[axis])));
    if (!(largest > 0.0) || !std::isfinite(largest)) return 1.0;
    // A float holds about 7 digits: below half its spacing at the largest
    // value nothing is left to keep.
    const double spacing = std::ldexp(1.0, std::ilogb(largest) - 23);
    int finest = FINEST_POWER;
    while (finest < COARSEST_POWER && powerOfTen(finest + 1) <= spacing / 2) ++finest;
    // The largest value must fit an int32 record.
    while (finest < COARSEST_POWER && largest / powerOfTen(finest) > 2147483000.0) ++finest;
    for (int k = 0; k > finest; --k)
    {
        const double scale = powerOfTen(k);
        bool fits = largest / scale <= 2147483000.0;
        for (size_t i = 0; fits && i < vertices.size(); ++i)
        {
            const float value = vertices[i][axis];
            const double step = static_cast<double>(std::nextafter(std::fabs(value), HUGE_VALF) - std::fabs(value));
            fits = std::fabs(static_cast<double>(value) - std::round(value / scale) * scale) <= step;
        }
        if (fits) return scale;
    }
    return powerOfTen(finest);
}

bool writePointSet(const PointSetSource& points, PointFileFormat format, std::ostream& out, bool commas, std::string& refusal,
                   const std::function<void(std::uint64_t)>& progress)
{
    refusal.clear();
    if (!points.vertices) return false;
    {
        Block block(out);
        switch (format)
        {
            case PointFileFormat::PLY: writePly(points, block, progress); break;
            case PointFileFormat::XYZ: writeXyz(points, block, commas, progress); break;
            case PointFileFormat::LAS:
                if (!writeLas(points, block, refusal, progress)) return false;
                break;
        }
    }
    out.flush();
    if (progress) progress(points.vertices->size());
    return static_cast<bool>(out);
}

} // namespace yarlo_tool
