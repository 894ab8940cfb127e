// Service checks and parents through the window's real operations: the node
// menu, `.services` beside `.data`, undo, archive and sync carriage, the
// marks, the history and the one alert per outage.
#include "archive/export_dialog.h"
#include "checks/outage_watch.h"
#include "checks/service_checker.h"
#include "checks/services_store.h"
#include "map/node_link.h"
#include "monitor/change_alerts.h"
#include "monitor/monitor_services.h"
#include "monitor/node_status_watch.h"
#include "monitor/reachability_history.h"
#include "monitor/reachability_history_dialog.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"
#include "sync/profile_transfer.h"
#include "workspace/map_checks.h"
#include "workspace/map_links.h"
#include "workspace/node_check_mark.h"
#include "workspace_fixture.h"

#include <QListWidget>
#include <QRadioButton>
#include <QTableWidget>
#include <QTcpServer>
#include <QUndoStack>

namespace {

// A profile "p" of tracked nodes named by `names`, all at `ip`.
void load_nodes(Workspace& ws, const QList<const char*>& names, const char* ip = "10.0.0.1")
{
    // The first node gets no leading comma. The three-argument `arg` fills %1–%3 and the last
    // `arg` fills %4, placing nodes at x = 0, 200, 400, and so on.
    QByteArray nodes;
    for (qsizetype i = 0; i < names.size(); ++i)
        nodes += QStringLiteral("%1{\"name\": \"%2\", \"ip\": \"%3\", \"group\": \"\", \"model\": \"PC\", \"track\": true, "
                                "\"interval\": 10, \"retries\": 3, \"x\": %4, \"y\": 0}")
                     .arg(i ? QStringLiteral(", ") : QString(), QString::fromUtf8(names[i]), QString::fromUtf8(ip))
                     .arg(200 * i)
                     .toUtf8();
    // Writing alone changes nothing on screen; `select` then loads profile "p" into the window.
    ws.write_profile(QStringLiteral("p"), "{\"nodes\": [" + nodes + "], \"map_file\": null, \"bg_color\": \"#ffffff\", "
                                          "\"pings_paused\": false, \"edit_locked\": false}");
    ws.select(QStringLiteral("p"));
}

// Only kind, port and failures are set, and every other field keeps ServiceCheck's defaults. Two
// checks built with equal arguments compare equal, as the QCOMPAREs on `checks_of` rely on.
ServiceCheck tcp(int port, int failures = 2)
{
    ServiceCheck c;
    c.kind = CheckKind::Tcp;
    c.port = port;
    c.failures = failures;
    return c;
}

QString parent_name(const Workspace& ws, const char* name)
{
    // A node with no parent yields an empty string, which the tests compare against QString().
    const ComputerNode* p = ws.window->map_checks->parent_of(ws.node_named(QString::fromUtf8(name)));
    return p ? p->name : QString();
}

// Chooses `entry` of the node menu of `nodes`.
void menu(Workspace& ws, ScriptedPrompts& prompts, const QList<ComputerNode*>& nodes, const QString& entry)
{
    // Prepended because the menu choice is answered first. `set_parent_by_menu` queues the parent
    // choice before calling this, so appending would hand the menu the wrong answer.
    prompts.answers.prepend(entry);
    ws.window->handle_nodes_context_menu(nodes, QPoint());
}

void set_parent_by_menu(Workspace& ws, ScriptedPrompts& prompts, const char* node, const char* parent)
{
    // The choice label carries load_nodes' default address, so this helper fits only nodes at
    // 10.0.0.1.
    prompts.answers << QStringLiteral("%1 (10.0.0.1)").arg(QString::fromUtf8(parent));
    menu(ws, prompts, {ws.node_named(QString::fromUtf8(node))}, QStringLiteral("Зависит от…"));
}

}  // namespace

