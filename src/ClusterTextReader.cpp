#include "ClusterTextReader.h"

#include "ClusterInput.h"
#include "PointAttributesText.h"
#include "PointAttributeFields.h"
#include "TextNumbers.h"
#include "TextScan.h"
#include "TreeChecks.h"

#include <yarlo/multiresolution/PointAttributes>

#include <osg/Math>

#include <fast_float/fast_float.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

using namespace yarlo::multiresolution;
using namespace yarlo::multiresolution::detail::text;

namespace
{
    const size_t BUFFER_SIZE = size_t(1) << 20;
    /// Steps the boxes trail the text by: about the clusters of a few hundred
    /// bytes of text, time for a vertex prefetched as its index is read.
    const size_t ASSEMBLY_LAG = 64;
}

namespace
{
    const char CLUSTER_KEYWORD[] = "yarlo::multiresolution::Cluster";
    const size_t CLUSTER_KEYWORD_SIZE = sizeof(CLUSTER_KEYWORD) - 1;
    const char* const ORIGIN_FIELD = "Origin";
    const char* const COLOUR_FIELD = "PointColours";
    const char* const GRID_FIELD = "LasGrid";
    const char* const COORDINATE_FIELD = "CoordinateSystem";
    /// Fields from this one on are the number arrays, in their list's order.
    const unsigned int FIRST_NUMBER_FIELD = 4;

    /// The attribute field a keyword names, or -1 for none.
    int attributeField(const char* text, size_t size)
    {
        const char* const named[FIRST_NUMBER_FIELD] = {ORIGIN_FIELD, COLOUR_FIELD, GRID_FIELD, COORDINATE_FIELD};
        for (unsigned int k = 0; k < FIRST_NUMBER_FIELD + detail::NUMBER_ARRAY_COUNT; ++k)
        {
            const char* word = k < FIRST_NUMBER_FIELD ? named[k] : detail::NUMBER_KEYWORDS[k - FIRST_NUMBER_FIELD];
            if (std::strlen(word) == size && std::memcmp(word, text, size) == 0) return int(k);
        }
        return -1;
    }
}

bool ClusterTextReader::Token::is(const char* word) const
{
    return kind == TEXT && std::strlen(word) == size && std::memcmp(text, word, size) == 0;
}

ClusterTextReader::ClusterTextReader(TextSource& source, size_t inputBytes, bool objectFields, bool countStatistics):
    _source(source),
    _inputBytes(inputBytes),
    _objectFields(objectFields),
    _buffer(BUFFER_SIZE + 1 + detail::SCAN_PADDING),
    _p(_buffer.data()),
    _end(_buffer.data()),
    _base(0),
    _assembly(false, countStatistics, ASSEMBLY_LAG),
    _flat(0),
    _flatOpen(0),
    _flatFailure(0),
    _attributesSeen(0),
    _children(false),
    _truncated(false),
    _ended(false),
    _refused(false),
    _maxIndex(-1)
{
    _buffer[0] = '\0';
}

bool ClusterTextReader::leave(const char* why)
{
    // The box lines of the clusters closed so far come out as without the lag.
    if (!_flat) _assembly.flush();
    std::ostringstream text;
    // Newlines are only counted when a line is asked for: the source counts
    // all it handed out, and those not reached yet are in the buffer.
    text << why << " at line " << line();
    _reason = text.str();
    return false;
}

unsigned long long ClusterTextReader::line() const
{
    return 1 + _source.newlines() - detail::countNewlines(_p, _end);
}

bool ClusterTextReader::refuse(const std::string& message)
{
    _reason = message;
    _refused = true;
    return false;
}

bool ClusterTextReader::refill(const char*& keep)
{
    if (_ended) return false;
    char* data = _buffer.data();
    const size_t kept = size_t(_end - keep);
    // A field that fills most of the buffer: make room (a long name, or junk).
    if (capacity() - kept < BUFFER_SIZE / 2)
    {
        const size_t at = size_t(_p - keep);
        std::vector<char> larger(capacity() * 2 + 1 + detail::SCAN_PADDING);
        std::memcpy(larger.data(), keep, kept);
        _base += (unsigned long long)(keep - data);
        _buffer.swap(larger);
        data = _buffer.data();
        keep = data;
        _p = data + at;
        _end = data + kept;
    }
    else
    {
        const size_t at = size_t(_p - keep);
        std::memmove(data, keep, kept);
        _base += (unsigned long long)(keep - data);
        keep = data;
        _p = data + at;
        _end = data + kept;
    }
    const size_t room = capacity() - kept;
    const size_t n = _source.read(data + kept, room);
    _end = data + kept + n;
    _buffer[kept + n] = '\0';
    if (n == 0) _ended = true;
    return n > 0;
}

