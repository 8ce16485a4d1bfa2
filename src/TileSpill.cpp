/*
 * Sorts points into one region of temporary disk per chunk, so that a chunk can later be read back
 * whole. open() creates nameless files and lays out the regions from the layout's counts;
 * planRanges() can then divide the regions among several input ranges, so that writers of
 * different ranges use separate bytes without a lock. A writer buffers points as offsets from
 * their chunk's centre and flushes them with positioned writes. finish() checks that the counted
 * points have arrived, and until it succeeds readChunk() and releaseChunk() refuse. A writer
 * copies its range's dealing counters when it is constructed, so planning has to come first.
 */
#include <yarlo/multiresolution/TilePyramid>

#include "TileFiles.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace yarlo::multiresolution;

namespace {

/// Buffered bytes of all chunks together, before they go to their files.
const std::size_t BUFFER_BUDGET_BYTES = 32u << 20;

/// A file with no name in `directory`: O_TMPFILE where the file system has it,
/// otherwise a named file unlinked at once.
int openAnonymousFile(const std::string& directory, std::string& error)
{
#ifdef O_TMPFILE
    // A file without a name disappears with its last descriptor, so a crash leaves nothing behind.
    // If this open fails for whatever reason, the named file below is tried, and the error
    // reported is that second attempt's.
    int fd = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
#endif
    std::string pattern = directory + "/.spill-XXXXXX";
    // mkostemp() replaces the X's in place, so it needs a writable array with its own terminating
    // zero.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd2 = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd2 < 0)
    {
        error = directory + ": cannot create a temporary file: " + std::strerror(errno);
        return -1;
    }
    ::unlink(name.data());
    return fd2;
}

/// Writes all `bytes` at `offset`: a place no other writer of the file uses,
/// so writers of different ranges need no lock.
bool writeAllAt(int fd, const void* data, std::size_t bytes, std::uint64_t offset)
{
    const char* p = static_cast<const char*>(data);
    while (bytes > 0)
    {
        const ssize_t n = ::pwrite(fd, p, bytes, static_cast<off_t>(offset));
        // A signal that arrives before anything was written is no failure; the same bytes are
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as failure, or the loop could spin forever. errno need not
        // be set in that case, which is why flush() has a fallback for its message.
        if (n <= 0) return false;
        // A write may be partial, so the pointer, offset and remainder move on by what was really
        // written.
        p += n;
        offset += static_cast<std::uint64_t>(n);
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

/// A point's attributes after its position in a spill record, in the order of
/// tilePointBytes(); an attribute the block lacks is written as zero.
inline void packAttributes(unsigned char* at, unsigned int wanted, const TileAttributeBlock& block, std::size_t i)
{
    // The order of these blocks and their widths of 3, 2 and 1 bytes must match unpackRecord():
    // records carry no tags, so a change on one side only would shift every later field.
    if (wanted & TILE_COLOUR)
    {
        // Alpha is not stored; unpackRecord() sets it to 255.
        const osg::Vec4ub c = block.colours ? block.colours[i] : osg::Vec4ub(0, 0, 0, 255);
        *at++ = c.r();
        *at++ = c.g();
        *at++ = c.b();
    }
    if (wanted & TILE_INTENSITY)
    {
        // Low byte first: 0x1234 is stored as 0x34, 0x12, and put together again by shifts when
        // read.
        const unsigned short v = block.intensities ? block.intensities[i] : 0;
        *at++ = static_cast<unsigned char>(v & 0xff);
        *at++ = static_cast<unsigned char>(v >> 8);
    }
    if (wanted & TILE_CLASSIFICATION) *at = block.classifications ? block.classifications[i] : 0;
}

/// The reverse of the position's memcpy and packAttributes().
inline void unpackRecord(const unsigned char* at, unsigned int wanted, TilePoints& out, std::size_t i)
{
    // Copied rather than cast, because records are packed: with colours alone one takes 15 bytes,
    // so most of them do not start on a float boundary.
    std::memcpy(&out.points[i], at, sizeof(osg::Vec3f));
    at += sizeof(osg::Vec3f);
    if (wanted & TILE_COLOUR)
    {
        out.colours[i].set(at[0], at[1], at[2], 255);
        at += 3;
    }
    if (wanted & TILE_INTENSITY)
    {
        out.intensities[i] = static_cast<unsigned short>(at[0] | (at[1] << 8));
        at += 2;
    }
    if (wanted & TILE_CLASSIFICATION) out.classifications[i] = *at;
}

} // namespace

// An empty `chunks` means all of the layout's chunks. Otherwise slots follow the order given, and
// duplicates and numbers outside the layout are dropped: {7, 3, 7} of ten chunks gives chunk 7
// slot 0 and chunk 3 slot 1, and leaves -1 for the others.
TileSpill::TileSpill(const TileLayout* layout, const std::vector<unsigned int>& chunks):
    _layout(layout),
    _finished(false),
    _numRanges(0),
    _bufferPoints(0),
    _pointBytes(tilePointBytes(layout->getSettings().attributes))
{
    const unsigned int n = layout->getNumChunks();
    _slotOfChunk.assign(n, -1);
    if (chunks.empty())
        for (unsigned int i = 0; i < n; ++i) _chunkOfSlot.push_back(i);
    else
        for (unsigned int c : chunks)
            if (c < n && _slotOfChunk[c] < 0)
            {
                // Only a mark that the chunk was seen, so that a repeat is skipped; the loop below
                // stores the real slot.
                _slotOfChunk[c] = 0;
                _chunkOfSlot.push_back(c);
            }
    for (unsigned int s = 0; s < _chunkOfSlot.size(); ++s) _slotOfChunk[_chunkOfSlot[s]] = static_cast<int>(s);
}

TileSpill::~TileSpill()
{
    // The writer points back at this spill, so it goes before the files and tables it refers to.
    _single.reset();
    for (int fd : _files) ::close(fd);
}

namespace {

/// Points a writer buffers per chunk: the buffers of all writers together
/// stay near BUFFER_BUDGET_BYTES, each writer's at least a sixteenth of it,
/// and no buffer is smaller than 64 points (768 bytes a write without
/// attributes): with many chunks, write them in fewer ranges
/// (TileRangeCounts::append()).
std::size_t bufferPointsFor(std::size_t slots, unsigned int ranges, std::size_t pointBytes)
{
    // Worked in points of 12 bytes: the budget is 2796202. One range over 100 slots gets 27962
    // points a buffer. With 32 ranges the sixteenth, 174762, exceeds the even share of 87381, so
    // each buffer holds 1747. With 10000 slots that would be 17, and the floor of 64 applies.
    const std::size_t budget = BUFFER_BUDGET_BYTES / pointBytes;
    const std::size_t perWriter = std::max(budget / std::max(1u, ranges), budget / 16);
    return std::max<std::size_t>(64, std::min<std::size_t>(65536, perWriter / std::max<std::size_t>(1, slots)));
}

} // namespace

// Starts afresh: files, plan and release marks of an earlier use are dropped. On failure no file
// stays open, and the empty _files makes the other methods answer that the spill is not open or
// the chunk not spilled.
bool TileSpill::open(const std::string& directory, std::string& error, unsigned int numFiles)
{
    const std::size_t slots = _chunkOfSlot.size();
    _finished = false;
    _single.reset();
    for (int fd : _files) ::close(fd);
    _files.clear();
    // At least one file even without slots, because an empty _files means "not open"; no more
    // files than slots, as the rest would stay empty.
    const std::size_t files = std::max<std::size_t>(1, std::min<std::size_t>(numFiles, slots));
    for (std::size_t f = 0; f < files; ++f)
    {
        const int fd = openAnonymousFile(directory, error);
        if (fd < 0)
        {
            for (int open : _files) ::close(open);
            _files.clear();
            return false;
        }
        _files.push_back(fd);
    }
    _written.assign(slots, 0);
    _released.assign(slots, 0);
    _centres.resize(slots);
    for (std::size_t s = 0; s < slots; ++s) _centres[s] = _layout->getNodeCentre(_layout->getChunk(_chunkOfSlot[s]).key);
    // Each place starts on a block of its own: the blocks between a chunk's
    // end and the next place are never written, so they take no disk.
    struct stat st;
    std::uint64_t block = 4096;
    // The file system's preferred block is taken only if it is a power of two from 512 bytes to 1
    // MiB; otherwise 4096 stands.
    if (::fstat(_files[0], &st) == 0 && st.st_blksize >= 512 && st.st_blksize <= (1 << 20) &&
        (st.st_blksize & (st.st_blksize - 1)) == 0)
        block = static_cast<std::uint64_t>(st.st_blksize);
    // Slot s in file s % files: the files share the writes about evenly.
    _slotOffset.resize(slots);
    _slotEnd.resize(slots);
    std::vector<std::uint64_t> fileEnd(files, 0);
    for (std::size_t s = 0; s < slots; ++s)
    {
        std::uint64_t& end = fileEnd[s % files];
        _slotOffset[s] = end;
        // Rounded up to whole blocks: 1000 points of 12 bytes are 12000 bytes and take 12288 with
        // blocks of 4096. releaseChunk() relies on this, since punching out one place must not
        // reach into the next.
        end += (_layout->getChunk(_chunkOfSlot[s]).numPoints * _pointBytes + block - 1) / block * block;
        _slotEnd[s] = end;
    }
    _overfullCells.clear();
    // Goes over all of the layout's chunks, not just those with a slot: a cell's later splits may
    // be spilled here while its first is not, and dealing needs the cell's counter all the same.
    for (unsigned int i = 0; i < _layout->getNumChunks(); ++i)
    {
        const TileChunk& c = _layout->getChunk(i);
        if (c.numSplits > 1 && c.key.split == 0) _overfullCells.push_back(_layout->cellOf(_layout->getNodeCentre(c.key)));
    }
    std::sort(_overfullCells.begin(), _overfullCells.end());
    _overfullOfChunk.assign(_layout->getNumChunks(), -1);
    // Keyed by the cell's first chunk, which is what a writer finds for a point before it picks
    // the split.
    for (std::size_t k = 0; k < _overfullCells.size(); ++k) _overfullOfChunk[_layout->firstChunkOfCell(_overfullCells[k])] = static_cast<int>(k);
    // Until planRanges(): one range, all of the input.
    _numRanges = 1;
    _rangeStart.assign(slots, 0);
    _rangePoints.resize(slots);
    for (std::size_t s = 0; s < slots; ++s) _rangePoints[s] = _layout->getChunk(_chunkOfSlot[s]).numPoints;
    _rangeDealt.assign(_overfullCells.size(), 0);
    _rangeFinished.assign(1, 0);
    _bufferPoints = bufferPointsFor(slots, 1, _pointBytes);
    return true;
}

// The ranges must come in input order, since each one's start is the sum of those before it. Call
// this after open(), which resets the plan to one range, and before adding points: the spill's own
// writer is dropped along with its buffers.
bool TileSpill::planRanges(const std::vector<osg::ref_ptr<TileRangeCounts> >& ranges, std::string& error)
{
    if (_files.empty())
    {
        error = "the spill is not open";
        return false;
    }
    const unsigned int numChunks = _layout->getNumChunks();
    const std::size_t slots = _chunkOfSlot.size(), overfull = _overfullCells.size();
    for (const osg::ref_ptr<TileRangeCounts>& r : ranges)
        if (!r || r->getChunkCounts().size() != numChunks)
        {
            error = "a range was not counted and summarised over this layout";
            return false;
        }
    if (ranges.empty())
    {
        error = "no ranges to plan";
        return false;
    }
    const unsigned int numRanges = static_cast<unsigned int>(ranges.size());
    // One row per range: entry r * slots + s belongs to range r and slot s. The tables are built
    // aside and swapped in after the last check, so a failed call leaves the earlier plan in
    // force.
    std::vector<std::uint64_t> start(numRanges * slots), points(numRanges * slots), dealt(numRanges * overfull);
    // Points of every chunk (or overfull cell) that the ranges before brought.
    std::vector<std::uint64_t> before(numChunks, 0);
    for (unsigned int r = 0; r < numRanges; ++r)
    {
        const std::vector<std::uint64_t>& counts = ranges[r]->getChunkCounts();
        // The number of the cell's points in earlier ranges, where this range's writer takes up
        // the dealing.
        for (std::size_t k = 0; k < overfull; ++k)
            dealt[r * overfull + k] = before[_layout->firstChunkOfCell(_overfullCells[k])];
        for (std::size_t s = 0; s < slots; ++s)
        {
            const unsigned int chunk = _chunkOfSlot[s];
            const TileChunk& c = _layout->getChunk(chunk);
            if (c.numSplits <= 1)
            {
                start[r * slots + s] = before[chunk];
                points[r * slots + s] = counts[chunk];
                continue;
            }
            // Point k of the cell (in input order) goes to split k % splits:
            // of [0, n) that split gets n / splits, and one more below n % splits.
            const unsigned int first = chunk - c.key.split;
            // A split cell's points are all counted at its first chunk, so the splits' shares are
            // worked out from that one count.
            const std::uint64_t from = before[first], to = from + counts[first], splits = c.numSplits, j = c.key.split;
            const auto dealtTo = [&](std::uint64_t n) { return n / splits + (j < n % splits ? 1 : 0); };
            // With 3 splits, 4 points before and 5 in this range, points 4 to 8 go to splits 1, 2,
            // 0, 1, 2. Split 0 has dealtTo(4) = 2 and dealtTo(9) = 3, so it starts at 2 and gets
            // 1; splits 1 and 2 start at 1 and get 2 each.
            start[r * slots + s] = dealtTo(from);
            points[r * slots + s] = dealtTo(to) - dealtTo(from);
        }
        // Added only after this range's row is filled, so that the row sees the earlier ranges
        // alone.
        for (unsigned int chunk = 0; chunk < numChunks; ++chunk) before[chunk] += counts[chunk];
    }
    // Together the ranges must bring exactly what the layout counted.
    for (std::size_t s = 0; s < slots; ++s)
    {
        std::uint64_t sum = 0;
        for (unsigned int r = 0; r < numRanges; ++r) sum += points[r * slots + s];
        const TileChunk& c = _layout->getChunk(_chunkOfSlot[s]);
        // Fewer points would leave a gap in the chunk's place, and more would run past the space
        // open() gave it.
        if (sum != c.numPoints)
        {
            error = "the ranges' counts give chunk " + c.key.name() + " " + std::to_string(sum) + " points where the layout counted " +
                    std::to_string(c.numPoints);
            return false;
        }
    }
    _numRanges = numRanges;
    _rangeStart.swap(start);
    _rangePoints.swap(points);
    _rangeDealt.swap(dealt);
    _rangeFinished.assign(numRanges, 0);
    _bufferPoints = bufferPointsFor(slots, numRanges, _pointBytes);
    // Its counters belong to the plan just replaced.
    _single.reset();
    return true;
}

bool TileSpill::addPoints(const osg::Vec3d* points, std::size_t count, std::string& error, const TileAttributeBlock& attributes)
{
    if (_files.empty())
    {
        error = "the spill is not open";
        return false;
    }
    if (_numRanges != 1)
    {
        error = "the spill was planned for several ranges: write each with its own TileSpillWriter";
        return false;
    }
    // Made on the first call. It lasts until finish(), since it carries the buffers and dealing
    // counters from one block of points to the next.
    if (!_single) _single.reset(new TileSpillWriter(this, 0, TileSpillWriter::Owned()));
    return _single->addPoints(points, count, error, attributes);
}

bool TileSpill::finish(std::string& error)
{
    if (_single)
    {
        const bool ok = _single->finish(error);
        _single.reset();
        if (!ok) return false;
    }
    if (_files.empty())
    {
        error = "the spill is not open";
        return false;
    }
    // Each writer checked its own share when it finished; a range whose writer
    // never did would leave zeros in its chunks' places, read back as points.
    const std::size_t slots = _chunkOfSlot.size();
    for (unsigned int r = 0; r < _numRanges; ++r)
    {
        // A range may go without a writer only if it brings nothing to the chunks spilled here.
        if (_rangeFinished[r]) continue;
        for (std::size_t s = 0; s < slots; ++s)
            if (_rangePoints[r * slots + s] > 0)
            {
                error = "chunk " + _layout->getChunk(_chunkOfSlot[s]).key.name() + " lacks the " +
                        std::to_string(_rangePoints[r * slots + s]) + " points of range " + std::to_string(r) +
                        ", whose writer did not finish";
                return false;
            }
    }
    // The plan's sums equal the layout's counts and every range is accounted for, so these are the
    // true sizes. readChunk() takes its point count from here.
    for (std::size_t s = 0; s < slots; ++s) _written[s] = _layout->getChunk(_chunkOfSlot[s]).numPoints;
    _finished = true;
    return true;
}

bool TileSpill::releaseChunk(unsigned int chunk, std::string& error)
{
    const int slot = chunk < _slotOfChunk.size() ? _slotOfChunk[chunk] : -1;
    if (slot < 0 || _files.empty() || !_finished)
    {
        error = slot < 0 || _files.empty() ? "chunk " + std::to_string(chunk) + " was not spilled here"
                                      : "chunk " + _layout->getChunk(chunk).key.name() + ": the spill was not finished";
        return false;
    }
    // Marked before the space is given back, and kept even if that fails: a punched place reads as
    // zeros, so readChunk() must refuse it from now on.
    _released[slot] = 1;
    // The place up to the next one's start: whole blocks, all of this chunk's.
    const std::uint64_t from = _slotOffset[slot], to = _slotEnd[slot];
    // A chunk without points has no space, and fallocate() rejects a length of zero.
    if (to == from) return true;
#ifdef FALLOC_FL_PUNCH_HOLE
    // KEEP_SIZE leaves the file's length alone, so the places behind this one keep their offsets
    // and stay readable.
    if (::fallocate(fileOf(slot), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from), static_cast<off_t>(to - from)) == 0)
        return true;
    // A file system without holes keeps the space until the spill closes.
    if (errno == EOPNOTSUPP || errno == ENOSYS) return true;
    error = "chunk " + _layout->getChunk(chunk).key.name() + ": cannot give its temporary space back: " + std::strerror(errno);
    return false;
#else
    return true;
#endif
}

std::uint64_t TileSpill::getDiskBytes() const
{
    std::uint64_t bytes = 0;
    struct stat st;
    for (int fd : _files)
        if (::fstat(fd, &st) == 0) bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    return bytes;
}

// ---------------------------------------------------------------------------
// TileSpillWriter

TileSpillWriter::TileSpillWriter(const TileSpill* spill, unsigned int range):
    TileSpillWriter(spill, range, Owned())
{
    // Only writers made by callers set _hold. The Owned constructor, used for the spill's _single,
    // leaves it unset because the spill already owns that writer.
    _hold = spill;
}

TileSpillWriter::TileSpillWriter(const TileSpill* spill, unsigned int range, Owned):
    _spill(spill),
    _range(range)
{
    const std::size_t slots = spill->_chunkOfSlot.size(), overfull = spill->_overfullCells.size();
    _fill.assign(slots, 0);
    _written.assign(slots, 0);
    // A copy of its own, so that writers on different threads advance their counters without
    // sharing them. For a range that was not planned it stays empty, and addPoints() refuses
    // before using it.
    if (range < spill->_numRanges)
        _dealt.assign(spill->_rangeDealt.begin() + range * overfull, spill->_rangeDealt.begin() + (range + 1) * overfull);
}

bool TileSpillWriter::flush(unsigned int slot, std::string& error)
{
    const std::uint32_t fill = _fill[slot];
    if (fill == 0) return true;
    const TileSpill& spill = *_spill;
    const std::size_t at = _range * spill._chunkOfSlot.size() + slot;
    // More than counted would write over the next range's points.
    if (_written[slot] + fill > spill._rangePoints[at])
    {
        error = "a range brought more points to chunk " + spill._layout->getChunk(spill._chunkOfSlot[slot]).key.name() +
                " than were counted (did the input change between passes?)";
        return false;
    }
    const std::size_t pointBytes = spill._pointBytes;
    const unsigned char* buffer = _buffers.get() + pointBytes * spill._bufferPoints * slot;
    // The place is the slot's offset, plus the points of earlier ranges, plus what this writer has
    // flushed: offset 12288, start 2 and 64 points written at 12 bytes each give 12288 + 66 * 12 =
    // 13080.
    const std::uint64_t first = spill._rangeStart[at] + _written[slot];
    if (!writeAllAt(spill.fileOf(slot), buffer, fill * pointBytes, spill._slotOffset[slot] + first * pointBytes))
    {
        error = std::string("cannot write the temporary chunk file: ") + std::strerror(errno ? errno : ENOSPC);
        return false;
    }
    _written[slot] += fill;
    _fill[slot] = 0;
    return true;
}

bool TileSpillWriter::addPoints(const osg::Vec3d* points, std::size_t count, std::string& error, const TileAttributeBlock& attributes)
{
    const TileSpill& spill = *_spill;
    if (spill._files.empty() || _range >= spill._numRanges)
    {
        error = spill._files.empty() ? "the spill is not open" : "no range " + std::to_string(_range) + " was planned";
        return false;
    }
    const TileLayout& layout = *spill._layout;
    const std::size_t bufferPoints = spill._bufferPoints;
    const std::size_t pointBytes = spill._pointBytes;
    const unsigned int wanted = layout.getSettings().attributes;
    // Allocated with the first points and freed by finish(), so a writer that is idle or done
    // holds no buffers.
    if (!_buffers) _buffers.reset(new unsigned char[pointBytes * bufferPoints * spill._chunkOfSlot.size()]);
    // Kept in locals: the stores into the buffers would otherwise make the
    // compiler load every table again for every point.
    const unsigned int numChunks = layout.getNumChunks();
    const TileChunk* chunks = layout.getChunks().data();
    const int* slotOfChunk = spill._slotOfChunk.data();
    const int* overfullOfChunk = spill._overfullOfChunk.data();
    const osg::Vec3d* centres = spill._centres.data();
    std::uint64_t* dealt = _dealt.data();
    std::uint32_t* fills = _fill.data();
    unsigned char* buffers = _buffers.get();
    for (std::size_t i = 0; i < count; ++i)
    {
        const osg::Vec3d& p = points[i];
        // Skipped points reach no count, and finish() compares with the counts exactly, so the
        // counting pass has to skip the same ones.
        if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !std::isfinite(p.z())) continue;
        unsigned int chunk = layout.firstChunkOfCell(layout.cellOf(p));
        if (chunk >= numChunks)
        {
            error = "a point lies in a cell that was counted empty (did the input change between passes?)";
            return false;
        }
        const int overfull = overfullOfChunk[chunk];
        // The counter advances even if the chosen split has no slot here. Otherwise the k-th point
        // of a cell would land in different splits depending on which chunks are spilled.
        if (overfull >= 0) chunk += static_cast<unsigned int>(dealt[overfull]++ % chunks[chunk].numSplits);
        const int slot = slotOfChunk[chunk];
        // The chunk was not among those asked for, so the point is passed over without an error.
        if (slot < 0) continue;
        // Subtracted in double and only then narrowed: the small offset keeps precision that a
        // large coordinate would lose as a float. What readChunk() returns is therefore relative
        // to the chunk's centre.
        const osg::Vec3d offset = p - centres[slot];
        std::uint32_t& fill = fills[slot];
        unsigned char* at = buffers + pointBytes * (bufferPoints * static_cast<std::size_t>(slot) + fill);
        const float xyz[3] = {static_cast<float>(offset.x()), static_cast<float>(offset.y()), static_cast<float>(offset.z())};
        std::memcpy(at, xyz, sizeof(xyz));
        if (wanted) packAttributes(at + sizeof(xyz), wanted, attributes, i);
        // Flushed as soon as it is full, so there is room for the next point. flush() sets the
        // same counter back to zero.
        if (++fill >= bufferPoints && !flush(static_cast<unsigned int>(slot), error)) return false;
    }
    return true;
}

