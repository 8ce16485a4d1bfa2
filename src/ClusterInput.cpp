#include "ClusterInput.h"

#include <osg/Drawable>
#include <osg/Image>
#include <osg/Node>
#include <osg/Shader>
#include <osg/StateAttribute>
#include <osg/Uniform>

#include <sstream>

using namespace yarlo::multiresolution;

ClusterInput::ClusterInput(unsigned int maxDepth, size_t inputBytes):
    _maxDepth(maxDepth),
    _depth(0),
    _inputBytes(inputBytes)
{
}

ClusterInput::~ClusterInput()
{
}

void ClusterInput::fail(const std::string& message)
{
    if (_error.empty()) _error = message;
}

size_t ClusterInput::maxVertices() const
{
    return _inputBytes > 0 ? _inputBytes / 6 + 1 : DEFAULT_VERTEX_RESERVE;
}

template<class T, class F>
T* ClusterInput::nested(F read)
{
    // After an error nothing more is built: the toolkit then only skips fields,
    // which it does without nesting.
    if (failed()) return 0;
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
    if (object) _complete.insert(object);
    return object;
}

osg::Object* ClusterInput::readObjectOfType(const osg::Object& compObj)
{
    return nested<osg::Object>([&]() { return osgDB::Input::readObjectOfType(compObj); });
}

osg::Object* ClusterInput::readObjectOfType(const osgDB::basic_type_wrapper& btw)
{
    return nested<osg::Object>([&]() { return osgDB::Input::readObjectOfType(btw); });
}

osg::Object* ClusterInput::readObject()
{
    return nested<osg::Object>([&]() { return osgDB::Input::readObject(); });
}

osg::Image* ClusterInput::readImage()
{
    return nested<osg::Image>([&]() { return osgDB::Input::readImage(); });
}

osg::Drawable* ClusterInput::readDrawable()
{
    return nested<osg::Drawable>([&]() { return osgDB::Input::readDrawable(); });
}

osg::StateAttribute* ClusterInput::readStateAttribute()
{
    return nested<osg::StateAttribute>([&]() { return osgDB::Input::readStateAttribute(); });
}

osg::Uniform* ClusterInput::readUniform()
{
    return nested<osg::Uniform>([&]() { return osgDB::Input::readUniform(); });
}

osg::Node* ClusterInput::readNode()
{
    return nested<osg::Node>([&]() { return osgDB::Input::readNode(); });
}

osg::Shader* ClusterInput::readShader()
{
    return nested<osg::Shader>([&]() { return osgDB::Input::readShader(); });
}

osg::Object* ClusterInput::getObjectForUniqueID(const std::string& uniqueID)
{
    osg::Object* object = osgDB::Input::getObjectForUniqueID(uniqueID);
    if (object && _complete.find(object) == _complete.end())
    {
        fail("Object " + uniqueID + " is used inside its own block");
        return 0;
    }
    return object;
}
