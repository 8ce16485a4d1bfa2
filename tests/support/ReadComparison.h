// Compares what two reads of the same text gave: the status and message, and
// for a tree its shape, index lists, vertices bit for bit, generic object
// fields, point attributes, and every cluster referring to its own top's array. Used by the
// tests and by the fuzz harness, so it needs nothing but the library.
#ifndef YARLO_TESTS_READ_COMPARISON_H
#define YARLO_TESTS_READ_COMPARISON_H

#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/PointAttributes>

#include <osg/io_utils>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <cstring>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace yarlo_test {

template<class A>
bool sameArray(const A* a, const A* b)
{
    if (!a || !b) return a == b;
    return a->size() == b->size() && (a->empty() || std::memcmp(&(*a)[0], &(*b)[0], a->size() * sizeof((*a)[0])) == 0);
}

inline bool sameAttributes(const yarlo::multiresolution::PointAttributes* a, const yarlo::multiresolution::PointAttributes* b)
{
    if (!a || !b) return a == b;
    return a->getOrigin() == b->getOrigin() && sameArray(a->getColours(), b->getColours()) &&
           sameArray(a->getIntensities(), b->getIntensities()) && sameArray(a->getClassifications(), b->getClassifications());
}

/// The first difference between two trees, or an empty string. Walks with a
/// stack: trees may be deep.
inline std::string treeDifference(const yarlo::multiresolution::Cluster& a, const yarlo::multiresolution::Cluster& b)
{
    using yarlo::multiresolution::Cluster;
    using yarlo::multiresolution::ClusterList;
    const osg::Vec3Array* av = a.getVertexData();
    const osg::Vec3Array* bv = b.getVertexData();
    if ((av == 0) != (bv == 0)) return "one top has a vertex array, the other none";
    if (av)
    {
        if (av->size() != bv->size()) return "vertex counts differ";
        if (!av->empty() && std::memcmp(&(*av)[0], &(*bv)[0], av->size() * sizeof(osg::Vec3f)) != 0)
        {
            for (size_t i = 0; i < av->size(); ++i)
            {
                if (std::memcmp(&(*av)[i], &(*bv)[i], sizeof(osg::Vec3f)) != 0)
                {
                    std::ostringstream text;
                    text.precision(10);
                    text << "vertex " << i << " differs: " << (*av)[i] << " against " << (*bv)[i];
                    return text.str();
                }
            }
        }
    }
    std::vector<std::pair<const Cluster*, const Cluster*> > pending(1, std::make_pair(&a, &b));
    size_t visited = 0;
    while (!pending.empty())
    {
        const Cluster* x = pending.back().first;
        const Cluster* y = pending.back().second;
        pending.pop_back();
        std::ostringstream where;
        where << "cluster " << visited++ << " (pre-order): ";
        if (x->getIndexDataList() != y->getIndexDataList()) return where.str() + "index lists differ";
        if (x->getVertexData() != av || y->getVertexData() != bv) return where.str() + "does not refer to its top's array";
        if (x->getName() != y->getName()) return where.str() + "names differ";
        if (x->getDataVariance() != y->getDataVariance()) return where.str() + "data variances differ";
        if (x->getNumCluster() != y->getNumCluster()) return where.str() + "cluster counts differ";
        if (!sameAttributes(x->getPointAttributes(), y->getPointAttributes())) return where.str() + "point attributes differ";
        if (x->getClusterList().size() != y->getClusterList().size()) return where.str() + "child counts differ";
        ClusterList::const_reverse_iterator xi = x->getClusterList().rbegin();
        ClusterList::const_reverse_iterator yi = y->getClusterList().rbegin();
        for (; xi != x->getClusterList().rend(); ++xi, ++yi)
        {
            if (((*xi)->getParent() == x) != ((*yi)->getParent() == y)) return where.str() + "parent links differ";
            pending.push_back(std::make_pair(xi->get(), yi->get()));
        }
    }
    return std::string();
}

/// The first difference between two read results, or an empty string.
inline std::string resultDifference(osgDB::ReaderWriter::ReadResult& a, osgDB::ReaderWriter::ReadResult& b)
{
    std::ostringstream text;
    if (a.status() != b.status()) text << "statuses differ: " << a.status() << " against " << b.status();
    else if (a.message() != b.message()) text << "messages differ: \"" << a.message() << "\" against \"" << b.message() << "\"";
    if (!text.str().empty()) return text.str();
    const yarlo::multiresolution::Cluster* x = dynamic_cast<const yarlo::multiresolution::Cluster*>(a.getObject());
    const yarlo::multiresolution::Cluster* y = dynamic_cast<const yarlo::multiresolution::Cluster*>(b.getObject());
    if ((x == 0) != (y == 0)) return "one read gave a cluster, the other none";
    return x ? treeDifference(*x, *y) : std::string();
}

/// Reads `text` through the stream operation with the given option string.
inline osgDB::ReaderWriter::ReadResult readTextWith(osgDB::ReaderWriter& rw, const std::string& text, const char* option)
{
    osg::ref_ptr<osgDB::ReaderWriter::Options> options = new osgDB::ReaderWriter::Options(option);
    std::istringstream in(text);
    return rw.readObject(in, options.get());
}

/// Reads `text` with the direct reader (falling back where it must) and with
/// the toolkit's reader alone; returns the first difference, or an empty
/// string. `direct` tells whether the direct reader took the text itself.
/// Text nested deeper than the toolkit's reader allows is not compared.
inline std::string readDifference(osgDB::ReaderWriter& rw, const std::string& text, bool* direct = 0)
{
    osgDB::ReaderWriter::ReadResult fast = readTextWith(rw, text, "");
    osgDB::ReaderWriter::ReadResult toolkit = readTextWith(rw, text, "toolkitReader");
    if (direct)
    {
        const osgDB::ReaderWriter::ReadResult only = readTextWith(rw, text, "directReader");
        *direct = only.message().compare(0, 30, "Not read by the direct reader:") != 0;
    }
    // The one intended difference: the direct reader has no depth limit.
    if (toolkit.message().compare(0, 26, "Objects nested deeper than") == 0) return std::string();
    return resultDifference(fast, toolkit);
}

} // namespace yarlo_test

#endif