class TestMapChecks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void services_saved_and_loaded_beside_data();
    void cycle_refused_with_a_message();
    void parents_by_links_one_undo_step_asking_before_replacing();
    void damaged_services_told_once_map_loads_without_them();
    void archive_and_sync_carry_services();
    void failing_check_marks_node_and_reaches_history();
    void one_outage_one_notification();
};

void TestMapChecks::services_saved_and_loaded_beside_data()
{
    Workspace ws;
    load_nodes(ws, {"router", "srv", "pc"});
    // Taken before any parent or check exists, so the save below can be shown to leave `.data`
    // byte-identical.
    const QByteArray data_before = Workspace::read(ws.data_path(QStringLiteral("p")));
    ScriptedPrompts prompts;
    set_parent_by_menu(ws, prompts, "pc", "router");
    ws.window->map_checks->set_checks(ws.node_named(QStringLiteral("srv")), {tcp(22), tcp(443)});
    QCOMPARE(parent_name(ws, "pc"), QStringLiteral("router"));
    // A parent and two checks not yet written count as unsaved against the profile directory.
    QVERIFY(ws.window->map_checks->unsaved(ws.profile_dir(QStringLiteral("p")), ws.window->nodes()));

    ws.window->save_profile(true);
    // `.data` keeps its form: nothing of checks or parents goes into it.
    QCOMPARE(Workspace::read(ws.data_path(QStringLiteral("p"))), data_before);
    QVERIFY(QFileInfo::exists(ws.profile_dir(QStringLiteral("p")) + QStringLiteral("/.services")));
    QVERIFY(!ws.window->map_checks->unsaved(ws.profile_dir(QStringLiteral("p")), ws.window->nodes()));

    // Nodes reordered by hand in `.data`: ends found again by name and address.
    QByteArray swapped = data_before;
    // Swaps the names "router" and "pc" through "tmp". pc now stands first and router third at the
    // same address, so the parent found after reload shows that ends are matched by name, not by
    // position.
    swapped.replace("\"router\"", "\"tmp\"").replace("\"pc\"", "\"router\"").replace("\"tmp\"", "\"pc\"");
    ws.write_profile(QStringLiteral("p"), swapped);
    ws.select(QStringLiteral("p"));
    QCOMPARE(parent_name(ws, "pc"), QStringLiteral("router"));
    QCOMPARE(parent_name(ws, "router"), QString());
    QCOMPARE(ws.window->map_checks->checks_of(ws.node_named(QStringLiteral("srv"))),
             (std::vector<ServiceCheck>{tcp(22), tcp(443)}));
    // Loading registers srv's two TCP checks with the checker.
    QCOMPARE(ws.window->map_checks->checker->count(), 2);
    // Nothing in the whole sequence, reload included, raises a warning.
    QCOMPARE(prompts.count(Prompt::Kind::Warning), 0);
}

void TestMapChecks::cycle_refused_with_a_message()
{
    Workspace ws;
    load_nodes(ws, {"a", "b", "c"});
    ScriptedPrompts prompts;
    // c→b and b→a are accepted. a→c would close the cycle a→c→b→a, so it is refused with one
    // warning and leaves only two undo steps.
    set_parent_by_menu(ws, prompts, "c", "b");
    set_parent_by_menu(ws, prompts, "b", "a");
    set_parent_by_menu(ws, prompts, "a", "c");
    QCOMPARE(prompts.count(Prompt::Kind::Warning), 1);
    QVERIFY2(prompts.last().text.contains(QStringLiteral("круг")), qPrintable(prompts.last().text));
    QCOMPARE(parent_name(ws, "a"), QString());
    QCOMPARE(parent_name(ws, "b"), QStringLiteral("a"));
    QCOMPARE(ws.window->undo_stack->count(), 2);
}

