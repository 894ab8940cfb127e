/*
 * Checks that find_lldp_links pairs cable ends into links, resolves each end's port to an ifIndex
 * and reports neighbours that are on no map node. It works from LLDP tables parsed from the polled
 * nodes' walks, the map's nodes and the map's existing links. described() flattens a search into
 * text lines so each case compares plain string lists, and device_rows() hands out the fixture
 * walk for a node id. lab_links runs the three-device fixture with whole OID subtrees removed, to
 * model agents that lack tables. The other tests build small walks inline to check how a neighbour
 * is matched to a node, how existing map links keep their direction, how an added unknown
 * neighbour becomes a link end, and how repeated entries merge.
 */
#include "snmp/lldp_links.h"
#include "support/test_main.h"

#include "lldp_fixture.h"
#include "walk_text.h"

#include <QTest>

namespace {

// One line per link and per unknown neighbour: what a reader of the summary
// needs, ifIndexes after '#' (0: not found).
QStringList described(const LldpLinkSearch& search)
{
    // Links come before unknown neighbours, so a caller can take .last() for the unknown one when
    // there is one.
    QStringList lines;
    // e.g. ge-0/0/2#515, or ge-0/0/2#0 when the core was not read and nothing gave that port an
    // ifIndex.
    auto port = [](const LinkPort& p) { return QStringLiteral("%1#%2").arg(p.name).arg(p.if_index); };
    for (const FoundLink& link : search.links) {
        QStringList cables;
        for (const LinkPortPair& pair : link.ports)
            cables.append(port(pair.a) + QStringLiteral(" — ") + port(pair.b));
        lines.append(QStringLiteral("%1-%2%3: %4")
                         .arg(link.a)
                         .arg(link.b)
                         .arg(link.present() ? QStringLiteral(" present") : QString())
                         .arg(cables.join(QStringLiteral(", "))));
    }
    for (const UnknownNeighbour& n : search.unknown) {
        QStringList seen;
        for (const NeighbourSighting& s : n.seen_by)
            seen.append(QStringLiteral("%1 %2 %3").arg(s.node_id).arg(port(s.local_port), s.remote_port));
        // Fields stay separated by single spaces even when empty, so a neighbour with no name and
        // no address prints as "new   00:00:5e:00:53:01 ..."; the chassis prints in lower case
        // with colons.
        lines.append(QStringLiteral("new %1 %2 %3 %4 seen by %5")
                         .arg(n.system_name, n.management_address, n.chassis_id, n.model, seen.join(QStringLiteral(", "))));
    }
    return lines;
}

SnmpRows device_rows(quint64 id)
{
    // Any id other than 11 and 12 gets srv1's walk.
    return walk_rows(id == kExCore ? kExCoreWalk : id == kSwAccess ? kSwAccessWalk : kSrv1Walk);
}

}  // namespace

// Each *_data slot fills rows that QTest runs through the slot of the same name, which reads them
// back with QFETCH.
class TestLldpLinks : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lab_links_data();
    void lab_links();
    void neighbour_matched_to_node_data();
    void neighbour_matched_to_node();
    void existing_link_gets_the_ports();
    void unknown_neighbour_added_then_linked();
    void repeated_and_own_entries();
};

