/*
 * Serves the points of a file block by block, picking a stream by extension in PointStream::open.
 * A PointRangeReader drives it: hold() before the first block, read() for each block, release()
 * once enough bytes lie behind, letGo() at the end. Mapped streams decode from the file on each
 * read and keep the hold() that does nothing; whole streams load in hold() and take turns through
 * counters shared under one mutex. Attributes of a mapped stream take two passes: one collects a
 * survey, settle() stores it, and reads after that give them.
 */
#include "PointStream.h"
#include "MappedFile.h"
#include "PointSetReader.h"

#include <osgDB/FileNameUtils>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include <malloc.h>
#include <sys/stat.h>

namespace yarlo_tool {

namespace {

/// Bytes of records a reader passes before it gives their pages back: the
/// readers of all threads together keep little of the input resident.
const std::uint64_t RELEASE_BYTES = 4u << 20;

/// A stream over a mapped file whose records `Block` describes (count).
template<typename Block>
class MappedStream : public PointStream
{
    public:
        std::uint64_t size() const override { return _block.count; }
        bool isWhole() const override { return false; }
        void release(std::uint64_t first, std::uint64_t end) const override
        {
            _file.release(recordsAt() + static_cast<std::size_t>(first) * stride(), recordsAt() + static_cast<std::size_t>(end) * stride());
        }
        std::size_t recordBytes() const override { return stride(); }
        // Left without a general definition, since the block types name these fields differently:
        // a further Block type needs its own specialisations of stride() and recordsAt().
        std::size_t stride() const;
        std::size_t recordsAt() const;

        bool read(std::uint64_t first, std::size_t max, std::vector<osg::Vec3d>& out, std::string& error,
                  PointAttributeBlock* attributes, AttributeSurvey* survey) const override
        {
            const std::size_t n = clip(first, max);
            out.resize(n);
            // Before settle() `_attributes` is 0, so the attribute arrays come out empty.
            if (attributes) attributes->resize(_attributes, n);
            const bool ok = n == 0 || decode(first, n, out.data(), attributes, survey, error);
            // Checked after decoding, and also when decoding failed: a file that changed meanwhile
            // then reports the change instead of whatever error the altered bytes caused.
            return unchanged(error) && ok;
        }

        unsigned int attributes() const override { return _attributes; }
        // Keeps the attributes that are both stored and not zero throughout: stored bits 7 with
        // nonzero bits 5 give 5, so intensity is left out. It writes without a lock, so no read
        // may run at the same time.
        void settle(const AttributeSurvey& survey) override
        {
            _survey = survey;
            _attributes = storedAttributes() & survey.nonzero;
        }

    protected:
        /// Positions, and the attributes (sized) or the survey where asked for.
        virtual bool decode(std::uint64_t first, std::size_t n, osg::Vec3d* out, PointAttributeBlock* attributes, AttributeSurvey* survey,
                            std::string& error) const = 0;
        virtual unsigned int storedAttributes() const = 0;

        std::size_t clip(std::uint64_t first, std::size_t max) const
        {
            // The inner min keeps the unsigned subtraction from wrapping. With 10 points, first 8
            // and max 5 give 2; first 12 gives 0.
            return static_cast<std::size_t>(std::min<std::uint64_t>(max, _block.count - std::min(first, _block.count)));
        }
        // Pages cut from the file read as zeros: whatever came of them is not the file.
        bool unchanged(std::string& error) const
        {
            if (!_file.changed()) return true;
            error = MappedFile::changedMessage(_fileName);
            return false;
        }

        std::string _fileName;
        MappedFile _file;
        Block _block;
        AttributeSurvey _survey;
        unsigned int _attributes = 0;
};

// These must stand before the first use that would instantiate the members, hence ahead of the
// classes derived from the template.
template<> std::size_t MappedStream<PlyVertexBlock>::stride() const { return _block.stride; }
template<> std::size_t MappedStream<PlyVertexBlock>::recordsAt() const { return _block.offset; }
template<> std::size_t MappedStream<LasPointBlock>::stride() const { return _block.recordLength; }
template<> std::size_t MappedStream<LasPointBlock>::recordsAt() const { return _block.pointOffset; }

class PlyStream : public MappedStream<PlyVertexBlock>
{
    public:
        // False with an empty `error` means the file cannot be streamed but may still be read
        // whole; PointStream::open relies on that difference.
        bool open(const std::string& fileName, std::string& error)
        {
            _fileName = fileName;
            if (!_file.open(fileName, error)) return false;
            if (!findPlyVertexBlock(fileName, _file.data(), _file.size(), _block, error)) return false;
            // The elements around the vertices were walked once and are not read again.
            _file.release(0, _block.offset);
            _file.release(_block.offset + static_cast<std::size_t>(_block.count) * _block.stride, _file.size());
            return true;
        }

