/*
 * Turns a binary stream into a FlatTree and, when asked, into linked clusters. The header, the
 * section table and the section bytes are read in that order, and each stage relies on limits the
 * one before it has checked, so sizes are bounded before memory is taken for them. The records are
 * then decoded against the index and vertex arrays, and the attributes come last. A stage that
 * refuses the input sets a one-line error and returns false, which ends the read. The input is
 * read strictly forwards, without seeking.
 */
#include "ClusterBinary.h"

#include "BoxRule.h"
#include "ClusterBinaryFormat.h"
#include "FlatTree.h"
#include "PointAttributeFields.h"
#include "TreeChecks.h"
#include "TreeStatisticsCount.h"

#include <osg/Notify>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>
#include <sstream>
#include <vector>

using namespace yarlo::multiresolution;
using namespace yarlo::multiresolution::binary;

// ---------------------------------------------------------------------------
// Reading

namespace
{
    /// The bytes an attribute section must hold for `vertexCount` vertices;
    /// 0 for the coordinate system, whose records say their own size.
    std::uint64_t attributeSectionSize(std::uint32_t type, std::uint64_t vertexCount)
    {
        // readTable() calls this before it has checked the vertex count, so the products may wrap
        // for an absurd count. That count is refused later in the same function, where anything
        // above 32 bits fails.
        switch (type)
        {
            case ORIGIN: return 24;
            case COLOURS: return 3 * vertexCount;
            case LAS_GRID: return 48;
            case COORDINATE_SYSTEM: return 0;
            default: return detail::numberSectionBytes(type) * vertexCount;
        }
    }

    /// An array of numbers from their little-endian bytes.
    template<class A>
    void setNumbers(PointAttributes& attributes, void (PointAttributes::*set)(A*), const std::vector<unsigned char>& b)
    {
        typedef typename A::value_type T;
        // The element count comes from the section's size, so an empty section gives an empty
        // array and b is never indexed.
        osg::ref_ptr<A> array = new A(static_cast<unsigned int>(b.size() / sizeof(T)));
        for (size_t i = 0; i < array->size(); ++i) (*array)[i] = detail::getNumber<T>(&b[sizeof(T) * i]);
        (attributes.*set)(array.get());
    }

    /// Gives the tree the attributes its sections held; false, with `what`
    /// set, for an origin or grid that is not finite or records that do not
    /// fill their section.
    bool decodeAttributes(osg::ref_ptr<PointAttributes>& result,
                          const std::vector<std::pair<std::uint32_t, std::vector<unsigned char> > >& sections, const char*& what)
    {
        // The result is cleared first and assigned only at the end, so a refusal leaves null and
        // not a half-filled object. A file without attribute sections also gives null, but counts
        // as success.
        result = 0;
        if (sections.empty()) return true;
        osg::ref_ptr<PointAttributes> attributes = new PointAttributes;
        for (const std::pair<std::uint32_t, std::vector<unsigned char> >& s : sections)
        {
            const std::vector<unsigned char>& b = s.second;
            if (s.first == ORIGIN)
            {
                osg::Vec3d origin;
                // readTable() accepted this section only with exactly 24 bytes, so the offsets 0,
                // 8 and 16 are in range. The LAS grid below relies on its 48 bytes in the same
                // way.
                for (int a = 0; a < 3; ++a) origin[a] = detail::getNumber<double>(&b[8 * a]);
                // Set before the test, so `what` may hold this text after a success too; it means
                // something only when the function returns false.
                what = "the origin is not a finite point";
                if (!std::isfinite(origin.x()) || !std::isfinite(origin.y()) || !std::isfinite(origin.z())) return false;
                attributes->setOrigin(origin);
            }
            else if (s.first == COLOURS)
            {
                osg::ref_ptr<osg::Vec4ubArray> colours = new osg::Vec4ubArray(static_cast<unsigned int>(b.size() / 3));
                // The file stores no alpha, so it is filled in as 255. Six bytes give two colours,
                // the second from bytes 3 to 5.
                for (size_t i = 0; i < colours->size(); ++i) (*colours)[i].set(b[3 * i], b[3 * i + 1], b[3 * i + 2], 255);
                attributes->setColours(colours.get());
            }
            else if (s.first == LAS_GRID)
            {
                double grid[6];
                for (int k = 0; k < 6; ++k) grid[k] = detail::getNumber<double>(&b[8 * k]);
                what = "the LAS grid has a scale of zero or a value that is not finite";
                if (!detail::gridFinite(grid)) return false;
                attributes->setLasGrid(osg::Vec3d(grid[0], grid[1], grid[2]), osg::Vec3d(grid[3], grid[4], grid[5]));
            }
            else if (s.first == COORDINATE_SYSTEM)
            {
                PointAttributes::CoordinateSystem records;
                what = "the coordinate system records do not fill their section";
                // This section's size was not compared with the vertex count and may be zero,
                // hence data() instead of the address of a first element.
                if (!detail::decodeCoordinateSystem(b.data(), b.size(), records)) return false;
                attributes->setCoordinateSystem(records);
            }
            else
                detail::forEachNumberArray(*attributes, [&](std::uint32_t type, const char*, int, auto, auto set) {
                    // The setter's parameter type tells setNumbers() which array class to make and
                    // so how wide an element is. Types that don't match the section are passed
                    // over.
                    if (type == s.first) setNumbers(*attributes, set, b);
                });
        }
        result = attributes;
        return true;
    }

