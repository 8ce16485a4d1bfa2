/*
 * Narrows what osgDB::Input builds from text. The three object reads pass through one helper that
 * checks the nesting depth and any earlier error, while the typed reads for images, nodes and the
 * like return null. An object registered under an identifier counts as open until its nested read
 * returns it, and a lookup that meets it before then records an error. Once an error is recorded,
 * nested reads return null, so a null result alone does not tell a failure from a skipped block.
 */
#include "ClusterInput.h"

#include <osg/Drawable>
#include <osg/Image>
#include <osg/Node>
#include <osg/Shader>
#include <osg/StateAttribute>
#include <osg/Uniform>
#include <osgDB/Registry>

#include <sstream>

using namespace yarlo::multiresolution;

ClusterInput::ClusterInput(unsigned int maxDepth, size_t inputBytes):
    _maxDepth(maxDepth),
    _depth(0),
    _inputBytes(inputBytes),
    _shared(false),
    _maxIndex(-1),
    _text(0)
{
}

ClusterInput::~ClusterInput()
{
}

void ClusterInput::fail(const std::string& message)
{
    if (_error.empty()) _error = message;
}

size_t ClusterInput::maxVerticesFor(size_t inputBytes)
{
    // Six bytes is the shortest vertex, and the extra one covers a last vertex without its closing
    // separator: 5 bytes give 0 + 1 = 1, 60 bytes give 11.
    return inputBytes > 0 ? inputBytes / 6 + 1 : DEFAULT_VERTEX_RESERVE;
}

template<class T, class F>
T* ClusterInput::nested(F read)
{
    // After an error nothing more is built: the toolkit then only skips fields,
    // which it does without nesting.
    if (failed()) return 0;
    // Tested before the increment, so a limit of 2 admits two nested reads and refuses the third.
    if (_depth >= _maxDepth)
    {
        std::ostringstream message;
        message << "Objects nested deeper than " << _maxDepth << " levels";
        fail(message.str());
        return 0;
    }
    ++_depth;
    T* object = read();
    --_depth;
    // The block is complete here, so a later "Use" may name the object.
    if (object && !_open.empty()) _open.erase(object);
    return object;
}

bool ClusterInput::atCluster()
{
    osgDB::Field& name = field(0);
    return name.matchWord("Cluster") || name.matchWord("yarlo::multiresolution::Cluster") || name.matchWord("Use");
}

osg::Object* ClusterInput::readObjectOfType(const osg::Object& compObj)
{
    if (!atCluster()) return 0;
    // The qualified call runs the base reader; an unqualified one would come back to this
    // override.
    return nested<osg::Object>([&]() { return osgDB::Input::readObjectOfType(compObj); });
}

osg::Object* ClusterInput::readObjectOfType(const osgDB::basic_type_wrapper& btw)
{
    if (!atCluster()) return 0;
    return nested<osg::Object>([&]() { return osgDB::Input::readObjectOfType(btw); });
}

osg::Object* ClusterInput::readObject()
{
    if (!atCluster()) return 0;
    return nested<osg::Object>([&]() { return osgDB::Input::readObject(); });
}

osg::Image* ClusterInput::readImage()
{
    return 0;
}

osg::Drawable* ClusterInput::readDrawable()
{
    return 0;
}

osg::StateAttribute* ClusterInput::readStateAttribute()
{
    return 0;
}

osg::Uniform* ClusterInput::readUniform()
{
    return 0;
}

osg::Node* ClusterInput::readNode()
{
    return 0;
}

osg::Shader* ClusterInput::readShader()
{
    return 0;
}

osg::Object* ClusterInput::getObjectForUniqueID(const std::string& uniqueID)
{
    osg::Object* object = osgDB::Input::getObjectForUniqueID(uniqueID);
    if (object && _open.count(object))
    {
        fail("Object " + uniqueID + " is used inside its own block");
        return 0;
    }
    if (object) _shared = true;
    return object;
}

void ClusterInput::registerUniqueIDForObject(const std::string& uniqueID, osg::Object* object)
{
    // Asks the base class directly, since the override would mark the result as shared.
    if (osgDB::Input::getObjectForUniqueID(uniqueID))
    {
        fail("UniqueID " + uniqueID + " is given twice");
        return;
    }
    osgDB::Input::registerUniqueIDForObject(uniqueID, object);
    if (object) _open.insert(object);
}

bool yarlo::multiresolution::loadObjectWrapper()
{
    // Initialised once, so a failed load is also remembered and not tried again.
    static const bool loaded = []()
    {
        osgDB::Registry* registry = osgDB::Registry::instance();
        if (!registry) return false;
        const std::string library = registry->createLibraryNameForExtension("deprecated_osg");
        return registry->loadLibrary(library) != osgDB::Registry::NOT_LOADED;
    }();
    return loaded;
}

std::string yarlo::multiresolution::readFailureText(const std::exception& e)
{
    return std::string("Error while reading: ") + e.what();
}
