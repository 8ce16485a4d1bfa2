// The text form of a tree's origin and point attributes, inside the top
// cluster's block:
//
//   Origin 500000 4000000 0
//   PointColours 3 {
//     ff0080 010203 000000
//   }
//   PointIntensities 3 {
//     7 1007 2007
//   }
//   PointClassifications 3 {
//     2 3 31
//   }
//
// Points of a LAS survey add "LasGrid" (scale x y z, offset x y z), a
// "CoordinateSystem" block of "<record id>:<hex bytes>" words and a block of
// plain numbers for each field of their records (PointAttributeFields.h).
//
// Colours are six hex digits each (seven bytes a point with the blank);
// several entries share a line, so indentation costs little. The origin is
// written in the shortest form that reads back to the same double.
#include "PointAttributesText.h"
#include "ClusterInput.h"
#include "PointAttributeFields.h"

#include <yarlo/multiresolution/Cluster>

#include <osg/Notify>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

using namespace yarlo::multiresolution;

namespace
{
    // COLOURS and COORDINATE_SYSTEM are spelled out a second time in the matchSequence patterns of
    // readPointAttributes, so a changed keyword has to change in both places or written blocks no
    // longer read back.
    const char* const ORIGIN = "Origin";
    const char* const COLOURS = "PointColours";
    const char* const LAS_GRID = "LasGrid";
    const char* const COORDINATE_SYSTEM = "CoordinateSystem";

    /// Builds indented lines of words and hands each to the output whole.
    class WordLines
    {
        public:
            WordLines(osgDB::Output& fw, size_t perLine): _fw(fw), _perLine(perLine), _words(0) {}
            // The last line of a block is often short, and only this destructor writes it. A
            // WordLines must therefore go out of scope before anything that belongs after its
            // words is written.
            ~WordLines() { flush(); }

            void word(const char* begin, const char* end)
            {
                // The indentation is taken when a line's first word arrives, so moveIn and moveOut
                // act from the next line on. The clamp keeps a negative indent from turning into a
                // huge size_t.
                if (_words == 0) _line.assign(size_t(std::max(_fw.getIndent(), 0)), ' ');
                else _line.push_back(' ');
                _line.append(begin, end);
                if (++_words == _perLine) flush();
            }

            void number(unsigned int value)
            {
                char text[16];
                const std::to_chars_result r = std::to_chars(text, text + sizeof(text), value);
                word(text, r.ptr);
            }

            void flush()
            {
                // With no words pending nothing is written, so a flush by hand, or a last line
                // that came out full, is not followed by a blank line from the destructor.
                if (_words == 0) return;
                _line.push_back('\n');
                _fw.write(_line.data(), std::streamsize(_line.size()));
                _words = 0;
            }

        private:
            osgDB::Output& _fw;
            const size_t _perLine;
            size_t _words;
            std::string _line;
    };

    // Decides whether a per-point array is written. A null or empty array is left out silently,
    // while a wrong length is reported, as with 2 entries for 3 vertices. With no vertices the
    // answer is false for every array, so a block of count 0 is never opened.
    template<class A>
    bool fits(const A* array, size_t numVertices, const char* keyword)
    {
        if (!array || array->empty()) return false;
        if (array->size() == numVertices) return true;
        OSG_WARN << "Warning: " << keyword << " not written: " << array->size() << " entries for " << numVertices
                 << " vertices" << std::endl;
        return false;
    }

    // Writes the keyword line and indents what follows; each call needs its endBlock to restore
    // the indentation.
    void beginBlock(osgDB::Output& fw, const char* keyword, size_t count)
    {
        // Keyword and count go in as one word and the brace as a second, so the limit of 3 is not
        // reached and the flush below ends the line.
        WordLines line(fw, 3);
        const std::string head = std::string(keyword) + " " + std::to_string(count);
        line.word(head.data(), head.data() + head.size());
        static const char openBrace[] = "{";
        line.word(openBrace, openBrace + 1);
        line.flush();
        fw.moveIn();
    }

    void endBlock(osgDB::Output& fw)
    {
        // The indentation goes back first, so that the brace lines up with the keyword. With one
        // word a line, word() writes it at once.
        fw.moveOut();
        WordLines line(fw, 1);
        static const char closeBrace[] = "}";
        line.word(closeBrace, closeBrace + 1);
    }

    /// The text of a field; a field past the end of input has none at all.
    bool fieldText(const osgDB::Field& field, const char*& text, size_t& size)
    {
        text = field.getStr();
        if (!text) return false;
        size = std::char_traits<char>::length(text);
        return true;
    }

    // Works on the field's text rather than on a number, so the leading zero of 010203 is kept and
    // counts towards the six digits.
    bool readColour(const osgDB::Field& field, osg::Vec4ub& colour)
    {
        const char* text;
        size_t size;
        return fieldText(field, text, size) && readAttributeColour(text, size, colour);
    }