void TestLldpLinks::lab_links_data()
{
    // The node ids whose walks are polled.
    QTest::addColumn<QList<quint64>>("read");
    QTest::addColumn<QStringList>("dropped");  // OID prefixes no agent serves
    QTest::addColumn<QStringList>("expected");

    // Address, chassis and model all come from the core's remote entry on port 517, since no walk
    // describes the router itself.
    const QString core_unknown =
        QStringLiteral("new edge-rtr 192.0.2.254 00:00:5e:00:53:01 Router seen by 11 ge-0/0/11#517 xe-0/1/0");
    const QStringList all_read{
        QStringLiteral("11-12: ge-0/0/2#515 — Gi1/0/24#10124, ge-0/0/10#516 — Gi1/0/23#10123"),
        QStringLiteral("12-13: Gi1/0/1#10101 — eth0#2"),
        core_unknown,
    };
    QTest::newRow("every device read") << QList<quint64>{kExCore, kSwAccess, kSrv1} << QStringList() << all_read;
    // The ends that were not read are named as their neighbours saw them.
    QTest::newRow("the switch alone")
        << QList<quint64>{kSwAccess} << QStringList()
        << QStringList{QStringLiteral("11-12: ge-0/0/2#0 — Gi1/0/24#10124, ge-0/0/10#0 — Gi1/0/23#10123"),
                       QStringLiteral("12-13: Gi1/0/1#10101 — eth0#0")};
    // Here the switch is the end that was not read: its ports take the names the core and srv1
    // report, with ifIndex 0, yet the lines still put the lower node id first.
    QTest::newRow("all but the switch")
        << QList<quint64>{kExCore, kSrv1} << QStringList()
        << QStringList{QStringLiteral("11-12: ge-0/0/2#515 — Gi1/0/24#0, ge-0/0/10#516 — Gi1/0/23#0"),
                       QStringLiteral("12-13: Gi1/0/1#0 — eth0#2"), core_unknown};
    // What one side lacks, the other side's view fills in; a cable seen from
    // both ends stays one cable.
    QStringList switch_port_table;  // the switch's ports are 1, 23 and 24; the others' are not
    for (const char* column : {"2", "3", "4"}) {
        for (const char* port : {"1", "23", "24"})
            switch_port_table.append(QStringLiteral("1.0.8802.1.1.2.1.3.7.1.%1.%2").arg(column, port));
    }
    // With the switch's own port rows gone, its ports still come out as Gi1/0/24#10124 and so on,
    // so the name can only come from what the core reports, matched against the switch's interface
    // tables.
    QTest::newRow("no lldpLocPortTable on the switch")
        << QList<quint64>{kExCore, kSwAccess, kSrv1} << switch_port_table << all_read;
    // Dropping ifName and ifAlias changes nothing: ifTable alone still resolves every port.
    QTest::newRow("no ifXTable") << QList<quint64>{kExCore, kSwAccess, kSrv1}
                                 << QStringList{QStringLiteral("1.3.6.1.2.1.31")} << all_read;
    // Without the port id subtype and id columns the links stay the same, filled in from their
    // other ends. The unknown router has no other end, so its remote port falls back to the port
    // description "to ex-core".
    QTest::newRow("no remote port ids")
        << QList<quint64>{kExCore, kSwAccess, kSrv1}
        << QStringList{QStringLiteral("1.0.8802.1.1.2.1.4.1.1.6"), QStringLiteral("1.0.8802.1.1.2.1.4.1.1.7")}
        << QStringList{all_read[0], all_read[1],
                       QString(core_unknown).replace(QStringLiteral("xe-0/1/0"), QStringLiteral("to ex-core"))};
    // With no ifTable or ifXTable every ifIndex is 0, including the core's 515 to 517, so a local
    // port number is not reported as an ifIndex on its own.
    QTest::newRow("no interface tables")
        << QList<quint64>{kExCore, kSwAccess, kSrv1}
        << QStringList{QStringLiteral("1.3.6.1.2.1.2"), QStringLiteral("1.3.6.1.2.1.31")}
        << QStringList{QStringLiteral("11-12: ge-0/0/2#0 — Gi1/0/24#0, ge-0/0/10#0 — Gi1/0/23#0"),
                       QStringLiteral("12-13: Gi1/0/1#0 — eth0#0"),
                       QString(core_unknown).replace(QStringLiteral("#517"), QStringLiteral("#0"))};
    // No device tells its own ports: a single cable is still one, but which
    // of two sightings of a bundle is which cannot be known.
    QTest::newRow("no lldpLocPortTable anywhere")
        << QList<quint64>{kExCore, kSwAccess, kSrv1} << QStringList{QStringLiteral("1.0.8802.1.1.2.1.3.7")}
        << QStringList{QStringLiteral("11-12: #0 — Gi1/0/23#10123, #0 — Gi1/0/24#10124, "
                                      "ge-0/0/2#515 — #0, ge-0/0/10#516 — #0"),
                       all_read[1], QString(core_unknown).replace(QStringLiteral("ge-0/0/11#517"), QStringLiteral("#0"))};
    // Removing the whole remote subtree leaves only local identities, which yield no links and no
    // unknown neighbours.
    QTest::newRow("no neighbour tables")
        << QList<quint64>{kExCore, kSwAccess, kSrv1} << QStringList{QStringLiteral("1.0.8802.1.1.2.1.4")}
        << QStringList();
    QTest::newRow("nothing read") << QList<quint64>{} << QStringList() << QStringList();
}

