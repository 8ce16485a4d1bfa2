// Writes a terrain-like binary PLY point cloud in blocks (any size, little memory).
//   make_terrain OUT.ply POINTS [SEED]
// x and y uniform over a 1000 m square, z a smooth relief with noise, floats.
#include "Terrain.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: make_terrain OUT.ply POINTS [SEED]\n");
        return 2;
    }
    const unsigned long long points = std::strtoull(argv[2], nullptr, 10);
    std::mt19937_64 engine(argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 3);
    std::uniform_real_distribution<double> side(0.0, 1000.0);
    std::normal_distribution<double> noise(0.0, 0.3);
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f) return 1;
    std::fprintf(f, "ply\nformat binary_little_endian 1.0\nelement vertex %llu\n"
                    "property float x\nproperty float y\nproperty float z\nend_header\n", points);
    std::vector<float> block;
    for (unsigned long long left = points; left > 0;)
    {
        const unsigned long long n = left < (1u << 20) ? left : (1u << 20);
        block.resize(n * 3);
        for (unsigned long long i = 0; i < n; ++i)
        {
            const double x = side(engine), y = side(engine);
            const double z = terrainHeight(x, y) + noise(engine);
            block[3 * i] = static_cast<float>(x);
            block[3 * i + 1] = static_cast<float>(y);
            block[3 * i + 2] = static_cast<float>(z);
        }
        if (std::fwrite(block.data(), sizeof(float), block.size(), f) != block.size()) return 1;
        left -= n;
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
