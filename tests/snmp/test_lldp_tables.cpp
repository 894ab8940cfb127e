/*
 * Tests the reading of LLDP and interface walk rows into LldpTables and the helpers that work on
 * those tables: matching an LLDP local port to an ifIndex, taking management addresses from row
 * indexes, naming chassis and port ids, and picking a model from capability bits. Most rows start
 * as walk text, go through walk_rows and parse_lldp_tables, and the resulting fields are then
 * compared. hostile_rows and random_rows_under_every_column check that malformed rows are counted
 * in rejected_rows instead of being taken, and that find_lldp_links still runs over tables built
 * from random rows.
 */
#include "snmp/lldp_links.h"
#include "snmp/lldp_tables.h"
#include "support/test_main.h"

#include "lldp_fixture.h"
#include "walk_text.h"

#include <QRandomGenerator>
#include <QTest>

// Each *_data slot fills a table of rows that QTest runs through the slot of the same name, which
// reads them back with QFETCH.
class TestLldpTables : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void reads_a_switch();
    void local_port_to_if_index_data();
    void local_port_to_if_index();
    void management_address_index_data();
    void management_address_index();
    void id_and_port_names_data();
    void id_and_port_names();
    void model_from_capabilities_data();
    void model_from_capabilities();
    void hostile_rows();
    void random_rows_under_every_column();
};

// The fixture has to parse with no rejected rows, so any row the parser starts refusing shows up
// here first.
void TestLldpTables::reads_a_switch()
{
    const LldpTables t = parse_lldp_tables(walk_rows(kSwAccessWalk));
    QCOMPARE(t.rejected_rows, 0);
    QCOMPARE(t.system_name, QStringLiteral("sw-access.example.org"));
    QCOMPARE(lldp_chassis_id_text(t.chassis_id), QStringLiteral("00:1a:2b:3c:4d:5e"));
    QCOMPARE(t.management_addresses, std::vector<QHostAddress>{QHostAddress(QStringLiteral("192.0.2.2"))});
    QCOMPARE(t.local_ports.size(), size_t(3));
    // There is one more interface than there are LLDP local ports, so each port has to be matched
    // to its interface and cannot be taken as an ifIndex by position.
    QCOMPARE(t.interfaces.size(), size_t(4));

    QCOMPARE(t.remotes.size(), size_t(3));
    const LldpRemote& srv = t.remotes[0];  // local port 1 comes first
    QCOMPARE(srv.local_port_num, 1u);
    // index is the remote's index taken from the row's OID (5), not its position in remotes.
    QCOMPARE(srv.index, 5u);
    QCOMPARE(srv.system_name, QStringLiteral("srv1"));
    QCOMPARE(lldp_port_id_text(srv.port_id), QStringLiteral("52:54:00:12:34:56"));
    QCOMPARE(srv.port_description, QStringLiteral("eth0"));
    QCOMPARE(srv.management_addresses, std::vector<QHostAddress>{QHostAddress(QStringLiteral("192.0.2.10"))});

    // LLDP port 1 is Gi1/0/1 (ifIndex 10101), not ifIndex 1 (Vlan1).
    std::vector<int> if_indexes;
    for (const auto& [num, port] : t.local_ports)
        if_indexes.push_back(lldp_port_if_index(t, port.id, port.description).value_or(0));
    QCOMPARE(if_indexes, (std::vector<int>{10101, 10123, 10124}));
}

