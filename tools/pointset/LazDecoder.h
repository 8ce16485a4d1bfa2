// Compressed LAS (LAZ): the layout of a file's compressed points and the
// decoding of its chunks, each an independent unit of work that any thread
// may run.
//
// A chunk starts with its first record stored plain; the records after it are
// arithmetic coded, item by item, each predicted from the record before. The
// chunk table, itself compressed, says where each chunk starts and (for
// variable chunks) how many points it holds; every entry is checked against
// the file's size and the header's point count before it is used.
#ifndef YARLO_TOOLS_LAZDECODER_H
#define YARLO_TOOLS_LAZDECODER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace yarlo_tool {

struct LasPointBlock;

/// The item types of the compressed record, as the "laszip encoded" record numbers them.
enum class LazItemType : std::uint16_t
{
    BYTE = 0, SHORT = 1, INT = 2, LONG = 3, FLOAT = 4, DOUBLE = 5,
    POINT10 = 6, GPSTIME11 = 7, RGB12 = 8, WAVEPACKET13 = 9,
    POINT14 = 10, RGB14 = 11, RGBNIR14 = 12, WAVEPACKET14 = 13, BYTE14 = 14
};

struct LazItem
{
    LazItemType type;
    std::uint16_t size;
    std::uint16_t version;
};

struct LazChunk
{
    std::uint64_t firstPoint = 0;
    std::uint64_t points = 0;
    std::uint64_t offset = 0;   ///< in the file
    std::uint64_t bytes = 0;
};

/// Where a LAZ file's chunks lie and how their records are coded.
struct LazLayout
{
    static const std::uint32_t VARIABLE_CHUNKS = 0xffffffffu;

    unsigned int compressor = 0;   ///< 1 point-wise, 2 point-wise chunked
    std::uint32_t chunkSize = 0;   ///< points a chunk, or VARIABLE_CHUNKS
    std::vector<LazItem> items;
    std::size_t recordLength = 0;
    std::vector<LazChunk> chunks;
    /// The header's bounds in record units, one unit of slack either side;
    /// `checkBounds` false where the header gives no usable box.
    bool checkBounds = false;
    std::int64_t low[3] = {0, 0, 0};
    std::int64_t high[3] = {0, 0, 0};

    /// The chunk that holds point `index` (< the point count).
    std::size_t chunkOf(std::uint64_t index) const;
};

/// Reads the "laszip encoded" record at `vlr` (its 54-byte header) and the
/// chunk table of `block`'s points. False with `error` set (naming the file)
/// for an item or compressor this decoder does not read, or any count, offset
/// or table entry the file's size or header contradicts.
bool findLazChunks(const std::string& fileName, const char* data, std::size_t size, const LasPointBlock& block,
                   std::size_t vlr, LazLayout& layout, std::string& error);

/// Decodes the records of one chunk, a block at a time, in the uncompressed
/// layout of the file's point format. It reads only the mapped file, so the
/// decoders of different chunks may run at once on different threads.
class LazChunkDecoder
{
    public:
        LazChunkDecoder(const std::string& fileName, const char* data, std::size_t size, const LazLayout& layout,
                        std::size_t index);
        ~LazChunkDecoder();
        LazChunkDecoder(const LazChunkDecoder&) = delete;
        LazChunkDecoder& operator=(const LazChunkDecoder&) = delete;

        /// The next min(n, remaining()) records into `records` (that many x
        /// recordLength bytes). False with `error` naming the file and the
        /// chunk where the compressed data ends before its points do, is
        /// corrupt, or gives a point outside the header's bounds.
        bool next(std::size_t n, char* records, std::string& error);
        std::uint64_t remaining() const;

    private:
        std::string chunkName() const;

        struct State;
        const std::string& _fileName;
        const char* _data;
        std::size_t _size;
        const LazLayout& _layout;
        std::size_t _index;
        std::uint64_t _done = 0;
        std::unique_ptr<State> _state;
};

} // namespace yarlo_tool

#endif