bool TileSpillWriter::finish(std::string& error)
{
    const TileSpill& spill = *_spill;
    // addPoints() refuses such a range, and the plan has no row to compare with.
    if (_range >= spill._numRanges) return true;
    const std::size_t slots = spill._chunkOfSlot.size();
    for (unsigned int s = 0; s < slots; ++s)
    {
        if (!flush(s, error)) return false;
        // flush() has ruled out too many points, so this catches too few, whose unwritten places
        // would read back as points at the chunk's centre.
        if (_written[s] != spill._rangePoints[_range * slots + s])
        {
            const TileChunk& c = spill._layout->getChunk(spill._chunkOfSlot[s]);
            error = "chunk " + c.key.name() + " got " + std::to_string(_written[s]) + " points of a range where " +
                    std::to_string(spill._rangePoints[_range * slots + s]) + " were counted (did the input change between passes?)";
            return false;
        }
    }
    _buffers.reset();
    spill._rangeFinished[_range] = 1;
    return true;
}

// For callers that want positions alone: attributes are read as well and then discarded, and the
// swap hands over the positions without a copy.
bool TileSpill::readChunk(unsigned int chunk, std::vector<osg::Vec3f>& points, std::string& error) const
{
    TilePoints all;
    if (!readChunk(chunk, all, error)) return false;
    points.swap(all.points);
    return true;
}

