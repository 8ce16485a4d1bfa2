/* -*-c++-*- libyarlomultiresolution, private to the library: numbers in cluster text as the toolkit sees and converts them */
#ifndef YARLO_MULTIRESOLUTION_TEXT_NUMBERS_H
#define YARLO_MULTIRESOLUTION_TEXT_NUMBERS_H 1

// Numbers in cluster text as the toolkit's field reader sees and converts
// them, bit for bit: which bytes make a field, and the fast conversions that
// are provably the toolkit's own result, with the toolkit's conversion where
// they are not.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace yarlo {
namespace multiresolution {
namespace detail {
namespace text {

    /// How the toolkit's field reader sees each byte, as far as this reader
    /// follows it: separators, braces (always fields of their own), the bytes
    /// of plain fields, the quote that starts a string; anything else is left
    /// to the toolkit.
    enum CharClass : unsigned char { C_OTHER, C_SPACE, C_BRACE, C_PLAIN, C_QUOTE };

    struct CharClasses
    {
        unsigned char of[256];
        CharClasses()
        {
            std::memset(of, C_OTHER, sizeof(of));
            of[(unsigned char)' '] = of[(unsigned char)'\t'] = of[(unsigned char)'\r'] = of[(unsigned char)'\n'] = C_SPACE;
            of[(unsigned char)'{'] = of[(unsigned char)'}'] = C_BRACE;
            of[(unsigned char)'"'] = C_QUOTE;
            for (int c = '0'; c <= '9'; ++c) of[c] = C_PLAIN;
            for (int c = 'a'; c <= 'z'; ++c) of[c] = C_PLAIN;
            for (int c = 'A'; c <= 'Z'; ++c) of[c] = C_PLAIN;
            for (const char* c = "_:.+-"; *c; ++c) of[(unsigned char)*c] = C_PLAIN;
        }
    };
    extern const CharClasses s_classes;

    inline bool isDigit(char c) { return c >= '0' && c <= '9'; }
    inline bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'; }

    enum Coordinate { NUMBER, NOT_A_NUMBER, UNSURE };

    /// How a field reads as a coordinate: a number (its float in `value`),
    /// not a number at all, or a form whose conversion this reader leaves
    /// to the toolkit.
    Coordinate coordinate(const char* s, size_t n, float& value);

    /// The float of a plain decimal at `s` that ends before `end`, as the
    /// toolkit converts it; the byte after it, or null when the field is in
    /// any other form (coordinate() then decides).
    const char* quickCoordinate(const char* s, const char* end, float& value);

    /// An index field as the toolkit reads one; false for any other form.
    bool index(const char* s, size_t n, unsigned int& value);

} // namespace text
} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
