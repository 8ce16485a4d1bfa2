// LAS 1.0 to 1.4, point data record formats 0 to 10, plain or compressed.
//
// Every header field that decides what is read (header size, offset to the
// points, record length, point count) is checked against the file's size
// before anything is reserved; plain records are read in place from the
// mapping, compressed ones decoded a block at a time (LazDecoder).
// Coordinates are int32 x scale + offset in double precision, stored as
// float offsets from an origin near the first point.
#include "PointSetReader.h"
#include "MappedFile.h"
#include "TextScan.h"
#include "PointStream.h"
#include "SurveyFields.h"

#include <osgDB/FileNameUtils>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace yarlo_tool {

namespace {

template<typename T>
inline T loadLE(const char* p)
{
    // LAS is little-endian throughout; so is every host this tool builds on.
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

/// Smallest record of each point format: the fields the format defines.
const uint16_t kMinRecordLength[11] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};

/// Byte offset of red in a record, or 0 for formats without colour.
size_t colourOffset(unsigned int format)
{
    switch (format)
    {
        case 2: return 20;
        case 3: case 5: return 28;
        case 7: case 8: case 10: return 30;
        default: return 0;
    }
}

const size_t kHeaderMinimum = 227;

/// Where a record's class lies and which of its bits are the class.
inline size_t lasClassOffset(unsigned int format) { return format >= 6 ? 16 : 15; }
inline uint8_t lasClassMask(unsigned int format) { return format >= 6 ? 0xff : 0x1f; }

/// How the records of one file are decoded.
struct LasRecords
{
    size_t recordLength = 0;
    size_t classOffset = 0;
    uint8_t classMask = 0;
    size_t colourOffset = 0;   ///< 0: no colour
    double scale[3] = {1, 1, 1};
    double shift[3] = {0, 0, 0};   ///< the header's offset less the origin
};

struct LasFields
{
    osg::Vec3* vertex;
    unsigned short* intensity;
    unsigned char* classification;
    osg::Vec4ub* colour;
};

/// Bytes of records decoded between two looks at the progress.
const size_t kBlockBytes = size_t(1) << 20;

/// Colour is meant to be 16-bit, but many writers store 0-255 in the 16-bit
/// fields: while no value exceeds 255, the low bytes are the colour.
enum class LasColour { NONE, LOW_BYTES, HIGH_BYTES };

inline osg::Vec4ub lasColour(uint16_t red, uint16_t green, uint16_t blue, int shift)
{
    return osg::Vec4ub(static_cast<unsigned char>(red >> shift), static_cast<unsigned char>(green >> shift),
                       static_cast<unsigned char>(blue >> shift), 255);
}

/// Decodes `n` records from `r`; returns the largest colour value seen.
template<LasColour colour>
uint16_t decodeLasRecords(const LasRecords& in, const char* r, size_t n, const LasFields& out)
{
    const size_t length = in.recordLength, classOffset = in.classOffset, rgbAt = in.colourOffset;
    const uint8_t classMask = in.classMask;
    const double* scale = in.scale;
    const double* shift = in.shift;
    uint16_t colourMax = 0;
    for (size_t i = 0; i < n; ++i, r += length)
    {
        out.vertex[i].set(static_cast<float>(loadLE<int32_t>(r) * scale[0] + shift[0]),
                          static_cast<float>(loadLE<int32_t>(r + 4) * scale[1] + shift[1]),
                          static_cast<float>(loadLE<int32_t>(r + 8) * scale[2] + shift[2]));
        out.intensity[i] = loadLE<uint16_t>(r + 12);
        out.classification[i] = static_cast<uint8_t>(r[classOffset]) & classMask;
        if (colour != LasColour::NONE)
        {
            const uint16_t red = loadLE<uint16_t>(r + rgbAt), green = loadLE<uint16_t>(r + rgbAt + 2),
                           blue = loadLE<uint16_t>(r + rgbAt + 4);
            colourMax = std::max(colourMax, std::max(red, std::max(green, blue)));
            out.colour[i] = lasColour(red, green, blue, colour == LasColour::HIGH_BYTES ? 8 : 0);
        }
    }
    return colourMax;
}

/// Keeps a record of the coordinate reference system (user id
/// "LASF_Projection": GeoKeyDirectory, GeoDoubleParams, GeoAsciiParams, OGC WKT).
void keepCoordinateRecord(const char* userId, uint16_t id, const char* bytes, uint64_t length,
                          yarlo::multiresolution::PointAttributes::CoordinateSystem& records)
{
    if (std::strncmp(userId, "LASF_Projection", 16) != 0) return;
    if (id != 34735 && id != 34736 && id != 34737 && id != 2112) return;
    records.push_back(yarlo::multiresolution::PointAttributes::CoordinateSystemRecord{id, std::string(bytes, size_t(length))});
}

/// The extended records of a LAS 1.4 file (60-byte headers, 64-bit lengths),
/// each checked against the file's size.
bool readExtendedCoordinateRecords(const std::string& fileName, const char* data, size_t size, LasPointBlock& block, std::string& error)
{
    const uint64_t start = loadLE<uint64_t>(data + 235);
    const uint32_t count = loadLE<uint32_t>(data + 243);
    if (count == 0) return true;
    uint64_t at = start;
    for (uint32_t i = 0; i < count; ++i)
    {
        if (at > size || size - at < 60)
        {
            error = byteMessage(fileName, 235, "extended record " + std::to_string(i) + " of " + std::to_string(count) +
                                               " lies beyond the end of the file (truncated?)");
            return false;
        }
        const uint64_t length = loadLE<uint64_t>(data + at + 20);
        if (length > size - at - 60)
        {
            error = byteMessage(fileName, static_cast<size_t>(at + 20), "extended record " + std::to_string(i) + " declares " +
                                                                   std::to_string(length) + " bytes beyond the end of the file (truncated?)");
            return false;
        }
        keepCoordinateRecord(data + at + 2, loadLE<uint16_t>(data + at + 18), data + at + 60, length, block.coordinateSystem);
        at += 60 + length;
    }
    return true;
}

/// Where the fields of a record lie in each point format.
struct SurveyLayout
{
    bool modern = false;      ///< formats 6 to 10
    size_t gpsTime = 0;       ///< 0: none
    size_t nearInfrared = 0;  ///< 0: none
};

SurveyLayout surveyLayout(unsigned int format)
{
    SurveyLayout l;
    l.modern = format >= 6;
    if (l.modern) l.gpsTime = 22;
    else if (format == 1 || format >= 3) l.gpsTime = 20;
    if (format == 8 || format == 10) l.nearInfrared = 36;
    return l;
}

/// The survey arrays a file of this format fills, sized `n`.
osg::ref_ptr<yarlo::multiresolution::PointAttributes> surveyArraysFor(unsigned int format)
{
    const SurveyLayout l = surveyLayout(format);
    osg::ref_ptr<yarlo::multiresolution::PointAttributes> s = new yarlo::multiresolution::PointAttributes;
    if (l.gpsTime) s->setGpsTimes(new osg::DoubleArray);
    s->setPointSourceIds(new osg::UShortArray);
    s->setReturns(new osg::UByteArray);
    s->setScanAngles(new osg::ShortArray);
    s->setUserBytes(new osg::UByteArray);
    s->setScanFlags(new osg::UByteArray);
    if (l.nearInfrared) s->setNearInfrared(new osg::UShortArray);
    return s;
}

/// A scan angle of formats 0 to 5, in whole degrees, as the 0.006 degree
/// steps of formats 6 to 10: exact both ways (one degree is 166.67 steps).
inline int16_t scanAngleSteps(int8_t degrees)
{
    return static_cast<int16_t>(std::lround(degrees * 1000.0 / 6.0));
}

/// Decodes the survey fields of `n` records into entries [at, at + n) of `s`
/// (arrays grown to hold them).
void decodeLasSurvey(unsigned int format, size_t recordLength, const char* r, size_t n, size_t at,
                     yarlo::multiresolution::PointAttributes& s)
{
    const SurveyLayout l = surveyLayout(format);
    const size_t end = at + n;
    forEachSurveyArray(s, [end](const char*, auto* array, auto) {
        if (array) array->asVector().resize(end);
    });
    osg::DoubleArray* times = s.getGpsTimes();
    osg::UShortArray* sources = s.getPointSourceIds();
    osg::UByteArray* returns = s.getReturns();
    osg::ShortArray* angles = s.getScanAngles();
    osg::UByteArray* user = s.getUserBytes();
    osg::UByteArray* flags = s.getScanFlags();
    osg::UShortArray* nir = s.getNearInfrared();
    for (size_t i = at; i < end; ++i, r += recordLength)
    {
        if (times) (*times)[i] = loadLE<double>(r + l.gpsTime);
        if (nir) (*nir)[i] = loadLE<uint16_t>(r + l.nearInfrared);
        (*user)[i] = static_cast<uint8_t>(r[17]);
        const uint8_t bits = static_cast<uint8_t>(r[14]);
        if (l.modern)
        {
            (*returns)[i] = bits;
            (*flags)[i] = static_cast<uint8_t>(r[15]);
            (*angles)[i] = loadLE<int16_t>(r + 18);
            (*sources)[i] = loadLE<uint16_t>(r + 20);
        }
        else
        {
            // Three bits each for the return number and count; the scan
            // direction and edge bits sit where formats 6 to 10 keep them, the
            // synthetic, key-point and withheld bits of the class byte go
            // below them.
            (*returns)[i] = static_cast<uint8_t>((bits & 7) | ((bits >> 3) & 7) << 4);
            (*flags)[i] = static_cast<uint8_t>((bits & 0xc0) | (static_cast<uint8_t>(r[15]) >> 5));
            (*angles)[i] = scanAngleSteps(static_cast<int8_t>(r[16]));
            (*sources)[i] = loadLE<uint16_t>(r + 18);
        }
    }
}

} // namespace

