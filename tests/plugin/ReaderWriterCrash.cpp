// A toolkit plug-in for the tests that crashes on every read, on purpose: the
// tool reads models through the toolkit's plug-ins in a child process, and a
// plug-in that dies must only be an error there. Its extension is made up, so
// nothing but a test ever loads it.
#include <osgDB/FileNameUtils>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <cstdlib>

namespace {

class ReaderWriterCrash : public osgDB::ReaderWriter
{
    public:
        ReaderWriterCrash() { supportsExtension("yarlocrash", "a model that crashes its reader (tests only)"); }

        const char* className() const override { return "yarlo test crash"; }

        ReadResult readNode(const std::string& fileName, const Options*) const override
        {
            if (!acceptsExtension(osgDB::getLowerCaseFileExtension(fileName))) return ReadResult::FILE_NOT_HANDLED;
            // abort() rather than a stray write: the same signal in every
            // build, and no sanitizer report in front of the tool's line.
            std::abort();
        }
};

} // namespace

REGISTER_OSGPLUGIN(yarlocrash, ReaderWriterCrash)
