// The cost of the reachability history on the GUI thread: 10,000 tracked
// nodes on a scene with the real coordinator, watch, history store (SQLite
// in a temporary folder) and alerts. Each round every node changes state
// (green and red in turn), then the tick runs; the batch goes to the writer
// thread when its second is up, and the next round's ticks run while it is
// written. Also: the rows written for repeated equal results.
//
// Usage: bench_history [rounds=30] [nodes=10000]

#include "map/computer_node.h"
#include "map/default_icons.h"
#include "map/storage_paths.h"
#include "monitor/change_alerts.h"
#include "monitor/node_status_watch.h"
#include "monitor/ping_coordinator.h"
#include "monitor/ping_worker.h"
#include "monitor/reachability_history.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStatusBar>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

void print(const QByteArray& name, double value, const char* unit)
{
    std::printf("%s: %.3f %s\n", name.constData(), value, unit);
    std::fflush(stdout);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double p95(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

int rows(const QString& path)
{
    int n = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("count"));
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery q(QStringLiteral("SELECT COUNT(*) FROM status_changes"), db);
            if (q.next())
                n = q.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("count"));
    return n;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 30;
    const int n = argc > 2 ? std::max(10, std::atoi(argv[2])) : 10000;
    QTemporaryDir base;
    set_storage_base(base.path());
    ensure_default_icons();

    QGraphicsScene scene;
    std::vector<ComputerNode*> nodes;
    for (int i = 0; i < n; ++i) {
        auto* node = new ComputerNode((i % 100) * 80.0, (i / 100) * 80.0, QStringLiteral("node-%1").arg(i),
                                      QStringLiteral("10.%1.%2.%3").arg(i / 65536).arg((i / 256) % 256).arg(i % 256),
                                      QString(), QStringLiteral("PC"), true, 10, 0);
        scene.addItem(node);
        nodes.push_back(node);
    }
    PingCoordinator coordinator(&scene, 10);
    double now = 1.0e12;
    coordinator.clock = [&now] { return now; };
    std::vector<std::unique_ptr<PingWorker>> kept;
    coordinator.submit = [&kept](PingWorker* w) { kept.emplace_back(w); };

    const QString db_path = base.filePath(QStringLiteral("reachability_history.db"));
    ReachabilityHistory history(db_path, qint64(now));
    NodeStatusWatch watch([] { return QStringLiteral("bench"); });
    QStatusBar bar;
    ChangeAlerts alerts(&bar);
    QObject::connect(&coordinator, &PingCoordinator::node_seen, &watch, &NodeStatusWatch::watch);
    QObject::connect(&watch, &NodeStatusWatch::status_changed, &history, [&](const NodeStatusEvent& e) {
        history.record(e.profile, e.ip, e.name, StatusChange{e.at_ms, e.status, e.dns_error});
        alerts.on_change(e);
    });

    QElapsedTimer t;
    // The same rounds without anything attached: the tick after 10,000 icon
    // changes pays for the scene's index update whether or not a history
    // listens, so this is what the history is compared with.
    {
        QGraphicsScene bare;
        std::vector<ComputerNode*> bare_nodes;
        for (int i = 0; i < n; ++i) {
            auto* node = new ComputerNode((i % 100) * 80.0, (i / 100) * 80.0, QStringLiteral("node-%1").arg(i),
                                          QStringLiteral("10.0.0.1"), QString(), QStringLiteral("PC"), true, 10, 0);
            bare.addItem(node);
            bare_nodes.push_back(node);
        }
        PingCoordinator plain(&bare, 10);
        double bare_now = 1.0e12;
        plain.clock = [&bare_now] { return bare_now; };
        plain.submit = [&kept](PingWorker* w) { kept.emplace_back(w); };
        plain._process_queue();
        std::vector<double> bare_ms;
        for (int r = 0; r < rounds; ++r) {
            for (ComputerNode* node : bare_nodes) {
                node->on_ping_result(node, (r % 2 == 0) ? 3 : 0, 3, false);
                node->is_pinging = true;
            }
            for (int k = 0; k < 5; ++k) {
                bare_now += 200.0;
                t.start();
                plain._process_queue();
                bare_ms.push_back(t.nsecsElapsed() / 1e6);
            }
        }
        print("tick_without_history_" + QByteArray::number(n) + "_nodes_median", median(bare_ms), "ms");
        print("tick_without_history_" + QByteArray::number(n) + "_nodes_p95", p95(bare_ms), "ms");
        kept.clear();
    }

    t.start();
    coordinator._process_queue();  // meets every node
    print("first_tick_watching_" + QByteArray::number(n) + "_nodes", t.nsecsElapsed() / 1e6, "ms");

    // Every node is "in flight" from here on, so the tick dispatches nothing
    // and measures only its scan, the lag check included.
    for (ComputerNode* node : nodes)
        node->is_pinging = true;

    std::vector<double> change_us, tick_ms, flush_ms;
    for (int r = 0; r < rounds; ++r) {
        const int ok = (r % 2 == 0) ? 3 : 0;
        t.start();
        for (ComputerNode* node : nodes) {
            node->on_ping_result(node, ok, 3, false);
            node->is_pinging = true;
        }
        change_us.push_back(t.nsecsElapsed() / 1e3 / n);
        for (int k = 0; k < 5; ++k) {  // one second of ticks; the lag check runs in one of them
            now += 200.0;
            t.start();
            coordinator._process_queue();
            tick_ms.push_back(t.nsecsElapsed() / 1e6);
        }
        t.start();
        history.flush();  // what the one-second timer does: the batch goes to the writer thread
        flush_ms.push_back(t.nsecsElapsed() / 1e6);
        alerts.flush();
    }
    // The writer's own time for one batch, measured apart from the rounds
    // above (whose ticks ran while it wrote).
    history.wait_written();
    for (ComputerNode* node : nodes) {
        node->on_ping_result(node, (rounds % 2 == 0) ? 3 : 0, 3, false);
        node->is_pinging = true;
    }
    t.start();
    history.flush();
    history.wait_written();
    const double writer_ms = t.nsecsElapsed() / 1e6;
    const QByteArray p = QByteArray::number(n) + "_nodes_";
    print("tick_with_history_" + p + "median", median(tick_ms), "ms");
    print("tick_with_history_" + p + "p95", p95(tick_ms), "ms");
    print("tick_with_history_" + p + "max", *std::max_element(tick_ms.begin(), tick_ms.end()), "ms");
    print("status_change_handling_cost", median(change_us), "us");
    print("history_handover_on_gui_thread_" + p + "changes_median", median(flush_ms), "ms");
    print("history_handover_on_gui_thread_" + p + "changes_max", *std::max_element(flush_ms.begin(), flush_ms.end()), "ms");
    print("history_write_on_writer_thread_" + p + "changes", writer_ms, "ms");
    const int after_changes = rows(db_path);
    print("history_rows_after_" + QByteArray::number(rounds + 1) + "_rounds", after_changes, "rows");

    // Equal results again and again: probes, not changes.
    for (int r = 0; r < 10; ++r)
        for (ComputerNode* node : nodes)
            node->on_ping_result(node, (rounds % 2 == 0) ? 3 : 0, 3, false);
    history.flush();
    history.wait_written();
    print("history_rows_added_by_10_rounds_of_equal_results", rows(db_path) - after_changes, "rows");
    print("history_file_size", QFileInfo(db_path).size() / 1024.0 / 1024.0, "MiB");
    return 0;
}
