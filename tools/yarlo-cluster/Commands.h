// The subcommands of yarlo-cluster. Each returns the process exit status and
// reports a user error as one line on stderr.
#ifndef YARLO_TOOLS_COMMANDS_H
#define YARLO_TOOLS_COMMANDS_H

#include "Render.h"

#include <string>
#include <vector>

namespace yarlo_tool {

enum class BuilderKind { MTREE, BRUTE_FORCE, FLAT };

/// The name on the command line: "mtree", "bf", "flat".
const char* builderName(BuilderKind kind);
/// The kind for a name of builderName(); false for any other text.
bool parseBuilderName(const std::string& name, BuilderKind& kind);

/// How a tree is built from a point set.
struct BuildSettings
{
    BuilderKind builder = BuilderKind::MTREE;
    /// Where bf stops merging; stored in every cluster by all builders.
    unsigned int clusters = 2;
    /// Let bf run on more than BF_DEFAULT_LIMIT points.
    bool force = false;
    /// Insert in file order (mtree); by default the points are shuffled first.
    bool keepOrder = false;
};

struct BuildOptions
{
    /// One or more point sets, built into one tree.
    std::vector<std::string> inputs;
    std::string output;
    BuildSettings settings;
    /// Indent nested blocks (readable, about four times larger); compact by default.
    bool indent = false;
    bool quiet = false;
};

struct InfoOptions
{
    std::string input;
};

struct RenderOptions
{
    std::string input;
    std::string output;
    RenderSettings settings;
    /// Guess the up axis from the input's kind instead of settings.up.
    bool guessUp = true;
    bool quiet = false;
};

struct ViewOptions
{
    std::string input;
    RenderSettings settings;
    bool guessUp = true;
    /// Frames to draw before the window closes by itself; 0 until closed.
    unsigned int frames = 0;
    /// The last frame's picture (with --frames).
    std::string screenshot;
    bool quiet = false;
};

struct DemoOptions
{
    std::string outputDirectory = ".";
    unsigned int points = 300000;
    RenderSettings settings;
    bool quiet = false;
};

struct TileOptions
{
    std::vector<std::string> inputs;
    std::string output;
    unsigned int threads = 0;        ///< 0: all cores
    std::string part;                ///< "I/K", empty for the whole pyramid
    std::string merge;               ///< a directory whose parts are all done
    unsigned int chunkPoints = 65536;
    double memoryGB = 3.0;
    bool quiet = false;
};

struct ExportOptions
{
    std::string input;
    std::string output;
    bool quiet = false;
};

int runBuild(const BuildOptions& options);
/// Writes a tree's points, with their attributes and absolute coordinates,
/// to a PLY, XYZ-family or LAS file.
int runExport(const ExportOptions& options);
int runInfo(const InfoOptions& options);
int runTile(const TileOptions& options);
/// info for the root of a tile pyramid: read from the root alone.
int runTileInfo(const std::string& file);
int runRender(const RenderOptions& options);
int runDemo(const DemoOptions& options);
/// A window over a tree, a point set or a pyramid.
int runView(const ViewOptions& options);

/// Prints "yarlo-cluster: <message>" on stderr and returns 1.
int fail(const std::string& message);

/// The largest input the brute-force builder takes without --force.
const unsigned int BF_DEFAULT_LIMIT = 50000;

} // namespace yarlo_tool

#endif
