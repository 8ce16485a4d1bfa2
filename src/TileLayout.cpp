/*
 * Divides the cube around a point cloud into chunks of bounded size. Points are counted per cell
 * of a regular grid, either straight into the layout or into one grid per input range, which
 * addCounts() then sums. makeChunks() folds the grid into an octree of counts and cuts it where a
 * node is small enough. Only after that can summarise() turn a range's cell counts into chunk
 * counts, and both ways of counting refuse further points. Non-finite points are skipped
 * throughout, so bounds and counts agree.
 */
#include <yarlo/multiresolution/TilePyramid>

#include <osg/Notify>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace yarlo::multiresolution;

// ---------------------------------------------------------------------------
// TileKey

TileKey TileKey::ancestor(unsigned int ancestorLevel) const
{
    // `ancestorLevel` must not exceed `level`, or the unsigned difference wraps. Each level up
    // halves a coordinate: x = 13 at level 5 becomes 13 >> 2 = 3 at level 3. The split is dropped,
    // so all splits of a node share their ancestors.
    const unsigned int shift = level - ancestorLevel;
    return TileKey(ancestorLevel, x >> shift, y >> shift, z >> shift, 0);
}

std::string TileKey::name() const
{
    char text[96];
    // Split 0 gets no suffix, so the first piece of a divided node is named like an undivided one.
    if (split == 0) std::snprintf(text, sizeof(text), "L%u-%u-%u-%u", level, x, y, z);
    else std::snprintf(text, sizeof(text), "L%u-%u-%u-%u-s%u", level, x, y, z, split);
    return text;
}

bool TileKey::operator<(const TileKey& o) const
{
    // Within a level, z before y before x is the order of the grid's cell index.
    if (level != o.level) return level < o.level;
    if (z != o.z) return z < o.z;
    if (y != o.y) return y < o.y;
    if (x != o.x) return x < o.x;
    return split < o.split;
}

bool TileKey::operator==(const TileKey& o) const
{
    return level == o.level && x == o.x && y == o.y && z == o.z && split == o.split;
}

// ---------------------------------------------------------------------------
// TileBounds

void TileBounds::addPoints(const osg::Vec3d* points, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
    {
        const osg::Vec3d& p = points[i];
        if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !std::isfinite(p.z())) continue;
        _box.expandBy(p);
        ++_numPoints;
    }
}

void TileBounds::merge(const TileBounds& other)
{
    // A range that met no finite point has an invalid box, which expandBy() ignores.
    _box.expandBy(other._box);
    _numPoints += other._numPoints;
}

// ---------------------------------------------------------------------------
// TileLayout

namespace {

// 8 levels make 256 cells an edge, 16,777,216 in all, or 128 MiB of 64-bit counts.
const unsigned int MAX_GRID_LEVELS = 8;
const unsigned int MAX_SAMPLE_LEVELS = 10;
const std::uint32_t NO_CHUNK = 0xffffffffu;

} // namespace

// The levels are clamped here because the grid is allocated at once, before isValid() can refuse
// the setting.
TileLayout::TileLayout(const osg::BoundingBoxd& box, const TilePyramidSettings& settings):
    _settings(settings),
    _corner(box.valid() ? box._min : osg::Vec3d()),
    _edge(1.0),
    _cellsPerEdge(1u << std::min(settings.gridLevels, MAX_GRID_LEVELS)),
    _cellScale(0.0),
    _numPoints(0),
    _counts(getNumCells(), 0)
{
    if (box.valid())
    {
        const osg::Vec3d extent = box._max - box._min;
        const double largest = std::max(extent.x(), std::max(extent.y(), extent.z()));
        // A single point has no extent and keeps the edge of 1, which avoids a division by zero in
        // the cell scale.
        if (largest > 0.0 && std::isfinite(largest)) _edge = largest;
    }
    _cellScale = static_cast<double>(_cellsPerEdge) / _edge;
}

bool TileLayout::isValid(std::string& error) const
{
    if (_settings.maxChunkPoints < 1) error = "the chunk size must be at least one point";
    else if (_settings.gridLevels > MAX_GRID_LEVELS)
        error = "the counting grid takes at most " + std::to_string(MAX_GRID_LEVELS) + " levels";
    else if (_settings.sampleLevels > MAX_SAMPLE_LEVELS)
        error = "upper tiles take at most " + std::to_string(MAX_SAMPLE_LEVELS) + " sample levels";
    else if (!(_settings.pixelSpacing > 0.0f) || !std::isfinite(_settings.pixelSpacing))
        error = "the pixel spacing must be a positive number";
    else if (_settings.tileExtension.empty()) error = "no tile extension given";
    else return true;
    return false;
}

bool TileLayout::countPoints(const osg::Vec3d* points, std::size_t count)
{
    std::string error;
    if (countPoints(points, count, error)) return true;
    OSG_WARN << "TileLayout::countPoints: " << error << std::endl;
    return false;
}