    bool readDouble(const osgDB::Field& field, double& value)
    {
        const char* text;
        size_t size;
        return fieldText(field, text, size) && readAttributeDouble(text, size, value);
    }

    // Creates the attributes on first use. The reader calls it only once it has something to store
    // or a matched block, so a cluster without attribute text keeps a null pointer.
    PointAttributes& attributesOf(Cluster& cluster)
    {
        if (!cluster.getPointAttributes()) cluster.setPointAttributes(new PointAttributes);
        return *cluster.getPointAttributes();
    }

    /// Reads the block at the current position into a new array, one entry
    /// per field that `read` accepts; other fields are skipped.
    template<class A, class F>
    osg::ref_ptr<A> readBlock(osgDB::Input& fr, ClusterInput* guard, F read)
    {
        // Fields inside the braces are nested deeper than the keyword, so the loop below ends at
        // the closing brace, the first field back at this level, or at the end of input.
        const int entry = fr[0].getNoNestedBrackets();
        unsigned int count = 0;
        fr[1].getUInt(count);
        // Steps over the keyword, the count and the opening brace.
        fr += 3;
        // The count is only a hint: never reserve more than the input can hold.
        const size_t bound = guard ? guard->maxVertices() : ClusterInput::DEFAULT_VERTEX_RESERVE;
        osg::ref_ptr<A> array = new A;
        // A declared count of 4000000000 reserves no more than the bound; the array then grows
        // with the entries really found.
        array->reserve(std::min<size_t>(count, bound));
        typename A::value_type value;
        while (!fr.eof() && fr[0].getNoNestedBrackets() > entry)
        {
            // A skipped field makes the array shorter: one bad colour among three leaves two
            // entries. That is not noticed here but in checkPointAttributes, which compares the
            // length with the vertices.
            if (read(fr[0], value)) array->push_back(value);
            ++fr;
        }
        ++fr;
        return array;
    }

    /// Calls `take` for each field of the block at the current position and
    /// steps past the block.
    template<class F>
    void readEntries(osgDB::Input& fr, F take)
    {
        // Finds the end of the block by nesting level, as readBlock does. It does not look at the
        // declared count, so a caller that needs it must read it before the call.
        const int entry = fr[0].getNoNestedBrackets();
        fr += 3;
        while (!fr.eof() && fr[0].getNoNestedBrackets() > entry)
        {
            take(fr[0]);
            ++fr;
        }
        ++fr;
    }

    /// Reads a block of numbers into the array `set` gives the attributes.
    template<class A>
    void setBlock(Cluster& cluster, osgDB::Input& fr, ClusterInput* guard, void (PointAttributes::*set)(A*))
    {
        // The ref_ptr holds the new array until the setter has been given it.
        osg::ref_ptr<A> array = readBlock<A>(fr, guard, [](const osgDB::Field& f, typename A::value_type& v) {
            const char* text;
            size_t size;
            return fieldText(f, text, size) && detail::parseNumber(text, size, v);
        });
        (attributesOf(cluster).*set)(array.get());
    }

    template<class A>
    void check(Cluster& cluster, A* array, size_t numVertices, const char* keyword, ClusterInput* guard,
               void (PointAttributes::*drop)(A*))
    {
        // An empty array is not the same as a null one here: 0 entries for 3 vertices is a
        // mismatch too.
        if (!array || array->size() == numVertices) return;
        const std::string message = std::string(keyword) + " holds " + std::to_string(array->size()) + " entries for " +
                                    std::to_string(numVertices) + " vertices";
        if (guard)
        {
            // With a guard the mismatch is reported as a failure and the array stays where it is;
            // without one, only this array is dropped and the others are kept.
            guard->fail(message);
            return;
        }
        OSG_WARN << "Warning: " << message << "; dropped" << std::endl;
        (cluster.getPointAttributes()->*drop)(0);
    }
}

void yarlo::multiresolution::writePointAttributes(const Cluster& cluster, osgDB::Output& fw)
{
    writePointAttributes(cluster.getPointAttributes(), cluster.getVertexData(), fw);
}