ClusterTextReader::Token ClusterTextReader::next()
{
    const unsigned char* const cls = s_classes.of;
    for (;;)
    {
        _p = detail::skipTextSpace(_p);
        if (_p != _end) break;
        const char* keep = _p;
        if (!refill(keep)) return Token{END, _p, 0};
    }
    switch (cls[(unsigned char)*_p])
    {
        case C_BRACE:
        {
            const Token t{*_p == '{' ? OPEN : CLOSE, _p, 1};
            ++_p;
            return t;
        }
        case C_PLAIN:
        {
            const char* start = _p;
            // The writer's cluster keyword, most of the fields of a tree.
            if (const char* after = fixedWord(_p, CLUSTER_KEYWORD, CLUSTER_KEYWORD_SIZE))
            {
                _p = after;
                return Token{TEXT, start, CLUSTER_KEYWORD_SIZE};
            }
            for (;;)
            {
                while (cls[(unsigned char)*_p] == C_PLAIN) ++_p;
                if (_p != _end) break;
                // The field goes on in the next block of input, if there is one.
                if (!refill(start)) break;
            }
            return Token{TEXT, start, size_t(_p - start)};
        }
        case C_QUOTE:
            return Token{QUOTE, _p, 1};
        default:
            return Token{OTHER, _p, 1};
    }
}

bool ClusterTextReader::quoted(std::string& value)
{
    // The toolkit's strings: \" and \\ stand for the character; it keeps any
    // other backslash, which this reader leaves to it.
    ++_p;
    for (;;)
    {
        if (_p == _end)
        {
            const char* keep = _p;
            if (!refill(keep)) return leave("input ends inside a string");
        }
        const char c = *_p++;
        if (c == '"') return true;
        if (c == '\0') return leave("a zero byte in a string");
        if (c == '\\')
        {
            if (_p == _end)
            {
                const char* keep = _p;
                if (!refill(keep)) return leave("input ends inside a string");
            }
            if (*_p != '"' && *_p != '\\') return leave("a backslash in a string");
            value.push_back(*_p++);
            continue;
        }
        value.push_back(c);
    }
}

const char* ClusterTextReader::fixedWord(const char* p, const char* word, size_t size) const
{
    // The field must end inside the buffer: at its end it might go on.
    if (size_t(_end - p) <= size || !detail::sameBytes(p, word, size) || s_classes.of[(unsigned char)p[size]] == C_PLAIN)
        return 0;
    return p + size;
}

const char* ClusterTextReader::fixedCount(const char* p) const
{
    p = detail::skipTextSpace(p);
    const char* q = p;
    while (isDigit(*q)) ++q;
    if (q == p || q == _end || s_classes.of[(unsigned char)*q] == C_PLAIN) return 0;
    return q;
}

const char* ClusterTextReader::fixedBrace(const char* p) const
{
    p = detail::skipTextSpace(p);
    return *p == '{' ? p + 1 : 0;
}

bool ClusterTextReader::count(const Token& token, size_t& value) const
{
    if (token.kind != TEXT) return false;
    size_t v = 0;
    for (size_t i = 0; i < token.size; ++i)
    {
        if (!isDigit(token.text[i])) return false;
        v = v > (size_t(1) << 60) ? v : v * 10 + size_t(token.text[i] - '0');
    }
    value = v;
    return true;
}

