/*
 * Holds a cloud's per-point attribute arrays beside its origin, LAS grid and coordinate system
 * records, and keeps them in step when the points are reordered. A reordering is checked as a
 * whole before the first array moves, then applied to each array in turn. The origin reaches the
 * scene graph separately, as a translation above the drawn node.
 */
#include <yarlo/multiresolution/PointAttributes>
#include <yarlo/multiresolution/Cluster>

#include <osg/MatrixTransform>
#include <osg/Notify>

#include <cmath>

using namespace yarlo::multiresolution;

PointAttributes::PointAttributes()
{
}

// The arrays are shared with `other` whatever `copyop` says, so permuting one object also reorders
// the arrays the other sees.
PointAttributes::PointAttributes(const PointAttributes& other, const osg::CopyOp& copyop):
    osg::Object(other, copyop),
    _origin(other._origin),
    _colours(other._colours),
    _intensities(other._intensities),
    _classifications(other._classifications),
    _lasScale(other._lasScale),
    _lasOffset(other._lasOffset),
    _coordinateSystem(other._coordinateSystem),
    _gpsTimes(other._gpsTimes),
    _pointSourceIds(other._pointSourceIds),
    _returns(other._returns),
    _scanAngles(other._scanAngles),
    _userData(other._userData),
    _scanFlags(other._scanFlags),
    _nearInfrared(other._nearInfrared)
{
}

PointAttributes::~PointAttributes()
{
}

bool PointAttributes::hasLasGrid() const
{
    for (int a = 0; a < 3; ++a)
        if (!std::isfinite(_lasScale[a]) || _lasScale[a] == 0.0 || !std::isfinite(_lasOffset[a])) return false;
    return true;
}

// Arrays count by their presence, not their length: one allocated with no entries still makes this
// false.
bool PointAttributes::empty() const
{
    return !hasOrigin() && !hasLasGrid() && _coordinateSystem.empty() && !_colours && !_intensities && !_classifications &&
           !_gpsTimes && !_pointSourceIds && !_returns && !_scanAngles && !_userData && !_scanFlags && !_nearInfrared;
}

namespace
{
    // Entry i moves to place newIndex[i]: with {2, 0, 1}, the values a b c become b c a.
    template<class A>
    void permuteArray(A* array, const std::vector<unsigned int>& newIndex)
    {
        if (!array || array->size() != newIndex.size()) return;
        osg::ref_ptr<A> moved = new A(array->size());
        for (size_t i = 0; i < newIndex.size(); ++i) (*moved)[newIndex[i]] = (*array)[i];
        // Swapping the contents keeps the array object itself, so whoever else holds it sees the
        // new order; dirty() then marks it as changed.
        array->asVector().swap(moved->asVector());
        array->dirty();
    }
}

void PointAttributes::permute(const std::vector<unsigned int>& newIndex)
{
    // A list that is no permutation would write outside the new arrays or
    // leave entries unset: refuse it whole rather than corrupt the attributes.
    std::vector<bool> taken(newIndex.size(), false);
    // With n targets all below n and none repeated, every place is filled exactly once; {0, 0, 1}
    // stops at the second 0.
    for (unsigned int target : newIndex)
    {
        if (target >= newIndex.size() || taken[target])
        {
            OSG_WARN << "PointAttributes::permute: the new order is not a permutation; the attributes stay as they are" << std::endl;
            return;
        }
        taken[target] = true;
    }
    permuteArray(_colours.get(), newIndex);
    permuteArray(_intensities.get(), newIndex);
    permuteArray(_classifications.get(), newIndex);
    permuteArray(_gpsTimes.get(), newIndex);
    permuteArray(_pointSourceIds.get(), newIndex);
    permuteArray(_returns.get(), newIndex);
    permuteArray(_scanAngles.get(), newIndex);
    permuteArray(_userData.get(), newIndex);
    permuteArray(_scanFlags.get(), newIndex);
    permuteArray(_nearInfrared.get(), newIndex);
}

osg::ref_ptr<osg::Node> yarlo::multiresolution::placeAtOrigin(const Cluster& root, osg::Node* scene)
{
    return placeAtOrigin(root.getPointAttributes(), scene);
}

// Without an origin the scene comes back unwrapped, so callers must not count on a transform at
// the top.
osg::ref_ptr<osg::Node> yarlo::multiresolution::placeAtOrigin(const PointAttributes* attributes, osg::Node* scene)
{
    if (!scene) return 0;
    if (!attributes || !attributes->hasOrigin()) return scene;
    osg::ref_ptr<osg::MatrixTransform> placed = new osg::MatrixTransform(osg::Matrixd::translate(attributes->getOrigin()));
    placed->addChild(scene);
    return placed;
}
