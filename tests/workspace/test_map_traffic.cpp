// Link traffic from the window on a map of two lab devices joined by their
// cable: "Загрузка связей" draws the link by its load and is remembered for
// the profile, "Интерфейсы…" sets the ports in one undo step, "График
// трафика…" opens on the stored rates.
#include "app/snmp_settings.h"
#include "keychain/keychain.h"
#include "map/node_link.h"
#include "snmp/snmp_lab.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"
#include "traffic/link_interfaces_dialog.h"
#include "traffic/link_traffic.h"
#include "traffic/load_legend.h"
#include "traffic/traffic_graph_dialog.h"
#include "lab_map.h"
#include "workspace_fixture.h"

#include "workspace/map_export.h"
#include "workspace/map_links.h"

#include <QComboBox>
#include <QImage>
#include <QSettings>
#include <QSignalSpy>
#include <QUndoStack>

class TestMapTraffic : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void overlay_interfaces_and_graph();
};

void TestMapTraffic::overlay_interfaces_and_graph()
{
    REQUIRE_SNMP_LAB(lab);
    const int swp3 = lab_if_index(qEnvironmentVariable("KESTRUNE_LAB_SW1_NS"), QStringLiteral("swp3"));
    const int swp2 = lab_if_index(qEnvironmentVariable("KESTRUNE_LAB_SW1_NS"), QStringLiteral("swp2"));
    QVERIFY(swp3 > 0 && swp2 > 0);
    Workspace ws;
    SnmpSettings fast;
    fast.traffic_interval_s = 1;
    write_snmp_settings(*open_settings_scope(QStringLiteral("AppConfig")), fast);
    open_lab_map(ws, lab, {&lab.sw1});  // lab-srv1 has no rule
    NodeLink* link =
        ws.window->map_links->connect_nodes(ws.node_named(QStringLiteral("sw1")), ws.node_named(QStringLiteral("srv1")));
    QVERIFY(link);
    const int steps = ws.window->undo_stack->count();

    // "Интерфейсы…": lab-sw1's table is read (lab-srv1 has no rule), swp3
    // chosen; one undo step, and undo takes the ports back.
    on_next_dialog<LinkInterfacesDialog>([&](LinkInterfacesDialog* dialog) {
        QSignalSpy filled(dialog, &LinkInterfacesDialog::filled);
        if (dialog->combo_a->count() < 2)
            filled.wait(15000);
        dialog->combo_a->setCurrentIndex(dialog->combo_a->findData(swp2));
        dialog->accept();
    });
    ws.window->edit_link_interfaces(link);
    QCOMPARE(link->if_index(link->end_a()), swp2);
    QCOMPARE(link->port_name(link->end_a()), QStringLiteral("swp2"));
    QCOMPARE(ws.window->undo_stack->count(), steps + 1);
    ws.window->undo_stack->undo();
    QVERIFY(link->ports().empty());
    ws.window->undo_stack->redo();
    QCOMPARE(link->if_index(link->end_a()), swp2);
    on_next_dialog<LinkInterfacesDialog>([&](LinkInterfacesDialog* dialog) {
        QSignalSpy filled(dialog, &LinkInterfacesDialog::filled);
        if (dialog->combo_a->count() < 3)
            filled.wait(15000);
        dialog->combo_a->setCurrentIndex(dialog->combo_a->findData(swp3));
        dialog->accept();
    });
    ws.window->edit_link_interfaces(link);
    QCOMPARE(link->if_index(link->end_a()), swp3);

    // The switch: the link is drawn by its load once two readings came, the
    // legend shows, and the choice is the profile's.
    QVERIFY(!link->load());
    ws.window->cb_link_load->setChecked(true);
    QVERIFY(ws.window->load_legend->isVisibleTo(ws.window.get()));
    QTRY_VERIFY_WITH_TIMEOUT(link->load().has_value(), 20000);
    QVERIFY2(link->load()->text.startsWith(QStringLiteral("↓ ")), qPrintable(link->load()->text));
    QVERIFY(link_load_shown(*open_settings_scope(QStringLiteral("Global")), QStringLiteral("lab")));
    // An export draws what is on screen: the legend in its lower left corner.
    const QString png = ws.base.filePath(QStringLiteral("map.png"));
    export_scene(*ws.window->scene, png, ws.window->link_load_export());
    const QImage image(png);
    QVERIFY(!image.isNull());
    QCOMPARE(image.pixelColor(15, image.height() - 15).alpha(), 255);
    ws.window->cb_link_load->setChecked(false);
    QVERIFY(!ws.window->link_load_export());
    QVERIFY(!link->load());
    QVERIFY(!ws.window->load_legend->isVisibleTo(ws.window.get()));
    QVERIFY(!link_load_shown(*open_settings_scope(QStringLiteral("Global")), QStringLiteral("lab")));

    // The graph reads what was stored of swp3 meanwhile.
    ScriptedPrompts prompts;
    ws.window->show_traffic_graph(link);
    QCOMPARE(prompts.asked.size(), 0);
    auto* graph = ws.window->findChild<TrafficGraphDialog*>();
    QVERIFY(graph);
    QTRY_VERIFY_WITH_TIMEOUT(!graph->shown().points.isEmpty(), 10000);
    graph->close();
}

KESTRUNE_TEST_MAIN(TestMapTraffic)
#include "test_map_traffic.moc"
