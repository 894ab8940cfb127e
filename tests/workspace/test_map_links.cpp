// Links between nodes through the window's real operations: drawing,
// labels, undo, colours, the `.links` file beside `.data`, export, archive
// and sync carriage.
#include "archive/export_dialog.h"
#include "map/link_store.h"
#include "map/node_link.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"
#include "sync/profile_transfer.h"
#include "workspace/map_export.h"
#include "workspace/map_links.h"
#include "workspace/map_view.h"
#include "workspace_fixture.h"

#include <QCloseEvent>
#include <QCryptographicHash>
#include <QContextMenuEvent>
#include <QGraphicsScene>
#include <QMouseEvent>
#include <QRadioButton>
#include <QUndoStack>

namespace {

// A profile "p" whose nodes are named by `names`, side by side 300 apart;
// names may repeat (same name and address: only the position tells them apart).
void load_nodes(Workspace& ws, const QList<const char*>& names, const QByteArray& links = QByteArray())
{
    // `node_json` comes from the workspace fixture, and nodes sit at x = 0, 300, 600, and so on. A
    // null `links` writes no `.links` at all, while an empty non-null array would write an empty
    // file.
    QByteArray nodes;
    for (qsizetype i = 0; i < names.size(); ++i)
        nodes += (i ? ", " : "") + node_json(names[i], "\"group\": \"\", ", 300.0 * double(i), 0);
    ws.write_profile(QStringLiteral("p"), "{\"nodes\": [" + nodes + "], \"map_file\": null, \"bg_color\": \"#ffffff\", "
                                          "\"pings_paused\": false, \"edit_locked\": false}");
    if (!links.isNull()) {
        QFile f(ws.profile_dir(QStringLiteral("p")) + QStringLiteral("/.links"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(links);
    }
    ws.select(QStringLiteral("p"));
}

// Every link on the map as "a-b:label" by node names, sorted.
QStringList link_names(const Workspace& ws)
{
    // Ends appear in the link's own a-then-b order. Sorting makes the result independent of the
    // scene's item order.
    QStringList out;
    for (QGraphicsItem* item : ws.window->scene->items())
        if (const NodeLink* link = link_cast(item))
            out << link->end_a()->name + QLatin1Char('-') + link->end_b()->name + QLatin1Char(':') + link->label();
    out.sort();
    return out;
}

NodeLink* only_link(const Workspace& ws)
{
    // Returns the link only when the scene holds exactly one. With none, or with two, the toggle
    // leaves null.
    NodeLink* found = nullptr;
    for (QGraphicsItem* item : ws.window->scene->items())
        if (NodeLink* link = link_cast(item))
            found = found ? nullptr : link;
    return found;
}

void mouse(QWidget* viewport, QEvent::Type type, const QPoint& at, Qt::MouseButtons buttons, Qt::KeyboardModifiers mods)
{
    // The event's own button is always left. `buttons` carries what is held, which is none for the
    // release.
    QMouseEvent event(type, at, viewport->mapToGlobal(at), Qt::LeftButton, buttons, mods);
    QApplication::sendEvent(viewport, &event);
}

void shift_drag(MapView* view, const QPointF& from, const QPointF& to)
{
    QWidget* vp = view->viewport();
    // Scene points are turned into viewport pixels, where the events are delivered.
    const QPoint a = view->mapFromScene(from), b = view->mapFromScene(to);
    mouse(vp, QEvent::MouseButtonPress, a, Qt::LeftButton, Qt::ShiftModifier);
    // A single move at the midpoint, between press and release, makes the gesture a drag.
    mouse(vp, QEvent::MouseMove, (a + b) / 2, Qt::LeftButton, Qt::ShiftModifier);
    mouse(vp, QEvent::MouseButtonRelease, b, Qt::NoButton, Qt::ShiftModifier);
}

// A node in the given state: status, DNS mark, tracked, pings paused.
struct EndState {
    const char* status;
    bool dns;
    bool track;
    bool paused;
};

}  // namespace

// Both types must be metatypes to serve as QTest data columns.
Q_DECLARE_METATYPE(LinkState)
Q_DECLARE_METATYPE(EndState)

class TestMapLinks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void link_made_labelled_moved_deleted_and_restored();
    void shift_drag_draws_a_link_unless_locked();
    void colour_table_data();
    void colour_table();
    void colour_follows_pings_pause_and_filter();
    void round_trip_with_renamed_and_twin_nodes();
    void links_to_missing_nodes_are_dropped();
    void ports_round_trip_and_older_files();
    void damaged_links_file_loads_the_map_with_one_warning();
    void close_check_counts_link_changes();
    void close_check_ignores_links_the_load_left_out_data();
    void close_check_ignores_links_the_load_left_out();
    void links_beside_another_data_go_by_name_only();
    void node_link_lists_survive_removals_in_any_order();
    void svg_export_holds_the_line();
    void archive_and_sync_carry_links();
};

void TestMapLinks::link_made_labelled_moved_deleted_and_restored()
{
    Workspace ws;
    load_nodes(ws, {"router", "switch", "pc"});
    ws.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(ws.window.get()));
    ComputerNode* router = ws.node_named(QStringLiteral("router"));
    ComputerNode* sw = ws.node_named(QStringLiteral("switch"));
    ComputerNode* pc = ws.node_named(QStringLiteral("pc"));
    ScriptedPrompts prompts;

