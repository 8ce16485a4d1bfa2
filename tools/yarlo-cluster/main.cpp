// yarlo-cluster: builds, inspects and renders multiresolution cluster trees
// of point clouds.
#include "Commands.h"
#include "SafeFile.h"

#include <CLI/CLI.hpp>

#include <osg/Notify>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace yarlo_tool;

namespace {

// Binds the options to the caller's variables. CLI11 writes to them during parsing, and the
// lambdas capture `settings` by reference, so all three objects must outlive the parse. runMain
// ensures this by keeping one Commands object. Defaults must already be set when this is called,
// because capture_default_str copies them into the help text.
void addRenderOptions(CLI::App& command, RenderSettings& settings, std::string& colour, std::string& up,
                      const std::string& upHelp)
{
    command.add_option("--width", settings.width, "Picture width in pixels")->check(CLI::Range(16u, 16384u))->capture_default_str();
    command.add_option("--height", settings.height, "Picture height in pixels")->check(CLI::Range(16u, 16384u))->capture_default_str();
    command.add_option("--detail", settings.detail,
                       "Level of detail: 1 is the default, 2 shows clusters open at half the screen size (more points), 0.5 fewer")
        ->check(CLI::Range(0.01f, 1000.0f))->capture_default_str();
    // Shows no default, as an empty string is how applyRenderChoices learns that no colour was
    // chosen and that the points should decide.
    command.add_option("--colour,--color", colour,
                       "Colour points by 'rgb' (their own colour), 'intensity', 'classification', 'height' or 'cluster'; "
                       "by default rgb when the points have colour, else height")
        ->check(CLI::IsMember({"rgb", "intensity", "classification", "height", "cluster"}));
    command.add_option("--point-size", settings.pointSize,
                       "Point size in pixels at the centre of the view; nearer points are drawn larger and farther "
                       "ones smaller (up to 4 times, down to 1 pixel)")->check(CLI::Range(1.0f, 16.0f))->capture_default_str();
    // The leading '!' makes the flag store false, so giving --no-attenuation switches
    // settings.attenuate off.
    command.add_flag("!--no-attenuation", settings.attenuate, "Draw every point at --point-size, whatever its distance");
    command.add_flag("--edl", settings.edl,
                     "Eye-dome lighting: shade by depth, with dark outlines behind every edge (for clouds without normals)");
    command.add_option("--edl-strength", settings.edlStrength, "How dark --edl makes depth steps: 1 the usual look, 2 to 4 heavy")
        ->check(CLI::Range(0.0f, 100.0f))->capture_default_str();
    command.add_option("--edl-radius", settings.edlRadius, "Pixels --edl looks across for nearer neighbours: 1.4 thin outlines, 3 to 4 wide")
        ->check(CLI::Range(0.5f, 16.0f))->capture_default_str();
    // 'auto' is accepted only where the variable starts out as 'auto'. render and view start that
    // way; demo starts with 'z', so there it is refused like any unknown axis.
    std::vector<std::string> axes = {"x", "y", "z"};
    if (up == "auto") axes.push_back("auto");
    command.add_option("--up", up, upHelp)->check(CLI::IsMember(axes))->capture_default_str();
    command.add_option("--budget", settings.budget,
                       "At most N points in the picture, the largest clusters on screen first (0: no cap); a pyramid "
                       "caps each tile on its own")->capture_default_str();
    // The conversion ignores parseColour's result because the check below runs first and has
    // already refused text that does not parse.
    command.add_option_function<std::string>("--background", [&settings](const std::string& text) { parseColour(text, settings.background); },
                                             "Background colour: black, white, grey, #rrggbb or R,G,B (0-255); by default near-black")
        ->check([](const std::string& text) {
            // Parses into a scratch value just to test the text. For CLI11 an empty string means
            // valid, and anything else is the error message.
            osg::Vec4 c;
            return parseColour(text, c) ? std::string() : "expected black, white, grey, #rrggbb or R,G,B, not '" + text + "'";
        });
    // One validator for both --eye and --target. It tests the text only; the callbacks parse it
    // again to store the point.
    const auto point = [](const std::string& text) {
        osg::Vec3d p;
        return parsePoint(text, p) ? std::string() : "expected X,Y,Z, not '" + text + "'";
    };
    command.add_option_function<std::string>("--eye", [&settings](const std::string& text) {
        // haveEye records that a position was given, so that coordinates of 0,0,0 can be told
        // apart from no option at all. haveTarget does the same below.
        settings.haveEye = parsePoint(text, settings.eye);
    }, "Camera position X,Y,Z in the points' own (absolute) coordinates; by default from the south-west and above")->check(point);
    command.add_option_function<std::string>("--target", [&settings](const std::string& text) {
        settings.haveTarget = parsePoint(text, settings.target);
    }, "The point X,Y,Z the camera looks at (absolute coordinates); by default the middle of the points")->check(point);
}

// Turns the checked option strings into settings after parsing. Because IsMember has refused
// unknown colours, the final DEFAULT is reached only by an empty string.
void applyRenderChoices(RenderSettings& settings, const std::string& colour, const std::string& up)
{
    settings.colour = colour == "cluster" ? ColourMode::CLUSTER : colour == "height" ? ColourMode::HEIGHT
                    : colour == "rgb" ? ColourMode::RGB : colour == "intensity" ? ColourMode::INTENSITY
                    : colour == "classification" ? ColourMode::CLASSIFICATION : ColourMode::DEFAULT;
    // The axis becomes an index, 0 for x, 1 for y and 2 for z. Anything but x and y gives 2, so
    // callers replace 'auto' with 'z' before the call and keep the wish to guess in guessUp.
    settings.up = up == "x" ? 0 : up == "y" ? 1 : 2;
}

/// With --verbose, the library's and the toolkit's lines go to stderr marked
/// as theirs, so they do not read as the tool's own.
class MarkedNotifyHandler : public osg::NotifyHandler
{
    public:
        void notify(osg::NotifySeverity severity, const char* message) override
        {
            // stdout is buffered and stderr is not, so flushing first keeps the two in the right
            // order on a shared terminal.
            std::fflush(stdout);
            // Lower severity values are graver in OSG, so the comparison marks warnings and fatal
            // errors alike. No newline is added, as the toolkit's messages bring their own.
            std::fprintf(stderr, "[library%s] %s", severity <= osg::WARN ? " warning" : "", message);
        }
};

} // namespace

