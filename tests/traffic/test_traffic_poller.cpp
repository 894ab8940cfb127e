// The traffic poller against the agents of the SNMP lab: a cable shaped by
// tc and loaded by iperf3 reads as its shaped rate, and every way a device
// can fail reaches the link ends as an error and no rate.

#include "snmp/snmp_lab.h"
#include "support/test_main.h"
#include "traffic/link_interfaces_dialog.h"
#include "traffic/traffic_poller.h"

#include <QComboBox>
#include <QLabel>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

namespace {

QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(30000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

QString address_of(const QString& ns, const QString& name)
{
    const QString line = run(QStringLiteral("ip"), {QStringLiteral("-n"), ns, QStringLiteral("-o"), QStringLiteral("-4"),
                                                    QStringLiteral("addr"), QStringLiteral("show"), QStringLiteral("dev"), name});
    const auto m = QRegularExpression(QStringLiteral("inet ([0-9.]+)/")).match(line);
    return m.hasMatch() ? m.captured(1) : QString();
}

// What the kernel counted as sent by an interface, in bits (`ip -s link`).
double kernel_tx_bits(const QString& ns, const QString& name)
{
    const QByteArray json = run(QStringLiteral("ip"), {QStringLiteral("-n"), ns, QStringLiteral("-s"), QStringLiteral("-j"),
                                                      QStringLiteral("link"), QStringLiteral("show"), QStringLiteral("dev"), name})
                                .toUtf8();
    const QJsonArray links = QJsonDocument::fromJson(json).array();
    return links.isEmpty() ? -1 : 8 * links[0][QLatin1String("stats64")][QLatin1String("tx")][QLatin1String("bytes")].toDouble();
}

QStringList in_ns(const QString& ns, QStringList args)
{
    args.prepend(ns);
    args.prepend(QStringLiteral("exec"));
    args.prepend(QStringLiteral("netns"));
    return args;
}

}  // namespace

class TestTrafficPoller : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void shaped_cable_reads_as_its_rate();
    void failures_reach_the_ends_data();
    void failures_reach_the_ends();
    void interfaces_dialog_lists_each_end();
};