bool TileLayout::countPoints(const osg::Vec3d* points, std::size_t count, std::string& error)
{
    // makeChunks() takes the grid away, so a later count would index an empty vector.
    if (!_cellChunk.empty())
    {
        error = "the points were counted after the chunks were made";
        return false;
    }
    for (std::size_t i = 0; i < count; ++i)
    {
        const osg::Vec3d& p = points[i];
        if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !std::isfinite(p.z())) continue;
        ++_counts[cellOf(p)];
    }
    return true;
}

// Takes no lock: threads may run it at once only on disjoint cell slices, after the ranges have
// finished counting. Passing a slice twice would count its points twice.
void TileLayout::addCounts(const std::vector<osg::ref_ptr<TileRangeCounts> >& ranges, std::size_t firstCell, std::size_t endCell)
{
    endCell = std::min(endCell, _counts.size());
    for (const osg::ref_ptr<TileRangeCounts>& range : ranges)
    {
        // A range that met no point holds no grid.
        const std::uint32_t* counts = range->getCellCounts();
        if (!counts) continue;
        for (std::size_t c = firstCell; c < endCell; ++c) _counts[c] += counts[c];
    }
}

// Gives 0 for a cell without points, and for every cell until the chunks are made.
unsigned int TileLayout::chunksOfCell(std::uint32_t cell) const
{
    const std::uint32_t first = _cellChunk.empty() ? NO_CHUNK : _cellChunk[cell];
    return first == NO_CHUNK ? 0 : _chunks[first].numSplits;
}

double TileLayout::getNodeEdge(unsigned int level) const
{
    return std::ldexp(_edge, -static_cast<int>(level));
}

// The split plays no part, so the pieces of one node share a centre. With edge 10, x = 1 at level
// 1 lies 1.5 * 5 = 7.5 from the corner.
osg::Vec3d TileLayout::getNodeCentre(const TileKey& key) const
{
    const double edge = getNodeEdge(key.level);
    return _corner + osg::Vec3d((key.x + 0.5) * edge, (key.y + 0.5) * edge, (key.z + 0.5) * edge);
}

void TileLayout::makeChunks()
{
    const unsigned int levels = std::min(_settings.gridLevels, MAX_GRID_LEVELS);
    // At least 1, since the number of splits is found by dividing by it.
    const std::uint64_t limit = std::max(1u, _settings.maxChunkPoints);
    if (!_cellChunk.empty()) return;
    if (_counts.empty()) _counts.assign(getNumCells(), 0);

    // Counts of every octree level, finest first: level `levels` is the grid.
    std::vector<std::vector<std::uint64_t> > pyramid(levels + 1);
    // Swapped rather than copied, to avoid holding the largest level twice.
    pyramid[levels].swap(_counts);
    _counts.clear();
    for (unsigned int l = levels; l > 0; --l)
    {
        const unsigned int n = 1u << l, half = n / 2;
        std::vector<std::uint64_t>& coarse = pyramid[l - 1];
        coarse.assign(static_cast<std::size_t>(half) * half * half, 0);
        const std::vector<std::uint64_t>& fine = pyramid[l];
        for (unsigned int z = 0; z < n; ++z)
            for (unsigned int y = 0; y < n; ++y)
                for (unsigned int x = 0; x < n; ++x)
                    coarse[(static_cast<std::size_t>(z / 2) * half + y / 2) * half + x / 2] +=
                        fine[(static_cast<std::size_t>(z) * n + y) * n + x];
    }

    _numPoints = pyramid[0][0];
    _chunks.clear();
    _cellChunk.assign(pyramid[levels].size(), NO_CHUNK);
    // Depth first, children in z, y, x order, with an explicit stack.
    std::vector<TileKey> stack(1, TileKey());
    while (!stack.empty())
    {
        const TileKey key = stack.back();
        stack.pop_back();
        const unsigned int n = 1u << key.level;
        const std::uint64_t count = pyramid[key.level][(static_cast<std::size_t>(key.z) * n + key.y) * n + key.x];
        // Cells under an empty node keep NO_CHUNK.
        if (count == 0) continue;
        if (count > limit && key.level < levels)
        {
            // Pushed in reverse so that child 0 is popped first. Bits 0, 1 and 2 of `i` choose the
            // upper half in x, y and z.
            for (int i = 7; i >= 0; --i)
                stack.push_back(TileKey(key.level + 1, key.x * 2 + (i & 1), key.y * 2 + ((i >> 1) & 1), key.z * 2 + ((i >> 2) & 1)));
            continue;
        }
        // More than one split arises only at the finest level, where the node cannot be divided
        // further. 2500 points with a limit of 1000 give 3 splits of 834, 833 and 833.
        const std::uint64_t splits = (count + limit - 1) / limit;
        const std::uint32_t first = static_cast<std::uint32_t>(_chunks.size());
        for (std::uint64_t s = 0; s < splits; ++s)
        {
            TileChunk chunk;
            chunk.key = TileKey(key.level, key.x, key.y, key.z, static_cast<unsigned int>(s));
            chunk.numPoints = count / splits + (s < count % splits ? 1 : 0);
            chunk.numSplits = static_cast<unsigned int>(splits);
            _chunks.push_back(chunk);
        }
        // The node's width in grid cells: with 8 levels, a node at level 6 spans 4, so x = 10
        // covers cells 40 to 43. They all point to the first split; the others follow it directly
        // in `_chunks`.
        const unsigned int span = 1u << (levels - key.level);
        for (unsigned int z = 0; z < span; ++z)
            for (unsigned int y = 0; y < span; ++y)
                for (unsigned int x = 0; x < span; ++x)
                    _cellChunk[((static_cast<std::size_t>(key.z * span + z)) * _cellsPerEdge + key.y * span + y) * _cellsPerEdge +
                               key.x * span + x] = first;
    }
}

