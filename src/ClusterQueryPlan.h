/* -*-c++-*- libyarlomultiresolution, private to the library: the level-of-detail rules the scene helper's graph and the cloud share */
#ifndef YARLO_MULTIRESOLUTION_CLUSTER_QUERY_PLAN_H
#define YARLO_MULTIRESOLUTION_CLUSTER_QUERY_PLAN_H 1

#include <yarlo/multiresolution/Export>
#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/ClusterQueryGraph>

#include "BuildFrame.h"

#include <osg/BoundingBox>
#include <osg/BoundingSphere>
#include <osg/Geometry>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace yarlo {
namespace multiresolution {
namespace detail {

/// The rules by which a cluster tree is shown with level of detail, shared by
/// the scene helper's graph and the flattened cloud, so that both choose alike.

const size_t NO_PARENT = ~size_t(0);

/// One cluster of the tree, in depth-first order: a parent comes before its
/// descendants, and those fill the items up to `end`.
struct PlanItem
{
    Cluster* cluster;
    size_t parent;
    size_t end;
    unsigned int depth;
    /// Vertices in the subtree (own index lists, valid indices only).
    size_t vertices;
    /// The box of the vertices themselves: cluster boxes are padded (a flat box
    /// becomes a 20-unit cube), which would make every small cluster look large.
    osg::BoundingBox extent;
    /// Left to the user of the plan (the graph keeps its LOD here).
    osg::Node* node;
    float opens;
    /// Every cluster below draws on the root's vertex array, and every extent
    /// below went whole into its parent's (the toolkit's expandBy skips a box
    /// that coordinates which are not numbers left unset on some axis): the
    /// children's extents together hold exactly the minima and maxima of the
    /// vertices below, but for the sign of a zero.
    bool exactBelow;
};

/// The clusters below `root`, parents first, children in list order; a cluster
/// listed below two parents (copies share their children) is taken once.
/// `plain` (may be null) is set when every cluster sits in exactly one list
/// and nothing lists the root: a tree, walked without a record of what was
/// taken. With `progress`, advances it from 0 to 2 `share`: by the index
/// entries met while listing (a built tree lists each of its vertices once),
/// then by the share of the clusters measured. `settled`, if given and the
/// walk is plain, is called on each item children first, as soon as its
/// subtree is measured: while the cluster is still at hand. `entries` (may be
/// null) is set to the number of index entries of the clusters listed, valid
/// or not.
YARLO_MR_EXPORT std::vector<PlanItem> listClusters(Cluster* root, bool* plain = 0, BuildProgress* progress = 0, std::uint64_t share = 0,
                                   const std::function<void(PlanItem&)>& settled = std::function<void(PlanItem&)>(),
                                   std::uint64_t* entries = 0);

/// The box of the root's vertices that the clusters below `item` (not itself)
/// list, from its children's extents: false, and `box` left as it is, unless
/// that is exactly the box those vertices would make one by one.
YARLO_MR_EXPORT bool boxBelow(const std::vector<PlanItem>& items, size_t item, osg::BoundingBox& box);

/// Why the tree cannot be drawn with these settings, or null when it can.
YARLO_MR_EXPORT const char* refusal(Cluster* root, osg::Geometry* geometry, const ClusterQueryGraphSettings& settings);
/// The same for a tree over `vertices` (null: none).
YARLO_MR_EXPORT const char* refusal(const osg::Vec3Array* vertices, osg::Geometry* geometry, const ClusterQueryGraphSettings& settings);

/// The point geometry made when the caller gives none: over root's vertex array,
/// lighting off, the initial bound set to the whole tree's box.
YARLO_MR_EXPORT osg::Geometry* makePointGeometry(Cluster& root);
/// The same over `vertices`, for a tree whose root box is `box`.
YARLO_MR_EXPORT osg::Geometry* makePointGeometry(osg::Vec3Array* vertices, const osg::BoundingBox& box);

/// The bound of a query node over a cluster with this box: the sphere around the
/// box, its radius padded by 1.
inline osg::BoundingSphere queryNodeSphere(const osg::BoundingBox& box)
{
    osg::BoundingSphere sphere;
    sphere.expandBy(box);
    sphere.radius() += 1.0f;
    return sphere;
}

/// True when the subtree of `item` (which has children) is shown, once open, by
/// one node holding all of its vertices.
inline bool isCollapsed(const PlanItem& item, const ClusterQueryGraphSettings& settings)
{
    return item.depth >= settings.maxDepth || item.vertices <= settings.bucketSize;
}

/// The pixel size at which the level-of-detail node of `item` (which has
/// children), of bound radius `radius`, opens.
YARLO_MR_EXPORT float openingOf(const PlanItem& item, float radius, bool collapsed, const ClusterQueryGraphSettings& settings);
/// The same for a node with `vertices` in its subtree, `own` entries in its
/// own list (valid or not) and an extent of this radius (negative: no
/// vertex).
YARLO_MR_EXPORT float openingOf(size_t vertices, size_t own, float extentRadius, float radius, bool collapsed,
                const ClusterQueryGraphSettings& settings);

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