    // The two-node menu joins them; a second time the entry is off.
    prompts.answers << QStringLiteral("Соединить узлы");
    // The recorded prompt text lists the menu's entries, one per line, with "-" for separators.
    // The answer picks "Соединить узлы".
    ws.window->handle_nodes_context_menu({router, sw}, QPoint());
    QCOMPARE(prompts.last().text,
             QStringLiteral("Массовое редактирование\nМассовый скрипт (SSH)\nСоединить узлы\nНайти связи (LLDP)\nРасположить автоматически\n-\nСлужбы…\n-\nУдалить выбранные"));
    NodeLink* link = only_link(ws);
    QVERIFY(link);
    // The link is drawn below the nodes it joins.
    QVERIFY(link->zValue() < router->zValue());
    // (150, 0) is the midpoint between the nodes at (0, 0) and (300, 0).
    QCOMPARE(link->boundingRect().contains(QPointF(150, 0)), true);
    // A second link between the same pair is refused in either order, so the undo stack still
    // holds only the first connection.
    QVERIFY(!MapLinks::can_connect(sw, router));
    QVERIFY(!ws.window->map_links->connect_nodes(sw, router));
    QCOMPARE(ws.window->undo_stack->count(), 1);

    // Right click on the line: its menu; the label goes on the line's middle.
    MapView* view = ws.window->view;
    // Centring on the midpoint keeps it inside the viewport, so the mapped point hits the line.
    view->centerOn(QPointF(150, 0));
    const QPoint on_line = view->mapFromScene(QPointF(150, 0));
    // First the entry of the link's menu, then the label text. Its surrounding spaces are trimmed
    // away.
    prompts.answers << QStringLiteral("Подпись…") << QStringLiteral("  1 Гбит/с ");
    QContextMenuEvent menu_event(QContextMenuEvent::Mouse, on_line, view->viewport()->mapToGlobal(on_line));
    QApplication::sendEvent(view->viewport(), &menu_event);
    // The menu was the second-to-last prompt, because the label prompt came after it.
    QCOMPARE(prompts.asked[prompts.asked.size() - 2].text, QStringLiteral("Подпись…\nИнтерфейсы…\nГрафик трафика…\n-\nУдалить связь"));
    QCOMPARE(link->label(), QStringLiteral("1 Гбит/с"));
    // Double click edits it too.
    prompts.answers << QStringLiteral("Gi0/1");
    // A double click on the line opens the same label prompt, pre-filled with the current label.
    mouse(view->viewport(), QEvent::MouseButtonDblClick, on_line, Qt::LeftButton, Qt::NoModifier);
    QCOMPARE(prompts.last().initial, QStringLiteral("1 Гбит/с"));
    QCOMPARE(link->label(), QStringLiteral("Gi0/1"));
    // Three steps: the connection and two label edits.
    QCOMPARE(ws.window->undo_stack->count(), 3);
    ws.window->undo_stack->undo();
    QCOMPARE(link->label(), QStringLiteral("1 Гбит/с"));
    ws.window->undo_stack->redo();

    // The line follows its node.
    sw->setPos(300, 200);
    QVERIFY(link->shape().contains(QPointF(150, 100)));
    QVERIFY(!link->shape().contains(QPointF(150, 0)));

    // Deleting the node takes the link; one undo brings both back.
    ws.window->map_links->connect_nodes(sw, pc);
    // The menu entry, then Yes to the deletion's confirmation.
    prompts.answers << QStringLiteral("Удалить узел") << int(QMessageBox::Yes);
    ws.window->handle_nodes_context_menu({sw}, QPoint());
    QCOMPARE(link_names(ws), QStringList());
    // The links also leave the link lists of the other ends, router and pc.
    QVERIFY(router->links().isEmpty() && pc->links().isEmpty());
    ws.window->undo_stack->undo();
    QCOMPARE(link_names(ws), (QStringList{QStringLiteral("router-switch:Gi0/1"), QStringLiteral("switch-pc:")}));
    QCOMPARE(router->links(), QList<NodeLink*>{link});
    QVERIFY(link->shape().contains(QPointF(150, 100)));