void TestMapChecks::parents_by_links_one_undo_step_asking_before_replacing()
{
    // Runs once declining and once accepting the replacement of pc's hand-set parent.
    for (const bool replace : {false, true}) {
        Workspace ws;
        load_nodes(ws, {"root", "sw", "pc", "lone"});
        ComputerNode* root = ws.node_named(QStringLiteral("root"));
        ComputerNode* sw = ws.node_named(QStringLiteral("sw"));
        ComputerNode* pc = ws.node_named(QStringLiteral("pc"));
        // root–sw–pc form a chain of links, and "lone" stays unlinked.
        ws.window->map_links->connect_nodes(root, sw);
        ws.window->map_links->connect_nodes(sw, pc);
        ScriptedPrompts prompts;
        // Gives pc an existing parent that the link-derived one would replace.
        set_parent_by_menu(ws, prompts, "pc", "lone");  // set by hand
        const int steps = ws.window->undo_stack->count();

        // The answer to the single question about replacing pc's parent.
        prompts.answers << int(replace ? QMessageBox::Yes : QMessageBox::No);
        menu(ws, prompts, {root}, QStringLiteral("Назначить зависимости по связям"));
        // Only pc already had a parent, so exactly one question is asked, and it names pc. sw gets
        // root without asking.
        QCOMPARE(prompts.count(Prompt::Kind::Question), 1);
        QVERIFY2(prompts.last().text.contains(QStringLiteral("«pc»")), qPrintable(prompts.last().text));
        QCOMPARE(parent_name(ws, "sw"), QStringLiteral("root"));
        QCOMPARE(parent_name(ws, "pc"), replace ? QStringLiteral("sw") : QStringLiteral("lone"));
        QCOMPARE(parent_name(ws, "root"), QString());

        // However many parents change, the whole assignment is one undo step. Undoing it clears
        // sw's parent and restores "lone" for pc.
        QCOMPARE(ws.window->undo_stack->count(), steps + 1);
        ws.window->undo_stack->undo();
        QCOMPARE(parent_name(ws, "sw"), QString());
        QCOMPARE(parent_name(ws, "pc"), QStringLiteral("lone"));
    }
}

void TestMapChecks::damaged_services_told_once_map_loads_without_them()
{
    Workspace ws;
    load_nodes(ws, {"a", "b"});
    ws.window->save_profile(true);  // `.data` in the program's own form
    const QString services = ws.profile_dir(QStringLiteral("p")) + QStringLiteral("/.services");
    {
        QFile f(services);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Leaves `.services` as truncated, unparseable JSON.
        f.write("{\"nodes\": [{\"node\": ");
    }
    // Taken after the first save, so later comparisons see only what the damaged load and the next
    // save do to `.data`.
    const QByteArray data = Workspace::read(ws.data_path(QStringLiteral("p")));
    ScriptedPrompts prompts;
    ws.select(QStringLiteral("p"));
    // One warning, the map's two nodes, and no checks registered.
    QCOMPARE(prompts.count(Prompt::Kind::Warning), 1);
    QCOMPARE(prompts.last().title, QStringLiteral("Службы не загружены"));
    QCOMPARE(ws.window->nodes().size(), 2);
    QCOMPARE(ws.window->map_checks->checker->count(), 0);
    QCOMPARE(Workspace::read(ws.data_path(QStringLiteral("p"))), data);
    // Told once: the damaged file is set aside, a second load is quiet.
    ws.select(QStringLiteral("p"));
    QCOMPARE(prompts.count(Prompt::Kind::Warning), 1);
    // The warning is not repeated on the second select because the damaged file now sits aside
    // under `.damaged`.
    QVERIFY(QFileInfo::exists(services + QStringLiteral(".damaged")));
    // Saving after the failed load still leaves `.data` byte-identical.
    ws.window->save_profile(true);
    QCOMPARE(Workspace::read(ws.data_path(QStringLiteral("p"))), data);
}