bool TileSpill::readChunk(unsigned int chunk, TilePoints& out, std::string& error) const
{
    const int slot = chunk < _slotOfChunk.size() ? _slotOfChunk[chunk] : -1;
    if (slot < 0 || _files.empty())
    {
        error = "chunk " + std::to_string(chunk) + " was not spilled here";
        return false;
    }
    // Before finish() no file is known to hold its chunk: an empty read would be a tile without its points.
    if (!_finished)
    {
        error = "chunk " + _layout->getChunk(chunk).key.name() + ": the spill was not finished";
        return false;
    }
    if (_released[slot])
    {
        error = "chunk " + _layout->getChunk(chunk).key.name() + ": its points were released from the spill";
        return false;
    }
    const std::uint64_t base = _slotOffset[slot];
    const std::size_t n = static_cast<std::size_t>(_written[slot]);
    const unsigned int attributes = _layout->getSettings().attributes;
    out.points.resize(n);
    // An attribute the layout does not keep comes back as an empty array, also when `out` still
    // holds an earlier chunk's.
    out.colours.assign((attributes & TILE_COLOUR) ? n : 0, osg::Vec4ub(0, 0, 0, 255));
    out.intensities.assign((attributes & TILE_INTENSITY) ? n : 0, 0);
    out.classifications.assign((attributes & TILE_CLASSIFICATION) ? n : 0, 0);
    // Without attributes a record is just the three floats, so the file's bytes go straight into
    // the result.
    if (_pointBytes == sizeof(osg::Vec3f))
    {
        if (readAt(fileOf(slot), out.points.data(), n * sizeof(osg::Vec3f), base)) return true;
    }
    else
    {
        // In slices, so that the records are never held twice whole.
        const std::size_t slice = std::max<std::size_t>(1, (1u << 20) / _pointBytes);
        // One buffer serves every slice. With all three attributes a record takes 12 + 3 + 2 + 1 =
        // 18 bytes, so a slice is 58254 records, just under 1 MiB.
        std::vector<unsigned char> records(std::min(n, slice) * _pointBytes);
        bool read = true;
        for (std::size_t first = 0; first < n && read; first += slice)
        {
            const std::size_t count = std::min(slice, n - first);
            read = readAt(fileOf(slot), records.data(), count * _pointBytes, base + static_cast<std::uint64_t>(first) * _pointBytes);
            for (std::size_t i = 0; read && i < count; ++i) unpackRecord(&records[i * _pointBytes], attributes, out, first + i);
        }
        if (read) return true;
    }
    error = std::string("cannot read the temporary chunk file: ") + (errno ? std::strerror(errno) : "it ends early");
    return false;
}