    // One entry of the section table. The fields take the first 28 of an entry's 32 bytes; the
    // last four are not looked at, though the header's checksum covers them.
    struct Section
    {
        std::uint32_t type;
        std::uint32_t flags;
        std::uint64_t offset;
        std::uint64_t size;
        std::uint32_t crc;
    };

    /// Sequential reading of the input with the position it reached.
    class Input
    {
        public:
            // Works on the stream's buffer directly, so the stream's own state flags are not
            // changed by a short read. The buffer is borrowed and must outlive this object; a null
            // one acts like an input that has ended.
            Input(std::istream& in, size_t inputBytes): _sb(in.rdbuf()), _known(inputBytes), _position(0) {}

            /// Reads exactly `size` bytes; false when the input ends first (or fails).
            bool get(void* data, size_t size)
            {
                char* p = static_cast<char*>(data);
                while (size > 0)
                {
                    // One request is capped at 1 GiB because streamsize is signed and may not hold
                    // a large size_t. The loop asks again until all bytes have come.
                    const std::streamsize n = std::streamsize(std::min<size_t>(size, size_t(1) << 30));
                    std::streamsize got = 0;
                    try
                    {
                        got = _sb ? _sb->sgetn(p, n) : 0;
                    }
                    catch (...)
                    {
                        got = 0;
                    }
                    if (got <= 0) return false;
                    // Counts partial reads as well, so after a failure the position is the byte
                    // where the input stopped, which truncated() reports.
                    _position += size_t(got);
                    p += got;
                    size -= size_t(got);
                }
                return true;
            }

            /// Reads `count` elements into `v`, growing it as the bytes arrive
            /// when the input's size is unknown, so that a lying count costs no
            /// more memory than the input holds.
            template<class Vector>
            bool getInto(Vector& v, size_t count)
            {
                typedef typename Vector::value_type T;
                // With a known size the whole array can be made at once: readHeader() has checked
                // the announced file size against it, and readTable() each section against the
                // file size.
                if (_known > 0)
                {
                    v.resize(count);
                    return count == 0 || get(&v[0], count * sizeof(T));
                }
                // One step is about 1 MiB, and from then on the array at most doubles per round.
                // For 4-byte elements the step is 262145, so `have` goes 262145, 524290, 1048580.
                // Storage is thus requested only in proportion to bytes that have already arrived,
                // plus one step.
                const size_t step = (size_t(1) << 20) / sizeof(T) + 1;
                size_t have = 0;
                while (have < count)
                {
                    const size_t n = std::min(count - have, std::max(step, have));
                    v.resize(have + n);
                    if (!get(&v[have], n * sizeof(T))) return false;
                    have += n;
                }
                return true;
            }

            size_t position() const { return _position; }

            size_t known() const { return _known; }

        private:
            std::streambuf* _sb;
            size_t _known;
            size_t _position;
    };

