// Cull of the level-of-detail graph over a 1,000,000-vertex M-tree at three eye
// distances, beside two yardsticks from the same run: copying the same number of
// indices with memcpy, and culling a plain osg::Group tree shaped like the part
// of the graph that the close cull reaches. Then a full offscreen frame of
// 1,000,000 points (needs an X display, e.g. under xvfb-run). Prints a table of
// medians and ratios at the end.
#include "../tests/CullHarness.h"
#include "../tests/FrameHarness.h"

#include <yarlo/multiresolution/ClusterBuilder>
#include <yarlo/multiresolution/ClusterQueryGraph>

#include <osg/LOD>
#include <osg/Timer>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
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

struct Scene
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<Cluster> tree;
    osg::ref_ptr<ClusterQueryRootNode> graph;
    double buildSeconds = 0, graphSeconds = 0;
    unsigned int treeDepth = 0;
    size_t graphNodes = 0;

    Scene()
    {
        yarlo_test::makeTerrain(VERTICES, *vertices, nullptr);
        osg::ref_ptr<MTreeClusterBuilder> builder = new MTreeClusterBuilder(vertices.get(), new EuclideanDistanceMethod, 2, 0);
        const osg::NotifySeverity level = osg::getNotifyLevel();
        osg::setNotifyLevel(osg::WARN);
        osg::Timer_t t0 = osg::Timer::instance()->tick();
        tree = builder->build();
        osg::Timer_t t1 = osg::Timer::instance()->tick();
        graph = createClusterQueryGraph(tree.get());
        osg::Timer_t t2 = osg::Timer::instance()->tick();
        osg::setNotifyLevel(level);
        buildSeconds = osg::Timer::instance()->delta_s(t0, t1);
        graphSeconds = osg::Timer::instance()->delta_s(t1, t2);

        std::vector<std::pair<Cluster*, unsigned int> > pending(1, std::make_pair(tree.get(), 0u));
        while (!pending.empty())
        {
            std::pair<Cluster*, unsigned int> item = pending.back();
            pending.pop_back();
            treeDepth = std::max(treeDepth, item.second);
            for (const osg::ref_ptr<Cluster>& child : item.first->getClusterList())
                pending.push_back(std::make_pair(child.get(), item.second + 1));
        }
        std::vector<osg::Node*> nodes(1, graph.get());
        while (!nodes.empty())
        {
            osg::Node* node = nodes.back();
            nodes.pop_back();
            ++graphNodes;
            if (osg::Group* group = node->asGroup())
                for (unsigned int i = 0; i < group->getNumChildren(); ++i) nodes.push_back(group->getChild(i));
        }
    }

    /// The groups that a cull from `eye` reaches, each with the one it was reached from.
    std::vector<std::pair<osg::Node*, osg::Node*> > reached(const Eye& eye)
    {
        osg::ref_ptr<RecordingCullVisitor> recorder = new RecordingCullVisitor;
        yarlo_test::CullHarness harness(VIEW, VIEW, recorder.get());
        look(harness, eye);
        harness.cull(*graph);
        return recorder->reached;
    }

    /// Plain groups in the shape of what the cull from `eye` reaches, each with the
    /// bound of the node it stands for, so the cull makes the same tests.
    osg::ref_ptr<osg::Group> plainMirror(const Eye& eye, size_t& nodes)
    {
        const std::vector<std::pair<osg::Node*, osg::Node*> > steps = reached(eye);
        std::unordered_map<osg::Node*, osg::Group*> mirrors;
        osg::ref_ptr<osg::Group> top;
        for (const std::pair<osg::Node*, osg::Node*>& step : steps)
        {
            osg::ref_ptr<osg::Group> mirror = new osg::Group;
            mirror->setInitialBound(step.first->getBound());
            mirrors[step.first] = mirror.get();
            if (!step.second) top = mirror;
            else mirrors.at(step.second)->addChild(mirror.get());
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

void BM_CullGraph(benchmark::State& state)
{
    Scene& s = scene();
    const Eye& eye = EYES[state.range(0)];
    yarlo_test::CullHarness harness(VIEW, VIEW);
    look(harness, eye);
    harness.cull(*s.graph);  // creates the list and grows its storage once
    for (auto _ : state) harness.cull(*s.graph);
    const osg::DrawElementsUInt* list = static_cast<const osg::DrawElementsUInt*>(s.graph->getGeometry()->getPrimitiveSet(0));
    state.counters["points"] = double(list->size());
    state.counters["nodes"] = double(s.reached(eye).size());
    state.SetLabel(eye.name);
}
BENCHMARK(BM_CullGraph)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

/// The floor: copying as many indices as the close cull emits.
void BM_MemcpyCloseIndices(benchmark::State& state)
{
    Scene& s = scene();
    yarlo_test::CullHarness harness(VIEW, VIEW);
    look(harness, EYES[2]);
    harness.cull(*s.graph);
    const std::vector<unsigned int> source = yarlo_test::pointList(*s.graph->getGeometry());
    std::vector<unsigned int> target(source.size());
    for (auto _ : state)
    {
        std::memcpy(target.data(), source.data(), source.size() * sizeof(unsigned int));
        benchmark::ClobberMemory();
    }
    state.counters["points"] = double(source.size());
}
BENCHMARK(BM_MemcpyCloseIndices)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

/// The toolkit's own cost per reached node, on plain groups.
void BM_CullPlainGroupsOfCloseShape(benchmark::State& state)
{
    Scene& s = scene();
    size_t nodes = 0;
    osg::ref_ptr<osg::Group> mirror = s.plainMirror(EYES[2], nodes);
    yarlo_test::CullHarness harness(VIEW, VIEW);
    look(harness, EYES[2]);
    for (auto _ : state) harness.cull(*mirror);
    state.counters["nodes"] = double(nodes);
}
BENCHMARK(BM_CullPlainGroupsOfCloseShape)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(7)->ReportAggregatesOnly(true);

/// A whole frame offscreen with every vertex drawn (detail 0).
void BM_FrameMillionPoints(benchmark::State& state)
{
    Scene& s = scene();
    yarlo_test::FrameHarness harness(VIEW, VIEW);
    if (!harness.unavailableReason().empty())
    {
        state.SkipWithError(harness.unavailableReason().c_str());
        return;
    }
    ClusterQueryGraphSettings settings;
    settings.pixelSize = 0.0f;
    osg::ref_ptr<ClusterQueryRootNode> all = createClusterQueryGraph(s.tree.get(), 0, settings);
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
                if (run.aggregate_name != "median" || run.error_occurred) continue;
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
    std::printf("\nM-tree over %u vertices: build %.2f s, depth %u; graph of %zu nodes made in %.2f s\n",
                VERTICES, s.buildSeconds, s.treeDepth, s.graphNodes, s.graphSeconds);
    std::map<std::string, MedianReporter::Figure>& m = reporter.medians;
    std::printf("%-10s %12s %12s %12s %14s\n", "eye", "cull ms", "points", "nodes", "ns per point");
    for (int i = 0; i < 3; ++i)
    {
        const std::string key = "BM_CullGraph/" + std::to_string(i);
        if (!m.count(key)) continue;
        const double points = m[key].counters["points"];
        std::printf("%-10s %12.3f %12.0f %12.0f %14.2f\n", EYES[i].name, m[key].ms, points, m[key].counters["nodes"],
                    points > 0 ? m[key].ms * 1e6 / points : 0.0);
    }
    if (m.count("BM_CullGraph/2") && m.count("BM_MemcpyCloseIndices") && m.count("BM_CullPlainGroupsOfCloseShape"))
    {
        const double close = m["BM_CullGraph/2"].ms, copy = m["BM_MemcpyCloseIndices"].ms;
        const double plain = m["BM_CullPlainGroupsOfCloseShape"].ms;
        const double nodes = m["BM_CullPlainGroupsOfCloseShape"].counters["nodes"];
        std::printf("close: memcpy of the same indices %.3f ms; plain groups of the same shape (%.0f nodes) %.3f ms\n",
                    copy, nodes, plain);
        std::printf("close cull / (5 x memcpy + plain groups) = %.2f (goal: at most 1)\n", close / (5.0 * copy + plain));
        std::printf("close cull beyond the plain groups, per point, over memcpy per point = %.2f\n",
                    (close - plain) / copy);
    }
    if (m.count("BM_FrameMillionPoints"))
        std::printf("offscreen frame of %.0f points, %dx%d: %.1f ms\n",
                    m["BM_FrameMillionPoints"].counters["points"], VIEW, VIEW, m["BM_FrameMillionPoints"].ms);
    benchmark::Shutdown();
    return 0;
}
