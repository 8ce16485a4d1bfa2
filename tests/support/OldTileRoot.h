// Pyramid roots as versions before the checksum wrote them, made from a
// current root: the same scene, without the checksum's description.
#ifndef YARLO_TESTS_OLDTILEROOT_H
#define YARLO_TESTS_OLDTILEROOT_H

#include <osg/Node>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>

#include <algorithm>
#include <string>

namespace yarlo_test {

/// The description that carries a root's checksum starts so.
const char* const ROOT_CHECKSUM_MARKER = "crc32 of this file ";

/// Writes the root `from` to `to` without its checksum; false if either fails.
inline bool writeRootWithoutChecksum(const std::string& from, const std::string& to)
{
    osg::ref_ptr<osg::Node> root = osgDB::readRefNodeFile(from);
    if (!root) return false;
    const std::string marker = ROOT_CHECKSUM_MARKER;
    osg::Node::DescriptionList& descriptions = root->getDescriptions();
    descriptions.erase(std::remove_if(descriptions.begin(), descriptions.end(),
                                      [&](const std::string& d) { return d.compare(0, marker.size(), marker) == 0; }),
                       descriptions.end());
    return osgDB::writeNodeFile(*root, to);
}

} // namespace yarlo_test

#endif
