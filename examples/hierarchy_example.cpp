// Builds a small cluster hierarchy by hand over a generated point set and
// prints each cluster's box and centroid.
#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/DistanceMethod>

#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

using namespace yarlo::multiresolution;

// Every cluster shares one vertex array and names its points by index into it, so building the
// hierarchy copies no coordinates. The root gets one child per ring, two of them are merged, and
// an explicit stack then walks the tree, computing and printing each cluster as it is popped.
int main()
{
    // 64 points on four rings, one ring per quarter of a 100-unit square.
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    for (unsigned int ring = 0; ring < 4; ++ring)
    {
        // Remainder and integer division give column and row: ring 2 is centred at (25, 75), ring
        // 3 at (75, 75).
        const float cx = 25.0f + 50.0f * (ring % 2), cy = 25.0f + 50.0f * (ring / 2);
        for (unsigned int k = 0; k < 16; ++k)
        {
            const float a = 6.2831853f * k / 16.0f;
            vertices->push_back(osg::Vec3(cx + 10.0f * std::cos(a), cy + 10.0f * std::sin(a), 2.0f * ring + 0.25f * k));
        }
    }

    osg::ref_ptr<Cluster> root = new Cluster;
    root->setVertexData(vertices.get());
    for (unsigned int ring = 0; ring < 4; ++ring)
    {
        osg::ref_ptr<Cluster> cluster = new Cluster;
        cluster->setVertexData(vertices.get());
        // Relies on the rings being stored one after another: ring 2 owns indices 32 to 47.
        for (unsigned int k = 0; k < 16; ++k) cluster->addIndexData(ring * 16 + k);
        root->addCluster(cluster.get());
    }
    // Join the first two rings under one cluster: the root now has three children.
    ClusterList::const_iterator first = root->getClusterList().begin();
    ClusterList::const_iterator second = first; ++second;
    // The merge changes the list being iterated, so neither iterator is used after it.
    root->merge(first->get(), second->get());

    osg::ref_ptr<DistanceMethod> euclidean = new EuclideanDistanceMethod;
    std::printf("%u vertices\n", static_cast<unsigned int>(vertices->size()));

    // Plain pointers suffice here because root keeps the whole tree alive during the walk.
    std::vector<std::pair<Cluster*, unsigned int> > stack(1, std::make_pair(root.get(), 0u));
    while (!stack.empty())
    {
        Cluster* cluster = stack.back().first;
        const unsigned int depth = stack.back().second;
        stack.pop_back();
        const osg::BoundingBox& box = cluster->computeBound();
        // The centroid is an index into the shared array, not a position.
        const unsigned int centroid = cluster->computeCentroid(euclidean.get());
        const osg::Vec3& c = (*vertices)[centroid];
        std::printf("%*scluster: %zu own vertices, %zu children, box (%.2f %.2f %.2f)-(%.2f %.2f %.2f), centroid %u at (%.2f %.2f %.2f)\n",
                    static_cast<int>(2 * depth), "", cluster->getIndexDataList().size(), cluster->getClusterList().size(),
                    box.xMin(), box.yMin(), box.zMin(), box.xMax(), box.yMax(), box.zMax(), centroid, c.x(), c.y(), c.z());
        const ClusterList& children = cluster->getClusterList();
        // Pushed last to first, so the first child is popped next and the output keeps list order,
        // each parent before its children.
        for (ClusterList::const_reverse_iterator itr = children.rbegin(); itr != children.rend(); ++itr)
        {
            stack.push_back(std::make_pair(itr->get(), depth + 1));
        }
    }
    return 0;
}