bool findLasPointBlock(const std::string& fileName, const char* data, size_t size, LasPointBlock& block, std::string& error)
{
    if (size < 4 || std::memcmp(data, "LASF", 4) != 0)
    {
        error = fileName + ": not a LAS file (it does not start with 'LASF')";
        return false;
    }
    if (size < kHeaderMinimum)
    {
        error = fileName + ": file ends inside the LAS header (" + std::to_string(size) + " of at least " +
                       std::to_string(kHeaderMinimum) + " bytes; truncated?)";
        return false;
    }
    const unsigned int major = static_cast<unsigned char>(data[24]);
    const unsigned int minor = static_cast<unsigned char>(data[25]);
    const std::string version = std::to_string(major) + "." + std::to_string(minor);
    block.format = "LAS " + version;
    if (major != 1 || minor > 4)
    {
        error = fileName + ": LAS version " + version + " is not read (1.0 to 1.4 are)";
        return false;
    }
    const uint16_t headerSize = loadLE<uint16_t>(data + 94);
    const size_t headerNeeded = minor >= 4 ? 375 : minor == 3 ? 235 : kHeaderMinimum;
    if (headerSize < headerNeeded)
    {
        error = byteMessage(fileName, 94, "LAS " + version + " header size " + std::to_string(headerSize) +
                                   " is below the " + std::to_string(headerNeeded) + " bytes of its fields");
        return false;
    }
    if (headerSize > size)
    {
        error = byteMessage(fileName, 94, "header size " + std::to_string(headerSize) + " is beyond the end of the file (" +
                                   std::to_string(size) + " bytes; truncated?)");
        return false;
    }
    const uint32_t pointOffset = loadLE<uint32_t>(data + 96);
    if (pointOffset < headerSize || pointOffset > size)
    {
        error = byteMessage(fileName, 96, "offset to point data " + std::to_string(pointOffset) +
                                   (pointOffset < headerSize ? " lies inside the header" : " is beyond the end of the file (truncated?)"));
        return false;
    }
    const uint8_t formatByte = static_cast<uint8_t>(data[104]);
    const uint32_t numVlrs = loadLE<uint32_t>(data + 100);
    // The format's two high bits mark compressed points; the "laszip
    // encoded" record says how they are coded.
    block.compressed = (formatByte & 0xc0) != 0;
    size_t lazRecord = 0;
    block.coordinateSystem.clear();
    {
        size_t at = headerSize;
        for (uint32_t i = 0; i < numVlrs; ++i)
        {
            if (pointOffset - at < 54) break;  // the rest is not a record header; the points decide
            const uint16_t length = loadLE<uint16_t>(data + at + 20);
            const uint16_t id = loadLE<uint16_t>(data + at + 18);
            if (std::strncmp(data + at + 2, "laszip encoded", 16) == 0 && id == 22204 && !lazRecord) lazRecord = at;
            if (pointOffset - at - 54 < length) break;   // a record cut by the points: nothing of it is kept
            keepCoordinateRecord(data + at + 2, id, data + at + 54, length, block.coordinateSystem);
            at += 54 + static_cast<size_t>(length);
        }
    }
    if (lazRecord) block.compressed = true;
    if (block.compressed && !lazRecord)
    {
        error = byteMessage(fileName, 104, "the point format marks compressed points, but no \"laszip encoded\" record says how they are coded");
        return false;
    }
    const unsigned int format = formatByte & 0x3f;
    if (format > 10)
    {
        error = byteMessage(fileName, 104, "LAS point format " + std::to_string(format) + " is not defined (0 to 10 are)");
        return false;
    }
    const uint16_t recordLength = loadLE<uint16_t>(data + 105);
    if (recordLength < kMinRecordLength[format])
    {
        error = byteMessage(fileName, 105, "record length " + std::to_string(recordLength) + " is below the " +
                                   std::to_string(kMinRecordLength[format]) + " bytes of point format " + std::to_string(format));
        return false;
    }
    uint64_t count = loadLE<uint32_t>(data + 107);
    if (minor >= 4)
    {
        const uint64_t count64 = loadLE<uint64_t>(data + 247);
        if (count64 != 0 || format >= 6) count = count64;
    }
    if (count == 0)
    {
        error = fileName + ": LAS file declares no points";
        return false;
    }
    const uint64_t available = size - pointOffset;
    if (!block.compressed && count > available / recordLength)
    {
        error = fileName + ": header declares " + std::to_string(count) + " points of " + std::to_string(recordLength) +
                       " bytes but only " + std::to_string(available) + " bytes follow the offset to point data (truncated?)";
        return false;
    }
    for (int a = 0; a < 3; ++a)
    {
        block.scale[a] = loadLE<double>(data + 131 + 8 * a);
        block.offset[a] = loadLE<double>(data + 155 + 8 * a);
        if (!std::isfinite(block.scale[a]) || block.scale[a] == 0.0 || !std::isfinite(block.offset[a]))
        {
            error = byteMessage(fileName, static_cast<size_t>(block.scale[a] == 0.0 || !std::isfinite(block.scale[a]) ? 131 + 8 * a : 155 + 8 * a),
                                       std::string("the ") + "xyz"[a] + " scale or offset is zero, NaN or infinite");
            return false;
        }
    }

    // LAS 1.4 may keep a long WKT in an extended record after the points.
    if (minor >= 4 && !readExtendedCoordinateRecords(fileName, data, size, block, error)) return false;

    block.count = count;
    block.pointOffset = pointOffset;
    block.recordLength = recordLength;
    block.pointFormat = format;
    if (block.compressed && !findLazChunks(fileName, data, size, block, lazRecord, block.laz, error)) return false;
    // The first record is stored plain in compressed files too.
    const char* first = data + (block.compressed ? block.laz.chunks.front().offset : pointOffset);
    block.origin = chooseOrigin(osg::Vec3d(loadLE<int32_t>(first) * block.scale[0] + block.offset[0],
                                           loadLE<int32_t>(first + 4) * block.scale[1] + block.offset[1],
                                           loadLE<int32_t>(first + 8) * block.scale[2] + block.offset[2]));
    // Only an absurd scale can put a point beyond single precision (or an
    // infinite first point put the origin there); such a file is checked
    // point by point before any conversion. Written to be true for NaN.
    block.mayOverflow = false;
    for (int a = 0; a < 3; ++a)
    {
        block.shift[a] = block.offset[a] - block.origin[a];
        if (!(2147483648.0 * std::fabs(block.scale[a]) + std::fabs(block.shift[a]) < static_cast<double>(FLT_MAX)))
            block.mayOverflow = true;
    }
    return true;
}

