// Cull of the level-of-detail graph over a 1,000,000-vertex M-tree at three eye
// distances and three bucket sizes, beside two yardsticks from the same run:
// copying the same number of indices with memcpy, and culling plain osg::Group
// trees shaped like the part of each graph that the close cull reaches (once with
// the graph's osg::LOD nodes kept as osg::LODs). The close cull and those trees
// are also culled in turn, for ratios that a busy machine cannot skew. Then a
// full offscreen frame of 1,000,000 points (on the X display, or through EGL
// when there is none). Prints a table of medians and ratios at the end.
#include "Common.h"
#include "CullHarness.h"
#include "FrameHarness.h"

#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/ClusterCloud>
#include <yarlo/multiresolution/ClusterQueryGraph>

#include <osg/LOD>
#include <osg/Switch>
#include <osg/Timer>

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

using namespace yarlo::multiresolution;

namespace {

const unsigned int VERTICES = 1000000;
const int VIEW = 1000;

struct Eye { const char* name; osg::Vec3d position; };
const Eye EYES[] = {
    {"far", osg::Vec3d(100, -1400, 900)},
    {"middle", osg::Vec3d(100, -300, 250)},
    {"close", osg::Vec3d(100, -60, 70)},
};

void look(yarlo_test::CullHarness& harness, const Eye& eye)
{
    osg::Matrixd projection, view;
    projection.makePerspective(45.0, 1.0, 1.0, 10000.0);
    view.makeLookAt(eye.position, osg::Vec3d(100, 100, 0), osg::Vec3d(0, 0, 1));
    harness.setProjection(projection);
    harness.setView(view);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

/// Resident memory of the process, in bytes.
double residentBytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r"))
    {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return double(resident) * 4096.0;
}

/// Draws the two children of `both` in turn from the close eye, moved a little
/// every frame so that no frame repeats the view before it, and returns each
/// child's frame times in milliseconds. The first frame of each, which uploads
/// its vertices, is not counted.
std::array<std::vector<double>, 2> framesInTurn(yarlo_test::FrameHarness& harness, osg::Switch& both, benchmark::State& state)
{
    harness.camera().setProjectionMatrixAsPerspective(45.0, 1.0, 1.0, 10000.0);
    harness.setScene(&both);
    std::array<std::vector<double>, 2> ms;
    int frame = 0;
    auto draw = [&](unsigned int k) {
        both.setSingleChildOn(k);
        const osg::Vec3d shake(0.01 * (frame++ % 2), 0, 0);
        harness.camera().setViewMatrixAsLookAt(EYES[2].position + shake, osg::Vec3d(100, 100, 0), osg::Vec3d(0, 0, 1));
        const osg::Timer_t start = osg::Timer::instance()->tick();
        harness.frame();
        return osg::Timer::instance()->delta_m(start, osg::Timer::instance()->tick());
    };
    draw(0);
    draw(1);
    for (auto _ : state)
        for (unsigned int k = 0; k < 2; ++k) ms[k].push_back(draw(k));
    return ms;
}

/// Frames that draw the same number of points (a point budget) from clouds of
/// 1,000,000 and 10,000,000 terrain vertices, in turn, the eye moving a little
/// every frame; each tree is a balanced one with 16-point leaves, released once
/// its cloud is made. Runs first and frees what it made, to stay small.
void BM_FrameScaling(benchmark::State& state)
{
    const unsigned int sizes[2] = {1000000, 10000000};
    const unsigned int budget = unsigned(state.range(0));
    yarlo_test::FrameHarness harness(VIEW, VIEW);
    if (!harness.unavailableReason().empty())
    {
        state.SkipWithError(harness.unavailableReason().c_str());
        return;
    }
    osg::ref_ptr<osg::Switch> both = new osg::Switch;
    osg::ref_ptr<ClusterCloud> clouds[2];
    double perVertex[2] = {0, 0}, accounted[2] = {0, 0};
    for (int k = 0; k < 2; ++k)
    {
        const double before = residentBytes();
        osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
        yarlo_test::makeTerrain(sizes[k], *vertices, nullptr);
        {
            osg::ref_ptr<Cluster> tree = yarlo_test::makeBalancedTree(vertices.get(), 16);
            ClusterCloudSettings settings;
            settings.pointBudget = budget;
            clouds[k] = createClusterCloud(tree.get(), 0, settings);
        }
        // The tree is gone (and its memory handed back): what stays is the cloud and its vertices.
        malloc_trim(0);
        perVertex[k] = (residentBytes() - before) / sizes[k];
        accounted[k] = double(clouds[k]->getMemoryUsage() + vertices->size() * sizeof(osg::Vec3f)) / sizes[k];
        both->addChild(clouds[k].get(), false);
    }
    const std::array<std::vector<double>, 2> ms = framesInTurn(harness, *both, state);
    state.counters["small_ms"] = median(ms[0]);
    state.counters["large_ms"] = median(ms[1]);
    state.counters["small_points"] = clouds[0]->getNumPointsEmitted();
    state.counters["large_points"] = clouds[1]->getNumPointsEmitted();
    state.counters["small_bytes_per_vertex"] = perVertex[0];
    state.counters["large_bytes_per_vertex"] = perVertex[1];
    state.counters["small_accounted"] = accounted[0];
    state.counters["large_accounted"] = accounted[1];
}
BENCHMARK(BM_FrameScaling)->Arg(250000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

/// Records every group the cull reaches, with the group it was reached from.
class RecordingCullVisitor : public osgUtil::CullVisitor
{
    public:
        void apply(osg::Group& node) override { record(node); osgUtil::CullVisitor::apply(node); }
        void apply(osg::LOD& node) override { record(node); osgUtil::CullVisitor::apply(node); }
        std::vector<std::pair<osg::Node*, osg::Node*> > reached;

    private:
        void record(osg::Node& node)
        {
            const osg::NodePath& path = getNodePath();
            reached.push_back(std::make_pair(&node, path.size() > 1 ? path[path.size() - 2] : nullptr));
        }
};

/// A query graph over the tree with one bucket size, and what making it cost.
struct Graph
{
    osg::ref_ptr<ClusterQueryRootNode> root;
    double seconds = 0;
    size_t nodes = 0;
};

struct Scene
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<Cluster> tree;
    double buildSeconds = 0;
    unsigned int treeDepth = 0;
    std::map<unsigned int, Graph> graphs;
    osg::ref_ptr<ClusterCloud> cloudNode;
    double cloudSeconds = 0;

    Scene()
    {
        yarlo_test::makeTerrain(VERTICES, *vertices, nullptr);
        osg::ref_ptr<MTreeClusterBuilder> builder = new MTreeClusterBuilder(vertices.get(), new EuclideanDistanceMethod, 2, 0);
        {
            const yarlo_test::ScopedNotifyLevel quiet(osg::WARN);
            osg::Timer_t t0 = osg::Timer::instance()->tick();
            tree = builder->build();
            buildSeconds = osg::Timer::instance()->delta_s(t0, osg::Timer::instance()->tick());
        }

        std::vector<std::pair<Cluster*, unsigned int> > pending(1, std::make_pair(tree.get(), 0u));
        while (!pending.empty())
        {
            std::pair<Cluster*, unsigned int> item = pending.back();
            pending.pop_back();
            treeDepth = std::max(treeDepth, item.second);
            for (const osg::ref_ptr<Cluster>& child : item.first->getClusterList())
                pending.push_back(std::make_pair(child.get(), item.second + 1));
        }
    }

    Graph& graph(unsigned int bucketSize, float pixelSize = ClusterQueryGraphSettings().pixelSize)
    {
        const unsigned int key = pixelSize == 0.0f ? ~0u : bucketSize;
        Graph& g = graphs[key];
        if (g.root.valid()) return g;
        ClusterQueryGraphSettings settings;
        settings.bucketSize = bucketSize;
        settings.pixelSize = pixelSize;
        osg::Timer_t t0 = osg::Timer::instance()->tick();
        g.root = createClusterQueryGraph(tree.get(), 0, settings);
        g.seconds = osg::Timer::instance()->delta_s(t0, osg::Timer::instance()->tick());
        std::vector<osg::Node*> nodes(1, g.root.get());
        while (!nodes.empty())
        {
            osg::Node* node = nodes.back();
            nodes.pop_back();
            ++g.nodes;
            if (osg::Group* group = node->asGroup())
                for (unsigned int i = 0; i < group->getNumChildren(); ++i) nodes.push_back(group->getChild(i));
        }
        return g;
    }

    /// The cloud over the tree with the default settings, and what making it cost.
    ClusterCloud& cloud()
    {
        if (cloudNode.valid()) return *cloudNode;
        graph(ClusterQueryGraphSettings().bucketSize);  // boxes and centroids computed once, for both
        osg::Timer_t t0 = osg::Timer::instance()->tick();
        cloudNode = createClusterCloud(tree.get());
        cloudSeconds = osg::Timer::instance()->delta_s(t0, osg::Timer::instance()->tick());
        return *cloudNode;
    }

    /// The groups that a cull of `scene` from `eye` reaches, each with the one it was reached from.
    static std::vector<std::pair<osg::Node*, osg::Node*> > reached(osg::Node& scene, const Eye& eye)
    {
        osg::ref_ptr<RecordingCullVisitor> recorder = new RecordingCullVisitor;
        yarlo_test::CullHarness harness(VIEW, VIEW, recorder.get());
        look(harness, eye);
        harness.cull(scene);
        return recorder->reached;
    }

    /// Plain groups in the shape of what the cull of `scene` from `eye` reaches, each
    /// with the bound of the node it stands for, so the cull makes the same tests.
    /// With `keepLODs`, every osg::LOD is mirrored by an osg::LOD with the same
    /// centre, radius and ranges: the toolkit's own cost for the node kinds used.
    static osg::ref_ptr<osg::Group> plainMirror(osg::Node& scene, const Eye& eye, size_t& nodes, bool keepLODs = false)
    {
        const std::vector<std::pair<osg::Node*, osg::Node*> > steps = reached(scene, eye);
        std::unordered_map<osg::Node*, osg::Group*> mirrors;
        osg::ref_ptr<osg::Group> top;
        for (const std::pair<osg::Node*, osg::Node*>& step : steps)
        {
            osg::ref_ptr<osg::Group> mirror;
            osg::LOD* original = dynamic_cast<osg::LOD*>(step.first);
            if (keepLODs && original)
            {
                osg::ref_ptr<osg::LOD> lod = new osg::LOD;
                lod->setCenterMode(original->getCenterMode());
                lod->setCenter(original->getCenter());
                lod->setRadius(original->getRadius());
                lod->setRangeMode(original->getRangeMode());
                mirror = lod;
            }
            else
            {
                mirror = new osg::Group;
                mirror->setInitialBound(step.first->getBound());
            }
            mirrors[step.first] = mirror.get();
            if (!step.second)
            {
                top = mirror;
                continue;
            }
            osg::Group* parent = mirrors.at(step.second);
            osg::LOD* parentLOD = dynamic_cast<osg::LOD*>(parent);
            if (!parentLOD)
            {
                parent->addChild(mirror.get());
                continue;
            }
            const osg::LOD* from = static_cast<const osg::LOD*>(step.second);
            const unsigned int index = from->getChildIndex(step.first);
            parentLOD->addChild(mirror.get(), from->getMinRange(index), from->getMaxRange(index));
        }
        nodes = steps.size();
        return top;
    }
};

Scene& scene()
{
    static Scene s;
    return s;
}

const unsigned int BUCKETS[] = {0, 16, 64};

void BM_CullGraph(benchmark::State& state)
{
    const Eye& eye = EYES[state.range(0)];
    osg::Node& graph = *scene().graph(unsigned(state.range(1))).root;
    yarlo_test::CullHarness harness(VIEW, VIEW);
    look(harness, eye);
    harness.cull(graph);  // creates the list and grows its storage once
    for (auto _ : state) harness.cull(graph);
    state.counters["points"] = double(scene().graph(unsigned(state.range(1))).root->getGeometry()->getPrimitiveSet(0)->getNumIndices());
    state.counters["nodes"] = double(Scene::reached(graph, eye).size());
    state.SetLabel(eye.name);
}
BENCHMARK(BM_CullGraph)->ArgsProduct({{0, 1, 2}, {0, 16, 64}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

/// The floor: copying as many indices as the close cull emits.
void BM_MemcpyCloseIndices(benchmark::State& state)
{
    ClusterQueryRootNode& graph = *scene().graph(unsigned(state.range(0))).root;
    yarlo_test::CullHarness harness(VIEW, VIEW);
    look(harness, EYES[2]);
    harness.cull(graph);
    const std::vector<unsigned int> source = yarlo_test::pointList(*graph.getGeometry());
    std::vector<unsigned int> target(source.size());
    for (auto _ : state)
    {
        std::memcpy(target.data(), source.data(), source.size() * sizeof(unsigned int));
        benchmark::ClobberMemory();
    }
    state.counters["points"] = double(source.size());
}
BENCHMARK(BM_MemcpyCloseIndices)->Arg(0)->Arg(16)->Arg(64)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

/// The toolkit's own cost per reached node, on plain groups (second argument 0)
/// or on plain groups and the same LODs (1).
void BM_CullMirrorOfCloseShape(benchmark::State& state)
{
    size_t nodes = 0;
    osg::ref_ptr<osg::Group> mirror =
        Scene::plainMirror(*scene().graph(unsigned(state.range(0))).root, EYES[2], nodes, state.range(1) != 0);
    yarlo_test::CullHarness harness(VIEW, VIEW);
    look(harness, EYES[2]);
    for (auto _ : state) harness.cull(*mirror);
    state.counters["nodes"] = double(nodes);
}
BENCHMARK(BM_CullMirrorOfCloseShape)->ArgsProduct({{0, 16, 64}, {0, 1}})
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);


/// The close cull and both yardsticks, culled in turn within every iteration, so
/// that a busy shared machine slows all three alike; the goal's ratio is taken
/// from here. Separate benchmarks, minutes apart, drifted by a third against each other.
void BM_CloseCullInTurn(benchmark::State& state)
{
    ClusterQueryRootNode& graph = *scene().graph(unsigned(state.range(0))).root;
    size_t nodes = 0;
    osg::ref_ptr<osg::Group> plain = Scene::plainMirror(graph, EYES[2], nodes, false);
    osg::ref_ptr<osg::Group> lods = Scene::plainMirror(graph, EYES[2], nodes, true);
    osg::Node* const scenes[3] = {&graph, plain.get(), lods.get()};
    yarlo_test::CullHarness harness(VIEW, VIEW);
    look(harness, EYES[2]);
    for (osg::Node* scene : scenes) harness.cull(*scene);
    std::vector<double> ms[3];
    for (auto _ : state)
    {
        for (int k = 0; k < 3; ++k)
        {
            const osg::Timer_t start = osg::Timer::instance()->tick();
            harness.cull(*scenes[k]);
            ms[k].push_back(osg::Timer::instance()->delta_m(start, osg::Timer::instance()->tick()));
        }
    }
    state.counters["graph_ms"] = median(ms[0]);
    state.counters["plain_ms"] = median(ms[1]);
    state.counters["lods_ms"] = median(ms[2]);
    state.counters["nodes"] = double(nodes);
}
BENCHMARK(BM_CloseCullInTurn)->Arg(0)->Arg(16)->Arg(64)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(25);

/// The cloud beside its oracle, culled in turn from each eye: the graph at the
/// default settings, the cloud walking (its list cut by one index first, so
/// that it walks and copies as for a new view), the cloud seeing the same view
/// again, and a memcpy of the emitted indices. Every other round the list is
/// emptied instead: the cloud then also fills the whole list with zeros as it
/// grows it back, which a new view does not cost.
void BM_CloudInTurn(benchmark::State& state)
{
    const Eye& eye = EYES[state.range(0)];
    ClusterQueryRootNode& graph = *scene().graph(ClusterQueryGraphSettings().bucketSize).root;
    ClusterCloud& cloud = scene().cloud();
    osg::DrawElementsUInt& list = *static_cast<osg::DrawElementsUInt*>(cloud.getGeometry()->getPrimitiveSet(0));
    yarlo_test::CullHarness harness(VIEW, VIEW);
    look(harness, eye);
    harness.cull(graph);
    harness.cull(cloud);
    const std::vector<unsigned int> emitted = yarlo_test::pointList(*cloud.getGeometry());
    if (emitted != yarlo_test::pointList(*graph.getGeometry()))
    {
        state.SkipWithError("the cloud's list is not the graph's");
        return;
    }
    std::vector<unsigned int> target(emitted.size());
    std::vector<double> ms[5];
    auto timed = [&](int k, const std::function<void()>& run) {
        const osg::Timer_t start = osg::Timer::instance()->tick();
        run();
        ms[k].push_back(osg::Timer::instance()->delta_m(start, osg::Timer::instance()->tick()));
    };
    bool emptied = false;
    for (auto _ : state)
    {
        timed(0, [&] { harness.cull(graph); });
        if (emptied || list.empty()) list.clear();
        else list.resize(list.size() - 1);
        timed(emptied ? 4 : 1, [&] { harness.cull(cloud); });
        emptied = !emptied;
        timed(2, [&] { harness.cull(cloud); });
        timed(3, [&] {
            std::memcpy(target.data(), emitted.data(), emitted.size() * sizeof(unsigned int));
            benchmark::ClobberMemory();
        });
    }
    state.counters["graph_ms"] = median(ms[0]);
    state.counters["cloud_ms"] = median(ms[1]);
    state.counters["emptied_ms"] = median(ms[4]);
    state.counters["same_view_ms"] = median(ms[2]);
    state.counters["memcpy_ms"] = median(ms[3]);
    state.counters["points"] = double(emitted.size());
    state.SetLabel(eye.name);
}
BENCHMARK(BM_CloudInTurn)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(82);

/// The cloud alone walking one eye's view again and again (its list emptied
/// before each cull), for a profiler to look at.
void BM_CloudAlone(benchmark::State& state)
{
    ClusterCloud& cloud = scene().cloud();
    osg::DrawElementsUInt& list = *static_cast<osg::DrawElementsUInt*>(cloud.getGeometry()->getPrimitiveSet(0));
    yarlo_test::CullHarness harness(VIEW, VIEW);
    look(harness, EYES[state.range(0)]);
    for (auto _ : state)
    {
        list.clear();
        harness.cull(cloud);
    }
    state.SetLabel(EYES[state.range(0)].name);
}
BENCHMARK(BM_CloudAlone)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3000);

/// The graph and the cloud made in turn over the same tree (its boxes and
/// centroids already computed), with the memory the cloud keeps.
void BM_MakeInTurn(benchmark::State& state)
{
    Scene& s = scene();
    s.cloud();
    std::vector<double> ms[2];
    for (auto _ : state)
    {
        osg::Timer_t t0 = osg::Timer::instance()->tick();
        osg::ref_ptr<ClusterQueryRootNode> graph = createClusterQueryGraph(s.tree.get());
        osg::Timer_t t1 = osg::Timer::instance()->tick();
        osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(s.tree.get());
        osg::Timer_t t2 = osg::Timer::instance()->tick();
        ms[0].push_back(osg::Timer::instance()->delta_m(t0, t1));
        ms[1].push_back(osg::Timer::instance()->delta_m(t1, t2));
        benchmark::DoNotOptimize(graph.get());
        benchmark::DoNotOptimize(cloud.get());
    }
    state.counters["graph_ms"] = median(ms[0]);
    state.counters["cloud_ms"] = median(ms[1]);
}
BENCHMARK(BM_MakeInTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

/// Close-up frames offscreen, the graph's and the cloud's in turn, the eye moving
/// a little every frame so that both cull every frame.
void BM_CloseFrameInTurn(benchmark::State& state)
{
    yarlo_test::FrameHarness harness(VIEW, VIEW);
    if (!harness.unavailableReason().empty())
    {
        state.SkipWithError(harness.unavailableReason().c_str());
        return;
    }
    osg::ref_ptr<osg::Node> scenes[2] = {scene().graph(ClusterQueryGraphSettings().bucketSize).root.get(), &scene().cloud()};
    osg::ref_ptr<osg::Switch> both = new osg::Switch;
    for (osg::Node* node : scenes) both->addChild(node, false);
    const std::array<std::vector<double>, 2> ms = framesInTurn(harness, *both, state);
    state.counters["graph_ms"] = median(ms[0]);
    state.counters["cloud_ms"] = median(ms[1]);
    state.counters["points"] = double(scene().cloud().getNumPointsEmitted());
}
BENCHMARK(BM_CloseFrameInTurn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

/// A whole frame offscreen with every vertex drawn (detail 0).
void BM_FrameMillionPoints(benchmark::State& state)
{
    yarlo_test::FrameHarness harness(VIEW, VIEW);
    if (!harness.unavailableReason().empty())
    {
        state.SkipWithError(harness.unavailableReason().c_str());
        return;
    }
    osg::ref_ptr<ClusterQueryRootNode> all = scene().graph(ClusterQueryGraphSettings().bucketSize, 0.0f).root;
    harness.camera().setProjectionMatrixAsPerspective(45.0, 1.0, 1.0, 10000.0);
    harness.camera().setViewMatrixAsLookAt(EYES[1].position, osg::Vec3d(100, 100, 0), osg::Vec3d(0, 0, 1));
    harness.camera().setCullingMode(harness.camera().getCullingMode() & ~osg::CullSettings::SMALL_FEATURE_CULLING);
    harness.setScene(all.get());
    harness.frame();
    for (auto _ : state) harness.frame();
    state.counters["points"] = double(all->getGeometry()->getPrimitiveSet(0)->getNumIndices());
}
BENCHMARK(BM_FrameMillionPoints)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);

/// Keeps the median of every benchmark for the closing table.
class MedianReporter : public benchmark::ConsoleReporter
{
    public:
        struct Figure { double ms; std::map<std::string, double> counters; };
        std::map<std::string, Figure> medians;

        void ReportRuns(const std::vector<Run>& runs) override
        {
            benchmark::ConsoleReporter::ReportRuns(runs);
            for (const Run& run : runs)
            {
                // Repeated benchmarks report their median; a single run stands for itself.
                const bool single = run.repetitions <= 1 && run.aggregate_name.empty();
                if ((run.aggregate_name != "median" && !single) || run.error_occurred) continue;
                Figure f;
                f.ms = run.GetAdjustedRealTime();
                for (const auto& c : run.counters) f.counters[c.first] = c.second.value;
                medians[run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args)] = f;
            }
        }
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    Scene& s = scene();
    std::printf("\nM-tree over %u vertices: build %.2f s, depth %u\n", VERTICES, s.buildSeconds, s.treeDepth);
    std::map<std::string, MedianReporter::Figure>& m = reporter.medians;
    for (unsigned int bucket : BUCKETS)
    {
        const Graph& g = s.graph(bucket);
        std::printf("\nbucket size %u: graph of %zu nodes made in %.2f s\n", bucket, g.nodes, g.seconds);
        std::printf("%-10s %12s %12s %12s %14s\n", "eye", "cull ms", "points", "nodes", "ns per point");
        for (int i = 0; i < 3; ++i)
        {
            const std::string key = "BM_CullGraph/" + std::to_string(i) + "/" + std::to_string(bucket);
            if (!m.count(key)) continue;
            const double points = m[key].counters["points"];
            std::printf("%-10s %12.3f %12.0f %12.0f %14.2f\n", EYES[i].name, m[key].ms, points, m[key].counters["nodes"],
                        points > 0 ? m[key].ms * 1e6 / points : 0.0);
        }
        const std::string close = "BM_CullGraph/2/" + std::to_string(bucket);
        const std::string copy = "BM_MemcpyCloseIndices/" + std::to_string(bucket);
        const std::string plain = "BM_CullMirrorOfCloseShape/" + std::to_string(bucket) + "/0";
        if (!m.count(close) || !m.count(copy) || !m.count(plain)) continue;
        std::printf("close: memcpy of the same indices %.3f ms; plain groups of the same shape (%.0f nodes) %.3f ms\n",
                    m[copy].ms, m[plain].counters["nodes"], m[plain].ms);
        std::printf("per reached node: query graph %.0f ns, plain groups %.0f ns",
                    m[close].ms * 1e6 / m[close].counters["nodes"], m[plain].ms * 1e6 / m[plain].counters["nodes"]);
        const std::string lods = "BM_CullMirrorOfCloseShape/" + std::to_string(bucket) + "/1";
        if (m.count(lods))
            std::printf(", plain groups with the same LODs %.0f ns (%.3f ms)",
                        m[lods].ms * 1e6 / m[lods].counters["nodes"], m[lods].ms);
        std::printf("\n");
        const std::string turn = "BM_CloseCullInTurn/" + std::to_string(bucket);
        if (!m.count(turn)) continue;
        std::map<std::string, double>& c = m[turn].counters;
        std::printf("culled in turn: query graph %.3f ms, plain groups %.3f ms, plain groups with the same LODs %.3f ms\n",
                    c["graph_ms"], c["plain_ms"], c["lods_ms"]);
        std::printf("close cull / (5 x memcpy + plain groups) = %.2f (goal: at most 1); "
                    "the same LODs alone / plain groups = %.2f\n",
                    c["graph_ms"] / (5.0 * m[copy].ms + c["plain_ms"]), c["lods_ms"] / c["plain_ms"]);
    }
    if (m.count("BM_CloudInTurn/2"))
    {
    std::printf("\nClusterCloud over the same tree, default settings: %zu records (%zu bytes each), made in %.2f s\n",
                s.cloud().getNumRecords(), sizeof(ClusterCloud::Record), s.cloudSeconds);
    const Graph& standard = s.graph(ClusterQueryGraphSettings().bucketSize);
    const size_t drawing = s.cloud().getMemoryUsage() + s.vertices->size() * sizeof(osg::Vec3f) + sizeof(osg::Geometry);
    std::printf("flattened copy %.1f MB: %.1f bytes per graph node (%zu nodes); whole drawing %.1f bytes per vertex\n",
                s.cloud().getMemoryUsage() / 1e6, double(s.cloud().getMemoryUsage()) / standard.nodes, standard.nodes,
                double(drawing) / s.vertices->size());
    std::printf("%-8s %10s %10s %10s %10s %10s %12s %12s %12s %10s\n", "eye", "points", "graph ms", "cloud ms", "same ms",
                "memcpy ms", "cloud/graph", "cloud/memcpy", "same/cloud", "emptied ms");
    for (int i = 0; i < 3; ++i)
    {
        const std::string key = "BM_CloudInTurn/" + std::to_string(i);
        if (!m.count(key)) continue;
        std::map<std::string, double>& c = m[key].counters;
        std::printf("%-8s %10.0f %10.3f %10.3f %10.4f %10.4f %12.4f %12.2f %12.4f %10.3f\n", EYES[i].name, c["points"],
                    c["graph_ms"], c["cloud_ms"], c["same_view_ms"], c["memcpy_ms"], c["cloud_ms"] / c["graph_ms"],
                    c["cloud_ms"] / c["memcpy_ms"], c["same_view_ms"] / c["cloud_ms"], c["emptied_ms"]);
    }
    std::printf("goals: close cloud/graph at most 1/12 = 0.083 and cloud/memcpy at most 20; far and middle at most 1/6 = 0.167;"
                " same view at most 0.02 of a walk\n");
    }
    if (m.count("BM_MakeInTurn"))
        std::printf("made in turn: graph %.1f ms, cloud %.1f ms (goal: cloud at most the graph)\n",
                    m["BM_MakeInTurn"].counters["graph_ms"], m["BM_MakeInTurn"].counters["cloud_ms"]);
    if (m.count("BM_CloseFrameInTurn"))
        std::printf("close-up frame in turn (%.0f points): graph %.1f ms, cloud %.1f ms, ratio %.2f (goal: at most 0.6)\n",
                    m["BM_CloseFrameInTurn"].counters["points"], m["BM_CloseFrameInTurn"].counters["graph_ms"],
                    m["BM_CloseFrameInTurn"].counters["cloud_ms"],
                    m["BM_CloseFrameInTurn"].counters["cloud_ms"] / m["BM_CloseFrameInTurn"].counters["graph_ms"]);
    if (m.count("BM_FrameScaling/250000"))
    {
        std::map<std::string, double>& c = m["BM_FrameScaling/250000"].counters;
        std::printf("\nframes at the same budget, in turn: 1,000,000 vertices %.1f ms (%.0f points), 10,000,000 vertices"
                    " %.1f ms (%.0f points), ratio %.2f (goal: at most 1.5)\n",
                    c["small_ms"], c["small_points"], c["large_ms"], c["large_points"], c["large_ms"] / c["small_ms"]);
        std::printf("per vertex once the tree is released: resident growth %.1f and %.1f bytes; the cloud's own memory"
                    " and the vertices %.1f and %.1f bytes\n",
                    c["small_bytes_per_vertex"], c["large_bytes_per_vertex"], c["small_accounted"], c["large_accounted"]);
    }
    if (m.count("BM_FrameMillionPoints"))
        std::printf("\noffscreen frame of %.0f points, %dx%d: %.1f ms\n",
                    m["BM_FrameMillionPoints"].counters["points"], VIEW, VIEW, m["BM_FrameMillionPoints"].ms);
    benchmark::Shutdown();
    return 0;
}
