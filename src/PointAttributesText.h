/* -*-c++-*- libyarlomultiresolution: private to the library */
#ifndef YARLO_MULTIRESOLUTION_POINT_ATTRIBUTES_TEXT
#define YARLO_MULTIRESOLUTION_POINT_ATTRIBUTES_TEXT 1

#include <osgDB/Input>
#include <osgDB/Output>
#include <osg/Array>
#include <osg/Vec4ub>

#include <cstddef>

namespace yarlo {
namespace multiresolution {

class Cluster;
class ClusterInput;
class PointAttributes;

/// Writes the top cluster's origin line and attribute blocks, in the order
/// the reader takes them; arrays whose size differs from the vertex count are
/// left out (and reported at osg::WARN), so every written tree reads back.
void writePointAttributes(const Cluster& cluster, osgDB::Output& fw);
/// The same for the attributes of a tree over `vertices` (either may be null).
void writePointAttributes(const PointAttributes* attributes, const osg::Vec3Array* vertices, osgDB::Output& fw);

/// Tries each attribute field once at the current position, as the cluster
/// reader tries its own; true when it consumed anything.
bool readPointAttributes(Cluster& cluster, osgDB::Input& fr, ClusterInput* guard);

/// Once a cluster has both vertices and attributes, every array must hold one
/// entry per vertex: a mismatch fails the read (through `guard`), or, for the
/// toolkit's own readers, drops that array with a warning.
void checkPointAttributes(Cluster& cluster, ClusterInput* guard);

/// One entry of an attribute field as the readers take it: a plain decimal up
/// to `limit` (no sign, no leading zero), six hex digits of a colour (alpha
/// 255), a number of the origin (the shortest form of a double, or any other).
bool readAttributeDecimal(const char* text, size_t size, unsigned int limit, unsigned int& value);
bool readAttributeColour(const char* text, size_t size, osg::Vec4ub& colour);
bool readAttributeDouble(const char* text, size_t size, double& value);

} // namespace multiresolution
} // namespace yarlo

#endif
