/* -*-c++-*- libyarlomultiresolution: private to the library */
#ifndef YARLO_MULTIRESOLUTION_CLUSTER_BINARY
#define YARLO_MULTIRESOLUTION_CLUSTER_BINARY 1

#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/TreeStatistics>

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <streambuf>
#include <string>
#include <vector>

namespace yarlo {
namespace multiresolution {

/// The binary encoding of a cluster tree (".clusterb", laid out in
/// docs/cluster-binary.md): a checksummed header and section table, the
/// vertices as little-endian floats, every index list in one array, and the
/// tree as a pre-order array of records. Reading and writing walk the tree
/// with explicit stacks, so any depth works on any stack.
namespace binary {

/// The first byte of the magic number; no cluster text starts with it, so one
/// byte of look-ahead tells the two encodings apart.
const unsigned char MAGIC_FIRST_BYTE = 0x89;

/// CRC-32 (the polynomial of zlib and PNG) of `size` bytes, continuing `crc`
/// (0 to start).
std::uint32_t crc32(std::uint32_t crc, const void* data, size_t size);

/// True when the next byte of `in` is the magic number's first; reads nothing.
bool startsBinary(std::istream& in);

/// Reads one tree from `in`, leaving whatever follows it unread. `inputBytes`
/// is the size of the rest of the input when known, else 0: it bounds every
/// count before anything is reserved; without it, memory grows only with the
/// bytes actually read. Returns null with a one-line `error` when the input is
/// refused. `statistics`, when given, gets the tree's counts (`valid` set) on
/// success and is left alone otherwise.
osg::ref_ptr<Cluster> read(std::istream& in, size_t inputBytes, std::string& error, TreeStatistics* statistics = 0);

/// The index and cluster sections of one tree, a record per cluster in
/// pre-order, whatever the tree is held in: the walk over a `Cluster` tree and
/// a builder's own flat form fill it alike.
class Encoding
{
    public:
        /// Sized for the usual tree over `vertexCount` vertices, one index a
        /// vertex in a binary tree of 2N-1 clusters; another shape grows it.
        explicit Encoding(size_t vertexCount);

        /// One cluster's record: its children's records follow it.
        void addCluster(std::uint64_t numChildren, const unsigned int* indices, size_t numIndices);
        /// A record that refers again to the `number`th cluster stored.
        void addReference(std::uint64_t number);

        std::uint64_t getNumClusters() const { return _clusters; }

    private:
        friend std::string write(const osg::Vec3Array*, const Encoding&, const PointAttributes*, std::streambuf&);

        std::vector<std::uint32_t> _indices;
        std::vector<unsigned char> _records;
        std::uint64_t _clusters;
        bool _shared;
};

/// Writes the tree `encoding` holds over `vertices` (null or empty: none) and
/// with the top's `attributes` (may be null) into `out`. Returns an empty
/// string on success, else the reason, as write() below.
std::string write(const osg::Vec3Array* vertices, const Encoding& encoding, const PointAttributes* attributes,
                  std::streambuf& out);

/// Writes the tree under `root` into `out`. The top's vertex array is written
/// whether or not the top has a parent, so a subtree saved on its own reads
/// back whole; a cluster linked twice is stored once and referred to again.
/// Refuses (returns the reason) a cycle and an index outside an existing vertex
/// array, either of which would make a file that cannot be read, and a top
/// with an origin or point attributes, which the encoding cannot hold yet. Returns an
/// empty string on success; a failed write of `out` returns a non-empty text
/// that the caller may replace with its own account of the failure.
std::string write(const Cluster& root, std::streambuf& out);

} // namespace binary
} // namespace multiresolution
} // namespace yarlo

#endif
