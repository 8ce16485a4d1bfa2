// The item decoders of compressed LAS 1.0-1.3 records (core point, GPS time,
// RGB, extra bytes; item versions 1 and 2). A chunk's decoder runs one per
// item of the record, all reading from its one arithmetic decoder.
#ifndef YARLO_TOOLS_LAZITEMS_H
#define YARLO_TOOLS_LAZITEMS_H

#include "LazCoder.h"
#include "LazDecoder.h"

#include <cstdint>
#include <cstring>
#include <memory>

namespace yarlo_tool {
namespace laz {

/// A record's field at any alignment, in the host's byte order.
template<typename T>
inline T load(const std::uint8_t* p)
{
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}

template<typename T>
inline void store(std::uint8_t* p, T v)
{
    std::memcpy(p, &v, sizeof(T));
}

/// Decodes one item of each record after the chunk's first.
class ItemDecoder
{
    public:
        explicit ItemDecoder(ArithmeticDecoder& dec): _dec(dec) {}
        virtual ~ItemDecoder() {}
        /// The chunk's first record's item, stored plain.
        virtual void init(const std::uint8_t* item) = 0;
        virtual void decode(std::uint8_t* item) = 0;

    protected:
        ArithmeticDecoder& _dec;
};

/// The name the item type goes by in messages; null for a number no item has.
const char* itemName(LazItemType type);

/// The decoder of `item`, reading from `dec`: version 1 or 2 of a core
/// point, GPS time, RGB or extra bytes (any version but 1 is taken as 2, so
/// the record's check comes first); null for any other type.
std::unique_ptr<ItemDecoder> makeItemDecoder(ArithmeticDecoder& dec, const LazItem& item);

} // namespace laz
} // namespace yarlo_tool

#endif