bool ClusterTextReader::vertexBlock(bool keep, size_t declared)
{
    osg::ref_ptr<osg::Vec3Array> vertices;
    if (keep)
    {
        // The count is only a hint: never reserve more than the input can hold.
        vertices = new osg::Vec3Array;
        vertices->reserve(std::min(declared, ClusterInput::maxVerticesFor(_inputBytes)));
    }
    float pending[3];
    int numbers = 0;
    for (;;)
    {
        _p = detail::skipTextSpace(_p);
        if (const char* after = quickCoordinate(_p, _end, pending[numbers]))
        {
            _p = after;
            if (++numbers == 3)
            {
                if (keep) vertices->push_back(osg::Vec3f(pending[0], pending[1], pending[2]));
                numbers = 0;
            }
            continue;
        }
        const Token t = next();
        if (t.kind == TEXT)
        {
            // The toolkit's field runs on to the next blank or brace: digits
            // followed by any other byte are no number of its.
            if (_p != _end && s_classes.of[(unsigned char)*_p] != C_SPACE && s_classes.of[(unsigned char)*_p] != C_BRACE)
                return leave("a field of unknown type in a vertex block");
            float value = 0.0f;
            const Coordinate c = coordinate(t.text, t.size, value);
            if (c == UNSURE) return leave("a field of unknown type in a vertex block");
            if (c == NUMBER && !std::isfinite(value))
                return refuse(detail::nonFiniteCoordinateText(std::string(t.text, t.size), line()));
            if (c == NOT_A_NUMBER)
            {
                // Three numbers in a row make a vertex; a word breaks the run.
                numbers = 0;
                continue;
            }
            pending[numbers++] = value;
            if (numbers == 3)
            {
                if (keep) vertices->push_back(osg::Vec3f(pending[0], pending[1], pending[2]));
                numbers = 0;
            }
            continue;
        }
        if (t.kind == CLOSE || t.kind == END)
        {
            if (t.kind == END) _truncated = true;
            if (keep)
            {
                _topVertices = vertices;
                if (_flat)
                {
                    _flat->vertices = vertices;
                }
                else
                {
                    _assembly.current().setVertexData(vertices.get());
                    _assembly.setVertices(vertices.get());
                }
            }
            return true;
        }
        return leave("a block or string in a vertex block");
    }
}

bool ClusterTextReader::indexBlock()
{
    _indices.clear();
    const osg::Vec3f* const vertices = _topVertices.valid() && !_topVertices->empty() ? &_topVertices->front() : 0;
    const unsigned int vertexCount = vertices ? _topVertices->size() : 0;
    for (;;)
    {
        _p = detail::skipTextSpace(_p);
        if (*_p == '}')
        {
            ++_p;
            if (!_indices.empty() && !appendIndices()) return leave("an index block after child blocks");
            return true;
        }
        // The writer's form of an index: a plain decimal ended inside the buffer.
        const char* q = _p;
        uint64_t v = 0;
        while (isDigit(*q) && q - _p <= 10) v = v * 10 + unsigned(*q++ - '0');
        const size_t n = size_t(q - _p);
        if (n > 0 && n <= 10 && (n == 1 || *_p != '0') && v <= 0xffffffffull && q < _end &&
            s_classes.of[(unsigned char)*q] != C_PLAIN)
        {
            _p = q;
            const unsigned int i = static_cast<unsigned int>(v);
            _indices.push_back(i);
            if ((long long)i > _maxIndex) _maxIndex = i;
            // The box of the cluster needs this vertex when the block closes:
            // fetch it now, it is most likely nowhere near the last one.
            if (i < vertexCount) __builtin_prefetch(vertices + i);
            continue;
        }
        const Token t = next();
        if (t.kind == TEXT)
        {
            unsigned int i;
            if (index(t.text, t.size, i))
            {
                _indices.push_back(i);
                if ((long long)i > _maxIndex) _maxIndex = i;
            }
            continue;
        }
        if (t.kind == CLOSE || t.kind == END)
        {
            if (t.kind == END) _truncated = true;
            if (!_indices.empty() && !appendIndices()) return leave("an index block after child blocks");
            return true;
        }
        return leave("a block or string in an index block");
    }
}

template<class A, class F>
bool ClusterTextReader::attributeBlock(osg::ref_ptr<A>& array, F read)
{
    size_t declared = 0;
    if (!count(next(), declared) || next().kind != OPEN) return leave("an attribute block without count and brace");
    array = new A;
    array->reserve(std::min(declared, ClusterInput::maxVerticesFor(_inputBytes)));
    typename A::value_type value;
    for (;;)
    {
        const Token t = next();
        if (t.kind == TEXT)
        {
            // Entries in another form are skipped, as by the toolkit's path.
            if (read(t, value)) array->push_back(value);
            continue;
        }
        if (t.kind == CLOSE || t.kind == END)
        {
            if (t.kind == END) _truncated = true;
            return true;
        }
        return leave("a block or string in an attribute block");
    }
}