void TestMapChecks::archive_and_sync_carry_services()
{
    Workspace ws;
    load_nodes(ws, {"a", "b"});
    ScriptedPrompts prompts;
    set_parent_by_menu(ws, prompts, "b", "a");
    ws.window->map_checks->set_checks(ws.node_named(QStringLiteral("a")), {tcp(8080)});
    ws.window->save_profile(true);
    const QString dir = ws.profile_dir(QStringLiteral("p"));
    // Reloads the profile and checks that b's parent and a's one check came back.
    auto carried = [&] {
        ws.select(QStringLiteral("p"));
        QCOMPARE(parent_name(ws, "b"), QStringLiteral("a"));
        QCOMPARE(ws.window->map_checks->checks_of(ws.node_named(QStringLiteral("a"))),
                 std::vector<ServiceCheck>{tcp(8080)});
    };

    // Sync: the profile as one archive, put back over one without services.
    QTemporaryDir tmp;
    const QString zip = tmp.filePath(QStringLiteral("p.zip"));
    // The archive is packed while `.services` exists. Removing the file and replacing the profile
    // from the archive must bring it back.
    profile_transfer::pack_profile(dir, zip);
    QVERIFY(QFile::remove(dir + QStringLiteral("/.services")));
    profile_transfer::replace_profile(zip, dir);
    carried();

    // Data archive of the current profile, imported over one without services.
    const QString archive = tmp.filePath(QStringLiteral("export.zip"));
    // A zero timer fires inside the modal dialog's event loop that `export_data` starts. It picks
    // the current profile, keeps the password and accepts. A QVERIFY failure here returns only
    // from the lambda.
    QTimer::singleShot(0, [] {
        auto* dialog = qobject_cast<ExportDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->rb_current->setChecked(true);
        dialog->cb_change_password->setChecked(false);
        dialog->accept();
    });
    // Answers the prompt for the archive's file path.
    prompts.answers << archive;
    ws.window->export_data();
    // On failure, the last prompt's text is printed, such as an error message.
    QVERIFY2(QFileInfo::exists(archive), qPrintable(prompts.last().text));
    QVERIFY(QFile::remove(dir + QStringLiteral("/.services")));
    // The archive path, then Yes to the confirmation that import asks for.
    prompts.answers << archive << int(QMessageBox::Yes);
    ws.window->import_data();
    carried();
}

void TestMapChecks::failing_check_marks_node_and_reaches_history()
{
    // A port nobody listens on: taken, then given back.
    quint16 port = 0;
    {
        // Listening with no port given lets the system pick a free one. Destroying the server at
        // the closing brace frees the port again.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
        port = server.serverPort();
    }
    Workspace ws;
    load_nodes(ws, {"srv"}, "127.0.0.1");
    ComputerNode* srv = ws.node_named(QStringLiteral("srv"));
    // failures = 1, so a single refused connection is enough to mark the check down.
    ws.window->map_checks->set_checks(srv, {tcp(port, 1)});

    // Looks among srv's child items for the mark by its graphics-item type. It returns null when
    // the node carries none.
    auto mark = [&]() -> NodeCheckMark* {
        for (QGraphicsItem* child : srv->childItems())
            if (child->type() == NodeCheckMark::Type)
                return static_cast<NodeCheckMark*>(child);
        return nullptr;
    };
    // Waits up to 10 s for the first check run to put a mark on srv.
    QTRY_VERIFY_WITH_TIMEOUT(mark() != nullptr, 10000);
    QCOMPARE(mark()->marks.checks.down, 1);
    QListWidgetItem* row = ws.window->node_list->node_items.value(srv->node_id());
    QVERIFY(row);
    // The node list's row carries the counts under CheckMarkDelegate::kRole. Its first element is
    // the down count, 1 here.
    QCOMPARE(row->data(CheckMarkDelegate::kRole).toList().value(0).toInt(), 1);
    const QString tip = ws.window->monitor_services->tooltip_for(srv);
    QVERIFY2(tip.contains(QStringLiteral("TCP %1: не отвечает").arg(port)) &&
                 tip.contains(QStringLiteral("соединение отвергнуто")),
             qPrintable(tip));

    // Queries the check history from one day back to one second ahead, so the change just recorded
    // falls inside the window.
    ReachabilityHistory& history = *ws.window->monitor_services->history;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QList<StatusChange> changes =
        history.check_changes(QStringLiteral("p"), QStringLiteral("127.0.0.1"), QStringLiteral("srv"), now - kDayMs, now + 1000);
    // One change, named by kind and port, with status "down".
    QCOMPARE(changes.size(), 1);
    QCOMPARE(changes.first().check, QStringLiteral("TCP %1").arg(port));
    QCOMPARE(changes.first().status, QStringLiteral("down"));
    // Ping changes stay apart: a check's change is no status of the node.
    for (const StatusChange& c :
         history.changes(QStringLiteral("p"), QStringLiteral("127.0.0.1"), QStringLiteral("srv"), now - kDayMs, now + 1000))
        QVERIFY(c.check.isEmpty());
    // The history dialog shows it beside the ping changes.
    ReachabilityHistoryDialog dialog(history, QStringLiteral("p"), QStringLiteral("127.0.0.1"), QStringLiteral("srv"),
                                     now + 1000);
    // Collects column 1 of every row of the dialog's table of changes.
    QStringList rows;
    for (int i = 0; i < dialog.changes_table->rowCount(); ++i)
        rows << dialog.changes_table->item(i, 1)->text();
    QVERIFY2(rows.contains(QStringLiteral("Служба TCP %1: не отвечает — соединение отвергнуто").arg(port)),
             qPrintable(rows.join(QLatin1Char('|'))));

    // Gone with its checks: no mark left.
    ws.window->map_checks->set_checks(srv, {});
    // Clearing the checks removes the mark at once, without waiting for a check run.
    QVERIFY(mark() == nullptr);
}

