// Profile load/save cost, start-up time of the main window, selection and
// bulk deletion on large maps, and links between nodes (real scene and node
// list, offscreen).
// Run: build/release/bench/bench_workspace [links|hub]
#include "app/failure_hook.h"
#include "app/prompts.h"
#include "app/settings_scopes.h"
#include "bench_support.h"
#include "map/computer_node.h"
#include "map/link_store.h"
#include "map/node_link.h"
#include "map/profile_store.h"
#include "monitor/ping_coordinator.h"
#include "monitor/ping_worker.h"
#include "workspace/map_view.h"
#include "workspace/network_map_app.h"
#include "workspace/node_list_panel.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGraphicsScene>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUndoStack>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <sys/resource.h>
#include <vector>

using bench::thread_cpu_ms;
using bench::median;
using bench::peak_rss_kb;

namespace {
// Builds an in-memory profile of `count` nodes laid out 100 to a row, names and addresses taken
// from the index, and returns its saved bytes; `groups` sets how many distinct groups the nodes
// cycle through, so passing `count` gives every node a group of its own.
QByteArray generate_profile(int count, int groups = 20)
{
    ProfileDocument doc;
    doc.nodes.reserve(count);
    for (int i = 0; i < count; ++i) {
        doc.nodes.push_back({QStringLiteral("node-%1").arg(i), QStringLiteral("127.%1.%2.%3").arg(i / 65536).arg(i / 256 % 256).arg(i % 256),
                             QStringLiteral("Группа %1").arg(i % groups), QStringLiteral("PC"), i % 2 == 0, 10, 3,
                             (i % 100) * 57.3, (i / 100) * 61.7});
    }
    return saved_profile_data(doc);
}

// Puts profile bytes where the window looks for them, `<base>/profiles/<name>/.data`, creating the
// folder first; scan_profiles then lists it under `name`.
void write_profile(const QString& base, const QString& name, const QByteArray& data)
{
    const QString dir = base + QStringLiteral("/profiles/") + name;
    QDir().mkpath(dir);
    QFile f(dir + QStringLiteral("/.data"));
    f.open(QIODevice::WriteOnly);
    f.write(data);
}

// Nanoseconds turned into fractional milliseconds, so sub-millisecond steps still show.
double elapsed_ms(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e6; }

// `.links` for generate_profile(count) (100 nodes a row): node 0 joined to
// nodes 1..hub_links, the rest random distinct pairs of nearby nodes (at most
// three rows and columns apart, as a network map joins neighbours), `total`
// links in all, every tenth labelled.
QByteArray generate_links(int count, int total, int hub_links)
{
    // Names and addresses from the same formulas as generate_profile, so the indices in each link
    // resolve to the nodes of a profile generated with the same `count`.
    std::vector<std::pair<QString, QString>> keys;
    for (int i = 0; i < count; ++i)
        keys.emplace_back(QStringLiteral("node-%1").arg(i),
                          QStringLiteral("127.%1.%2.%3").arg(i / 65536).arg(i / 256 % 256).arg(i % 256));
    std::vector<IndexedLink> links;
    std::set<std::pair<int, int>> taken;
    // Hub links come first and are recorded in `taken` as (smaller, larger) pairs, so the random
    // pass below never repeats one in either direction.
    for (int i = 1; i <= hub_links; ++i) {
        links.push_back({0, i, QString()});
        taken.insert({0, i});
    }
    // Fixed seed: every run gets the same links, so figures compare across runs; `pick` starts at
    // 1, so random links never touch the hub.
    std::mt19937 random(26);
    std::uniform_int_distribution<int> pick(1, count - 1), step(-3, 3);
    while (int(links.size()) < total) {
        const int a = pick(random);
        // Neighbour found on the 100-wide grid, e.g. a = 250 (column 50, row 2) with steps +3 and
        // −1 gives column 53, row 1, b = 153.
        const int column = a % 100 + step(random), row = a / 100 + step(random);
        const int b = row * 100 + column;
        // A column outside 0..99 would wrap into the next row, so it is rejected, as are the hub,
        // indices past the last node and self-links; when `total` equals `hub_links` this loop
        // never runs.
        if (column < 0 || column >= 100 || b <= 0 || b >= count || b == a)
            continue;
        if (!taken.insert({std::min(a, b), std::max(a, b)}).second)
            continue;
        // Labelled by position in the list, so the links added when the list holds 10, 20, 30…
        // entries carry the label.
        links.push_back({a, b, links.size() % 10 == 0 ? QStringLiteral("1 Гбит/с") : QString()});
    }
    return saved_links_data(links_document(links, keys));
}

// Walks every scene item and counts those link_cast accepts, so the cost grows with nodes plus
// links; it is used for checks outside the timed parts.
qsizetype count_links(const NetworkMapApp& window)
{
    qsizetype n = 0;
    for (QGraphicsItem* item : window.scene->items())
        n += link_cast(item) != nullptr;
    return n;
}

// Collects one wall-clock and one thread-CPU figure per measured call; print reports the median of
// each, or the maximum when `stat` is "max".
struct Timing {
    std::vector<double> wall, cpu;
    template <class F>
    void measure(F&& f)
    {
        QElapsedTimer t;
        t.start();
        // CPU of this thread only, so work done on other threads during `f` is not counted here.
        const double c = thread_cpu_ms();
        f();
        cpu.push_back(thread_cpu_ms() - c);
        wall.push_back(elapsed_ms(t));
    }
    void print(const char* name, const char* stat = "median") const
    {
        if (std::string(stat) == "max") {
            std::printf("%s_max: %.2f ms\n", name, *std::max_element(wall.begin(), wall.end()));
            std::printf("%s_max_cpu: %.2f ms\n", name, *std::max_element(cpu.begin(), cpu.end()));
        } else {
            std::printf("%s: %.2f ms\n", name, median(wall));
            std::printf("%s_cpu: %.2f ms\n", name, median(cpu));
        }
    }
};

// 10,000 nodes with 15,000 links against the same map without links: load
// and save, a drag of a node with 200 links (the mouse move itself, then with
// the scene's index update and repaint that follow it), and one tick of
// 1,000 status changes.
void link_figures(int count, int total, int hub_links)
{
    // Three profiles: "links" and "plain" share the same node bytes and differ only by the
    // `.links` file, so their difference is the cost of the links; "empty" gives a cheap profile
    // to switch away to.
    QTemporaryDir base;
    const QByteArray data = generate_profile(count);
    write_profile(base.path(), QStringLiteral("links"), data);
    write_profile(base.path(), QStringLiteral("plain"), data);
    write_profile(base.path(), QStringLiteral("empty"), new_profile_data());
    {
        QFile f(base.filePath(QStringLiteral("profiles/links/.links")));
        f.open(QIODevice::WriteOnly);
        f.write(generate_links(count, total, hub_links));
    }
    NetworkMapApp window(base.path());
    // Workers are deleted instead of run, so no ping result arrives on its own and the timings
    // cover the map alone.
    window.ping_coordinator->submit = [](PingWorker* worker) { delete worker; };
    window.resize(1366, 768);
    window.show();
    window.scan_profiles();
    auto select = [&](const char* name) {
        window.profile_selector->setCurrentIndex(window.profile_selector->findText(QString::fromLatin1(name)));
    };
    // The drags leave unsaved moves: dropped when the next profile loads.
    set_prompt_responder([](const Prompt&) { return QVariant(int(QMessageBox::No)); });

    // One tick: the first 1,000 tracked nodes answer, every tick flipping green/red.
    int tick_round = 0;
    // Nodes are chosen outside the measured part; only the 1,000 status updates are timed.
    // `tick_round` is shared across both profiles, so each call passes the opposite result to the
    // one before.
    auto tick = [&](Timing& timing) {
        QList<ComputerNode*> chosen;
        for (ComputerNode* node : window.nodes())
            if (node->track && chosen.size() < 1000)
                chosen << node;
        const bool answer = tick_round++ % 2 == 0;
        timing.measure([&] {
            for (ComputerNode* node : chosen)
                node->on_ping_result(node, answer ? 3 : 0, 3, false);
        });
    };

    // Drags node 0 by 4 pixels a move, 60 moves, gripped left of its centre
    // where no neighbour overlaps it.
    auto drag = [&](Timing& move, Timing& move_paint) {
        // Node 0 starts at the origin, which is what the final position check relies on; each move
        // shifts the mouse by (4, 2) viewport pixels, 240 by 120 after 60 moves.
        ComputerNode* hub = window.nodes().first();
        MapView* view = window.view;
        view->centerOn(hub);
        QCoreApplication::processEvents();
        QWidget* vp = view->viewport();
        QPoint at = view->mapFromScene(hub->pos() + QPointF(-12, 0));
        auto send = [&](QEvent::Type type, Qt::MouseButtons buttons) {
            QMouseEvent event(type, at, vp->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(vp, &event);
        };
        // The press is delivered and its events processed before any move, so the first timed move
        // already drags.
        send(QEvent::MouseButtonPress, Qt::LeftButton);
        QCoreApplication::processEvents();
        for (int i = 0; i < 60; ++i) {
            at += QPoint(4, 2);
            move.measure([&] { send(QEvent::MouseMove, Qt::LeftButton); });
            move_paint.measure([&] { QCoreApplication::processEvents(); });
            // The move's own cost is added in, so `move_paint` holds the whole move from event to
            // repaint.
            move_paint.wall.back() += move.wall.back();
            move_paint.cpu.back() += move.cpu.back();
        }
        send(QEvent::MouseButtonRelease, Qt::NoButton);
        if (hub->pos() == QPointF(0, 0))
            std::fprintf(stderr, "the drag did not move the node\n");
    };

    Timing load_links, load_plain, save_links, save_plain, tick_links, tick_plain, move, move_paint, move_plain,
        move_paint_plain, leave_plain, leave_links;
    // Each load is measured from "empty", since picking the profile already shown would not reload
    // it; each save follows its load, so the switch away afterwards finds nothing unsaved.
    for (int round = 0; round < 3; ++round) {
        select("empty");
        QCoreApplication::processEvents();
        load_plain.measure([&] { select("plain"); });
        QCoreApplication::processEvents();
        save_plain.measure([&] { window.save_profile(true); });
        for (int i = 0; i < 5; ++i)
            tick(tick_plain);

        // Unchanged since the save: the switch checks and asks nothing.
        leave_plain.measure([&] { select("empty"); });
        QCoreApplication::processEvents();
        load_links.measure([&] { select("links"); });
        QCoreApplication::processEvents();
        // A short count or a hub without all its links would make the link figures meaningless, so
        // it is reported.
        if (count_links(window) != total || window.nodes().first()->links().size() != hub_links)
            std::fprintf(stderr, "loaded %lld links of %d\n", static_cast<long long>(count_links(window)), total);
        save_links.measure([&] { window.save_profile(true); });
        for (int i = 0; i < 5; ++i)
            tick(tick_links);
        leave_links.measure([&] { select("empty"); });
        QCoreApplication::processEvents();
        // The switch to "empty" above removed the links profile; it is loaded again for the drag,
        // untimed.
        select("links");
        QCoreApplication::processEvents();

        drag(move, move_paint);
        // Loading "plain" drops the drag's unsaved moves through the No responder, and the next
        // round's "empty" drops those of the plain drag.
        select("plain");
        QCoreApplication::processEvents();
        drag(move_plain, move_paint_plain);
    }
    const std::string links = QStringLiteral("%1_nodes_%2_links").arg(count).arg(total).toStdString();
    const std::string plain = QStringLiteral("%1_nodes_no_links").arg(count).toStdString();
    load_links.print(("load_profile_" + links).c_str());
    load_plain.print(("load_profile_" + plain).c_str());
    save_links.print(("save_profile_" + links).c_str());
    save_plain.print(("save_profile_" + plain).c_str());
    const std::string dragged = QStringLiteral("drag_node_%1_links_per_move").arg(hub_links).toStdString();
    move.print(dragged.c_str());
    move.print(dragged.c_str(), "max");
    move_paint.print((dragged + "_with_repaint").c_str());
    move_paint.print((dragged + "_with_repaint").c_str(), "max");
    move_paint_plain.print("drag_node_no_links_per_move_with_repaint");
    tick_links.print(("tick_1000_status_changes_" + links).c_str());
    tick_plain.print(("tick_1000_status_changes_" + plain).c_str());
    leave_links.print(("switch_to_empty_profile_from_unchanged_" + links).c_str());
    leave_plain.print(("switch_to_empty_profile_from_unchanged_" + plain).c_str());
    set_prompt_responder({});
}

// Deleting one node joined to `hub_links` others (one undo step taking every
// link off both ends), then deleting all those others at once, picked in name
// order as the list shows them (so the hub loses its links in an order of
// their own), each undone again.
void hub_figures(int hub_links)
{
    // `hub_links + 1` nodes with `total` equal to `hub_links`, so every link starts at the hub and
    // the random pass adds none.
    QTemporaryDir base;
    write_profile(base.path(), QStringLiteral("hub"), generate_profile(hub_links + 1));
    {
        QFile f(base.filePath(QStringLiteral("profiles/hub/.links")));
        f.open(QIODevice::WriteOnly);
        f.write(generate_links(hub_links + 1, hub_links, hub_links));
    }
    NetworkMapApp window(base.path());
    window.ping_coordinator->submit = [](PingWorker* worker) { delete worker; };
    window.scan_profiles();
    window.profile_selector->setCurrentIndex(window.profile_selector->findText(QStringLiteral("hub")));
    QCoreApplication::processEvents();  // the scene's index is built, as between two user actions
    // Yes answers the deletion confirmations so mass_delete_nodes goes ahead without a dialog.
    set_prompt_responder([](const Prompt&) { return QVariant(int(QMessageBox::Yes)); });
    Timing hub_removal, hub_restore, leaves_removal, leaves_restore;
    for (int round = 0; round < 3; ++round) {
        // Fetched again each round, after the previous round's undos have brought the map back.
        ComputerNode* hub = window.nodes().first();
        if (hub->links().size() != hub_links)
            std::fprintf(stderr, "the hub has %lld links of %d\n", static_cast<long long>(hub->links().size()), hub_links);
        // Deleting the hub must take all its links with it, checked right after.
        hub_removal.measure([&] { window.mass_delete_nodes({hub}); });
        if (count_links(window) != 0)
            std::fprintf(stderr, "deleting the hub left %lld links\n", static_cast<long long>(count_links(window)));
        QCoreApplication::processEvents();
        hub_restore.measure([&] { window.undo_stack->undo(); });
        QCoreApplication::processEvents();

        // Name order is text order, so node-10 and node-100 come before node-2, not index order.
        QList<ComputerNode*> leaves = window.nodes().mid(1);
        std::sort(leaves.begin(), leaves.end(), [](const ComputerNode* a, const ComputerNode* b) { return a->name < b->name; });
        leaves_removal.measure([&] { window.mass_delete_nodes(leaves); });
        if (!hub->links().isEmpty())
            std::fprintf(stderr, "the hub kept %lld links\n", static_cast<long long>(hub->links().size()));
        QCoreApplication::processEvents();
        // Undo of the leaves' deletion returns the map to its starting state, so the next round
        // finds the hub with all its links again.
        leaves_restore.measure([&] { window.undo_stack->undo(); });
        QCoreApplication::processEvents();
    }
    set_prompt_responder({});
    const std::string hub_name = QStringLiteral("delete_hub_node_%1_links").arg(hub_links).toStdString();
    const std::string leaves_name = QStringLiteral("delete_%1_nodes_linked_to_one_hub").arg(hub_links).toStdString();
    hub_removal.print(hub_name.c_str());
    hub_restore.print(("undo_" + hub_name).c_str());
    leaves_removal.print(leaves_name.c_str());
    leaves_restore.print(("undo_" + leaves_name).c_str());
}
// A node's own link list alone (no scene): `count` links taken off one hub
// in the order of the neighbours' names, as a list selection gives them.
void link_list_figures(int count)
{
    // Nodes and links built directly, with no scene or window, so only the node's own link
    // bookkeeping is timed.
    ComputerNode hub(0, 0, QStringLiteral("hub"), QStringLiteral("127.0.0.1"), QString(), QStringLiteral("PC"), false, 10, 3);
    std::vector<std::unique_ptr<ComputerNode>> leaves;
    std::vector<std::unique_ptr<NodeLink>> links;
    for (int i = 0; i < count; ++i) {
        leaves.push_back(std::make_unique<ComputerNode>(0, 0, QStringLiteral("node-%1").arg(i + 1), QStringLiteral("127.0.0.2"),
                                                        QString(), QStringLiteral("PC"), false, 10, 3));
        // `links` is declared after `leaves` and `hub`, so the links are destroyed before the
        // nodes they join.
        links.push_back(std::make_unique<NodeLink>(&hub, leaves.back().get()));
    }
    std::vector<NodeLink*> by_name;
    for (const auto& link : links)
        by_name.push_back(link.get());
    // Sorted by the far end's name, node-1, node-10, node-100, node-1000, node-10000, node-10001…,
    // which differs from the order the links were added in.
    std::sort(by_name.begin(), by_name.end(),
              [](const NodeLink* a, const NodeLink* b) { return a->end_b()->name < b->end_b()->name; });
    Timing removal;
    // Every round adds all links back first, untimed; only the removal in name order is measured.
    for (int round = 0; round < 3; ++round) {
        for (const auto& link : links)
            hub.add_link(link.get());
        removal.measure([&] {
            for (NodeLink* link : by_name)
                hub.remove_link(link);
        });
        if (!hub.links().isEmpty())
            std::fprintf(stderr, "the hub kept %lld links\n", static_cast<long long>(hub.links().size()));
    }
    removal.print(QStringLiteral("take_%1_links_off_one_node_in_name_order").arg(count).toStdString().c_str());
}

// Select all, a rubber band over a quarter of the map, deleting every
// selected node, and a load where every node has a group of its own.
void large_map_figures(int count)
{
    QTemporaryDir base;
    write_profile(base.path(), QStringLiteral("big"), generate_profile(count));
    // `groups` equal to `count` gives 10,000 distinct groups, the most the generator can produce.
    write_profile(base.path(), QStringLiteral("groups"), generate_profile(count, count));
    write_profile(base.path(), QStringLiteral("empty"), new_profile_data());
    NetworkMapApp window(base.path());
    window.ping_coordinator->submit = [](PingWorker* worker) { delete worker; };
    window.show();
    window.scan_profiles();
    auto select = [&](const char* name) {
        window.profile_selector->setCurrentIndex(window.profile_selector->findText(QString::fromLatin1(name)));
        // Here the helper processes events after the switch, so the grouped load is timed with its
        // follow-up work, unlike the loads in link_figures.
        QCoreApplication::processEvents();
    };
    // Deletions are confirmed; edits are dropped when the next profile loads.
    set_prompt_responder([](const Prompt& p) {
        return QVariant(int(p.title == QStringLiteral("Смена профиля") ? QMessageBox::No : QMessageBox::Yes));
    });

    std::vector<double> select_all, band, removal, grouped_load, select_all_cpu, band_cpu, removal_cpu, grouped_load_cpu,
        restore, restore_cpu, search;
    int band_selected = 0;
    for (int round = 0; round < 3; ++round) {
        select("empty");
        QElapsedTimer t;
        t.start();
        double cpu = thread_cpu_ms();
        select("groups");
        grouped_load.push_back(elapsed_ms(t));
        grouped_load_cpu.push_back(thread_cpu_ms() - cpu);

        select("big");
        t.restart();
        cpu = thread_cpu_ms();
        window.btn_select_all->click();
        select_all.push_back(elapsed_ms(t));
        select_all_cpu.push_back(thread_cpu_ms() - cpu);

        // Selection cleared first so the rubber band starts from nothing; the area is the top-left
        // quarter of the items' bounding box, about a quarter of the 100 by 100 grid.
        window.scene->clearSelection();
        QPainterPath quarter;
        const QRectF all = window.scene->itemsBoundingRect();
        quarter.addRect(QRectF(all.topLeft(), all.size() / 2));
        t.restart();
        cpu = thread_cpu_ms();
        window.scene->setSelectionArea(quarter);
        band.push_back(elapsed_ms(t));
        band_cpu.push_back(thread_cpu_ms() - cpu);
        // Read from the sidebar, so it shows whether the scene selection reached the list; only
        // the last round's count is printed.
        band_selected = window.sidebar->selectedItems().size();

        window.btn_select_all->click();
        const QList<ComputerNode*> chosen = window.node_list->selected_nodes();
        t.restart();
        cpu = thread_cpu_ms();
        // The deletion is timed together with the events it queues, so deferred scene and list
        // updates are included.
        window.mass_delete_nodes(chosen);
        QCoreApplication::processEvents();
        removal.push_back(elapsed_ms(t));
        removal_cpu.push_back(thread_cpu_ms() - cpu);
        if (!window.nodes().isEmpty() || window.sidebar->count() != 0)
            std::fprintf(stderr, "bulk delete left %lld nodes\n", static_cast<long long>(window.nodes().size()));

        // The search field, one keystroke at a time, on the full map.
        select("empty");
        select("big");
        QString typed;
        // Seven keystrokes, each a setText on the search field, timed one by one; the slowest is
        // reported.
        for (const QChar c : QStringLiteral("node-12")) {
            typed += c;
            t.restart();
            window.node_list->search_edit->setText(typed);
            search.push_back(elapsed_ms(t));
        }
        window.node_list->search_edit->clear();

        // All nodes deleted again, untimed, so the undo below has the whole map to bring back.
        window.btn_select_all->click();
        window.mass_delete_nodes(window.node_list->selected_nodes());
        t.restart();
        cpu = thread_cpu_ms();
        window.undo_stack->undo();
        QCoreApplication::processEvents();
        restore.push_back(elapsed_ms(t));
        restore_cpu.push_back(thread_cpu_ms() - cpu);
        // `chosen` holds every node of the map, so its size is the count the undo must restore.
        if (window.nodes().size() != chosen.size() || window.sidebar->count() != chosen.size())
            std::fprintf(stderr, "undo brought back %lld nodes\n", static_cast<long long>(window.nodes().size()));
    }
    set_prompt_responder({});
    std::printf("select_all_%d_nodes: %.1f ms\n", count, median(select_all));
    std::printf("select_all_%d_nodes_cpu: %.1f ms\n", count, median(select_all_cpu));
    std::printf("rubber_band_quarter_%d_nodes: %.1f ms\n", count, median(band));
    std::printf("rubber_band_quarter_%d_nodes_cpu: %.1f ms\n", count, median(band_cpu));
    std::printf("rubber_band_quarter_%d_nodes_selected: %d nodes\n", count, band_selected);
    std::printf("delete_%d_selected_nodes: %.1f ms\n", count, median(removal));
    std::printf("delete_%d_selected_nodes_cpu: %.1f ms\n", count, median(removal_cpu));
    std::printf("search_keystroke_%d_nodes_max: %.1f ms\n", count, *std::max_element(search.begin(), search.end()));
    std::printf("undo_delete_%d_nodes: %.1f ms\n", count, median(restore));
    std::printf("undo_delete_%d_nodes_cpu: %.1f ms\n", count, median(restore_cpu));
    std::printf("load_profile_%d_nodes_%d_groups: %.1f ms\n", count, count, median(grouped_load));
    std::printf("load_profile_%d_nodes_%d_groups_cpu: %.1f ms\n", count, count, median(grouped_load_cpu));
}
}  // namespace

int main(int argc, char** argv)
{
    // Offscreen by default, but a platform given in the environment is kept.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QTemporaryDir home;
    // Settings go to a fresh temporary folder that lives until main returns, so the setting
    // written below stays out of the user's configuration.
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    install_failure_hook();
    KestruneApplication app(argc, argv);
    // The map's own figures: the built-in prober would check every node in
    // the background; the system ping's path goes to the stubs below.
    open_settings_scope(QStringLiteral("AppConfig"))->setValue(QStringLiteral("ping_method"), QStringLiteral("ping"));
    // "bench_workspace links": the link figures alone.
    if (QCoreApplication::arguments().contains(QStringLiteral("links"))) {
        link_figures(10000, 15000, 200);
        link_list_figures(20000);
        hub_figures(20000);
        return 0;
    }
    // "bench_workspace hub": the deletion of a hub alone.
    if (QCoreApplication::arguments().contains(QStringLiteral("hub"))) {
        link_list_figures(20000);
        hub_figures(20000);
        return 0;
    }

    {
        // An empty profile folder, so start-up is timed from construction until the first events
        // after show, without any map loading.
        QTemporaryDir base;
        QElapsedTimer t;
        t.start();
        NetworkMapApp window(base.path());
        window.show();
        QCoreApplication::processEvents();
        std::printf("startup_to_window_shown: %.1f ms\n", t.nsecsElapsed() / 1e6);
    }

    for (const int count : {1000, 10000}) {
        QTemporaryDir base;
        NetworkMapApp window(base.path());
        window.ping_coordinator->submit = [](PingWorker* worker) { delete worker; };  // measure the map, not ping
        window.show();
        // The profiles are written after the window exists and found through scan_profiles, so the
        // start-up figure above stays apart.
        const QString dir = base.filePath(QStringLiteral("profiles/big"));
        QDir().mkpath(dir);
        QFile f(dir + QStringLiteral("/.data"));
        f.open(QIODevice::WriteOnly);
        f.write(generate_profile(count));
        f.close();
        QDir().mkpath(base.filePath(QStringLiteral("profiles/empty")));
        QFile e(base.filePath(QStringLiteral("profiles/empty/.data")));
        e.open(QIODevice::WriteOnly);
        e.write(new_profile_data());
        e.close();
        window.scan_profiles();
        const int big = window.profile_selector->findText(QStringLiteral("big"));
        const int empty = window.profile_selector->findText(QStringLiteral("empty"));

        std::vector<double> loads, saves, load_cpu, save_cpu;
        // Five rounds, each from "empty" so "big" really reloads; the load time excludes the
        // events processed after it, and the save follows the load.
        for (int round = 0; round < 5; ++round) {
            window.profile_selector->setCurrentIndex(empty);
            QCoreApplication::processEvents();
            QElapsedTimer t;
            t.start();
            const double cpu = thread_cpu_ms();
            window.profile_selector->setCurrentIndex(big);
            loads.push_back(t.nsecsElapsed() / 1e6);
            load_cpu.push_back(thread_cpu_ms() - cpu);
            QCoreApplication::processEvents();
            t.restart();
            const double cpu_before_save = thread_cpu_ms();
            window.save_profile(true);
            saves.push_back(t.nsecsElapsed() / 1e6);
            save_cpu.push_back(thread_cpu_ms() - cpu_before_save);
        }
        std::printf("load_profile_%d_nodes: %.1f ms\n", count, median(loads));
        std::printf("load_profile_%d_nodes_cpu: %.1f ms\n", count, median(load_cpu));
        std::printf("save_profile_%d_nodes: %.1f ms\n", count, median(saves));
        std::printf("save_profile_%d_nodes_cpu: %.1f ms\n", count, median(save_cpu));
        std::printf("peak_rss_after_%d_nodes: %.1f MiB\n", count, peak_rss_kb() / 1024.0);
    }
    // The full run ends with the large-map, link, link-list and hub figures, the same ones the
    // "links" argument runs alone.
    large_map_figures(10000);
    link_figures(10000, 15000, 200);
    link_list_figures(20000);
    hub_figures(20000);
    return 0;
}