bool checkLasPoints(const std::string& fileName, const LasPointBlock& block, const char* data, uint64_t first, size_t n,
                    std::string& error)
{
    return checkLasRecords(fileName, block, data + block.pointOffset + first * block.recordLength, first, n, data, error);
}

bool checkLasRecords(const std::string& fileName, const LasPointBlock& block, const char* records, uint64_t first, size_t n,
                     const char* data, std::string& error)
{
    if (!block.mayOverflow) return true;
    const char* r = records;
    for (size_t i = 0; i < n; ++i, r += block.recordLength)
        for (int a = 0; a < 3; ++a)
        {
            const int32_t value = loadLE<int32_t>(r + 4 * a);
            const char* problem = nullptr;
            if (!std::isfinite(value * block.scale[a] + block.offset[a])) problem = " has a NaN or infinite coordinate";
            else if (!fitsSinglePrecision(value * block.scale[a] + block.shift[a]))
                problem = " lies beyond single precision from the origin";
            if (problem)
            {
                const std::string what = "point " + std::to_string(first + i) + problem;
                error = data ? byteMessage(fileName, static_cast<size_t>(r - data), what) : fileName + ": " + what;
                return false;
            }
        }
    return true;
}

PointSetResult readLas(const std::string& fileName, const ReadProgress& progress)
{
    PointSetResult result;
    result.format = "LAS";
    MappedFile file;
    if (!file.open(fileName, result.error)) return result;
    const char* data = file.data();
    LasPointBlock block;
    const bool found = findLasPointBlock(fileName, data, file.size(), block, result.error);
    if (!block.format.empty()) result.format = block.format;
    if (!found) return result;
    const uint64_t count = block.count;
    const uint32_t pointOffset = block.pointOffset;
    const uint16_t recordLength = block.recordLength;
    const unsigned int format = block.pointFormat;
    if (count > MAX_POINTS)
    {
        result.error = fileName + ": LAS file declares " + std::to_string(count) + " points, more than " + std::to_string(MAX_POINTS);
        return result;
    }
    const size_t n = static_cast<size_t>(count);
    if (!block.compressed && !checkLasPoints(fileName, block, data, 0, n, result.error)) return result;
    LasRecords in;
    in.recordLength = recordLength;
    in.classOffset = lasClassOffset(format);
    in.classMask = lasClassMask(format);
    in.colourOffset = colourOffset(format);
    // Offsets from the origin in record units plus the header offset, so the
    // loop does one multiply-add per axis in double precision.
    for (int a = 0; a < 3; ++a)
    {
        in.scale[a] = block.scale[a];
        in.shift[a] = block.shift[a];
    }
    const osg::Vec3d origin = block.origin;

    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<osg::UShortArray> intensities = new osg::UShortArray;
    osg::ref_ptr<osg::UByteArray> classifications = new osg::UByteArray;
    osg::ref_ptr<osg::Vec4ubArray> colours = in.colourOffset ? new osg::Vec4ubArray : nullptr;
    // A compressed point takes a byte or more, except in contrived files:
    // no more is reserved than the file could hold that way.
    const size_t reserve = block.compressed ? std::min<size_t>(n, file.size()) : n;
    vertices->reserve(reserve);
    intensities->reserve(reserve);
    classifications->reserve(reserve);
    if (colours) colours->reserve(reserve);
    osg::ref_ptr<yarlo::multiresolution::PointAttributes> survey = surveyArraysFor(format);
    forEachSurveyArray(*survey, [reserve](const char*, auto* array, auto) {
        if (array) array->reserve(reserve);
    });
    ProgressSteps steps(progress, file.size());
    const size_t blockPoints = std::max<size_t>(1, kBlockBytes / recordLength);
    // Colour is taken as 8-bit until a value beyond 255 turns up; then the
    // blocks before, all 0-255, have 0 for their high bytes.
    bool wide = false;
    // Records [begin, begin + total) from `records`, a block at a time;
    // `plain`: they lie in the file (and were checked), not decoded.
    auto take = [&](const char* records, size_t begin, size_t total, bool plain) -> bool {
        if (!plain && !checkLasRecords(fileName, block, records, begin, total, nullptr, result.error)) return false;
        for (size_t done = 0; done < total; done += blockPoints)
        {
            if (plain) steps.at(pointOffset + static_cast<uint64_t>(begin + done) * recordLength);
            const size_t count = std::min(total - done, blockPoints);
            const size_t at = begin + done;
            // The arrays grow a block at a time, so the zeros that sizing them
            // writes are still in cache when the block is decoded over them, and
            // the display moves from the start instead of waiting for all of them.
            const size_t end = at + count;
            vertices->asVector().resize(end);
            intensities->asVector().resize(end);
            classifications->asVector().resize(end);
            if (colours) colours->asVector().resize(end);
            const LasFields out{&(*vertices)[at], &(*intensities)[at], &(*classifications)[at],
                                colours ? &(*colours)[at] : nullptr};
            const char* r = records + done * recordLength;
            decodeLasSurvey(format, recordLength, r, count, at, *survey);
            if (!colours)
                decodeLasRecords<LasColour::NONE>(in, r, count, out);
            else if (wide)
                decodeLasRecords<LasColour::HIGH_BYTES>(in, r, count, out);
            else if (decodeLasRecords<LasColour::LOW_BYTES>(in, r, count, out) > 255)
            {
                wide = true;
                std::fill(colours->begin(), colours->begin() + static_cast<std::ptrdiff_t>(at), osg::Vec4ub(0, 0, 0, 255));
                const char* rgb = r + in.colourOffset;
                for (size_t i = 0; i < count; ++i, rgb += recordLength)
                    out.colour[i] = lasColour(loadLE<uint16_t>(rgb), loadLE<uint16_t>(rgb + 2), loadLE<uint16_t>(rgb + 4), 8);
            }
        }
        return true;
    };
    if (!block.compressed)
    {
        if (!take(data + pointOffset, 0, n, true)) return result;
    }
    else
    {
        std::vector<char> records(blockPoints * recordLength);
        for (size_t c = 0; c < block.laz.chunks.size(); ++c)
        {
            const LazChunk& chunk = block.laz.chunks[c];
            steps.at(chunk.offset);
            LazChunkDecoder decoder(fileName, data, file.size(), block.laz, c);
            for (size_t at = static_cast<size_t>(chunk.firstPoint); decoder.remaining();)
            {
                const size_t count = static_cast<size_t>(std::min<uint64_t>(blockPoints, decoder.remaining()));
                if (!decoder.next(count, records.data(), result.error) || !take(records.data(), at, count, false)) return result;
                at += count;
            }
        }
        result.format = block.format + " compressed (LAZ)";
    }

    result.vertices = vertices;
    result.origin = origin;
    result.colours = colours;
    result.intensities = intensities;
    result.classifications = classifications;
    result.format += " point format " + std::to_string(format);
    survey->setLasGrid(osg::Vec3d(block.scale[0], block.scale[1], block.scale[2]), osg::Vec3d(block.offset[0], block.offset[1], block.offset[2]));
    survey->setCoordinateSystem(block.coordinateSystem);
    result.survey = survey;
    dropEmptyAttributes(result);
    return result;
}