    // "Удалить связь", undone and redone.
    prompts.answers << QStringLiteral("Удалить связь");
    // Opens the link's menu directly, without a mouse event.
    ws.window->map_links->show_link_menu(link, QPoint());
    QCOMPARE(link_names(ws), QStringList{QStringLiteral("switch-pc:")});
    ws.window->undo_stack->undo();
    QCOMPARE(link_names(ws).size(), 2);
    ws.window->undo_stack->redo();
    QCOMPARE(link_names(ws), QStringList{QStringLiteral("switch-pc:")});
    // Back to before the second link was drawn (the undone node deletion
    // left the stack when the link deletion was pushed).
    ws.window->undo_stack->undo();
    ws.window->undo_stack->undo();
    QCOMPARE(link_names(ws), QStringList{QStringLiteral("router-switch:Gi0/1")});
}

void TestMapLinks::shift_drag_draws_a_link_unless_locked()
{
    Workspace ws;
    load_nodes(ws, {"a", "b"});
    ws.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(ws.window.get()));
    // Fixes which part of the scene the view shows, so the mapped points stay put during the
    // drags.
    ws.window->view->setSceneRect(-100, -100, 500, 200);
    ComputerNode* a = ws.node_named(QStringLiteral("a"));
    ComputerNode* b = ws.node_named(QStringLiteral("b"));

    // With the map locked, a shift-drag between two nodes draws nothing.
    ws.window->cb_lock->setChecked(true);
    shift_drag(ws.window->view, a->pos(), b->pos());
    QCOMPARE(link_names(ws), QStringList());

    ws.window->cb_lock->setChecked(false);
    shift_drag(ws.window->view, a->pos(), QPointF(150, 80));  // onto empty map: nothing
    QCOMPARE(link_names(ws), QStringList());
    shift_drag(ws.window->view, a->pos(), b->pos());
    QCOMPARE(link_names(ws), QStringList{QStringLiteral("a-b:")});
    QCOMPARE(a->pos(), QPointF(0, 0));  // a link drag never moves the node
    // Only the one successful drag left an undo step.
    QCOMPARE(ws.window->undo_stack->count(), 1);
}

void TestMapLinks::colour_table_data()
{
    QTest::addColumn<EndState>("a");
    QTest::addColumn<EndState>("b");
    QTest::addColumn<LinkState>("expected");
    // "dns" is a red node with the DNS mark, and "dns_black" has the mark on a black status.
    // "untracked" and "paused" are black nodes that are off tracking or under the pause.
    const EndState green{"green", false, true, false}, yellow{"yellow", false, true, false},
        red{"red", false, true, false}, dns{"red", true, true, false}, dns_black{"black", true, true, false},
        untracked{"black", false, false, false}, paused{"black", false, true, true};
    QTest::newRow("green green") << green << green << LinkState::Green;
    QTest::newRow("green yellow") << green << yellow << LinkState::Yellow;
    QTest::newRow("yellow yellow") << yellow << yellow << LinkState::Yellow;
    QTest::newRow("green red") << green << red << LinkState::Red;
    QTest::newRow("red dns") << red << dns << LinkState::Red;
    // The DNS mark makes an end count as red whatever its status.
    QTest::newRow("black with DNS mark") << green << dns_black << LinkState::Red;
    // Red wins over a grey end, and grey wins over green and yellow, as the next two rows show.
    QTest::newRow("untracked and red") << untracked << red << LinkState::Red;
    QTest::newRow("green untracked") << green << untracked << LinkState::Grey;
    QTest::newRow("yellow paused") << yellow << paused << LinkState::Grey;
}

void TestMapLinks::colour_table()
{
    QFETCH(EndState, a);
    QFETCH(EndState, b);
    QFETCH(LinkState, expected);
    // Two bare nodes outside any scene. Only the fields set below vary.
    ComputerNode x(0, 0, QStringLiteral("x"), QStringLiteral("10.0.0.1"), QString(), QStringLiteral("PC"), true, 10, 3);
    ComputerNode y(0, 0, QStringLiteral("y"), QStringLiteral("10.0.0.2"), QString(), QStringLiteral("PC"), true, 10, 3);
    for (auto [node, s] : {std::pair{&x, a}, std::pair{&y, b}}) {
        node->status = QString::fromLatin1(s.status);
        node->dns_error = s.dns;
        node->track = s.track;
        node->global_pause = s.paused;
    }
    // The colour must not depend on which end comes first.
    QCOMPARE(link_state(x, y), expected);
    QCOMPARE(link_state(y, x), expected);
}

