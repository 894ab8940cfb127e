// Network discovery: which addresses a network gives, a sweep of loopback
// addresses with the real ping, an unreachable range (a stub ping that never
// answers, standing in for a network loopback cannot give), cancelling, the
// dialog's marking of hosts already on the map, and the new nodes.

#include "monitor_fixture.h"
#include "support/test_main.h"

#include "map/default_icons.h"
#include "map/storage_paths.h"
#include "monitor/discovered_nodes.h"
#include "monitor/discovery_dialog.h"
#include "monitor/network_sweep.h"

#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QSignalSpy>
#include <QCheckBox>

namespace {

// Keeps the hosts' order, so a comparison also checks the order the sweep reports them in.
QStringList addresses_of(const QList<DiscoveredHost>& hosts)
{
    QStringList out;
    for (const DiscoveredHost& h : hosts)
        out << h.address;
    return out;
}

}  // namespace

class TestNetworkDiscovery : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();

    void addresses_of_a_network_data();
    void addresses_of_a_network();
    void sweep_finds_loopback_hosts();
    void sweep_of_unreachable_range_finds_none();
    void cancel_stops_the_sweep();
    void dialog_unchecks_hosts_on_the_map();
    void new_nodes_take_the_remembered_defaults();
};

void TestNetworkDiscovery::initTestCase()
{
    set_storage_base(test_home() + QStringLiteral("/program"));
    ensure_default_icons();
}

void TestNetworkDiscovery::addresses_of_a_network_data()
{
    QTest::addColumn<QString>("network");
    QTest::addColumn<int>("count");  // -1: refused
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("last");
    QTest::newRow("/30 without network and broadcast") << "10.255.0.0/30" << 2 << "10.255.0.1" << "10.255.0.2";
    QTest::newRow("host bits ignored") << "127.0.0.77/29" << 6 << "127.0.0.73" << "127.0.0.78";
    QTest::newRow("/31 both") << "127.0.0.4/31" << 2 << "127.0.0.4" << "127.0.0.5";
    QTest::newRow("one address") << " 127.0.0.9 " << 1 << "127.0.0.9" << "127.0.0.9";
    QTest::newRow("/16 is the largest") << "10.1.0.0/16" << 65534 << "10.1.0.1" << "10.1.255.254";
    QTest::newRow("/15 too large") << "10.0.0.0/15" << -1 << "" << "";
    // A name, IPv6 and empty input are refused as well, as an empty optional.
    QTest::newRow("not a network") << "office" << -1 << "" << "";
    QTest::newRow("IPv6") << "::1/128" << -1 << "" << "";
    QTest::newRow("empty") << "" << -1 << "" << "";
}

void TestNetworkDiscovery::addresses_of_a_network()
{
    QFETCH(QString, network);
    QFETCH(int, count);
    QFETCH(QString, first);
    QFETCH(QString, last);
    const std::optional<QStringList> got = sweep_addresses(network);
    // Refused rows only check that no list came back.
    if (count < 0) {
        QVERIFY(!got);
        return;
    }
    QVERIFY(got);
    QCOMPARE(got->size(), count);
    QCOMPARE(got->first(), first);
    QCOMPARE(got->last(), last);
}

void TestNetworkDiscovery::sweep_finds_loopback_hosts()
{
    NetworkSweep sweep;
    QSignalSpy finished(&sweep, &NetworkSweep::finished);
    QSignalSpy progress(&sweep, &NetworkSweep::progress);
    // Names are not looked up here, so each host is reported by address alone.
    sweep.start(*sweep_addresses(QStringLiteral("127.0.0.0/29")), 4, false);
    QVERIFY(finished.wait(10000));
    // Every loopback address answers, so all six hosts of the /29 are found, in address order.
    QCOMPARE(addresses_of(sweep.hosts()), (QStringList{"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4",
                                                       "127.0.0.5", "127.0.0.6"}));
    // Progress is reported once per address, the last report carrying the total of 6.
    QCOMPARE(progress.size(), 6);
    QCOMPARE(progress.last().at(0).toInt(), 6);
    QVERIFY(!sweep.running());

    // The name comes from the reverse lookup (here the hosts file).
    NetworkSweep named;
    QSignalSpy named_done(&named, &NetworkSweep::finished);
    named.start({QStringLiteral("127.0.0.1")}, 1, true);
    QVERIFY(named_done.wait(10000));
    QCOMPARE(named.hosts().size(), 1);
    QCOMPARE(named.hosts().first().name, QStringLiteral("localhost"));
}

void TestNetworkDiscovery::sweep_of_unreachable_range_finds_none()
{
    // Each stub run appends a line to a calls file beside the script, waits a second and fails, as
    // an address that never answers would.
    StubPing stub("echo \"$last\" >> \"$(dirname \"$0\")/calls\"; sleep 1; exit 1");
    NetworkSweep sweep;
    QSignalSpy finished(&sweep, &NetworkSweep::finished);
    sweep.start(*sweep_addresses(QStringLiteral("10.255.0.0/30")), 8, true);
    QVERIFY(finished.wait(10000));
    QVERIFY(sweep.hosts().isEmpty());
    // Both addresses count as done though none answered, and the stub ran exactly once for each.
    QCOMPARE(sweep.done(), 2);
    QCOMPARE(stub.calls(), 2);
}

