/* -*-c++-*- libyarlomultiresolution, private to the library: the steps that make a ClusterCloud, from a Cluster tree or a flat tree */
#ifndef YARLO_MULTIRESOLUTION_CLOUD_MAKER_H
#define YARLO_MULTIRESOLUTION_CLOUD_MAKER_H 1

#include <yarlo/multiresolution/ClusterCloud>
#include <yarlo/multiresolution/PointAttributes>

#include <osg/BoundingBox>
#include <osg/BoundingSphere>
#include <osg/Geometry>

#include <cstdint>
#include <vector>

namespace yarlo {
namespace multiresolution {
namespace detail {

class FlatTree;

/// The steps that make a ClusterCloud, shared by its makers from a Cluster
/// tree and from a flat tree: the geometry set up, the records and indices
/// filled by the maker, then the tables the walks use.
class CloudMaker
{
    public:
        /// A cloud drawing through `geometry` (its first primitive set the
        /// point list, made if missing), bounded by the points themselves
        /// (`extent`, the box of the tree's valid vertices): a viewer frames
        /// them, not the padded cluster box `rootBox`, which bounds a tree
        /// without a vertex to frame.
        static osg::ref_ptr<ClusterCloud> start(osg::Geometry& geometry, const ClusterCloudSettings& settings,
                                                const osg::BoundingBox& rootBox, const osg::BoundingBox& extent);

        /// A record of a node bounded by `sphere` that opens at `opens`; its
        /// end and points are filled by the maker.
        static ClusterCloud::Record makeRecord(const osg::BoundingSphere& sphere, float opens)
        {
            ClusterCloud::Record r;
            r.center[0] = sphere.center().x();
            r.center[1] = sphere.center().y();
            r.center[2] = sphere.center().z();
            r.radius = sphere.radius();
            r.opens = opens;
            r.end = 0;
            r.start = 0;
            r.count = 0;
            return r;
        }

        /// Gives `r` (its points filled) the query sphere of `box`, a flat box
        /// inflated as a cluster inflates its own, and appends it to
        /// `records` unless it shows nothing.
        static void appendRest(std::vector<ClusterCloud::Record>& records, ClusterCloud::Record r, osg::BoundingBox box);

        static std::vector<ClusterCloud::Record>& records(ClusterCloud& cloud) { return cloud._records; }
        static std::vector<uint32_t>& indices(ClusterCloud& cloud) { return cloud._indices; }
        /// The padding the index array ends in.
        static const uint32_t SHORT_RUN = ClusterCloud::SHORT_RUN;

        /// The top records, depths and padding, once the records are filled;
        /// `deepest` is the number of open records on the deepest path.
        static void finish(ClusterCloud& cloud, size_t deepest);
};

/// The cloud createClusterCloud makes of the tree `flat` stands for, record
/// for record and index for index, without a cluster; the pixel-size rules of
/// the settings apply as they do there. Null, with the same message at
/// osg::WARN, for what createClusterCloud refuses. `geometry` null: one over
/// the flat tree's vertices, as makePointGeometry() makes it.
YARLO_MR_EXPORT osg::ref_ptr<ClusterCloud> createClusterCloud(const FlatTree& flat, osg::Geometry* geometry, const ClusterCloudSettings& settings);

/// The scene of `cloud` as the reader makes it: the points' own colours from
/// `attributes` (may be null) when there is one a vertex, and the origin
/// applied above it in double precision.
YARLO_MR_EXPORT osg::ref_ptr<osg::Node> finishScene(ClusterCloud& cloud, PointAttributes* attributes);

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