void TestMapLinks::colour_follows_pings_pause_and_filter()
{
    Workspace ws;
    // A profile without interval or retries fields. sw's host lies under the reserved `.invalid`
    // name.
    ws.write_profile(QStringLiteral("p"),
                     "{\"nodes\": [{\"name\": \"gw\", \"ip\": \"10.0.0.1\", \"group\": \"core\", \"model\": \"PC\", \"track\": true, \"x\": 0, \"y\": 0}, "
                     "{\"name\": \"sw\", \"ip\": \"sw.invalid\", \"group\": \"edge\", \"model\": \"PC\", \"track\": true, \"x\": 300, \"y\": 0}]}");
    ws.select(QStringLiteral("p"));
    ComputerNode* gw = ws.node_named(QStringLiteral("gw"));
    ComputerNode* sw = ws.node_named(QStringLiteral("sw"));
    NodeLink* link = ws.window->map_links->connect_nodes(gw, sw);
    QCOMPARE(link->state(), LinkState::Yellow);  // both not checked yet
    // A result of 3 and 3 puts each end online.
    Q_EMIT gw->signals->ping_result(gw, 3, 3, false);
    Q_EMIT sw->signals->ping_result(sw, 3, 3, false);
    QCOMPARE(link->state(), LinkState::Green);
    QCOMPARE(link->tooltip_text(), QStringLiteral("Связь: gw — sw\ngw (10.0.0.1): в сети\nsw (sw.invalid): в сети"));
    // 0 replies with the last flag set marks sw as a DNS failure, which turns the link red and its
    // tooltip line says so.
    Q_EMIT sw->signals->ping_result(sw, 0, 3, true);
    QCOMPARE(link->state(), LinkState::Red);
    QVERIFY(link->tooltip_text().endsWith(QStringLiteral("sw (sw.invalid): не удалось найти сервер")));

    // Pausing greys the link. After the pause it goes back to yellow, so the earlier results no
    // longer colour it.
    ws.window->cb_pause->setChecked(true);
    QCOMPARE(link->state(), LinkState::Grey);
    QVERIFY(link->tooltip_text().contains(QStringLiteral("gw (10.0.0.1): пинги на паузе")));
    ws.window->cb_pause->setChecked(false);
    QCOMPARE(link->state(), LinkState::Yellow);

    // The group filter hides a link when either end is hidden.
    ws.window->group_combo->setCurrentText(QStringLiteral("core"));
    QVERIFY(gw->isVisible() && !sw->isVisible());
    QVERIFY(!link->isVisible());
    // Back to the first entry of the combo, which shows both ends again.
    ws.window->group_combo->setCurrentIndex(0);
    QVERIFY(link->isVisible());
}

void TestMapLinks::round_trip_with_renamed_and_twin_nodes()
{
    Workspace ws;
    // Two nodes share the name "twin" and the address, and only their positions 0 and 2 tell them
    // apart.
    load_nodes(ws, {"twin", "hub", "twin"});
    const QList<ComputerNode*> nodes = ws.window->nodes();
    ws.window->map_links->connect_nodes(nodes[1], nodes[2]);
    ws.window->map_links->set_label(ws.window->map_links->connect_nodes(nodes[0], nodes[1]), QStringLiteral("порт 1"));
    // The lambda is called on the spot to build the renamed NodeData, which then goes through the
    // window's normal edit.
    ws.window->apply_node_edit(nodes[1], [&] {
        NodeData d = nodes[1]->node_data();
        d.name = QStringLiteral("ядро");
        return d;
    }());
    // The first save writes `.links` with no backup. The second copies the previous file to
    // `.bak`, which matches the new one because nothing changed in between.
    ws.window->save_profile(true);
    const QString links_path = ws.profile_dir(QStringLiteral("p")) + QStringLiteral("/.links");
    QVERIFY(QFileInfo::exists(links_path));
    QVERIFY(!QFileInfo::exists(links_path + QStringLiteral(".bak")));
    ws.window->save_profile(true);
    QCOMPARE(Workspace::read(links_path + QStringLiteral(".bak")), Workspace::read(links_path));

    ws.select(QStringLiteral("p"));
    const QList<ComputerNode*> loaded = ws.window->nodes();
    QCOMPARE(loaded.size(), 3);
    QCOMPARE(loaded[1]->name, QStringLiteral("ядро"));
    // Each twin keeps its own link: identity is the position, not (name, ip).
    QCOMPARE(loaded[0]->links().size(), 1);
    QCOMPARE(loaded[0]->links()[0]->label(), QStringLiteral("порт 1"));
    QCOMPARE(loaded[2]->links().size(), 1);
    QCOMPARE(loaded[2]->links()[0]->label(), QString());
    QVERIFY(loaded[2]->links()[0]->joins(loaded[2], loaded[1]));
    // A reload followed by no change leaves nothing unsaved.
    QVERIFY(!ws.window->map_links->unsaved(ws.profile_dir(QStringLiteral("p")), loaded));
}

