// Shared helpers for the tests: notification capture, files, index lists and
// small fixtures. (The gtest-free ones the benchmarks use too are in support/.)
#ifndef YARLO_TESTS_SUPPORT_H
#define YARLO_TESTS_SUPPORT_H

#include "Common.h"

#include <osg/Array>
#include <osg/Notify>
#include <osg/ref_ptr>

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace yarlo_test {

/// `text` as a gtest name: every character but a letter or a digit becomes '_'.
inline std::string testName(std::string text)
{
    for (char& ch : text)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return text;
}

/// Names a parameterised case after its parameter's `name` (or the parameter
/// itself, when it is a string): the last argument of INSTANTIATE_TEST_SUITE_P.
struct CaseName
{
    template<class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const
    {
        return testName(nameOf(info.param));
    }

    private:
        static std::string nameOf(const std::string& text) { return text; }
        static std::string nameOf(const char* text) { return text; }
        template<class Case>
        static std::string nameOf(const Case& c) { return c.name; }
};

/// A list of vertex indices, as the query nodes emit them.
typedef std::vector<unsigned int> Indices;

/// begin, begin + 1, ..., end - 1.
inline Indices indexRange(unsigned int begin, unsigned int end)
{
    Indices r;
    for (unsigned int i = begin; i < end; ++i) r.push_back(i);
    return r;
}

/// Fails unless every index of `list` names one of `vertexCount` vertices and none repeats.
inline void expectValidAndUnique(const Indices& list, size_t vertexCount)
{
    std::vector<char> seen(vertexCount, 0);
    size_t repeated = 0, outside = 0;
    for (unsigned int i : list)
    {
        if (i >= vertexCount) { ++outside; continue; }
        if (seen[i]++) ++repeated;
    }
    EXPECT_EQ(outside, 0u) << "indices outside the vertex array";
    EXPECT_EQ(repeated, 0u) << "vertices drawn more than once";
}

/// Where the tests write their files: the build's test directory.
inline std::string outputPath(const std::string& name)
{
    return std::string(YARLO_TEST_OUTPUT_DIR) + "/" + name;
}

/// A file of tests/data.
inline std::string dataPath(const std::string& name)
{
    return std::string(YARLO_TEST_DATA_DIR) + "/" + name;
}

/// The whole content of a file (empty when it cannot be read).
inline std::string readFile(const std::string& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The files of a directory (not those starting with a dot), sorted.
inline std::vector<std::string> filesIn(const std::string& dir)
{
    std::vector<std::string> paths;
    if (DIR* d = opendir(dir.c_str()))
    {
        while (dirent* e = readdir(d))
        {
            if (e->d_name[0] != '.') paths.push_back(dir + "/" + e->d_name);
        }
        closedir(d);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

/// Writes `bytes` to `path` (replacing it) and returns the path; a failed write fails the test.
inline std::string writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) ADD_FAILURE() << "cannot write " << path;
    return path;
}

/// A vertex array holding `points` in order.
inline osg::ref_ptr<osg::Vec3Array> makeVertices(const std::vector<osg::Vec3>& points)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    for (const osg::Vec3& p : points) vertices->push_back(p);
    return vertices;
}

/// Records every line written to osg::notify while it lives, with its severity,
/// and puts the previous handler and level back afterwards.
class NotifyCapture
{
    public:
        struct Line
        {
            osg::NotifySeverity severity;
            std::string text;
        };

        explicit NotifyCapture(osg::NotifySeverity level = osg::INFO):
            _previousLevel(osg::getNotifyLevel()),
            _previousHandler(osg::getNotifyHandler()),
            _handler(new Handler)
        {
            osg::setNotifyLevel(level);
            osg::setNotifyHandler(_handler.get());
        }

        ~NotifyCapture()
        {
            osg::setNotifyHandler(_previousHandler.get());
            osg::setNotifyLevel(_previousLevel);
        }

        const std::vector<Line>& lines() const { return _handler->lines; }

        std::vector<std::string> texts(osg::NotifySeverity severity) const
        {
            std::vector<std::string> result;
            for (const Line& line : _handler->lines)
                if (line.severity == severity) result.push_back(line.text);
            return result;
        }

        size_t count(osg::NotifySeverity severity, const std::string& text) const
        {
            size_t n = 0;
            for (const Line& line : _handler->lines)
                if (line.severity == severity && line.text == text) ++n;
            return n;
        }

        void clear() { _handler->lines.clear(); }

    private:
        struct Handler : public osg::NotifyHandler
        {
            std::vector<Line> lines;
            void notify(osg::NotifySeverity severity, const char* message) override
            {
                // One chunk per std::endl; split defensively and drop the line feeds.
                std::string text(message);
                size_t start = 0;
                while (start < text.size())
                {
                    size_t end = text.find('\n', start);
                    if (end == std::string::npos) end = text.size();
                    lines.push_back(Line{severity, text.substr(start, end - start)});
                    start = end + 1;
                }
            }
        };

        osg::NotifySeverity _previousLevel;
        osg::ref_ptr<osg::NotifyHandler> _previousHandler;
        osg::ref_ptr<Handler> _handler;
};

} // namespace yarlo_test

#endif