    protected:
        bool decode(std::uint64_t first, std::size_t n, osg::Vec3d* out, PointAttributeBlock* attributes, AttributeSurvey* survey,
                    std::string& error) const override
        {
            // Positions come first: when they are refused, neither the survey nor the attributes
            // are touched.
            if (!decodePlyVertices(_fileName, _block, _file.data(), first, n, out, error)) return false;
            const char* records = _file.data() + _block.offset + first * _block.stride;
            if (survey) surveyPlyAttributes(_block, records, n, *survey);
            if (attributes) decodePlyAttributes(_block, records, n, _attributes, _survey, *attributes, 0);
            return true;
        }
        unsigned int storedAttributes() const override { return plyStoredAttributes(_block); }
};

class LasStream : public MappedStream<LasPointBlock>
{
    public:
        bool open(const std::string& fileName, std::string& error)
        {
            _fileName = fileName;
            if (!_file.open(fileName, error) || !findLasPointBlock(fileName, _file.data(), _file.size(), _block, error)) return false;
            // Counting up before use makes the first id 1, which leaves 0 for "no stream". Ids are
            // not reused as addresses can be, so a thread's cursor left from a destroyed stream
            // never matches a new one. Atomic, as streams may be opened on several threads.
            static std::atomic<std::uint64_t> streams{0};
            _id = ++streams;
            return true;
        }

        void release(std::uint64_t first, std::uint64_t end) const override
        {
            if (!_block.compressed) return MappedStream<LasPointBlock>::release(first, end);
            // The chunks wholly inside [first, end).
            const LazLayout& laz = _block.laz;
            if (end <= first) return;
            std::size_t from = laz.chunkOf(first);
            // A chunk that begins before `first` also holds points outside the range and is kept.
            // With chunks of 100 points and 250 points in all, [50, 250) gives back chunks 1 and 2
            // but not 0.
            if (laz.chunks[from].firstPoint < first) ++from;
            // An `end` at the count is no point's number, so the last chunk is included by the
            // chunk count instead of a lookup.
            const std::size_t to = end >= _block.count ? laz.chunks.size() : laz.chunkOf(end);
            if (from < to)
                _file.release(static_cast<std::size_t>(laz.chunks[from].offset),
                              static_cast<std::size_t>(laz.chunks[to - 1].offset + laz.chunks[to - 1].bytes));
        }

        std::size_t recordBytes() const override
        {
            if (!_block.compressed) return _block.recordLength;
            // Compressed records have no fixed size, so this is the average: 8,000,000 bytes
            // behind pointOffset for 1,000,000 points give 8. The reader derives from it how many
            // points to pass between releases.
            return std::max<std::size_t>(1, static_cast<std::size_t>((_file.size() - _block.pointOffset) / _block.count));
        }

    protected:
        bool decode(std::uint64_t first, std::size_t n, osg::Vec3d* out, PointAttributeBlock* attributes, AttributeSurvey* survey,
                    std::string& error) const override
        {
            if (_block.compressed) return readCompressed(first, n, out, attributes, survey, error);
            // Checks the whole range before converting, so a refused point leaves the survey and
            // the attributes without any of this range.
            if (!checkLasPoints(_fileName, _block, _file.data(), first, n, error)) return false;
            convert(_file.data() + _block.pointOffset + first * _block.recordLength, n, out, attributes, survey, 0);
            return true;
        }
        unsigned int storedAttributes() const override { return lasStoredAttributes(_block); }

    private:
        /// `n` records into points `at` on of `out` (and of the attributes), or into the survey.
        void convert(const char* r, std::size_t n, osg::Vec3d* out, PointAttributeBlock* attributes, AttributeSurvey* survey,
                     std::size_t at) const
        {
            if (survey) surveyLasAttributes(_block, r, n, *survey);
            if (attributes) decodeLasAttributes(_block, r, n, _attributes, _survey, *attributes, at);
            // Only the positions are moved on by `at`; the attribute decoder above takes `at`
            // itself.
            out += at;
            for (std::size_t i = 0; i < n; ++i, r += _block.recordLength)
                for (int a = 0; a < 3; ++a)
                {
                    std::int32_t v;
                    // The three coordinates open the record as 4-byte integers. They are copied
                    // out because a record may start at any address, aligned or not.
                    std::memcpy(&v, r + 4 * a, sizeof(v));
                    // Computed in double: v = 123456 with scale 0.01 and offset 1000 gives
                    // 2234.56.
                    out[i][a] = v * _block.scale[a] + _block.offset[a];
                }
        }

