// The subcommands of yarlo-cluster. Each returns the process exit status and
// reports a user error as one line on stderr.
#ifndef YARLO_TOOLS_COMMANDS_H
#define YARLO_TOOLS_COMMANDS_H

#include "Render.h"

#include <string>

namespace yarlo_tool {

struct BuildOptions
{
    std::string input;
    std::string output;
    std::string builder = "mtree";
    unsigned int clusters = 2;
    bool force = false;
    /// Insert in file order (mtree); by default the points are shuffled first.
    bool keepOrder = false;
    /// Indent nested blocks (readable, about four times larger); compact by default.
    bool indent = false;
    bool quiet = false;
};

struct RenderOptions
{
    std::string input;
    std::string output;
    RenderSettings settings;
    bool quiet = false;
};

struct DemoOptions
{
    std::string outputDirectory = ".";
    unsigned int points = 300000;
    RenderSettings settings;
    bool quiet = false;
};

int runBuild(const BuildOptions& options);
int runInfo(const std::string& file);
int runRender(const RenderOptions& options);
int runDemo(const DemoOptions& options);

/// Prints "yarlo-cluster: <message>" on stderr and returns 1.
int fail(const std::string& message);

/// The largest input the brute-force builder takes without --force.
const unsigned int BF_DEFAULT_LIMIT = 50000;

} // namespace yarlo_tool

#endif
