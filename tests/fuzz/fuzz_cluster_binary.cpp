// libFuzzer harness of the binary encoding: any bytes through the stream read,
// with a known and an unknown input size, as they are and with their
// checksums made right. Both reads must agree, a tree that loads must be the
// tree (boxes, flags, box lines) the plain assembly makes of it, and it must
// write bytes that load and then write the same bytes again.
#include <yarlo/multiresolution/Cluster>

#include "BinaryFile.h"
#include "ReadComparison.h"

#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

using yarlo::multiresolution::Cluster;
using yarlo_test::UnseekableBuffer;
using yarlo_test::withChecksums;
typedef osgDB::ReaderWriter::ReadResult ReadResult;
typedef osgDB::ReaderWriter::WriteResult WriteResult;

namespace
{
    osgDB::ReaderWriter& readerWriter()
    {
        static osgDB::ReaderWriter* rw = osgDB::Registry::instance()->getReaderWriterForExtension("clusterb");
        if (!rw) std::abort();
        return *rw;
    }

    ReadResult read(const std::string& bytes, bool unseekable)
    {
        if (unseekable)
        {
            UnseekableBuffer buffer(bytes);
            std::istream in(&buffer);
            return readerWriter().readObject(in, 0);
        }
        std::istringstream in(bytes);
        return readerWriter().readObject(in, 0);
    }

    std::string write(osg::Object& object)
    {
        static osg::ref_ptr<osgDB::Options> binary = new osgDB::Options("binary");
        std::ostringstream out;
        WriteResult result = readerWriter().writeObject(object, out, binary.get());
        if (result.status() != WriteResult::FILE_SAVED)
        {
            std::fprintf(stderr, "a loaded tree does not write: %s\n", result.message().c_str());
            std::abort();
        }
        return out.str();
    }

    void check(const std::string& bytes)
    {
        yarlo_test::BoxLines lines;
        ReadResult known = read(bytes, false);
        const std::vector<std::string> readLines = lines.take();
        ReadResult unknown = read(bytes, true);
        if (known.success() != unknown.success())
        {
            std::fprintf(stderr, "known and unknown size disagree: %s | %s\n", known.message().c_str(), unknown.message().c_str());
            std::abort();
        }
        if (!known.success()) return;
        Cluster* tree = dynamic_cast<Cluster*>(known.getObject());
        if (!tree) std::abort();
        lines.take();
        // The tree as Cluster's own calls and the top's computeBound() make it.
        osg::ref_ptr<Cluster> plain = yarlo_test::plainAssembly(*tree);
        const std::string difference = yarlo_test::treeDifference(*tree, *plain);
        if (!difference.empty())
        {
            std::fprintf(stderr, "the read differs from the plain assembly: %s\n", difference.c_str());
            std::abort();
        }
        if (lines.take() != readLines)
        {
            std::fprintf(stderr, "the read printed other box lines than the plain assembly\n");
            std::abort();
        }

        const std::string first = write(*known.getObject());
        if (write(*unknown.getObject()) != first) std::abort();
        ReadResult again = read(first, false);
        if (!again.success())
        {
            std::fprintf(stderr, "written bytes do not load: %s\n", again.message().c_str());
            std::abort();
        }
        if (write(*again.getObject()) != first)
        {
            std::fprintf(stderr, "bytes changed on a round trip\n");
            std::abort();
        }
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every input goes the binary way, whatever its first byte.
    std::string bytes(reinterpret_cast<const char*>(data), size);
    if (bytes.empty() || (unsigned char)bytes[0] != 0x89) bytes.insert(bytes.begin(), char(0x89));
    check(bytes);
    check(withChecksums(bytes));
    return 0;
}