    // A `fileSize` of 0 leaves the total out of the message. The header stage passes 0, since the
    // announced size has not been checked by then.
    std::string truncated(size_t position, std::uint64_t fileSize, const char* where)
    {
        std::ostringstream message;
        message << "Binary cluster file is truncated: it ends at byte " << position << " inside the " << where;
        if (fileSize > 0) message << ", of " << fileSize << " bytes";
        return message.str();
    }

    // The text is copied into the result, so callers may pass the c_str() of a temporary string.
    std::string damaged(const char* what)
    {
        return std::string("Binary cluster file is damaged: ") + what;
    }

    /// Decodes unsigned LEB128; false when it runs past `end` or beyond 64 bits.
    /// A number of more than one byte, or none at the end.
    __attribute__((noinline)) bool getLongVarint(const unsigned char*& p, const unsigned char* end, std::uint64_t& value)
    {
        // Seven bits per byte, lowest group first, with the top bit set while more bytes follow.
        // The bytes 0xAC 0x02 give 44 + (2 << 7) = 300.
        value = 0;
        for (unsigned int shift = 0; shift < 64; shift += 7)
        {
            if (p == end) return false;
            const unsigned char byte = *p++;
            // The tenth byte lands at bit 63, where a single bit is left. A value above 1 would
            // lose bits or, with its top bit set, ask for an eleventh byte.
            if (shift == 63 && byte > 1) return false;
            value |= std::uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return true;
        }
        return false;
    }

    inline bool getVarint(const unsigned char*& p, const unsigned char* end, std::uint64_t& value)
    {
        // Most numbers of a tree take one byte.
        if (p != end && *p < 0x80)
        {
            // A byte below 0x80 is its own value. An empty range goes to the long form as well,
            // which returns false for it.
            value = *p++;
            return true;
        }
        return getLongVarint(p, end, value);
    }

