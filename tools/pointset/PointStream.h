// Points of a file in blocks, for work that must not hold a whole cloud: a
// binary PLY or a LAS file is decoded block by block from its mapping, with
// the pages behind the reader given back; any other input is read whole and
// then handed out in blocks, one such input in memory at a time: the others
// are read again when their turn comes.
#ifndef YARLO_TOOLS_POINTSTREAM_H
#define YARLO_TOOLS_POINTSTREAM_H

#include "LazDecoder.h"

#include <yarlo/multiresolution/PointAttributes>

#include <osg/Vec3d>
#include <osg/Vec4ub>

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace yarlo_tool {

class PointRangeReader;

/// Attributes a stream's points may carry, as bits.
const unsigned int STREAM_COLOUR = 1, STREAM_INTENSITY = 2, STREAM_CLASSIFICATION = 4;

/// A block's attributes, parallel to its points: only those the stream
/// carries are filled, the others left empty.
struct PointAttributeBlock
{
    std::vector<osg::Vec4ub> colours;
    std::vector<unsigned short> intensities;
    std::vector<unsigned char> classifications;

    /// Room for `n` points of the attributes of `wanted`; the others emptied.
    void resize(unsigned int wanted, std::size_t n)
    {
        colours.resize((wanted & 1u) ? n : 0);
        intensities.resize((wanted & 2u) ? n : 0);
        classifications.resize((wanted & 4u) ? n : 0);
    }
};

/// What a pass over a streamed file's stored attribute values learns, so that
/// its attributes come out as the whole readers make them: the colour range
/// is told from the largest value, and an attribute zero throughout is absent.
struct AttributeSurvey
{
    double colourMax = 0.0;
    bool colourWhole = true;
    /// STREAM_ bits of the attributes not zero for every point.
    unsigned int nonzero = 0;

    void merge(const AttributeSurvey& other)
    {
        colourMax = std::max(colourMax, other.colourMax);
        colourWhole = colourWhole && other.colourWhole;
        nonzero |= other.nonzero;
    }
};

class PointStream
{
    public:
        virtual ~PointStream();

        /// Opens `fileName` with the reader its extension names; null with `error` set.
        static std::unique_ptr<PointStream> open(const std::string& fileName, std::string& error);

        /// The number of points, known once opened.
        virtual std::uint64_t size() const = 0;
        /// True when the stream holds the file's points in memory (not streamed).
        virtual bool isWhole() const = 0;
        /// Points [first, first + n) into `out` (resized), n clipped to the end;
        /// with `attributes`, their attributes too (those the stream carries);
        /// with `survey`, what a streamed file stores for them is added to it
        /// (inputs read whole know their attributes once opened). May run on
        /// several threads at once, for any ranges.
        virtual bool read(std::uint64_t first, std::size_t n, std::vector<osg::Vec3d>& out, std::string& error,
                          PointAttributeBlock* attributes = nullptr, AttributeSurvey* survey = nullptr) const = 0;
        /// Gives back the memory pages that hold only points of [first, end):
        /// a pass over a file larger than memory must not keep it resident.
        /// May run on several threads at once.
        virtual void release(std::uint64_t first, std::uint64_t end) const = 0;
        /// Bytes of the file a point takes.
        virtual std::size_t recordBytes() const = 0;

        /// The STREAM_ bits of the file's points. A streamed file
        /// tells them, and its colour range, only once settle() has had a
        /// survey of all its points; until then it gives none.
        virtual unsigned int attributes() const = 0;
        /// Takes the survey of all points: from then on read() gives the attributes.
        virtual void settle(const AttributeSurvey&) {}

        /// Starts again at the first point.
        void rewind();
        /// Up to `max` next points into `out` (resized); an empty `out` at the end.
        bool next(std::vector<osg::Vec3d>& out, std::size_t max, std::string& error);

        /// How many inputs read whole are in memory now, in all streams.
        static unsigned int wholeInputsInMemory();

    private:
        friend class PointRangeReader;
        /// Keeps the points in memory for a reader until letGo(); false with
        /// `error` set when they cannot be had again. Waits while another
        /// thread's reader holds another input read whole.
        virtual bool hold(std::string&) const { return true; }
        virtual void letGo() const {}

        std::unique_ptr<PointRangeReader> _cursor;
};

/// Reads points [first, end) of `stream` in blocks, giving back the pages
/// behind it as it goes; one per thread, for a range of its own.
class PointRangeReader
{
    public:
        PointRangeReader(const PointStream& stream, std::uint64_t first, std::uint64_t end);
        ~PointRangeReader();
        PointRangeReader(const PointRangeReader&) = delete;
        PointRangeReader& operator=(const PointRangeReader&) = delete;

        /// Up to `max` next points into `out`; an empty `out` at the end, and
        /// then the input is no longer held for this reader. With
        /// `attributes`, their attributes too; with `survey`, what they store
        /// is added to it.
        bool next(std::vector<osg::Vec3d>& out, std::size_t max, std::string& error, PointAttributeBlock* attributes = nullptr,
                  AttributeSurvey* survey = nullptr);
        /// Gives back the pages of what it read and has not given back yet.
        void releaseRead()
        {
            _stream.release(_released, _next);
            _released = _next;
        }

    private:
        const PointStream& _stream;
        std::uint64_t _next, _released, _end;
        std::uint64_t _releasePoints;   ///< points read before their pages go back
        bool _holding = false;
};

/// Where the vertices of a binary PLY file lie when they can be streamed:
/// fixed-size records, no list property in them.
struct PlyVertexBlock
{
    std::uint64_t count = 0;
    std::size_t offset = 0;
    std::size_t stride = 0;
    std::size_t axisOffset[3] = {0, 0, 0};
    int axisType[3] = {0, 0, 0};
    /// Red, green, blue, intensity, classification: where in a record and of
    /// which type, -1 for a property the vertices lack.
    std::size_t propertyOffset[5] = {0, 0, 0, 0, 0};
    int propertyType[5] = {-1, -1, -1, -1, -1};
    bool swap = false;
    /// chooseOrigin() of the first vertex: the whole reader's, for its rule.
    osg::Vec3d origin;
};

/// False with `error` empty when the file is valid but not streamable this
/// way; with `error` set for any file the whole reader refuses before its
/// vertices (the other elements are stepped over as it steps over them).
bool findPlyVertexBlock(const std::string& fileName, const char* data, std::size_t size, PlyVertexBlock& block, std::string& error);
bool decodePlyVertices(const std::string& fileName, const PlyVertexBlock& block, const char* data, std::uint64_t first,
                       std::size_t n, osg::Vec3d* out, std::string& error);
/// The STREAM_ bits of the properties the block has.
unsigned int plyStoredAttributes(const PlyVertexBlock& block);
/// `n` records from `records` on: what they store into `survey`.
void surveyPlyAttributes(const PlyVertexBlock& block, const char* records, std::size_t n, AttributeSurvey& survey);
/// The attributes of `wanted` of `n` records into `out` (sized) from point
/// `at` on, colours in the range the survey of all vertices gave, as the
/// whole reader converts them.
void decodePlyAttributes(const PlyVertexBlock& block, const char* records, std::size_t n, unsigned int wanted,
                         const AttributeSurvey& all, PointAttributeBlock& out, std::size_t at);

/// Where the point records of a LAS file lie, its header checked against the
/// file's size; coordinates are int32 x scale + offset. The records of a
/// compressed file (LAZ) are in the chunks of `laz`.
struct LasPointBlock
{
    bool compressed = false;
    LazLayout laz;
    std::uint64_t count = 0;
    std::uint32_t pointOffset = 0;
    std::uint16_t recordLength = 0;
    unsigned int pointFormat = 0;
    double scale[3] = {1, 1, 1};
    double offset[3] = {0, 0, 0};
    /// chooseOrigin() of the first point, and the header's offset less it.
    osg::Vec3d origin;
    double shift[3] = {0, 0, 0};
    /// False when no int32 can give a point beyond single precision from the
    /// origin, so that the points need no look one by one.
    bool mayOverflow = false;
    /// "LAS 1.4", once the version is known.
    std::string format;
    /// The "LASF_Projection" records of the coordinate reference system, in file order.
    yarlo::multiresolution::PointAttributes::CoordinateSystem coordinateSystem;
};

/// False with `error` set for a file that is not LAS or whose header lies.
bool findLasPointBlock(const std::string& fileName, const char* data, std::size_t size, LasPointBlock& block, std::string& error);
/// The one rule of both LAS readers: false, with `error` naming the point,
/// for the first of points [first, first + n) whose coordinates are not
/// finite or lie beyond single precision from the block's origin.
bool checkLasPoints(const std::string& fileName, const LasPointBlock& block, const char* data, std::uint64_t first, std::size_t n,
                    std::string& error);
/// The same for `n` records decoded into `records`, point `first` the first;
/// `data`, where they lie plain in the mapping, names their byte offset.
bool checkLasRecords(const std::string& fileName, const LasPointBlock& block, const char* records, std::uint64_t first,
                     std::size_t n, const char* data, std::string& error);
/// Colour (in formats that have it), intensity and classification.
unsigned int lasStoredAttributes(const LasPointBlock& block);
/// As surveyPlyAttributes() and decodePlyAttributes(), for LAS records
/// (plain in the file or decoded from a compressed chunk).
void surveyLasAttributes(const LasPointBlock& block, const char* records, std::size_t n, AttributeSurvey& survey);
void decodeLasAttributes(const LasPointBlock& block, const char* records, std::size_t n, unsigned int wanted,
                         const AttributeSurvey& all, PointAttributeBlock& out, std::size_t at);

} // namespace yarlo_tool

#endif
