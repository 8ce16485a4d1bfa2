// XYZ-like text (x y z per line; a colour when every line holds six numbers,
// or seven in a .pts file; other columns ignored) and OFF.
#include "PointSetReader.h"
#include "MappedFile.h"
#include "TextScan.h"
#include "ColourScale.h"

#include <osgDB/FileNameUtils>

#include <charconv>
#include <cctype>
#include <cstdio>

namespace yarlo_tool {

namespace {

// Reads `*p` at once, so callers must rule out `p == end` first. A single '/' is no comment, only
// "//" is.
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

// Without this the mark would stick to the first token: a text file's first point would fail to
// parse and be skipped as a header, and an OFF keyword would not be recognised. The length is
// tested first, so files under three bytes are fine.
const char* skipBom(const char* p, const char* end)
{
    if (end - p >= 3 && static_cast<unsigned char>(p[0]) == 0xef && static_cast<unsigned char>(p[1]) == 0xbb &&
        static_cast<unsigned char>(p[2]) == 0xbf)
        return p + 3;
    return p;
}

// Also the size of `Triple::value`, so no caller of readTriple may ask for more numbers than this.
const int MAX_COLUMNS = 7;

/// Outcome of reading the first numbers of a line, at most `want` of them.
struct Triple
{
    int count = 0;            // numbers read, 0..want
    double value[MAX_COLUMNS];
    const char* stop = nullptr;   // the token that ended the run (or the line end)
    bool nonFinite = false;
    bool more = false;        // numbers or words follow the ones read
};

// Stops at the first token that is no finite number. parseNumber leaves `p` in place on failure,
// so `stop` points at that token for the error message. "1 2 nan" gives count 2 with `nonFinite`
// set; "1 2 3 nan" gives count 3, `nonFinite` clear and `more` set.
Triple readTriple(const char* p, const char* end, int want = 3)
{
    Triple t;
    while (t.count < want)
    {
        p = skipSeparators(p, end);
        if (p == end || isCommentStart(p, end)) break;
        NumberStatus s = parseNumber(p, end, t.value[t.count]);
        if (s == NumberStatus::OK) { ++t.count; continue; }
        // Only the coordinates must be finite; later columns just end the run.
        t.nonFinite = (s == NumberStatus::NOT_FINITE) && t.count < 3;
        break;
    }
    // Taken before the separators are skipped again; the second skip only serves to see whether
    // something other than a comment follows. With `want` 3, "1 2 3 255" ends with count 3 and
    // `more` true.
    t.stop = p;
    p = skipSeparators(p, end);
    t.more = p < end && !isCommentStart(p, end);
    return t;
}

/// Adds one point as an offset from the origin taken at the first point;
/// false when it lies beyond single precision from it.
bool addPoint(osg::Vec3Array& vertices, osg::Vec3d& origin, const double* v)
{
    // The array being empty is what marks the first point, so `origin` is set once and must not
    // change afterwards: every stored vertex is relative to it. The subtraction is done in double
    // precision, and only the small difference is narrowed to float.
    if (vertices.empty()) origin = chooseOrigin(osg::Vec3d(v[0], v[1], v[2]));
    const osg::Vec3d d = osg::Vec3d(v[0], v[1], v[2]) - origin;
    if (!fitsSinglePrecision(d)) return false;
    vertices.push_back(osg::Vec3(d));
    return true;
}

/// A header line that names normal columns: six numbers are then no colour.
bool namesNormals(const char* p, const char* end)
{
    std::string line(p, end);
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return line.find("nx") != std::string::npos || line.find("normal") != std::string::npos;
}

// Meant for lines with fewer than three coordinates. "1 2" gives "found 2 numbers", "1 2 abc"
// gives "found 2 numbers then 'abc'", and "abc" gives "found 'abc'".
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

// Makes one pass over the lines. Each is blank or a comment, a point, a header allowed only before
// the first point, or an error that ends the read. The vertices are handed to `result` only at the
// end, so a failed read returns `error` without them.
PointSetResult readTextPoints(const std::string& fileName, const ReadProgress& progress)
{
    PointSetResult result;
    result.format = "text";
    MappedFile file;
    if (!file.open(fileName, result.error)) return result;

    const char* data = file.data();
    const char* end = data + file.size();
    LineScanner lines(skipBom(data, end), end);
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    // A guess of 32 bytes a line to save regrowth; shorter lines just make the array grow.
    vertices->reserve(file.size() / 32);
    osg::Vec3d origin;
    // Colour: x y z r g b, or x y z intensity r g b in a .pts file, on every
    // point line. The values decide their range (see ColourScale.h).
    const bool pts = osgDB::getLowerCaseFileExtension(fileName) == "pts";
    const int colourColumns = pts ? 7 : 6;
    // Index of red in `Triple::value`: 3 for x y z r g b, 4 in a .pts file, where index 3 is the
    // intensity.
    const int firstColour = colourColumns - 3;
    // Once false it stays false. While it is true, `rgb` holds exactly three values for each
    // vertex.
    bool coloured = true;
    std::vector<float> rgb;
    bool started = false;
    ProgressSteps steps(progress, file.size());
    PassedPages passed(file);

    while (lines.next())
    {
        steps.at(static_cast<std::uint64_t>(lines.begin() - data));
        passed.at(static_cast<size_t>(lines.begin() - data));
        // Blanks only, not separators: ';' is also a separator, and skipping it here would hide
        // that the line is a comment.
        const char* p = skipBlanks(lines.begin(), lines.end());
        if (p == lines.end() || isCommentStart(p, lines.end())) continue;

        // Asks for the full colour width, so `count` and `more` together tell whether the line has
        // exactly that many columns. Outside .pts, seven numbers give count 6 with `more` set,
        // hence no colour.
        Triple t = readTriple(p, lines.end(), colourColumns);
        if (t.count >= 3)
        {
            if (vertices->size() >= MAX_POINTS)
            {
                result.error = lineMessage(fileName, lines.lineNumber(), "more than " + std::to_string(MAX_POINTS) + " points");
                return result;
            }
            if (!addPoint(*vertices, origin, t.value))
            {
                result.error = lineMessage(fileName, lines.lineNumber(), "coordinate beyond single precision from the first point");
                return result;
            }
            // One line of another width drops the colours of the whole file, including those
            // already gathered, as a partial list would no longer match the vertices.
            if (coloured && t.count == colourColumns && !t.more)
                for (int c = 0; c < 3; ++c) rgb.push_back(static_cast<float>(t.value[firstColour + c]));
            else if (coloured)
            {
                coloured = false;
                // Swapping with an empty vector releases the memory, which clear() would keep for
                // the rest of the read.
                std::vector<float>().swap(rgb);
            }
            started = true;
            continue;
        }
        // Must come before the header rule below; otherwise lines of binary data holding no number
        // would be skipped as headers.
        const char* control = findControlByte(lines.begin(), lines.end());
        if (control != lines.end())
        {
            result.error = controlByteMessage(fileName, data, control);
            return result;
        }
        // Before the first point: a header ("x,y,z", "X Y Z Intensity") or a
        // point count on a line of its own is skipped.
        if (!started && !t.nonFinite &&
            (t.count == 0 || (t.count == 1 && !t.more)))
        {
            // "1000" alone gets here as a point count, while "1000 points" or "1 2" is an error
            // even before the first point.
            if (namesNormals(p, lines.end())) coloured = false;
            continue;
        }
        result.error = lineMessage(fileName, lines.lineNumber(), describeShortLine(t, lines.end()));
        return result;
    }
    // Reached when all lines were blank, comments or skipped headers.
    if (vertices->empty())
    {
        result.error = fileName + ": no points found (" + std::to_string(lines.lineNumber()) +
                       " lines, none with three numbers)";
        return result;
    }
    result.vertices = vertices;
    result.origin = origin;
    if (coloured) result.colours = coloursFromValues(rgb);
    return result;
}

// ---------------------------------------------------------------------------
// OFF

namespace {

/// Moves `lines` to the next line that holds something besides blanks and comments.
bool nextContentLine(LineScanner& lines, const char*& p)
{
    // Always leaves the current line, whatever is unread on it. Only '#' starts a comment here,
    // unlike in the text reader.
    while (lines.next())
    {
        p = skipBlanks(lines.begin(), lines.end());
        if (p != lines.end() && *p != '#') return true;
    }
    return false;
}

// Lets a comment touch the token before it, as in "OFF#note". Commas and semicolons do not end a
// token here.
bool isOffStop(char c) { return isBlank(c) || c == '#'; }

/// Reads unsigned integers from the rest of the line into `counts`.
bool readCounts(const char*& p, const char* end, unsigned long long* counts, int& have, int want)
{
    // `have` carries over between calls, so the counts may be spread over several lines. True may
    // just mean that the line ended early; the caller checks `have`. On false, `p` stays at the
    // bad token: "-8", "8.0" and values too large for the type are all refused.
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

// Works in strict order: keyword, counts, vertices, then faces, which are only counted. As in the
// text reader, `result` gets its vertices only once all of this has succeeded.
PointSetResult readOff(const std::string& fileName, const ReadProgress& progress)
{
    PointSetResult result;
    result.format = "OFF";
    result.mesh = true;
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
    // The size is tested first because `size() - 3` would wrap around for a shorter word.
    if (keyword.size() < 3 || keyword.compare(keyword.size() - 3, 3, "OFF") != 0)
    {
        // A control byte on the line points to binary data, which makes a more useful message than
        // an unknown keyword.
        const char* control = findControlByte(lines.begin(), lines.end());
        result.error = control != lines.end() ? controlByteMessage(fileName, data, control)
                                              : lineMessage(fileName, lines.lineNumber(), "not an OFF file: expected 'OFF', found '" + tokenAt(word, lines.end()) + "'");
        return result;
    }
    std::string prefix = keyword.substr(0, keyword.size() - 3);
    // Removed as a pair before the loop, which knows no 'S' or 'T': "STCOFF" leaves "C".
    if (prefix.compare(0, 2, "ST") == 0) prefix.erase(0, 2);
    for (char c : prefix)
    {
        if (c == '4' || c == 'n')
        {
            result.error = lineMessage(fileName, lines.lineNumber(), "'" + keyword + "': only three-dimensional OFF is read");
            return result;
        }
        // 'C' and 'N' need no further handling, since only the first three numbers of a vertex
        // line are read.
        if (c != 'C' && c != 'N')
        {
            result.error = lineMessage(fileName, lines.lineNumber(), "not an OFF file: unknown header '" + keyword + "'");
            return result;
        }
    }
    // Kept apart from `p`, which readCounts continues from. The test has to precede readCounts,
    // which would report "BINARY" as a bad count.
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
    // Two counts are enough to go on; the edge count is accepted but not used.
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
    // Bounds the declared count before memory is reserved for it. The "+ 1" allows a last line
    // without its newline: for "0 0 0", 5 / 6 + 1 permits one vertex.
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
    osg::Vec3d origin;
    ProgressSteps steps(progress, file.size());
    PassedPages passed(file);
    // Each pass adds exactly one vertex or returns with an error, so the array's size is also the
    // zero-based number of the vertex being read.
    while (vertices->size() < numVertices)
    {
        steps.at(static_cast<std::uint64_t>(lines.rest() - data));
        passed.at(static_cast<size_t>(lines.rest() - data));
        if (!nextContentLine(lines, p))
        {
            result.error = fileName + ": file ends after " + std::to_string(vertices->size()) + " of " +
                           std::to_string(numVertices) + " vertices (truncated?)";
            return result;
        }
        // Columns after the third, such as colours or normals, are ignored.
        Triple t = readTriple(p, lines.end());
        if (t.count != 3)
        {
            const char* control = findControlByte(lines.begin(), lines.end());
            result.error = control != lines.end() ? controlByteMessage(fileName, data, control)
                                                  : lineMessage(fileName, lines.lineNumber(), "vertex " + std::to_string(vertices->size()) + ": " + describeShortLine(t, lines.end()));
            return result;
        }
        if (!addPoint(*vertices, origin, t.value))
        {
            result.error = lineMessage(fileName, lines.lineNumber(), "coordinate beyond single precision from the first point");
            return result;
        }
    }
    // Faces are not used, but a file cut short inside them is still a broken file.
    unsigned long long faces = 0;
    // Counts one content line per face without parsing it. The count is tested first, so nothing
    // after the last declared face is read, and a file declaring 0 faces passes.
    while (faces < numFaces && nextContentLine(lines, p))
    {
        ++faces;
        steps.at(static_cast<std::uint64_t>(lines.rest() - data));
    }
    if (faces < numFaces)
    {
        result.error = fileName + ": header declares " + std::to_string(numFaces) + " faces but only " +
                       std::to_string(faces) + " follow (truncated?)";
        return result;
    }
    result.vertices = vertices;
    result.origin = origin;
    return result;
}

} // namespace yarlo_tool
