/* -*-c++-*- libyarlomultiresolution, private to the library: the fixed order the M-tree is built in */
#ifndef YARLO_MULTIRESOLUTION_INSERTION_ORDER_H
#define YARLO_MULTIRESOLUTION_INSERTION_ORDER_H 1

// The one fixed pseudo-random order the M-tree is built in, by the tool's
// build and by every tile, so the same points give the same tree either way.

#include <cstddef>
#include <random>

namespace yarlo {
namespace multiresolution {
namespace detail {

/// Calls `swap(a, b)` for the steps of the Fisher-Yates shuffle of `n`
/// items under a fixed seed.
template<class Swap>
void shuffleForInsertion(std::size_t n, Swap swap)
{
    std::mt19937 engine(1);
    for (std::size_t i = n; i > 1; --i)
    {
        const std::size_t j = static_cast<std::size_t>(engine() % i);
        swap(i - 1, j);
    }
}

} // namespace detail
} // namespace multiresolution
} // namespace yarlo

#endif
