// LAZ decoding: the "laszip encoded" record, the chunk table, and the loop
// that runs the item decoders (LazItems) over a chunk's records.
#include "LazDecoder.h"
#include "LazItems.h"
#include "PointStream.h"
#include "TextScan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace yarlo_tool {

namespace {

using laz::ArithmeticDecoder;
using laz::IntegerDecoder;
using laz::ItemDecoder;
using laz::itemName;
using laz::load;
using laz::makeItemDecoder;

/// The items a record of point format `format` (0-5) is made of, in order.
bool itemsFitFormat(const std::vector<LazItem>& items, unsigned int format, std::size_t recordLength)
{
    // Only the first kFormatCount columns of a row are compared; the BYTE entries after them are
    // filler.
    static const LazItemType kFormatItems[6][3] = {
        {LazItemType::POINT10, LazItemType::BYTE, LazItemType::BYTE},
        {LazItemType::POINT10, LazItemType::GPSTIME11, LazItemType::BYTE},
        {LazItemType::POINT10, LazItemType::RGB12, LazItemType::BYTE},
        {LazItemType::POINT10, LazItemType::GPSTIME11, LazItemType::RGB12},
    };
    static const unsigned int kFormatCount[6] = {1, 2, 2, 3, 0, 0};
    // Formats 4 and 5 have no item row of their own and stop here, so their zero counts are never
    // used. The test also keeps format within both tables.
    if (format > 3) return false;
    const unsigned int core = kFormatCount[format];
    std::size_t total = 0;
    for (std::size_t i = 0; i < items.size(); ++i)
    {
        // The i < core test comes first because a row has three columns while a record may list
        // more items. Past the core items, only BYTE is accepted.
        if (i < core ? items[i].type != kFormatItems[format][i] : items[i].type != LazItemType::BYTE) return false;
        total += items[i].size;
    }
    // After the core items at most one BYTE item may follow, holding the extra bytes of each
    // record. For format 3 with 36-byte records, the items are 20 + 8 + 6 bytes plus a BYTE item
    // of 2, four items for a core of three. The exact sum matters because LazChunkDecoder places
    // each item by adding up the sizes before it.
    return items.size() >= core && items.size() <= core + 1 && total == recordLength;
}

/// Item `i` of the record at `at`, refused unless this decoder reads its
/// type and version at its size.
bool readItem(const std::string& fileName, const std::uint8_t* bytes, std::size_t at, unsigned int i, LazItem& item,
              std::string& error)
{
    // The list starts 34 bytes into the record and takes 6 bytes an item: type, size, version, two
    // bytes each. The caller has already checked that the item count fits the record's length, so
    // there is no size check here.
    const std::uint8_t* it = bytes + at + 34 + 6 * i;
    item = LazItem{static_cast<LazItemType>(load<std::uint16_t>(it)), load<std::uint16_t>(it + 2), load<std::uint16_t>(it + 4)};
    const char* name = itemName(item.type);
    const std::string what = name ? std::string(name) + " version " + std::to_string(item.version)
                                   : "item type " + std::to_string(static_cast<unsigned int>(item.type));
    // Tested before the range of types below, so that a waveform type gets this message wherever
    // its number falls.
    if (item.type == LazItemType::WAVEPACKET13 || item.type == LazItemType::WAVEPACKET14)
    {
        error = fileName + ": compressed LAS with waveform data (" + what + ") is not read";
        return false;
    }
    if (item.type >= LazItemType::POINT14 && item.type <= LazItemType::BYTE14)
    {
        error = fileName + ": compressed LAS 1.4 point records (" + what +
                ", layered chunks) are not read; decompress it to .las first";
        return false;
    }
    const bool known = item.type == LazItemType::POINT10 || item.type == LazItemType::GPSTIME11 ||
                       item.type == LazItemType::RGB12 || item.type == LazItemType::BYTE;
    if (!known || item.version < 1 || item.version > 2)
    {
        error = fileName + ": compressed LAS item " + what + " is not read";
        return false;
    }
    // Zero stands for BYTE, the one accepted type without a fixed size: any size but 0 passes
    // here, and itemsFitFormat later checks it against the record length.
    const std::size_t expected = item.type == LazItemType::POINT10 ? 20 : item.type == LazItemType::GPSTIME11 ? 8
                               : item.type == LazItemType::RGB12 ? 6 : 0;
    if ((expected && item.size != expected) || item.size == 0)
    {
        error = byteMessage(fileName, at + 34 + 6 * i + 2, std::string("compressed LAS item ") + what + " has size " +
                                                               std::to_string(item.size));
        return false;
    }
    return true;
}

/// The compressor, chunk size and items of the "laszip encoded" record at
/// `vlr`, refused unless they make `block`'s records in a way this decoder reads.
bool readCompressorRecord(const std::string& fileName, const std::uint8_t* bytes, std::size_t size,
                          const LasPointBlock& block, std::size_t vlr, LazLayout& layout, std::string& error)
{
    // The record's header is 54 bytes long with the payload length at byte 20. That header must
    // lie within the file before this call, since the length is read ahead of any check against
    // size.
    const std::size_t length = load<std::uint16_t>(bytes + vlr + 20);
    const std::size_t at = vlr + 54;
    if (length < 34 || at + length > size)
    {
        error = byteMessage(fileName, vlr, "the \"laszip encoded\" record is " + std::to_string(length) +
                                               " bytes long, too short for its fields or beyond the end of the file");
        return false;
    }
    const std::uint8_t* r = bytes + at;
    layout.compressor = load<std::uint16_t>(r);
    const unsigned int coder = load<std::uint16_t>(r + 2);
    layout.chunkSize = load<std::uint32_t>(r + 12);
    const unsigned int itemCount = load<std::uint16_t>(r + 32);
    // Checked before the loop, because readItem reads wherever the count leads it. A 46-byte
    // record has room for (46 - 34) / 6 = 2 items.
    if (34 + 6 * static_cast<std::size_t>(itemCount) > length)
    {
        error = byteMessage(fileName, at + 32, "the \"laszip encoded\" record lists " + std::to_string(itemCount) +
                                                   " items but holds only " + std::to_string((length - 34) / 6));
        return false;
    }
    layout.items.clear();
    // The items are judged before the coder and compressor, so a file with several unsupported
    // features is refused with the message about its item, which names the type.
    for (unsigned int i = 0; i < itemCount; ++i)
    {
        LazItem item;
        if (!readItem(fileName, bytes, at, i, item, error)) return false;
        layout.items.push_back(item);
    }
    if (coder != 0)
    {
        error = byteMessage(fileName, at + 2, "compressed LAS coder " + std::to_string(coder) + " is not read (0, arithmetic, is)");
        return false;
    }
    if (layout.compressor == 3)
    {
        error = fileName + ": compressed LAS 1.4 point records (layered chunks) are not read; decompress it to .las first";
        return false;
    }
    if (layout.compressor != 1 && layout.compressor != 2)
    {
        error = byteMessage(fileName, at, "compressed LAS compressor " + std::to_string(layout.compressor) + " is not read (1 and 2 are)");
        return false;
    }
    layout.recordLength = block.recordLength;
    // Ties the compressed layout to the file header. The code after this relies on it: a record
    // length equal to the sum of the item sizes is what keeps every item within its record.
    if (!itemsFitFormat(layout.items, block.pointFormat, block.recordLength))
    {
        std::string list;
        for (const LazItem& item : layout.items)
            list += (list.empty() ? "" : ", ") + std::string(itemName(item.type)) + " (" + std::to_string(item.size) + " bytes)";
        error = fileName + ": the compressed items (" + list + ") do not make a " + std::to_string(block.recordLength) +
                "-byte record of point format " + std::to_string(block.pointFormat);
        return false;
    }
    // A zero chunk size would be a division by zero in findChunkTable. Compressor 1 has no chunks
    // of a set size, so its value is not looked at.
    if (layout.compressor == 2 && layout.chunkSize == 0)
    {
        error = byteMessage(fileName, at + 12, "compressed LAS chunk size is 0");
        return false;
    }
    return true;
}

/// The header's bounds in record units, for the check of every decoded
/// point; all six zero is a writer that left them unset.
void readBounds(const std::uint8_t* bytes, const LasPointBlock& block, LazLayout& layout)
{
    // The check is turned on by a bound other than zero and turned off again by an axis whose
    // bounds cannot be used. One bad axis drops the check for all three.
    layout.checkBounds = false;
    for (int k = 0; k < 6; ++k)
        if (load<double>(bytes + 179 + 8 * k) != 0.0) layout.checkBounds = true;
    for (int a = 0; a < 3; ++a)
    {
        // The header stores the maximum before the minimum on each axis, as six doubles from byte
        // 179.
        const double hi = load<double>(bytes + 179 + 16 * a), lo = load<double>(bytes + 187 + 16 * a);
        // Points are compared as stored integers, so the bounds are converted once here instead of
        // scaling every point. A negative scale swaps the two ends, hence the min and max below.
        const double u = (hi - block.offset[a]) / block.scale[a], v = (lo - block.offset[a]) / block.scale[a];
        // One unit of margin on each side absorbs rounding in the header's doubles. With scale
        // 0.01 and offset 0, bounds of 1.005 and 2.004 become about 100.5 and 200.4, then 99 and
        // 202.
        const double low = std::floor(std::min(u, v)) - 1, high = std::ceil(std::max(u, v)) + 1;
        // Written as !(lo <= hi) so that a NaN bound fails too. The isfinite tests catch a scale
        // of 0, which makes the quotients infinite or NaN.
        if (!(lo <= hi) || !std::isfinite(low) || !std::isfinite(high)) layout.checkBounds = false;
        else
        {
            // Beyond int32 either way the bound holds no point back.
            layout.low[a] = static_cast<std::int64_t>(std::min(std::max(low, -4294967296.0), 4294967296.0));
            // The clamp has to come before the cast, since converting a double that int64 cannot
            // hold is undefined behaviour.
            layout.high[a] = static_cast<std::int64_t>(std::min(std::max(high, -4294967296.0), 4294967296.0));
        }
    }
}

/// A point-wise file's one chunk: all of its points, to the end of the file.
bool wholeFileChunk(const std::string& fileName, std::size_t size, const LasPointBlock& block, LazLayout& layout,
                    std::string& error)
{
    // Without a chunk table there is no offset in front of the data, so the first record starts
    // right at pointOffset. That offset must not exceed size, or the unsigned subtraction below
    // wraps.
    const std::uint64_t pointsAt = block.pointOffset;
    const std::uint64_t minChunkBytes = block.recordLength;
    if (size - pointsAt < minChunkBytes)
    {
        error = fileName + ": the compressed points end before their first record (truncated?)";
        return false;
    }
    LazChunk c;
    c.points = block.count;
    c.offset = pointsAt;
    c.bytes = size - pointsAt;
    layout.chunks.push_back(c);
    return true;
}

/// Where a chunked file's chunk table lies and what it lists.
struct ChunkTable
{
    std::uint64_t chunksAt = 0;   ///< the first chunk, after the table's offset
    std::uint64_t start = 0;      ///< the table itself, after the last chunk
    std::uint32_t count = 0;
};

/// The chunk table's offset, version and count, refused where the file's
/// size, the chunk size or the header's count contradicts them.
bool findChunkTable(const std::string& fileName, const std::uint8_t* bytes, std::size_t size, const LasPointBlock& block,
                    const LazLayout& layout, ChunkTable& table, std::string& error)
{
    const std::uint64_t pointsAt = block.pointOffset;
    // Not zero here: itemsFitFormat has matched the record length to a list that starts with a
    // 20-byte POINT10. The division below depends on that.
    const std::uint64_t minChunkBytes = block.recordLength;
    // Its offset first, at the start of the points (or, from writers that
    // could not go back, in the file's last 8 bytes).
    if (size - pointsAt < 8)
    {
        error = byteMessage(fileName, pointsAt, "the compressed points end before the offset of their chunk table (truncated?)");
        return false;
    }
    std::int64_t tableAt = load<std::int64_t>(bytes + pointsAt);
    // Remembers where the offset was read from, so that an error points at the 8 bytes that held
    // it.
    std::size_t tableAtWhere = static_cast<std::size_t>(pointsAt);
    // An offset of -1 is the marker that the real one is at the end of the file.
    if (tableAt == -1)
    {
        tableAtWhere = size - 8;
        tableAt = load<std::int64_t>(bytes + size - 8);
    }
    const std::uint64_t chunksAt = pointsAt + 8;
    // The sign is tested before the casts to unsigned. The upper limit of size - 8 leaves room for
    // the table's version and count, which are read next.
    if (tableAt < 0 || static_cast<std::uint64_t>(tableAt) < chunksAt || static_cast<std::uint64_t>(tableAt) > size - 8)
    {
        error = byteMessage(fileName, tableAtWhere, "the chunk table's offset " + std::to_string(tableAt) +
                                                        " lies outside the compressed points (truncated?)");
        return false;
    }
    const std::uint64_t tableStart = static_cast<std::uint64_t>(tableAt);
    const std::uint32_t tableVersion = load<std::uint32_t>(bytes + tableStart);
    const std::uint32_t chunkCount = load<std::uint32_t>(bytes + tableStart + 4);
    if (tableVersion != 0)
    {
        error = byteMessage(fileName, tableStart, "chunk table version " + std::to_string(tableVersion) + " is not read (0 is)");
        return false;
    }
    // Every chunk holds at least its first record plain.
    if (chunkCount == 0 || chunkCount > (tableStart - chunksAt) / minChunkBytes)
    {
        error = byteMessage(fileName, tableStart + 4, "the chunk table lists " + std::to_string(chunkCount) + " chunks, but " +
                                                          std::to_string(tableStart - chunksAt) + " bytes of chunks cannot hold them");
        return false;
    }
    const bool variable = layout.chunkSize == LazLayout::VARIABLE_CHUNKS;
    // The quotient rounded up: 120000 points in chunks of 50000 give 2 + 1 = 3. With variable
    // chunks, chunkSize is only a marker, so no count can be worked out and the sum in
    // readChunkTable is checked instead.
    const std::uint64_t fixedChunks = variable ? 0 : block.count / layout.chunkSize + (block.count % layout.chunkSize != 0);
    if (!variable && chunkCount != fixedChunks)
    {
        error = byteMessage(fileName, tableStart + 4, "the chunk table lists " + std::to_string(chunkCount) + " chunks, but " +
                                                          std::to_string(block.count) + " points in chunks of " +
                                                          std::to_string(layout.chunkSize) + " make " + std::to_string(fixedChunks));
        return false;
    }
    table.chunksAt = chunksAt;
    table.start = tableStart;
    table.count = chunkCount;
    return true;
}

/// The chunk table's entries, each checked against the file's size and the
/// header's count before it becomes a chunk.
bool readChunkTable(const std::string& fileName, const std::uint8_t* bytes, std::size_t size, const LasPointBlock& block,
                    const ChunkTable& table, LazLayout& layout, std::string& error)
{
    const std::uint64_t tableStart = table.start, chunksAt = table.chunksAt;
    const std::uint32_t chunkCount = table.count;
    const std::uint64_t minChunkBytes = block.recordLength;
    const bool variable = layout.chunkSize == LazLayout::VARIABLE_CHUNKS;
    ArithmeticDecoder dec;
    // The coded entries follow the 4-byte version and 4-byte count. No length is read for them, so
    // the range runs to the end of the file.
    dec.start(bytes + tableStart + 8, bytes + size);
    // With 32 bits the corrector has no range to fold into, and sums simply wrap in 32-bit
    // arithmetic. Context 0 is for point counts and context 1 for byte sizes. They have separate
    // models for the number of bits but share those for the bits themselves, so the two values
    // must be decoded in the order they were coded.
    IntegerDecoder ic(32, 2);
    // The count was limited by findChunkTable to what the bytes before the table can hold, which
    // also limits this allocation.
    layout.chunks.resize(chunkCount);
    std::uint32_t lastPoints = 0, lastBytes = 0;
    std::uint64_t offset = chunksAt, first = 0;
    for (std::uint32_t i = 0; i < chunkCount; ++i)
    {
        LazChunk& c = layout.chunks[i];
        // With a fixed chunk size the table codes byte sizes only; decoding a point count here
        // would put every later entry out of step.
        if (variable) lastPoints = static_cast<std::uint32_t>(ic.decode(dec, static_cast<std::int32_t>(lastPoints), 0));
        // Each size is predicted from the one before, starting from 0. After a chunk of 1000
        // bytes, one of 1040 is coded as the difference 40: k = 6, then symbol 39, which
        // readCorrector turns back into 40 because it is at least 32.
        lastBytes = static_cast<std::uint32_t>(ic.decode(dec, static_cast<std::int32_t>(lastBytes), 1));
        c.firstPoint = first;
        // The last fixed chunk takes what is left: 120000 points in chunks of 50000 give 50000,
        // 50000 and 20000.
        c.points = variable ? lastPoints : std::min<std::uint64_t>(layout.chunkSize, block.count - first);
        c.offset = offset;
        c.bytes = lastBytes;
        const std::string chunk = "chunk " + std::to_string(i) + " of " + std::to_string(chunkCount);
        // Comes before the checks on the values, since entries decoded past the end are made from
        // zeros and would be reported as a bad chunk instead of a truncated file.
        if (dec.overrun())
        {
            error = byteMessage(fileName, tableStart + 8, "the chunk table ends before its " + std::to_string(chunkCount) + " entries (truncated?)");
            return false;
        }
        // Keeps first from passing block.count, so the subtraction cannot wrap in the next round.
        // Refusing empty chunks also makes the firstPoint values strictly increasing, which
        // chunkOf needs for its search.
        if (c.points == 0 || c.points > block.count - first)
        {
            error = byteMessage(fileName, tableStart + 8, chunk + " holds " + std::to_string(c.points) + " points, but the header declares " +
                                                              std::to_string(block.count) + " in all and " + std::to_string(first) +
                                                              " are in the chunks before");
            return false;
        }
        // Keeps offset at or below tableStart, so each chunk lies wholly between the one before
        // and the table, with room for its plain first record.
        if (c.bytes < minChunkBytes || c.bytes > tableStart - offset)
        {
            error = byteMessage(fileName, tableStart + 8, chunk + " is " + std::to_string(c.bytes) + " bytes long from byte " +
                                                              std::to_string(offset) + ": " +
                                                              (c.bytes < minChunkBytes ? "too short for its first record"
                                                                                       : "it runs into the chunk table"));
            return false;
        }
        first += c.points;
        offset += c.bytes;
    }
    // Only variable chunks can fail here; fixed ones add up to the count by the way their points
    // are set above.
    if (first != block.count)
    {
        error = byteMessage(fileName, tableStart + 8, "the chunks hold " + std::to_string(first) + " points, but the header declares " +
                                                          std::to_string(block.count));
        return false;
    }
    return true;
}

} // namespace

