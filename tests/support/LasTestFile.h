// A small LAS writer for the tests: every version and point format, extra
// bytes per record, records between header and points, and the header fields
// a hostile file would lie in, all set by hand.
#ifndef YARLO_TESTS_LASTESTFILE_H
#define YARLO_TESTS_LASTESTFILE_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace yarlo_test {

struct LasTestPoint
{
    int32_t x = 0, y = 0, z = 0;
    uint16_t intensity = 0;
    uint8_t classification = 0;
    uint16_t red = 0, green = 0, blue = 0;
    // The survey fields, in the terms of formats 6 to 10 (the writer packs
    // them as each format defines).
    uint8_t returnNumber = 0, numberOfReturns = 0;
    /// Synthetic, key-point, withheld (and overlap in 6-10); by default all
    /// three set in formats 0-5, where a reader must mask them off the class,
    /// and none in 6-10.
    int classFlags = -1;
    uint8_t channel = 0, scanDirection = 0, edge = 0;
    int16_t scanAngle = 0;             ///< formats 0-5: whole degrees; 6-10: 0.006 degree steps
    uint8_t userData = 0;
    uint16_t pointSource = 0;
    double gpsTime = 0.0;
    uint16_t nearInfrared = 0;
};

/// A variable-length record with content.
struct LasTestRecord
{
    std::string userId;
    uint16_t recordId = 0;
    std::string data;
};

struct LasTestFile
{
    unsigned int minor = 2;
    unsigned int format = 0;
    unsigned int extraBytes = 0;       ///< per record, beyond the format's fields
    unsigned int gapBytes = 0;         ///< between the VLRs and the points
    double scale[3] = {0.01, 0.01, 0.01};
    double offset[3] = {0, 0, 0};
    std::vector<LasTestPoint> points;
    std::vector<std::string> vlrUserIds; ///< one empty VLR each
    std::vector<LasTestRecord> records; ///< after those
    uint16_t globalEncoding = 0;
    /// Overrides for lying headers; negative keeps the honest value.
    long long legacyCount = -1, count64 = -1, recordLength = -1, headerSize = -1, pointOffset = -1;
    uint8_t formatFlags = 0;           ///< the two high bits mark LAZ

    /// The bytes of each point format's fields, as the LAS definition lists
    /// them; written here from the definition, not from the reader.
    struct FormatFields
    {
        unsigned int core;        ///< x, y, z, intensity, return and class bytes, scan angle, user data, source (6-10: and GPS time)
        unsigned int gpsTime;     ///< 8 where the core lacks it
        unsigned int rgb;         ///< 6
        unsigned int nearInfrared; ///< 2
        unsigned int wavePacket;  ///< 29
    };

    static const FormatFields& formatFields(unsigned int f)
    {
        static const FormatFields fields[11] = {
            {20, 0, 0, 0, 0},  {20, 8, 0, 0, 0}, {20, 0, 6, 0, 0}, {20, 8, 6, 0, 0}, {20, 8, 0, 0, 29}, {20, 8, 6, 0, 29},
            {30, 0, 0, 0, 0},  {30, 0, 6, 0, 0}, {30, 0, 6, 2, 0}, {30, 0, 0, 0, 29}, {30, 0, 6, 2, 29},
        };
        // A format the reader does not know (a lying header) gets the smallest record.
        return fields[f < 11 ? f : 0];
    }

    static unsigned int minRecordLength(unsigned int f)
    {
        const FormatFields& s = formatFields(f);
        return s.core + s.gpsTime + s.rgb + s.nearInfrared + s.wavePacket;
    }

    static size_t colourOffset(unsigned int f)
    {
        switch (f) { case 2: return 20; case 3: case 5: return 28; case 7: case 8: case 10: return 30; default: return 0; }
    }

