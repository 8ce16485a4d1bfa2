// libFuzzer harness: any bytes through the stream read and the "scluster"
// name read. A tree that loads must write, read back and write the same text.
#include <yarlo/multiresolution/Cluster>

#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

using yarlo::multiresolution::Cluster;
typedef osgDB::ReaderWriter::ReadResult ReadResult;
typedef osgDB::ReaderWriter::WriteResult WriteResult;

namespace
{
    osgDB::ReaderWriter& readerWriter()
    {
        static osgDB::ReaderWriter* rw = osgDB::Registry::instance()->getReaderWriterForExtension("cluster");
        if (!rw) std::abort();
        return *rw;
    }

    std::string write(osg::Object& object)
    {
        std::ostringstream out;
        WriteResult result = readerWriter().writeObject(object, out, 0);
        if (result.status() != WriteResult::FILE_SAVED)
        {
            std::fprintf(stderr, "write failed: %s\n", result.message().c_str());
            std::abort();
        }
        return out.str();
    }

    void checkRoundTrip(ReadResult& result)
    {
        if (result.status() != ReadResult::FILE_LOADED) return;
        if (!dynamic_cast<Cluster*>(result.getObject())) std::abort();
        const std::string first = write(*result.getObject());
        std::istringstream in(first);
        ReadResult again = readerWriter().readObject(in, 0);
        if (again.status() != ReadResult::FILE_LOADED)
        {
            std::fprintf(stderr, "written text does not load: %s\n%s\n", again.message().c_str(), first.c_str());
            std::abort();
        }
        const std::string second = write(*again.getObject());
        if (second != first)
        {
            std::fprintf(stderr, "text changed on a round trip:\n%s\n----\n%s\n", first.c_str(), second.c_str());
            std::abort();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::istringstream in(text);
        ReadResult result = readerWriter().readObject(in, 0);
        checkRoundTrip(result);
    }
    {
        ReadResult result = readerWriter().readObject(text + ".scluster", 0);
        checkRoundTrip(result);
    }
    return 0;
}