unsigned int lasStoredAttributes(const LasPointBlock& block)
{
    return (colourOffset(block.pointFormat) ? STREAM_COLOUR : 0u) | STREAM_INTENSITY | STREAM_CLASSIFICATION;
}

void surveyLasAttributes(const LasPointBlock& block, const char* records, size_t n, AttributeSurvey& survey)
{
    const size_t rgbAt = colourOffset(block.pointFormat), classAt = lasClassOffset(block.pointFormat);
    const uint8_t classMask = lasClassMask(block.pointFormat);
    const char* r = records;
    uint16_t colourMax = 0;
    uint16_t intensities = 0;
    uint8_t classes = 0;
    for (size_t i = 0; i < n; ++i, r += block.recordLength)
    {
        intensities |= loadLE<uint16_t>(r + 12);
        classes |= static_cast<uint8_t>(r[classAt]) & classMask;
        if (rgbAt)
            colourMax = std::max(colourMax, std::max(loadLE<uint16_t>(r + rgbAt), std::max(loadLE<uint16_t>(r + rgbAt + 2),
                                                                                           loadLE<uint16_t>(r + rgbAt + 4))));
    }
    survey.colourMax = std::max(survey.colourMax, static_cast<double>(colourMax));
    if (colourMax) survey.nonzero |= STREAM_COLOUR;
    if (intensities) survey.nonzero |= STREAM_INTENSITY;
    if (classes) survey.nonzero |= STREAM_CLASSIFICATION;
}

