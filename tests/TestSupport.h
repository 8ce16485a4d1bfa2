// Shared helpers for the tests: notification capture and small fixtures.
#ifndef YARLO_TESTS_SUPPORT_H
#define YARLO_TESTS_SUPPORT_H

#include <osg/Array>
#include <osg/Notify>
#include <osg/ref_ptr>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace yarlo_test {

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
