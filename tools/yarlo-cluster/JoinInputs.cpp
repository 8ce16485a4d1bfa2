// Several point sets read as one: one origin for all, and the attributes a
// single file of them all would have.
#include "JoinInputs.h"
#include "Progress.h"
#include "SafeFile.h"
#include "SurveyFields.h"

#include <osg/Timer>
#include <osgDB/FileNameUtils>

#include <algorithm>
#include <cstdio>
#include <set>
#include <utility>

#include <sys/stat.h>

namespace yarlo_tool {

namespace {

/// Appends `from` (or, where a file lacks the attribute, `count` zeros) to `to`.
template<class A>
void appendOrZero(osg::ref_ptr<A>& to, const A* from, size_t count)
{
    if (!to) return;
    if (from && from->size() == count) to->insert(to->end(), from->begin(), from->end());
    else to->resize(to->size() + count);
}

/// The two names are one file (a link, or the same name twice).
bool sameFile(const std::string& a, const std::string& b)
{
    struct stat sa, sb;
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

/// False, naming the file, when one input is given twice: the same points
/// twice would be a tree of copies, almost surely a slip.
bool noFileTwice(const std::vector<std::string>& paths, std::string& error)
{
    std::set<std::pair<dev_t, ino_t> > seen;
    for (size_t i = 0; i < paths.size(); ++i)
    {
        struct stat st;
        if (::stat(paths[i].c_str(), &st) != 0) continue;  // the reader names what is wrong with it
        if (!seen.insert(std::make_pair(st.st_dev, st.st_ino)).second)
        {
            for (size_t j = 0; j < i; ++j)
                if (sameFile(paths[j], paths[i]))
                {
                    error = paths[i] + ": given twice (" + (paths[j] == paths[i] ? "as input " : "the same file as input ") +
                            std::to_string(j + 1) + (paths[j] == paths[i] ? "" : ", " + paths[j]) + ")";
                    return false;
                }
        }
    }
    return true;
}

} // namespace

bool readJoinedInputs(const std::vector<std::string>& paths, bool quiet, PointSetResult& joined, std::string& error)
{
    const osg::Timer_t start = osg::Timer::instance()->tick();
    if (!noFileTwice(paths, error)) return false;

    std::uint64_t totalBytes = 0;
    for (const std::string& path : paths) totalBytes += static_cast<std::uint64_t>(std::max(0ll, fileSize(path)));
    const ProgressMode mode = detectProgressMode(quiet);
    Progress progress(mode, "reading " + std::to_string(paths.size()) + " files", totalBytes, "bytes");
    // A line for each of a few files; for many, the summary alone.
    const bool eachLine = !quiet && paths.size() <= 10;
    std::uint64_t before = 0;
    std::set<std::string> formats;
    std::string formatList;
    std::vector<std::string> lines;  // printed once the display is gone
    std::string colourWitness;   // the first file, whose colour (or its lack) every other must share
    joined = PointSetResult();
    joined.mesh = true;
    for (size_t i = 0; i < paths.size(); ++i)
    {
        const std::string& path = paths[i];
        const osg::Timer_t fileStart = osg::Timer::instance()->tick();
        PointSetResult points = readPointSet(path, [&](std::uint64_t done, std::uint64_t) { progress.update(before + done); });
        before += static_cast<std::uint64_t>(std::max(0ll, fileSize(path)));
        progress.update(before);
        if (!points.ok())
        {
            progress.finish();
            error = points.error;
            return false;
        }
        const size_t n = points.vertices->size();
        if (joined.vertices.valid() && joined.vertices->size() + n > MAX_POINTS)
        {
            progress.finish();
            error = path + ": the inputs up to this one hold " + std::to_string(joined.vertices->size() + n) +
                    " points, more than the " + std::to_string(MAX_POINTS) + " one tree can index";
            return false;
        }
        if (i == 0)
        {
            // The first file's origin serves all: the files of one survey share it.
            joined.vertices = new osg::Vec3Array;
            joined.origin = points.origin;
            if (points.colours) joined.colours = new osg::Vec4ubArray;
            colourWitness = path;
            joined.survey = new yarlo::multiresolution::PointAttributes;
            if (points.survey)
            {
                joined.survey->setCoordinateSystem(points.survey->getCoordinateSystem());
                joined.survey->setLasGrid(points.survey->getLasScale(), points.survey->getLasOffset());
            }
        }
        else if (joined.colours.valid() != points.colours.valid())
        {
            // No colour stands for "unknown": black or grey would paint these points as what they are not.
            progress.finish();
            error = path + (points.colours.valid() ? ": has colour, unlike " + colourWitness + " (the first input), which has none"
                                                   : ": has no colour, unlike " + colourWitness + " (the first input)") +
                    "; build the files with and without colour apart, or give them all colour";
            return false;
        }
        // Points of one tree are in one coordinate reference system: a file
        // without one, or with another, is not silently put into the first's.
        const yarlo::multiresolution::PointAttributes::CoordinateSystem none;
        const yarlo::multiresolution::PointAttributes::CoordinateSystem& crs = points.survey ? points.survey->getCoordinateSystem() : none;
        if (crs != joined.survey->getCoordinateSystem())
        {
            progress.finish();
            error = path + ": its coordinate reference system (" + describeCoordinateSystem(crs) + ") differs from that of " + paths[0] +
                    " (the first input, " + describeCoordinateSystem(joined.survey->getCoordinateSystem()) + ")";
            return false;
        }
        // The LAS grid serves only when every file has the same.
        if (!points.survey || points.survey->getLasScale() != joined.survey->getLasScale() ||
            points.survey->getLasOffset() != joined.survey->getLasOffset())
            joined.survey->clearLasGrid();
        // A reader leaves out an intensity or class that is zero throughout:
        // zero is what such a file holds, and is what fills it here.
        const size_t had = joined.vertices->size();
        if (points.intensities && !joined.intensities) joined.intensities = new osg::UShortArray(static_cast<unsigned int>(had));
        if (points.classifications && !joined.classifications) joined.classifications = new osg::UByteArray(static_cast<unsigned int>(had));
        const osg::ref_ptr<yarlo::multiresolution::PointAttributes> nothing = new yarlo::multiresolution::PointAttributes;
        const yarlo::multiresolution::PointAttributes& fields = points.survey ? *points.survey : *nothing;
        forEachSurveyArrayOf(*joined.survey, fields, [&](const char*, auto* to, const auto* from, auto set) {
            using A = typename std::remove_pointer<decltype(to)>::type;
            if (from && !to) (joined.survey.get()->*set)(new A(static_cast<unsigned int>(had)));
        });

        const osg::Vec3d shift = points.origin - joined.origin;
        osg::Vec3Array& into = *joined.vertices;
        into.reserve(had + n);
        for (const osg::Vec3& v : *points.vertices)
        {
            const osg::Vec3d offset = shift + osg::Vec3d(v);
            if (!fitsSinglePrecision(offset))
            {
                progress.finish();
                error = path + ": lies beyond single precision from the origin of " + paths[0] + " (the first input)";
                return false;
            }
            into.push_back(osg::Vec3(offset));
        }
        appendOrZero(joined.colours, points.colours.get(), n);
        appendOrZero(joined.intensities, points.intensities.get(), n);
        appendOrZero(joined.classifications, points.classifications.get(), n);
        forEachSurveyArrayOf(*joined.survey, fields, [n](const char*, auto* to, const auto* from, auto) {
            using A = typename std::remove_pointer<decltype(to)>::type;
            osg::ref_ptr<A> held = to;
            appendOrZero(held, from, n);
        });
        joined.mesh = joined.mesh && points.mesh;
        if (formats.insert(points.format).second) formatList += (formatList.empty() ? "" : ", ") + points.format;
        if (eachLine)
        {
            const double seconds = osg::Timer::instance()->delta_s(fileStart, osg::Timer::instance()->tick());
            char line[512];
            std::snprintf(line, sizeof(line), "(%s, %llu point%s, read in %s)", points.format.c_str(), static_cast<unsigned long long>(n),
                          n == 1 ? "" : "s", formatSeconds(seconds).c_str());
            lines.push_back("input      " + path + " " + line + "\n");
        }
    }
    progress.finish();
    if (joined.survey->empty()) joined.survey = nullptr;
    joined.format = formatList;
    for (const std::string& line : lines) std::fputs(line.c_str(), stdout);
    if (!quiet)
    {
        const double seconds = osg::Timer::instance()->delta_s(start, osg::Timer::instance()->tick());
        const unsigned long long n = joined.vertices->size();
        std::printf("inputs     %zu files (%s; %llu point%s, read in %s)\n", paths.size(), formatList.c_str(), n, n == 1 ? "" : "s",
                    formatSeconds(seconds).c_str());
    }
    return true;
}

} // namespace yarlo_tool