        /// Where a thread's reads of a compressed stream stand: the chunk
        /// decoder of its last read goes on from where that read ended, so a
        /// range read block by block decodes each chunk once.
        struct Cursor
        {
            std::uint64_t stream = 0;   ///< the id of the stream it reads; 0 for none
            std::size_t chunk = 0;
            std::uint64_t next = 0;     ///< the point the decoder gives next
            std::unique_ptr<LazChunkDecoder> decoder;
            // Kept between reads to reuse its memory.
            std::vector<char> records;
        };

        bool readCompressed(std::uint64_t first, std::size_t n, osg::Vec3d* out, PointAttributeBlock* attributes, AttributeSurvey* survey,
                            std::string& error) const
        {
            // One cursor per thread, shared by all compressed streams: a thread that alternates
            // between two streams starts a chunk anew at each switch.
            static thread_local Cursor cursor;
            const LazLayout& laz = _block.laz;
            // Caps the decoded records at 1 MiB a step: 30840 points for records of 34 bytes.
            const std::size_t blockPoints = std::max<std::size_t>(1, (std::size_t(1) << 20) / _block.recordLength);
            for (std::size_t done = 0; done < n;)
            {
                const std::uint64_t point = first + done;
                const std::size_t chunk = laz.chunkOf(point);
                // The decoder only goes forward, so another stream, another chunk, a point already
                // passed or a missing decoder means starting at the chunk's first point.
                if (cursor.stream != _id || cursor.chunk != chunk || cursor.next > point || !cursor.decoder)
                {
                    cursor.decoder.reset(new LazChunkDecoder(_fileName, _file.data(), _file.size(), laz, chunk));
                    cursor.stream = _id;
                    cursor.chunk = chunk;
                    cursor.next = laz.chunks[chunk].firstPoint;
                }
                const std::uint64_t chunkEnd = laz.chunks[chunk].firstPoint + laz.chunks[chunk].points;
                const bool skip = cursor.next < point;
                // Either decodes up to `point` or takes wanted points, never past the chunk's end.
                // For 50000 points from 60000 on, in a chunk of [50000, 100000) and steps of
                // 30840: 10000 are skipped, then 30840 and 9160 taken, and the last 10000 come
                // from the next chunk.
                const std::size_t k = static_cast<std::size_t>(
                    std::min<std::uint64_t>(blockPoints, skip ? point - cursor.next : std::min<std::uint64_t>(n - done, chunkEnd - point)));
                cursor.records.resize(k * _block.recordLength);
                if (!cursor.decoder->next(k, cursor.records.data(), error))
                {
                    // After a failure the decoder's position is unknown, so the next read on this
                    // thread must build a new one.
                    cursor.decoder.reset();
                    cursor.stream = 0;
                    return false;
                }
                cursor.next += k;
                // `done` stays as it was, so the loop comes back to the same point with the
                // decoder further on.
                if (skip) continue;
                // The null stands for the mapping: these records do not lie plain in it, so there
                // is no byte offset to name.
                if (!checkLasRecords(_fileName, _block, cursor.records.data(), point, k, nullptr, error)) return false;
                convert(cursor.records.data(), k, out, attributes, survey, done);
                done += k;
            }
            return true;
        }
        std::uint64_t _id = 0;
};

// ---------------------------------------------------------------------------
// Inputs read whole. One stays in memory while no reader holds it; another
// is loaded only once no other is held, so that passes over many such
// inputs on many threads keep one in memory at a time. Of those waited for,
// the first opened is loaded first: a pass's ranges run in input order, and
// the range across the end of one input and the start of the next finds the
// next one loaded after it. A thread that holds one already loads at once:
// it would wait for itself.

class WholeStream;

// Guards the g_whole variables and the changing state of every WholeStream together, because
// loading one stream takes the points away from others.
std::mutex g_wholeLock;
std::condition_variable g_wholeChanged;
/// Whole streams with a holder (or being loaded), and those in memory.
unsigned int g_wholeHeld = 0, g_wholeInMemory = 0;
/// In memory without a holder: dropped before another is loaded.
std::vector<const WholeStream*> g_wholeIdle;
/// The order in which the streams were opened, of those waited for.
std::multiset<std::uint64_t> g_wholeWaited;
std::uint64_t g_wholeOpened = 0;
// Holds this thread has over all whole streams; above 0 it may load without waiting.
thread_local unsigned int t_wholeHolds = 0;

/// What tells one state of a file from another without reading it.
struct FileSignature
{
    dev_t device = 0;
    ino_t inode = 0;
    // No file has this size, so a signature never taken matches no file.
    off_t size = -1;
    timespec modified{};

