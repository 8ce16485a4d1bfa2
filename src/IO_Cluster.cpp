#include <yarlo/multiresolution/Cluster>

#include "ClusterInput.h"
#include "ClusterTextLines.h"
#include "PointAttributesText.h"
#include "TreeChecks.h"

#include <osgDB/Input>
#include <osgDB/Output>
#include <osgDB/Registry>
#include <osg/Notify>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <unordered_set>
#include <vector>

using namespace yarlo::multiresolution;

bool Cluster_readLocalData(osg::Object& obj, osgDB::Input& fr);
bool Cluster_writeLocalData(const osg::Object& obj, osgDB::Output& fw);

static osgDB::RegisterDotOsgWrapperProxy g_ClusterProxy
(
    new Cluster,
    "Cluster",
    "Object Cluster",
    &Cluster_readLocalData,
    &Cluster_writeLocalData,
    osgDB::DotOsgWrapper::READ_AND_WRITE
);

// ---------------------------------------------------------------------------
// AssingVerticesVisitor

/// Hands one vertex array down a subtree.
class AssingVerticesVisitor : public ClusterVisitor
{
    public:
        explicit AssingVerticesVisitor(osg::Vec3Array* vertexData): _vertexData(vertexData) {}
        ~AssingVerticesVisitor() override {}

        /// Walks with an explicit stack: a read tree may be thousands of levels deep.
        /// Below the starting cluster, a cluster that already refers to the array
        /// is not entered: every cluster finished by the reader shares one array
        /// across its subtree, so its subtree is done. Without this, a chain read
        /// bottom-up would be walked once per level.
        void apply(Cluster& cluster) override
        {
            cluster.setVertexData(_vertexData.get());
            std::vector<Cluster*> pending;
            pushChildren(cluster, pending);
            while (!pending.empty())
            {
                Cluster* c = pending.back();
                pending.pop_back();
                if (c->getVertexData() == _vertexData.get()) continue;
                c->setVertexData(_vertexData.get());
                pushChildren(*c, pending);
            }
        }

    protected:
        static void pushChildren(Cluster& cluster, std::vector<Cluster*>& pending)
        {
            const ClusterList& children = cluster.getClusterList();
            for (ClusterList::const_reverse_iterator itr = children.rbegin(); itr != children.rend(); ++itr)
            {
                pending.push_back(itr->get());
            }
        }

        osg::ref_ptr<osg::Vec3Array> _vertexData;
};

// ---------------------------------------------------------------------------
// Writing helpers

namespace
{
    /// Writes the blocks of a cluster's subtree with a work list, where the
    /// toolkit would write each child through one more nested call: the text
    /// is the toolkit's own (the block framing, "UniqueID" and "Use" of shared
    /// clusters, the generic object fields), at any depth. A child of another
    /// class, or one with user data, is handed to the toolkit whole.
    class SubtreeWriter
    {
        public:
            explicit SubtreeWriter(osgDB::Output& fw): _fw(fw), _objectFields(loadObjectWrapper()) {}

            /// `cluster`'s fields are written: its children come next.
            void enter(const Cluster& cluster)
            {
                _stack.push_back(Frame{&cluster, cluster.getClusterList().begin()});
            }

            /// The next cluster whose fields are due, its block opened; null once
            /// the subtree is written. The first block is the toolkit's, which
            /// it closes itself.
            const Cluster* next()
            {
                while (!_stack.empty())
                {
                    Frame& frame = _stack.back();
                    if (frame.next == frame.cluster->getClusterList().end())
                    {
                        _stack.pop_back();
                        if (!_stack.empty())
                        {
                            _fw.moveOut();
                            _fw.writeEndObject();
                        }
                        continue;
                    }
                    // A raw pointer, not a ref_ptr copy: an extra reference while the
                    // child is written would tag it as a shared object.
                    const Cluster* child = (frame.next++)->get();
                    if (open(*child)) return child;
                }
                return 0;
            }

        private:
            struct Frame
            {
                const Cluster* cluster;
                ClusterList::const_iterator next;
            };

