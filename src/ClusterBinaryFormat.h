/* -*-c++-*- libyarlomultiresolution: private to the library */
#ifndef YARLO_MULTIRESOLUTION_CLUSTER_BINARY_FORMAT
#define YARLO_MULTIRESOLUTION_CLUSTER_BINARY_FORMAT 1

// The layout the binary writer and reader share (docs/cluster-binary.md):
// the magic number, sizes, section types and flags, and the little-endian
// words they are stored in.

#include "ClusterBinary.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace yarlo {
namespace multiresolution {
namespace binary {

    const unsigned char MAGIC[8] = {binary::MAGIC_FIRST_BYTE, 'Y', 'M', 'R', '\r', '\n', 0x1a, '\n'};
    const std::uint32_t VERSION = 1;
    const size_t HEADER_SIZE = 64;
    /// Where the header keeps its own checksum, which it computes as zero.
    const size_t HEADER_CRC_OFFSET = 56;
    const size_t ENTRY_SIZE = 32;
    /// Bounds the section table before it is read.
    const std::uint32_t MAX_SECTIONS = 64;
    const size_t SECTION_ALIGNMENT = 8;

    /// Header flag: some record refers to a cluster stored earlier.
    const std::uint32_t FLAG_SHARED = 1;
    const std::uint32_t KNOWN_FLAGS = FLAG_SHARED;
    /// Section flag: a reader that does not know the section's type must refuse the file.
    const std::uint32_t SECTION_REQUIRED = 1;

    enum SectionType
    {
        VERTICES = 1,
        INDICES = 2,
        CLUSTERS = 3,
        // The point attributes (PointAttributes), optional: a reader that does
        // not know them checks and drops them.
        ORIGIN = 4,             ///< three little-endian doubles
        COLOURS = 5,            ///< red, green, blue: three bytes per vertex
        INTENSITIES = 6,        ///< one little-endian 16-bit word per vertex
        CLASSIFICATIONS = 7,    ///< one byte per vertex
        LAS_GRID = 8,           ///< scale x, y, z and offset x, y, z of the LAS records: six doubles
        COORDINATE_SYSTEM = 9,  ///< the "LASF_Projection" records (PointAttributeFields.h)
        GPS_TIMES = 10,         ///< one little-endian double per vertex
        POINT_SOURCE_IDS = 11,  ///< one 16-bit word per vertex
        RETURNS = 12,           ///< one byte per vertex
        SCAN_ANGLES = 13,       ///< one signed 16-bit word per vertex
        USER_DATA = 14,         ///< one byte per vertex
        SCAN_FLAGS = 15,        ///< one byte per vertex
        NEAR_INFRARED = 16,     ///< one 16-bit word per vertex
        LAST_ATTRIBUTE = NEAR_INFRARED
    };

    inline const char* sectionName(std::uint32_t type)
    {
        switch (type)
        {
            case VERTICES: return "vertex section";
            case INDICES: return "index section";
            case CLUSTERS: return "cluster section";
            case ORIGIN: return "origin section";
            case COLOURS: return "colour section";
            case INTENSITIES: return "intensity section";
            case CLASSIFICATIONS: return "classification section";
            case LAS_GRID: return "LAS grid section";
            case COORDINATE_SYSTEM: return "coordinate system section";
            case GPS_TIMES: return "GPS time section";
            case POINT_SOURCE_IDS: return "point source ID section";
            case RETURNS: return "return section";
            case SCAN_ANGLES: return "scan angle section";
            case USER_DATA: return "user data section";
            case SCAN_FLAGS: return "scan flag section";
            case NEAR_INFRARED: return "near infrared section";
            default: return "extra section";
        }
    }

    const size_t VERTEX_BYTES = 3 * sizeof(float);
    /// The shortest record: a head and an index count of one byte each.
    const size_t MIN_RECORD_BYTES = 2;

    inline bool littleEndianHost()
    {
        const std::uint16_t probe = 1;
        unsigned char first;
        std::memcpy(&first, &probe, 1);
        return first == 1;
    }

    inline std::uint32_t swap32(std::uint32_t v)
    {
        return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
    }

    inline void putU32(unsigned char* p, std::uint32_t v)
    {
        for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
    }

    inline void putU64(unsigned char* p, std::uint64_t v)
    {
        for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(v >> (8 * i));
    }

    inline std::uint32_t getU32(const unsigned char* p)
    {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }

    inline std::uint64_t getU64(const unsigned char* p)
    {
        std::uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }

    inline size_t alignUp(size_t n) { return (n + SECTION_ALIGNMENT - 1) / SECTION_ALIGNMENT * SECTION_ALIGNMENT; }

} // namespace binary
} // namespace multiresolution
} // namespace yarlo

#endif