    bool take(const std::string& fileName)
    {
        struct stat st;
        if (::stat(fileName.c_str(), &st) != 0) return false;
        device = st.st_dev;
        inode = st.st_ino;
        size = st.st_size;
        modified = st.st_mtim;
        return true;
    }

    // Device and inode tell a file replaced under the same name; the nanoseconds tell a rewrite of
    // equal size within the same second.
    bool operator==(const FileSignature& o) const
    {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec;
    }
};

// Its points are held, idle in memory, or dropped, in which case `_vertices` is null and the next
// hold() loads them again. The count and attributes stay fixed from the first load on, and a
// failed load is final.
class WholeStream : public PointStream
{
    public:
        explicit WholeStream(const std::string& fileName): _fileName(fileName)
        {
            std::lock_guard<std::mutex> lock(g_wholeLock);
            _order = g_wholeOpened++;
        }

        ~WholeStream() override
        {
            // Must happen here: once this destructor is done, the base's would end the cursor
            // without reaching this class's letGo(), and the hold would stay counted for good. It
            // also comes before the lock, which letGo() takes itself.
            rewind();
            std::lock_guard<std::mutex> lock(g_wholeLock);
            g_wholeIdle.erase(std::remove(g_wholeIdle.begin(), g_wholeIdle.end(), this), g_wholeIdle.end());
            if (_vertices) --g_wholeInMemory;
        }

        /// The first read, which sets the count and what the file must stay.
        bool open(std::string& error)
        {
            // Taken before the first load, so that a change during it is noticed. The result needs
            // no check: a failed stat leaves size -1, and the comparison in hold() then fails.
            _signature.take(_fileName);
            if (!hold(error)) return false;
            // The points stay in memory as idle, so a pass that starts before another input is
            // loaded needs no second read.
            letGo();
            return true;
        }

        std::uint64_t size() const override { return _count; }
        bool isWhole() const override { return true; }
        void release(std::uint64_t, std::uint64_t) const override {}
        std::size_t recordBytes() const override { return sizeof(osg::Vec3f); }
        unsigned int attributes() const override { return _attributes; }

        bool read(std::uint64_t first, std::size_t max, std::vector<osg::Vec3d>& out, std::string& error,
                  PointAttributeBlock* attributes, AttributeSurvey*) const override
        {
            // Counts on top of the hold a PointRangeReader already has, so a direct read() works
            // too. While held, the arrays cannot be dropped and are read without the lock.
            if (!hold(error)) return false;
            const osg::Vec3Array& vertices = *_vertices;
            const std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(first, vertices.size()));
            const std::size_t n = std::min(max, vertices.size() - at);
            out.resize(n);
            // Added in double: origin 500000 and offset 0.125 give 500000.125, where a float alone
            // has steps of 1/32.
            for (std::size_t i = 0; i < n; ++i) out[i] = _origin + osg::Vec3d(vertices[at + i]);
            if (attributes)
            {
                const auto copy = [&](const auto* array, auto& to) {
                    // Relies on each attribute array being as long as the vertices.
                    if (array) to.assign(array->begin() + static_cast<std::ptrdiff_t>(at), array->begin() + static_cast<std::ptrdiff_t>(at + n));
                    else to.clear();
                };
                copy(_colours.get(), attributes->colours);
                copy(_intensities.get(), attributes->intensities);
                copy(_classifications.get(), attributes->classifications);
            }
            letGo();
            return true;
        }