// The chunk that holds point index. The list must not be empty and must start at point 0, or the
// final subtraction wraps. An index past the last point gives the last chunk, so the caller has to
// check the range.
std::size_t LazLayout::chunkOf(std::uint64_t index) const
{
    // Finds the first chunk that starts after index; the one before it holds the point. With
    // chunks starting at 0, 50000 and 100000, index 50000 finds the third and returns 1.
    const auto at = std::upper_bound(chunks.begin(), chunks.end(), index,
                                     [](std::uint64_t i, const LazChunk& c) { return i < c.firstPoint; });
    return static_cast<std::size_t>(at - chunks.begin()) - 1;
}

// Fills layout in the order its parts depend on each other: the record gives the chunk size and
// items, and these decide how the chunks are found. When it returns false, layout may be partly
// filled and must not be used. The file header and block.pointOffset must already lie within size.
bool findLazChunks(const std::string& fileName, const char* data, std::size_t size, const LasPointBlock& block,
                   std::size_t vlr, LazLayout& layout, std::string& error)
{
    const std::uint8_t* bytes = reinterpret_cast<const std::uint8_t*>(data);
    if (!readCompressorRecord(fileName, bytes, size, block, vlr, layout, error)) return false;
    readBounds(bytes, block, layout);
    layout.chunks.clear();
    if (layout.compressor == 1) return wholeFileChunk(fileName, size, block, layout, error);
    ChunkTable table;
    return findChunkTable(fileName, bytes, size, block, layout, table, error) &&
           readChunkTable(fileName, bytes, size, block, table, layout, error);
}

