/* -*-c++-*- libyarlomultiresolution, private to the library: freed heap memory handed back to the system */
#ifndef YARLO_MULTIRESOLUTION_FREED_MEMORY_H
#define YARLO_MULTIRESOLUTION_FREED_MEMORY_H 1

#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace yarlo {
namespace multiresolution {
namespace detail {

/// What a read or a cloud of this many bytes frees is worth handing back.
const size_t LARGE_FREE_BYTES = size_t(8) << 20;

/// Hands memory freed in the heap back to the system. The C library keeps
/// what large temporaries leave behind once it has raised its own threshold
/// for them, so a program that opens and closes trees would otherwise keep
/// its peak resident.
inline void giveBackFreedMemory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