            /// What the toolkit writes of a block before the cluster's own
            /// fields; false when nothing of the cluster's own is due.
            bool open(const Cluster& c)
            {
                if (std::strcmp(c.className(), "Cluster") != 0 || std::strcmp(c.libraryName(), "yarlo::multiresolution") != 0 ||
                    c.getUserData())
                {
                    _fw.writeObject(c);
                    return false;
                }
                const bool shared = c.referenceCount() > 1;
                std::string id;
                if (shared && _fw.getUniqueIDForObject(&c, id))
                {
                    _fw.writeUseID(id);
                    return false;
                }
                _fw.writeBeginObject("yarlo::multiresolution::Cluster");
                _fw.moveIn();
                if (shared)
                {
                    _fw.createUniqueIDForObject(&c, id);
                    _fw.registerUniqueIDForObject(&c, id);
                    _fw.writeUniqueID(id);
                }
                // The toolkit's "Object" wrapper writes these, when it is loaded.
                if (_objectFields)
                {
                    if (c.getDataVariance() == osg::Object::STATIC) _fw.indent() << "DataVariance STATIC" << std::endl;
                    if (c.getDataVariance() == osg::Object::DYNAMIC) _fw.indent() << "DataVariance DYNAMIC" << std::endl;
                    if (!c.getName().empty()) _fw.indent() << "name " << _fw.wrapString(c.getName()) << std::endl;
                }
                return true;
            }

            osgDB::Output& _fw;
            const bool _objectFields;
            std::vector<Frame> _stack;
    };
}


// ---------------------------------------------------------------------------
// Reading helpers

namespace
{
    /// A vertex index is a plain decimal number that fits 32 bits. The toolkit's
    /// own integer reading would accept "-1" as 4294967295, wrap numbers beyond
    /// 32 bits and read "010" as octal and "0x10" as hex; none of these is an
    /// index this library wrote, so they are skipped like any other non-index.
    bool readIndex(osgDB::Field& field, unsigned int& index)
    {
        if (!field.isInt()) return false;
        const char* text = field.getStr();
        if (text[0] == '0' && text[1] != '\0') return false;
        unsigned long long value = 0;
        for (const char* c = text; *c; ++c)
        {
            if (*c < '0' || *c > '9') return false;
            value = value * 10 + unsigned(*c - '0');
            if (value > 0xffffffffull) return false;
        }
        if (text[0] == '\0') return false;
        index = static_cast<unsigned int>(value);
        return true;
    }

    /// A coordinate as the toolkit reads numbers, plus the words a stream
    /// writes for non-finite values: numbers, so that they are refused, not
    /// skipped as words (which would shift every later vertex by one coordinate).
    bool readCoordinate(osgDB::Field& field, float& value)
    {
        if (field.getFloat(value)) return true;
        if (!field.isWord()) return false;
        const char* text = field.getStr();
        if (std::strcmp(text, "nan") == 0 || std::strcmp(text, "-nan") == 0)
        {
            value = text[0] == '-' ? -std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::quiet_NaN();
            return true;
        }
        if (std::strcmp(text, "inf") == 0 || std::strcmp(text, "-inf") == 0)
        {
            value = text[0] == '-' ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
            return true;
        }
        return false;
    }

    /// Clusters whose read call is running on this thread. A child block
    /// resolved to one of them (through "Use") would make a cycle. Readers of
    /// the reader/writer refuse such a "Use" themselves; this covers the
    /// toolkit's own readers, e.g. a cluster inside a ".osg" file.
    thread_local std::unordered_set<const Cluster*> t_reading;

    struct ReadingScope
    {
        explicit ReadingScope(const Cluster* cluster): _cluster(cluster && t_reading.insert(cluster).second ? cluster : 0) {}
        ~ReadingScope() { if (_cluster) t_reading.erase(_cluster); }
        const Cluster* _cluster;
    };
}

// ---------------------------------------------------------------------------
// The wrapper functions: the writer above the reader, fields in the same order

bool Cluster_writeLocalData(const osg::Object& obj, osgDB::Output& fw)
{
    detail::LineWriter line(fw);
    SubtreeWriter subtree(fw);
    for (const Cluster* cluster = static_cast<const Cluster*>(&obj); cluster; cluster = subtree.next())
    {
        const osg::Vec3Array* vertices = cluster->getVertexData();
        if (!cluster->getParent() && vertices && !vertices->empty())
        {
            const size_t count = vertices->size();
            line.field("VertexData ", &count, " {");
            fw.moveIn();
            for (osg::Vec3Array::const_iterator itr = vertices->begin(); itr != vertices->end(); ++itr)
            {
                line.vertex(*itr);
            }
            fw.moveOut();
            line.field("}", 0, "");
        }
        if (!cluster->getParent()) writePointAttributes(*cluster, fw);

        const ClusterList& children = cluster->getClusterList();
        if (!children.empty())
        {
            const size_t count = children.size();
            line.field("num_cluster ", &count, "");
        }

        const IndexDataList& indices = cluster->getIndexDataList();
        if (!indices.empty())
        {
            const size_t count = indices.size();
            line.field("IndexDataList ", &count, " {");
            fw.moveIn();
            for (IndexDataList::const_iterator itr = indices.begin(); itr != indices.end(); ++itr)
            {
                line.index(*itr);
            }
            fw.moveOut();
            line.field("}", 0, "");
        }

        // The child blocks follow, opened by the subtree writer.
        subtree.enter(*cluster);
    }
    return true;
}