bool ClusterTextReader::attribute(const Token& keyword)
{
    // The toolkit's path checks the attributes against the vertices after
    // every read call; with each field once and no vertex block after them,
    // one check at the end comes to the same.
    const unsigned int field = unsigned(attributeField(keyword.text, keyword.size));
    if (openCount() != 1) return leave("point attributes below the top");
    if (_attributesSeen & (1u << field)) return leave("a point attribute given twice");
    _attributesSeen |= 1u << field;
    PointAttributes& attributes = topAttributes();
    switch (field)
    {
        case 0:
        {
            osg::Vec3d origin;
            for (int a = 0; a < 3; ++a)
            {
                const Token t = next();
                if (t.kind != TEXT) return leave("an origin without three numbers");
                if (!readAttributeDouble(t.text, t.size, origin[a])) return leave("an origin without three numbers");
            }
            attributes.setOrigin(origin);
            return true;
        }
        case 1:
        {
            osg::ref_ptr<osg::Vec4ubArray> colours;
            if (!attributeBlock(colours, [](const Token& t, osg::Vec4ub& colour) {
                    return readAttributeColour(t.text, t.size, colour);
                }))
                return false;
            attributes.setColours(colours.get());
            return true;
        }
        case 2:
        {
            double grid[6];
            for (int k = 0; k < 6; ++k)
            {
                const Token t = next();
                if (t.kind != TEXT || !detail::parseNumber(t.text, t.size, grid[k])) return leave("a LAS grid without six numbers");
            }
            if (!detail::gridFinite(grid)) return leave("a LAS grid with a scale of zero or a value that is not finite");
            attributes.setLasGrid(osg::Vec3d(grid[0], grid[1], grid[2]), osg::Vec3d(grid[3], grid[4], grid[5]));
            return true;
        }
        case 3:
        {
            size_t declared = 0;
            if (!count(next(), declared) || next().kind != OPEN) return leave("an attribute block without count and brace");
            PointAttributes::CoordinateSystem records;
            for (;;)
            {
                const Token t = next();
                PointAttributes::CoordinateSystemRecord r;
                if (t.kind == TEXT)
                {
                    // Entries in another form are skipped, as by the toolkit's path.
                    if (detail::parseCoordinateRecord(t.text, t.size, r)) records.push_back(r);
                    continue;
                }
                if (t.kind == CLOSE || t.kind == END)
                {
                    if (t.kind == END) _truncated = true;
                    break;
                }
                return leave("a block or string in an attribute block");
            }
            // A record in another form would be lost without a word: the toolkit's path refuses the file.
            if (records.size() != declared) return leave("a coordinate system block whose count differs from its records");
            attributes.setCoordinateSystem(records);
            return true;
        }
        default:
        {
            bool read = true;
            const char* wanted = detail::NUMBER_KEYWORDS[field - FIRST_NUMBER_FIELD];
            detail::forEachNumberArray(attributes, [&](std::uint32_t, const char* keyword, int, auto, auto set) {
                if (keyword == wanted) read = numberBlock(attributes, set);
            });
            return read;
        }
    }
}

template<class A>
bool ClusterTextReader::numberBlock(PointAttributes& attributes, void (PointAttributes::*set)(A*))
{
    osg::ref_ptr<A> array;
    if (!attributeBlock(array, [](const Token& t, typename A::value_type& v) { return detail::parseNumber(t.text, t.size, v); }))
        return false;
    (attributes.*set)(array.get());
    return true;
}

PointAttributes& ClusterTextReader::topAttributes()
{
    if (_flat)
    {
        if (!_flat->attributes) _flat->attributes = new PointAttributes;
        return *_flat->attributes;
    }
    Cluster& top = _assembly.current();
    if (!top.getPointAttributes()) top.setPointAttributes(new PointAttributes);
    return *top.getPointAttributes();
}

void ClusterTextReader::readInto(detail::FlatTree& flat)
{
    flat.clear();
    _flat = &flat;
}

void ClusterTextReader::openCluster()
{
    if (!_flat)
    {
        _assembly.open();
        return;
    }
    ++_flatOpen;
    if (!_flat->openNode() && !_flatFailure) _flatFailure = "more clusters than a flat tree holds";
}

void ClusterTextReader::closeCluster()
{
    if (!_flat)
    {
        _assembly.close();
        return;
    }
    --_flatOpen;
    _flat->closeNode();
}

size_t ClusterTextReader::openCount() const
{
    return _flat ? _flatOpen : _assembly.openCount();
}

bool ClusterTextReader::appendIndices()
{
    if (!_flat)
    {
        _assembly.appendIndices(_indices);
        return true;
    }
    return _flat->appendIndices(_indices.data(), _indices.size());
}

bool ClusterTextReader::attributesFit() const
{
    const PointAttributes* attributes = _flat ? _flat->attributes.get() : _assembly.root()->getPointAttributes();
    if (!attributes || !_topVertices) return true;
    const size_t n = _topVertices->size();
    bool fit = !attributes->getColours() || attributes->getColours()->size() == n;
    detail::forEachNumberArray(*attributes, [&](std::uint32_t, const char*, int, auto array, auto) {
        if (array && array->size() != n) fit = false;
    });
    return fit;
}

