// Reads a cluster file with the toolkit's generic call only; prints what it got.
#include <osgDB/ReadFile>
#include <osgDB/Registry>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) { std::fprintf(stderr, "usage: plugin_reader FILE.cluster\n"); return 2; }
    osgDB::ReaderWriter::ReadResult r = osgDB::Registry::instance()->readObject(argv[1], nullptr);
    if (!r.validObject())
    {
        std::fprintf(stderr, "plugin_reader: %s: %s\n", argv[1], r.message().empty() ? r.statusMessage().c_str() : r.message().c_str());
        return 1;
    }
    std::printf("%s::%s\n", r.getObject()->libraryName(), r.getObject()->className());
    return 0;
}