void TestLldpTables::local_port_to_if_index_data()
{
    QTest::addColumn<int>("subtype");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QString>("description");
    // Rows by subtype, as the row names give them: 5 is matched against ifName, 7 against ifDescr,
    // 1 against ifAlias and 3 against ifPhysAddress. Wherever the id matches two interfaces, a
    // description naming one of them decides, and without one no interface is chosen.
    QTest::addColumn<int>("expected");  // 0: none

    QTest::newRow("interface name in ifName") << 5 << QByteArray("Gi1/0/24") << "" << 20;
    QTest::newRow("long name in ifDescr") << 7 << QByteArray("GigabitEthernet1/0/24") << "" << 20;
    // Read as a number, the id "1" would be ifIndex 1 (Vlan1). The expected 3 shows that the
    // description ge-0/0/1 is what counts.
    QTest::newRow("local id that is another ifIndex") << 7 << QByteArray("1") << "ge-0/0/1" << 3;
    QTest::newRow("alias in ifAlias") << 1 << QByteArray("to core") << "" << 20;
    QTest::newRow("alias on two interfaces") << 1 << QByteArray("uplink") << "" << 0;
    QTest::newRow("alias on two, description decides") << 1 << QByteArray("uplink") << "ge-0/0/2" << 4;
    QTest::newRow("MAC in ifPhysAddress") << 3 << QByteArray::fromHex("525400000001") << "" << 10;
    QTest::newRow("bond members share a MAC, description decides")
        << 3 << QByteArray::fromHex("525400000002") << "eth2" << 12;
    QTest::newRow("bond members share a MAC") << 3 << QByteArray::fromHex("525400000002") << "" << 0;
    // A binary id matches nothing, so the description eth0 is matched against ifName and finds
    // ifIndex 10.
    QTest::newRow("binary id, name in description") << 2 << QByteArray("\x01\x02", 2) << "eth0" << 10;
    // If neither the id nor the description is in the interface rows, the result is none, even
    // though both are given.
    QTest::newRow("nothing fits") << 5 << QByteArray("Te1/1/1") << "TenGigabitEthernet1/1/1" << 0;
    QTest::newRow("nothing given") << 0 << QByteArray() << "" << 0;
}