namespace {

/// The subcommands' options as parsed, and which subcommand was given.
struct Commands
{
    BuildOptions build;
    // Kept as text for CLI11's membership check; runCommand turns it into the builder setting with
    // parseBuilderName.
    std::string builder = "mtree";
    TileOptions tile;
    InfoOptions info;
    ExportOptions exportOptions;
    RenderOptions render;
    // An empty colour means none was chosen. 'auto' is both the default and what makes
    // addRenderOptions accept that word, so changing the initial value changes which axes the
    // command takes.
    std::string renderColour, renderUp = "auto";
    ViewOptions view;
    std::string viewColour, viewUp = "auto";
    DemoOptions demo;
    std::string demoColour, demoUp = "z";
    // The App object owns the subcommands; these are plain pointers into it. runCommand
    // dereferences them, so both functions that add commands must have run before it.
    CLI::App* buildCommand = nullptr;
    CLI::App* tileCommand = nullptr;
    CLI::App* infoCommand = nullptr;
    CLI::App* exportCommand = nullptr;
    CLI::App* renderCommand = nullptr;
    CLI::App* viewCommand = nullptr;
    CLI::App* demoCommand = nullptr;
};

/// build, tile, info and export.
void addTreeCommands(CLI::App& app, Commands& c)
{
    // References into `c` are bound to the options here and written during parsing, so `c` must
    // not be moved or destroyed before the subcommand has run.
    BuildOptions& build = c.build;
    CLI::App* buildCommand = c.buildCommand = app.add_subcommand("build", "Read one or more point sets, build their cluster tree and write it to a .cluster file");
    buildCommand->add_option("INPUT", build.inputs,
                             "Point sets: .ply, .las, .laz, .xyz, .pts, .csv, .txt, .asc, .off or models the toolkit reads; several "
                             "make one tree, with the first one's origin, colour only when every file has it")->required();
    buildCommand->add_option("-o,--output", build.output, "The .cluster (text) or .clusterb (binary) file to write")->required();
    std::string& builder = c.builder;
    buildCommand->add_option("--builder", builder,
                             "mtree (scales to millions of points), bf (brute force, small inputs only) or flat (one level)")
        ->check(CLI::IsMember({"mtree", "bf", "flat"}))->capture_default_str();
    buildCommand->add_option("--clusters", build.settings.clusters,
                             "Cluster count: where bf stops merging; stored in every cluster by the others")->capture_default_str();
    // The limit is taken from the constant, so the help text follows when BF_DEFAULT_LIMIT
    // changes.
    buildCommand->add_flag("--force", build.settings.force, "Let bf run on more than " + std::to_string(BF_DEFAULT_LIMIT) + " points");
    buildCommand->add_flag("--keep-order", build.settings.keepOrder,
                           "Insert the points in file order (mtree); by default they are shuffled first, which keeps "
                           "the tree shallow for scans stored row by row. The saved tree holds the points in the order used");
    buildCommand->add_flag("--indent", build.indent,
                           "Indent the nested cluster blocks (easier to read, about four times larger); "
                           "by default the file is written without indentation, which every reader accepts");
    buildCommand->add_flag("-q,--quiet", build.quiet, "No progress display and no summary");

    TileOptions& tile = c.tile;
    CLI::App* tileCommand = c.tileCommand = app.add_subcommand("tile",
        "Build a paged tile pyramid (DIR/root.osgb and DIR/tiles/) from any number of point sets, in bounded memory");
    // Not marked as required, unlike the inputs of build, because --merge works without any.
    // runCommand checks which of the inputs, the output and --merge go together.
    tileCommand->add_option("INPUT", tile.inputs, "Point sets (binary PLY, LAS and LAZ are streamed; other formats are read one file at a time)");
    tileCommand->add_option("-o,--output", tile.output,
                            "The pyramid's directory: must not exist or be empty (an existing pyramid is never written over; "
                            "remove it first). With --part, the directory the parts share");
    tileCommand->add_option("--threads", tile.threads, "Threads reading the input and building tiles (default: all cores)")->check(CLI::Range(1u, 4096u));
    // Stored as text and not checked here; runCommand only looks at whether it is empty, to keep
    // it apart from --merge.
    tileCommand->add_option("--part", tile.part,
                            "Build only part I of K of the chunks (I from 1 to K), e.g. one task of an array job; "
                            "then run --merge once all parts are done");
    tileCommand->add_option("--merge", tile.merge, "Write the upper tiles and the root of a directory whose parts are all done");
    // The range is checked during parsing, so a value outside 1000 to 16000000 ends the run before
    // any input is read.
    tileCommand->add_option("--chunk-points", tile.chunkPoints, "Most points of one leaf tile")
        ->check(CLI::Range(1000u, 16000000u))->capture_default_str();
    tileCommand->add_option("--memory", tile.memoryGB,
                            "Memory budget in GB for the tiles built at once (fewer threads build when it is small)")
        ->check(CLI::Range(0.1, 1e6))->capture_default_str();
    tileCommand->add_flag("-q,--quiet", tile.quiet, "No progress display and no summary");

    InfoOptions& info = c.info;
    CLI::App* infoCommand = c.infoCommand = app.add_subcommand("info", "Describe a .cluster file (statistics, box) or a point set (count, extent)");
    infoCommand->add_option("FILE", info.input, "A .cluster file, the root.osgb of a tile pyramid, or a point set to describe without building it")->required();

    ExportOptions& exportOptions = c.exportOptions;
    CLI::App* exportCommand = c.exportCommand = app.add_subcommand("export", "Write a tree's or a pyramid's points to a PLY, XYZ or LAS file, attributes and "
                                                 "absolute coordinates included");
    exportCommand->add_option("TREE", exportOptions.input,
                              "A .cluster or .clusterb file (a pyramid's tile in its place in the world), or a pyramid's root.osgb: "
                              "every point of its tiles, each once")->required();
    exportCommand->add_option("-o,--output", exportOptions.output,
                              "The point file to write: .ply (binary), .las (1.4), or .xyz .txt .csv .pts .asc (text)")->required();
    exportCommand->add_flag("-q,--quiet", exportOptions.quiet, "No progress display and no summary");
}

/// render, view and demo.
void addPictureCommands(CLI::App& app, Commands& c)
{
    RenderOptions& render = c.render;
    CLI::App* renderCommand = c.renderCommand = app.add_subcommand("render", "Render a .cluster file (or a point set) offscreen into a PNG");
    renderCommand->add_option("INPUT", render.input, "A .cluster file, or a point set to cluster first")->required();
    renderCommand->add_option("-o,--output", render.output, "The picture to write (.png)")->required();
    // renderUp still holds 'auto' at this point, which is what lets --up accept the word for this
    // command.
    addRenderOptions(*renderCommand, render.settings, c.renderColour, c.renderUp,
                     "The axis that points up: x, y or z; auto guesses z for scans (LAS, XYZ, PLY without faces) "
                     "and y for meshes (OFF, PLY with faces, other models)");
    renderCommand->add_option("--pager-threads", render.settings.pagerThreads,
                              "Threads loading the tiles of a pyramid (default: as many as cores; OSG_NUM_DATABASE_THREADS, "
                              "when set, wins)")->check(CLI::Range(1u, 1024u));
    renderCommand->add_flag("-q,--quiet", render.quiet, "No progress display and no summary");

    ViewOptions& view = c.view;
    CLI::App* viewCommand = c.viewCommand = app.add_subcommand("view", "Show a .cluster file, a point set or a pyramid's root.osgb in a window");
    viewCommand->add_option("FILE", view.input, "A .cluster or .clusterb file, a point set to cluster first, or a pyramid's root.osgb")->required();
    addRenderOptions(*viewCommand, view.settings, c.viewColour, c.viewUp,
                     "The axis that points up: x, y or z; auto guesses z for scans and trees and y for meshes");
    // 0 means no limit and so no last frame. That is why runCommand refuses --screenshot when this
    // is left at 0.
    viewCommand->add_option("--frames", view.frames, "Close the window after N frames (for scripts); 0 keeps it open until closed")
        ->capture_default_str();
    viewCommand->add_option("--screenshot", view.screenshot, "With --frames: write the last frame to this .png");
    viewCommand->add_flag("-q,--quiet", view.quiet, "No progress display and no summary");

    DemoOptions& demo = c.demo;
    CLI::App* demoCommand = c.demoCommand = app.add_subcommand("demo", "Generate a built-in scene, build its tree, save demo.cluster and render demo.png");
    demoCommand->add_option("-d,--directory", demo.outputDirectory, "Where demo.cluster and demo.png go")->capture_default_str();
    demoCommand->add_option("--points", demo.points, "Number of points in the scene")->check(CLI::Range(2u, 20000000u))->capture_default_str();
    // demoUp starts as 'z', so 'auto' is not offered: the scene is generated, and there is no
    // input type to guess from.
    addRenderOptions(*demoCommand, demo.settings, c.demoColour, c.demoUp, "The axis that points up: x, y or z");
    demoCommand->add_flag("-q,--quiet", demo.quiet, "No progress display and no summary");
}

/// Runs the subcommand given, after the checks between its options.
int runCommand(Commands& c)
{
    // bad_alloc derives from std::exception, so its handler has to come first or running out of
    // memory would be reported as an internal error. Both handlers turn the exception into a
    // failure status, so none reaches main.
    try
    {
        // Used as a condition, a CLI::App tells whether it was given on the command line. At most
        // one of these tests holds, because require_subcommand(1) allows exactly one, so their
        // order does not matter.
        if (*c.buildCommand)
        {
            if (!parseBuilderName(c.builder, c.build.settings.builder)) return fail("--builder: unknown builder " + c.builder);
            return runBuild(c.build);
        }
        if (*c.infoCommand) return runInfo(c.info);
        if (*c.exportCommand) return runExport(c.exportOptions);
        if (*c.tileCommand)
        {
            // CLI11 cannot see these combinations from the single options. Without --merge both
            // sides are needed: inputs alone fail, -o alone fails, and --merge DIR alone passes.
            if (c.tile.merge.empty() && (c.tile.inputs.empty() || c.tile.output.empty()))
                return fail("tile needs INPUT... and -o DIR, or --merge DIR (see yarlo-cluster tile --help)");
            // Merging works on a directory whose parts are done, so inputs or --part next to it
            // would be a contradiction and are refused, not ignored.
            if (!c.tile.merge.empty() && (!c.tile.inputs.empty() || !c.tile.part.empty()))
                return fail("tile --merge DIR takes no inputs and no --part");
            return runTile(c.tile);
        }
        if (*c.renderCommand)
        {
            // The wish to guess is kept in a flag because the kind of input is not known yet; 'z'
            // only fills the setting until then. In runView a mesh later changes it to y.
            c.render.guessUp = c.renderUp == "auto";
            applyRenderChoices(c.render.settings, c.renderColour, c.render.guessUp ? "z" : c.renderUp);
            return runRender(c.render);
        }
        if (*c.viewCommand)
        {
            // Tested before the view starts, so the mistake is reported without loading anything.
            if (!c.view.screenshot.empty() && c.view.frames == 0) return fail("--screenshot needs --frames N: the picture is the last frame's");
            c.view.guessUp = c.viewUp == "auto";
            applyRenderChoices(c.view.settings, c.viewColour, c.view.guessUp ? "z" : c.viewUp);
            return runView(c.view);
        }
        if (*c.demoCommand)
        {
            // No guessUp here: demoUp can only be x, y or z, so it passes straight through.
            applyRenderChoices(c.demo.settings, c.demoColour, c.demoUp);
            return runDemo(c.demo);
        }
    }
    catch (const std::bad_alloc&)
    {
        return fail("out of memory");
    }
    catch (const std::exception& e)
    {
        return fail(std::string("internal error: ") + e.what());
    }
    // Normally the parser has already reported a missing subcommand; this keeps the function
    // returning a failure if none of the tests above held.
    return fail("no subcommand given (see yarlo-cluster --help)");
}

// Sets up output and cleanup, declares the options, parses them and runs the chosen command,
// returning the exit status. The order matters: the options must exist before the subcommand name
// is checked, and the notify level must be set before any command runs.
int runMain(int argc, char** argv)
{
    // Summary lines reach a pipe before an interrupt can cut the run short.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // Placed ahead of parsing, so the handlers are installed before any command can begin writing
    // a file.
    installSignalCleanup();

    CLI::App app("Builds, inspects and renders multiresolution cluster trees of point clouds.", "yarlo-cluster");
    app.require_subcommand(1);
    app.set_version_flag("--version", std::string("yarlo-cluster ") + YARLO_VERSION);
    bool verbose = false;
    app.add_flag("--verbose", verbose, "Show the library's and the toolkit's notices");

    // Declared outside the try block because the parser fills it through references and runCommand
    // reads it afterwards.
    Commands c;
    addTreeCommands(app, c);
    addPictureCommands(app, c);

    // Without this a mistyped subcommand is only reported as a missing one.
    if (argc > 1 && argv[1][0] != '-')
    {
        bool known = false;
        // The empty filter makes get_subcommands return every declared subcommand; the call
        // without an argument would list just the parsed ones, and nothing has been parsed yet.
        // The test looks at the first argument alone, so a line that starts with an option such as
        // --verbose skips it.
        for (const CLI::App* command : app.get_subcommands({})) known = known || command->check_name(argv[1]);
        if (!known) return fail(std::string("unknown subcommand '") + argv[1] + "' (see yarlo-cluster --help)");
    }

    try
    {
        // Help and version requests also arrive as exceptions. They derive from ParseError, so
        // they are caught before it: app.exit prints their text and returns 0, while real mistakes
        // become a failure.
        app.parse(argc, argv);
    }
    catch (const CLI::CallForHelp& e) { return app.exit(e); }
    catch (const CLI::CallForAllHelp& e) { return app.exit(e); }
    catch (const CLI::CallForVersion& e) { return app.exit(e); }
    catch (const CLI::ParseError& e)
    {
        return fail(std::string(e.what()) + " (see yarlo-cluster --help)");
    }

    // The builders' report lines and the toolkit's notices would bury the summary.
    osg::setNotifyLevel(verbose ? osg::NOTICE : osg::WARN);
    // The toolkit takes shared ownership of the handler, so it is not deleted here. Without
    // --verbose the default handler stays, and warnings appear unmarked.
    if (verbose) osg::setNotifyHandler(new MarkedNotifyHandler);

    return runCommand(c);
}

} // namespace

// Wraps runMain with two checks on the standard streams: before it, that the descriptors are
// taken, and after it, that everything printed really went out.
int main(int argc, char** argv)
{
    // Started with stdout or stderr closed (as cron and daemons may start
    // it), the first output file would get that descriptor and every
    // message after it.
    if (!reserveStandardDescriptors())
    {
        // errno is read straight after the failed call, before anything else can change it. The
        // run ends here, since going on could send messages into an output file.
        std::fprintf(stderr, "yarlo-cluster: cannot open /dev/null in place of a closed standard descriptor: %s\n", std::strerror(errno));
        return 1;
    }
    const int status = runMain(argc, argv);
    // A summary that could not be written (a closed pipe, a full disk) is an
    // error like any other, reported once.
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
    {
        // An earlier write may have failed and left only the stream's error mark, with errno at 0
        // by now. EIO then gives the message a meaningful text in place of "Success".
        const int error = errno ? errno : EIO;
        std::fprintf(stderr, "yarlo-cluster: cannot write to standard output: %s\n", std::strerror(error));
        // A failure already reported by the command keeps its own status; only a run that would
        // have ended with 0 is turned into 1.
        return status ? status : 1;
    }
    return status;
}
