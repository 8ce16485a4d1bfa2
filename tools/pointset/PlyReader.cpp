// PLY, ascii and binary (either byte order): the vertex positions and colours.
//
// The toolkit has a PLY plug-in, but it reads through per-value callbacks
// and answers a truncated or hostile file with a warning and whatever it got;
// this reader maps the file, checks every count against the bytes present
// before reserving anything, and names the line or byte where a file breaks.
#include "PlyHeader.h"
#include "PointSetReader.h"
#include "MappedFile.h"
#include "TextScan.h"
#include "ColourScale.h"
#include "PointStream.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace yarlo_tool {

using namespace ply;

namespace {

/// Bytes of a fixed-size element read between two looks at the progress.
const uint64_t kBlockBytes = uint64_t(1) << 20;

/// Where the vertex properties go: x, y, z, then red, green, blue, then
/// intensity and classification (-1 for those the element lacks).
const int NUM_PROPS = 8;
// These slots index every array of NUM_PROPS entries here: the property numbers, the values of one
// vertex, and the offsets and types of a fixed-size record.
const int INTENSITY = 6, CLASSIFICATION = 7;

/// Intensity and class as every PLY path stores them: clamped to their type.
inline unsigned short toIntensity(double v)
{
    // The clamp comes before the cast, because converting a double outside the target's range is
    // undefined. 70000 becomes 65535, -3 becomes 0, and 12.9 is cut to 12.
    return static_cast<unsigned short>(std::min(std::max(v, 0.0), 65535.0));
}

inline unsigned char toClassification(double v)
{
    // Works as toIntensity does, with the limit of one byte: 300 becomes 255 and 2.7 becomes 2.
    return static_cast<unsigned char>(std::min(std::max(v, 0.0), 255.0));
}

/// Collects points one at a time: coordinates as offsets from an origin
/// taken at the first point, colour values raw until their range is known.
struct PointSink
{
    // Not owned: readPly holds the array for as long as the sink is in use. It is null in the sink
    // of findPlyVertexBlock, which stores no points.
    osg::Vec3Array* vertices;
    bool withColour;
    // The stored vertices are offsets from this point, so a true coordinate is origin plus vertex.
    // The sum has to be made in double precision to keep the digits.
    osg::Vec3d origin;
    // Three values per point in the order red, green, blue, filled by add() and turned into bytes
    // by readPly once all points are in.
    std::vector<float> rgb;
    /// Set by the fixed-size binary path, which converts colours in place.
    osg::ref_ptr<osg::Vec4ubArray> colours;
    /// Set when the element has the property.
    osg::ref_ptr<osg::UShortArray> intensities;
    // A null array means the element lacks the property. Otherwise the array must end with as many
    // entries as there are vertices, in the same order.
    osg::ref_ptr<osg::UByteArray> classifications;

