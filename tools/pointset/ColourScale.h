// How the readers turn stored colour values into 8 bits per channel. The
// range is told from the values themselves, since files of the field do not
// keep to their declared types: 0-255 in 16-bit fields, 0-255 in floats.
#ifndef YARLO_TOOLS_COLOURSCALE_H
#define YARLO_TOOLS_COLOURSCALE_H

#include <osg/Array>

#include <algorithm>
#include <cmath>
#include <vector>

namespace yarlo_tool {

enum class ColourRange
{
    UNIT,     ///< 0-1 (floats)
    BYTE,     ///< 0-255
    SHORT,    ///< 0-65535: the high byte is the colour
    WIDER     ///< larger integers: scaled down by the largest value
};

/// The range the values' largest value and kind call for: floats up to 1 are
/// 0-1, unless every value is a whole number (0 and 1 then read as 0-255, a
/// near-black, rather than as black and white); up to 255 is 0-255; up to
/// 65535 is 16-bit.
inline ColourRange colourRangeFor(double maxValue, bool allWhole)
{
    if (maxValue <= 1.0 && !allWhole) return ColourRange::UNIT;
    if (maxValue <= 255.0) return ColourRange::BYTE;
    if (maxValue <= 65535.0) return ColourRange::SHORT;
    return ColourRange::WIDER;
}

inline unsigned char toColourByte(double value, ColourRange range, double maxValue)
{
    double scaled = value;
    switch (range)
    {
        case ColourRange::UNIT: scaled = value * 255.0; break;
        case ColourRange::BYTE: break;
        // 257 k (the usual widening of k) and 256 k both give k back.
        case ColourRange::SHORT: scaled = std::floor(std::min(std::max(value, 0.0), 65535.0) / 256.0); break;
        case ColourRange::WIDER: scaled = maxValue > 0 ? value * 255.0 / maxValue : 0.0; break;
    }
    if (!(scaled > 0.0)) return 0;  // also NaN
    return static_cast<unsigned char>(std::min(255.0, std::floor(scaled + 0.5)));
}

/// Colours from raw values (three per point), or null when they cannot be
/// colours: a negative or non-finite value (normals, say).
inline osg::ref_ptr<osg::Vec4ubArray> coloursFromValues(const std::vector<float>& rgb)
{
    double maxValue = 0.0;
    bool allWhole = true;
    for (float v : rgb)
    {
        if (!std::isfinite(v) || v < 0.0f) return nullptr;
        maxValue = std::max(maxValue, static_cast<double>(v));
        if (v != std::floor(v)) allWhole = false;
    }
    const ColourRange range = colourRangeFor(maxValue, allWhole);
    osg::ref_ptr<osg::Vec4ubArray> colours = new osg::Vec4ubArray(static_cast<unsigned int>(rgb.size() / 3));
    for (size_t i = 0; i < colours->size(); ++i)
        (*colours)[i].set(toColourByte(rgb[3 * i], range, maxValue), toColourByte(rgb[3 * i + 1], range, maxValue),
                          toColourByte(rgb[3 * i + 2], range, maxValue), 255);
    return colours;
}

} // namespace yarlo_tool

#endif