void yarlo::multiresolution::writePointAttributes(const PointAttributes* attributes, const osg::Vec3Array* vertices,
                                                  osgDB::Output& fw)
{
    if (!attributes) return;
    // Without vertices the count is 0, so no per-point block is written, but the origin, the LAS
    // grid and the coordinate system still are.
    const size_t n = vertices ? vertices->size() : 0;

    const osg::Vec3d& origin = attributes->getOrigin();
    // One coordinate that is not finite holds back the whole origin: readAttributeDouble refuses
    // such a number, so the line could not be read back.
    const bool finite = std::isfinite(origin.x()) && std::isfinite(origin.y()) && std::isfinite(origin.z());
    if (!finite) OSG_WARN << "Warning: Origin not written: it is not a finite point" << std::endl;
    if (attributes->hasOrigin() && finite)
    {
        WordLines line(fw, 4);
        line.word(ORIGIN, ORIGIN + std::char_traits<char>::length(ORIGIN));
        for (int a = 0; a < 3; ++a)
        {
            // The shortest form of a double takes at most 24 characters, so the buffer has room to
            // spare.
            char text[32];
            const std::to_chars_result r = std::to_chars(text, text + sizeof(text), attributes->getOrigin()[a]);
            line.word(text, r.ptr);
        }
    }
    if (attributes->hasLasGrid())
    {
        // The keyword and six numbers fill the line exactly, and the reader steps over the same
        // seven fields.
        WordLines line(fw, 7);
        line.word(LAS_GRID, LAS_GRID + std::char_traits<char>::length(LAS_GRID));
        for (int k = 0; k < 6; ++k)
        {
            char text[32];
            // Scale comes first, then offset: k = 4 writes the y of the offset.
            const double value = k < 3 ? attributes->getLasScale()[k] : attributes->getLasOffset()[k - 3];
            line.word(text, detail::formatNumber(text, text + sizeof(text), value));
        }
    }
    const PointAttributes::CoordinateSystem& records = attributes->getCoordinateSystem();
    if (!records.empty())
    {
        // The reader accepts the block only when it holds exactly this many records.
        beginBlock(fw, COORDINATE_SYSTEM, records.size());
        for (const PointAttributes::CoordinateSystemRecord& r : records)
        {
            WordLines line(fw, 1);
            const std::string text = detail::coordinateRecordText(r);
            line.word(text.data(), text.data() + text.size());
        }
        endBlock(fw);
    }
    if (fits(attributes->getColours(), n, COLOURS))
    {
        beginBlock(fw, COLOURS, n);
        {
            // The inner scope ends before endBlock, so the destructor writes a short last line
            // ahead of the closing brace: ten colours give a line of 8 and a line of 2.
            WordLines line(fw, 8);
            static const char* hex = "0123456789abcdef";
            for (const osg::Vec4ub& c : *attributes->getColours())
            {
                // Each channel gives its high four bits, then its low four: 128 becomes 80. Alpha
                // is not written, and the reader sets it to 255. The array has no terminating
                // zero, which is why word() takes a range.
                const char text[6] = {hex[c.r() >> 4], hex[c.r() & 15], hex[c.g() >> 4], hex[c.g() & 15], hex[c.b() >> 4], hex[c.b() & 15]};
                line.word(text, text + 6);
            }
        }
        endBlock(fw);
    }
    detail::forEachNumberArray(*attributes, [&](std::uint32_t, const char* keyword, int perLine, auto array, auto) {
        if (!fits(array, n, keyword)) return;
        beginBlock(fw, keyword, n);
        {
            WordLines line(fw, size_t(perLine));
            // One buffer serves all numbers, since word() copies the text into the line before the
            // next one is formatted.
            char text[32];
            for (auto v : *array) line.word(text, detail::formatNumber(text, text + sizeof(text), v));
        }
        endBlock(fw);
    });
}

