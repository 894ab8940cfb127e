// Profile load/save cost, start-up time of the main window, selection and
// bulk deletion on large maps, and links between nodes (real scene and node
// list, offscreen).
// Run: build/release/bench/bench_workspace [links]
#include "app/failure_hook.h"
#include "app/prompts.h"
#include "app/settings_scopes.h"
#include "monitor/ping_coordinator.h"
#include "monitor/ping_worker.h"
#include "workspace/computer_node.h"
#include "workspace/link_store.h"
#include "workspace/map_view.h"
#include "workspace/network_map_app.h"
#include "workspace/node_link.h"
#include "workspace/node_list_panel.h"
#include "workspace/profile_store.h"
#include "bench_support.h"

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
#include <random>
#include <set>
#include <sys/resource.h>
#include <vector>

using bench::thread_cpu_ms;
using bench::median;
using bench::peak_rss_kb;

namespace {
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

void write_profile(const QString& base, const QString& name, const QByteArray& data)
{
    const QString dir = base + QStringLiteral("/profiles/") + name;
    QDir().mkpath(dir);
    QFile f(dir + QStringLiteral("/.data"));
    f.open(QIODevice::WriteOnly);
    f.write(data);
}

double elapsed_ms(const QElapsedTimer& t) { return t.nsecsElapsed() / 1e6; }

// `.links` for generate_profile(count): node 0 joined to nodes 1..hub_links,
// the rest random distinct pairs, `total` links in all, every tenth labelled.
QByteArray generate_links(int count, int total, int hub_links)
{
    std::vector<std::pair<QString, QString>> keys;
    for (int i = 0; i < count; ++i)
        keys.emplace_back(QStringLiteral("node-%1").arg(i),
                          QStringLiteral("127.%1.%2.%3").arg(i / 65536).arg(i / 256 % 256).arg(i % 256));
    std::vector<IndexedLink> links;
    std::set<std::pair<int, int>> taken;
    for (int i = 1; i <= hub_links; ++i) {
        links.push_back({0, i, QString()});
        taken.insert({0, i});
    }
    std::mt19937 random(26);
    std::uniform_int_distribution<int> pick(1, count - 1);
    while (int(links.size()) < total) {
        int a = pick(random), b = pick(random);
        if (a > b)
            std::swap(a, b);
        if (a == b || !taken.insert({a, b}).second)
            continue;
        links.push_back({a, b, links.size() % 10 == 0 ? QStringLiteral("1 Гбит/с") : QString()});
    }
    return saved_links_data(links_document(links, keys));
}

qsizetype count_links(const NetworkMapApp& window)
{
    qsizetype n = 0;
    for (QGraphicsItem* item : window.scene->items())
        n += link_cast(item) != nullptr;
    return n;
}

// 10,000 nodes with 15,000 links: load and save, a drag of a node with 200
// links (per mouse move, the scene's index update and repaint included), and
// one tick of 1,000 status changes with and without links to recolour.
void link_figures(int count, int total, int hub_links)
{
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
    window.ping_coordinator->submit = [](PingWorker* worker) { delete worker; };
    window.resize(1366, 768);
    window.show();
    window.scan_profiles();
    auto select = [&](const char* name) {
        window.profile_selector->setCurrentIndex(window.profile_selector->findText(QString::fromLatin1(name)));
    };

    // One tick: the first 1,000 tracked nodes answer, every round flipping green/red.
    int tick_round = 0;
    auto tick = [&] {
        const QList<ComputerNode*> all = window.nodes();
        const bool answer = tick_round++ % 2 == 0;
        QElapsedTimer t;
        t.start();
        int changed = 0;
        for (ComputerNode* node : all) {
            if (!node->track)
                continue;
            node->on_ping_result(node, answer ? 3 : 0, 3, false);
            if (++changed == 1000)
                break;
        }
        return elapsed_ms(t);
    };

    std::vector<double> loads, saves, ticks_links, ticks_plain, moves;
    double moves_max = 0;
    for (int round = 0; round < 3; ++round) {
        select("empty");
        QCoreApplication::processEvents();
        select("plain");
        QCoreApplication::processEvents();
        for (int i = 0; i < 5; ++i)
            ticks_plain.push_back(tick());

        select("empty");
        QCoreApplication::processEvents();
        QElapsedTimer t;
        t.start();
        select("links");
        loads.push_back(elapsed_ms(t));
        QCoreApplication::processEvents();
        if (count_links(window) != total)
            std::fprintf(stderr, "loaded %lld links of %d\n", static_cast<long long>(count_links(window)), total);
        t.restart();
        window.save_profile(true);
        saves.push_back(elapsed_ms(t));
        for (int i = 0; i < 5; ++i)
            ticks_links.push_back(tick());

        // Drag node 0 (hub_links links) by 4 pixels a move, 60 moves.
        ComputerNode* hub = window.nodes().first();
        MapView* view = window.view;
        view->centerOn(hub);
        QCoreApplication::processEvents();
        QWidget* vp = view->viewport();
        QPoint at = view->mapFromScene(hub->pos());
        auto send = [&](QEvent::Type type, Qt::MouseButtons buttons) {
            QMouseEvent event(type, at, vp->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(vp, &event);
        };
        send(QEvent::MouseButtonPress, Qt::LeftButton);
        QCoreApplication::processEvents();
        for (int i = 0; i < 60; ++i) {
            at += QPoint(4, 2);
            t.restart();
            send(QEvent::MouseMove, Qt::LeftButton);
            QCoreApplication::processEvents();  // index update and repaint of what moved
            const double ms = elapsed_ms(t);
            moves.push_back(ms);
            moves_max = std::max(moves_max, ms);
        }
        send(QEvent::MouseButtonRelease, Qt::NoButton);
        if (hub->pos() == QPointF(0, 0))
            std::fprintf(stderr, "the drag did not move the node\n");
    }
    std::printf("load_profile_%d_nodes_%d_links: %.1f ms\n", count, total, median(loads));
    std::printf("save_profile_%d_nodes_%d_links: %.1f ms\n", count, total, median(saves));
    std::printf("drag_node_%d_links_per_move_median: %.2f ms\n", hub_links, median(moves));
    std::printf("drag_node_%d_links_per_move_max: %.2f ms\n", hub_links, moves_max);
    std::printf("tick_1000_status_changes_%d_links: %.2f ms\n", total, median(ticks_links));
    std::printf("tick_1000_status_changes_no_links: %.2f ms\n", median(ticks_plain));
}

// Select all, a rubber band over a quarter of the map, deleting every
// selected node, and a load where every node has a group of its own.
void large_map_figures(int count)
{
    QTemporaryDir base;
    write_profile(base.path(), QStringLiteral("big"), generate_profile(count));
    write_profile(base.path(), QStringLiteral("groups"), generate_profile(count, count));
    write_profile(base.path(), QStringLiteral("empty"), new_profile_data());
    NetworkMapApp window(base.path());
    window.ping_coordinator->submit = [](PingWorker* worker) { delete worker; };
    window.show();
    window.scan_profiles();
    auto select = [&](const char* name) {
        window.profile_selector->setCurrentIndex(window.profile_selector->findText(QString::fromLatin1(name)));
        QCoreApplication::processEvents();
    };
    set_prompt_responder([](const Prompt&) { return QVariant(int(QMessageBox::Yes)); });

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

        window.scene->clearSelection();
        QPainterPath quarter;
        const QRectF all = window.scene->itemsBoundingRect();
        quarter.addRect(QRectF(all.topLeft(), all.size() / 2));
        t.restart();
        cpu = thread_cpu_ms();
        window.scene->setSelectionArea(quarter);
        band.push_back(elapsed_ms(t));
        band_cpu.push_back(thread_cpu_ms() - cpu);
        band_selected = window.sidebar->selectedItems().size();

        window.btn_select_all->click();
        const QList<ComputerNode*> chosen = window.node_list->selected_nodes();
        t.restart();
        cpu = thread_cpu_ms();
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
        for (const QChar c : QStringLiteral("node-12")) {
            typed += c;
            t.restart();
            window.node_list->search_edit->setText(typed);
            search.push_back(elapsed_ms(t));
        }
        window.node_list->search_edit->clear();

        window.btn_select_all->click();
        window.mass_delete_nodes(window.node_list->selected_nodes());
        t.restart();
        cpu = thread_cpu_ms();
        window.undo_stack->undo();
        QCoreApplication::processEvents();
        restore.push_back(elapsed_ms(t));
        restore_cpu.push_back(thread_cpu_ms() - cpu);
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
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
    install_failure_hook();
    KestruneApplication app(argc, argv);
    // "bench_workspace links": the link figures alone.
    if (QCoreApplication::arguments().contains(QStringLiteral("links"))) {
        link_figures(10000, 15000, 200);
        return 0;
    }

    {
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
    large_map_figures(10000);
    link_figures(10000, 15000, 200);
    return 0;
}
