#include "map/auto_layout.h"
#include "support/test_main.h"

#include <QTest>
#include <cmath>
#include <future>
#include <limits>
#include <random>
#include <unordered_map>

namespace {

// A map node's bounding rectangle around its position (icon and name), as
// the map draws it: not centred on the position.
const QRectF kNode(-60, -20, 120, 75);
constexpr double kGap = 20;

struct Scene {
    std::vector<LayoutNode> nodes;
    std::vector<LayoutEdge> edges;

    quint64 pinned(QPointF pos, QRectF bounds = kNode)
    {
        nodes.push_back({quint64(nodes.size() + 1), pos, true, bounds});
        return nodes.back().id;
    }
    quint64 added(std::optional<QPointF> pos = std::nullopt, QRectF bounds = kNode)
    {
        nodes.push_back({quint64(nodes.size() + 1), pos, false, bounds});
        return nodes.back().id;
    }
    void link(quint64 a, quint64 b) { edges.push_back({a, b}); }
};

// Where every node ends: pinned ones where they were, the others where the
// layout put them. Fails the test when the answer is not one place for each
// movable node, in input order.
std::unordered_map<quint64, QPointF> apply(const Scene& scene, const AutoLayoutResult& result)
{
    std::unordered_map<quint64, QPointF> at;
    size_t k = 0;
    for (const LayoutNode& node : scene.nodes) {
        if (node.pinned) {
            at[node.id] = *node.pos;
            continue;
        }
        if (k >= result.placed.size() || result.placed[k].id != node.id) {
            QTest::qFail("the layout did not place every movable node in input order", __FILE__, __LINE__);
            return {};
        }
        at[node.id] = result.placed[k++].pos;
    }
    if (k != result.placed.size())
        QTest::qFail("the layout placed a pinned or unknown node", __FILE__, __LINE__);
    return at;
}

// Pairs of nodes closer than the gap, except two pinned ones (the user may
// have put those on each other).
QStringList crowded_pairs(const Scene& scene, const std::unordered_map<quint64, QPointF>& at)
{
    QStringList pairs;
    const double half = kGap / 2 - 0.01;
    for (size_t i = 0; i < scene.nodes.size(); ++i) {
        for (size_t j = i + 1; j < scene.nodes.size(); ++j) {
            const LayoutNode& a = scene.nodes[i];
            const LayoutNode& b = scene.nodes[j];
            if (a.pinned && b.pinned)
                continue;
            const QRectF ra = a.bounds.translated(at.at(a.id)).adjusted(-half, -half, half, half);
            const QRectF rb = b.bounds.translated(at.at(b.id)).adjusted(-half, -half, half, half);
            if (ra.intersects(rb))
                pairs.append(QStringLiteral("%1/%2").arg(a.id).arg(b.id));
        }
    }
    return pairs;
}

double distance(QPointF a, QPointF b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

}  // namespace

Q_DECLARE_METATYPE(Scene)

class TestAutoLayout : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void nothing_overlaps_data();
    void nothing_overlaps();
    void new_nodes_sit_by_their_neighbours_data();
    void new_nodes_sit_by_their_neighbours();
    void unlinked_new_nodes_go_beside_the_map();
    void selection_is_laid_out_where_it_is();
    void bad_input_is_an_error_data();
    void bad_input_is_an_error();
    void layouts_from_two_threads();
};

