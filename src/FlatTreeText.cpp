#include "FlatTreeText.h"

#include "ClusterTextLines.h"
#include "FlatTree.h"
#include "PointAttributesText.h"
#include "TreeChecks.h"

#include <exception>
#include <vector>

using namespace yarlo::multiresolution;

// ---------------------------------------------------------------------------
// The text of a flat tree
//
// The blocks the cluster writer writes, node by node in pre-order: the
// toolkit's framing of each block, then the cluster's fields (the top's
// vertices and attributes, the child count, the indices). A node's block
// closes where its subtree ends. The clusters a flat tree stands for carry
// no name, data variance or user data, so no field of the toolkit's Object
// wrapper is ever due.

namespace
{
    const char* const BLOCK_NAME = "yarlo::multiresolution::Cluster";

    /// Why the text could not be read back, as the cluster writer refuses it:
    /// a vertex that is not finite, or an index beyond the vertices (the first
    /// in pre-order, as the writer meets them). Empty when it can.
    std::string unreadableText(const detail::FlatTree& flat)
    {
        const std::string vertices = detail::nonFiniteVertex(flat.vertices.get());
        if (!vertices.empty()) return vertices;
        const size_t count = flat.vertices.valid() ? flat.vertices->size() : 0;
        if (count == 0) return std::string();
        for (unsigned int i : flat.indices())
            if (i >= count) return detail::indexOutOfRangeText(i, count);
        return std::string();
    }

    void writeBlocks(const detail::FlatTree& flat, bool topShared, ClusterOutput& fw)
    {
        detail::LineWriter line(fw);
        const osg::Vec3Array* vertices = flat.vertices.get();
        // The ends of the blocks still open, innermost last.
        std::vector<std::uint32_t> open;
        for (size_t node = 0; node < flat.size(); ++node)
        {
            while (!open.empty() && open.back() <= node)
            {
                open.pop_back();
                fw.moveOut();
                fw.writeEndObject();
            }
            fw.writeBeginObject(BLOCK_NAME);
            fw.moveIn();
            if (node == 0)
            {
                // The toolkit's own numbering of shared objects starts at 0.
                if (topShared) fw.writeUniqueID(std::string("Cluster_0"));
                if (vertices && !vertices->empty())
                {
                    const size_t count = vertices->size();
                    line.field("VertexData ", &count, " {");
                    fw.moveIn();
                    for (const osg::Vec3f& v : *vertices) line.vertex(v);
                    fw.moveOut();
                    line.field("}", 0, "");
                }
                writePointAttributes(flat.attributes.get(), vertices, fw);
            }
            const size_t children = flat.childCount(node);
            if (children > 0) line.field("num_cluster ", &children, "");
            const size_t count = flat.indexCount(node);
            if (count > 0)
            {
                line.field("IndexDataList ", &count, " {");
                fw.moveIn();
                for (const unsigned int *i = flat.indicesOf(node), *e = i + count; i != e; ++i) line.index(*i);
                fw.moveOut();
                line.field("}", 0, "");
            }
            open.push_back(flat.end(node));
        }
        while (!open.empty())
        {
            open.pop_back();
            fw.moveOut();
            fw.writeEndObject();
        }
    }
}

std::string detail::writeFlatClusterText(const FlatTree& flat, bool topShared, BlockBuffer& buffer, const osgDB::Options* options)
{
    if (flat.size() == 0) return "The flat tree is empty";
    if (flat.hasReferences())
    {
        size_t deferred = 0;
        osg::ref_ptr<Cluster> clusters = flat.makeClusters(true, deferred);
        if (!clusters) return "The flat tree is empty";
        // Held as often as the flat tree is, for the same UniqueID line.
        const osg::ref_ptr<Cluster> second = topShared ? clusters : osg::ref_ptr<Cluster>();
        return writeClusterText(*clusters, buffer, options);
    }
    const std::string failure = unreadableText(flat);
    if (!failure.empty()) return failure;

    ClusterOutput fw;
    fw.start(buffer, options);
    try
    {
        writeBlocks(flat, topShared, fw);
    }
    catch (const std::exception& e)
    {
        return std::string("Error while writing: ") + e.what();
    }
    fw.flush();
    if (!buffer.finish() || !fw) return buffer.failureText();
    return std::string();
}