void TestLldpTables::local_port_to_if_index()
{
    QFETCH(int, subtype);
    QFETCH(QByteArray, id);
    QFETCH(QString, description);
    QFETCH(int, expected);
    // Shared interface rows with no LLDP rows at all. ifIndex 3 and 4 share the alias "uplink", 11
    // and 12 share one MAC, and 20 has different ifDescr, ifName and ifAlias, so each match path
    // has its own target.
    const LldpTables t = parse_lldp_tables(walk_rows(R"(
        .1.3.6.1.2.1.2.2.1.2.1 = STRING: "Vlan1"
        .1.3.6.1.2.1.31.1.1.1.1.1 = STRING: "Vl1"
        .1.3.6.1.2.1.2.2.1.2.3 = STRING: "ge-0/0/1"
        .1.3.6.1.2.1.31.1.1.1.1.3 = STRING: "ge-0/0/1"
        .1.3.6.1.2.1.31.1.1.1.18.3 = STRING: "uplink"
        .1.3.6.1.2.1.2.2.1.2.4 = STRING: "ge-0/0/2"
        .1.3.6.1.2.1.31.1.1.1.1.4 = STRING: "ge-0/0/2"
        .1.3.6.1.2.1.31.1.1.1.18.4 = STRING: "uplink"
        .1.3.6.1.2.1.2.2.1.2.10 = STRING: "Intel Corporation 82574L"
        .1.3.6.1.2.1.2.2.1.6.10 = Hex-STRING: 52 54 00 00 00 01
        .1.3.6.1.2.1.31.1.1.1.1.10 = STRING: "eth0"
        .1.3.6.1.2.1.2.2.1.6.11 = Hex-STRING: 52 54 00 00 00 02
        .1.3.6.1.2.1.31.1.1.1.1.11 = STRING: "eth1"
        .1.3.6.1.2.1.2.2.1.6.12 = Hex-STRING: 52 54 00 00 00 02
        .1.3.6.1.2.1.31.1.1.1.1.12 = STRING: "eth2"
        .1.3.6.1.2.1.2.2.1.2.20 = STRING: "GigabitEthernet1/0/24"
        .1.3.6.1.2.1.31.1.1.1.1.20 = STRING: "Gi1/0/24"
        .1.3.6.1.2.1.31.1.1.1.18.20 = STRING: "to core"
    )"));
    QCOMPARE(lldp_port_if_index(t, LldpId{subtype, id}, description).value_or(0), expected);
}

void TestLldpTables::management_address_index_data()
{
    QTest::addColumn<QByteArray>("row");
    QTest::addColumn<QString>("expected");  // empty: no address taken

    // The entry's index, as row 322 checks: time mark 0, local port 7, remote index 1, then the
    // address family and the address arcs appended by each row.
    const QByteArray entry = ".1.0.8802.1.1.2.1.4.2.1.3.0.7.1.";
    // Family 1 (IPv4), length 4, then the four octets.
    QTest::newRow("IPv4 with its length") << entry + "1.4.192.0.2.9 = INTEGER: 2" << "192.0.2.9";
    QTest::newRow("IPv4 without its length") << entry + "1.192.0.2.9 = INTEGER: 2" << "192.0.2.9";
    // Without the length, a first octet of 3 looks like a length of three.
    QTest::newRow("IPv4 without its length, first octet 3") << entry + "1.3.0.2.9 = INTEGER: 2" << "3.0.2.9";
    QTest::newRow("IPv6") << entry + "2.16.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1 = INTEGER: 2" << "2001:db8::1";
    // A length of 5 followed by only four octets is refused, not padded.
    QTest::newRow("length that does not fit") << entry + "1.5.192.0.2.9 = INTEGER: 2" << "";
    QTest::newRow("octet over 255") << entry + "1.4.192.0.256.9 = INTEGER: 2" << "";
    // Family 6 is refused even though its length and octet count agree, because only the IPv4 and
    // IPv6 rows give an address.
    QTest::newRow("MAC address family") << entry + "6.6.0.26.43.60.77.94 = INTEGER: 2" << "";
    QTest::newRow("no address") << entry + "1 = INTEGER: 2" << "";
}

void TestLldpTables::management_address_index()
{
    QFETCH(QByteArray, row);
    QFETCH(QString, expected);
    const LldpTables t = parse_lldp_tables(walk_rows(row.constData()));
    // When no address is taken, the row must be counted as rejected, and the remote may either be
    // left out or kept without addresses.
    if (expected.isEmpty()) {
        QVERIFY(t.remotes.empty() || t.remotes[0].management_addresses.empty());
        QCOMPARE(t.rejected_rows, 1);
        return;
    }
    QCOMPARE(t.remotes.size(), size_t(1));
    QCOMPARE(t.remotes[0].local_port_num, 7u);
    QCOMPARE(t.remotes[0].management_addresses, std::vector<QHostAddress>{QHostAddress(expected)});
}

void TestLldpTables::id_and_port_names_data()
{
    QTest::addColumn<int>("subtype");
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<QString>("description");
    // Each row is read both as a chassis id (lldp_chassis_id_text) and as a port id with a
    // description (lldp_port_name).
    QTest::addColumn<QString>("chassis_text");  // the id read as a chassis id (port subtypes aside)
    QTest::addColumn<QString>("port_name");

    QTest::newRow("chassis MAC") << 4 << QByteArray::fromHex("001a2b3c4d5e") << "" << "00:1a:2b:3c:4d:5e"
                                 << "00:1a:2b:3c:4d:5e";
    // The first byte, 01, is taken as the address family and the next four octets are shown
    // dotted. As a port id, the same unprintable bytes come out as colon-separated hex.
    QTest::newRow("chassis network address") << 5 << QByteArray::fromHex("01c0000201") << "" << "192.0.2.1"
                                             << "01:c0:00:02:01";
    // The trailing NUL is dropped from the text.
    QTest::newRow("chassis name with trailing NUL") << 7 << QByteArray("SW01\0", 5) << "" << "SW01" << "SW01";
    QTest::newRow("binary local id") << 7 << QByteArray("\x00\x10\xff", 3) << "" << "00:10:ff" << "00:10:ff";
    QTest::newRow("interface name, long description")
        << 5 << QByteArray("Gi1/0/24") << "GigabitEthernet1/0/24" << "Gi1/0/24" << "Gi1/0/24";
    QTest::newRow("interface alias") << 1 << QByteArray("uplink") << "ge-0/0/1" << "uplink" << "uplink";
    // For a MAC port id the description wins whenever there is one, and the MAC is shown only when
    // there is none (next row).
    QTest::newRow("MAC port, name as description")
        << 3 << QByteArray::fromHex("525400123456") << "eth0" << "" << "eth0";
    QTest::newRow("MAC port without description")
        << 3 << QByteArray::fromHex("525400123456") << "" << "" << "52:54:00:12:34:56";
    QTest::newRow("network address port") << 4 << QByteArray::fromHex("01c0000209") << "" << "" << "192.0.2.9";
    // A numeric local id gives way to the description ("515" becomes ge-0/0/1), but a local id
    // that is a name is kept over its description (row "local name": "port 5", not "Port 5 (to
    // srv1)").
    QTest::newRow("local ifIndex, name as description") << 7 << QByteArray("515") << "ge-0/0/1" << "515" << "ge-0/0/1";
    QTest::newRow("local number, no description") << 7 << QByteArray("24") << "" << "24" << "24";
    QTest::newRow("local name") << 7 << QByteArray("port 5") << "Port 5 (to srv1)" << "port 5" << "port 5";
    QTest::newRow("agent circuit id") << 6 << QByteArray("\x01\x02", 2) << "" << "01:02" << "01:02";
    // For an unknown subtype the chassis text is the raw bytes as text, and the port name falls
    // back to the description.
    QTest::newRow("unknown subtype, description") << 99 << QByteArray("x") << "eth3" << "x" << "eth3";
}

void TestLldpTables::id_and_port_names()
{
    QFETCH(int, subtype);
    QFETCH(QByteArray, id);
    QFETCH(QString, description);
    QFETCH(QString, chassis_text);
    QFETCH(QString, port_name);
    // MAC and network-address port ids (3, 4) carry chassis subtypes 3, 4 of
    // other meanings: checked as port names only.
    if (subtype != 3 && subtype != 4) {
        QCOMPARE(lldp_chassis_id_text(LldpId{subtype, id}), chassis_text);
    }
    QCOMPARE(lldp_port_name(LldpId{subtype, id}, description), port_name);
}

void TestLldpTables::model_from_capabilities_data()
{
    QTest::addColumn<QByteArray>("supported");
    QTest::addColumn<QByteArray>("enabled");
    QTest::addColumn<QString>("model");
    // Two-octet supported and enabled bitmaps, named by their rows. The router row that is
    // supported but not enabled gives Switch, so the enabled bits decide when they hold anything.
    QTest::newRow("bridge enabled") << QByteArray::fromHex("2000") << QByteArray::fromHex("2000") << "Switch";
    QTest::newRow("bridge and router enabled") << QByteArray::fromHex("2800") << QByteArray::fromHex("2800") << "Router";
    QTest::newRow("router supported, not enabled") << QByteArray::fromHex("2800") << QByteArray::fromHex("2000")
                                                  << "Switch";
    QTest::newRow("station only") << QByteArray::fromHex("0100") << QByteArray::fromHex("0100") << "Generic";
    QTest::newRow("WLAN access point") << QByteArray::fromHex("1000") << QByteArray::fromHex("1000") << "Generic";
    // Enabled bits that are all zero make the supported bits count instead, which here gives
    // Router.
    QTest::newRow("enabled left empty") << QByteArray::fromHex("0800") << QByteArray::fromHex("0000") << "Router";
    QTest::newRow("nothing read") << QByteArray() << QByteArray() << "Generic";
    // A single octet with nothing enabled is still read and gives Switch.
    QTest::newRow("one octet") << QByteArray::fromHex("20") << QByteArray() << "Switch";
}

void TestLldpTables::model_from_capabilities()
{
    QFETCH(QByteArray, supported);
    QFETCH(QByteArray, enabled);
    QFETCH(QString, model);
    QCOMPARE(lldp_model(supported, enabled), model);
}

void TestLldpTables::hostile_rows()
{
    // Good rows of one neighbour among rows no agent should send.
    const LldpTables t = parse_lldp_tables(walk_rows(R"(
        .1.0.8802.1.1.2.1.4.1.1.9.0.3.1 = STRING: "good"
        .1.0.8802.1.1.2.1.4.1.1.4.0.3.1 = STRING: "four"
        .1.0.8802.1.1.2.1.4.1.1.5.0.3.1 = INTEGER: 17
        .1.0.8802.1.1.2.1.4.1.1.5.0.3.1 = Hex-STRING: 00 1A 2B 3C 4D 5F
        .1.0.8802.1.1.2.1.4.1.1.4.0.3.1 = INTEGER: 4
        .1.0.8802.1.1.2.1.4.1.1.9.0.3 = STRING: "short index"
        .1.0.8802.1.1.2.1.4.1.1.9.0.3.1.5 = STRING: "long index"
        .1.0.8802.1.1.2.1.4.1.1.9.0.0.1 = STRING: "port zero"
        .1.0.8802.1.1.2.1.4.1.1.9.0.3.4294967295 = STRING: "index past INT32"
        .1.0.8802.1.1.2.1.4.1.1.9 = STRING: "column alone"
        .1.0.8802.1.1.2.1.4.1.1.99.0.3.1 = STRING: "unknown column"
        .1.0.8802.1.1.2.1.4.1.1.9.0.3.2 = No Such Instance currently exists at this OID
        .1.0.8802.1.1.2.1.4.2.1.3.0.3.1.1.4.1.2 = INTEGER: 2
        .1.0.8802.1.1.2.1.3.7.1.3.5 = OID: .1.3.6.1
        .1.0.8802.1.1.2.1.3.2.0 = IpAddress: 192.0.2.1
        .1.0.8802.1.1.2.1.3.2.7 = STRING: "not the instance"
        .1.3.6.1.2.1.1.5.0 = Counter32: 5
        .1.3.6.1.2.1.2.2.1.2.0 = STRING: "ifIndex zero"
        .1.3.6.1.2.1.2.2.1.10.3 = Counter32: 1234
        .1.3.6.1.2.1.31.1.1.1.1.2 = Gauge32: 5
        .1.3.6.1.2.1.31.1.1.1.1 = STRING: "no index"
        .1.3.6.1.4.1.9.9.23.1.2.1.1.6.1.1 = STRING: "another vendor's table"
        .0 = INTEGER: 0
    )"));
    QCOMPARE(t.remotes.size(), size_t(1));
    QCOMPARE(t.remotes[0].system_name, QStringLiteral("good"));
    // The chassis id combines the subtype from the INTEGER row under column 4 with the bytes from
    // the Hex-STRING row under column 5. The earlier STRING and INTEGER rows of the wrong types
    // were rejected and did not overwrite them.
    QCOMPARE(t.remotes[0].chassis_id, (LldpId{4, QByteArray::fromHex("001a2b3c4d5f")}));
    // The address row's index gives length 4 but only two octets, so no address is kept.
    QVERIFY(t.remotes[0].management_addresses.empty());
    // The scalar rows have the wrong type or the wrong instance, so the local system fields stay
    // empty.
    QVERIFY(t.system_name.isEmpty());
    QVERIFY(t.chassis_id.empty());
    QVERIFY(t.interfaces.empty());
    QVERIFY(t.local_ports.empty());
    // Every row under a column this reads, except the exception, which only
    // says there is nothing.
    QCOMPARE(t.rejected_rows, 15);

    // Over-long strings are cut to what the MIB allows.
    SnmpVarbind long_name;
    // A varbind built directly, because the walk text would have to spell out a 100000-byte value.
    long_name.oid = SnmpOid::of("1.0.8802.1.1.2.1.4.1.1.9.0.3.1");
    long_name.type = SnmpType::OctetString;
    long_name.bytes = QByteArray(100000, 'x');
    const SnmpRows rows{long_name};
    // The long value is cut to 255 characters, not rejected, so remote 0 is still there (at(0)
    // would throw otherwise).
    QCOMPARE(parse_lldp_tables(rows).remotes.at(0).system_name.size(), 255);
}

void TestLldpTables::random_rows_under_every_column()
{
    // Rows with random indexes and values under every column read, then
    // matched: nothing may crash or read out of bounds (the sanitizer build
    // runs this too), and whatever was taken stays within its limits.
    QRandomGenerator random(35);
    std::vector<LldpPolledNode> polled;
    for (int node = 1; node <= 3; ++node) {
        SnmpRows rows;
        QList<SnmpOid> roots = lldp_walk_roots();
        // Scalar OIDs are added to the walk roots so that random rows also land under the local
        // system values.
        roots << lldp_scalar_oids();
        for (int i = 0; i < 3000; ++i) {
            std::vector<std::uint32_t> arcs = roots[random.bounded(int(roots.size()))].arcs();
            if (arcs.size() == 9)  // a table entry: add a column
                arcs.push_back(random.bounded(1, 13));
            // Zero to eleven index arcs. A quarter of them are full 32-bit values and the rest are
            // 0 to 7, so indexes collide and hit small port numbers, zero included.
            const int parts = random.bounded(0, 12);
            for (int p = 0; p < parts; ++p)
                arcs.push_back(random.bounded(4) == 0 ? random.generate() : random.bounded(0, 8));
            SnmpVarbind value;
            value.oid = SnmpOid(std::move(arcs));
            switch (random.bounded(7)) {
            case 0:
                value.type = SnmpType::Integer;
                value.integer = random.bounded(-2, 10);
                break;
            case 1: {
                QByteArray bytes(random.bounded(0, 300), '\0');
                for (char& c : bytes)
                    c = char(random.bounded(256));
                value.type = SnmpType::OctetString;
                value.bytes = bytes;
                break;
            }
            case 2:
                value.type = SnmpType::OctetString;
                // Fixed names, so that random rows can produce names that match the map's node
                // "sw1" and the interface name ge-0/0/1.
                value.bytes = QByteArray(random.bounded(2) ? "sw1" : "ge-0/0/1");
                break;
            case 3:
                value.type = SnmpType::Counter64;
                value.counter64 = random.generate64();
                break;
            case 4:
                value.type = SnmpType::Gauge32;
                value.integer = qint64(random.generate());
                break;
            case 5:
                value.type = SnmpType::IpAddress;
                // Four bytes of one random value, enough for a well-formed IpAddress.
                value.bytes = QByteArray(4, char(random.bounded(256)));
                break;
            default:
                value.type = SnmpType::ObjectId;
                value.oid_value = SnmpOid{1, 3, 6};
            }
            rows.append(std::move(value));
        }
        polled.push_back({quint64(node), parse_lldp_tables(rows)});
        for (const LldpRemote& r : polled.back().tables.remotes) {
            QVERIFY(r.system_name.size() <= 255);
            // Zero port numbers and zero indexes must have been rejected, as the "port zero" row
            // in hostile_rows is.
            QVERIFY(r.local_port_num >= 1 && r.index >= 1);
        }
    }
    // Node 1 has a name and an address, nodes 2 and 3 have neither, and the link 1–2 is already
    // known, so found links can come out as new or as present.
    const LldpLinkSearch search = find_lldp_links(
        polled, {{1, QStringLiteral("sw1"), QStringLiteral("192.0.2.1")}, {2, {}, {}}, {3, {}, {}}}, {{1, 2}});
    // Each found link is counted exactly once, either as added or as present.
    QCOMPARE(search.found, search.added + search.present);
    for (const FoundLink& link : search.links)
        QVERIFY(link.a != link.b);
}

KESTRUNE_TEST_MAIN(TestLldpTables)
#include "test_lldp_tables.moc"
