// The brute-force builder's passes transcribed plainly: every pass measures
// every pair of top-level clusters anew (N^3). The tests compare the builder
// with it; the benchmarks time it.
#ifndef YARLO_TESTS_BRUTE_FORCE_ORACLE_H
#define YARLO_TESTS_BRUTE_FORCE_ORACLE_H

#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/DistanceMethod>

#include <osg/Notify>
#include <osg/Timer>

#include <iterator>

namespace yarlo_test {

using namespace yarlo::multiresolution;

// The ticks are subtracted as integers before the conversion to double, so a large tick count
// costs no precision.
inline double secondsSince(osg::Timer_t start)
{
    return static_cast<double>(osg::Timer::instance()->tick() - start) * osg::Timer::instance()->getSecondsPerTick();
}

/// Merges the closest pair, measured anew every pass; a count of 0 stops at one child.
inline Cluster* plainScan(osg::Vec3Array* vertices, DistanceMethod* method, unsigned int numCluster)
{
    // A null array or method gives a null result, so callers must check it before use.
    if (!vertices || !method) return 0;
    const osg::Timer_t start = osg::Timer::instance()->tick();
    osg::ref_ptr<Cluster> root = new Cluster;
    root->setVertexData(vertices);
    root->setNumCluster(numCluster);
    // One leaf per vertex: leaf i holds just index i, and all leaves share the one vertex array
    // with the root.
    for (unsigned int i = 0; i < vertices->size(); ++i)
    {
        osg::ref_ptr<Cluster> leaf = new Cluster;
        leaf->addIndexData(i);
        leaf->setVertexData(vertices);
        leaf->setNumCluster(numCluster);
        root->addCluster(leaf.get());
    }
    osg::notify(osg::NOTICE) << "Num Vertices:" << root->getVertexData()->size() << std::endl;
    osg::notify(osg::NOTICE) << "Created " << root->getClusterList().size() << " clusters" << std::endl;

    for (;;)
    {
        const ClusterList& list = root->getClusterList();
        const size_t n = list.size();
        // With 5 vertices and a count of 2, passes run at n = 5, 4 and 3, then 2 >= 2 stops. A
        // count of 0 never meets that test while clusters remain, so n < 2 ends the loop.
        if (n == 0 || numCluster >= n || n < 2) break;
        osg::notify(osg::NOTICE) << n << " Clusters ..." << std::endl;
        const osg::Timer_t passStart = osg::Timer::instance()->tick();

        // The first two children seed the search, measured between their centroid vertices,
        // whereas the scan below measures between bound centres. The seed pair is therefore
        // measured twice, and its centroid distance can decide the pass.
        Cluster* first = list.begin()->get();
        Cluster* second = std::next(list.begin())->get();
        const unsigned int firstCentroid = first->computeCentroid(method);
        const unsigned int secondCentroid = second->computeCentroid(method);
        float best = method->calculate(firstCentroid, secondCentroid, vertices);

        for (ClusterList::const_iterator p = list.begin(); p != list.end(); ++p)
        {
            for (ClusterList::const_iterator q = std::next(p); q != list.end(); ++q)
            {
                const osg::Vec3f centreQ = (*q)->computeBound().center();
                const osg::Vec3f centreP = (*p)->computeBound().center();
                const float d = method->calculate(centreP, centreQ);
                // Strictly less, so on a tie the pair found earlier in list order stays, and the
                // seed pair wins if nothing beats it.
                if (d < best)
                {
                    best = d;
                    first = p->get();
                    second = q->get();
                }
            }
        }
        // Merging changes the list, so the pair and the size are taken afresh next pass.
        root->merge(first, second);
        osg::notify(osg::NOTICE) << "Time:" << secondsSince(passStart) << std::endl;
    }
    osg::notify(osg::NOTICE) << root->getClusterList().size() << " Clusters ..." << "[done]" << std::endl;
    osg::notify(osg::NOTICE) << "Total Build Time:" << secondsSince(start) << std::endl;
    // Gives up the reference without deleting the tree; the caller should take it into a ref_ptr.
    return root.release();
}

} // namespace yarlo_test

#endif
