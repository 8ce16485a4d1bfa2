// XYZ-like text (x y z per line, extra columns ignored) and OFF.
#include "PointSetReader.h"
#include "MappedFile.h"
#include "TextScan.h"

#include <charconv>
#include <cstdio>

namespace yarlo_tool {

namespace {

bool isCommentStart(const char* p, const char* end)
{
    const char c = *p;
    return c == '#' || c == '%' || c == ';' || c == '!' || (c == '/' && p + 1 < end && p[1] == '/');
}

std::string controlByteMessage(const std::string& fileName, const char* data, const char* at)
{
    char hex[8];
    std::snprintf(hex, sizeof(hex), "0x%02x", static_cast<unsigned char>(*at));
    return byteMessage(fileName, static_cast<size_t>(at - data),
                       std::string("not a text file: control byte ") + hex + " (binary data read as text?)");
}

const char* skipBom(const char* p, const char* end)
{
    if (end - p >= 3 && static_cast<unsigned char>(p[0]) == 0xef && static_cast<unsigned char>(p[1]) == 0xbb &&
        static_cast<unsigned char>(p[2]) == 0xbf)
        return p + 3;
    return p;
}

/// Outcome of reading the first three numbers of a line.
struct Triple
{
    int count = 0;            // numbers read, 0..3
    osg::Vec3 value;
    const char* stop = nullptr;   // the token that ended the run (or the line end)
    bool nonFinite = false;
};

Triple readTriple(const char* p, const char* end)
{
    Triple t;
    float xyz[3];
    while (t.count < 3)
    {
        p = skipSeparators(p, end);
        if (p == end || isCommentStart(p, end)) break;
        NumberStatus s = parseNumber(p, end, xyz[t.count]);
        if (s == NumberStatus::OK) { ++t.count; continue; }
        t.nonFinite = (s == NumberStatus::NOT_FINITE);
        break;
    }
    t.stop = p;
    if (t.count == 3) t.value.set(xyz[0], xyz[1], xyz[2]);
    return t;
}

std::string describeShortLine(const Triple& t, const char* end)
{
    if (t.nonFinite) return "coordinate '" + tokenAt(t.stop, end) + "' is not a finite number";
    std::string found;
    if (t.stop < end && !isCommentStart(t.stop, end))
        found = t.count == 0 ? "'" + tokenAt(t.stop, end) + "'"
                             : std::to_string(t.count) + (t.count == 1 ? " number" : " numbers") + " then '" + tokenAt(t.stop, end) + "'";
    else
        found = std::to_string(t.count) + (t.count == 1 ? " number" : " numbers");
    return "expected three coordinates, found " + found;
}

} // namespace

PointSetResult readTextPoints(const std::string& fileName)
{
    PointSetResult result;
    result.format = "text";
    MappedFile file;
    if (!file.open(fileName, result.error)) return result;

    const char* data = file.data();
    const char* end = data + file.size();
    LineScanner lines(skipBom(data, end), end);
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->reserve(file.size() / 32);
    bool started = false;

    while (lines.next())
    {
        const char* p = skipBlanks(lines.begin(), lines.end());
        if (p == lines.end() || isCommentStart(p, lines.end())) continue;

        Triple t = readTriple(p, lines.end());
        if (t.count == 3)
        {
            if (vertices->size() >= MAX_POINTS)
            {
                result.error = lineMessage(fileName, lines.lineNumber(), "more than " + std::to_string(MAX_POINTS) + " points");
                return result;
            }
            vertices->push_back(t.value);
            started = true;
            continue;
        }
        const char* control = findControlByte(lines.begin(), lines.end());
        if (control != lines.end())
        {
            result.error = controlByteMessage(fileName, data, control);
            return result;
        }
        // Before the first point: a header ("x,y,z", "X Y Z Intensity") or a
        // point count on a line of its own is skipped.
        if (!started && !t.nonFinite &&
            (t.count == 0 || (t.count == 1 && skipSeparators(t.stop, lines.end()) == lines.end())))
            continue;
        result.error = lineMessage(fileName, lines.lineNumber(), describeShortLine(t, lines.end()));
        return result;
    }
    if (vertices->empty())
    {
        result.error = fileName + ": no points found (" + std::to_string(lines.lineNumber()) +
                       " lines, none with three numbers)";
        return result;
    }
    result.vertices = vertices;
    return result;
}

// ---------------------------------------------------------------------------
// OFF

namespace {

/// Moves `lines` to the next line that holds something besides blanks and comments.
bool nextContentLine(LineScanner& lines, const char*& p)
{
    while (lines.next())
    {
        p = skipBlanks(lines.begin(), lines.end());
        if (p != lines.end() && *p != '#') return true;
    }
    return false;
}

bool isOffStop(char c) { return isBlank(c) || c == '#'; }

/// Reads unsigned integers from the rest of the line into `counts`.
bool readCounts(const char*& p, const char* end, unsigned long long* counts, int& have, int want)
{
    while (have < want)
    {
        p = skipBlanks(p, end);
        if (p == end || *p == '#') return true;
        unsigned long long v = 0;
        std::from_chars_result r = std::from_chars(p, end, v);
        if (r.ec != std::errc() || (r.ptr < end && !isOffStop(*r.ptr))) return false;
        counts[have++] = v;
        p = r.ptr;
    }
    return true;
}

} // namespace

PointSetResult readOff(const std::string& fileName)
{
    PointSetResult result;
    result.format = "OFF";
    MappedFile file;
    if (!file.open(fileName, result.error)) return result;

    const char* data = file.data();
    const char* end = data + file.size();
    LineScanner lines(skipBom(data, end), end);
    const char* p = nullptr;
    if (!nextContentLine(lines, p))
    {
        result.error = fileName + ": no OFF header (the file holds only comments)";
        return result;
    }

    // Header keyword: [ST][C][N][4][n]OFF, optionally followed by the counts.
    const char* word = p;
    while (p < lines.end() && !isOffStop(*p)) ++p;
    const std::string keyword(word, p);
    if (keyword.size() < 3 || keyword.compare(keyword.size() - 3, 3, "OFF") != 0)
    {
        const char* control = findControlByte(lines.begin(), lines.end());
        result.error = control != lines.end() ? controlByteMessage(fileName, data, control)
                                              : lineMessage(fileName, lines.lineNumber(), "not an OFF file: expected 'OFF', found '" + tokenAt(word, lines.end()) + "'");
        return result;
    }
    std::string prefix = keyword.substr(0, keyword.size() - 3);
    if (prefix.compare(0, 2, "ST") == 0) prefix.erase(0, 2);
    for (char c : prefix)
    {
        if (c == '4' || c == 'n')
        {
            result.error = lineMessage(fileName, lines.lineNumber(), "'" + keyword + "': only three-dimensional OFF is read");
            return result;
        }
        if (c != 'C' && c != 'N')
        {
            result.error = lineMessage(fileName, lines.lineNumber(), "not an OFF file: unknown header '" + keyword + "'");
            return result;
        }
    }
    const char* afterKeyword = skipBlanks(p, lines.end());
    if (lines.end() - afterKeyword >= 6 && std::string(afterKeyword, 6) == "BINARY")
    {
        result.error = lineMessage(fileName, lines.lineNumber(), "binary OFF is not read; convert it to text OFF or PLY");
        return result;
    }

    unsigned long long counts[3] = {0, 0, 0};
    int have = 0;
    if (!readCounts(p, lines.end(), counts, have, 3))
    {
        result.error = lineMessage(fileName, lines.lineNumber(), "expected vertex, face and edge counts, found '" + tokenAt(p, lines.end(), isOffStop) + "'");
        return result;
    }
    while (have < 2)
    {
        if (!nextContentLine(lines, p))
        {
            result.error = fileName + ": file ends before the vertex and face counts (truncated?)";
            return result;
        }
        if (!readCounts(p, lines.end(), counts, have, 3))
        {
            result.error = lineMessage(fileName, lines.lineNumber(), "expected vertex, face and edge counts, found '" + tokenAt(p, lines.end(), isOffStop) + "'");
            return result;
        }
    }
    const unsigned long long numVertices = counts[0];
    const unsigned long long numFaces = counts[1];
    const size_t remaining = static_cast<size_t>(end - lines.rest());
    // Every vertex line needs at least "0 0 0\n"; a larger count cannot be honest.
    if (numVertices > MAX_POINTS || numVertices > remaining / 6 + 1)
    {
        result.error = lineMessage(fileName, lines.lineNumber(), "header declares " + std::to_string(numVertices) +
                                   " vertices but only " + std::to_string(remaining) + " bytes follow (truncated?)");
        return result;
    }
    if (numVertices == 0)
    {
        result.error = lineMessage(fileName, lines.lineNumber(), "header declares no vertices");
        return result;
    }

    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->reserve(static_cast<size_t>(numVertices));
    while (vertices->size() < numVertices)
    {
        if (!nextContentLine(lines, p))
        {
            result.error = fileName + ": file ends after " + std::to_string(vertices->size()) + " of " +
                           std::to_string(numVertices) + " vertices (truncated?)";
            return result;
        }
        Triple t = readTriple(p, lines.end());
        if (t.count != 3)
        {
            const char* control = findControlByte(lines.begin(), lines.end());
            result.error = control != lines.end() ? controlByteMessage(fileName, data, control)
                                                  : lineMessage(fileName, lines.lineNumber(), "vertex " + std::to_string(vertices->size()) + ": " + describeShortLine(t, lines.end()));
            return result;
        }
        vertices->push_back(t.value);
    }
    // Faces are not used, but a file cut short inside them is still a broken file.
    unsigned long long faces = 0;
    while (faces < numFaces && nextContentLine(lines, p)) ++faces;
    if (faces < numFaces)
    {
        result.error = fileName + ": header declares " + std::to_string(numFaces) + " faces but only " +
                       std::to_string(faces) + " follow (truncated?)";
        return result;
    }
    result.vertices = vertices;
    return result;
}

} // namespace yarlo_tool
