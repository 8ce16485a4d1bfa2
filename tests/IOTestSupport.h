// Helpers for the text format and reader/writer tests: small trees, a tree
// comparison, and access to the library's reader/writer.
#ifndef YARLO_TESTS_IO_SUPPORT_H
#define YARLO_TESTS_IO_SUPPORT_H

#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/DistanceMethod>

#include <osg/Notify>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace yarlo_test {

using yarlo::multiresolution::Cluster;
using yarlo::multiresolution::ClusterList;
using yarlo::multiresolution::IndexDataList;

inline osgDB::ReaderWriter& clusterReaderWriter()
{
    // Constructing a cluster makes sure the library is loaded, and with it the
    // reader/writer it registers.
    osg::ref_ptr<Cluster> anchor = new Cluster;
    osgDB::ReaderWriter* rw = osgDB::Registry::instance()->getReaderWriterForExtension("cluster");
    if (!rw) throw std::runtime_error("no reader/writer for \"cluster\"");
    return *rw;
}

inline osg::ref_ptr<Cluster> leaf(std::initializer_list<unsigned int> indices)
{
    osg::ref_ptr<Cluster> c = new Cluster;
    for (unsigned int i : indices) c->addIndexData(i);
    return c;
}

/// Three vertices (0,0,0) (1,0.5,0) (2.25,1,0); the top lists 0 1 2, its two
/// leaves 0 1 and 2.
inline osg::ref_ptr<Cluster> workedExample()
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back(osg::Vec3f(0.0f, 0.0f, 0.0f));
    vertices->push_back(osg::Vec3f(1.0f, 0.5f, 0.0f));
    vertices->push_back(osg::Vec3f(2.25f, 1.0f, 0.0f));
    osg::ref_ptr<Cluster> top = leaf({0, 1, 2});
    top->addCluster(leaf({0, 1}).get());
    top->addCluster(leaf({2}).get());
    top->setVertexData(vertices.get());
    return top;
}

/// A chain `depth` clusters deep over `depth` vertices, each cluster listing
/// its own vertex; built bottom-up so that no dirty() walk is long.
inline osg::ref_ptr<Cluster> chain(unsigned int depth)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<Cluster> below;
    for (unsigned int level = depth; level-- > 0;)
    {
        vertices->push_back(osg::Vec3f(float(level), 0.1f * float(level), 1.0f / 3.0f));
        osg::ref_ptr<Cluster> c = leaf({level});
        if (below) c->addCluster(below.get());
        below = c;
    }
    below->setVertexData(vertices.get());
    return below;
}

/// A balanced binary tree over `count` random vertices (fixed seed): leaves
/// hold one index each, inner clusters list nothing.
inline osg::ref_ptr<Cluster> balancedTree(unsigned int count, unsigned int seed = 7)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->reserve(count);
    unsigned int state = seed;
    auto next = [&state]() { state = state * 1664525u + 1013904223u; return float(state >> 8) / float(1 << 24); };
    std::vector<osg::ref_ptr<Cluster> > level;
    for (unsigned int i = 0; i < count; ++i)
    {
        vertices->push_back(osg::Vec3f(next() * 100.0f - 50.0f, next() * 1e-3f, next() * 7.0f + 1e4f));
        level.push_back(leaf({i}));
    }
    while (level.size() > 1)
    {
        std::vector<osg::ref_ptr<Cluster> > up;
        for (size_t i = 0; i < level.size(); i += 2)
        {
            osg::ref_ptr<Cluster> parent = new Cluster;
            parent->addCluster(level[i].get());
            if (i + 1 < level.size()) parent->addCluster(level[i + 1].get());
            up.push_back(parent);
        }
        level.swap(up);
    }
    level.front()->setVertexData(vertices.get());
    return level.front();
}