// Tries the keywords in the order the writer uses. True means the position has moved; on false
// neither the position nor the cluster has changed. Lengths are not compared with the vertices
// here, so checkPointAttributes has to run once both are read.
bool yarlo::multiresolution::readPointAttributes(Cluster& cluster, osgDB::Input& fr, ClusterInput* guard)
{
    bool iteratorAdvanced = false;
    osg::Vec3d origin;
    // All three numbers must read before anything is stored. After a bad one the position stays on
    // the keyword, and the half-filled local origin is discarded.
    if (fr[0].matchWord(ORIGIN) && readDouble(fr[1], origin[0]) && readDouble(fr[2], origin[1]) && readDouble(fr[3], origin[2]))
    {
        attributesOf(cluster).setOrigin(origin);
        fr += 4;
        iteratorAdvanced = true;
    }
    if (fr.matchSequence("PointColours %i {"))
    {
        attributesOf(cluster).setColours(readBlock<osg::Vec4ubArray>(fr, guard, readColour).get());
        iteratorAdvanced = true;
    }
    double grid[6];
    if (fr[0].matchWord(LAS_GRID))
    {
        bool read = true;
        // Stops at the first number that does not read; the position then stays on the keyword and
        // no grid is set.
        for (int k = 0; k < 6 && read; ++k)
        {
            const char* text;
            size_t size;
            read = fieldText(fr[1 + k], text, size) && detail::parseNumber(text, size, grid[k]);
        }
        if (read && detail::gridFinite(grid))
        {
            attributesOf(cluster).setLasGrid(osg::Vec3d(grid[0], grid[1], grid[2]), osg::Vec3d(grid[3], grid[4], grid[5]));
            fr += 7;
            iteratorAdvanced = true;
        }
    }
    if (fr.matchSequence("CoordinateSystem %i {"))
    {
        std::vector<PointAttributes::CoordinateSystemRecord> records;
        unsigned int declared = 0;
        // The count has to be fetched now, because readEntries moves the position past it.
        fr[1].getUInt(declared);
        size_t entries = 0;
        readEntries(fr, [&](const osgDB::Field& f) {
            // Counts every field, readable or not, so that stray words are noticed as well.
            ++entries;
            const char* text;
            size_t size;
            PointAttributes::CoordinateSystemRecord r;
            if (fieldText(f, text, size) && detail::parseCoordinateRecord(text, size, r)) records.push_back(r);
        });
        // Both counts must agree with the declared one. With 2 declared, two good records and a
        // stray word give 2 records but 3 entries, and the whole block is refused rather than kept
        // in part.
        if (records.size() == declared && entries == declared) attributesOf(cluster).setCoordinateSystem(records);
        else
        {
            const std::string message = "CoordinateSystem holds " + std::to_string(entries) + " entries, " +
                                        std::to_string(records.size()) + " of them records, for " + std::to_string(declared);
            if (guard) guard->fail(message);
            else OSG_WARN << "Warning: " << message << "; dropped" << std::endl;
        }
        // The block has been stepped past even when its records were refused, so this counts as
        // progress.
        iteratorAdvanced = true;
    }
    for (const char* wanted : detail::NUMBER_KEYWORDS)
    {
        if (!fr.matchSequence((std::string(wanted) + " %i {").c_str())) continue;
        detail::forEachNumberArray(attributesOf(cluster), [&](std::uint32_t, const char* keyword, int, auto, auto set) {
            // This compares addresses, not text: forEachNumberArray has to pass the very pointers
            // held in NUMBER_KEYWORDS. The match picks the setter, and with it the array type to
            // read.
            if (keyword == wanted) setBlock(cluster, fr, guard, set);
        });
        iteratorAdvanced = true;
    }
    return iteratorAdvanced;
}

void yarlo::multiresolution::checkPointAttributes(Cluster& cluster, ClusterInput* guard)
{
    PointAttributes* attributes = cluster.getPointAttributes();
    const osg::Vec3Array* vertices = cluster.getVertexData();
    // Without vertices there is no length to compare with, so the arrays are left as they are.
    if (!attributes || !vertices) return;
    const size_t n = vertices->size();
    check(cluster, attributes->getColours(), n, COLOURS, guard, &PointAttributes::setColours);
    detail::forEachNumberArray(*attributes, [&](std::uint32_t, const char* keyword, int, auto array, auto set) {
        check(cluster, array, n, keyword, guard, set);
    });
}

bool yarlo::multiresolution::readAttributeDecimal(const char* text, size_t size, unsigned int limit, unsigned int& value)
{
    // Only the plain spelling is taken: "0" passes, "007" and an empty text do not. Signs are
    // refused by from_chars, which reads no minus for an unsigned type and never a plus.
    if (size == 0 || (text[0] == '0' && size > 1)) return false;
    unsigned long long v = 0;
    const std::from_chars_result r = std::from_chars(text, text + size, v);
    // Too many digits for 64 bits, trailing characters or a number above the limit all fail and
    // leave the caller's value untouched. The limit is itself an unsigned int, so the cast below
    // loses nothing.
    if (r.ec != std::errc() || r.ptr != text + size || v > limit) return false;
    value = static_cast<unsigned int>(v);
    return true;
}

bool yarlo::multiresolution::readAttributeColour(const char* text, size_t size, osg::Vec4ub& colour)
{
    struct Hex
    {
        static int digit(char c)
        {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        }
    };
    // The length is checked first because the loop reads all six characters by index.
    if (size != 6) return false;
    for (int c = 0; c < 3; ++c)
    {
        const int high = Hex::digit(text[2 * c]), low = Hex::digit(text[2 * c + 1]);
        if (high < 0 || low < 0) return false;
        // For ff0080 the third pair gives 8 * 16 + 0 = 128. Channels are stored as they are read,
        // so after a failure such as ff00zz the first two are already overwritten; use the colour
        // only on true.
        colour[c] = static_cast<unsigned char>(high * 16 + low);
    }
    colour[3] = 255;
    return true;
}

bool yarlo::multiresolution::readAttributeDouble(const char* text, size_t size, double& value)
{
    // An origin of NaN or infinity would place every point nowhere.
    const std::from_chars_result r = std::from_chars(text, text + size, value);
    // The whole text must be used up, so "1.5x" fails, though value may by then hold 1.5. It
    // counts only when the result is true.
    return r.ec == std::errc() && r.ptr == text + size && size > 0 && std::isfinite(value);
}