void TestNetworkDiscovery::cancel_stops_the_sweep()
{
    StubPing stub("echo \"$last\" >> \"$(dirname \"$0\")/calls\"; sleep 1; exit 1");
    NetworkSweep sweep;
    QSignalSpy finished(&sweep, &NetworkSweep::finished);
    QElapsedTimer t;
    t.start();
    // 254 addresses taking a second each would need minutes; the cancel must end the sweep within
    // seconds.
    sweep.start(*sweep_addresses(QStringLiteral("10.255.0.0/24")), 4, false);
    // Cancelling only once a probe has really started tests stopping work under way, not a sweep
    // that never began.
    QTRY_VERIFY_WITH_TIMEOUT(stub.calls() >= 1, 5000);
    sweep.cancel();
    QVERIFY(finished.wait(5000));
    QVERIFY2(t.elapsed() < 4000, qPrintable(QString::number(t.elapsed())));
    QVERIFY(sweep.was_cancelled());
    QCOMPARE(sweep.done(), 254);  // every address accounted for
    // Only probes already started may still run: at most eight stub calls.
    QVERIFY2(stub.calls() <= 8, qPrintable(QString::number(stub.calls())));
    QVERIFY(sweep.hosts().isEmpty());
}

void TestNetworkDiscovery::dialog_unchecks_hosts_on_the_map()
{
    // Names are looked up only for 127.0.0.1 (the hosts file): other reverse
    // lookups would ask the system's name server.
    DiscoveryDialog dialog({QStringLiteral("LOCALHOST"), QStringLiteral("127.0.0.1.invalid")});
    QSignalSpy done(&dialog, &DiscoveryDialog::sweep_done);
    dialog.cb_names->setChecked(true);
    dialog.edit_network->setText(QStringLiteral("127.0.0.1"));
    dialog.btn_start->click();
    // While the sweep runs, a progress dialog shows the network and its count of addresses; it is
    // gone once sweep_done fires.
    QVERIFY(dialog.progress);
    QCOMPARE(dialog.progress->labelText(), QStringLiteral("Опрос сети 127.0.0.1 (1 адресов)…"));
    QVERIFY(done.wait(10000));
    QVERIFY(!dialog.progress);
    QCOMPARE(dialog.list_hosts->count(), 1);
    // On the map under its name.
    QCOMPARE(dialog.list_hosts->item(0)->text(), QStringLiteral("127.0.0.1 — localhost  (уже на карте)"));
    // A host already on the map starts unchecked and is left out of the chosen hosts.
    QCOMPARE(dialog.list_hosts->item(0)->checkState(), Qt::Unchecked);
    QVERIFY(dialog.chosen_hosts().isEmpty());

    DiscoveryDialog fresh({QStringLiteral("127.0.0.2")});
    QSignalSpy fresh_done(&fresh, &DiscoveryDialog::sweep_done);
    fresh.cb_names->setChecked(false);
    fresh.edit_network->setText(QStringLiteral("127.0.0.0/30"));
    fresh.start_sweep();
    QVERIFY(fresh_done.wait(10000));
    QCOMPARE(fresh.list_hosts->item(0)->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(fresh.list_hosts->item(0)->checkState(), Qt::Checked);
    QCOMPARE(fresh.list_hosts->item(1)->text(), QStringLiteral("127.0.0.2  (уже на карте)"));
    QCOMPARE(fresh.list_hosts->item(1)->checkState(), Qt::Unchecked);
    // With one new host checked, the add button is enabled.
    QVERIFY(fresh.btn_add->isEnabled());
    QCOMPARE(addresses_of(fresh.chosen_hosts()), QStringList{"127.0.0.1"});
    fresh.list_hosts->item(1)->setCheckState(Qt::Checked);  // the user may still add it
    QCOMPARE(fresh.chosen_hosts().size(), 2);
}

void TestNetworkDiscovery::new_nodes_take_the_remembered_defaults()
{
    auto defaults = open_settings_scope(QStringLiteral("NodeSettings"));
    defaults->clear();
    defaults->setValue(QStringLiteral("model"), QStringLiteral("Server"));
    defaults->setValue(QStringLiteral("track"), false);  // found hosts are watched all the same
    defaults->setValue(QStringLiteral("interval"), 30);
    // An unreadable retries value falls back to 3, as checked below.
    defaults->setValue(QStringLiteral("retries"), QStringLiteral("junk"));
    QList<DiscoveredHost> hosts;
    for (int i = 1; i <= 5; ++i)
        hosts.append({QStringLiteral("127.0.0.%1").arg(i), i == 1 ? QStringLiteral("localhost") : QString()});
    const QList<ComputerNode*> nodes = make_discovered_nodes(hosts, QPointF(1000, 500));
    QCOMPARE(nodes.size(), 5);
    QCOMPARE(nodes[0]->name, QStringLiteral("localhost"));
    QCOMPARE(nodes[1]->name, QStringLiteral("127.0.0.2"));
    double left = 1e9, right = -1e9, top = 1e9, bottom = -1e9;
    for (ComputerNode* n : nodes) {
        QCOMPARE(n->model, QStringLiteral("Server"));
        QVERIFY(n->track);
        QCOMPARE(n->interval, 30);
        QCOMPARE(n->retries, 3);
        left = std::min(left, n->x());
        right = std::max(right, n->x());
        top = std::min(top, n->y());
        bottom = std::max(bottom, n->y());
    }
    // A 3 × 2 grid around the centre, no two nodes on one spot.
    QCOMPARE((left + right) / 2, 1000.0);
    QCOMPARE((top + bottom) / 2, 500.0);
    // Positions are truncated to whole units, so five distinct pairs mean five distinct spots.
    QSet<QPair<int, int>> spots;
    for (ComputerNode* n : nodes)
        spots.insert({int(n->x()), int(n->y())});
    QCOMPARE(spots.size(), 5);
    // The nodes are not in any scene here, so the test deletes them itself.
    qDeleteAll(nodes);
    defaults->clear();
}

KESTRUNE_TEST_MAIN(TestNetworkDiscovery)
#include "test_network_discovery.moc"
