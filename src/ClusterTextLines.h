/* -*-c++-*- libyarlomultiresolution, private to the library: whole lines of numbers for the text writers */
#ifndef YARLO_MULTIRESOLUTION_CLUSTER_TEXT_LINES_H
#define YARLO_MULTIRESOLUTION_CLUSTER_TEXT_LINES_H 1

#include <osg/Vec3f>
#include <osgDB/Output>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <ios>
#include <locale>
#include <string>

namespace yarlo {
namespace multiresolution {
namespace detail {

/// Formats whole lines of numbers into one buffer and hands each line to
/// the output at once. std::to_chars at the stream's precision in general
/// notation is exactly what the stream's own << writes in the classic
/// locale with default flags; under anything else the stream writes.
class LineWriter
{
    public:
        explicit LineWriter(osgDB::Output& fw):
            _fw(fw),
            _precision(fw.precision() > 0 ? int(fw.precision()) : 1),
            _fast(fw.getloc() == std::locale::classic() && fw.width() == 0 &&
                  !(fw.flags() & (std::ios::floatfield | std::ios::showpoint | std::ios::showpos |
                                  std::ios::uppercase | std::ios::hex | std::ios::oct)))
        {
        }

        void vertex(const osg::Vec3f& v)
        {
            if (!_fast)
            {
                _fw.indent() << double(v.x()) << " " << double(v.y()) << " " << double(v.z()) << "\n";
                return;
            }
            begin();
            put(double(v.x()));
            _line.push_back(' ');
            put(double(v.y()));
            _line.push_back(' ');
            put(double(v.z()));
            end();
        }

        void index(unsigned int i)
        {
            if (!_fast)
            {
                _fw.indent() << i << "\n";
                return;
            }
            begin();
            char text[16];
            const std::to_chars_result r = std::to_chars(text, text + sizeof(text), i);
            _line.append(text, r.ptr);
            end();
        }

        /// One line of a keyword, optionally a count, and a tail.
        void field(const char* keyword, const size_t* count, const char* tail)
        {
            if (!_fast)
            {
                _fw.indent() << keyword;
                if (count) _fw << *count;
                _fw << tail << std::endl;
                return;
            }
            begin();
            _line.append(keyword);
            if (count)
            {
                char text[24];
                const std::to_chars_result r = std::to_chars(text, text + sizeof(text), *count);
                _line.append(text, r.ptr);
            }
            _line.append(tail);
            end();
        }

    private:
        void begin()
        {
            _line.assign(size_t(std::max(_fw.getIndent(), 0)), ' ');
        }

        void put(double value)
        {
            char text[64];
            const std::to_chars_result r =
                std::to_chars(text, text + sizeof(text), value, std::chars_format::general, _precision);
            _line.append(text, r.ptr);
        }

        void end()
        {
            _line.push_back('\n');
            _fw.write(_line.data(), std::streamsize(_line.size()));
        }

        osgDB::Output& _fw;
        const int _precision;
        const bool _fast;
        std::string _line;
};

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