void TestMapChecks::one_outage_one_notification()
{
    Workspace ws;
    load_nodes(ws, {"R", "B", "C"});
    ComputerNode* r = ws.node_named(QStringLiteral("R"));
    ComputerNode* b = ws.node_named(QStringLiteral("B"));
    ComputerNode* c = ws.node_named(QStringLiteral("C"));
    ScriptedPrompts prompts;
    set_parent_by_menu(ws, prompts, "B", "R");
    set_parent_by_menu(ws, prompts, "C", "R");

    // A hand-driven clock, so the outage poll below runs at a chosen time.
    qint64 t = 0;
    OutageWatch* outages = ws.window->map_checks->outages;
    outages->clock = [&t] { return t; };
    ChangeAlerts* alerts = ws.window->monitor_services->alerts.get();
    QStringList told;
    // Records each alert as "title: text" to count what one outage produces.
    QObject::connect(alerts, &ChangeAlerts::alert_sent, alerts,
                     [&told](const QString& title, const QString& text) { told << title + QStringLiteral(": ") + text; });
    // Each node is watched, then reported with 3 and 3 so that all three start out up.
    for (ComputerNode* n : {r, b, c}) {
        ws.window->monitor_services->watch->watch(n);
        n->on_ping_result(n, 3, 3, false);
    }
    QVERIFY(ws.window->map_checks->tooltip_lines(b).contains(QStringLiteral("Зависит от: R")));
    // All three go down together.
    for (ComputerNode* n : {r, b, c})
        n->on_ping_result(n, 0, 3, false);
    // At 60,000 ms the outage watch groups the outage and the flush sends what is pending. B and C
    // depend on R, so a single alert names R and the two behind it.
    t = 60000;
    outages->poll();
    alerts->flush();
    QCOMPARE(told.size(), 1);
    QVERIFY2(told.first().contains(QStringLiteral("R недоступен; за ним недоступны ещё 2")), qPrintable(told.first()));
    // B's outage is put down to its parent R.
    QVERIFY(ws.window->map_checks->down_cause(b) == r);
    QVERIFY(ws.window->map_checks->tooltip_lines(b).contains(QStringLiteral("недоступен из-за R")));
}

KESTRUNE_TEST_MAIN(TestMapChecks)
#include "test_map_checks.moc"