    /// Decodes the tree from its records into `flat`, which holds the index
    /// array already; true when it holds the whole tree.
    bool decode(const std::vector<unsigned char>& records, const osg::Vec3Array* vertices, std::uint64_t clusterCount,
                bool shared, detail::FlatTree& flat, std::string& error)
    {
        // A record starts with a number whose low bit tells its kind. Odd means a reference to
        // cluster head >> 1; even means a new cluster with head >> 1 children, followed by its
        // index count. The bytes 4 0, 0 2, 0 1 are a top with two children and no indices, then a
        // leaf with two indices and a leaf with one. On failure `flat` may be partly filled, and
        // readFlat() clears it.
        const unsigned char* p = records.data();
        const unsigned char* const end = p + records.size();
        const size_t vertexCount = vertices ? vertices->size() : 0;
        const std::vector<unsigned int>& indices = flat.indices();
        // Records hold index counts but no positions: clusters take consecutive runs of the index
        // array in pre-order. It never passes indices.size(), which the subtraction in the count
        // check relies on.
        size_t nextIndex = 0;
        // The pre-order number the next stored cluster gets. References take no number, so in a
        // file that has them it can fall behind the count of records.
        std::uint64_t number = 0;
        // Room for every record is vouched for by the cluster section's size.
        flat.reserve(size_t(clusterCount), 0);

        /// An open cluster: its children still to come, its number.
        struct Frame
        {
            std::uint64_t remaining;
            std::uint64_t number;
        };
        // Only clusters with children are pushed, so `remaining` starts at 1 or more. The stack
        // lives on the heap, so a deep tree uses no call stack.
        std::vector<Frame> stack;
        const unsigned char* record = p;
        // Returns false so that a check can report and leave decode() in one statement. `record`
        // is set before a record's first byte is read, so the message names where the record
        // starts and not where decoding stopped.
        auto fail = [&](const std::string& what) {
            std::ostringstream message;
            message << "Binary cluster file is damaged: cluster record " << number << " (byte " << (record - records.data())
                    << " of the cluster section) " << what;
            error = message.str();
            return false;
        };
        // For totals that disagree once the tree is complete, when no single record is to blame.
        auto failWhole = [&](std::uint64_t have, const char* what, std::uint64_t announced, const char* where) {
            std::ostringstream message;
            message << "Binary cluster file is damaged: the tree " << what << " " << have << " " << where << " " << announced;
            error = message.str();
            return false;
        };

        while (true)
        {
            std::uint64_t head;
            record = p;
            if (p == end) return fail("is missing: the section ends inside the tree");
            if (!getVarint(p, end, head)) return fail("holds a malformed number");
            if (head & 1)
            {
                const std::uint64_t target = head >> 1;
                if (!shared) return fail("refers to an earlier cluster in a file that declares none");
                if (stack.empty()) return fail("is the top and refers to another cluster");
                if (target >= number) return fail("refers to a cluster not stored yet");
                // The open clusters are the stack, in increasing pre-order.
                const std::vector<Frame>::const_iterator open = std::lower_bound(stack.begin(), stack.end(), target,
                    [](const Frame& f, std::uint64_t n) { return f.number < n; });
                // A link to an open cluster would close a cycle. With clusters 0, 3 and 7 open,
                // target 3 is found and refused, while target 5 lands on 7, does not match, and so
                // names a cluster already complete.
                if (open != stack.end() && open->number == target) return fail("refers to its own ancestor");
                if (!flat.addReference(target)) return fail("makes the tree too large for this reader");
            }
            else
            {
                const std::uint64_t children = head >> 1;
                std::uint64_t count;
                if (!getVarint(p, end, count)) return fail("holds a malformed number");
                if (number >= clusterCount) return fail("is one more than the header's cluster count");
                // Written as a subtraction because nextIndex + count could wrap for a huge count.
                if (count > indices.size() - nextIndex) return fail("lists more indices than the index section has left");
                // Each child takes at least one byte.
                if (children > std::uint64_t(end - p)) return fail("claims more children than the section could hold");
                const unsigned int* first = indices.data() + nextIndex;
                // Without a vertex array any index is accepted. A vertex section of zero vertices
                // is different: it gives an empty array, so every listed index is refused.
                for (size_t i = 0; vertices && i < size_t(count); ++i)
                {
                    if (first[i] >= vertexCount)
                    {
                        std::ostringstream what;
                        what << "lists vertex index " << first[i] << ", but the tree has " << vertexCount << " vertices";
                        return fail(what.str());
                    }
                }
                // Without references a node's place is its number, and this
                // stack holds the open nodes: the tree is filled directly.
                if (shared ? !flat.addNodeOver(children, size_t(count)) : flat.size() >= detail::FlatTree::MAX_NODES)
                    return fail("makes the tree too large for this reader");
                if (!shared) flat.pushNodeOver(size_t(count));
                // Advanced only after the whole run has been checked, so the next cluster's run
                // starts right behind this one.
                nextIndex += size_t(count);
                if (children > 0)
                {
                    // The frame keeps this cluster's own number, and `number` moves on to its
                    // first child, which the next round reads.
                    stack.push_back(Frame{children, number++});
                    continue;
                }
                ++number;
            }
            // A cluster is complete: so is every parent it completes.
            while (true)
            {
                if (stack.empty())
                {
                    // The tree ends when the top is complete, and then all three totals must match
                    // exactly. Leftover bytes, too few clusters and unused indices are each
                    // refused; too many clusters were already caught at their record.
                    if (p != end) return failWhole(std::uint64_t(p - records.data()), "ends at byte", records.size(), "of the cluster section's");
                    if (number != clusterCount) return failWhole(number, "has", clusterCount, "clusters, the header announces");
                    if (nextIndex != indices.size()) return failWhole(nextIndex, "uses", indices.size(), "of the indices, the index section holds");
                    return true;
                }
                // A finished child, stored or referred to, counts its parent down. While more
                // children are due, the next record is read; at zero the parent is complete too
                // and the loop goes on to its own parent.
                if (--stack.back().remaining > 0) break;
                // The end is the place after the parent's last descendant. In the three-cluster
                // example above, the top gets end 3 once its second leaf is done. With references,
                // the child count went to addNodeOver() instead.
                if (!shared) flat.setEnd(std::uint32_t(stack.back().number), std::uint32_t(flat.size()));
                stack.pop_back();
            }
        }
    }
}