void TestMapLinks::ports_round_trip_and_older_files()
{
    // A file from before ports: read as it always was, written back without
    // any trace of them.
    const QByteArray old = R"({"version": 1, "links": [
        {"a": {"index": 0, "name": "core", "ip": "10.0.0.1"}, "b": {"index": 1, "name": "access", "ip": "10.0.0.1"}, "label": "uplink"}
    ]})";
    Workspace ws;
    load_nodes(ws, {"core", "access", "srv"}, old);
    QCOMPARE(link_names(ws), QStringList{QStringLiteral("core-access:uplink")});
    NodeLink* uplink = only_link(ws);
    QVERIFY(uplink->ports().empty());
    // Without ports, a link's interface index at either end is 0.
    QCOMPARE(uplink->if_index(uplink->end_a()), 0);
    const QString dir = ws.profile_dir(QStringLiteral("p"));
    ws.window->save_profile(true);
    QVERIFY(!Workspace::read(dir + QStringLiteral("/.links")).contains("ports"));

    // A bundle found by a discovery, its ends in the link's own order, and a
    // single cable on a link drawn from the other end.
    const QList<ComputerNode*> nodes = ws.window->nodes();
    // Each entry holds a-side name, a-side ifIndex, b-side name and b-side ifIndex. The second
    // entry's b side is unknown (empty name, 0), and the tooltip later shows it as "?". "LLDP"
    // names how the ports were found.
    const LinkPorts bundle{{{QStringLiteral("ge-0/0/1"), 513, QStringLiteral("Gi1/0/24"), 10124},
                            {QStringLiteral("ge-0/0/2"), 514, QString(), 0}},
                           QStringLiteral("LLDP")};
    uplink->set_ports(bundle);
    // Drawn from srv to access, so srv is end a and its port "eth0" comes first.
    NodeLink* server = ws.window->map_links->connect_nodes(nodes[2], nodes[1]);
    server->set_ports({{{QStringLiteral("eth0"), 2, QStringLiteral("Gi1/0/1"), 10101}}, QStringLiteral("LLDP")});
    QVERIFY(ws.window->map_links->unsaved(dir, nodes));
    ws.window->save_profile(true);
    QVERIFY(!ws.window->map_links->unsaved(dir, nodes));

    ws.select(QStringLiteral("p"));
    const QList<ComputerNode*> loaded = ws.window->nodes();
    // `link_between` finds the link whichever end is passed first.
    NodeLink* core = MapLinks::link_between(loaded[0], loaded[1]);
    QVERIFY(core);
    QCOMPARE(core->ports(), bundle);
    QCOMPARE(core->port_name(loaded[0]), QStringLiteral("ge-0/0/1"));
    QCOMPARE(core->if_index(loaded[0]), 513);
    QCOMPARE(core->port_name(loaded[1]), QStringLiteral("Gi1/0/24"));
    QCOMPARE(core->if_index(loaded[1]), 10124);
    NodeLink* srv = MapLinks::link_between(loaded[2], loaded[1]);
    QVERIFY(srv);
    QCOMPARE(srv->if_index(loaded[2]), 2);
    QCOMPARE(srv->port_name(loaded[1]), QStringLiteral("Gi1/0/1"));
    QCOMPARE(srv->if_index(loaded[1]), 10101);
    const QString tip = core->tooltip_text();
    // One line per bundle member, naming each end node, its port and its ifIndex.
    QVERIFY2(tip.contains(QStringLiteral("Порты (найдены по LLDP):\n  core: ge-0/0/1 (ifIndex 513) — access: Gi1/0/24 (ifIndex 10124)\n"
                                         "  core: ge-0/0/2 (ifIndex 514) — access: ?")),
             qPrintable(tip));
    QVERIFY(!ws.window->map_links->unsaved(dir, loaded));
    // A change of ports alone is a change of the map.
    srv->set_ports({});
    QVERIFY(ws.window->map_links->unsaved(dir, loaded));
}

