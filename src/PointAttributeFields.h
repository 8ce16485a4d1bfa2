/* -*-c++-*- libyarlomultiresolution: private to the library */
#ifndef YARLO_MULTIRESOLUTION_POINT_ATTRIBUTE_FIELDS
#define YARLO_MULTIRESOLUTION_POINT_ATTRIBUTE_FIELDS 1

// The per-point arrays of PointAttributes that are plain numbers, with the
// binary section and the text keyword each is stored under, so that the
// binary writer and reader and both text readers walk one list. Colours and
// the origin have forms of their own and are not in it.

#include "ClusterBinaryFormat.h"

#include <yarlo/multiresolution/PointAttributes>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace yarlo {
namespace multiresolution {
namespace detail {

    /// The text keywords of the number arrays, in the list's order.
    const char* const NUMBER_KEYWORDS[] = {"PointIntensities", "PointClassifications", "PointGpsTimes", "PointSourceIds", "PointReturns",
                                           "PointScanAngles", "PointUserData", "PointScanFlags", "PointNearInfrared"};
    const unsigned int NUMBER_ARRAY_COUNT = sizeof(NUMBER_KEYWORDS) / sizeof(NUMBER_KEYWORDS[0]);

    /// Calls `visit(section, keyword, wordsPerLine, array, setter)` for each
    /// array of `a` (a PointAttributes, const or not), in section order.
    template<class Attributes, class Visit>
    void forEachNumberArray(Attributes& a, Visit visit)
    {
        visit(binary::INTENSITIES, NUMBER_KEYWORDS[0], 16, a.getIntensities(), &PointAttributes::setIntensities);
        visit(binary::CLASSIFICATIONS, NUMBER_KEYWORDS[1], 16, a.getClassifications(), &PointAttributes::setClassifications);
        visit(binary::GPS_TIMES, NUMBER_KEYWORDS[2], 4, a.getGpsTimes(), &PointAttributes::setGpsTimes);
        visit(binary::POINT_SOURCE_IDS, NUMBER_KEYWORDS[3], 16, a.getPointSourceIds(), &PointAttributes::setPointSourceIds);
        visit(binary::RETURNS, NUMBER_KEYWORDS[4], 16, a.getReturns(), &PointAttributes::setReturns);
        visit(binary::SCAN_ANGLES, NUMBER_KEYWORDS[5], 16, a.getScanAngles(), &PointAttributes::setScanAngles);
        visit(binary::USER_DATA, NUMBER_KEYWORDS[6], 16, a.getUserBytes(), &PointAttributes::setUserBytes);
        visit(binary::SCAN_FLAGS, NUMBER_KEYWORDS[7], 16, a.getScanFlags(), &PointAttributes::setScanFlags);
        visit(binary::NEAR_INFRARED, NUMBER_KEYWORDS[8], 16, a.getNearInfrared(), &PointAttributes::setNearInfrared);
    }

    /// The bytes a vertex takes in the section of `type` of the list; 0 for any other type.
    inline std::uint64_t numberSectionBytes(std::uint32_t type)
    {
        switch (type)
        {
            case binary::GPS_TIMES: return 8;
            case binary::INTENSITIES: case binary::POINT_SOURCE_IDS: case binary::SCAN_ANGLES: case binary::NEAR_INFRARED: return 2;
            case binary::CLASSIFICATIONS: case binary::RETURNS: case binary::USER_DATA: case binary::SCAN_FLAGS: return 1;
            default: return 0;
        }
    }

    /// A value in its little-endian bytes, as the binary sections hold it.
    template<class T>
    void putNumber(unsigned char* p, T value)
    {
        std::memcpy(p, &value, sizeof(T));
        if (!binary::littleEndianHost()) std::reverse(p, p + sizeof(T));
    }

    template<class T>
    T getNumber(const unsigned char* p)
    {
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, p, sizeof(T));
        if (!binary::littleEndianHost()) std::reverse(raw, raw + sizeof(T));
        T value;
        std::memcpy(&value, raw, sizeof(T));
        return value;
    }

    /// The text of a value: the shortest form that reads back to the same
    /// double, or a plain decimal. Returns the end of the text.
    template<class T>
    char* formatNumber(char* begin, char* end, T value)
    {
        if (std::is_floating_point<T>::value)
        {
            // A GPS time need not be finite in a file: "nan" and "inf" read back too.
            if (value != value) { std::memcpy(begin, "nan", 3); return begin + 3; }
        }
        return std::to_chars(begin, end, value).ptr;
    }

