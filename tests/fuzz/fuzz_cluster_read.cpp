// libFuzzer harness: any bytes through the stream read and the "scluster"
// name read. The direct reader and the toolkit's reader must give the same
// result, boxes and box lines included. A tree that loads must write text
// that loads and then stays the same.
#include "../support/ReadComparison.h"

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

    std::string readAndWrite(const std::string& text)
    {
        std::istringstream in(text);
        ReadResult result = readerWriter().readObject(in, 0);
        if (result.status() != ReadResult::FILE_LOADED)
        {
            std::fprintf(stderr, "written text does not load: %s\n%s\n", result.message().c_str(), text.c_str());
            std::abort();
        }
        return write(*result.getObject());
    }

    /// What was written must load, and from then on a round trip changes
    /// nothing. (The first text may differ from the second: a shared cluster
    /// whose other parent was discarded is a top of its own until read again.)
    void checkRoundTrip(ReadResult& result)
    {
        if (result.status() != ReadResult::FILE_LOADED) return;
        if (!dynamic_cast<Cluster*>(result.getObject())) std::abort();
        const std::string second = readAndWrite(write(*result.getObject()));
        const std::string third = readAndWrite(second);
        if (third != second)
        {
            std::fprintf(stderr, "text changed on a round trip:\n%s\n----\n%s\n", second.c_str(), third.c_str());
            std::abort();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string difference = yarlo_test::readDifference(readerWriter(), text, 0, true);
    if (!difference.empty())
    {
        std::fprintf(stderr, "the direct reader and the toolkit's reader differ: %s\n", difference.c_str());
        std::abort();
    }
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
