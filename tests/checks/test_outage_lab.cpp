// One outage, one notice, on a real network: the test process sits in a
// network namespace of its own (A) joined by a veth cable to a router R,
// which forwards to a node B behind it; R and B each run a TCP listener in
// their own namespace. B depends on R. R's cable taken down makes both
// unreachable and gives exactly one notice naming R; the cable back gives
// one notice of their return. Needs root; skipped otherwise.

#include "checks_fixture.h"
#include "support/test_main.h"

#include "checks/dependency_map.h"
#include "checks/outage_watch.h"
#include "checks/service_checker.h"

#include <QDeadlineTimer>
#include <QProcess>

using namespace checks_fixture;

namespace {

bool g_private_net = false;

constexpr NodeRef kR = 1;
constexpr NodeRef kB = 2;

bool enter_private_net()
{
    return ::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 && ip(QStringLiteral("link set lo up"));
}

// A TCP listener on port 7000 in a network namespace of its own, which
// lives as long as the listener (and dies with the test).
class Box {
public:
    Box()
    {
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("setpriv"),
                       {QStringLiteral("--pdeathsig"), QStringLiteral("KILL"), QStringLiteral("unshare"),
                        QStringLiteral("--net"), QStringLiteral("python3"), QStringLiteral("-c"),
                        QStringLiteral("import socket\n"
                                       "s = socket.socket()\n"
                                       "s.bind(('0.0.0.0', 7000))\n"
                                       "s.listen(64)\n"
                                       "print('ready', flush=True)\n"
                                       "while True:\n"
                                       "    c, _ = s.accept()\n"
                                       "    c.close()\n")});
        while (process_.state() != QProcess::NotRunning && !process_.canReadLine())
            process_.waitForReadyRead(10000);
        ready = process_.readLine().trimmed() == "ready";
    }
    ~Box()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }
    QString pid() const { return QString::number(process_.processId()); }
    // `command` run inside the box's network.
    bool run(const QStringList& command) const
    {
        return run_tool(QStringLiteral("nsenter"), QStringList{QStringLiteral("-t"), pid(), QStringLiteral("-n")} + command);
    }
    bool run(const QString& command) const { return run(command.split(QLatin1Char(' '))); }
    bool ready = false;

private:
    QProcess process_;
};

bool wait_until(const std::function<bool()>& done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QTest::qWait(50);
    return done();
}

}  // namespace

class TestOutageLab : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void router_down_is_one_notice();

private:
    std::unique_ptr<Box> r_, b_;
};

void TestOutageLab::initTestCase()
{
    if (!g_private_net)
        QSKIP("needs root for the network namespaces");
    r_ = std::make_unique<Box>();
    b_ = std::make_unique<Box>();
    QVERIFY(r_->ready && b_->ready);
    // A (10.81.1.1) — R (10.81.1.2 | 10.81.2.1) — B (10.81.2.2)
    QVERIFY(ip(QStringLiteral("link add ar0 type veth peer name ra0 netns %1").arg(r_->pid())));
    QVERIFY(ip(QStringLiteral("addr add 10.81.1.1/24 dev ar0")));
    QVERIFY(ip(QStringLiteral("link set ar0 up")));
    QVERIFY(ip(QStringLiteral("route add 10.81.2.0/24 via 10.81.1.2")));
    QVERIFY(r_->run(QStringLiteral("ip link set lo up")));
    QVERIFY(r_->run(QStringLiteral("ip addr add 10.81.1.2/24 dev ra0")));
    QVERIFY(r_->run(QStringLiteral("ip link set ra0 up")));
    QVERIFY(r_->run(QStringLiteral("ip link add rb0 type veth peer name br0 netns %1").arg(b_->pid())));
    QVERIFY(r_->run(QStringLiteral("ip addr add 10.81.2.1/24 dev rb0")));
    QVERIFY(r_->run(QStringLiteral("ip link set rb0 up")));
    // The namespace's own setting: /proc/sys/net is that of the writer.
    QVERIFY(r_->run(QStringList{QStringLiteral("sh"), QStringLiteral("-c"),
                                QStringLiteral("echo 1 > /proc/sys/net/ipv4/ip_forward")}));
    QVERIFY(b_->run(QStringLiteral("ip link set lo up")));
    QVERIFY(b_->run(QStringLiteral("ip addr add 10.81.2.2/24 dev br0")));
    QVERIFY(b_->run(QStringLiteral("ip link set br0 up")));
    QVERIFY(b_->run(QStringLiteral("ip route add default via 10.81.2.1")));
}

void TestOutageLab::router_down_is_one_notice()
{
    DependencyMap deps;
    deps.set_parent(kB, kR);
    OutageWatch watch(deps);
    watch.grouper.gather_ms = 3000;
    watch.grouper.behind_wait_ms = 8000;
    watch.set_node(kR, QStringLiteral("R"));
    watch.set_node(kB, QStringLiteral("B"));
    QList<OutageNotice> notices;
    connect(&watch, &OutageWatch::notice, this, [&](const OutageNotice& n) { notices.append(n); });

    // Each node's reachability is its listener answering.
    ServiceChecker checker;
    QHash<NodeRef, CheckState> state;
    connect(&checker, &ServiceChecker::result, this, [&](const CheckResult& r) {
        state[r.node_id] = r.state;
        if (r.state == CheckState::Ok || r.state == CheckState::Down)
            watch.node_state(r.node_id, r.state == CheckState::Down);
    });
    ServiceCheck c;
    c.port = 7000;
    c.interval = 1;
    c.timeout = 1;
    c.failures = 1;
    checker.add_check({kR, QStringLiteral("10.81.1.2"), c, 10});
    checker.add_check({kB, QStringLiteral("10.81.2.2"), c, 10});
    const auto both = [&](CheckState s) { return state.value(kR) == s && state.value(kB) == s; };
    QVERIFY2(wait_until([&] { return both(CheckState::Ok); }, 20000), "the lab does not answer");

    QVERIFY(r_->run(QStringLiteral("ip link set ra0 down")));
    QVERIFY(wait_until([&] { return both(CheckState::Down) && !notices.isEmpty(); }, 30000));
    QCOMPARE(notices.size(), 1);
    QCOMPARE(notices[0].title, QStringLiteral("Узел недоступен"));
    QCOMPARE(notices[0].text, QStringLiteral("R недоступен; за ним недоступны ещё 1"));
    QVERIFY(notices[0].alarm);
    QCOMPARE(watch.grouper.cause_of(kB), std::optional<NodeRef>(kR));
    QCOMPARE(watch.grouper.counts(), (DownCounts{2, 1, 0, 0}));
    // Nothing else waits to be told about this outage.
    QVERIFY(!watch.grouper.next_time());

    QVERIFY(r_->run(QStringLiteral("ip link set ra0 up")));
    QVERIFY(wait_until([&] { return both(CheckState::Ok) && notices.size() >= 2; }, 30000));
    QCOMPARE(notices.size(), 2);
    QCOMPARE(notices[1].text, QStringLiteral("R снова доступен; с ним снова доступны ещё 1"));
    QVERIFY(!notices[1].alarm);
    QCOMPARE(watch.grouper.counts(), DownCounts{});
    QVERIFY(!watch.grouper.next_time());
}

int main(int argc, char** argv)
{
    g_private_net = enter_private_net();
    return run_kestrune_test(argc, argv, []() -> QObject* { return new TestOutageLab; });
}

#include "test_outage_lab.moc"
