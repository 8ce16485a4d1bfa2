/* -*-c++-*- libyarlomultiresolution, private to the library: tasks run to their end on a stack of their own */
// Used by the reader/writer: the toolkit reads and writes nested object blocks
// recursively, one call chain per level, which a deep tree would overflow.
#ifndef YARLO_MULTIRESOLUTION_PRIVATE_STACK_H
#define YARLO_MULTIRESOLUTION_PRIVATE_STACK_H 1

#include <cstddef>

namespace yarlo {
namespace multiresolution {

/// Runs `task(data)` to its end on a stack of its own, `size` bytes of address
/// space that are only committed as the task touches them, on the calling
/// thread (no thread is started). The task must not throw. Returns false, without
/// running the task, when no such stack could be mapped.
bool runOnPrivateStack(size_t size, void (*task)(void*), void* data);

/// Deepest nesting of object blocks the toolkit's recursive paths accept.
/// A hostile file gets an error instead of a stack overflow.
const unsigned int MAX_DEPTH = 100000;

/// Address space for the toolkit's recursive work, committed only as used:
/// MAX_DEPTH levels take about a third of it in a sanitizer build.
const size_t PRIVATE_STACK_SIZE = size_t(1) << 30;

/// Where no private stack can be mapped (an address-space limit, strict
/// overcommit), the work runs on the caller's stack, one level for every
/// this many bytes of it still free: 8 MiB hold 1,000 levels comfortably.
const size_t CALLER_STACK_BYTES_PER_LEVEL = 8192;

/// The depth limit for work on the calling thread's own stack: what is left
/// of it below the current frame, less a reserve, at the rate above.
unsigned int callerStackDepth();

/// Runs `work(maxDepth)` on a private stack, or on the caller's stack with a
/// smaller depth limit when no private stack can be had.
template<class F>
void runDeep(F& work)
{
    auto task = [&work]() { work(MAX_DEPTH); };
    typedef decltype(task) Task;
    if (runOnPrivateStack(PRIVATE_STACK_SIZE, [](void* data) { (*static_cast<Task*>(data))(); }, &task)) return;
    work(callerStackDepth());
}

} // namespace multiresolution
} // namespace yarlo

#endif
