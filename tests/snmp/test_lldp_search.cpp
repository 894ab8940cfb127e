// "Найти связи (LLDP)" through the room's search against the lab's real
// agents: its cables found with both ports, the device left off the map
// offered and linked once added, nothing new the second time, a node that
// does not answer reported, and a cable that goes down and up followed.
#include "snmp/lldp_search.h"
#include "snmp_lab.h"
#include "support/test_main.h"

#include <QProcess>
#include <QSignalSpy>
#include <QTest>

namespace {

enum : quint64 { kSw1 = 1, kSw2 = 2, kSrv1 = 3, kSrv2 = 4, kBad = 5 };

std::vector<LldpSearchTarget> lab_targets(const SnmpLab& lab)
{
    return {{kSw1, lab.v2c(lab.sw1)}, {kSw2, lab.v3()}, {kSrv1, lab.v2c(lab.srv1)},
            {kSrv2, lab.v2c(lab.srv2)}, {kBad, lab.v2c(lab.hostile)}};
}

// The lab's map without lab-srv2, names as an administrator typed them.
std::vector<MapNodeRef> map_without_srv2(const SnmpLab& lab)
{
    return {{kSw1, QStringLiteral("Lab-SW1"), lab.sw1.ip},
            {kSw2, QStringLiteral("lab-sw2"), lab.sw2.ip},
            {kSrv1, QStringLiteral("srv one"), lab.srv1.ip},
            {kBad, lab.hostile.name, lab.hostile.ip}};
}

// "a-b: port#ifIndex — port#ifIndex, ..." per link, ifIndex shown as "+"
// when found (the lab's numbers are the kernel's and change with each lab).
QStringList described(const LldpLinkSearch& search, bool with_if_index = true)
{
    QStringList lines;
    for (const FoundLink& l : search.links) {
        QStringList cables;
        for (const LinkPortPair& p : l.ports)
            cables << QStringLiteral("%1%2 — %3%4")
                          .arg(p.a.name, p.a.if_index > 0 && with_if_index ? "+" : "", p.b.name,
                               p.b.if_index > 0 && with_if_index ? "+" : "");
        lines << QStringLiteral("%1-%2 %3: %4 [%5]")
                     .arg(l.a)
                     .arg(l.b)
                     .arg(l.protocol, cables.join(", "), l.label);
    }
    return lines;
}

// Runs the search to its end (a hang fails at the bound).
bool run(LldpSearch& search, const std::vector<LldpSearchTarget>& targets)
{
    QSignalSpy done(&search, &LldpSearch::finished);
    search.start(targets);
    return done.count() == 1 || done.wait(60000);
}

bool ip(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("ip"), args);
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

class TestLldpSearch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lab_cables();
    void silent_node_reported();
    void cable_down_and_up();
};

void TestLldpSearch::lab_cables()
{
    REQUIRE_SNMP_LAB(lab);
    // The map's nodes are read, lab-srv2 is not on it.
    std::vector<LldpSearchTarget> on_map = lab_targets(lab);
    std::erase_if(on_map, [](const LldpSearchTarget& t) { return t.node_id == kSrv2; });
    LldpSearch search;
    QSignalSpy progress(&search, &LldpSearch::progress);
    QVERIFY(run(search, on_map));
    QCOMPARE(progress.count(), 4);
    QCOMPARE(progress.last().at(0).toInt(), 4);
    QStringList errors;
    for (const LldpSearchError& e : search.errors())
        errors << e.text;
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join('\n')));
    QCOMPARE(search.polled().size(), size_t(4));

    // Each cable once, however many ends saw it; the two between the
    // switches one link.
    const LldpLinkSearch first = find_lldp_links(search.polled(), map_without_srv2(lab), {});
    QCOMPARE(described(first), (QStringList{"1-2 LLDP: swp1+ — swp1+, swp2+ — swp2+ [swp1 — swp1, swp2 — swp2]",
                                            "1-3 LLDP: swp3+ — eth0+ [swp3 — eth0]"}));
    QCOMPARE(first.added, 2);
    QCOMPARE(first.present, 0);
    QCOMPARE(first.unknown.size(), size_t(1));
    const UnknownNeighbour& srv2 = first.unknown.front();
    QCOMPARE(srv2.node_name(), lab.srv2.name);
    QCOMPARE(srv2.management_address, lab.srv2.ip);
    QCOMPARE(srv2.model, QStringLiteral("Generic"));
    QCOMPARE(srv2.seen_by.size(), size_t(1));
    QCOMPARE(srv2.seen_by.front().node_id, quint64(kSw2));
    QCOMPARE(srv2.seen_by.front().local_port.name, QStringLiteral("swp3"));

    // Added as "Добавить на карту" adds it: linked at once.
    std::vector<MapNodeRef> grown = map_without_srv2(lab);
    grown.push_back({kSrv2, srv2.node_name(), srv2.management_address});
    const LldpLinkSearch added = find_lldp_links(search.polled(), grown, {{1, 2}, {1, 3}});
    QVERIFY(added.unknown.empty());
    QCOMPARE(added.added, 1);
    // Seen from the switch only: the server's ifIndex is not known yet.
    QCOMPARE(described(added).last(), QStringLiteral("2-4 LLDP: swp3+ — eth0 [swp3 — eth0]"));

    // The next search over the grown map (lab-srv2 read too) finds them all present.
    LldpSearch again;
    QVERIFY(run(again, lab_targets(lab)));
    const LldpLinkSearch second = find_lldp_links(again.polled(), grown, {{1, 2}, {1, 3}, {2, 4}});
    QCOMPARE(second.added, 0);
    QCOMPARE(second.present, 3);
    QCOMPARE(described(second).last(), QStringLiteral("2-4 LLDP: swp3+ — eth0+ [swp3 — eth0]"));
    QVERIFY(second.unknown.empty());
}