namespace
{
    /// The header as read and checked: its fields, and its bytes with the
    /// section table after them.
    struct Header
    {
        // Kept after the header is checked because readTable() takes the entries from here,
        // starting at `headerSize`. Its checksum field is zero by then.
        std::vector<unsigned char> bytes;
        std::uint32_t headerSize = 0;
        std::uint32_t sectionCount = 0;
        std::uint32_t flags = 0;
        std::uint64_t fileSize = 0;
        std::uint64_t vertexCount = 0;
        std::uint64_t clusterCount = 0;
        std::uint64_t indexCount = 0;
    };

    /// The section table, each section checked against the file and the
    /// header's counts; `found` points at the vertex, index and cluster
    /// sections within `sections` (null for none).
    struct Table
    {
        std::vector<Section> sections;
        // Indexed by section type, 1 to 3. The pointers refer to elements of `sections`, so that
        // vector must not grow once they are set, and copying is deleted because a copy would
        // point into the other table.
        const Section* found[4] = {0, 0, 0, 0};
        Table() {}
        Table(const Table&) = delete;
        Table& operator=(const Table&) = delete;
    };

    /// What the sections hold, read and checksummed.
    struct Contents
    {
        // Null when the file has no vertex section, and empty when it has one with no vertices;
        // decode() treats the two differently.
        osg::ref_ptr<osg::Vec3Array> vertices;
        std::vector<std::uint32_t> indices;
        std::vector<unsigned char> records;
        std::vector<std::pair<std::uint32_t, std::vector<unsigned char> > > attributeSections;
    };

    /// The magic number, the version and the checksummed header with its table.
    bool readHeader(Input& input, Header& h, std::string& error)
    {
        h.bytes.assign(HEADER_SIZE, 0);
        if (!input.get(&h.bytes[0], sizeof(MAGIC)) || std::memcmp(&h.bytes[0], MAGIC, sizeof(MAGIC)) != 0)
        {
            // An input that ends within the magic number, such as three matching bytes, is called
            // truncated. An empty one, or one with other bytes, is called no binary cluster file.
            const size_t got = std::min(input.position(), sizeof(MAGIC));
            if (got > 0 && got < sizeof(MAGIC) && std::memcmp(&h.bytes[0], MAGIC, got) == 0)
                error = truncated(input.position(), 0, "header");
            else
                error = "Not a binary cluster file: the magic number is missing";
            return false;
        }
        if (!input.get(&h.bytes[sizeof(MAGIC)], HEADER_SIZE - sizeof(MAGIC)))
        {
            error = truncated(input.position(), 0, "header");
            return false;
        }
        // Checked before the checksum, so a file of another version is reported as that and not as
        // damaged.
        const std::uint32_t version = getU32(&h.bytes[8]);
        if (version != VERSION)
        {
            std::ostringstream message;
            message << "Binary cluster file of format version " << version << ": this library reads version " << VERSION;
            error = message.str();
            return false;
        }
        h.headerSize = getU32(&h.bytes[12]);
        h.sectionCount = getU32(&h.bytes[20]);
        // Bounded before the header's rest and the table are read; the checksum
        // then vouches for what they say.
        if (h.headerSize < HEADER_SIZE || h.headerSize > 4096 || h.headerSize % SECTION_ALIGNMENT != 0 || h.sectionCount > MAX_SECTIONS)
        {
            error = damaged("the header fails its checksum");
            return false;
        }
        // At most 4096 + 64 * 32 = 6144 bytes, given the bounds just checked. A header longer than
        // 64 bytes is accepted: its further bytes count in the checksum but are not interpreted.
        h.bytes.resize(h.headerSize + size_t(h.sectionCount) * ENTRY_SIZE);
        if (!input.get(&h.bytes[HEADER_SIZE], h.bytes.size() - HEADER_SIZE))
        {
            error = truncated(input.position(), 0, "header");
            return false;
        }
        const std::uint32_t storedCrc = getU32(&h.bytes[HEADER_CRC_OFFSET]);
        // The stored sum has to be taken out first, because the checksum is computed over the
        // header and table with this field zero.
        putU32(&h.bytes[HEADER_CRC_OFFSET], 0);
        if (crc32(0, h.bytes.data(), h.bytes.size()) != storedCrc)
        {
            error = damaged("the header fails its checksum");
            return false;
        }

        h.flags = getU32(&h.bytes[16]);
        h.fileSize = getU64(&h.bytes[24]);
        h.vertexCount = getU64(&h.bytes[32]);
        h.clusterCount = getU64(&h.bytes[40]);
        h.indexCount = getU64(&h.bytes[48]);
        // Flags of 5 leave 4 after the known bit is masked off, and the message names 0x4. Unknown
        // flags are refused, since they may change what the records mean.
        if (h.flags & ~KNOWN_FLAGS)
        {
            std::ostringstream message;
            message << "Binary cluster file needs a newer reader: it sets header flags 0x" << std::hex << (h.flags & ~KNOWN_FLAGS);
            error = message.str();
            return false;
        }
        // The upper limit lets later code cast offsets and sizes within the file to size_t without
        // losing bits.
        if (h.fileSize < h.bytes.size() || h.fileSize > std::uint64_t(std::numeric_limits<size_t>::max()))
        {
            error = damaged("the header announces an impossible file size");
            return false;
        }
        // Only a shorter input is refused. A longer one is fine, since other data may follow the
        // tree, and an unknown size is left for the reads to find out.
        if (input.known() > 0 && input.known() < h.fileSize)
        {
            std::ostringstream message;
            message << "Binary cluster file is truncated: it holds " << input.known() << " of the " << h.fileSize
                    << " bytes its header announces";
            error = message.str();
            return false;
        }
        return true;
    }

