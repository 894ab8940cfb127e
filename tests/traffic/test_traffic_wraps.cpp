// An snmpd of the test's own, in a network namespace of its own, whose
// interface 7 has only 32-bit counters served by a `pass` script from files
// the test writes: a counter that wraps gives the rate of what went through,
// and an agent restarted meanwhile (its sysUpTime back at zero, the counter
// anywhere) gives no rate for that interval rather than a spike.
#include "snmp/snmp_poller.h"
#include "support/test_main.h"
#include "traffic/traffic_poller.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sched.h>
#include <unistd.h>

namespace {

// Interface index that both the `pass` script's OID suffixes and the snmpd.conf `pass` lines are
// built from, and that the polled InterfaceEnd names.
constexpr int kIndex = 7;
constexpr quint16 kPort = 16161;
const char* const kCommunity = "wraptest";

// Short-circuits at the first failure: without root, `unshare` is never tried. On success the
// whole process, including later test functions, runs in a fresh network namespace whose loopback
// starts down, hence the `ip link set lo up`.
bool enter_private_net()
{
    return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 &&
           QProcess::execute(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                                                    QStringLiteral("up")}) == 0;
}

// Counters live in the files "in" and "out" beside the script, and each get `cat`s them afresh.
// `set_counters` therefore changes what the agent answers without restarting it, and a restart
// reuses the same files.
class Agent {
public:
    explicit Agent(const QString& dir) : dir_(dir)
    {
        QFile script(dir_.filePath(QStringLiteral("counters.sh")));
        script.open(QIODevice::WriteOnly);
        // The four OIDs are the IF-MIB ifTable columns ifInOctets (10), ifOutOctets (16), ifSpeed
        // (5) and ifOperStatus (8) for row %1. No 64-bit ifXTable column is served, so the poller
        // has to fall back to these counters. Each answer is three lines: the OID, its type and
        // its value.
        script.write(QStringLiteral(R"(#!/bin/sh
# pass: -g OID answers three lines (OID, type, value); nothing else is served.
[ "$1" = "-g" ] || exit 0
case "$2" in
  .1.3.6.1.2.1.2.2.1.10.%1) echo "$2"; echo counter; cat "%2/in" ;;
  .1.3.6.1.2.1.2.2.1.16.%1) echo "$2"; echo counter; cat "%2/out" ;;
  .1.3.6.1.2.1.2.2.1.5.%1) echo "$2"; echo gauge; echo 100000000 ;;
  .1.3.6.1.2.1.2.2.1.8.%1) echo "$2"; echo integer; echo 1 ;;
esac
)")
                         .arg(kIndex)
                         .arg(dir_.path())
                         .toUtf8());
        script.close();
        // snmpd can only run a `pass` handler that is executable.
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile conf(dir_.filePath(QStringLiteral("snmpd.conf")));
        conf.open(QIODevice::WriteOnly);
        QByteArray text = QStringLiteral("agentaddress udp:127.0.0.1:%1\nrocommunity %2 127.0.0.1\n")
                              .arg(kPort)
                              .arg(QString::fromLatin1(kCommunity))
                              .toUtf8();
        // One `pass` line per served column. Any OID outside these four columns has no handler in
        // this configuration.
        for (int column : {10, 16, 5, 8})
            text += QStringLiteral("pass .1.3.6.1.2.1.2.2.1.%1.%2 %3\n")
                        .arg(column)
                        .arg(kIndex)
                        .arg(script.fileName())
                        .toUtf8();
        conf.write(text);
        // Creates both counter files before the agent can be asked for them.
        set_counters(0, 0);
    }
    ~Agent() { stop(); }

    // Each call truncates and rewrites both files. The trailing newline ends the script's third
    // output line.
    void set_counters(quint32 in, quint32 out)
    {
        for (const auto& [name, value] : {std::pair{"in", in}, std::pair{"out", out}}) {
            QFile f(dir_.filePath(QString::fromLatin1(name)));
            f.open(QIODevice::WriteOnly);
            f.write(QByteArray::number(value) + '\n');
        }
    }

    bool start()
    {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // `-f` keeps snmpd in the foreground so QProcess owns it, `-C` with `-c` limits it to this
        // test's config, and `-Lf` sends its log to a file in the temporary directory.
        process_.start(QStringLiteral("snmpd"),
                       {QStringLiteral("-f"), QStringLiteral("-C"), QStringLiteral("-c"), dir_.filePath(QStringLiteral("snmpd.conf")),
                        QStringLiteral("-Lf"), dir_.filePath(QStringLiteral("snmpd.log")), QStringLiteral("-r")});
        // This only confirms that the process launched, not that it is answering yet, which is why
        // every later check polls with a timeout.
        return process_.waitForStarted(10000);
    }

    // Calling this on a stopped agent does nothing, so the destructor may follow an explicit
    // `stop`. When `terminate` is ignored for 10 s, `kill` follows and the second wait reaps the
    // process.
    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        process_.terminate();
        if (!process_.waitForFinished(10000))
            process_.kill();
        process_.waitForFinished(10000);
    }