/// Bytes a chunk may hold beyond what its points take: none from the writers
/// seen, a few allowed for writers that pad.
const std::uint64_t MAX_SLACK = 4;

// The decoding state that lasts from one next() to the following one. dec is declared first and so
// destroyed last, after the item decoders made with it.
struct LazChunkDecoder::State
{
    ArithmeticDecoder dec;
    std::vector<std::unique_ptr<ItemDecoder>> items;
    // The byte offset of each item within a record: 0, 20 and 28 for point format 3, and 34 for
    // extra bytes if there are some.
    std::vector<std::size_t> at;
};

// Reads no compressed data; decoding starts with the first next(). The index must be one of
// layout.chunks, as it is not checked.
LazChunkDecoder::LazChunkDecoder(const std::string& fileName, const char* data, std::size_t size, const LazLayout& layout,
                                 std::size_t index):
    _fileName(fileName), _data(data), _size(size), _layout(layout), _index(index)
{
}

// Defined here, where State is a complete type, because destroying it needs its full definition.
LazChunkDecoder::~LazChunkDecoder() {}

std::uint64_t LazChunkDecoder::remaining() const
{
    return _layout.chunks[_index].points - _done;
}

std::string LazChunkDecoder::chunkName() const
{
    const LazChunk& c = _layout.chunks[_index];
    return "chunk " + std::to_string(_index) + " (points " + std::to_string(c.firstPoint) + " to " +
           std::to_string(c.firstPoint + c.points - 1) + ")";
}