    private:
        // Returns at once when the points are in memory, else waits for its turn, makes room and
        // loads. On success the caller owes one letGo(); on failure nothing stays held.
        bool hold(std::string& error) const override
        {
            std::unique_lock<std::mutex> lock(g_wholeLock);
            // The end iterator means this call is not in the waiting list; it enters at most once
            // and must leave on every way out.
            std::multiset<std::uint64_t>::iterator waiting = g_wholeWaited.end();
            const auto stopWaiting = [&]() {
                if (waiting != g_wholeWaited.end()) g_wholeWaited.erase(waiting);
                waiting = g_wholeWaited.end();
            };
            while (true)
            {
                if (!_failure.empty())
                {
                    stopWaiting();
                    error = _failure;
                    return false;
                }
                if (_vertices)
                {
                    stopWaiting();
                    // The first holder takes the stream off the idle list, which protects it from
                    // the next load.
                    if (_holders++ == 0)
                    {
                        ++g_wholeHeld;
                        g_wholeIdle.erase(std::remove(g_wholeIdle.begin(), g_wholeIdle.end(), this), g_wholeIdle.end());
                    }
                    ++t_wholeHolds;
                    return true;
                }
                // With orders 2 and 5 waiting and nothing held, stream 5 sees 2 in front and waits
                // on, while stream 2 goes ahead. Equality lets a stream pass its own entry. A
                // stream being loaded by another thread is waited for in either case.
                if (!_loading && (t_wholeHolds > 0 || (g_wholeHeld == 0 && (g_wholeWaited.empty() || *g_wholeWaited.begin() >= _order))))
                    break;
                // Several threads may wait for the same stream, hence a multiset with one entry
                // for each of them.
                if (waiting == g_wholeWaited.end()) waiting = g_wholeWaited.insert(_order);
                g_wholeChanged.wait(lock);
            }
            stopWaiting();
            // Room first: the idle ones go before this one comes in.
            std::vector<osg::ref_ptr<osg::Vec3Array>> dropped;
            for (const WholeStream* idle : g_wholeIdle)
            {
                // Takes over the reference, so that the vertex array is freed after the lock is
                // released and not under it.
                dropped.push_back(idle->_vertices);
                idle->_vertices = nullptr;
                idle->_colours = nullptr;
                idle->_intensities = nullptr;
                idle->_classifications = nullptr;
                --g_wholeInMemory;
            }
            g_wholeIdle.clear();
            // Set before unlocking: threads wanting this stream then wait for the load, and the
            // raised held count keeps threads that hold nothing from starting another.
            _loading = true;
            ++_holders;
            ++g_wholeHeld;
            ++t_wholeHolds;
            lock.unlock();
            // Frees the old points before the new ones are read, so that both are not in memory
            // together.
            dropped.clear();
            // Loads run on whichever thread comes: what one frees stays in
            // that thread's heap unless given back.
            ::malloc_trim(0);

            std::string failure;
            PointSetResult r = readPointSet(_fileName);
            if (!r.ok()) failure = r.error;
            else
            {
                // Taken after reading, so a change made during the load shows as well.
                FileSignature now;
                // Read again, it must be the same file with the same points.
                if (!now.take(_fileName) || !(now == _signature) || (_loaded && r.vertices->size() != _count))
                    failure = MappedFile::changedMessage(_fileName);
            }

            const unsigned int found = (r.colours ? STREAM_COLOUR : 0u) | (r.intensities ? STREAM_INTENSITY : 0u) |
                                       (r.classifications ? STREAM_CLASSIFICATION : 0u);
            // A reload must bring the same attributes, as callers may already rely on what
            // attributes() told them.
            if (failure.empty() && _loaded && found != _attributes) failure = MappedFile::changedMessage(_fileName);

            lock.lock();
            _loading = false;
            if (failure.empty())
            {
                _vertices = r.vertices;
                _colours = r.colours;
                _intensities = r.intensities;
                _classifications = r.classifications;
                _origin = r.origin;
                if (!_loaded)
                {
                    // In open(), before any other thread sees them.
                    _count = r.vertices->size();
                    _attributes = found;
                }
                // Stays true when the points are dropped: it marks the count and attributes as
                // fixed, not the points as present.
                _loaded = true;
                ++g_wholeInMemory;
            }
            else _failure = failure;
            // Threads waiting for this stream now find either its points or its failure.
            g_wholeChanged.notify_all();
            lock.unlock();
            if (!failure.empty())
            {
                // Undoes the hold counted before the load; the lock had to be released first,
                // since letGo() takes it.
                letGo();
                error = failure;
                return false;
            }
            return true;
        }

        void letGo() const override
        {
            std::lock_guard<std::mutex> lock(g_wholeLock);
            if (t_wholeHolds) --t_wholeHolds;   // a cursor may end on another thread than it began
            if (--_holders > 0) return;
            --g_wholeHeld;
            // After a failed load there are no points, and the stream does not become idle.
            if (_vertices) g_wholeIdle.push_back(this);
            // Wakes all waiters, because only the one with the lowest order may go on and a single
            // wake could reach another.
            g_wholeChanged.notify_all();
        }