void TestAutoLayout::nothing_overlaps_data()
{
    QTest::addColumn<Scene>("scene");

    {
        Scene s;
        const quint64 hub = s.pinned({0, 0});
        for (int i = 0; i < 40; ++i)
            s.link(hub, s.added());
        QTest::newRow("forty new nodes on one pinned node") << s;
    }
    {
        // New nodes hang on pinned nodes set closer than a node's width: no
        // room between them.
        Scene s;
        std::vector<quint64> row;
        for (int i = 0; i < 8; ++i)
            row.push_back(s.pinned({100.0 * i, 0}));
        for (int i = 0; i < 60; ++i)
            s.link(row[size_t(i) % row.size()], s.added());
        QTest::newRow("pinned nodes packed tight, some overlapping") << s;
    }
    {
        Scene s;
        for (int i = 0; i < 20; ++i)
            s.pinned({400.0 * (i % 5), 300.0 * (i / 5)});
        for (int i = 0; i < 30; ++i)
            s.added();
        QTest::newRow("no links at all") << s;
    }
    {
        Scene s;
        quint64 previous = s.added();
        for (int i = 0; i < 30; ++i) {
            const quint64 next = s.added();
            s.link(previous, next);
            if (i % 3 == 0)
                s.link(s.added(), next);
            previous = next;
        }
        QTest::newRow("empty map, only new nodes") << s;
    }
    {
        Scene s;
        const quint64 big = s.pinned({0, 0}, QRectF(-300, -200, 600, 400));
        const quint64 small = s.pinned({1000, 0}, QRectF(-5, -5, 10, 10));
        for (int i = 0; i < 10; ++i) {
            s.link(big, s.added(std::nullopt, QRectF(-150, -20, 300, 60)));
            s.link(small, s.added(std::nullopt, QRectF(0, 0, 12, 12)));
        }
        QTest::newRow("nodes of very different sizes") << s;
    }
    {
        // A pinned node bigger than the rest of the map, with a small one on
        // top of it that new nodes hang on.
        Scene s;
        s.pinned({0, 0}, QRectF(-100000, -100000, 200000, 200000));
        const quint64 small = s.pinned({50, 50});
        for (int i = 0; i < 20; ++i)
            s.link(small, s.added());
        QTest::newRow("a node larger than the map") << s;
    }
    {
        Scene s;
        s.added(QPointF(0, 0));
        s.added(QPointF(0, 0));
        s.added(QPointF(0, 0));
        s.link(1, 2);
        QTest::newRow("movable nodes on one spot") << s;
    }
    QTest::newRow("single new node") << [] {
        Scene s;
        s.added();
        return s;
    }();
    QTest::newRow("single pinned node") << [] {
        Scene s;
        s.pinned({5, 5});
        return s;
    }();
    QTest::newRow("empty") << Scene();
}

void TestAutoLayout::nothing_overlaps()
{
    QFETCH(Scene, scene);
    const AutoLayoutResult result = auto_layout(scene.nodes, scene.edges, {kGap, 0});
    QVERIFY2(result.ok(), qPrintable(result.error));
    const auto at = apply(scene, result);
    QCOMPARE(crowded_pairs(scene, at), QStringList());
}

void TestAutoLayout::new_nodes_sit_by_their_neighbours_data()
{
    QTest::addColumn<QPointF>("origin");
    QTest::newRow("near the scene's origin") << QPointF(0, 0);
    // fdp moves its whole picture to an origin of its own: a layout that
    // did not undo that would put the new nodes far from these.
    QTest::newRow("far from the scene's origin") << QPointF(250000, -90000);
}

void TestAutoLayout::new_nodes_sit_by_their_neighbours()
{
    QFETCH(QPointF, origin);
    // Four switches far apart, each with servers found behind it, one of
    // them with a second level (an access switch with its own servers).
    Scene s;
    std::vector<quint64> switches;
    for (int i = 0; i < 4; ++i)
        switches.push_back(s.pinned(origin + QPointF(3000.0 * (i % 2), 2500.0 * (i / 2))));
    std::unordered_map<quint64, quint64> parent;
    for (const quint64 sw : switches) {
        for (int k = 0; k < 6; ++k) {
            const quint64 server = s.added();
            s.link(sw, server);
            parent[server] = sw;
        }
    }
    const quint64 access = s.added();
    s.link(switches[3], access);
    parent[access] = switches[3];
    for (int k = 0; k < 4; ++k) {
        const quint64 server = s.added();
        s.link(access, server);
        parent[server] = access;
    }

    const AutoLayoutResult result = auto_layout(s.nodes, s.edges, {kGap, 0});
    QVERIFY2(result.ok(), qPrintable(result.error));
    const auto at = apply(s, result);
    QCOMPARE(crowded_pairs(s, at), QStringList());
    for (const auto& [node, up] : parent) {
        const double to_parent = distance(at.at(node), at.at(up));
        QVERIFY2(to_parent < 700, qPrintable(QStringLiteral("node %1 is %2 px from %3").arg(node).arg(to_parent).arg(up)));
        // Nearer its own switch than any other.
        const quint64 own = parent.count(up) ? parent.at(up) : up;
        for (const quint64 sw : switches) {
            if (sw != own)
                QVERIFY(distance(at.at(node), at.at(sw)) > distance(at.at(node), at.at(own)));
        }
    }
}

void TestAutoLayout::unlinked_new_nodes_go_beside_the_map()
{
    Scene s;
    for (int i = 0; i < 9; ++i)
        s.pinned({500.0 * (i % 3), 400.0 * (i / 3)});
    for (int i = 0; i < 12; ++i)
        s.added();
    const AutoLayoutResult result = auto_layout(s.nodes, s.edges, {kGap, 0});
    QVERIFY2(result.ok(), qPrintable(result.error));
    const auto at = apply(s, result);
    QCOMPARE(crowded_pairs(s, at), QStringList());
    const double map_right = 1000 + kNode.right();
    for (const PlacedNode& p : result.placed) {
        QVERIFY(p.pos.x() + kNode.left() > map_right);
        // Side by side with the map, not above or below it.
        QVERIFY(p.pos.y() > -1000 && p.pos.y() < 2000);
    }
}