bool Cluster_readLocalData(osg::Object& obj, osgDB::Input& fr)
{
    Cluster& cluster = static_cast<Cluster&>(obj);
    ClusterInput* guard = dynamic_cast<ClusterInput*>(&fr);
    if (guard && guard->failed()) return false;

    ReadingScope scope(guard ? 0 : &cluster);
    try
    {
        bool iteratorAdvanced = false;

        if (fr.matchSequence("VertexData %i {"))
        {
            const int entry = fr[0].getNoNestedBrackets();
            unsigned int count = 0;
            fr[1].getUInt(count);
            fr += 3;

            // The count is only a hint: never reserve more than the input can hold.
            const size_t bound = guard ? guard->maxVertices() : ClusterInput::DEFAULT_VERTEX_RESERVE;
            osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
            vertices->reserve(std::min<size_t>(count, bound));
            // The first field that reads as a number but not a finite one,
            // which refuses the block. Fields are tried in the order of the
            // text, each the last one read when it is first tried, so the
            // input's line is that field's.
            std::string nonFinite;
            auto coordinate = [&](int i, float& value) {
                if (!readCoordinate(fr[i], value)) return false;
                if (std::isfinite(value)) return true;
                nonFinite = fr[i].getStr();
                return false;
            };
            while (!fr.eof() && fr[0].getNoNestedBrackets() > entry)
            {
                float x, y, z;
                if (nonFinite.empty() && coordinate(0, x) && coordinate(1, y) && coordinate(2, z))
                {
                    vertices->push_back(osg::Vec3f(x, y, z));
                    fr += 3;
                    continue;
                }
                if (!nonFinite.empty() && vertices.valid())
                {
                    if (guard) guard->fail(detail::nonFiniteCoordinateText(nonFinite, guard->line()));
                    else OSG_WARN << "Warning: Cluster vertex block dropped: coordinate '" << nonFinite
                                  << "' is not a finite number" << std::endl;
                    vertices = 0;
                }
                ++fr;
            }
            ++fr;
            if (vertices.valid()) cluster.setVertexData(vertices.get());
            iteratorAdvanced = true;
        }
        if (readPointAttributes(cluster, fr, guard)) iteratorAdvanced = true;

        int numCluster = 0;
        if (fr[0].matchWord("num_cluster") && fr[1].getInt(numCluster))
        {
            fr += 2;
            iteratorAdvanced = true;
        }

        if (fr.matchSequence("IndexDataList %i {"))
        {
            const int entry = fr[0].getNoNestedBrackets();
            fr += 3;
            while (!fr.eof() && fr[0].getNoNestedBrackets() > entry)
            {
                unsigned int index;
                if (readIndex(fr[0], index))
                {
                    cluster.addIndexData(index);
                    if (guard) guard->noteIndex(index);
                }
                ++fr;
            }
            ++fr;
            iteratorAdvanced = true;
        }

        for (;;)
        {
            osg::ref_ptr<osg::Object> object = fr.readObject();
            if (!object) break;
            iteratorAdvanced = true;
            Cluster* child = dynamic_cast<Cluster*>(object.get());
            if (!child) break;
            if (child == &cluster || t_reading.count(child))
            {
                if (guard) guard->fail("A cluster block contains its own cluster");
                break;
            }
            cluster.addCluster(child);
        }

        // Repeated passes over fields that no one understands change nothing here,
        // so only a pass that read something hands vertices down and bounds. The
        // reader/writer's own input does that once, when the whole tree is read.
        if (iteratorAdvanced) checkPointAttributes(cluster, guard);
        if (iteratorAdvanced && !guard)
        {
            AssingVerticesVisitor assign(cluster.getVertexData());
            cluster.accept(assign);
            cluster.computeBound();
        }
        return iteratorAdvanced;
    }
    catch (const std::exception& e)
    {
        // An exception must not cross the toolkit's frames: it would leak every
        // object being read and end most applications.
        const std::string message = readFailureText(e);
        if (guard) guard->fail(message);
        else OSG_WARN << message << std::endl;
    }
    return true;
}