        std::string _fileName;
        FileSignature _signature;
        mutable std::uint64_t _count = 0;
        mutable unsigned int _attributes = 0;
        // The rest changes under g_wholeLock only.
        mutable bool _loaded = false;
        mutable osg::ref_ptr<osg::Vec3Array> _vertices;
        mutable osg::ref_ptr<osg::Vec4ubArray> _colours;
        mutable osg::ref_ptr<osg::UShortArray> _intensities;
        mutable osg::ref_ptr<osg::UByteArray> _classifications;
        /// The reader's offsets are from this point (georeferenced files keep their precision).
        mutable osg::Vec3d _origin;
        mutable unsigned int _holders = 0;
        mutable bool _loading = false;
        // Never cleared once set: each later hold() returns the same error.
        mutable std::string _failure;
        std::uint64_t _order = 0;
};

} // namespace

std::unique_ptr<PointStream> PointStream::open(const std::string& fileName, std::string& error)
{
    if (osgDB::getLowerCaseFileExtension(fileName) == "ply")
    {
        std::unique_ptr<PlyStream> ply(new PlyStream);
        if (ply->open(fileName, error)) return std::unique_ptr<PointStream>(std::move(ply));
        // An empty error lets a valid PLY that cannot be streamed go on to the whole reader below.
        if (!error.empty()) return nullptr;
    }
    const std::string ext = osgDB::getLowerCaseFileExtension(fileName);
    if (ext == "las" || ext == "laz")
    {
        std::unique_ptr<LasStream> las(new LasStream);
        // Unlike PLY, there is no second way: a failure here is final.
        if (!las->open(fileName, error)) return nullptr;
        return std::unique_ptr<PointStream>(std::move(las));
    }
    std::unique_ptr<WholeStream> whole(new WholeStream(fileName));
    if (!whole->open(error)) return nullptr;
    return std::unique_ptr<PointStream>(std::move(whole));
}

unsigned int PointStream::wholeInputsInMemory()
{
    std::lock_guard<std::mutex> lock(g_wholeLock);
    return g_wholeInMemory;
}

// Defined here, where PointRangeReader is complete, as deleting the cursor requires.
PointStream::~PointStream() {}



void PointStream::rewind()
{
    // The reader's destructor only ends its hold, so the pages it has passed are given back here
    // first.
    if (_cursor) _cursor->releaseRead();
    _cursor.reset();
}

bool PointStream::next(std::vector<osg::Vec3d>& out, std::size_t max, std::string& error)
{
    if (!_cursor) _cursor.reset(new PointRangeReader(*this, 0, size()));
    return _cursor->next(out, max, error);
}

// Holds nothing yet; the first next() does that. The release distance is RELEASE_BYTES in points,
// 123361 for records of 34 bytes, and the two max calls keep the divisor and the result at 1 or
// more.
PointRangeReader::PointRangeReader(const PointStream& stream, std::uint64_t first, std::uint64_t end):
    _stream(stream),
    _next(first),
    _released(first),
    _end(std::min(end, stream.size())),
    _releasePoints(std::max<std::uint64_t>(1, RELEASE_BYTES / std::max<std::size_t>(1, stream.recordBytes())))
{
}

PointRangeReader::~PointRangeReader()
{
    // Ends the hold of a reader dropped before its end, which would otherwise keep other threads
    // waiting.
    if (_holding) _stream.letGo();
}

// `max` must be above 0, or the empty block would look like the end. After a failed read the
// position stays and the hold lasts until the reader is destroyed.
bool PointRangeReader::next(std::vector<osg::Vec3d>& out, std::size_t max, std::string& error, PointAttributeBlock* attributes,
                            AttributeSurvey* survey)
{
    if (_next >= _end)
    {
        out.clear();
        // Let go at the end, not at destruction, so another input can load while this reader still
        // exists.
        if (_holding) _stream.letGo();
        _holding = false;
        return true;
    }
    // Held once across all blocks; otherwise the input could be dropped and loaded again between
    // two of them.
    if (!_holding && !_stream.hold(error)) return false;
    _holding = true;
    if (!_stream.read(_next, static_cast<std::size_t>(std::min<std::uint64_t>(max, _end - _next)), out, error, attributes, survey))
        return false;
    _next += out.size();
    // Points passed since the last release stay resident until the next one or a call of
    // releaseRead().
    if (_next - _released >= _releasePoints) releaseRead();
    return true;
}

} // namespace yarlo_tool
