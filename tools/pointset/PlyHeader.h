// Private to the PLY readers: the header, parsed and checked once for the
// whole and the streamed reader.
#ifndef YARLO_TOOLS_PLY_HEADER_H
#define YARLO_TOOLS_PLY_HEADER_H

#include <cstddef>
#include <cstdint>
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

/// Parses the header of the PLY in `data` (its `size` bytes); false with
/// `error` set for a header both readers refuse.
bool parseHeader(const std::string& fileName, const char* data, size_t size, Header& header, std::string& error);

} // namespace ply
} // namespace yarlo_tool

#endif