    /// Reads a value as the writer writes it: an integer in the type's range
    /// without leading zeros or plus sign ("-0" neither), or any number of
    /// from_chars for a double.
    template<class T>
    bool parseNumber(const char* text, size_t size, T& value)
    {
        if (size == 0) return false;
        if (std::is_floating_point<T>::value)
        {
            double v = 0.0;
            const std::from_chars_result r = std::from_chars(text, text + size, v);
            if (r.ec != std::errc() || r.ptr != text + size) return false;
            value = static_cast<T>(v);
            return true;
        }
        const bool negative = text[0] == '-';
        const char* digits = text + (negative ? 1 : 0);
        const size_t count = size - (negative ? 1 : 0);
        if (count == 0 || (digits[0] == '0' && (count > 1 || negative))) return false;
        if (negative && !std::numeric_limits<T>::is_signed) return false;
        long long v = 0;
        const std::from_chars_result r = std::from_chars(text, text + size, v);
        if (r.ec != std::errc() || r.ptr != text + size) return false;
        if (v < (long long)std::numeric_limits<T>::lowest() || v > (long long)std::numeric_limits<T>::max()) return false;
        value = static_cast<T>(v);
        return true;
    }

    /// The "LasGrid" text field and grid section: scale x y z, then offset x y z.
    inline bool gridFinite(const double values[6])
    {
        for (int i = 0; i < 6; ++i)
            if (!(values[i] - values[i] == 0.0) || (i < 3 && values[i] == 0.0)) return false;
        return true;
    }

    /// The coordinate system records as one word of text each:
    /// "<record id>:<bytes in hex>".
    inline std::string coordinateRecordText(const PointAttributes::CoordinateSystemRecord& record)
    {
        static const char* hex = "0123456789abcdef";
        std::string text = std::to_string(record.recordId) + ":";
        text.reserve(text.size() + 2 * record.data.size());
        for (unsigned char c : record.data)
        {
            text.push_back(hex[c >> 4]);
            text.push_back(hex[c & 15]);
        }
        return text;
    }

    inline bool parseCoordinateRecord(const char* text, size_t size, PointAttributes::CoordinateSystemRecord& record)
    {
        const char* colon = static_cast<const char*>(std::memchr(text, ':', size));
        if (!colon) return false;
        unsigned short id = 0;
        if (!parseNumber(text, size_t(colon - text), id)) return false;
        const char* p = colon + 1;
        const size_t digits = size_t(text + size - p);
        if (digits % 2 != 0) return false;
        auto digit = [](char c) {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        record.recordId = id;
        record.data.assign(digits / 2, '\0');
        for (size_t i = 0; i < digits / 2; ++i)
        {
            const int high = digit(p[2 * i]), low = digit(p[2 * i + 1]);
            if (high < 0 || low < 0) return false;
            record.data[i] = static_cast<char>(high * 16 + low);
        }
        return true;
    }

    /// The coordinate system section: a u32 record count, then each record as
    /// u16 record id, u16 zero, u32 byte count and its bytes.
    inline std::string encodeCoordinateSystem(const PointAttributes::CoordinateSystem& records)
    {
        std::string out(4, '\0');
        binary::putU32(reinterpret_cast<unsigned char*>(&out[0]), std::uint32_t(records.size()));
        for (const PointAttributes::CoordinateSystemRecord& r : records)
        {
            unsigned char head[8] = {(unsigned char)(r.recordId & 0xff), (unsigned char)(r.recordId >> 8), 0, 0, 0, 0, 0, 0};
            binary::putU32(head + 4, std::uint32_t(r.data.size()));
            out.append(reinterpret_cast<const char*>(head), 8);
            out += r.data;
        }
        return out;
    }

    /// False for a section whose records do not fill it exactly.
    inline bool decodeCoordinateSystem(const unsigned char* p, size_t size, PointAttributes::CoordinateSystem& records)
    {
        records.clear();
        if (size < 4) return false;
        const std::uint32_t count = binary::getU32(p);
        size_t at = 4;
        // Each record takes eight bytes at least: the count is bounded by the size.
        if (count > (size - 4) / 8) return false;
        for (std::uint32_t i = 0; i < count; ++i)
        {
            if (size - at < 8 || p[at + 2] != 0 || p[at + 3] != 0) return false;
            const std::uint32_t length = binary::getU32(p + at + 4);
            if (length > size - at - 8) return false;
            PointAttributes::CoordinateSystemRecord r;
            r.recordId = static_cast<unsigned short>(p[at] | (p[at + 1] << 8));
            r.data.assign(reinterpret_cast<const char*>(p + at + 8), length);
            records.push_back(r);
            at += 8 + length;
        }
        return at == size;
    }

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