// Gives each chunk to exactly one part, in consecutive runs of similar point totals, so separate
// runs with the same chunks agree without talking. Chunks of 4, 4 and 2 points in 2 parts start at
// 0, 4 and 8 of 10, giving owners 0, 0 and 1. A big chunk can leave a part with none.
std::vector<unsigned int> TileLayout::getPartChunks(unsigned int part, unsigned int numParts) const
{
    std::vector<unsigned int> chunks;
    if (numParts == 0 || part >= numParts) return chunks;
    std::uint64_t total = 0;
    for (const TileChunk& c : _chunks) total += c.numPoints;
    std::uint64_t before = 0;
    for (unsigned int i = 0; i < _chunks.size(); ++i)
    {
        // The part that holds the chunk's first point.
        const unsigned int owner = total == 0 ? 0 : static_cast<unsigned int>((static_cast<long double>(before) * numParts) / total);
        if (owner == part) chunks.push_back(i);
        before += _chunks[i].numPoints;
    }
    return chunks;
}

// ---------------------------------------------------------------------------
// TileRangeCounts

TileRangeCounts::TileRangeCounts(const TileLayout* layout):
    _layout(layout),
    _numPoints(0)
{
}

bool TileRangeCounts::countPoints(const osg::Vec3d* points, std::size_t count, std::string& error)
{
    // Cells are 32 bits wide and one cell may receive the whole range, so the range's total is
    // what must fit. Subtracting avoids overflow in the sum.
    const std::uint64_t most = 0xffffffffu;
    if (count > most - _numPoints)
    {
        error = "a range counted apart holds at most 4294967295 points: split the input into more ranges";
        return false;
    }
    if (_layout->getNumChunks() > 0)
    {
        error = "the points were counted after the layout made its chunks";
        return false;
    }
    if (count == 0) return true;
    // Here, not in the constructor: ranges are counted on threads of their own.
    if (!_counts)
    {
        // calloc reports failure as null, which becomes an error message here instead of an
        // exception.
        _counts.reset(static_cast<std::uint32_t*>(std::calloc(_layout->getNumCells(), sizeof(std::uint32_t))));
        if (!_counts)
        {
            error = "no memory for the counting grid of a range";
            return false;
        }
    }
    for (std::size_t i = 0; i < count; ++i)
    {
        const osg::Vec3d& p = points[i];
        if (!std::isfinite(p.x()) || !std::isfinite(p.y()) || !std::isfinite(p.z())) continue;
        ++_counts[_layout->cellOf(p)];
        ++_numPoints;
    }
    return true;
}

// Call it once, after makeChunks(): the grid is freed at the end, and a second call would reset
// the counts to zero. Points of a split node are all booked on its first split.
void TileRangeCounts::summarise()
{
    if (_layout->getNumChunks() == 0) return;
    _chunkCounts.assign(_layout->getNumChunks(), 0);
    const std::size_t cells = _counts ? _layout->getNumCells() : 0;
    for (std::size_t c = 0; c < cells; ++c)
        if (_counts[c] != 0)
        {
            const unsigned int chunk = _layout->firstChunkOfCell(static_cast<std::uint32_t>(c));
            // The range test also keeps NO_CHUNK from being used as an index.
            if (chunk < _chunkCounts.size()) _chunkCounts[chunk] += _counts[c];
        }
    _counts.reset();
}

// Both ranges must be summarised first, as only chunk counts are added, not grids. Tables of
// different size leave this one unchanged.
void TileRangeCounts::append(const TileRangeCounts& next)
{
    if (next._chunkCounts.size() != _chunkCounts.size()) return;
    for (std::size_t c = 0; c < _chunkCounts.size(); ++c) _chunkCounts[c] += next._chunkCounts[c];
    _numPoints += next._numPoints;
}

// The grid comes from calloc, so it must go back through free and not delete.
void TileRangeCounts::Free::operator()(void* p) const
{
    std::free(p);
}