void TestLldpLinks::lab_links()
{
    QFETCH(QList<quint64>, read);
    QFETCH(QStringList, dropped);
    QFETCH(QStringList, expected);
    // No map links are passed, so every link found is new.
    std::vector<LldpPolledNode> polled;
    for (const quint64 id : read)
        polled.push_back({id, parse_lldp_tables(without(device_rows(id), dropped))});
    const LldpLinkSearch search = find_lldp_links(polled, lab_map_nodes(), {});
    QCOMPARE(described(search), expected);
    // found counts links only; the unknown router does not add to it.
    QCOMPARE(search.found, int(search.links.size()));
    QCOMPARE(search.added, search.found);
    QCOMPARE(search.present, 0);
    for (const FoundLink& link : search.links) {
        QCOMPARE(link.protocol, QStringLiteral("LLDP"));
        QCOMPARE(link.label, lldp_link_label(link.ports));
    }
    // Only the "every device read" row gets past this check.
    if (expected == QStringList() || read.size() < 3 || !dropped.isEmpty())
        return;
    // The label keeps the port names without ifIndexes, in the order of the printed pairs.
    QCOMPARE(search.links[0].label, QStringLiteral("ge-0/0/2 — Gi1/0/24, ge-0/0/10 — Gi1/0/23"));
}

void TestLldpLinks::neighbour_matched_to_node_data()
{
    QTest::addColumn<QString>("address");  // the neighbour's management address
    QTest::addColumn<QString>("chassis");   // its chassis MAC
    QTest::addColumn<QString>("name");      // its system name
    QTest::addColumn<int>("expected");      // the node it is; 0: unknown; -1: left out

    QTest::newRow("address of a node") << "192.0.2.4" << "" << "" << 4;
    QTest::newRow("address a read node announces") << "198.51.100.2" << "" << "" << 2;
    // The address wins: the chassis is node 2's and the name fits node 3, yet 4 is expected.
    QTest::newRow("address before chassis and name") << "192.0.2.4" << "00:00:5e:00:53:02" << "access-3" << 4;
    // The chassis comes next: it equals node 2's lldpLocChassisId and beats the name printer,
    // which would give node 4.
    QTest::newRow("chassis of a read node") << "203.0.113.9" << "00:00:5e:00:53:02" << "printer" << 2;
    QTest::newRow("chassis before name") << "" << "00:00:5e:00:53:03" << "printer" << 3;
    QTest::newRow("name in another case") << "" << "" << "PRINTER" << 4;
    QTest::newRow("name with a domain, node's without") << "" << "" << "printer.example.org" << 4;
    // Node 3's name is "Access 3", so this match goes through its address field, a host name,
    // compared without its domain.
    QTest::newRow("name without a domain, node's host name with one") << "" << "" << "access-3" << 3;
    QTest::newRow("full name with a trailing dot") << "" << "" << "Access-3.Example.Org." << 3;
    QTest::newRow("name of a read node's own system") << "" << "" << "core-sw-2" << 2;
    // Differing domains keep the names apart, though a missing domain on either side does not.
    QTest::newRow("names with other domains") << "" << "" << "access-3.other.net" << 0;
    QTest::newRow("address of two nodes, then the name") << "192.0.2.5" << "" << "dup-b" << 6;
    // twin and Twin are equal ignoring case, so the name is ambiguous and the neighbour stays
    // unknown.
    QTest::newRow("name of two nodes") << "" << "" << "twin" << 0;
    QTest::newRow("unknown everything") << "203.0.113.9" << "00:00:5e:00:53:99" << "nobody" << 0;
    // A neighbour that is the reading node itself is dropped: it is neither linked nor listed as
    // unknown.
    QTest::newRow("the node that saw it") << "192.0.2.1" << "" << "" << -1;
    // With no address, chassis or name there is nothing to list, even though its port id is known.
    QTest::newRow("nothing to know it by") << "" << "" << "" << -1;
}

