/* -*-c++-*- libyarlomultiresolution: private to the library */
#ifndef YARLO_MULTIRESOLUTION_POINT_ATTRIBUTES_TEXT
#define YARLO_MULTIRESOLUTION_POINT_ATTRIBUTES_TEXT 1

#include <osgDB/Input>
#include <osgDB/Output>

namespace yarlo {
namespace multiresolution {

class Cluster;
class ClusterInput;

/// Writes the top cluster's origin line and attribute blocks, in the order
/// the reader takes them; arrays whose size differs from the vertex count are
/// left out (and reported at osg::WARN), so every written tree reads back.
void writePointAttributes(const Cluster& cluster, osgDB::Output& fw);

/// Tries each attribute field once at the current position, as the cluster
/// reader tries its own; true when it consumed anything.
bool readPointAttributes(Cluster& cluster, osgDB::Input& fr, ClusterInput* guard);

/// Once a cluster has both vertices and attributes, every array must hold one
/// entry per vertex: a mismatch fails the read (through `guard`), or, for the
/// toolkit's own readers, drops that array with a warning.
void checkPointAttributes(Cluster& cluster, ClusterInput* guard);

} // namespace multiresolution
} // namespace yarlo

#endif
