// Checks shared by the query tests.
#ifndef YARLO_TESTS_CLUSTERQUERYEXPECT_H
#define YARLO_TESTS_CLUSTERQUERYEXPECT_H

#include <gtest/gtest.h>

#include <vector>

namespace yarlo_test {

/// Fails unless every index of `list` names one of `vertexCount` vertices and none repeats.
inline void expectValidAndUnique(const std::vector<unsigned int>& list, size_t vertexCount)
{
    std::vector<char> seen(vertexCount, 0);
    size_t repeated = 0, outside = 0;
    for (unsigned int i : list)
    {
        if (i >= vertexCount) { ++outside; continue; }
        if (seen[i]++) ++repeated;
    }
    EXPECT_EQ(outside, 0u) << "indices outside the vertex array";
    EXPECT_EQ(repeated, 0u) << "vertices drawn more than once";
}

} // namespace yarlo_test

#endif