void decodeLasAttributes(const LasPointBlock& block, const char* records, size_t n, unsigned int wanted,
                         const AttributeSurvey& all, PointAttributeBlock& out, size_t at)
{
    const size_t rgbAt = colourOffset(block.pointFormat), classAt = lasClassOffset(block.pointFormat);
    const uint8_t classMask = lasClassMask(block.pointFormat);
    // The whole reader's rule: the low bytes while no value exceeds 255, else the high ones.
    const int shift = all.colourMax > 255.0 ? 8 : 0;
    const char* r = records;
    for (size_t k = 0; k < n; ++k, r += block.recordLength)
    {
        const size_t i = at + k;
        if ((wanted & STREAM_COLOUR) && rgbAt)
            out.colours[i] = lasColour(loadLE<uint16_t>(r + rgbAt), loadLE<uint16_t>(r + rgbAt + 2), loadLE<uint16_t>(r + rgbAt + 4), shift);
        if (wanted & STREAM_INTENSITY) out.intensities[i] = loadLE<uint16_t>(r + 12);
        if (wanted & STREAM_CLASSIFICATION) out.classifications[i] = static_cast<uint8_t>(r[classAt]) & classMask;
    }
}

} // namespace yarlo_tool

namespace yarlo_tool {

std::string describeCoordinateSystem(const yarlo::multiresolution::PointAttributes::CoordinateSystem& records)
{
    if (records.empty()) return "none";
    std::string ids;
    for (const yarlo::multiresolution::PointAttributes::CoordinateSystemRecord& r : records)
    {
        ids += (ids.empty() ? "" : " ") + std::to_string(r.recordId);
        if (r.recordId != 34735) continue;
        // A header of four words (version, revision, minor revision, key
        // count), then four words a key: id, where its value lies (0: in the
        // fourth word itself), count, value.
        const std::string& d = r.data;
        if (d.size() < 8) continue;
        const size_t keys = std::min<size_t>(loadLE<uint16_t>(d.data() + 6), (d.size() - 8) / 8);
        unsigned int projected = 0, geographic = 0;
        for (size_t k = 0; k < keys; ++k)
        {
            const char* key = d.data() + 8 + 8 * k;
            const uint16_t id = loadLE<uint16_t>(key), location = loadLE<uint16_t>(key + 2), value = loadLE<uint16_t>(key + 6);
            // 32767 is "user-defined": no EPSG code.
            if (location != 0 || value == 0 || value == 32767) continue;
            if (id == 3072) projected = value;
            else if (id == 2048) geographic = value;
        }
        if (projected || geographic) return "EPSG:" + std::to_string(projected ? projected : geographic);
    }
    for (const yarlo::multiresolution::PointAttributes::CoordinateSystemRecord& r : records)
    {
        if (r.recordId != 2112) continue;
        // The name is the first quoted text: PROJCS["WGS 84 / UTM zone 54N", ...
        const size_t open = r.data.find('"');
        const size_t close = open == std::string::npos ? open : r.data.find('"', open + 1);
        if (close != std::string::npos) return r.data.substr(open + 1, close - open - 1);
    }
    return "LAS records " + ids;
}

} // namespace yarlo_tool