void TestLldpLinks::neighbour_matched_to_node()
{
    QFETCH(QString, address);
    QFETCH(QString, chassis);
    QFETCH(QString, name);
    QFETCH(int, expected);

    // Node 1 sees the neighbour on its port 7. Nodes 2 and 3 were read too:
    // only their own identity answered.
    QByteArray seer = R"(
        .1.0.8802.1.1.2.1.3.7.1.2.7 = INTEGER: 5
        .1.0.8802.1.1.2.1.3.7.1.3.7 = STRING: "eth7"
        .1.0.8802.1.1.2.1.4.1.1.6.0.7.1 = INTEGER: 5
        .1.0.8802.1.1.2.1.4.1.1.7.0.7.1 = STRING: "port1"
    )";
    // The row index is local port 7, remote index 1, then address subtype 1 and length 4, with the
    // dotted address as the last four components.
    if (!address.isEmpty())
        seer += ".1.0.8802.1.1.2.1.4.2.1.3.0.7.1.1.4." + address.toLatin1() + " = INTEGER: 2\n";
    if (!chassis.isEmpty()) {
        // Chassis subtype 4, with the MAC written as the walk's spaced hex bytes.
        seer += ".1.0.8802.1.1.2.1.4.1.1.4.0.7.1 = INTEGER: 4\n";
        seer += ".1.0.8802.1.1.2.1.4.1.1.5.0.7.1 = Hex-STRING: " + chassis.toLatin1().replace(':', ' ') + "\n";
    }
    if (!name.isEmpty())
        seer += ".1.0.8802.1.1.2.1.4.1.1.9.0.7.1 = STRING: \"" + name.toUtf8() + "\"\n";
    // Node 2 answers its system name, chassis and a management address; node 3 answers only its
    // chassis.
    const std::vector<LldpPolledNode> polled{
        {1, parse_lldp_tables(walk_rows(seer.constData()))},
        {2, parse_lldp_tables(walk_rows(R"(
            .1.3.6.1.2.1.1.5.0 = STRING: "core-sw-2"
            .1.0.8802.1.1.2.1.3.1.0 = INTEGER: 4
            .1.0.8802.1.1.2.1.3.2.0 = Hex-STRING: 00 00 5E 00 53 02
            .1.0.8802.1.1.2.1.3.8.1.3.1.4.198.51.100.2 = INTEGER: 5
        )"))},
        {3, parse_lldp_tables(walk_rows(R"(
            .1.0.8802.1.1.2.1.3.1.0 = INTEGER: 4
            .1.0.8802.1.1.2.1.3.2.0 = Hex-STRING: 00 00 5E 00 53 03
        )"))},
    };
    const std::vector<MapNodeRef> nodes{
        {1, QStringLiteral("seer"), QStringLiteral("192.0.2.1")},
        {2, QStringLiteral("sw2"), QStringLiteral("192.0.2.2")},
        {3, QStringLiteral("Access 3"), QStringLiteral("access-3.example.org")},
        {4, QStringLiteral("Printer"), QStringLiteral("192.0.2.4")},
        {5, QStringLiteral("dup-a"), QStringLiteral("192.0.2.5")},
        {6, QStringLiteral("dup-b"), QStringLiteral(" 192.0.2.5 ")},
        {8, QStringLiteral("twin"), QStringLiteral("192.0.2.8")},
        {9, QStringLiteral("Twin"), QStringLiteral("192.0.2.9")},
    };
    const LldpLinkSearch search = find_lldp_links(polled, nodes, {});
    if (expected > 0) {
        // One link from the seer to the expected node, labelled from the seer's local port id eth7
        // and the remote port id port1.
        QCOMPARE(search.links.size(), size_t(1));
        QCOMPARE(search.links[0].a, 1u);
        QCOMPARE(search.links[0].b, quint64(expected));
        QCOMPARE(search.links[0].label, QStringLiteral("eth7 — port1"));
        QVERIFY(search.unknown.empty());
    } else if (expected == 0) {
        QVERIFY(search.links.empty());
        QCOMPARE(search.unknown.size(), size_t(1));
        // Every row expecting 0 has a name, and the unknown neighbour keeps it as given, case and
        // domain included.
        QCOMPARE(search.unknown[0].system_name, name);
    } else {
        QVERIFY(search.links.empty());
        QVERIFY(search.unknown.empty());
    }
}

void TestLldpLinks::existing_link_gets_the_ports()
{
    const std::vector<LldpPolledNode> polled{{kExCore, parse_lldp_tables(device_rows(kExCore))},
                                             {kSwAccess, parse_lldp_tables(device_rows(kSwAccess))},
                                             {kSrv1, parse_lldp_tables(device_rows(kSrv1))}};
    // Drawn by hand from the switch to the core: the ports follow its ends.
    const std::vector<MapLinkRef> links{{kSrv1, 99}, {kSwAccess, kExCore}};
    // {kSrv1, 99} joins srv1 to an id that is not on the map; it does not count as the 12-13 link,
    // which is still added.
    const LldpLinkSearch search = find_lldp_links(polled, lab_map_nodes(), links);
    // The found link follows the map link's direction, 12-11, and each pair is turned round so the
    // switch's port comes first; the third line is the unknown router.
    QCOMPARE(described(search).mid(0, 2),
             (QStringList{QStringLiteral("12-11 present: Gi1/0/23#10123 — ge-0/0/10#516, Gi1/0/24#10124 — ge-0/0/2#515"),
                          QStringLiteral("12-13: Gi1/0/1#10101 — eth0#2")}));
    // existing is 1, the position of the switch-core link in links.
    QCOMPARE(search.links[0].existing, 1);
    QCOMPARE(search.links[0].label, QStringLiteral("Gi1/0/23 — ge-0/0/10, Gi1/0/24 — ge-0/0/2"));
    QCOMPARE(search.found, 2);
    QCOMPARE(search.present, 1);
    QCOMPARE(search.added, 1);

    // Once both are on the map, a second search adds nothing.
    const LldpLinkSearch again =
        find_lldp_links(polled, lab_map_nodes(), {{kSwAccess, kExCore}, {kSwAccess, kSrv1}});
    // The 12-13 link now matches {kSwAccess, kSrv1} too.
    QCOMPARE(again.found, 2);
    QCOMPARE(again.present, 2);
    QCOMPARE(again.added, 0);
}

void TestLldpLinks::unknown_neighbour_added_then_linked()
{
    // The edge router also hangs on the switch's port 48 (announcing another
    // address of its own, without its system name).
    SnmpRows switch_rows = device_rows(kSwAccess);
    // Same chassis as the core's third neighbour, port id xe-0/1/1, and an IPv6 management address
    // (subtype 2, length 16) instead of an IPv4 one.
    const SnmpRows extra = walk_rows(R"(
        .1.0.8802.1.1.2.1.3.7.1.2.48 = INTEGER: 5
        .1.0.8802.1.1.2.1.3.7.1.3.48 = STRING: "Gi1/0/48"
        .1.0.8802.1.1.2.1.4.1.1.4.0.48.9 = INTEGER: 4
        .1.0.8802.1.1.2.1.4.1.1.5.0.48.9 = Hex-STRING: 00 00 5E 00 53 01
        .1.0.8802.1.1.2.1.4.1.1.6.0.48.9 = INTEGER: 5
        .1.0.8802.1.1.2.1.4.1.1.7.0.48.9 = STRING: "xe-0/1/1"
        .1.0.8802.1.1.2.1.4.2.1.3.0.48.9.2.16.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.254 = INTEGER: 2
    )");
    // These rows land after the switch's interface tables, out of OID order, and parsing still
    // takes them.
    switch_rows.append(extra);
    const std::vector<LldpPolledNode> polled{{kExCore, parse_lldp_tables(device_rows(kExCore))},
                                             {kSwAccess, parse_lldp_tables(switch_rows)}};
    const LldpLinkSearch search = find_lldp_links(polled, lab_map_nodes(), {});
    // Both sightings share the chassis and merge into one unknown neighbour. The name and IPv4
    // address come from the core's sighting, and Gi1/0/48 gets ifIndex 0 because the switch has no
    // interface by that name.
    QCOMPARE(search.unknown.size(), size_t(1));
    const UnknownNeighbour& router = search.unknown[0];
    QCOMPARE(described(search).last(),
             QStringLiteral("new edge-rtr 192.0.2.254 00:00:5e:00:53:01 Router seen by "
                            "11 ge-0/0/11#517 xe-0/1/0, 12 Gi1/0/48#0 xe-0/1/1"));

    // Added as the summary offers it: the links to it are found next time.
    std::vector<MapNodeRef> nodes = lab_map_nodes();
    // Node 40 takes the name and address the unknown neighbour offers.
    nodes.push_back({40, router.node_name(), router.management_address});
    const LldpLinkSearch next = find_lldp_links(polled, nodes, {});
    QVERIFY(next.unknown.empty());
    const QStringList lines = described(next);
    QVERIFY2(lines.contains(QStringLiteral("11-40: ge-0/0/11#517 — xe-0/1/0#0")), qPrintable(lines.join('\n')));
    // The switch's sighting carries neither the name nor the IPv4 address, yet it also links to
    // node 40.
    QVERIFY2(lines.contains(QStringLiteral("12-40: Gi1/0/48#0 — xe-0/1/1#0")), qPrintable(lines.join('\n')));
}

void TestLldpLinks::repeated_and_own_entries()
{
    // The core lists the switch twice on one port (under two time marks, the
    // old entry not yet aged out), hears its own frames back on port 516, and
    // lists a device that is not on the map twice on port 515.
    const SnmpRows rows = walk_rows(R"(
        .1.0.8802.1.1.2.1.3.1.0 = INTEGER: 4
        .1.0.8802.1.1.2.1.3.2.0 = Hex-STRING: 00 1F 12 AA 00 01
        .1.0.8802.1.1.2.1.3.7.1.2.515 = INTEGER: 7
        .1.0.8802.1.1.2.1.3.7.1.3.515 = STRING: "515"
        .1.0.8802.1.1.2.1.3.7.1.4.515 = STRING: "ge-0/0/2"
        .1.0.8802.1.1.2.1.4.1.1.4.0.516.7 = INTEGER: 4
        .1.0.8802.1.1.2.1.4.1.1.5.0.516.7 = Hex-STRING: 00 1F 12 AA 00 01
        .1.0.8802.1.1.2.1.4.1.1.5.0.515.1 = Hex-STRING: 00 1A 2B 3C 4D 5E
        .1.0.8802.1.1.2.1.4.1.1.5.0.515.4 = Hex-STRING: 00 1A 2B 3C 4D 5E
        .1.0.8802.1.1.2.1.4.1.1.5.300.515.1 = Hex-STRING: 00 1A 2B 3C 4D 5E
        .1.0.8802.1.1.2.1.4.1.1.6.0.515.1 = INTEGER: 5
        .1.0.8802.1.1.2.1.4.1.1.6.0.515.4 = INTEGER: 5
        .1.0.8802.1.1.2.1.4.1.1.7.0.515.1 = STRING: "Gi1/0/24"
        .1.0.8802.1.1.2.1.4.1.1.7.0.515.4 = STRING: "Gi1/0/24"
        .1.0.8802.1.1.2.1.4.1.1.7.300.515.1 = STRING: "Gi1/0/24"
        .1.0.8802.1.1.2.1.4.1.1.4.0.515.8 = INTEGER: 4
        .1.0.8802.1.1.2.1.4.1.1.4.0.515.9 = INTEGER: 4
        .1.0.8802.1.1.2.1.4.1.1.5.0.515.8 = Hex-STRING: 00 00 5E 00 53 01
        .1.0.8802.1.1.2.1.4.1.1.5.0.515.9 = Hex-STRING: 00 00 5E 00 53 01
        .1.0.8802.1.1.2.1.4.1.1.7.0.515.8 = STRING: "port 1"
        .1.0.8802.1.1.2.1.4.1.1.7.0.515.9 = STRING: "port 1"
    )");
    const LldpTables tables = parse_lldp_tables(rows);
    // Six distinct remote row indexes give five remote entries.
    QCOMPARE(tables.remotes.size(), size_t(5));
    // Entries 1 and 4 and the time-mark 300 copy give one pair, ge-0/0/2 — Gi1/0/24. The core's
    // own chassis on 516 gives nothing, so ge-0/0/10 appears only from the switch's side. Entries
    // 8 and 9 give one unknown neighbour with one sighting, an empty name and address, and the
    // model Generic. This walk has no interface tables, so the core's ports print #0, and srv1 is
    // not read.
    const LldpLinkSearch search = find_lldp_links(
        {{kExCore, tables}, {kSwAccess, parse_lldp_tables(device_rows(kSwAccess))}}, lab_map_nodes(), {});
    // The switch's own view of the second cable stays: it is another cable.
    QCOMPARE(described(search),
             (QStringList{QStringLiteral("11-12: ge-0/0/2#0 — Gi1/0/24#10124, ge-0/0/10#0 — Gi1/0/23#10123"),
                          QStringLiteral("12-13: Gi1/0/1#10101 — eth0#0"),
                          QStringLiteral("new   00:00:5e:00:53:01 Generic seen by 11 ge-0/0/2#0 port 1")}));
}

KESTRUNE_TEST_MAIN(TestLldpLinks)
#include "test_lldp_links.moc"
