// Helpers for the builder tests: point sets, tree descriptions and invariants,
// report normalisation, measures that record their calls.
#ifndef YARLO_TESTS_BUILDER_SUPPORT_H
#define YARLO_TESTS_BUILDER_SUPPORT_H

#include "TestSupport.h"

#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/DistanceMethod>
#include <yarlo/multiresolution/TreeStatistics>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace yarlo_test {

/// Every field of two statistics, each by name.
inline void expectSameStatistics(const yarlo::multiresolution::TreeStatistics& got, const yarlo::multiresolution::TreeStatistics& walked)
{
    EXPECT_EQ(got.valid, walked.valid);
    EXPECT_EQ(got.clusters, walked.clusters);
    EXPECT_EQ(got.leaves, walked.leaves);
    EXPECT_EQ(got.indices, walked.indices);
    EXPECT_EQ(got.maxDepth, walked.maxDepth);
    EXPECT_EQ(got.leafDepthSum, walked.leafDepthSum);
    EXPECT_EQ(got.repeated, walked.repeated);
    EXPECT_EQ(got.sharedPositions, walked.sharedPositions);
    EXPECT_EQ(got.sharedPoints, walked.sharedPoints);
    EXPECT_EQ(got.clusterTextBytes, walked.clusterTextBytes);
    EXPECT_EQ(got.clusterTextIndent, walked.clusterTextIndent);
}

using yarlo::multiresolution::Cluster;
using yarlo::multiresolution::ClusterList;
using yarlo::multiresolution::DistanceMethod;
using yarlo::multiresolution::IndexDataList;

inline osg::ref_ptr<osg::Vec3Array> uniformPoints(unsigned int n, float extent, unsigned int seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(0.0f, extent);
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->reserve(n);
    for (unsigned int i = 0; i < n; ++i)
    {
        const float x = u(rng), y = u(rng), z = u(rng);
        vertices->push_back(osg::Vec3(x, y, z));
    }
    return vertices;
}

/// Every cluster of a tree, parent before children, without recursion.
inline std::vector<Cluster*> preorder(Cluster* root)
{
    std::vector<Cluster*> result;
    std::vector<Cluster*> stack;
    if (root) stack.push_back(root);
    while (!stack.empty())
    {
        Cluster* c = stack.back();
        stack.pop_back();
        result.push_back(c);
        const ClusterList& children = c->getClusterList();
        for (ClusterList::const_reverse_iterator itr = children.rbegin(); itr != children.rend(); ++itr)
            stack.push_back(itr->get());
    }
    return result;
}

/// A text that pins down a whole tree: per cluster in preorder its indices,
/// child count, cluster count, vertex array, parent link and cache state
/// (a clean box or centroid with its value). Reads caches only when clean,
/// so describing a tree changes nothing in it.
inline std::string describe(Cluster* root, DistanceMethod* method)
{
    std::ostringstream out;
    out.precision(9);
    std::vector<Cluster*> all = preorder(root);
    std::vector<std::pair<Cluster*, size_t> > position;
    for (Cluster* c : all)
    {
        out << '[';
        for (unsigned int i : c->getIndexDataList()) out << i << ',';
        out << " children " << c->getClusterList().size() << " n" << c->getNumCluster()
            << " v" << c->getVertexData();
        out << " parent " << (c->getParent() ? "set" : "none");
        for (const osg::ref_ptr<Cluster>& child : c->getClusterList())
            if (child->getParent() != c) out << " (child with another parent)";
        if (c->isBoundDirty()) out << " box dirty";
        else
        {
            const osg::BoundingBox& b = c->computeBound();
            out << " box " << b.xMin() << ' ' << b.yMin() << ' ' << b.zMin() << ' '
                << b.xMax() << ' ' << b.yMax() << ' ' << b.zMax();
        }
        if (c->isCentroidDirty()) out << " centroid dirty";
        else out << " centroid " << c->computeCentroid(method);
        out << "]\n";
    }
    return out.str();
}

/// Checks that every vertex 0..n-1 lies in exactly one cluster's index list,
/// and every index names a vertex of the array.
inline void expectEachVertexOnce(Cluster* root, unsigned int n)
{
    std::vector<unsigned int> seen(n, 0);
    for (Cluster* c : preorder(root))
    {
        for (unsigned int i : c->getIndexDataList())
        {
            ASSERT_LT(i, n);
            ++seen[i];
        }
    }
    for (unsigned int i = 0; i < n; ++i) EXPECT_EQ(seen[i], 1u) << "vertex " << i;
}

