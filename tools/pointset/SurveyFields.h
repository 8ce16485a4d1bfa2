// The fields of LAS records a tree keeps beside colour, intensity and
// classification, listed once for the readers, the writers and `info`.
#ifndef YARLO_TOOLS_SURVEYFIELDS_H
#define YARLO_TOOLS_SURVEYFIELDS_H

#include <yarlo/multiresolution/PointAttributes>

#include <string>

namespace yarlo_tool {

/// Calls `visit(name, arrayOfA, arrayOfB, setter)` for each of them, the
/// same field of `a` and `b` (PointAttributes, const or not), `name` as
/// `info` lists it.
template<class A, class B, class Visit>
void forEachSurveyArrayOf(A& a, B& b, Visit visit)
{
    using P = yarlo::multiresolution::PointAttributes;
    visit("gps-time", a.getGpsTimes(), b.getGpsTimes(), &P::setGpsTimes);
    visit("point-source", a.getPointSourceIds(), b.getPointSourceIds(), &P::setPointSourceIds);
    visit("returns", a.getReturns(), b.getReturns(), &P::setReturns);
    visit("scan-angle", a.getScanAngles(), b.getScanAngles(), &P::setScanAngles);
    visit("user-data", a.getUserBytes(), b.getUserBytes(), &P::setUserBytes);
    visit("flags", a.getScanFlags(), b.getScanFlags(), &P::setScanFlags);
    visit("near-infrared", a.getNearInfrared(), b.getNearInfrared(), &P::setNearInfrared);
}

/// Calls `visit(name, array, setter)` for each field of `a`.
template<class Attributes, class Visit>
void forEachSurveyArray(Attributes& a, Visit visit)
{
    forEachSurveyArrayOf(a, a, [&visit](const char* name, auto* array, auto*, auto set) { visit(name, array, set); });
}

/// The names of the survey arrays `a` holds, each after a blank.
inline std::string surveyArrayNames(const yarlo::multiresolution::PointAttributes& a)
{
    std::string names;
    forEachSurveyArray(a, [&names](const char* name, const auto* array, auto) {
        if (array) names += std::string(" ") + name;
    });
    return names;
}

/// What `info` shows of a coordinate reference system: "EPSG:<code>" where
/// the GeoKeyDirectory names one (ProjectedCSTypeGeoKey, else
/// GeographicTypeGeoKey), else the name the WKT gives, else "LAS records
/// <ids>"; "none" for no records.
std::string describeCoordinateSystem(const yarlo::multiresolution::PointAttributes::CoordinateSystem& records);

} // namespace yarlo_tool

#endif