    /// False when the point does not fit single precision.
    bool add(const double* v)
    {
        // An empty array marks the first point. The origin must not move after that, since the
        // offsets already stored depend on it.
        if (vertices->empty()) origin = chooseOrigin(osg::Vec3d(v[0], v[1], v[2]));
        // The subtraction is done in double before narrowing. With an origin of 40,000,000, an x
        // of 40,000,001.25 is kept as 1.25, while a float near that size has steps of 4 and would
        // lose it.
        const osg::Vec3d d = osg::Vec3d(v[0], v[1], v[2]) - origin;
        if (!fitsSinglePrecision(d)) return false;
        vertices->push_back(osg::Vec3(d));
        // The limits keep the cast to float in range, as 1e30 is below the largest float. Values
        // under -1 are stored as -1.
        if (withColour)
            for (int a = 3; a < 6; ++a) rgb.push_back(static_cast<float>(std::min(std::max(v[a], -1.0), 1e30)));
        if (intensities) intensities->push_back(toIntensity(v[INTENSITY]));
        if (classifications) classifications->push_back(toClassification(v[CLASSIFICATION]));
        return true;
    }
};

/// The vertex element and where its properties are (x, y, z, colour,
/// intensity, classification: see NUM_PROPS); false with `error` set for a
/// header both PLY readers refuse alike.
bool findVertexProperties(const std::string& fileName, const Header& header, size_t& vertexElement, int* xyz, std::string& error)
{
    // The element count stands for "not found", as no valid index can equal it. If several
    // elements are called "vertex", the first one is taken.
    vertexElement = header.elements.size();
    for (size_t i = 0; i < header.elements.size(); ++i)
        if (header.elements[i].name == "vertex") { vertexElement = i; break; }
    if (vertexElement == header.elements.size())
    {
        error = fileName + ": PLY header declares no vertex element";
        return false;
    }
    const Element& vertex = header.elements[vertexElement];
    for (int a = 0; a < NUM_PROPS; ++a) xyz[a] = -1;
    const char* axisNames[3] = {"x", "y", "z"};
    // Colour properties in the wild: red/green/blue, r/g/b, diffuse_red...
    const char* colourNames[3][3] = {{"red", "green", "blue"}, {"r", "g", "b"}, {"diffuse_red", "diffuse_green", "diffuse_blue"}};
    // List properties are passed over because they have no fixed place in a record. When a scalar
    // name occurs twice, the later property wins.
    for (size_t k = 0; k < vertex.properties.size(); ++k)
    {
        if (vertex.properties[k].isList()) continue;
        for (int a = 0; a < 3; ++a)
            if (vertex.properties[k].name == axisNames[a]) xyz[a] = static_cast<int>(k);
    }
    // These two are optional: a slot left at -1 is no error, and the readers then create no array
    // for it. As with the axes, the last match wins.
    for (size_t k = 0; k < vertex.properties.size(); ++k)
    {
        const std::string& name = vertex.properties[k].name;
        if (vertex.properties[k].isList()) continue;
        if (name == "intensity" || name == "scalar_intensity" || name == "scalar_Intensity") xyz[INTENSITY] = static_cast<int>(k);
        if (name == "classification" || name == "scalar_classification" || name == "scalar_Classification") xyz[CLASSIFICATION] = static_cast<int>(k);
    }
    // The naming schemes are tried in order, and the first one with all three channels wins. A
    // vertex with red and green but no blue gets no colour from that scheme. So slots 3 to 5 are
    // either all set or all -1, and readPly needs to test only the first of them.
    for (int set = 0; set < 3 && xyz[3] < 0; ++set)
    {
        int found[3] = {-1, -1, -1};
        for (size_t k = 0; k < vertex.properties.size(); ++k)
            for (int c = 0; c < 3; ++c)
                if (!vertex.properties[k].isList() && vertex.properties[k].name == colourNames[set][c]) found[c] = static_cast<int>(k);
        if (found[0] >= 0 && found[1] >= 0 && found[2] >= 0)
            for (int c = 0; c < 3; ++c) xyz[3 + c] = found[c];
    }
    // Past this point all three axis slots hold valid property numbers, which the readers use as
    // indexes without testing them again.
    for (int a = 0; a < 3; ++a)
        if (xyz[a] < 0)
        {
            error = fileName + ": PLY vertex element has no scalar property '" + axisNames[a] + "'";
            return false;
        }
    // An empty vertex element is refused here, so later code may read the first vertex once the
    // byte count has been checked.
    if (vertex.count == 0)
    {
        error = fileName + ": PLY file declares no vertices";
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Binary body

inline bool hostIsLittleEndian()
{
    // On a little endian host the low byte of the 1 comes first in memory, so the copied byte is
    // 1; on a big endian host it is 0.
    const uint16_t one = 1;
    unsigned char b;
    std::memcpy(&b, &one, 1);
    return b == 1;
}

// Copies the bytes out first, because a value in the mapped file may lie at any alignment. With
// `swap` they are reversed before they are read as a T: on a little endian host the bytes 01 02 of
// a uint16 give 258 instead of 513.
template<typename T>
inline T loadSwapped(const char* p, bool swap)
{
    unsigned char b[sizeof(T)];
    std::memcpy(b, p, sizeof(T));
    if (swap)
        for (size_t i = 0; i < sizeof(T) / 2; ++i) std::swap(b[i], b[sizeof(T) - 1 - i]);
    T v;
    std::memcpy(&v, b, sizeof(T));
    return v;
}

// A double holds every value of these types exactly, the 32-bit integers included, so one return
// type serves all callers. There is no bounds check here: the caller must know that typeSize(t)
// bytes are present at `p`.
double loadScalar(const char* p, PlyType t, bool swap)
{
    switch (t)
    {
        // The cast to a signed type matters, since plain char is unsigned on some platforms and
        // the byte FF would then read as 255 instead of -1.
        case PlyType::INT8: return static_cast<int8_t>(*p);
        case PlyType::UINT8: return static_cast<uint8_t>(*p);
        case PlyType::INT16: return loadSwapped<int16_t>(p, swap);
        case PlyType::UINT16: return loadSwapped<uint16_t>(p, swap);
        case PlyType::INT32: return loadSwapped<int32_t>(p, swap);
        case PlyType::UINT32: return loadSwapped<uint32_t>(p, swap);
        case PlyType::FLOAT32: return loadSwapped<float>(p, swap);
        case PlyType::FLOAT64: return loadSwapped<double>(p, swap);
        default: return 0.0;
    }
}

/// Walks (and for the vertex element, reads) binary elements from `pos`.
class BinaryBody
{
    public:
        BinaryBody(const std::string& fileName, const char* data, size_t size, bool swap, ProgressSteps& steps):
            _fileName(fileName), _data(data), _size(size), _swap(swap), _steps(steps) {}

        /// Steps over every instance of `e`; with `props` set, stores its points into `out`.
        bool walk(const Element& e, size_t& pos, const int* props, PointSink& out, std::string& error)
        {
            // Without lists all instances have the same size, so the whole element can be checked
            // and skipped by arithmetic. With lists the size of an instance is known only after
            // its counts are read, hence the loop below.
            if (!e.hasLists()) return walkFixed(e, pos, props, out, error);
            const int* xyz = props;
            // Slots of properties the element lacks stay 0 for all vertices; the others are
            // overwritten by each vertex.
            double v[NUM_PROPS] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (uint64_t i = 0; i < e.count; ++i)
            {
                // Kept for the message on a bad coordinate, because `pos` is at the next vertex by
                // the time add() is called.
                const size_t start = pos;
                _steps.at(pos);
                for (size_t k = 0; k < e.properties.size(); ++k)
                {
                    const Property& p = e.properties[k];
                    if (p.isList())
                    {
                        // A list needs two checks: one for its count before that is read, and one
                        // for its items once the count is known.
                        if (!need(pos, typeSize(p.countType), e, i, error)) return false;
                        const double n = loadScalar(_data + pos, p.countType, _swap);
                        pos += typeSize(p.countType);
                        // A signed count type can hold a negative number, which must not reach the
                        // unsigned cast below. `pos` has already moved past the count, so the
                        // message steps back to name the byte where it starts.
                        if (n < 0)
                        {
                            error = byteMessage(_fileName, pos - typeSize(p.countType), "negative list length in " + e.name + " " + std::to_string(i));
                            return false;
                        }
                        // The product cannot overflow: a count is at most 4294967295 and an item
                        // at most 8 bytes, about 34 GB, well within 64 bits.
                        const uint64_t bytes = static_cast<uint64_t>(n) * typeSize(p.type);
                        if (!need(pos, bytes, e, i, error)) return false;
                        pos += static_cast<size_t>(bytes);
                    }
                    else
                    {
                        if (!need(pos, typeSize(p.type), e, i, error)) return false;
                        // Without property numbers the element is only stepped over, but its sizes
                        // are still checked.
                        if (xyz)
                            for (int a = 0; a < NUM_PROPS; ++a)
                                if (xyz[a] == static_cast<int>(k)) v[a] = loadScalar(_data + pos, p.type, _swap);
                        pos += typeSize(p.type);
                    }
                }
                if (xyz && !out.add(v))
                {
                    error = byteMessage(_fileName, start, "vertex " + std::to_string(i) + " has a NaN, infinite or out-of-range coordinate");
                    return false;
                }
            }
            return true;
        }

    private:
        bool walkFixed(const Element& e, size_t& pos, const int* xyz, PointSink& sink, std::string& error)
        {
            // The same for all instances, as walk() sends only elements without lists here.
            const size_t stride = e.fixedStride();
            const size_t available = _size - pos;
            // Dividing the bytes left avoids the product count * stride, which a huge declared
            // count could overflow. With 100 bytes left and a stride of 12, 8 instances fit, so a
            // count of 9 is refused as ending inside number 8, counted from 0. An element without
            // properties has stride 0 and takes no bytes, whatever its count.
            if (stride != 0 && e.count > available / stride)
            {
                const uint64_t complete = available / stride;
                error = byteMessage(_fileName, _size, "file ends inside " + e.name + " " + std::to_string(complete) +
                                    " of " + std::to_string(e.count) + " (truncated?)");
                return false;
            }
            if (!xyz)
            {
                // The product fits, since the check above showed that this many bytes are present.
                pos += static_cast<size_t>(e.count * stride);
                return true;
            }
            size_t offset[NUM_PROPS];
            PlyType type[NUM_PROPS];
            // An offset is the sum of the sizes of the properties before it. After x, y and z as
            // floats, a red byte lies at offset 12. Slots the element lacks keep type NONE and are
            // not read below.
            for (int a = 0; a < NUM_PROPS; ++a)
            {
                offset[a] = 0;
                type[a] = PlyType::NONE;
                if (xyz[a] < 0) continue;
                for (int k = 0; k < xyz[a]; ++k) offset[a] += typeSize(e.properties[k].type);
                type[a] = e.properties[xyz[a]].type;
            }
            // Floats in the host's byte order need no conversion, so their bytes can be copied
            // straight into the array.
            const bool plainFloats = !_swap && type[0] == PlyType::FLOAT32 && type[1] == PlyType::FLOAT32 && type[2] == PlyType::FLOAT32;
            osg::Vec3Array* out = sink.vertices;
            // Sized in one step, which is reasonable only because the count has been checked
            // against the bytes present.
            out->resize(static_cast<size_t>(e.count));
            osg::Vec3* dst = out->empty() ? nullptr : &out->front();
            const char* src = _data + pos;
            // The first vertex sets the origin, as in PointSink::add(), so the list path and this
            // one store the same offsets for the same points.
            if (e.count > 0)
                sink.origin = chooseOrigin(osg::Vec3d(loadScalar(src + offset[0], type[0], _swap), loadScalar(src + offset[1], type[1], _swap),
                                                      loadScalar(src + offset[2], type[2], _swap)));
            const osg::Vec3d origin = sink.origin;
            const bool atZero = origin == osg::Vec3d();
            // Progress is looked at once per block instead of once per vertex. With a stride of 12
            // a block has 87381 vertices; a stride above 1 MiB still gives one vertex per block,
            // so the loop moves on.
            const uint64_t blockPoints = std::max<uint64_t>(1, kBlockBytes / std::max<size_t>(1, stride));
            for (uint64_t block = 0; block < e.count; block += blockPoints)
            {
                _steps.at(static_cast<size_t>(src - _data));
                const uint64_t blockEnd = std::min<uint64_t>(e.count, block + blockPoints);
                // `src` runs on from block to block and is not reset, so it stays at the record of
                // vertex i.
                for (uint64_t i = block; i < blockEnd; ++i, src += stride)
                {
                    osg::Vec3& d = dst[i];
                    // With the origin at zero there is nothing to subtract, and the copy gives the
                    // same result as the general branch.
                    if (plainFloats && atZero)
                    {
                        std::memcpy(&d[0], src + offset[0], 4);
                        std::memcpy(&d[1], src + offset[1], 4);
                        std::memcpy(&d[2], src + offset[2], 4);
                    }
                    else
                    {
                        for (int a = 0; a < 3; ++a)
                        {
                            // The offset is taken in double and narrowed only if it fits. A value
                            // that does not is stored as NAN, so the one test below catches both
                            // these and the NaN or infinite floats copied by the fast branch.
                            const double v = loadScalar(src + offset[a], type[a], _swap) - origin[a];
                            d[a] = fitsSinglePrecision(v) ? static_cast<float>(v) : NAN;
                        }
                    }
                    if (!std::isfinite(d[0]) || !std::isfinite(d[1]) || !std::isfinite(d[2]))
                    {
                        error = byteMessage(_fileName, static_cast<size_t>(src - _data),
                                            "vertex " + std::to_string(i) + " has a NaN, infinite or out-of-range coordinate");
                        return false;
                    }
                }
            }
            // Shifting both arrays by 3 lets readColours count its channels from 0 to 2. `pos`
            // still marks the first vertex here; it moves on only after the colours, intensities
            // and classes have made their own passes.
            if (sink.withColour && e.count > 0) readColours(e.count, stride, offset + 3, type + 3, _data + pos, sink);
            const char* first = _data + pos;
            // The array exists only if the element has the property, so the offset and type used
            // here are set.
            if (sink.intensities)
            {
                sink.intensities->resize(static_cast<size_t>(e.count));
                for (uint64_t i = 0; i < e.count; ++i)
                    (*sink.intensities)[i] = toIntensity(loadScalar(first + i * stride + offset[INTENSITY], type[INTENSITY], _swap));
            }
            if (sink.classifications)
            {
                sink.classifications->resize(static_cast<size_t>(e.count));
                for (uint64_t i = 0; i < e.count; ++i)
                    (*sink.classifications)[i] = toClassification(
                        loadScalar(first + i * stride + offset[CLASSIFICATION], type[CLASSIFICATION], _swap));
            }
            pos += static_cast<size_t>(e.count * stride);
            return true;
        }

        /// Colours of a fixed-size element, in one pass when the values fit
        /// their declared type's usual range (uchar always does), else two.
        void readColours(uint64_t count, size_t stride, const size_t* offset, const PlyType* type, const char* first,
                         PointSink& sink) const
        {
            // A single float channel is enough to treat the whole colour as floats.
            bool floats = false;
            for (int c = 0; c < 3; ++c) floats = floats || type[c] == PlyType::FLOAT32 || type[c] == PlyType::FLOAT64;
            size_t widest = 0;
            for (int c = 0; c < 3; ++c) widest = std::max(widest, typeSize(type[c]));
            // The guess follows the declared types: floats are taken as 0-1, channels of one byte
            // as 0-255, anything wider as 16-bit. A red of one byte beside a green of two counts
            // as wide, since the widest channel decides.
            const ColourRange guess = floats ? ColourRange::UNIT : widest == 1 ? ColourRange::BYTE : ColourRange::SHORT;
            // The caller makes sure `count` is not 0, so front() below has an element to refer to.
            osg::ref_ptr<osg::Vec4ubArray> colours = new osg::Vec4ubArray(static_cast<unsigned int>(count));
            osg::Vec4ub* dst = &colours->front();
            if (type[0] == PlyType::UINT8 && type[1] == PlyType::UINT8 && type[2] == PlyType::UINT8)
            {
                // The usual case, and always 0-255: the bytes are the colour.
                const char* src = first;
                for (uint64_t i = 0; i < count; ++i, src += stride)
                    dst[i].set(static_cast<unsigned char>(src[offset[0]]), static_cast<unsigned char>(src[offset[1]]),
                               static_cast<unsigned char>(src[offset[2]]), 255);
                sink.colours = colours;
                return;
            }
            // Starting at 0 means negative values do not raise the maximum; neither does NaN, for
            // which the comparison is false.
            double maxValue = 0.0;
            bool allWhole = true;
            const char* src = first;
            for (uint64_t i = 0; i < count; ++i, src += stride)
            {
                for (int c = 0; c < 3; ++c)
                {
                    const double v = loadScalar(src + offset[c], type[c], _swap);
                    if (v > maxValue) maxValue = v;
                    // Integer types are whole by nature, so only floats are tested. A single
                    // fraction is enough to clear the flag for the whole element.
                    if (floats && v != std::floor(v)) allWhole = false;
                    // Converted with the guess while the range is still being measured. The
                    // maximum is not known yet, so 0.0 stands in its place.
                    dst[i][c] = toColourByte(v, guess, 0.0);
                }
                dst[i][3] = 255;
            }
            const ColourRange range = colourRangeFor(maxValue, allWhole);
            // The second pass runs only if the measured range differs from the guess. It reads the
            // source values again, as the bytes written so far have lost the original scale, and
            // leaves alpha at 255.
            if (range != guess)
            {
                src = first;
                for (uint64_t i = 0; i < count; ++i, src += stride)
                    for (int c = 0; c < 3; ++c) dst[i][c] = toColourByte(loadScalar(src + offset[c], type[c], _swap), range, maxValue);
            }
            sink.colours = colours;
        }

        // Callers move `pos` only after this check has passed, so it stays within the file and
        // _size - pos cannot wrap. Comparing with the bytes left also avoids the sum pos + bytes.
        bool need(size_t pos, uint64_t bytes, const Element& e, uint64_t i, std::string& error) const
        {
            if (bytes <= _size - pos) return true;
            error = byteMessage(_fileName, _size, "file ends inside " + e.name + " " + std::to_string(i) + " of " +
                                std::to_string(e.count) + " (truncated?)");
            return false;
        }

        // The name and the progress are held by reference, so both must outlive the walk.
        const std::string& _fileName;
        const char* _data;
        size_t _size;
        // True when the byte order of the file differs from the host's.
        bool _swap;
        ProgressSteps& _steps;
};

// ---------------------------------------------------------------------------
// ASCII body: one element instance per line.

bool isPlyStop(char c) { return isBlank(c); }

// Passes over a value without parsing it, so a column the reader does not use may hold any text.
inline const char* skipToken(const char* p, const char* end)
{
    while (p < end && !isBlank(*p)) ++p;
    return p;
}

// Reads `e.count` instances from where `lines` stands and leaves it after the last one, so
// elements must be read in header order. With `xyz` null the values are counted but not stored.
// Values beyond the declared properties on a line are ignored.
bool readAsciiElement(const std::string& fileName, LineScanner& lines, const Element& e, const int* xyz,
                      PointSink* out, const char* data, ProgressSteps& steps, std::string& error)
{
    for (uint64_t i = 0; i < e.count; ++i)
    {
        steps.at(static_cast<uint64_t>(lines.rest() - data));
        const char* p = nullptr;
        // Blank lines between instances are passed over and do not count towards `i`.
        do
        {
            if (!lines.next())
            {
                error = fileName + ": file ends after " + std::to_string(i) + " of " + std::to_string(e.count) + " " +
                        e.name + " lines (truncated?)";
                return false;
            }
            p = skipBlanks(lines.begin(), lines.end());
        } while (p == lines.end());
        const char* end = lines.end();
        double v[NUM_PROPS] = {0, 0, 0, 0, 0, 0, 0, 0};
        // The values of a line stand in the order of the declared properties, so a list must be
        // passed over item by item to reach the scalars behind it.
        for (size_t k = 0; k < e.properties.size(); ++k)
        {
            const Property& prop = e.properties[k];
            p = skipBlanks(p, end);
            if (p == end)
            {
                error = lineMessage(fileName, lines.lineNumber(), e.name + " " + std::to_string(i) + " has " + std::to_string(k) +
                                    " of " + std::to_string(e.properties.size()) + " values (truncated?)");
                return false;
            }
            if (prop.isList())
            {
                // Read as a floating-point number and then checked: 2.5 is refused because it is
                // not whole. The negated range test also refuses a NaN, and its upper limit is 2
                // to the power of 64, the first value that no longer fits the counter.
                double n = 0;
                const char* at = p;
                // Range first: converting 1e20 to an integer is undefined.
                if (parseNumber(p, end, n, isPlyStop) != NumberStatus::OK || !(n >= 0 && n < 18446744073709551616.0) ||
                    n != std::floor(n))
                {
                    error = lineMessage(fileName, lines.lineNumber(), "list length '" + tokenAt(at, end, isPlyStop) + "' is not a count");
                    return false;
                }
                // A huge length does no harm to the running time: each step uses up at least one
                // character, so the loop ends with the line at the latest.
                for (uint64_t j = 0; j < static_cast<uint64_t>(n); ++j)
                {
                    p = skipBlanks(p, end);
                    if (p == end)
                    {
                        error = lineMessage(fileName, lines.lineNumber(), e.name + " " + std::to_string(i) + ": list '" + prop.name + "' is short (truncated?)");
                        return false;
                    }
                    p = skipToken(p, end);
                }
                continue;
            }
            // Stays -1 for a property the reader does not use; otherwise it is the slot of `v`
            // that the value goes to.
            int axis = -1;
            if (xyz)
                for (int a = 0; a < NUM_PROPS; ++a) if (xyz[a] == static_cast<int>(k)) axis = a;
            if (axis < 0) { p = skipToken(p, end); continue; }
            // parseNumber moves `p` on, so the start of the token is kept for the message.
            const char* at = p;
            NumberStatus s = parseNumber(p, end, v[axis], isPlyStop);
            if (s != NumberStatus::OK)
            {
                error = lineMessage(fileName, lines.lineNumber(), s == NumberStatus::NOT_FINITE
                                    ? (axis < 3 ? "coordinate '" : "colour '") + tokenAt(at, end, isPlyStop) + "' is not a finite number"
                                    : "'" + tokenAt(at, end, isPlyStop) + "' is not a number");
                return false;
            }
        }
        // Parsing has already refused values that are not finite, so what add() turns down here is
        // a coordinate too far from the origin.
        if (xyz && !out->add(v))
        {
            error = lineMessage(fileName, lines.lineNumber(), "coordinate beyond single precision from the first point");
            return false;
        }
    }
    return true;
}

} // namespace

// Parses the header, finds the vertex properties, then reads the body through one sink for either
// format. On failure it returns early with `error` set and without vertices. The points are copied
// out of the mapping, which ends with this function.
PointSetResult readPly(const std::string& fileName, const ReadProgress& progress)
{
    PointSetResult result;
    MappedFile file;
    if (!file.open(fileName, result.error)) return result;
    Header header;
    if (!parseHeader(fileName, file.data(), file.size(), header, result.error)) return result;
    result.format = header.format == PlyFormat::ASCII ? "PLY ascii"
                  : header.format == PlyFormat::BINARY_LE ? "PLY binary little endian" : "PLY binary big endian";

    size_t vertexElement = 0;
    int xyz[NUM_PROPS];
    if (!findVertexProperties(fileName, header, vertexElement, xyz, result.error)) return result;
    const Element& vertex = header.elements[vertexElement];
    // Tested before any array is sized from the declared count.
    if (vertex.count > MAX_POINTS)
    {
        result.error = fileName + ": PLY file declares " + std::to_string(vertex.count) + " vertices, more than " + std::to_string(MAX_POINTS);
        return result;
    }

    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    PointSink sink;
    sink.vertices = vertices.get();
    // Slot 3 speaks for all three channels, as findVertexProperties sets them together or not at
    // all.
    sink.withColour = xyz[3] >= 0;
    // Creating the arrays here is what tells the sink and the binary walk to fill them.
    if (xyz[INTENSITY] >= 0) sink.intensities = new osg::UShortArray;
    if (xyz[CLASSIFICATION] >= 0) sink.classifications = new osg::UByteArray;
    const size_t bodySize = file.size() - header.bodyOffset;
    ProgressSteps steps(progress, file.size());
    if (header.format == PlyFormat::ASCII)
    {
        // Reserve only what the bytes present can hold ("0 0 0\n" per vertex at least).
        vertices->reserve(static_cast<size_t>(std::min<uint64_t>(vertex.count, bodySize / (2 * vertex.properties.size()) + 1)));
        LineScanner lines(file.data() + header.bodyOffset, file.data() + file.size());
        // Carries on from the header, so that messages give line numbers of the file and not of
        // the body.
        lines.setLineNumber(header.lineCount);
        // Elements before the vertices must be read to find where these start; only the vertex
        // element gets the property numbers and so stores points.
        for (size_t i = 0; i <= vertexElement; ++i)
            if (!readAsciiElement(fileName, lines, header.elements[i], i == vertexElement ? xyz : nullptr, &sink, file.data(), steps,
                                  result.error))
                return result;
        // The rest is not needed, but a file cut short there is still broken.
        uint64_t expected = 0;
        // The ascii body has one line per instance, so the sum of the counts is the number of
        // lines still due.
        for (size_t i = vertexElement + 1; i < header.elements.size(); ++i) expected += header.elements[i].count;
        uint64_t present = 0;
        // Only line ends are looked for; the contents are not parsed. A last line without a
        // newline counts as present, and the loop stops as soon as enough lines are found, so
        // extra text at the end is accepted.
        for (const char* p = lines.rest(), *end = file.data() + file.size(); p < end && present < expected; ++present)
        {
            steps.at(static_cast<uint64_t>(p - file.data()));
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            p = nl ? nl + 1 : end;
        }
        if (present < expected)
        {
            result.error = fileName + ": file ends after " + std::to_string(present) + " of the " + std::to_string(expected) +
                           " lines that follow the vertices (truncated?)";
            return result;
        }
    }
    else
    {
        // A swap is needed when just one of the two is little endian: a big endian file on a
        // little endian host gives false != true, hence true.
        const bool swap = (header.format == PlyFormat::BINARY_LE) != hostIsLittleEndian();
        BinaryBody body(fileName, file.data(), file.size(), swap, steps);
        size_t pos = header.bodyOffset;
        // Only the path for lists adds points one by one; walkFixed sizes the array itself. The
        // estimate is limited by the bytes present, and the array still grows if it proves too
        // small.
        if (vertex.hasLists())
            vertices->reserve(static_cast<size_t>(std::min<uint64_t>(vertex.count, bodySize / std::max<size_t>(1, vertex.fixedStride()) + 1)));
        // `pos` passes from one element to the next. Elements after the vertices are walked as
        // well, so a file cut short there is refused.
        for (size_t i = 0; i < header.elements.size(); ++i)
            if (!body.walk(header.elements[i], pos, i == vertexElement ? xyz : nullptr, sink, result.error))
                return result;
    }
    // One or more declared faces mark the file as a mesh; the faces themselves are not kept.
    for (const Element& e : header.elements)
        if (e.name == "face" && e.count > 0) result.mesh = true;
    result.vertices = vertices;
    result.origin = sink.origin;
    // The fixed-size binary path has set `colours` already. The ascii and list paths have only raw
    // values, which are converted now that all of them are known. Without colour properties the
    // result is null.
    result.colours = sink.colours.valid() ? sink.colours : (sink.withColour ? coloursFromValues(sink.rgb) : nullptr);
    result.intensities = sink.intensities;
    result.classifications = sink.classifications;
    dropEmptyAttributes(result);
    return result;
}

} // namespace yarlo_tool

// ---------------------------------------------------------------------------
// Streaming access for files larger than memory.

namespace yarlo_tool {

// Finds where the vertex records lie so that they can be decoded in pieces. It also returns false,
// leaving `error` as it was, for files that are valid but cannot be read this way: ascii ones and
// those with lists in the vertex element. Both lack a fixed record size.
bool findPlyVertexBlock(const std::string& fileName, const char* data, size_t size, PlyVertexBlock& block, std::string& error)
{
    Header header;
    if (!parseHeader(fileName, data, size, header, error)) return false;
    if (header.format == PlyFormat::ASCII) return false;
    size_t vertexElement = 0;
    int xyz[NUM_PROPS];
    if (!findVertexProperties(fileName, header, vertexElement, xyz, error)) return false;
    const Element& vertex = header.elements[vertexElement];
    if (vertex.hasLists()) return false;
    block.swap = (header.format == PlyFormat::BINARY_LE) != hostIsLittleEndian();
    // The elements around the vertices are walked as the whole reader walks
    // them, with its checks of every count against the bytes there.
    const ReadProgress none;
    ProgressSteps steps(none, size);
    BinaryBody body(fileName, data, size, block.swap, steps);
    // Its vertex pointer is null, which is fine because walk() gets no property numbers below and
    // so does not touch the sink.
    PointSink nothing{};
    size_t pos = header.bodyOffset;
    for (size_t i = 0; i < header.elements.size(); ++i)
    {
        // Noted before the walk moves `pos` past the vertices.
        if (i == vertexElement) block.offset = pos;
        // The vertex element is walked too, which checks its count against the bytes but decodes
        // no coordinate; that is left to decodePlyVertices.
        if (!body.walk(header.elements[i], pos, nullptr, nothing, error)) return false;
    }
    block.count = vertex.count;
    block.stride = vertex.fixedStride();
    for (int a = 0; a < 3; ++a)
    {
        // The type is kept as a plain int in the block and cast back to PlyType where values are
        // loaded.
        block.axisType[a] = static_cast<int>(vertex.properties[xyz[a]].type);
        block.axisOffset[a] = 0;
        for (int k = 0; k < xyz[a]; ++k) block.axisOffset[a] += typeSize(vertex.properties[k].type);
    }
    // The block numbers its properties from 0: red, green, blue, then intensity as 3 and
    // classification as 4, which is the slot number less 3. A type of -1 marks one that is absent,
    // and its offset is then left unset.
    for (int p = 0; p < 5; ++p)
    {
        block.propertyType[p] = -1;
        const int k = xyz[3 + p];
        if (k < 0) continue;
        block.propertyType[p] = static_cast<int>(vertex.properties[k].type);
        block.propertyOffset[p] = 0;
        for (int j = 0; j < k; ++j) block.propertyOffset[p] += typeSize(vertex.properties[j].type);
    }
    // The first vertex can be read here: the count is not 0, and the walk has shown that all
    // records are present.
    const char* first = data + block.offset;
    for (int a = 0; a < 3; ++a)
        block.origin[a] = loadScalar(first + block.axisOffset[a], static_cast<PlyType>(block.axisType[a]), block.swap);
    // Chosen from the first vertex as in the whole reader, so both judge the range of a coordinate
    // from the same origin.
    block.origin = chooseOrigin(block.origin);
    return true;
}

// Writes full coordinates, not offsets from the origin. `data` is the start of the file, and the
// caller must keep first + n within block.count, as no bounds are checked here. When it fails, the
// entries before the bad vertex have already been written.
bool decodePlyVertices(const std::string& fileName, const PlyVertexBlock& block, const char* data, uint64_t first, size_t n,
                       osg::Vec3d* out, std::string& error)
{
    // With the block at byte 300 and a stride of 15, vertex 1000 starts at byte 15300.
    const char* src = data + block.offset + first * block.stride;
    const bool plainFloats = !block.swap && block.axisType[0] == static_cast<int>(PlyType::FLOAT32) &&
                             block.axisType[1] == block.axisType[0] && block.axisType[2] == block.axisType[0];
    for (size_t i = 0; i < n; ++i, src += block.stride)
    {
        // The common case without the per-value type switch.
        if (plainFloats)
            for (int a = 0; a < 3; ++a)
            {
                float v;
                std::memcpy(&v, src + block.axisOffset[a], sizeof(v));
                out[i][a] = v;
            }
        else
            for (int a = 0; a < 3; ++a) out[i][a] = loadScalar(src + block.axisOffset[a], static_cast<PlyType>(block.axisType[a]), block.swap);
        // The whole reader's rule: within single precision of the origin.
        const osg::Vec3d d = out[i] - block.origin;
        // The offset is used only for this test; the value in `out` stays as it was read.
        if (!fitsSinglePrecision(d))
        {
            error = byteMessage(fileName, static_cast<size_t>(src - data),
                                "vertex " + std::to_string(first + i) + " has a NaN, infinite or out-of-range coordinate");
            return false;
        }
    }
    return true;
}

// Gives one flag per attribute the records hold. Colour counts only with all three channels.
unsigned int plyStoredAttributes(const PlyVertexBlock& block)
{
    const bool colour = block.propertyType[0] >= 0 && block.propertyType[1] >= 0 && block.propertyType[2] >= 0;
    return (colour ? STREAM_COLOUR : 0u) | (block.propertyType[3] >= 0 ? STREAM_INTENSITY : 0u) |
           (block.propertyType[4] >= 0 ? STREAM_CLASSIFICATION : 0u);
}

namespace {

// The property must be present: for an absent one the type is -1 and the offset has no value.
// Callers go by plyStoredAttributes or by the flags they were asked for.
inline double plyProperty(const PlyVertexBlock& block, const char* record, int p)
{
    return loadScalar(record + block.propertyOffset[p], static_cast<PlyType>(block.propertyType[p]), block.swap);
}

} // namespace

// Adds to `survey` without resetting it, so it can be called for one run of records after another.
// All records must have been through it before decodePlyAttributes is called, because one late
// large value can change the colour range for the whole file. `records` points at the first record
// of the run, not at the start of the file.
void surveyPlyAttributes(const PlyVertexBlock& block, const char* records, size_t n, AttributeSurvey& survey)
{
    const unsigned int stored = plyStoredAttributes(block);
    const char* src = records;
    for (size_t i = 0; i < n; ++i, src += block.stride)
    {
        if (stored & STREAM_COLOUR)
            for (int c = 0; c < 3; ++c)
            {
                // As the whole reader: NaN and negative values add nothing to the range.
                const double v = plyProperty(block, src, c);
                // The maximum and the test for whole numbers follow readColours, so that both
                // readers settle on the same range.
                if (v > survey.colourMax) survey.colourMax = v;
                if (v != std::floor(v)) survey.colourWhole = false;
                if (v > 0.0) survey.nonzero |= STREAM_COLOUR;
            }
        // Judged after conversion: an intensity of 0.4 is stored as 0 and so does not count as
        // nonzero.
        if ((stored & STREAM_INTENSITY) && toIntensity(plyProperty(block, src, 3)) != 0) survey.nonzero |= STREAM_INTENSITY;
        if ((stored & STREAM_CLASSIFICATION) && toClassification(plyProperty(block, src, 4)) != 0) survey.nonzero |= STREAM_CLASSIFICATION;
    }
}

// Decodes `n` records into `out` from index `at` on. `wanted` may name only attributes the block
// stores, and the matching arrays must already hold at + n entries.
void decodePlyAttributes(const PlyVertexBlock& block, const char* records, size_t n, unsigned int wanted,
                         const AttributeSurvey& all, PointAttributeBlock& out, size_t at)
{
    // Taken from the survey of all records and not from this run. Otherwise two runs with
    // different maxima would scale the same colour differently.
    const ColourRange range = colourRangeFor(all.colourMax, all.colourWhole);
    const char* src = records;
    for (size_t k = 0; k < n; ++k, src += block.stride)
    {
        // The index in the output, while `src` follows the input: with `at` 5000, the fourth
        // record of the run goes to entry 5003.
        const size_t i = at + k;
        if (wanted & STREAM_COLOUR)
            out.colours[i].set(toColourByte(plyProperty(block, src, 0), range, all.colourMax),
                               toColourByte(plyProperty(block, src, 1), range, all.colourMax),
                               toColourByte(plyProperty(block, src, 2), range, all.colourMax), 255);
        if (wanted & STREAM_INTENSITY) out.intensities[i] = toIntensity(plyProperty(block, src, 3));
        if (wanted & STREAM_CLASSIFICATION) out.classifications[i] = toClassification(plyProperty(block, src, 4));
    }
}

} // namespace yarlo_tool
