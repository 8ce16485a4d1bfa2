// The README's example, built against the installed package. Its code is the
// README's own, cut out of it by run.cmake: build a tree, draw it, save it,
// read it back. Takes the .cluster file to write.
#include "readme_building.inc"

#include <osgDB/ReadFile>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    osg::ref_ptr<osg::Vec3Array> points = new osg::Vec3Array;
    for (int i = 0; i < 1000; ++i)
        points->push_back(osg::Vec3(i % 40, i / 40, 0.1f * (i % 7)));

    const std::string file = argc > 1 ? argv[1] : "tree.cluster";
    osg::ref_ptr<osg::Node> drawn = clusterAndSave(points.get(), file);
    if (!drawn) return 1;

#include "readme_reading.inc"

    if (!tree || !scene) return 1;
    std::printf("%u clusters under the root, saved to %s and read back\n",
                static_cast<unsigned>(tree->getClusterList().size()), file.c_str());
    return 0;
}