void TestMapLinks::links_to_missing_nodes_are_dropped()
{
    // "b" was at position 1 when the links were saved; `.data` lost "gone"
    // since: b is found by its name and address, links to "gone" and to a
    // position past the end are left out.
    const QByteArray links = R"({"links": [
        {"a": {"index": 0, "name": "a", "ip": "10.0.0.1"}, "b": {"index": 2, "name": "b", "ip": "10.0.0.1"}, "label": "x"},
        {"a": {"index": 0, "name": "a", "ip": "10.0.0.1"}, "b": {"index": 1, "name": "gone", "ip": "10.0.0.1"}},
        {"a": {"index": 7, "name": "nobody", "ip": "10.0.0.9"}, "b": {"index": 0, "name": "a", "ip": "10.0.0.1"}},
        {"a": {"index": 2, "name": "b", "ip": "10.0.0.1"}, "b": {"index": 0, "name": "a", "ip": "10.0.0.1"}}
    ]})";
    // Of the four saved links, one is drawn: a–b is found by name and address at its new position,
    // and the reversed a–b repeat is dropped. The load raises no prompt.
    Workspace ws;
    ScriptedPrompts prompts;
    load_nodes(ws, {"a", "b"}, links);
    QCOMPARE(prompts.asked.size(), 0);
    QCOMPARE(link_names(ws), QStringList{QStringLiteral("a-b:x")});
}

void TestMapLinks::damaged_links_file_loads_the_map_with_one_warning()
{
    // Two kinds of damage: JSON cut short, and valid JSON whose index is a string.
    for (const QByteArray& damaged : {QByteArray("{\"links\": [ {\"a\": "), QByteArray("{\"links\": [{\"a\": {\"index\": \"0\"}}]}")}) {
        Workspace ws;
        ScriptedPrompts prompts;
        load_nodes(ws, {"a", "b"}, damaged);
        QCOMPARE(ws.window->nodes().size(), 2);
        QCOMPARE(link_names(ws), QStringList());
        QCOMPARE(prompts.asked.size(), 1);
        QCOMPARE(prompts.last().kind, Prompt::Kind::Warning);
        QCOMPARE(prompts.last().title, QStringLiteral("Связи не загружены"));
        const QString dir = ws.profile_dir(QStringLiteral("p"));
        // The damaged bytes are kept verbatim under `.links.damaged`.
        QCOMPARE(Workspace::read(dir + QStringLiteral("/.links.damaged")), damaged);
        // The profile stays open despite the warning.
        QVERIFY(!ws.window->current_profile_dir.isEmpty());
        // The map shows none of the damaged file's links, so there is nothing to save.
        QVERIFY(!ws.window->map_links->unsaved(dir, ws.window->nodes()));
    }
}

void TestMapLinks::close_check_counts_link_changes()
{
    Workspace ws;
    load_nodes(ws, {"a", "b"});
    // The saved map, without links, is the baseline for the close check.
    ws.window->save_profile(true);
    ScriptedPrompts prompts;
    ws.window->map_links->connect_nodes(ws.node_named(QStringLiteral("a")), ws.node_named(QStringLiteral("b")));
    // Cancel on the exit question leaves the close event unaccepted, so the window stays open.
    prompts.answers << int(QMessageBox::Cancel);
    QCloseEvent changed;
    QApplication::sendEvent(ws.window.get(), &changed);
    QCOMPARE(prompts.count(Prompt::Kind::Question), 1);
    QCOMPARE(prompts.last().title, QStringLiteral("Выход"));
    QVERIFY(!changed.isAccepted());

    // Undone, the map is the saved one again: nothing to ask.
    ws.window->undo_stack->undo();
    QCloseEvent unchanged;
    QApplication::sendEvent(ws.window.get(), &unchanged);
    QCOMPARE(prompts.count(Prompt::Kind::Question), 1);
    QVERIFY(unchanged.isAccepted());
}

void TestMapLinks::close_check_ignores_links_the_load_left_out_data()
{
    // Each row holds a `.links` file and the links the load is expected to draw from it.
    QTest::addColumn<QByteArray>("links");
    QTest::addColumn<QStringList>("drawn");
    const QByteArray a = R"({"index": 0, "name": "a", "ip": "10.0.0.1"})";
    const QByteArray b = R"({"index": 1, "name": "b", "ip": "10.0.0.1"})";
    // Builds a file holding one link labelled "x" between the given ends.
    const auto file = [](const QByteArray& x, const QByteArray& y) {
        return R"({"links": [{"a": )" + x + R"(, "b": )" + y + R"(, "label": "x"}]})";
    };
    QTest::newRow("end gone") << file(a, R"({"index": 1, "name": "gone", "ip": "10.0.0.1"})") << QStringList();
    QTest::newRow("end past the last node") << file(a, R"({"index": 9, "name": "nobody", "ip": "10.0.0.9"})")
                                            << QStringList();
    QTest::newRow("end found at another position")
        << file(a, R"({"index": 2, "name": "b", "ip": "10.0.0.1"})") << QStringList{QStringLiteral("a-b:x")};
    // A link from a node to itself is dropped.
    QTest::newRow("node to itself") << file(a, a) << QStringList();
    // The same pair listed twice, in reverse: only the first ("x") is drawn.
    QTest::newRow("same pair twice")
        << QByteArray(R"({"links": [{"a": )" + a + R"(, "b": )" + b + R"(, "label": "x"}, {"a": )" + b + R"(, "b": )" + a
                      + R"(, "label": "y"}]})")
        << QStringList{QStringLiteral("a-b:x")};
}

