/* -*-c++-*- libyarlomultiresolution, private to the library: the object reader the reader/writer parses text through, with its limits */
#ifndef YARLO_MULTIRESOLUTION_CLUSTER_INPUT_H
#define YARLO_MULTIRESOLUTION_CLUSTER_INPUT_H 1

#include <osg/Object>
#include <osgDB/Input>

#include "TextSource.h"

#include <cstddef>
#include <exception>
#include <string>
#include <unordered_set>

namespace yarlo {
namespace multiresolution {

/// The object reader the reader/writer parses through. Every nested object
/// read of the toolkit goes through these virtuals, so this is where a hostile
/// file is stopped: nesting deeper than a limit, a "Use" of an object whose own
/// block is still open (which would make it its own descendant), and an
/// identifier given twice. Only cluster blocks are built: a block of any other
/// class is left for the toolkit to skip unread, since the result would be
/// discarded anyway and the toolkit's readers of its own classes are not made
/// for hostile text. Reading ends at the first error; the error text is kept
/// for the caller. The caller finishes the tree (hands the top's array down,
/// computes the bounds) once, when it is read, not the read calls after every
/// step: with skipped fields between child blocks that would cost time
/// quadratic in the number of children.
class ClusterInput : public osgDB::Input
{
    public:
        /// `inputBytes` is the size of the whole input when known, else 0; it
        /// bounds what a count field may reserve.
        ClusterInput(unsigned int maxDepth, size_t inputBytes);
        ~ClusterInput() override;

        osg::Object* readObjectOfType(const osg::Object& compObj) override;
        osg::Object* readObjectOfType(const osgDB::basic_type_wrapper& btw) override;
        osg::Object* readObject() override;
        osg::Image* readImage() override;
        osg::Drawable* readDrawable() override;
        osg::StateAttribute* readStateAttribute() override;
        osg::Uniform* readUniform() override;
        osg::Node* readNode() override;
        osg::Shader* readShader() override;
        osg::Object* getObjectForUniqueID(const std::string& uniqueID) override;
        /// A second object under the same identifier is refused: the toolkit would
        /// drop its only reference to the first one, possibly while reading it.
        void registerUniqueIDForObject(const std::string& uniqueID, osg::Object* object) override;

        void setMaxDepth(unsigned int maxDepth) { _maxDepth = maxDepth; }

        /// The buffer the input reads, which tells the line of the field just read.
        void setLines(const TextSourceBuffer* text) { _text = text; }
        /// The line (from 1) of the field read last; 0 when not known.
        unsigned long long line() const { return _text ? _text->line() : 0; }

        /// Keeps the first message only: later ones are consequences of it.
        void fail(const std::string& message);
        bool failed() const { return !_error.empty(); }
        const std::string& error() const { return _error; }

        /// The most vertices the rest of the input could hold (each takes at
        /// least three one-character numbers and three separators).
        size_t maxVertices() const { return maxVerticesFor(_inputBytes); }
        /// The same for an input of `inputBytes` bytes, 0 when unknown.
        static size_t maxVerticesFor(size_t inputBytes);

        /// The largest vertex index read so far; -1 while none was read.
        void noteIndex(unsigned int index) { if (_maxIndex < 0 || index > _maxIndex) _maxIndex = index; }
        long long maxIndex() const { return _maxIndex; }

        /// True once a "Use" has resolved: the result may share objects.
        bool sharesObjects() const { return _shared; }

        /// The most vertices a count may reserve when the input size is unknown.
        static const size_t DEFAULT_VERTEX_RESERVE = 1u << 16;

    protected:
        /// True when the current field starts a cluster block or a "Use".
        bool atCluster();

        /// Runs one nested read with the depth bookkeeping; T is the result type.
        template<class T, class F> T* nested(F read);

        unsigned int _maxDepth;
        unsigned int _depth;
        size_t _inputBytes;
        std::string _error;
        /// Objects registered under an identifier whose block is still being
        /// read; a "Use" may name only finished ones. Most objects carry no
        /// identifier, so this stays small and usually empty.
        std::unordered_set<const osg::Object*> _open;
        bool _shared;
        long long _maxIndex;
        const TextSourceBuffer* _text;
};

/// Generic object fields (name, data variance, user data) are written and read
/// by the toolkit's "Object" wrapper, which lives in a plugin that the toolkit
/// loads only on some paths. Loading it before every read and write makes the
/// text independent of what the application did before. True when it is loaded.
bool loadObjectWrapper();

/// The one wording of an exception caught while reading (an allocation that
/// failed, a count beyond what an array can hold).
std::string readFailureText(const std::exception& e);

} // namespace multiresolution
} // namespace yarlo

#endif
