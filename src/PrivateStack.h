/* -*-c++-*- libyarlomultiresolution: private to the library */
#ifndef YARLO_MULTIRESOLUTION_PRIVATE_STACK
#define YARLO_MULTIRESOLUTION_PRIVATE_STACK 1

#include <cstddef>

namespace yarlo {
namespace multiresolution {

/// Runs `task(data)` to its end on a stack of its own, `size` bytes of address
/// space that are only committed as the task touches them, on the calling
/// thread (no thread is started). The task must not throw. Returns false, without
/// running the task, when no such stack could be mapped.
bool runOnPrivateStack(size_t size, void (*task)(void*), void* data);

} // namespace multiresolution
} // namespace yarlo

#endif
