// Automatic layout of a large discovery: 1,000 new nodes placed around 200
// nodes the user placed (pinned), linked as a discovery finds them: each new
// node hangs on a pinned node or on a new node found before it. Three runs;
// the worst is the figure (the machine is shared: the load average is printed
// before and after). Also prints what the layout must keep: overlaps left
// (0), and how far new nodes sit from the nodes they are linked to.
// Run: build/release/bench/bench_layout [new=1000] [pinned=200]

#include "map/auto_layout.h"

#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unordered_map>

namespace {

// A map node's bounding rectangle around its position: the icon and the
// name below it.
const QRectF kNodeBounds(-60, -20, 120, 75);

void print(const char* name, double value, const char* unit)
{
    std::printf("%s: %.3f %s\n", name, value, unit);
    std::fflush(stdout);
}

void print_load(const char* name)
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (file.open(QIODevice::ReadOnly))
        std::printf("%s: %s", name, file.readLine().constData());
}

struct Scenario {
    std::vector<LayoutNode> nodes;
    std::vector<LayoutEdge> edges;
};

Scenario make_scenario(int new_count, int pinned_count)
{
    std::mt19937 random(35);
    Scenario s;
    const int columns = std::max(1, int(std::sqrt(pinned_count * 2.0)));
    for (int i = 0; i < pinned_count; ++i)
        s.nodes.push_back({quint64(i + 1), QPointF(600.0 * (i % columns), 450.0 * (i / columns)), true, kNodeBounds});
    for (int i = 0; i < new_count; ++i) {
        const quint64 id = quint64(pinned_count + i + 1);
        s.nodes.push_back({id, std::nullopt, false, kNodeBounds});
        // A third hang on a pinned node, the rest on a node found earlier.
        const quint64 parent = (i < new_count / 3 || i == 0) ? quint64(random() % quint64(pinned_count) + 1)
                                                             : quint64(random() % (id - 1) + 1);
        s.edges.push_back({parent, id});
    }
    return s;
}

}  // namespace

int main(int argc, char** argv)
{
    const int new_count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
    const int pinned_count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const Scenario s = make_scenario(new_count, pinned_count);
    print("new_nodes", new_count, "nodes");
    print("pinned_nodes", pinned_count, "nodes");
    print_load("loadavg_before");

    double worst = 0;
    AutoLayoutResult result;
    for (int run = 1; run <= 3; ++run) {
        QElapsedTimer clock;
        clock.start();
        result = auto_layout(s.nodes, s.edges);
        const double seconds = clock.nsecsElapsed() / 1e9;
        worst = std::max(worst, seconds);
        std::printf("layout_run_%d: %.3f s\n", run, seconds);
        if (!result.ok()) {
            std::fprintf(stderr, "layout failed: %s\n", qPrintable(result.error));
            return 1;
        }
    }
    print("layout_worst", worst, "s");
    print_load("loadavg_after");

    // What the layout promises, measured on the last run.
    std::unordered_map<quint64, QPointF> at;
    for (const LayoutNode& n : s.nodes) {
        if (n.pos)
            at[n.id] = *n.pos;
    }
    for (const PlacedNode& p : result.placed)
        at[p.id] = p.pos;
    int overlaps = 0;
    std::vector<QRectF> rects;
    for (const LayoutNode& n : s.nodes)
        rects.push_back(kNodeBounds.translated(at[n.id]));
    for (size_t i = 0; i < rects.size(); ++i) {
        for (size_t j = i + 1; j < rects.size(); ++j)
            overlaps += rects[i].intersects(rects[j]) ? 1 : 0;
    }
    print("overlapping_pairs", overlaps, "pairs");
    std::vector<double> lengths;
    for (const LayoutEdge& e : s.edges) {
        const QPointF d = at[e.a] - at[e.b];
        lengths.push_back(std::hypot(d.x(), d.y()));
    }
    std::sort(lengths.begin(), lengths.end());
    print("link_length_median", lengths[lengths.size() / 2], "px");
    print("link_length_p90", lengths[lengths.size() * 9 / 10], "px");
    print("link_length_max", lengths.back(), "px");
    return 0;
}