void TestTrafficPoller::shaped_cable_reads_as_its_rate()
{
    REQUIRE_SNMP_LAB(lab);
    const QString sw1 = qEnvironmentVariable("KESTRUNE_LAB_SW1_NS");
    const QString srv1 = qEnvironmentVariable("KESTRUNE_LAB_SRV1_NS");
    const QString port = QStringLiteral("swp3");  // lab-sw1's cable to lab-srv1
    const int index = lab_if_index(sw1, port);
    const QString server = address_of(srv1, QStringLiteral("eth0"));
    QVERIFY(index > 0);
    QVERIFY(!server.isEmpty());

    // 20 Mbit/s out of the switch port; the qdisc goes whatever happens.
    const QString ip = QStringLiteral("ip");
    QCOMPARE(QProcess::execute(ip, in_ns(sw1, {QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("replace"),
                                               QStringLiteral("dev"), port, QStringLiteral("root"), QStringLiteral("tbf"),
                                               QStringLiteral("rate"), QStringLiteral("20mbit"), QStringLiteral("burst"),
                                               QStringLiteral("64kbit"), QStringLiteral("latency"), QStringLiteral("100ms")})),
             0);
    const auto unshape = qScopeGuard([&] {
        QProcess::execute(ip, in_ns(sw1, {QStringLiteral("tc"), QStringLiteral("qdisc"), QStringLiteral("del"),
                                          QStringLiteral("dev"), port, QStringLiteral("root")}));
    });
    QProcess iperf_server;
    iperf_server.start(ip, in_ns(srv1, {QStringLiteral("iperf3"), QStringLiteral("-s"), QStringLiteral("-1"),
                                        QStringLiteral("-B"), server, QStringLiteral("-p"), QStringLiteral("5299")}));
    QVERIFY(iperf_server.waitForStarted());
    QTest::qWait(500);

    SnmpPoller snmp;
    TrafficPoller poller(&snmp, [&](const QString& at) -> std::optional<SnmpTarget> {
        return at == lab.sw1.ip ? std::optional(lab.v2c(lab.sw1)) : std::nullopt;
    });
    poller.set_interval_ms(2000);
    const InterfaceEnd end{lab.sw1.ip, index};
    poller.set_interfaces({end});
    QSignalSpy rates(&poller, &TrafficPoller::rate_measured);
    const double kernel_before = kernel_tx_bits(sw1, port);
    QVERIFY(kernel_before >= 0);
    poller.start();
    QTest::qWait(2500);  // a first reading before the load
    QProcess iperf_client;
    iperf_client.start(ip, in_ns(sw1, {QStringLiteral("iperf3"), QStringLiteral("-c"), server, QStringLiteral("-p"),
                                       QStringLiteral("5299"), QStringLiteral("-t"), QStringLiteral("6"), QStringLiteral("-J")}));
    // The poller goes on meanwhile: wait with the event loop running.
    QTRY_VERIFY_WITH_TIMEOUT(iperf_client.state() == QProcess::NotRunning, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(iperf_server.state() == QProcess::NotRunning, 10000);
    const QJsonObject report = QJsonDocument::fromJson(iperf_client.readAllStandardOutput()).object();
    const double sent_bits = 8 * report[QLatin1String("end")][QLatin1String("sum_sent")][QLatin1String("bytes")].toDouble();
    QVERIFY(sent_bits > 0);
    // Agents refresh their counters only every few seconds: the rounds go
    // on until the counters have surely caught up, and the rates of all of
    // them together must account for what the kernel counted on the port
    // over the same window.
    QTest::qWait(8000);
    const double kernel_bits = kernel_tx_bits(sw1, port) - kernel_before;
    QVERIFY(kernel_bits > 0.9 * sent_bits);
    QVERIFY2(rates.size() >= 7, qPrintable(QStringLiteral("%1 rates").arg(rates.size())));
    double out_bits = 0, in_bits = 0, seconds = 0;
    for (const QList<QVariant>& r : std::as_const(rates)) {
        QCOMPARE(r.at(0).value<InterfaceEnd>(), end);
        const auto rate = r.at(2).value<CounterRate>();
        out_bits += rate.out_bps * rate.seconds;
        in_bits += rate.in_bps * rate.seconds;
        seconds += rate.seconds;
    }
    const double ratio = out_bits / kernel_bits;
    qInfo("the port sent %.1f Mbit (iperf3 %.1f), the rates account for %.1f Mbit over %.1f s", kernel_bits / 1e6,
          sent_bits / 1e6, out_bits / 1e6, seconds);
    QVERIFY2(ratio > 0.9 && ratio < 1.1, qPrintable(QStringLiteral("ratio %1").arg(ratio)));
    QVERIFY2(in_bits < 0.1 * out_bits, qPrintable(QStringLiteral("in %1 bit").arg(in_bits)));
    const auto load = poller.load(end);
    QVERIFY(load);
    QVERIFY(load->oper_up);
    // A veth says 10 Gbit/s (ifHighSpeed 10000, in Mbit/s).
    QCOMPARE(load->speed_bps, std::uint64_t(10'000'000'000));
    QVERIFY(load->error.isEmpty());
}

void TestTrafficPoller::failures_reach_the_ends_data()
{
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("community");  // "-": no SNMP rule for it
    QTest::addColumn<QString>("error");
    QTest::newRow("no rule") << "srv1" << "-" << "нет правила SNMP";
    QTest::newRow("wrong community") << "srv1" << "not-the-community" << "не принимает community";
    // The hostile agent answers the 64-bit counters as text.
    QTest::newRow("wrong types") << "hostile" << "" << "неверного типа";
}

void TestTrafficPoller::failures_reach_the_ends()
{
    QFETCH(QString, device);
    QFETCH(QString, community);
    QFETCH(QString, error);
    REQUIRE_SNMP_LAB(lab);
    const SnmpLabDevice& d = device == QLatin1String("hostile") ? lab.hostile : lab.srv1;
    SnmpPoller snmp;
    TrafficPoller poller(&snmp, [&](const QString&) -> std::optional<SnmpTarget> {
        if (community == QLatin1String("-"))
            return std::nullopt;
        SnmpTarget t = lab.v2c(d, community.toUtf8());
        t.retries = 0;
        return t;
    });
    poller.set_interval_ms(1000);
    const InterfaceEnd end{d.ip, 1};  // lo: every agent has it
    poller.set_interfaces({end});
    QSignalSpy changed(&poller, &TrafficPoller::loads_changed);
    QSignalSpy rates(&poller, &TrafficPoller::rate_measured);
    poller.start();
    QTRY_VERIFY_WITH_TIMEOUT(changed.size() >= 2, 15000);
    const auto load = poller.load(end);
    QVERIFY(load);
    QVERIFY2(load->error.contains(error), qPrintable(load->error));
    QVERIFY(!load->rate);
    QCOMPARE(rates.size(), 0);
}

void TestTrafficPoller::interfaces_dialog_lists_each_end()
{
    REQUIRE_SNMP_LAB(lab);
    const int swp3 = lab_if_index(qEnvironmentVariable("KESTRUNE_LAB_SW1_NS"), QStringLiteral("swp3"));
    // lab-sw1's end keeps a choice its agent no longer has until the table
    // comes; lab-srv1 has no SNMP rule.
    LinkInterfacesDialog dialog({lab.sw1.name, lab.v2c(lab.sw1), 9999}, {lab.srv1.name, std::nullopt, 2});
    QSignalSpy filled(&dialog, &LinkInterfacesDialog::filled);
    QVERIFY(filled.wait(15000));
    QVERIFY2(dialog.status_a->text().startsWith(QStringLiteral("Интерфейсов:")), qPrintable(dialog.status_a->text()));
    QCOMPARE(dialog.if_index_a(), 9999);
    QVERIFY(dialog.combo_a->currentText().contains(QStringLiteral("нет у агента")));
    const int at = dialog.combo_a->findData(swp3);
    QVERIFY(at > 0);
    QVERIFY2(dialog.combo_a->itemText(at).startsWith(QStringLiteral("swp3")), qPrintable(dialog.combo_a->itemText(at)));
    dialog.combo_a->setCurrentIndex(at);
    QCOMPARE(dialog.if_index_a(), swp3);
    QVERIFY(dialog.status_b->text().contains(QStringLiteral("Нет правила SNMP")));
    QCOMPARE(dialog.if_index_b(), 2);
}

KESTRUNE_TEST_MAIN(TestTrafficPoller)
#include "test_traffic_poller.moc"