    /// The sections back to back in table order, each at the next aligned
    /// offset, the last one ending the file. Every size is checked against
    /// the file size and the header's counts before anything is read.
    bool readTable(const Header& h, Table& t, std::string& error)
    {
        bool haveAttribute[LAST_ATTRIBUTE - ORIGIN + 1] = {};
        // Where the next section must start. With three entries the header and table take 64 + 96
        // = 160 bytes, so the first starts at 160; if it holds 20 bytes it ends at 180 and the
        // next starts at 184.
        size_t expected = alignUp(h.bytes.size());
        for (std::uint32_t i = 0; i < h.sectionCount; ++i)
        {
            const unsigned char* entry = &h.bytes[h.headerSize + size_t(i) * ENTRY_SIZE];
            // All entries are added before the loop below takes pointers to them, since growing
            // the vector could move them.
            t.sections.push_back(Section{getU32(entry), getU32(entry + 4), getU64(entry + 8), getU64(entry + 16), getU32(entry + 24)});
        }
        for (const Section& s : t.sections)
        {
            const bool known = s.type == VERTICES || s.type == INDICES || s.type == CLUSTERS;
            if (!known && (s.flags & SECTION_REQUIRED))
            {
                std::ostringstream message;
                message << "Binary cluster file needs a newer reader: it holds a required section of type " << s.type;
                error = message.str();
                return false;
            }
            if (known && t.found[s.type])
            {
                error = damaged((std::string("the section table lists the ") + sectionName(s.type) + " twice").c_str());
                return false;
            }
            if (known) t.found[s.type] = &s;
            if (s.type >= ORIGIN && s.type <= LAST_ATTRIBUTE)
            {
                if (haveAttribute[s.type - ORIGIN])
                {
                    error = damaged((std::string("the section table lists the ") + sectionName(s.type) + " twice").c_str());
                    return false;
                }
                haveAttribute[s.type - ORIGIN] = true;
                // The coordinate system has no fixed size, so its records are checked when they
                // are decoded.
                if (s.type != COORDINATE_SYSTEM && s.size != attributeSectionSize(s.type, h.vertexCount))
                {
                    error = damaged((std::string("the ") + sectionName(s.type) + " does not hold one entry per vertex").c_str());
                    return false;
                }
            }
            // Comparing with what is left of the file avoids a sum that could wrap. The min()
            // keeps the subtraction at zero or above for an offset past the end.
            if (s.offset != expected || s.size > h.fileSize - std::min<std::uint64_t>(s.offset, h.fileSize))
            {
                error = damaged((std::string("the section table misplaces the ") + sectionName(s.type)).c_str());
                return false;
            }
            expected = alignUp(size_t(s.offset + s.size));
            // No padding follows the last section: if it ends at byte 180, the file size must be
            // 180 and not 184.
            if (&s == &t.sections.back() && s.offset + s.size != h.fileSize)
            {
                error = damaged("the sections do not end where the header says the file ends");
                return false;
            }
        }
        if (!t.found[CLUSTERS])
        {
            error = damaged("it has no cluster section");
            return false;
        }
        // A missing vertex or index section counts as zero bytes, so the header must then announce
        // zero of them.
        const std::uint64_t vertexBytes = t.found[VERTICES] ? t.found[VERTICES]->size : 0;
        const std::uint64_t indexBytes = t.found[INDICES] ? t.found[INDICES]->size : 0;
        // A vertex takes 12 bytes, so 36 bytes must go with a count of 3. Counts above 32 bits are
        // refused because indices are 32-bit words.
        if (vertexBytes % VERTEX_BYTES != 0 || vertexBytes / VERTEX_BYTES != h.vertexCount ||
            h.vertexCount > std::numeric_limits<std::uint32_t>::max())
        {
            error = damaged("the vertex count does not match the vertex section");
            return false;
        }
        if (indexBytes % 4 != 0 || indexBytes / 4 != h.indexCount)
        {
            error = damaged("the index count does not match the index section");
            return false;
        }
        // A record takes at least 2 bytes, so a section of 7 bytes can hold 3 clusters at most.
        // This bounds the room decode() reserves. Zero is refused because a tree has at least its
        // top.
        if (h.clusterCount == 0 || h.clusterCount > t.found[CLUSTERS]->size / MIN_RECORD_BYTES)
        {
            error = damaged("the cluster count does not fit the cluster section");
            return false;
        }
        return true;
    }

