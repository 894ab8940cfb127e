// Profile load/save cost, start-up time of the main window, and selection and
// bulk deletion on large maps (real scene and node list, offscreen).
// Run: build/release/bench/bench_workspace
#include "app/failure_hook.h"
#include "app/prompts.h"
#include "app/settings_scopes.h"
#include "monitor/ping_coordinator.h"
#include "monitor/ping_worker.h"
#include "workspace/computer_node.h"
#include "workspace/network_map_app.h"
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
#include <QPainterPath>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QUndoStack>
#include <algorithm>
#include <cstdio>
#include <ctime>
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
    return 0;
}