// Decodes the chunk's next n records into records, which needs room for n times the record length.
// Records come strictly in order, each predicted from earlier ones, so reaching a point means
// decoding all those before it in the chunk. After a decoding or bounds error the coder has moved
// on but _done has not, so the object cannot be resumed and the buffer's contents should be
// dropped.
bool LazChunkDecoder::next(std::size_t n, char* records, std::string& error)
{
    const LazChunk& c = _layout.chunks[_index];
    const std::size_t length = _layout.recordLength;
    std::uint8_t* out = reinterpret_cast<std::uint8_t*>(records);
    // Asking for more than is left is not an error, but the smaller number is not reported back; a
    // caller learns it from remaining(). The minimum is taken in 64 bits, before narrowing to
    // size_t.
    n = static_cast<std::size_t>(std::min<std::uint64_t>(n, c.points - _done));
    if (n == 0) return true;
    const std::uint8_t* begin = reinterpret_cast<const std::uint8_t*>(_data) + c.offset;
    std::size_t i = 0;
    if (!_state)
    {
        // The first record, plain, is what the items predict the second from.
        _state.reset(new State);
        // The chunk checks guarantee at least one record's worth of bytes, so this copy stays
        // within the chunk.
        std::memcpy(out, begin, length);
        std::size_t offset = 0;
        for (const LazItem& item : _layout.items)
        {
            _state->items.push_back(makeItemDecoder(_state->dec, item));
            // Each item decoder starts from its own part of the plain record, so the copy above
            // has to come first.
            _state->items.back()->init(out + offset);
            _state->at.push_back(offset);
            offset += item.size;
        }
        const std::uint8_t* end = begin + std::min<std::uint64_t>(c.bytes, _size - c.offset);
        // Coded data begins straight after the plain record. All items read from this one coder,
        // not from streams of their own.
        _state->dec.start(begin + length, end);
        // Record 0 is already in place. Later calls start at 0, so of a first batch of 1000
        // records 999 are decoded, and of later batches all 1000.
        i = 1;
    }
    ArithmeticDecoder& dec = _state->dec;
    const std::size_t itemCount = _state->items.size();
    for (; i < n; ++i)
    {
        std::uint8_t* r = out + i * length;
        // The items take turns on the same stream in the record's order. Another order would feed
        // them each other's bits and spoil every later record.
        for (std::size_t k = 0; k < itemCount; ++k) _state->items[k]->decode(r + _state->at[k]);
        // Past the chunk's end the decoder reads zeros: from there on its
        // points are not the file's.
        if (dec.failed())
        {
            const std::uint64_t point = c.firstPoint + _done + i;
            error = byteMessage(_fileName, static_cast<std::size_t>(c.offset), chunkName() +
                                (dec.overrun() ? ": the compressed data ends before point " + std::to_string(point) + " (corrupt or truncated?)"
                                               : ": the compressed data is corrupt at point " + std::to_string(point)));
            return false;
        }
    }
    // A second pass over the whole batch, including the plain first record. It can catch damage
    // that the coder itself does not notice, since wrong bytes may still decode to valid symbols.
    if (_layout.checkBounds)
    {
        for (i = 0; i < n; ++i)
        {
            const std::uint8_t* r = out + i * length;
            for (int a = 0; a < 3; ++a)
            {
                // X, Y and Z are the first three 32-bit integers of a record, at bytes 0, 4 and 8.
                const std::int32_t v = load<std::int32_t>(r + 4 * a);
                if (v < _layout.low[a] || v > _layout.high[a])
                {
                    error = byteMessage(_fileName, static_cast<std::size_t>(c.offset),
                                        chunkName() + ": point " + std::to_string(c.firstPoint + _done + i) +
                                            " lies outside the header's bounds (corrupt?)");
                    return false;
                }
            }
        }
    }
    // Moved on only after the checks above, whose messages use the old _done plus i to number
    // points.
    _done += n;
    // The coder reads exactly what the encoder wrote: bytes left over mean
    // the chunk holds more points than the table or header gives it.
    const std::uint64_t left = static_cast<std::uint64_t>(begin + c.bytes - dec.position());
    // Tested once, at the last point. Compressor 1 is left out because its chunk runs to the end
    // of the file, where other data may follow the points. A chunk of one point is left out
    // because nothing in it was decoded, so the coder's position says nothing. Otherwise 4 bytes
    // left over pass and 5 are refused.
    if (_done == c.points && _layout.compressor == 2 && c.points > 1 && left > MAX_SLACK)
    {
        error = byteMessage(_fileName, static_cast<std::size_t>(c.offset), chunkName() + ": " + std::to_string(left) +
                                                                            " bytes of compressed data are left after its last point (corrupt?)");
        return false;
    }
    return true;
}

} // namespace yarlo_tool