void TestAutoLayout::selection_is_laid_out_where_it_is()
{
    // A selected cluster (movable, with places) far from the rest, and one
    // selected node linked to a pinned node.
    Scene s;
    const quint64 anchor = s.pinned({0, 0});
    const quint64 near_anchor = s.added(QPointF(900, 900));
    s.link(anchor, near_anchor);
    std::vector<quint64> cluster;
    QPointF centre_before;
    for (int i = 0; i < 6; ++i) {
        const QPointF pos(5000 + 10.0 * i, 5000 + 7.0 * i);  // stacked on each other
        cluster.push_back(s.added(pos));
        centre_before += pos / 6;
        if (i > 0)
            s.link(cluster[0], cluster.back());
    }
    const AutoLayoutResult result = auto_layout(s.nodes, s.edges, {kGap, 0});
    QVERIFY2(result.ok(), qPrintable(result.error));
    const auto at = apply(s, result);
    QCOMPARE(crowded_pairs(s, at), QStringList());
    QPointF centre_after;
    for (const quint64 id : cluster)
        centre_after += at.at(id) / 6;
    QVERIFY2(distance(centre_before, centre_after) < 200,
             qPrintable(QStringLiteral("cluster moved by %1 px").arg(distance(centre_before, centre_after))));
    QVERIFY(distance(at.at(near_anchor), at.at(anchor)) < 600);
}

void TestAutoLayout::bad_input_is_an_error_data()
{
    QTest::addColumn<Scene>("scene");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Scene s;
    s.nodes.push_back({1, std::nullopt, true, kNode});
    QTest::newRow("pinned without a position") << s;
    s = {};
    s.pinned({0, 0});
    s.added();
    s.nodes.back().id = 1;
    QTest::newRow("one id twice") << s;
    s = {};
    s.added(QPointF(nan, 0));
    QTest::newRow("position not a number") << s;
    s = {};
    s.pinned({0, inf});
    s.added();
    QTest::newRow("infinite position") << s;
    s = {};
    s.added(std::nullopt, QRectF(0, 0, inf, 10));
    QTest::newRow("infinite size") << s;
    s = {};
    s.added(std::nullopt, QRectF(0, 0, -5, 10));
    QTest::newRow("negative size") << s;
    s = {};
    s.pinned({1e12, 0});
    s.added();
    QTest::newRow("position past any map") << s;
}

void TestAutoLayout::bad_input_is_an_error()
{
    QFETCH(Scene, scene);
    // Links to unknown nodes and to the node itself are not errors.
    scene.link(1, 999);
    scene.link(1, 1);
    const AutoLayoutResult result = auto_layout(scene.nodes, scene.edges);
    QVERIFY(!result.ok());
    QVERIFY(result.placed.empty());
}

void TestAutoLayout::layouts_from_two_threads()
{
    // Graphviz keeps global state: two layouts at once must not meet in it.
    auto scene = [](int seed) {
        std::mt19937 random(seed);
        Scene s;
        for (int i = 0; i < 30; ++i)
            s.pinned({300.0 * (i % 6), 250.0 * (i / 6)});
        for (int i = 0; i < 150; ++i) {
            const quint64 id = s.added();
            s.link(quint64(random() % (id - 1) + 1), id);
        }
        return s;
    };
    const Scene first = scene(1);
    const Scene second = scene(2);
    auto run = [](const Scene* s) {
        std::vector<AutoLayoutResult> results;
        for (int i = 0; i < 4; ++i)
            results.push_back(auto_layout(s->nodes, s->edges, {kGap, 0}));
        return results;
    };
    auto a = std::async(std::launch::async, run, &first);
    auto b = std::async(std::launch::async, run, &second);
    const std::vector<AutoLayoutResult> ra = a.get();
    const std::vector<AutoLayoutResult> rb = b.get();
    for (const auto& [s, results] : {std::pair{&first, &ra}, std::pair{&second, &rb}}) {
        for (const AutoLayoutResult& r : *results) {
            QVERIFY2(r.ok(), qPrintable(r.error));
            const auto at = apply(*s, r);
            QCOMPARE(crowded_pairs(*s, at), QStringList());
        }
    }
}

KESTRUNE_TEST_MAIN(TestAutoLayout)
#include "test_auto_layout.moc"
