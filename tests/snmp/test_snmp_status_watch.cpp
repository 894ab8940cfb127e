// The light SNMP poll of the map against the lab: the tooltip gains sysName
// and uptime, an agent that stops answering while ping answers marks its
// node, and a node without an SNMP rule is never asked.
#include "map/computer_node.h"
#include "snmp/snmp_status_watch.h"
#include "snmp_lab.h"
#include "support/test_main.h"

#include <QGraphicsScene>
#include <QSignalSpy>
#include <QTest>

class TestSnmpStatusWatch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void tooltip_and_silent_mark();
};

void TestSnmpStatusWatch::tooltip_and_silent_mark()
{
    REQUIRE_SNMP_LAB(lab);
    QGraphicsScene scene;
    auto* sw1 = new ComputerNode(0, 0, QStringLiteral("sw1"), lab.sw1.ip, {}, QStringLiteral("Switch"), true, 10, 3);
    auto* bare = new ComputerNode(100, 0, QStringLiteral("no rule"), lab.srv1.ip, {}, QStringLiteral("PC"), true, 10, 3);
    auto* off = new ComputerNode(200, 0, QStringLiteral("untracked"), lab.srv2.ip, {}, QStringLiteral("PC"), false, 10, 3);
    for (ComputerNode* n : {sw1, bare, off}) {
        scene.addItem(n);
        n->on_ping_result(n, 3, 3, false);
    }
    QByteArray community = lab.sw1.community.toUtf8();
    QStringList asked;
    SnmpStatusWatch watch(&scene, [&]() -> std::optional<SnmpTargetLookup> {
        return SnmpTargetLookup([&](const QString& address) -> std::optional<SnmpTarget> {
            asked << address;
            if (address != lab.sw1.ip)
                return std::nullopt;
            SnmpTarget t = lab.v2c(lab.sw1, community);
            t.retries = 0;
            return t;
        });
    });
    watch.interval_ms = 0;  // every tick polls
    QSignalSpy changed(&watch, &SnmpStatusWatch::status_changed);

    watch.tick();
    QVERIFY(changed.wait(30000));
    // The untracked node is not even looked up; the one without a rule is
    // looked up but never asked.
    QCOMPARE(asked, (QStringList{lab.sw1.ip, lab.srv1.ip}));
    QCOMPARE(changed.count(), 1);
    QVERIFY(sw1->toolTip().contains(QStringLiteral("SNMP sysName: %1").arg(lab.sw1.name)));
    QVERIFY(sw1->toolTip().contains(QStringLiteral("Время работы (SNMP): ")));
    QVERIFY(!sw1->snmp_silent());
    QVERIFY(bare->toolTip().isEmpty());

    // The agent stops answering (to us), ping still answers: marked, the
    // ping colours untouched.
    community = "no-longer-the-community";
    watch.tick();
    QTRY_VERIFY_WITH_TIMEOUT(changed.count() == 2, 30000);
    QVERIFY(sw1->snmp_silent());
    QCOMPARE(sw1->status, QStringLiteral("green"));
    QVERIFY2(sw1->toolTip().contains(QStringLiteral("SNMP: агент не отвечает")), qPrintable(sw1->toolTip()));
    // The last known name stays in the tooltip.
    QVERIFY(sw1->toolTip().contains(lab.sw1.name));

    // Answering again: the mark goes.
    community = lab.sw1.community.toUtf8();
    watch.tick();
    QTRY_VERIFY_WITH_TIMEOUT(changed.count() == 3, 30000);
    QVERIFY(!sw1->snmp_silent());
}

KESTRUNE_TEST_MAIN(TestSnmpStatusWatch)
#include "test_snmp_status_watch.moc"