void ClusterTextReader::closeAll()
{
    while (openCount() > 0) closeCluster();
}

void ClusterTextReader::finish()
{
    // Nested vertex blocks were read and dropped: the top's array is the tree's,
    // and every cluster got it when it was made.
    if (_flat) _flat->vertices = _topVertices;
    else _assembly.root()->setVertexData(_topVertices.get());
}

bool ClusterTextReader::read()
{
    Token t = next();
    if (!(t.is("yarlo::multiresolution::Cluster") || t.is("Cluster"))) return leave("no cluster block first");
    if (next().kind != OPEN) return leave("no cluster block first");
    openCluster();

    while (openCount() > 0)
    {
        // The writer's own lines first, each recognised whole; anything else
        // goes through the tokens below from the same place.
        _p = detail::skipTextSpace(_p);
        const char* q = 0;
        switch (*_p)
        {
            case '}':
                ++_p;
                closeCluster();
                continue;
            case 'y':
                if ((q = fixedWord(_p, CLUSTER_KEYWORD, CLUSTER_KEYWORD_SIZE)) && (q = fixedBrace(q)))
                {
                    _p = q;
                    openCluster();
                    _children = true;
                    continue;
                }
                break;
            case 'I':
                if ((q = fixedWord(_p, "IndexDataList", 13)) && (q = fixedCount(q)) && (q = fixedBrace(q)))
                {
                    _p = q;
                    if (!indexBlock()) return false;
                    if (_truncated) closeAll();
                    continue;
                }
                break;
            case 'n':
                if ((q = fixedWord(_p, "num_cluster", 11)) && (q = fixedCount(q)))
                {
                    _p = q;
                    continue;
                }
                break;
            default:
                break;
        }

        t = next();
        switch (t.kind)
        {
            case CLOSE:
                closeCluster();
                continue;
            case END:
                _truncated = true;
                closeAll();
                continue;
            case TEXT:
                break;
            default:
                return leave("a block, string or character the writer does not write");
        }

        if (t.is("VertexData") || t.is("IndexDataList"))
        {
            const bool vertices = t.is("VertexData");
            if (vertices && openCount() == 1 && _attributesSeen) return leave("a vertex block after point attributes");
            // Clusters get the tree's array when they are made: one that comes
            // late would have to be handed down again.
            if (vertices && openCount() == 1 && _children) return leave("a vertex block after child blocks");
            size_t declared = 0;
            if (!count(next(), declared) || next().kind != OPEN) return leave("a data block without count and brace");
            const bool read = vertices ? vertexBlock(openCount() == 1, declared) : indexBlock();
            if (!read) return false;
            if (_truncated)
            {
                closeAll();
            }
        }
        else if (attributeField(t.text, t.size) >= 0)
        {
            if (!attribute(t)) return false;
            if (_truncated)
            {
                closeAll();
            }
        }
        else if (t.is("num_cluster"))
        {
            size_t ignored;
            if (!count(next(), ignored)) return leave("num_cluster without a count");
        }
        else if (t.is("yarlo::multiresolution::Cluster") || t.is("Cluster"))
        {
            if (next().kind != OPEN) return leave("a cluster name without a block");
            openCluster();
            _children = true;
        }
        else if (t.is("UniqueID"))
        {
            // Names a cluster for a later "Use", which is the toolkit's to
            // resolve; a tree that only names its clusters is the same tree.
            const Token id = next();
            if (id.kind != TEXT) return leave("a UniqueID without a name");
            if (!_uniqueIDs.insert(std::string(id.text, id.size)).second) return leave("a UniqueID given twice");
        }
        else if (_objectFields && t.is("DataVariance"))
        {
            const Token v = next();
            // A scene made of the flat form shows neither field.
            if (v.is("STATIC")) { if (!_flat) _assembly.current().setDataVariance(osg::Object::STATIC); }
            else if (v.is("DYNAMIC")) { if (!_flat) _assembly.current().setDataVariance(osg::Object::DYNAMIC); }
            else return leave("a data variance the writer does not write");
        }
        else if (_objectFields && t.is("name"))
        {
            if (next().kind != QUOTE) return leave("a name that is not a string");
            std::string name;
            if (!quoted(name)) return false;
            if (!_flat) _assembly.current().setName(name);
        }
        else
        {
            return leave("a field the writer does not write");
        }
    }
    if (_flatFailure) return leave(_flatFailure);
    if (!_flat) _assembly.flush();
    finish();
    // Arrays that do not fit the vertices are the toolkit path's to refuse.
    if (!attributesFit()) return leave("point attributes that do not fit the vertices");
    return true;
}