/// Trees of all three builders (fixed points): brute force over 150, kd-tree
/// and M-tree over 3000, and an M-tree over 1500 points in scan order along a
/// line, which makes it about one level per point.
inline std::vector<osg::ref_ptr<Cluster> > builtTrees()
{
    using namespace yarlo::multiresolution;
    osg::ref_ptr<DistanceMethod> method = new EuclideanDistanceMethod;
    auto points = [](unsigned int n, bool line)
    {
        osg::ref_ptr<osg::Vec3Array> v = new osg::Vec3Array;
        unsigned int state = 3;
        for (unsigned int i = 0; i < n; ++i)
        {
            state = state * 1664525u + 1013904223u;
            v->push_back(line ? osg::Vec3f(float(i) * 0.25f, 0.0f, 0.0f)
                              : osg::Vec3f(float(state % 10007) * 0.1f, float(state % 101) / 7.0f, float(i) / 3.0f));
        }
        return v;
    };
    const osg::NotifySeverity level = osg::getNotifyLevel();
    osg::setNotifyLevel(osg::WARN);
    const osg::ref_ptr<IClusterBuilder> builders[] = {
        new BFClusterBuilder(points(150, false).get(), method.get(), 2, 0),
        new KDTreeClusterBuilder(points(3000, false).get(), method.get(), 2, 0),
        new MTreeClusterBuilder(points(3000, false).get(), method.get(), 2, 0),
        new MTreeClusterBuilder(points(1500, true).get(), method.get(), 2, 0),
    };
    std::vector<osg::ref_ptr<Cluster> > trees;
    for (const osg::ref_ptr<IClusterBuilder>& builder : builders) trees.push_back(builder->build());
    osg::setNotifyLevel(level);
    return trees;
}

/// `size` clusters, the first the top, each later one linked below one
/// drawn from those before it; in the order they were made.
inline std::vector<osg::ref_ptr<Cluster> > randomShape(std::mt19937& rng, unsigned int size)
{
    std::vector<osg::ref_ptr<Cluster> > all(1, new Cluster);
    for (unsigned int i = 1; i < size; ++i)
    {
        osg::ref_ptr<Cluster> c = new Cluster;
        all[rng() % all.size()]->addCluster(c.get());
        all.push_back(c);
    }
    return all;
}

/// Structure, index lists and the top's vertices equal, with every cluster of
/// `actual` referring to its top's array. Walks with a stack: trees may be deep.
inline void expectSameTree(const Cluster& expected, const Cluster& actual)
{
    const osg::Vec3Array* ev = expected.getVertexData();
    const osg::Vec3Array* av = actual.getVertexData();
    ASSERT_EQ(ev == 0 || ev->empty(), av == 0) << "vertex array presence";
    if (av)
    {
        ASSERT_EQ(ev->size(), av->size());
        for (size_t i = 0; i < ev->size(); ++i)
        {
            // Bitwise equal floats: 10 digits are enough for every float.
            ASSERT_EQ((*ev)[i].x(), (*av)[i].x()) << "vertex " << i;
            ASSERT_EQ((*ev)[i].y(), (*av)[i].y()) << "vertex " << i;
            ASSERT_EQ((*ev)[i].z(), (*av)[i].z()) << "vertex " << i;
        }
    }
    std::vector<std::pair<const Cluster*, const Cluster*> > pending(1, std::make_pair(&expected, &actual));
    size_t visited = 0;
    while (!pending.empty())
    {
        const Cluster* e = pending.back().first;
        const Cluster* a = pending.back().second;
        pending.pop_back();
        ++visited;
        ASSERT_EQ(e->getIndexDataList(), a->getIndexDataList()) << "cluster " << visited;
        ASSERT_EQ(a->getVertexData(), av) << "cluster " << visited;
        ASSERT_EQ(a->getNumCluster(), 2u);
        ASSERT_EQ(e->getClusterList().size(), a->getClusterList().size()) << "cluster " << visited;
        ClusterList::const_iterator ei = e->getClusterList().begin();
        ClusterList::const_iterator ai = a->getClusterList().begin();
        for (; ei != e->getClusterList().end(); ++ei, ++ai)
        {
            ASSERT_EQ((*ai)->getParent(), a);
            pending.push_back(std::make_pair(ei->get(), ai->get()));
        }
    }
}

inline std::string writeToString(const osg::Object& object, const osgDB::ReaderWriter::Options* options = 0)
{
    std::ostringstream out;
    osgDB::ReaderWriter::WriteResult result = clusterReaderWriter().writeObject(object, out, options);
    EXPECT_EQ(result.status(), osgDB::ReaderWriter::WriteResult::FILE_SAVED) << result.message();
    return out.str();
}

/// Reads through the stream operation; fails the test unless a cluster came back.
inline osg::ref_ptr<Cluster> readFromString(const std::string& text)
{
    std::istringstream in(text);
    osgDB::ReaderWriter::ReadResult result = clusterReaderWriter().readObject(in, 0);
    EXPECT_EQ(result.status(), osgDB::ReaderWriter::ReadResult::FILE_LOADED) << result.message();
    return dynamic_cast<Cluster*>(result.getObject());
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) result.push_back(line);
    return result;
}

} // namespace yarlo_test

#endif