/// The lines a build printed, times cut off so that two runs compare equal.
inline std::vector<std::string> normalisedReport(const NotifyCapture& capture)
{
    std::vector<std::string> result;
    for (const NotifyCapture::Line& line : capture.lines())
    {
        std::string text = line.text;
        for (const char* prefix : {"Time:", "Total Build Time:"})
        {
            const std::string p(prefix);
            if (text.compare(0, p.size(), p) == 0)
            {
                const std::string rest = text.substr(p.size());
                char* end = 0;
                std::strtod(rest.c_str(), &end);
                EXPECT_TRUE(!rest.empty() && *end == '\0') << "not a number of seconds: " << text;
                text = p + "<seconds>";
            }
        }
        result.push_back(std::to_string(static_cast<int>(line.severity)) + " " + text);
    }
    return result;
}

/// Lines of one severity as they were printed.
inline std::vector<std::string> noticeLines(const NotifyCapture& capture)
{
    return capture.texts(osg::NOTICE);
}

/// Euclidean distance that counts the calls of both forms and keeps the
/// point-form arguments.
class RecordingMeasure : public yarlo::multiresolution::EuclideanDistanceMethod
{
    public:
        float calculate(const osg::Vec3f& a, const osg::Vec3f& b) override
        {
            points.push_back(std::make_pair(a, b));
            return EuclideanDistanceMethod::calculate(a, b);
        }

        float calculate(unsigned int i, unsigned int j, const osg::Vec3Array* vertices) override
        {
            ++indexCalls;
            return EuclideanDistanceMethod::calculate(i, j, vertices);
        }

        std::vector<std::pair<osg::Vec3f, osg::Vec3f> > points;
        unsigned int indexCalls = 0;
};

/// A measure other than the Euclidean one, so the builder must call it; it
/// depends on the argument order, so swapped arguments would show.
class Lopsided : public DistanceMethod
{
    public:
        float calculate(const osg::Vec3f& a, const osg::Vec3f& b) override
        {
            const osg::Vec3f d = a - b;
            return std::fabs(d.x()) + std::fabs(d.y()) + 2.0f * std::fabs(d.z()) + (a.x() > b.x() ? 0.25f : 0.0f);
        }
        using DistanceMethod::calculate;
};

/// Derived from the Euclidean measure but squared: must not take the inline shortcut.
class Squared : public yarlo::multiresolution::EuclideanDistanceMethod
{
    public:
        float calculate(const osg::Vec3f& a, const osg::Vec3f& b) override
        {
            const float d = yarlo::multiresolution::EuclideanDistanceMethod::calculate(a, b);
            return d * d;
        }
        using DistanceMethod::calculate;
};

enum Measure { EUCLIDEAN, LOPSIDED, SQUARED };

inline osg::ref_ptr<DistanceMethod> makeMeasure(Measure m)
{
    switch (m)
    {
        case EUCLIDEAN: return new yarlo::multiresolution::EuclideanDistanceMethod;
        case LOPSIDED: return new Lopsided;
        case SQUARED: return new Squared;
    }
    return 0;
}

enum Points { UNIFORM, GRID, DUPLICATES, COLLINEAR, WITH_NAN, FAR_AWAY, SCAN_ORDER, WITH_INFINITY };

inline osg::ref_ptr<osg::Vec3Array> makePoints(Points kind, unsigned int n, std::mt19937& rng)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    std::uniform_real_distribution<float> u(-50.0f, 50.0f);
    std::uniform_int_distribution<int> cell(0, 3);
    for (unsigned int i = 0; i < n; ++i)
    {
        osg::Vec3 p;
        switch (kind)
        {
            case UNIFORM: p.set(u(rng), u(rng), u(rng)); break;
            // A small integer grid: many equal distances and coincident points.
            case GRID: p.set(float(cell(rng) * 7), float(cell(rng) * 7), float(cell(rng))); break;
            case DUPLICATES: p = i % 3 == 0 || vertices->empty() ? osg::Vec3(u(rng), u(rng), u(rng)) : (*vertices)[i - 1]; break;
            case COLLINEAR: p.set(float(cell(rng) * 5 + int(i)), 0.0f, 0.0f); break;
            case WITH_NAN:
                p.set(u(rng), u(rng), u(rng));
                if (i % 5 == 2) p.x() = std::numeric_limits<float>::quiet_NaN();
                if (i == 3) p.set(std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(),
                                  std::numeric_limits<float>::quiet_NaN());
                break;
            // So far out that adding 10 to a coordinate changes nothing.
            case FAR_AWAY: p.set(1.0e9f + float(cell(rng)) * 128.0f, u(rng), 3.0e8f); break;
            // Rows of a scan: each point close to the one before.
            case SCAN_ORDER: p.set(float(i % 23) * 3.0f + u(rng) * 0.01f, float(i / 23) * 4.0f, u(rng) * 0.1f); break;
            case WITH_INFINITY:
                p.set(u(rng), u(rng), u(rng));
                if (i % 7 == 3) p.y() = std::numeric_limits<float>::infinity();
                if (i % 11 == 5) p.x() = -std::numeric_limits<float>::infinity();
                break;
        }
        vertices->push_back(p);
    }
    return vertices;
}

} // namespace yarlo_test

#endif
