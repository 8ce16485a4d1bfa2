/* -*-c++-*- libyarlomultiresolution, private to the library: the direct reader of cluster text, in one pass at any depth */
#ifndef YARLO_MULTIRESOLUTION_CLUSTER_TEXT_READER_H
#define YARLO_MULTIRESOLUTION_CLUSTER_TEXT_READER_H 1

#include <yarlo/multiresolution/Cluster>

#include "ClusterAssembly.h"
#include "FlatTree.h"
#include "TextScan.h"
#include "TextSource.h"

#include <string>
#include <unordered_set>
#include <vector>

namespace yarlo {
namespace multiresolution {

/// Reads the first cluster block of a text in one pass over its bytes, with
/// no field reader of the toolkit's and no recursion, so at any depth. It
/// knows the text as the writer writes it, indented or compact, with the
/// generic object fields (data variance, name) and the top's origin and point
/// attributes in the writer's order, and reads it to exactly the
/// tree the toolkit's reader makes of it. Anything else (a block of another
/// class, an unknown field, "Use" of a named cluster, user data, a number in a
/// form the writer never writes) it leaves to the toolkit's reader: read()
/// returns false with the reason, and the caller starts the input over.
///
/// Coordinates are converted as the toolkit converts them, bit for bit: with
/// fast_float where that is provably the same float (plain decimals not next
/// to a rounding tie), with the toolkit's own conversion otherwise.
class ClusterTextReader
{
    public:
        /// `inputBytes` bounds what a vertex count may reserve (0: unknown).
        /// `objectFields`: the toolkit's generic object fields are understood,
        /// as they are only while its "Object" wrapper is loaded.
        /// `countStatistics`: statistics() counts the tree read.
        ClusterTextReader(TextSource& source, size_t inputBytes, bool objectFields, bool countStatistics);

        /// Makes read() fill `flat` (cleared here) in place of a cluster tree:
        /// root() and statistics() stay empty, the names and data variances
        /// of the clusters are not kept, and text whose indices follow a
        /// node's children is left to the caller (reason() says so), as the
        /// flat form keeps a subtree's indices together.
        void readInto(detail::FlatTree& flat);

        /// True when the input was read; may throw std::bad_alloc.
        bool read();

        /// The tree read: every cluster has the top's array (or none), and the
        /// boxes are computed. (Text with a vertex block after child blocks is
        /// left to the toolkit's reader.)
        osg::ref_ptr<Cluster> root() { return _assembly.root(); }
        /// The counts of the tree read, when counting (`valid` left false).
        const TreeStatistics& statistics() const { return _assembly.statistics(); }
        /// True when the input ended inside a block.
        bool truncated() const { return _truncated; }
        /// The largest vertex index read; -1 while none was read.
        long long maxIndex() const { return _maxIndex; }
        /// Bytes up to and including the top block's closing brace (all, if truncated).
        unsigned long long consumed() const { return _base + (unsigned long long)(_p - _buffer.data()); }
        /// Why the input was left to the toolkit's reader, with the line; or,
        /// when refused(), the one-line message the read ends with.
        const std::string& reason() const { return _reason; }
        /// True when read() returned false because the input is bad in a way
        /// the toolkit's reader refuses alike: it is not to be read again.
        bool refused() const { return _refused; }

    private:
        enum Kind { END, OPEN, CLOSE, TEXT, QUOTE, OTHER };
        struct Token
        {
            Kind kind;
            const char* text;
            size_t size;
            bool is(const char* word) const;
        };
        Token next();
        bool refill(const char*& keep);
        /// Bytes the buffer holds before its terminating zero and padding.
        size_t capacity() const { return _buffer.size() - 1 - detail::SCAN_PADDING; }
        bool quoted(std::string& value);
        bool vertexBlock(bool keep, size_t count);
        bool indexBlock();
        bool attribute(const Token& keyword);
        /// The top's point attributes, made when missing.
        PointAttributes& topAttributes();
        /// The cluster blocks opened and closed, into the tree being filled.
        void openCluster();
        void closeCluster();
        size_t openCount() const;
        /// Gives the open cluster _indices; false when the flat form cannot.
        bool appendIndices();
        template<class A, class F> bool attributeBlock(osg::ref_ptr<A>& array, F read);
        template<class A> bool numberBlock(PointAttributes& attributes, void (PointAttributes::*set)(A*));
        bool attributesFit() const;
        bool count(const Token& token, size_t& value) const;
        /// After the writer's fixed fields at `p`: the end of `word` when the
        /// field is exactly that, the end of a count (digits), the byte after
        /// a brace; null when the text there is anything else.
        const char* fixedWord(const char* p, const char* word, size_t size) const;
        const char* fixedCount(const char* p) const;
        const char* fixedBrace(const char* p) const;
        /// Closes every open block: the input ended.
        void closeAll();
        void finish();
        bool leave(const char* why);
        /// Ends the read with refused() and `message`.
        bool refuse(const std::string& message);
        /// The line (from 1) of the read position.
        unsigned long long line() const;

        TextSource& _source;
        size_t _inputBytes;
        bool _objectFields;

        std::vector<char> _buffer;
        const char* _p;
        const char* _end;
        unsigned long long _base;

        /// The cluster blocks still open, and the tree so far.
        detail::ClusterAssembly _assembly;
        /// The flat tree filled in its place, when set.
        detail::FlatTree* _flat;
        size_t _flatOpen;
        const char* _flatFailure;
        IndexDataList _indices;
        osg::ref_ptr<osg::Vec3Array> _topVertices;
        /// The top's attribute fields read so far, one bit each.
        unsigned int _attributesSeen;
        /// A child block was opened: the top's array can no longer change.
        bool _children;

        bool _truncated;
        bool _ended;
        bool _refused;
        long long _maxIndex;
        std::string _reason;
        std::unordered_set<std::string> _uniqueIDs;
};

} // namespace multiresolution
} // namespace yarlo

#endif