private:
    QDir dir_;
    QProcess process_;
};

}  // namespace

class TestTrafficWraps : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void wrap_and_restart();

private:
    // Set once before any test function runs. The namespace persists for the whole process.
    bool private_net_ = false;
};

void TestTrafficWraps::initTestCase()
{
    private_net_ = enter_private_net();
}

void TestTrafficWraps::wrap_and_restart()
{
    if (!private_net_)
        QSKIP("needs root to make a network namespace of its own");
    QTemporaryDir dir;
    Agent agent(dir.path());
    // Starts 5,000,000 below 2^32−1 (4,289,967,295). Writing 3,000,000 later wraps the counter:
    // 5,000,000 + 1 + 3,000,000 = 8,000,001 octets.
    agent.set_counters(4294967295u - 5'000'000, 1000);
    QVERIFY(agent.start());

    SnmpPoller snmp;
    SnmpTarget target;
    target.address = QStringLiteral("127.0.0.1");
    target.port = kPort;
    target.credential = SnmpCredential::v2c(kCommunity);
    // The resolver ignores the address asked for and hands back the one loopback target.
    TrafficPoller poller(&snmp, [&](const QString&) { return std::optional(target); });
    poller.set_interval_ms(1500);
    const InterfaceEnd end{target.address, kIndex};
    poller.set_interfaces({end});
    QSignalSpy rates(&poller, &TrafficPoller::rate_measured);
    QSignalSpy changed(&poller, &TrafficPoller::loads_changed);
    poller.start();

    // The 64-bit counters are missing: the 32-bit ones are read from then
    // on. Once one reading is in, the counter wraps.
    QTRY_VERIFY_WITH_TIMEOUT(poller.load(end) && poller.load(end)->answered && changed.size() >= 2, 15000);
    // The first reading must carry no error before the wrap is written.
    QVERIFY2(poller.load(end)->error.isEmpty(), qPrintable(poller.load(end)->error));
    agent.set_counters(3'000'000, 1000);
    QTRY_VERIFY_WITH_TIMEOUT(!rates.isEmpty(), 15000);
    // Argument 2 of `rate_measured` carries the CounterRate.
    const auto wrapped = rates.first().at(2).value<CounterRate>();
    // Multiplying the rate by the interval and dividing by 8 gives octets back; rounding absorbs
    // floating-point error in both doubles.
    QCOMPARE(qRound64(wrapped.in_bps * wrapped.seconds / 8), qint64(8'000'001));
    // "out" stays at 1000 throughout, so its delta is 0.
    QCOMPARE(wrapped.out_bps, 0.0);
    // The speed is the ifSpeed gauge the script hard-codes.
    QCOMPARE(poller.load(end)->speed_bps, std::uint64_t(100'000'000));

    // The agent restarts with the counter far ahead: its uptime went back,
    // so that interval gives no rate; the next one measures again.
    agent.stop();
    // While the agent is down the counter jumps by about 3,997,000,000. Since the new snmpd's
    // uptime starts again near zero, that jump must not become a rate.
    agent.set_counters(4'000'000'000u, 1000);
    QVERIFY(agent.start());
    // Only rates emitted after this point belong to the restart.
    const qsizetype before = rates.size();
    QTRY_VERIFY_WITH_TIMEOUT(poller.load(end)->why == NoRate::AgentRestarted, 15000);
    // After the restart, the next interval sees a delta of 100,000 octets.
    agent.set_counters(4'000'100'000u, 1000);
    QTRY_VERIFY_WITH_TIMEOUT(rates.size() > before, 15000);
    // Every rate after the restart must stay within 100,000 octets plus one for rounding. A spike
    // from the jump would be roughly 40,000 times larger.
    for (qsizetype k = before; k < rates.size(); ++k) {
        const auto r = rates.at(k).at(2).value<CounterRate>();
        QVERIFY2(r.in_bps * r.seconds / 8 <= 100'000 + 1, qPrintable(QString::number(r.in_bps)));
    }
}

KESTRUNE_TEST_MAIN(TestTrafficWraps)
#include "test_traffic_wraps.moc"
