// Private to the PLY readers: the header as parsed, the vertex properties
// found in it and the scalar conversions the whole and the streamed reader share.
#ifndef YARLO_TOOLS_PLY_FORMAT_H
#define YARLO_TOOLS_PLY_FORMAT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace yarlo_tool {
namespace ply {

enum class PlyType { NONE, INT8, UINT8, INT16, UINT16, INT32, UINT32, FLOAT32, FLOAT64 };
enum class PlyFormat { ASCII, BINARY_LE, BINARY_BE };

inline size_t typeSize(PlyType t)
{
    switch (t)
    {
        case PlyType::INT8: case PlyType::UINT8: return 1;
        case PlyType::INT16: case PlyType::UINT16: return 2;
        case PlyType::INT32: case PlyType::UINT32: case PlyType::FLOAT32: return 4;
        case PlyType::FLOAT64: return 8;
        default: return 0;
    }
}

inline bool isIntegerType(PlyType t) { return t != PlyType::NONE && t != PlyType::FLOAT32 && t != PlyType::FLOAT64; }

struct Property
{
    std::string name;
    PlyType type = PlyType::NONE;
    PlyType countType = PlyType::NONE;  // set for list properties only
    bool isList() const { return countType != PlyType::NONE; }
};

struct Element
{
    std::string name;
    uint64_t count = 0;
    std::vector<Property> properties;
    bool hasLists() const
    {
        for (const Property& p : properties) if (p.isList()) return true;
        return false;
    }
    size_t fixedStride() const
    {
        size_t s = 0;
        for (const Property& p : properties) s += typeSize(p.type);
        return s;
    }
};

struct Header
{
    PlyFormat format = PlyFormat::ASCII;
    std::vector<Element> elements;
    size_t bodyOffset = 0;
    size_t lineCount = 0;  // lines up to and including end_header
};

/// Where the vertex properties go: x, y, z, then red, green, blue, then
/// intensity and classification (-1 for those the element lacks).
const int NUM_PROPS = 8;
const int INTENSITY = 6, CLASSIFICATION = 7;

/// Intensity and class as every PLY path stores them: clamped to their type.
inline unsigned short toIntensity(double v)
{
    return static_cast<unsigned short>(std::min(std::max(v, 0.0), 65535.0));
}

inline unsigned char toClassification(double v)
{
    return static_cast<unsigned char>(std::min(std::max(v, 0.0), 255.0));
}

inline bool hostIsLittleEndian()
{
    const uint16_t one = 1;
    unsigned char b;
    std::memcpy(&b, &one, 1);
    return b == 1;
}

/// Parses the header of the PLY in `data`; false with `error` set for one
/// both readers refuse.
bool parseHeader(const std::string& fileName, const char* data, size_t size, Header& header, std::string& error);

/// The vertex element and where its properties are (x, y, z, colour,
/// intensity, classification: see NUM_PROPS); false with `error` set for a
/// header both PLY readers refuse alike.
bool findVertexProperties(const std::string& fileName, const Header& header, size_t& vertexElement, int* xyz, std::string& error);

/// One scalar of type `t` at `p`, its bytes swapped when `swap`.
double loadScalar(const char* p, PlyType t, bool swap);

} // namespace ply
} // namespace yarlo_tool

#endif
