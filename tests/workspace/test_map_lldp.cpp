// "Найти связи (LLDP)" from the window on a map of the lab's devices: the
// links drawn with their ports, the missing switch added when asked, the
// whole search one undo step, a second search changing nothing; and
// "Расположить автоматически" on a locked map moving nothing.
#include "keychain/keychain.h"
#include "map/node_link.h"
#include "snmp/lldp_summary_dialog.h"
#include "snmp/snmp_lab.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"
#include "lab_map.h"
#include "workspace_fixture.h"

#include "workspace/map_links.h"

#include <QCheckBox>
#include <QGraphicsScene>
#include <QListWidget>
#include <QPushButton>
#include <QUndoStack>

namespace {

QStringList link_lines(const Workspace& ws)
{
    QStringList out;
    for (QGraphicsItem* item : ws.window->scene->items())
        if (const NodeLink* link = link_cast(item))
            out << link->end_a()->name + QLatin1Char('-') + link->end_b()->name + QStringLiteral(": ") + link->label();
    out.sort();
    return out;
}

}  // namespace

class TestMapLldp : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void search_adds_links_and_neighbour_in_one_step();
    void arrange_leaves_a_locked_map_alone();
};

void TestMapLldp::search_adds_links_and_neighbour_in_one_step()
{
    REQUIRE_SNMP_LAB(lab);
    Workspace ws;
    open_lab_map(ws, lab, {&lab.sw1, &lab.srv1});

    // A cable drawn by hand, with a label of the user's own: it gets the
    // ports, keeps the label, and is not drawn twice.
    ComputerNode* sw1 = ws.node_named(QStringLiteral("sw1"));
    NodeLink* by_hand = ws.window->map_links->connect_nodes(sw1, ws.node_named(QStringLiteral("srv1")));
    ws.window->map_links->set_label(by_hand, QStringLiteral("мой кабель"));
    QCOMPARE(ws.window->undo_stack->count(), 2);

    ScriptedPrompts prompts;
    bool offered = false;
    on_next_dialog<LldpSummaryDialog>([&](LldpSummaryDialog* summary) {
        offered = summary->btn_add && summary->neighbours->count() == 1 &&
                  summary->neighbours->item(0)->text().startsWith(lab.sw2.name);
        summary->btn_add->click();
    });
    ws.window->discover_links(ws.window->nodes());
    QVERIFY(offered);
    QCOMPARE(prompts.asked.size(), 0);
    QCOMPARE(ws.window->undo_stack->count(), 3);
    ComputerNode* sw2 = ws.node_named(lab.sw2.name);
    QVERIFY(sw2);
    QCOMPARE(sw2->ip, lab.sw2.ip);
    QCOMPARE(sw2->model, QStringLiteral("Switch"));
    const QStringList found{QStringLiteral("sw1-lab-sw2: swp1 — swp1, swp2 — swp2"), QStringLiteral("sw1-srv1: мой кабель")};
    QCOMPARE(link_lines(ws), found);
    NodeLink* bundle = MapLinks::link_between(sw2, sw1);
    QCOMPARE(bundle->ports().protocol, QStringLiteral("LLDP"));
    QVERIFY(bundle->if_index(sw1) > 0);
    QCOMPARE(by_hand->port_name(sw1), QStringLiteral("swp3"));
    QVERIFY(by_hand->if_index(by_hand->end_b()) > 0);

    // The whole search goes with one undo, and comes back with one redo.
    ws.window->undo_stack->undo();
    QCOMPARE(link_lines(ws), QStringList{QStringLiteral("sw1-srv1: мой кабель")});
    QVERIFY(by_hand->ports().empty());
    QVERIFY(!ws.node_named(lab.sw2.name));
    QCOMPARE(ws.window->nodes().size(), 2);
    ws.window->undo_stack->redo();
    QCOMPARE(link_lines(ws), found);

    // Again: everything is on the map already, nothing to undo.
    on_next_dialog<LldpSummaryDialog>([&](LldpSummaryDialog* summary) {
        offered = summary->btn_add != nullptr;
        summary->btn_close->click();
    });
    ws.window->discover_links(ws.window->nodes());
    QVERIFY(!offered);
    QCOMPARE(ws.window->undo_stack->count(), 3);
    QCOMPARE(link_lines(ws), found);
}

void TestMapLldp::arrange_leaves_a_locked_map_alone()
{
    Workspace ws;
    ws.write_profile(QStringLiteral("p"), "{\"nodes\": [" + node_json("a", "", 0, 0) + ", " + node_json("b", "", 0, 0) +
                                              ", " + node_json("c", "", 500, 0) + "], \"map_file\": null, "
                                              "\"bg_color\": \"#ffffff\", \"pings_paused\": false, \"edit_locked\": true}");
    ws.select(QStringLiteral("p"));
    ScriptedPrompts prompts;
    const QList<ComputerNode*> two{ws.node_named("a"), ws.node_named("b")};
    ws.window->arrange_nodes(two);
    QCOMPARE(prompts.asked.size(), 1);
    QCOMPARE(two[0]->pos(), two[1]->pos());

    // Unlocked: the two piled up nodes come apart in one step; c stays.
    ws.window->cb_lock->setChecked(false);
    ws.window->arrange_nodes(two);
    QVERIFY(two[0]->pos() != two[1]->pos());
    QCOMPARE(ws.node_named("c")->pos(), QPointF(500, 0));
    QCOMPARE(ws.window->undo_stack->count(), 1);
    ws.window->undo_stack->undo();
    QCOMPARE(two[0]->pos(), two[1]->pos());
}

KESTRUNE_TEST_MAIN(TestMapLldp)
#include "test_map_lldp.moc"
