/* -*-c++-*- libyarlomultiresolution, private to the library: the binary encoding of a cluster tree, its reader and writer */
#ifndef YARLO_MULTIRESOLUTION_CLUSTER_BINARY_H
#define YARLO_MULTIRESOLUTION_CLUSTER_BINARY_H 1

#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/Export>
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
namespace detail { class FlatTree; }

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
YARLO_MR_EXPORT osg::ref_ptr<Cluster> read(std::istream& in, size_t inputBytes, std::string& error, TreeStatistics* statistics = 0);

/// Reads one tree from `in` into `flat`, as read() does, without making a
/// cluster: the form that drawing and writing work from. False, with `flat`
/// empty and a one-line `error`, when the input is refused.
YARLO_MR_EXPORT bool readFlat(std::istream& in, size_t inputBytes, std::string& error, detail::FlatTree& flat);

/// Writes the tree `flat` holds, with its vertices (null or empty: none) and
/// its top's attributes (may be null), into `out`. Returns an empty string on
/// success, else the reason, as write() below.
YARLO_MR_EXPORT std::string write(const detail::FlatTree& flat, std::streambuf& out);

/// Writes the tree under `root` into `out`. The top's vertex array is written
/// whether or not the top has a parent, so a subtree saved on its own reads
/// back whole; a cluster linked twice is stored once and referred to again.
/// Refuses (returns the reason) a cycle and an index outside an existing vertex
/// array, either of which would make a file that cannot be read. Returns an
/// empty string on success; a failed write of `out` returns a non-empty text
/// that the caller may replace with its own account of the failure.
YARLO_MR_EXPORT std::string write(const Cluster& root, std::streambuf& out);

} // namespace binary
} // namespace multiresolution
} // namespace yarlo

#endif