void TestMapLinks::close_check_ignores_links_the_load_left_out()
{
    // The map shows exactly what the files hold: nothing to save, so closing
    // asks nothing.
    QFETCH(QByteArray, links);
    QFETCH(QStringList, drawn);
    Workspace ws;
    ScriptedPrompts prompts;
    load_nodes(ws, {"a", "b"}, links);
    QCOMPARE(link_names(ws), drawn);
    // `close` returns true only when the close event was accepted.
    QVERIFY(ws.window->close());
    QCOMPARE(prompts.asked.size(), 0);
}

void TestMapLinks::links_beside_another_data_go_by_name_only()
{
    // A hub joined to the first of two twins (same name and address), saved.
    Workspace ws;
    ScriptedPrompts prompts;
    load_nodes(ws, {"twin", "twin", "hub"});
    QList<ComputerNode*> nodes = ws.window->nodes();
    ws.window->map_links->connect_nodes(nodes[0], nodes[2]);
    ws.window->save_profile(true);
    const QString dir = ws.profile_dir(QStringLiteral("p"));
    const QByteArray old_links = Workspace::read(dir + QStringLiteral("/.links"));
    // `.links` records the hex SHA-256 of the exact `.data` bytes it was saved beside.
    const Json stored = Json::parse(old_links.toStdString());
    QCOMPARE(QByteArray::fromStdString(stored.value("data_sha256", std::string())),
             QCryptographicHash::hash(Workspace::read(ws.data_path(QStringLiteral("p"))), QCryptographicHash::Sha256).toHex());

    // That twin is deleted and another one added: the other twin now stands
    // first. The save is cut short after `.data`: the old `.links` stays.
    prompts.answers << int(QMessageBox::Yes);
    // Yes answers the deletion's confirmation.
    ws.window->mass_delete_nodes({nodes[0]});
    // A new, untracked twin at x = 600 with the same name and address.
    ws.window->_register_node(new ComputerNode(600, 0, QStringLiteral("twin"), QStringLiteral("10.0.0.1"), QString(),
                                               QStringLiteral("PC"), false, 10, 3));
    // After this save, writing the old `.links` back makes its recorded hash disagree with the new
    // `.data`.
    ws.window->save_profile(true);
    QFile links_file(dir + QStringLiteral("/.links"));
    QVERIFY(links_file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    links_file.write(old_links);
    links_file.close();

    // Neither twin ever had that link, and which one it was cannot be told.
    ws.select(QStringLiteral("p"));
    QCOMPARE(ws.window->nodes().size(), 3);
    // With the hash not matching, ends are sought by name only. Two twins match, so the link
    // cannot be placed and is dropped.
    QCOMPARE(link_names(ws), QStringList());
    // Dropping such a link leaves nothing unsaved.
    QVERIFY(!ws.window->map_links->unsaved(dir, ws.window->nodes()));
}

void TestMapLinks::node_link_lists_survive_removals_in_any_order()
{
    // A hub joined to four nodes; links leave it one by one in a scrambled
    // order, then come back by undo.
    Workspace ws;
    load_nodes(ws, {"hub", "n1", "n2", "n3", "n4"});
    const QList<ComputerNode*> nodes = ws.window->nodes();
    QList<NodeLink*> links;
    // links[0..3] join hub to n1..n4, and links[4] joins n2 to n3.
    for (int i = 1; i <= 4; ++i)
        links << ws.window->map_links->connect_nodes(nodes[0], nodes[i]);
    links << ws.window->map_links->connect_nodes(nodes[2], nodes[3]);
    // For each node, the names at the far end of its links, sorted, as "node:a,b".
    const auto ends = [&] {
        QStringList out;
        for (ComputerNode* node : nodes) {
            QStringList names;
            for (const NodeLink* link : node->links())
                names << (link->end_a() == node ? link->end_b() : link->end_a())->name;
            names.sort();
            out << node->name + QLatin1Char(':') + names.join(QLatin1Char(','));
        }
        return out.join(QLatin1Char(' '));
    };
    const QString all = QStringLiteral("hub:n1,n2,n3,n4 n1:hub n2:hub,n3 n3:hub,n2 n4:hub");
    QCOMPARE(ends(), all);
    // Removes hub–n3, hub–n1, n2–n3 and hub–n4 in that order, which leaves only hub–n2.
    for (int i : {2, 0, 4, 3})
        ws.window->map_links->remove_link(links[i]);
    QCOMPARE(ends(), QStringLiteral("hub:n2 n1: n2:hub n3: n4:"));
    // One undo per removal brings all five back.
    for (int i = 0; i < 4; ++i)
        ws.window->undo_stack->undo();
    QCOMPARE(ends(), all);
    // The hub goes with all its links at once; the lists of the others follow.
    ScriptedPrompts prompts;
    prompts.answers << int(QMessageBox::Yes);
    // Deleting hub takes its four links at once. n2–n3 stays, and n1 is left with no links.
    ws.window->mass_delete_nodes({nodes[0]});
    QCOMPARE(link_names(ws), QStringList{QStringLiteral("n2-n3:")});
    QCOMPARE(nodes[2]->links().size(), 1);
    QCOMPARE(nodes[1]->links().size(), 0);
    ws.window->undo_stack->undo();
    QCOMPARE(ends(), all);
}

void TestMapLinks::svg_export_holds_the_line()
{
    Workspace ws;
    load_nodes(ws, {"a", "b"});
    ws.window->map_links->connect_nodes(ws.node_named(QStringLiteral("a")), ws.node_named(QStringLiteral("b")));
    // `base` is the fixture's working directory.
    const QString path = ws.base.filePath(QStringLiteral("map.svg"));
    export_scene(*ws.window->scene, path);
    const QByteArray svg = Workspace::read(path);
    // Both untracked: a grey line from (0,0) to (300,0).
    const qsizetype at = svg.indexOf("stroke=\"#95a5a6\"");
    QVERIFY2(at >= 0, svg.left(2000).constData());
    const QByteArray group = svg.mid(at, svg.indexOf("</g>", at) - at);
    QVERIFY2(group.contains("points=\"0,0 300,0 \""), group.constData());
}

void TestMapLinks::archive_and_sync_carry_links()
{
    Workspace ws;
    load_nodes(ws, {"a", "b", "c"});
    // A single labelled link a–c, while b stays unlinked.
    ws.window->map_links->set_label(
        ws.window->map_links->connect_nodes(ws.node_named(QStringLiteral("a")), ws.node_named(QStringLiteral("c"))),
        QStringLiteral("uplink"));
    ws.window->save_profile(true);
    const QString dir = ws.profile_dir(QStringLiteral("p"));

    // Sync: the profile as one archive, put back over a profile without links.
    QTemporaryDir tmp;
    const QString zip = tmp.filePath(QStringLiteral("p.zip"));
    // The archive is packed with `.links` present. After the file is removed, replacing the
    // profile from the archive must restore it.
    profile_transfer::pack_profile(dir, zip);
    QVERIFY(QFile::remove(dir + QStringLiteral("/.links")));
    profile_transfer::replace_profile(zip, dir);
    ws.select(QStringLiteral("p"));
    QCOMPARE(link_names(ws), QStringList{QStringLiteral("a-c:uplink")});

    // Data archive of the current profile, imported over a profile without links.
    ScriptedPrompts prompts;
    const QString archive = tmp.filePath(QStringLiteral("export.zip"));
    // A zero timer fires inside the export dialog's modal loop. It picks the current profile,
    // keeps the password and accepts.
    QTimer::singleShot(0, [] {
        auto* dialog = qobject_cast<ExportDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->rb_current->setChecked(true);
        dialog->cb_change_password->setChecked(false);
        dialog->accept();
    });
    prompts.answers << archive;
    ws.window->export_data();
    QVERIFY2(QFileInfo::exists(archive), qPrintable(prompts.last().text));
    QVERIFY(QFile::remove(dir + QStringLiteral("/.links")));
    // The archive path, then Yes to confirm the import.
    prompts.answers << archive << int(QMessageBox::Yes);
    ws.window->import_data();
    ws.select(QStringLiteral("p"));
    QCOMPARE(link_names(ws), QStringList{QStringLiteral("a-c:uplink")});
}

KESTRUNE_TEST_MAIN(TestMapLinks)
#include "test_map_links.moc"