    std::string bytes() const
    {
        const size_t header = minor >= 4 ? 375 : minor == 3 ? 235 : 227;
        const size_t record = minRecordLength(format) + extraBytes;
        std::string out(header, '\0');
        std::memcpy(&out[0], "LASF", 4);
        out[24] = 1;
        out[25] = static_cast<char>(minor);
        for (const std::string& id : vlrUserIds)
        {
            std::string vlr(54, '\0');
            std::memcpy(&vlr[2], id.data(), std::min<size_t>(16, id.size()));
            out += vlr;
        }
        for (const LasTestRecord& r : records)
        {
            std::string vlr(54, '\0');
            std::memcpy(&vlr[2], r.userId.data(), std::min<size_t>(16, r.userId.size()));
            put<uint16_t>(vlr, 18, r.recordId);
            put<uint16_t>(vlr, 20, static_cast<uint16_t>(r.data.size()));
            out += vlr + r.data;
        }
        out += std::string(gapBytes, '\0');
        const size_t pointsAt = out.size();
        put<uint16_t>(out, 94, static_cast<uint16_t>(headerSize >= 0 ? headerSize : static_cast<long long>(header)));
        put<uint32_t>(out, 96, static_cast<uint32_t>(pointOffset >= 0 ? pointOffset : static_cast<long long>(pointsAt)));
        put<uint32_t>(out, 100, static_cast<uint32_t>(vlrUserIds.size() + records.size()));
        put<uint16_t>(out, 6, globalEncoding);
        out[104] = static_cast<char>(format | formatFlags);
        put<uint16_t>(out, 105, static_cast<uint16_t>(recordLength >= 0 ? recordLength : static_cast<long long>(record)));
        const bool modern = format >= 6;
        put<uint32_t>(out, 107, static_cast<uint32_t>(legacyCount >= 0 ? legacyCount : modern ? 0 : static_cast<long long>(points.size())));
        for (int a = 0; a < 3; ++a)
        {
            put<double>(out, 131 + 8 * a, scale[a]);
            put<double>(out, 155 + 8 * a, offset[a]);
        }
        if (minor >= 4) put<uint64_t>(out, 247, static_cast<uint64_t>(count64 >= 0 ? count64 : static_cast<long long>(points.size())));
        for (const LasTestPoint& p : points)
        {
            std::string r(record, '\0');
            put<int32_t>(r, 0, p.x);
            put<int32_t>(r, 4, p.y);
            put<int32_t>(r, 8, p.z);
            put<uint16_t>(r, 12, p.intensity);
            // A format no definition knows (a lying header) gets the fields of the smallest record.
            const bool longCore = formatFields(format).core == 30;
            const size_t gps = longCore ? 22 : formatFields(format).gpsTime ? 20 : 0;
            if (longCore)
            {
                r[14] = static_cast<char>(p.returnNumber | p.numberOfReturns << 4);
                r[15] = static_cast<char>((p.classFlags < 0 ? 0 : p.classFlags) | p.channel << 4 | p.scanDirection << 6 | p.edge << 7);
                r[16] = static_cast<char>(p.classification);
                put<int16_t>(r, 18, p.scanAngle);
                put<uint16_t>(r, 20, p.pointSource);
            }
            else
            {
                r[14] = static_cast<char>(p.returnNumber | p.numberOfReturns << 3 | p.scanDirection << 6 | p.edge << 7);
                r[15] = static_cast<char>(p.classification | (p.classFlags < 0 ? 7 : p.classFlags) << 5);  // the flag bits above the class must be masked
                r[16] = static_cast<char>(p.scanAngle);
                put<uint16_t>(r, 18, p.pointSource);
            }
            r[17] = static_cast<char>(p.userData);
            if (gps) put<double>(r, gps, p.gpsTime);
            if (formatFields(format).nearInfrared) put<uint16_t>(r, 36, p.nearInfrared);
            if (const size_t c = colourOffset(format))
            {
                put<uint16_t>(r, c, p.red);
                put<uint16_t>(r, c + 2, p.green);
                put<uint16_t>(r, c + 4, p.blue);
            }
            for (size_t k = minRecordLength(format); k < record; ++k) r[k] = static_cast<char>(0xa5);
            out += r;
        }
        return out;
    }

    template<typename T>
    static void put(std::string& s, size_t at, T v) { std::memcpy(&s[at], &v, sizeof(T)); }
};

} // namespace yarlo_test

#endif