    /// Every section's bytes, checked against its checksum; sections this
    /// reader does not know are checked and dropped.
    bool readSections(Input& input, const Header& h, const Table& t, Contents& c, std::string& error)
    {
        if (t.found[VERTICES]) c.vertices = new osg::Vec3Array;
        for (const Section& s : t.sections)
        {
            const char* where = sectionName(s.type);
            // Reads up to the section's aligned offset byte by byte, which works for inputs that
            // cannot seek. Non-zero padding is refused because no checksum covers it.
            while (input.position() < s.offset)
            {
                unsigned char zero;
                if (!input.get(&zero, 1))
                {
                    error = truncated(input.position(), h.fileSize, where);
                    return false;
                }
                if (zero != 0)
                {
                    error = damaged("the padding between sections is not zero");
                    return false;
                }
            }
            bool complete = true;
            // Zero is also the CRC of no bytes, so an empty vertex section can skip the call, and
            // front() with it, and still be compared below.
            std::uint32_t crc = 0;
            if (&s == t.found[VERTICES])
            {
                complete = input.getInto(*c.vertices, size_t(h.vertexCount));
                if (complete && h.vertexCount > 0) crc = crc32(0, &c.vertices->front(), size_t(s.size));
            }
            else if (&s == t.found[INDICES])
            {
                complete = input.getInto(c.indices, size_t(h.indexCount));
                // The sum is taken over the words as stored, so readFlat() must not swap their
                // bytes before this.
                if (complete) crc = crc32(0, c.indices.data(), size_t(s.size));
            }
            else if (&s == t.found[CLUSTERS])
            {
                complete = input.getInto(c.records, size_t(s.size));
                if (complete) crc = crc32(0, c.records.data(), c.records.size());
            }
            else if (s.type >= ORIGIN && s.type <= LAST_ATTRIBUTE)
            {
                // Sized by the vertex count (the coordinate system by the file's size), which the vertex section's size vouches for.
                c.attributeSections.push_back(std::make_pair(s.type, std::vector<unsigned char>()));
                complete = input.getInto(c.attributeSections.back().second, size_t(s.size));
                if (complete) crc = crc32(0, c.attributeSections.back().second.data(), size_t(s.size));
            }
            else
            {
                // A section this reader does not know: checked, then dropped.
                std::vector<unsigned char> piece(size_t(1) << 16);
                // Read in pieces of 64 KiB with the sum carried from one to the next, so a large
                // unknown section needs no more memory than that.
                for (std::uint64_t left = s.size; complete && left > 0;)
                {
                    const size_t n = size_t(std::min<std::uint64_t>(left, piece.size()));
                    complete = input.get(&piece[0], n);
                    if (complete) crc = crc32(crc, &piece[0], n);
                    left -= n;
                }
            }
            // Tested before the checksum, so that an input that ends early is called truncated and
            // not damaged.
            if (!complete)
            {
                error = truncated(input.position(), h.fileSize, where);
                return false;
            }
            if (crc != s.crc)
            {
                error = damaged((std::string("the ") + where + " fails its checksum").c_str());
                return false;
            }
        }
        return true;
    }
}

