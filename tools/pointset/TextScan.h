// Line and number scanning over a mapped text buffer, shared by the text,
// OFF and ASCII PLY readers.
#ifndef YARLO_TOOLS_TEXTSCAN_H
#define YARLO_TOOLS_TEXTSCAN_H

#include <fast_float/fast_float.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>

namespace yarlo_tool {

/// Walks a buffer line by line; the line terminator (LF or CR LF) is not part of a line.
class LineScanner
{
    public:
        LineScanner(const char* begin, const char* end): _next(begin), _end(end) {}

        /// Moves to the next line; false at the end of the buffer.
        bool next()
        {
            if (_next >= _end) return false;
            _begin = _next;
            const char* nl = static_cast<const char*>(std::memchr(_next, '\n', static_cast<size_t>(_end - _next)));
            _lineEnd = nl ? nl : _end;
            _next = nl ? nl + 1 : _end;
            if (_lineEnd > _begin && _lineEnd[-1] == '\r') --_lineEnd;
            ++_lineNumber;
            return true;
        }

        const char* begin() const { return _begin; }
        const char* end() const { return _lineEnd; }
        /// Where the line after this one starts.
        const char* rest() const { return _next; }
        /// 1-based number of the current line, counting every line of the buffer.
        size_t lineNumber() const { return _lineNumber; }
        /// Starts counting as if the buffer began after `lines` lines.
        void setLineNumber(size_t lines) { _lineNumber = lines; }

    private:
        const char* _next;
        const char* _end;
        const char* _begin = nullptr;
        const char* _lineEnd = nullptr;
        size_t _lineNumber = 0;
};

inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

/// Separators between numbers of a text point line: blanks, commas, semicolons.
inline bool isSeparator(char c) { return isBlank(c) || c == ',' || c == ';'; }

inline const char* skipBlanks(const char* p, const char* end)
{
    while (p < end && isBlank(*p)) ++p;
    return p;
}

inline const char* skipSeparators(const char* p, const char* end)
{
    while (p < end && isSeparator(*p)) ++p;
    return p;
}

/// A byte that has no place in a text file (NUL and the other C0 controls
/// except tab, CR, LF, FF, VT; and DEL).
inline bool isControlByte(unsigned char c)
{
    return (c < 0x20 && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') || c == 0x7f;
}

/// Position of the first control byte in [p, end), or end.
inline const char* findControlByte(const char* p, const char* end)
{
    for (; p < end; ++p)
        if (isControlByte(static_cast<unsigned char>(*p))) return p;
    return end;
}

enum class NumberStatus { OK, NOT_A_NUMBER, NOT_FINITE };

/// Parses one number at `p` (a leading '+' allowed) that must end at `end`, at
/// a separator or at `stopAt` (a character such as '#'). On OK `value` is set
/// and `p` moves past the number; otherwise `p` is left alone.
template<typename T>
inline NumberStatus parseNumber(const char*& p, const char* end, T& value, bool (*isStop)(char) = isSeparator)
{
    const char* start = p;
    if (start < end && *start == '+' && start + 1 < end && *(start + 1) != '-' && *(start + 1) != '+') ++start;
    T parsed;
    fast_float::from_chars_result r = fast_float::from_chars(start, end, parsed);
    if (r.ec != std::errc() || r.ptr == start) return NumberStatus::NOT_A_NUMBER;
    if (r.ptr < end && !isStop(*r.ptr)) return NumberStatus::NOT_A_NUMBER;
    // fast_float turns "nan", "inf" and overflowing values into non-finite numbers.
    if (!std::isfinite(parsed)) return NumberStatus::NOT_FINITE;
    value = parsed;
    p = r.ptr;
    return NumberStatus::OK;
}

/// The token starting at `p` (up to the next separator), for messages; shortened when long.
inline std::string tokenAt(const char* p, const char* end, bool (*isStop)(char) = isSeparator)
{
    const char* q = p;
    while (q < end && !isStop(*q)) ++q;
    std::string token;
    for (const char* c = p; c < q && token.size() < 24; ++c)
    {
        unsigned char u = static_cast<unsigned char>(*c);
        if (u < 0x20 || u >= 0x7f)
        {
            static const char* hex = "0123456789abcdef";
            token += "\\x";
            token += hex[u >> 4];
            token += hex[u & 15];
        }
        else token += *c;
    }
    if (q - p > 24) token += "...";
    return token;
}

inline std::string lineMessage(const std::string& fileName, size_t line, const std::string& text)
{
    return fileName + ": line " + std::to_string(line) + ": " + text;
}

inline std::string byteMessage(const std::string& fileName, size_t offset, const std::string& text)
{
    return fileName + ": byte " + std::to_string(offset) + ": " + text;
}

} // namespace yarlo_tool

#endif