void TestLldpSearch::silent_node_reported()
{
    // A community the agent does not know: no answer, within its time-out
    // and retries, while the others are read as usual.
    REQUIRE_SNMP_LAB(lab);
    std::vector<LldpSearchTarget> targets{{kSw1, lab.v2c(lab.sw1)}, {kBad, lab.v2c(lab.hostile, "not-the-community")}};
    targets[1].target.retries = 0;
    LldpSearch search;
    QVERIFY(run(search, targets));
    QCOMPARE(search.polled().size(), size_t(1));
    QCOMPARE(search.polled().front().node_id, quint64(kSw1));
    QCOMPARE(search.errors().size(), size_t(1));
    QCOMPARE(search.errors().front().node_id, quint64(kBad));
    QVERIFY2(search.errors().front().text.contains(lab.hostile.ip), qPrintable(search.errors().front().text));

    // Cancelled: nothing more arrives.
    LldpSearch cancelled;
    QSignalSpy done(&cancelled, &LldpSearch::finished);
    cancelled.start(lab_targets(lab));
    cancelled.cancel();
    QVERIFY(!done.wait(3000));
    QVERIFY(!cancelled.running());
}

void TestLldpSearch::cable_down_and_up()
{
    // A cable of this test's own between lab-sw1 and lab-srv2 (the lab's
    // cables stay as they are for the other tests).
    REQUIRE_SNMP_LAB(lab);
    if (geteuid() != 0)
        QSKIP("needs root to lay a cable in the lab");
    const QString sw1_ns = qEnvironmentVariable("KESTRUNE_LAB_SW1_NS");
    const QString srv2_ns = qEnvironmentVariable("KESTRUNE_LAB_SRV2_NS");
    ip({"-n", sw1_ns, "link", "del", "swp9"});
    QVERIFY(ip({"link", "add", "swp9", "netns", sw1_ns, "type", "veth", "peer", "name", "eth9", "netns", srv2_ns}));
    const auto cleanup = qScopeGuard([&] { ip({"-n", sw1_ns, "link", "del", "swp9"}); });
    QVERIFY(ip({"-n", sw1_ns, "link", "set", "swp9", "up"}));
    QVERIFY(ip({"-n", srv2_ns, "link", "set", "eth9", "up"}));

    const std::vector<MapNodeRef> map{{kSw1, lab.sw1.name, lab.sw1.ip}, {kSrv2, lab.srv2.name, lab.srv2.ip}};
    const std::vector<LldpSearchTarget> targets{{kSw1, lab.v2c(lab.sw1)}, {kSrv2, lab.v2c(lab.srv2)}};
    // Searches until the cable shows as expected: lldpd sends every second
    // and forgets a neighbour when its port goes down or its hold time ends.
    auto cable_seen = [&] {
        LldpSearch search;
        if (!run(search, targets))
            return QStringList{"hang"};
        // The agents list a new interface in their tables only after their
        // own cache time: the names are what counts here.
        return described(find_lldp_links(search.polled(), map, {}), false);
    };
    const QStringList up{"1-4 LLDP: swp9 — eth9 [swp9 — eth9]"};
    QTRY_COMPARE_WITH_TIMEOUT(cable_seen(), up, 30000);
    QVERIFY(ip({"-n", sw1_ns, "link", "set", "swp9", "down"}));
    QTRY_COMPARE_WITH_TIMEOUT(cable_seen(), QStringList(), 30000);
    QVERIFY(ip({"-n", sw1_ns, "link", "set", "swp9", "up"}));
    QTRY_COMPARE_WITH_TIMEOUT(cable_seen(), up, 30000);
}

KESTRUNE_TEST_MAIN(TestLldpSearch)
#include "test_lldp_search.moc"