bool binary::readFlat(std::istream& in, size_t inputBytes, std::string& error, detail::FlatTree& flat)
{
    Input input(in, inputBytes);
    Header h;
    Table t;
    Contents c;
    // The order matters: readTable() needs the header's checked bytes and counts, and
    // readSections() allocates by the sizes readTable() accepted.
    if (!readHeader(input, h, error) || !readTable(h, t, error) || !readSections(input, h, t, c, error)) return false;
    osg::ref_ptr<osg::Vec3Array>& vertices = c.vertices;
    std::vector<std::uint32_t>& indices = c.indices;
    // The arrays were filled with the file's little-endian bytes as they came. Other hosts swap
    // them here, before the coordinates are tested and the indices compared with the vertex count.
    // The records are decoded byte by byte and need no swap.
    if (!littleEndianHost())
    {
        for (std::uint32_t& i : indices) i = swap32(i);
        if (vertices.valid() && !vertices->empty())
        {
            std::uint32_t* words = reinterpret_cast<std::uint32_t*>(&vertices->front());
            for (size_t i = 0; i < vertices->size() * 3; ++i) words[i] = swap32(words[i]);
        }
    }

    // What the writer refuses to store, as the text readers refuse it.
    const size_t nonFinite = detail::firstNonFiniteVertex(vertices.get());
    // A result equal to the vertex count or above means that all coordinates are finite.
    if (vertices.valid() && nonFinite < vertices->size())
    {
        error = damaged(("vertex " + std::to_string(nonFinite) + " has a coordinate that is not a finite number").c_str());
        return false;
    }

    const bool shared = (h.flags & FLAG_SHARED) != 0;
    flat.clear();
    // Must come before decode(), which reads the index array from `flat`.
    flat.takeIndices(indices);
    if (!decode(c.records, vertices.get(), h.clusterCount, shared, flat, error))
    {
        flat.clear();
        return false;
    }
    // Attached only once the records have proved good; decode() was given the array separately for
    // its range check.
    flat.vertices = vertices;
    const char* what = "";
    if (!decodeAttributes(flat.attributes, c.attributeSections, what))
    {
        flat.clear();
        error = damaged(what);
        return false;
    }
    return true;
}

osg::ref_ptr<Cluster> binary::read(std::istream& in, size_t inputBytes, std::string& error, TreeStatistics* statistics)
{
    // Clusters are made only after the whole input has been accepted, so a refused file never
    // builds any.
    detail::FlatTree flat;
    if (!readFlat(in, inputBytes, error, flat)) return 0;
    // The boxes' lines wait for the whole read, as they would for the top's
    // computeBound() at its end.
    size_t deferred = 0;
    osg::ref_ptr<Cluster> root = flat.makeClusters(true, deferred);
    if (osg::isNotifyEnabled(osg::INFO))
        for (; deferred > 0; --deferred) detail::reportFlat();
    // Only says, for a tree without vertices, that it has none (every box is computed).
    root->computeBound();
    if (statistics)
    {
        // Which of a shared cluster's links counts first (and at what depth)
        // is the walk's rule; files that share none are counted as read.
        if (!flat.countStatistics(*statistics)) *statistics = computeTreeStatistics(*root);
        // Set after both ways of counting, because the fallback assigns the whole structure.
        statistics->valid = true;
    }
    return root;
}
