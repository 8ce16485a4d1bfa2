// The PLY header: its format line, elements and properties, each checked
// against the bytes the file holds.
#include "PlyHeader.h"

#include "PointSetReader.h"
#include "TextScan.h"

#include <charconv>
#include <cstring>
#include <sstream>

namespace yarlo_tool {
namespace ply {

namespace {

// Takes both spellings of a scalar type, so "uchar" and "uint8" give the same result. The match is
// exact and case-sensitive; any other word gives NONE, which parseHeader reports as an error.
PlyType parseType(const std::string& s)
{
    if (s == "char" || s == "int8") return PlyType::INT8;
    if (s == "uchar" || s == "uint8") return PlyType::UINT8;
    if (s == "short" || s == "int16") return PlyType::INT16;
    if (s == "ushort" || s == "uint16") return PlyType::UINT16;
    if (s == "int" || s == "int32") return PlyType::INT32;
    if (s == "uint" || s == "uint32") return PlyType::UINT32;
    if (s == "float" || s == "float32") return PlyType::FLOAT32;
    if (s == "double" || s == "float64") return PlyType::FLOAT64;
    return PlyType::NONE;
}

// Runs of blanks count as one separator, so no word is empty and a blank line gives an empty list.
std::vector<std::string> splitWords(const char* p, const char* end)
{
    std::vector<std::string> words;
    while (true)
    {
        p = skipBlanks(p, end);
        if (p == end) break;
        const char* w = p;
        while (p < end && !isBlank(*p)) ++p;
        words.emplace_back(w, p);
    }
    return words;
}

} // namespace

bool parseHeader(const std::string& fileName, const char* data, size_t size, Header& header, std::string& error)
{
    LineScanner lines(data, data + size);
    if (!lines.next() || std::string(lines.begin(), lines.end()) != "ply")
    {
        error = fileName + ": not a PLY file (the first line is not 'ply')";
        return false;
    }
    bool haveFormat = false;
    while (lines.next())
    {
        // Runs before the line is split, so it covers comment lines too, and no message below
        // quotes raw bytes from a body that was taken for header text.
        const char* control = findControlByte(lines.begin(), lines.end());
        if (control != lines.end())
        {
            error = byteMessage(fileName, static_cast<size_t>(control - data), "PLY header holds binary data (no end_header line?)");
            return false;
        }
        std::vector<std::string> w = splitWords(lines.begin(), lines.end());
        // The test for an empty list has to come first, since w[0] does not exist on a blank line.
        if (w.empty() || w[0] == "comment" || w[0] == "obj_info") continue;
        const size_t line = lines.lineNumber();
        if (w[0] == "end_header")
        {
            // The format line may stand anywhere before end_header, so its absence is known only
            // here.
            if (!haveFormat) { error = lineMessage(fileName, line, "PLY header has no format line"); return false; }
            // Both readers start at this offset, the first byte after the end_header line; the
            // ascii reader also carries on its line numbers from lineCount.
            header.bodyOffset = static_cast<size_t>(lines.rest() - data);
            header.lineCount = line;
            return true;
        }
        if (w[0] == "format")
        {
            if (w.size() != 3 || w[2] != "1.0") { error = lineMessage(fileName, line, "unsupported PLY format line"); return false; }
            if (w[1] == "ascii") header.format = PlyFormat::ASCII;
            else if (w[1] == "binary_little_endian") header.format = PlyFormat::BINARY_LE;
            else if (w[1] == "binary_big_endian") header.format = PlyFormat::BINARY_BE;
            else { error = lineMessage(fileName, line, "unknown PLY format '" + w[1] + "'"); return false; }
            haveFormat = true;
        }
        else if (w[0] == "element")
        {
            Element e;
            if (w.size() != 3) { error = lineMessage(fileName, line, "malformed element line"); return false; }
            e.name = w[1];
            // Parsing into an unsigned 64-bit count refuses a minus sign, and a number that is too
            // large sets r.ec. The pointer test refuses trailing characters: for "12abc" parsing
            // stops at the 'a', short of the end. Whether the file holds that many instances is
            // left to the readers.
            std::from_chars_result r = std::from_chars(w[2].data(), w[2].data() + w[2].size(), e.count);
            if (r.ec != std::errc() || r.ptr != w[2].data() + w[2].size())
            {
                error = lineMessage(fileName, line, "element count '" + w[2] + "' is not a non-negative integer");
                return false;
            }
            // Elements keep the order of the header, which is their order in the body; property
            // lines that follow go to the last one added.
            header.elements.push_back(e);
        }
        else if (w[0] == "property")
        {
            if (header.elements.empty()) { error = lineMessage(fileName, line, "property before any element"); return false; }
            Property p;
            if (w.size() == 5 && w[1] == "list")
            {
                p.countType = parseType(w[2]);
                p.type = parseType(w[3]);
                p.name = w[4];
                // This also catches an unknown count type. Left at NONE, it would make isList()
                // false and the list would be read as a scalar.
                if (!isIntegerType(p.countType)) { error = lineMessage(fileName, line, "list count type '" + w[2] + "' is not an integer type"); return false; }
            }
            else if (w.size() == 3)
            {
                p.type = parseType(w[1]);
                p.name = w[2];
            }
            else { error = lineMessage(fileName, line, "malformed property line"); return false; }
            // Covers scalars and list items alike. A type of NONE has size 0 and would shift the
            // offset of everything behind it.
            if (p.type == PlyType::NONE) { error = lineMessage(fileName, line, "unknown property type in '" + std::string(lines.begin(), lines.end()) + "'"); return false; }
            header.elements.back().properties.push_back(p);
        }
        else
        {
            error = lineMessage(fileName, line, "unknown PLY header keyword '" + w[0] + "'");
            return false;
        }
    }
    error = fileName + ": PLY header has no end_header line (truncated?)";
    return false;
}

} // namespace ply
} // namespace yarlo_tool
