// The built-in ICMP prober against real sockets. The test process moves
// into a network namespace of its own at start (it runs as root here), so
// it may set ping_group_range and build an empty veth pair without touching
// the machine's network: loopback answers, addresses behind the veth never
// do. A second veth pair leads to a host that answers: its far end sits in
// a namespace of its own, kept by a descriptor of this process. Without
// that right the tests that need it are skipped.

#include "monitor_fixture.h"
#include "support/test_main.h"

#include "map/default_icons.h"
#include "map/storage_paths.h"
#include "monitor/icmp_prober.h"
#include "monitor/icmp_socket.h"
#include "monitor/monitor_services.h"
#include "monitor/ping_command.h"
#include "monitor/ping_method.h"
#include "monitor/reachability_history.h"
#include "support/scripted_prompts.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

bool g_private_net = false;
bool g_peer = false;
int g_peer_ns = -1;  // keeps the far end's namespace for as long as the process lives
const QString kVethNet = QStringLiteral("10.77.");
const QString kPeer = QStringLiteral("10.78.0.2");
// The flag that makes the test program one check of a prober (see probe_once).
constexpr char kProbeOnceFlag[] = "--probe-once";

// Programs are started with posix_spawn, never QProcess: Qt starts its child
// in the parent's memory (a clone that shares it), where ThreadSanitizer's
// bookkeeping for the child then runs as well and undoes the parent's; from
// then on the tool no longer sees the main thread take its locks and reports
// races on data every side reads and writes under one mutex.
struct Program {
    pid_t pid = -1;
    int output = -1;  // its standard output, when kept
};

// `keep_output`: its standard output is read by the test; `quiet`: both
// its outputs go nowhere (else to ours). `env` comes before ours.
Program start_program(const QString& program, const QStringList& args, bool keep_output, bool quiet = false,
                      const QList<QByteArray>& env = {})
{
    std::vector<QByteArray> text{QFile::encodeName(program)};
    for (const QString& a : args)
        text.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& t : text)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> env_text(env.begin(), env.end());
    std::vector<char*> envp;
    for (QByteArray& e : env_text)
        envp.push_back(e.data());
    for (char** e = environ; *e; ++e)
        envp.push_back(*e);
    envp.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    if (keep_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (keep_output)
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    if (quiet) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    Program started;
    const int rc = ::posix_spawnp(&started.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (keep_output)
        ::close(pipe_fds[1]);
    if (rc != 0) {
        if (keep_output)
            ::close(pipe_fds[0]);
        return {};
    }
    started.output = keep_output ? pipe_fds[0] : -1;
    return started;
}

// Waits for the program to end, its output read into `output`; true when
// it exited with status 0.
bool finish_program(Program& program, QByteArray* output = nullptr)
{
    if (program.pid < 0)
        return false;
    if (program.output >= 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(program.output, buffer, sizeof buffer);
            if (n > 0 && output)
                output->append(buffer, n);
            else if (n == 0 || (n < 0 && errno != EINTR))
                break;
        }
        ::close(program.output);
    }
    int status = 0;
    while (::waitpid(program.pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    program.pid = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool run_tool(const QString& program, const QStringList& args)
{
    Program p = start_program(program, args, false);
    return finish_program(p);
}

QByteArray tool_output(const QString& program, const QStringList& args)
{
    Program p = start_program(program, args, true);
    QByteArray out;
    finish_program(p, &out);
    return out;
}

bool ip(const QString& args)
{
    return run_tool(QStringLiteral("ip"), args.split(' '));
}

QString link_address(const QString& device)
{
    const QByteArray out = tool_output(QStringLiteral("ip"), {QStringLiteral("-o"), QStringLiteral("link"),
                                                              QStringLiteral("show"), QStringLiteral("dev"), device});
    return QRegularExpression(QStringLiteral("link/ether (\\S+)")).match(QString::fromLatin1(out)).captured(1);
}

// The far end of kst2/kst3 answers at 10.78.0.2 from a namespace this
// process made and keeps by a descriptor (it ends with the process). Both
// ends know each other's link-layer address for good, so a queue discipline
// that drops packets on kst2 cannot hold up their look-ups.
bool make_peer()
{
    const int here = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (here < 0)
        return false;
    if (::unshare(CLONE_NEWNET) == 0) {
        g_peer_ns = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (::setns(here, CLONE_NEWNET) != 0)
            ::abort();  // half in the far end's namespace: nothing below would be right
    }
    ::close(here);
    if (g_peer_ns < 0)
        return false;
    const QString far_ns = QStringLiteral("/proc/%1/fd/%2").arg(::getpid()).arg(g_peer_ns);
    const auto far_ip = [&](const QString& args) {
        return run_tool(QStringLiteral("nsenter"), QStringList{QStringLiteral("--net=") + far_ns, QStringLiteral("ip")} +
                                                       args.split(' '));
    };
    if (!ip(QStringLiteral("link add kst2 type veth peer name kst3")))
        return false;
    const QString near_mac = link_address(QStringLiteral("kst2"));
    const QString far_mac = link_address(QStringLiteral("kst3"));
    return !near_mac.isEmpty() && !far_mac.isEmpty() && ip(QStringLiteral("link set kst3 netns ") + far_ns) &&
           ip(QStringLiteral("addr add 10.78.0.1/16 dev kst2")) && ip(QStringLiteral("link set kst2 up")) &&
           far_ip(QStringLiteral("link set lo up")) && far_ip(QStringLiteral("addr add 10.78.0.2/16 dev kst3")) &&
           far_ip(QStringLiteral("link set kst3 up")) &&
           ip(QStringLiteral("neigh replace 10.78.0.2 lladdr %1 dev kst2 nud permanent").arg(far_mac)) &&
           far_ip(QStringLiteral("neigh replace 10.78.0.1 lladdr %1 dev kst3 nud permanent").arg(near_mac));
}

// Called before anything else runs: the namespace is the whole process's.
bool enter_private_network()
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0)
        return false;
    if (!(ip(QStringLiteral("link set lo up")) && ip(QStringLiteral("link add kst0 type veth peer name kst1")) &&
          ip(QStringLiteral("addr add 10.77.0.1/16 dev kst0")) && ip(QStringLiteral("link set kst0 up")) &&
          ip(QStringLiteral("link set kst1 up"))))
        return false;
    g_peer = make_peer();
    return true;
}

// A setting of this namespace's kernel, written for the test.
bool write_proc(const QString& path, const QByteArray& value)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(value) == value.size();
}

// Only ever inside the private namespace.
void set_ping_group_range(const QByteArray& range)
{
    QFile f(QStringLiteral("/proc/sys/net/ipv4/ping_group_range"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    QVERIFY(f.write(range) == range.size());
}

// Echo requests this namespace has sent so far.
qint64 echoes_sent()
{
    QFile f(QStringLiteral("/proc/net/snmp"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (int i = 0; i + 1 < lines.size(); ++i) {
        if (!lines[i].startsWith("Icmp: ") || !lines[i + 1].startsWith("Icmp: "))
            continue;
        const QList<QByteArray> names = lines[i].simplified().split(' ');
        const QList<QByteArray> values = lines[i + 1].simplified().split(' ');
        const qsizetype at = names.indexOf("OutEchos");
        return at >= 0 && at < values.size() ? values[at].toLongLong() : -1;
    }
    return -1;
}

// CAP_NET_RAW off or back on in this thread's effective set (capabilities
// are per thread): raw sockets then fail for real.
bool set_net_raw(bool on)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (::syscall(SYS_capget, &header, data) != 0)
        return false;
    if (on)
        data[0].effective |= 1u << CAP_NET_RAW;
    else
        data[0].effective &= ~(1u << CAP_NET_RAW);
    return ::syscall(SYS_capset, &header, data) == 0;
}

struct NetRawOff {
    NetRawOff() { ok = set_net_raw(false); }
    ~NetRawOff() { set_net_raw(true); }
    bool ok;
};

QString address(int a, int b, int c, int d)
{
    return QStringLiteral("%1.%2.%3.%4").arg(a).arg(b).arg(c).arg(d);
}

// Results of a prober, by node.
struct Collected {
    QHash<quint64, QList<IcmpCheckResult>> by_node;
    int count = 0;
    explicit Collected(IcmpProber& prober)
    {
        QObject::connect(&prober, &IcmpProber::check_finished, &prober, [this](const IcmpCheckResult& r) {
            by_node[r.node_id].append(r);
            ++count;
        });
    }
};

std::unique_ptr<IcmpProber> open_prober(IcmpSocketKind kind, int buffer_bytes = 0)
{
    QString why;
    auto socket = IcmpSocket::open(kind, &why, buffer_bytes);
    if (!socket) {
        qWarning("%s", qPrintable(why));
        return nullptr;
    }
    return std::make_unique<IcmpProber>(std::move(socket));
}

// A map watched through a raw-socket prober, its tick driven by the test.
struct ProberMap {
    QGraphicsScene scene;
    PingCoordinator coordinator{&scene, 10};
    ProberMap() { coordinator.set_prober(open_prober(IcmpSocketKind::raw)); }
    ComputerNode* add(const QString& name, const QString& ip, bool track, int interval, int retries)
    {
        auto* node = new ComputerNode(0, 0, name, ip, QString(), QStringLiteral("PC"), track, interval, retries);
        scene.addItem(node);
        return node;
    }
};

}  // namespace

class TestIcmpProber : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void choice_data();
    void choice();
    void delay_text_data();
    void delay_text();

    void loopback_answers_data();
    void loopback_answers();
    void veth_addresses_never_answer_data();
    void veth_addresses_never_answer();
    void unresolvable_name_sends_nothing();
    void hundreds_in_flight_beside_another_pinger_data();
    void hundreds_in_flight_beside_another_pinger();
    void auto_falls_back_to_ping_without_a_socket();
    void window_checks_and_drops_like_the_ping_path();
    void method_switch_releases_checks_under_way();
    void kept_due_times_follow_schedule_changes();

    void full_send_buffer_delays_echoes();
    void refused_sends_wait_for_room_data();
    void refused_sends_wait_for_room();
    void neighbour_lookups_are_bounded();
    void clock_step_keeps_replies_in_flight_data();
    void clock_step_keeps_replies_in_flight();
    void echoes_refused_on_loopback_mean_no_socket_data();
    void echoes_refused_on_loopback_mean_no_socket();
    void prober_without_thread_ends_its_checks();
    void this_host_answers_on_both_paths_data();
    void this_host_answers_on_both_paths();
    void result_for_a_former_address_is_dropped_data();
    void result_for_a_former_address_is_dropped();

private:
    void need_private_net();
    void need_peer();
    void use_kind(IcmpSocketKind kind);
};

void TestIcmpProber::initTestCase()
{
    set_storage_base(test_home() + QStringLiteral("/program"));
    ensure_default_icons();
    if (!g_private_net)
        qWarning("no private network namespace (not root?): socket tests are skipped");
}

void TestIcmpProber::init()
{
    if (g_private_net)
        set_ping_group_range("1 0");
}

void TestIcmpProber::cleanup()
{
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
}

void TestIcmpProber::need_private_net()
{
    if (!g_private_net)
        QSKIP("needs a private network namespace");
}

void TestIcmpProber::need_peer()
{
    need_private_net();
    if (!g_peer)
        QSKIP("no answering host behind a veth pair");
}

// The datagram socket needs the group range; the raw one is what is left
// when the range shuts the process out.
void TestIcmpProber::use_kind(IcmpSocketKind kind)
{
    set_ping_group_range(kind == IcmpSocketKind::datagram ? "0 2147483647" : "1 0");
}

void TestIcmpProber::choice_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("system");
    QTest::addColumn<int>("available");  // IcmpSocketKind
    QTest::addColumn<bool>("icmp");
    QTest::addColumn<bool>("says_why");

    const int none = int(IcmpSocketKind::none), dgram = int(IcmpSocketKind::datagram), raw = int(IcmpSocketKind::raw);
    QTest::newRow("auto, datagram") << "auto" << "Linux" << dgram << true << false;
    QTest::newRow("auto, raw") << "auto" << "Linux" << raw << true << false;
    QTest::newRow("auto, no socket") << "auto" << "Linux" << none << false << true;
    QTest::newRow("icmp, no socket") << "icmp" << "Linux" << none << false << true;
    QTest::newRow("icmp, raw") << "icmp" << "Linux" << raw << true << false;
    QTest::newRow("ping wins over a socket") << "ping" << "Linux" << dgram << false << false;
    QTest::newRow("unknown value is auto") << "fast" << "Linux" << raw << true << false;
    QTest::newRow("empty value is auto") << "" << "Linux" << none << false << true;
    QTest::newRow("Windows keeps ping") << "auto" << "Windows" << raw << false << false;
    QTest::newRow("Windows, icmp asked") << "icmp" << "windows" << dgram << false << true;
}

void TestIcmpProber::choice()
{
    QFETCH(QString, setting);
    QFETCH(QString, system);
    QFETCH(int, available);
    QFETCH(bool, icmp);
    QFETCH(bool, says_why);
    IcmpAvailability availability{IcmpSocketKind(available),
                                  available ? QString() : QStringLiteral("Operation not permitted")};
    const PingMethodChoice c = choose_ping_method(setting, system, availability);
    QCOMPARE(c.method == PingMethod::icmp, icmp);
    QCOMPARE(c.socket, icmp ? IcmpSocketKind(available) : IcmpSocketKind::none);
    QCOMPARE(!c.unavailable.isEmpty(), says_why);
    const QString line = ping_method_description(c);
    QVERIFY(line.startsWith(QStringLiteral("Используется ")));
    QCOMPARE(line.contains(QStringLiteral("ping_group_range")), says_why && system == QLatin1String("Linux"));
}

void TestIcmpProber::delay_text_data()
{
    QTest::addColumn<std::vector<double>>("rtts");
    QTest::addColumn<QString>("text");
    QTest::newRow("none") << std::vector<double>{} << QString();
    QTest::newRow("average of three") << std::vector<double>{0.3, 0.4, 0.5} << "Задержка: 0,4 мс";
    QTest::newRow("loopback") << std::vector<double>{0.046} << "Задержка: 0,05 мс";
    QTest::newRow("tiny") << std::vector<double>{0.004} << "Задержка: менее 0,01 мс";
    QTest::newRow("wan") << std::vector<double>{12.34, 12.36} << "Задержка: 12,3 мс";
    QTest::newRow("slow") << std::vector<double>{1234.4} << "Задержка: 1234 мс";
}

void TestIcmpProber::delay_text()
{
    QFETCH(std::vector<double>, rtts);
    QFETCH(QString, text);
    QCOMPARE(::delay_text(average_rtt_ms(rtts)), text);
}

void TestIcmpProber::loopback_answers_data()
{
    QTest::addColumn<int>("kind");
    QTest::newRow("datagram socket") << int(IcmpSocketKind::datagram);
    QTest::newRow("raw socket") << int(IcmpSocketKind::raw);
}

void TestIcmpProber::loopback_answers()
{
    need_private_net();
    QFETCH(int, kind);
    use_kind(IcmpSocketKind(kind));
    auto prober = open_prober(IcmpSocketKind::none);  // the best one, as the program opens it
    QVERIFY(prober);
    QCOMPARE(prober->kind(), IcmpSocketKind(kind));
    Collected got(*prober);
    const QStringList targets{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"), QStringLiteral("127.9.8.7")};
    const qint64 sent_before = echoes_sent();
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < targets.size(); ++i)
        prober->start_check(quint64(100 + i), targets[i], 2);
    QTRY_COMPARE_WITH_TIMEOUT(got.count, targets.size(), 5000);
    // Two echoes 1 s apart: the second answer comes a second after the first
    // (and well before a second more, even on a loaded machine under a
    // race detector).
    QVERIFY2(clock.elapsed() >= 950 && clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
    for (int i = 0; i < targets.size(); ++i) {
        const QList<IcmpCheckResult> r = got.by_node.value(quint64(100 + i));
        QCOMPARE(r.size(), 1);
        QCOMPARE(r[0].successes, 2);
        QCOMPARE(r[0].total, 2);
        QVERIFY(!r[0].dns_error);
        QCOMPARE(r[0].rtts_ms.size(), std::size_t(2));
        for (double rtt : r[0].rtts_ms)
            QVERIFY2(rtt >= 0 && rtt < 1000, qPrintable(QString::number(rtt)));
    }
    QCOMPARE(echoes_sent() - sent_before, qint64(2 * targets.size()));
}

void TestIcmpProber::veth_addresses_never_answer_data()
{
    loopback_answers_data();
}

void TestIcmpProber::veth_addresses_never_answer()
{
    need_private_net();
    QFETCH(int, kind);
    use_kind(IcmpSocketKind(kind));
    auto prober = open_prober(IcmpSocketKind(kind));
    QVERIFY(prober);
    Collected got(*prober);
    QElapsedTimer clock;
    clock.start();
    const int n = 20;
    for (int i = 0; i < n; ++i)
        prober->start_check(quint64(i), address(10, 77, 1, i + 1), 2);
    prober->start_check(quint64(n), QStringLiteral("127.0.0.1"), 2);
    QTRY_COMPARE_WITH_TIMEOUT(got.count, n + 1, 6000);
    // The last echo is waited for a full second.
    QVERIFY2(clock.elapsed() >= 1950, qPrintable(QString::number(clock.elapsed())));
    for (int i = 0; i < n; ++i) {
        const QList<IcmpCheckResult> r = got.by_node.value(quint64(i));
        QCOMPARE(r.size(), 1);
        QCOMPARE(r[0].successes, 0);
        QCOMPARE(r[0].total, 2);
        QVERIFY(!r[0].dns_error);
        QVERIFY(r[0].rtts_ms.empty());
    }
    QCOMPARE(got.by_node.value(quint64(n)).value(0).successes, 2);
}

void TestIcmpProber::unresolvable_name_sends_nothing()
{
    auto prober = open_prober(IcmpSocketKind::none);
    if (!prober)
        QSKIP("no ICMP socket here");
    Collected got(*prober);
    const qint64 sent_before = echoes_sent();
    prober->start_check(7, QStringLiteral("no-such-host.invalid"), 3);
    prober->start_check(8, QStringLiteral("bad name with spaces"), 2);
    QTRY_COMPARE_WITH_TIMEOUT(got.count, 2, 10000);
    const IcmpCheckResult a = got.by_node.value(7).value(0);
    QVERIFY(a.dns_error);
    QCOMPARE(a.successes, 0);
    QCOMPARE(a.total, 3);
    QVERIFY(got.by_node.value(8).value(0).dns_error);
    QCOMPARE(got.by_node.value(8).value(0).total, 2);
    if (g_private_net)
        QCOMPARE(echoes_sent(), sent_before);
}

void TestIcmpProber::hundreds_in_flight_beside_another_pinger_data()
{
    loopback_answers_data();
}

// Another program pings the same addresses meanwhile: a raw socket sees its
// replies too, and none of them may count for a check of ours (the veth
// addresses would turn green), nor may ours be lost among them.
void TestIcmpProber::hundreds_in_flight_beside_another_pinger()
{
    need_private_net();
    QFETCH(int, kind);
    use_kind(IcmpSocketKind(kind));
    const QString fping = QStandardPaths::findExecutable(QStringLiteral("fping"));
    if (fping.isEmpty())
        QSKIP("fping is not installed");
    auto prober = open_prober(IcmpSocketKind(kind));
    QVERIFY(prober);
    Collected got(*prober);

    QStringList answering, silent;
    for (int i = 0; i < 400; ++i)
        answering << address(127, 3, i / 200, i % 200 + 1);
    for (int i = 0; i < 100; ++i)
        silent << address(10, 77, 2, i + 1);
    // Round after round until it is stopped.
    Program other = start_program(fping,
                                  QStringList{QStringLiteral("-q"), QStringLiteral("-l"), QStringLiteral("-p"),
                                              QStringLiteral("500"), QStringLiteral("-i"), QStringLiteral("1")} +
                                      answering + silent,
                                  false, true);
    QVERIFY(other.pid > 0);
    struct Stop {
        Program& program;
        ~Stop()
        {
            ::kill(program.pid, SIGKILL);
            finish_program(program);
        }
    } stop{other};
    QTest::qWait(200);  // its first round is under way

    for (int i = 0; i < answering.size(); ++i)
        prober->start_check(quint64(i), answering[i], 3);
    for (int i = 0; i < silent.size(); ++i)
        prober->start_check(quint64(1000 + i), silent[i], 3);
    const int total = int(answering.size() + silent.size());
    QTRY_COMPARE_WITH_TIMEOUT(got.count, total, 8000);
    QVERIFY(::waitpid(other.pid, nullptr, WNOHANG) == 0);  // it really pinged all along
    for (int i = 0; i < answering.size(); ++i) {
        const QList<IcmpCheckResult> r = got.by_node.value(quint64(i));
        QCOMPARE(r.size(), 1);
        QVERIFY2(r[0].successes == 3 && r[0].rtts_ms.size() == 3, qPrintable(answering[i]));
    }
    for (int i = 0; i < silent.size(); ++i) {
        const QList<IcmpCheckResult> r = got.by_node.value(quint64(1000 + i));
        QCOMPARE(r.size(), 1);
        QVERIFY2(r[0].successes == 0, qPrintable(silent[i]));
    }
}

void TestIcmpProber::auto_falls_back_to_ping_without_a_socket()
{
    need_private_net();
    set_ping_group_range("1 0");
    {
        NetRawOff no_raw;
        QVERIFY(no_raw.ok);
        const IcmpAvailability none = icmp_availability();
        QCOMPARE(none.kind, IcmpSocketKind::none);
        QVERIFY(none.reason.contains(QStringLiteral("ping_group_range")));
        QVERIFY(none.reason.contains(QStringLiteral("CAP_NET_RAW")));

        // The window applies the setting at start: "auto" comes to ping and
        // a node is checked by it (ping runs with its own rights).
        MonitorWorkspace ws(QStringLiteral("auto"));
        MonitorServices* services = ws.window->monitor_services;
        QVERIFY(!ws.window->ping_coordinator->prober());
        QCOMPARE(services->ping_choice.method, PingMethod::ping);
        QVERIFY(ping_method_description(services->ping_choice).contains(QStringLiteral("ping_group_range")));
        ws.write_profile(QStringLiteral("fallback"),
                         profile_data({node_record(QStringLiteral("lo"), QStringLiteral("127.0.0.1"), true, 10, 1)}));
        ws.select(QStringLiteral("fallback"));
        ComputerNode* node = ws.node_named(QStringLiteral("lo"));
        QVERIFY(node);
        QTRY_COMPARE_WITH_TIMEOUT(node->status, QStringLiteral("green"), 5000);
        QVERIFY(node->rtts_ms.empty());

        // Once a socket opens, the same setting applied again (as after the
        // settings dialog) brings the built-in prober.
        set_ping_group_range("0 2147483647");
        ws.window->apply_global_settings();
        QVERIFY(ws.window->ping_coordinator->prober());
        QCOMPARE(ws.window->ping_coordinator->prober()->kind(), IcmpSocketKind::datagram);
        open_settings_scope(QStringLiteral("AppConfig"))->setValue(QStringLiteral("ping_method"), QStringLiteral("ping"));
        ws.window->apply_global_settings();
        QVERIFY(!ws.window->ping_coordinator->prober());
    }
    // With the raw right back and no group range, the raw socket is used.
    set_ping_group_range("1 0");
    QCOMPARE(icmp_availability().kind, IcmpSocketKind::raw);
    open_settings_scope(QStringLiteral("AppConfig"))->clear();
}

// Through the window: tracked loopback nodes turn green with their delay in
// the tooltip, a node behind the veth red; a node deleted and a profile
// switched while their checks are under way drop the results.
void TestIcmpProber::window_checks_and_drops_like_the_ping_path()
{
    need_private_net();
    use_kind(IcmpSocketKind::datagram);
    ScriptedPrompts prompts;
    prompts.fallback = [](const Prompt&) { return QVariant(int(QMessageBox::Yes)); };
    MonitorWorkspace ws(QStringLiteral("icmp"));
    PingCoordinator* coordinator = ws.window->ping_coordinator;
    QVERIFY(coordinator->prober());
    QList<QByteArray> a_nodes;
    for (int i = 0; i < 30; ++i)
        a_nodes << node_record(QStringLiteral("a%1").arg(i, 2, 10, QLatin1Char('0')), address(127, 4, 0, i + 1), true,
                               10, 2);
    a_nodes << node_record(QStringLiteral("far"), QStringLiteral("10.77.3.1"), true, 10, 2);
    a_nodes << node_record(QStringLiteral("nameless"), QStringLiteral("nowhere.invalid"), true, 10, 2);
    ws.write_profile(QStringLiteral("A"), profile_data(a_nodes));
    ws.write_profile(QStringLiteral("B"), profile_data({node_record(QStringLiteral("b"), QStringLiteral("127.0.0.9"),
                                                                    false, 10, 2)}));
    ws.select(QStringLiteral("A"));

    // Every node of the map goes out at once, no per-tick limit but the
    // tick's share of time (the first tick also orders the map, so the rest
    // may go a tick later; the name that does not resolve may be back already).
    ComputerNode* doomed = ws.node_named(QStringLiteral("a00"));
    QVERIFY(doomed);
    QTRY_VERIFY_WITH_TIMEOUT(doomed->is_pinging, 1000);
    QTRY_VERIFY2_WITH_TIMEOUT(coordinator->in_flight_count() >= 31,
                              qPrintable(QString::number(coordinator->in_flight_count())), 900);
    ws.window->mass_delete_nodes({doomed});
    QTRY_COMPARE_WITH_TIMEOUT(coordinator->in_flight_count(), 0, 5000);

    ComputerNode* green = ws.node_named(QStringLiteral("a01"));
    QCOMPARE(green->status, QStringLiteral("green"));
    QCOMPARE(green->rtts_ms.size(), std::size_t(2));
    const QString tip = ws.window->monitor_services->tooltip_for(green);
    QVERIFY2(tip.startsWith(QStringLiteral("Задержка: ")) && tip.contains(QStringLiteral(" мс")), qPrintable(tip));
    QCOMPARE(ws.node_named(QStringLiteral("far"))->status, QStringLiteral("red"));
    QVERIFY(!ws.node_named(QStringLiteral("far"))->dns_error);
    QVERIFY(ws.window->monitor_services->tooltip_for(ws.node_named(QStringLiteral("far"))).isEmpty() ||
            !ws.window->monitor_services->tooltip_for(ws.node_named(QStringLiteral("far"))).contains(
                QStringLiteral("Задержка")));
    QCOMPARE(ws.node_named(QStringLiteral("nameless"))->status, QStringLiteral("red"));
    QVERIFY(ws.node_named(QStringLiteral("nameless"))->dns_error);

    // The history keeps the delay with the change to green.
    ReachabilityHistory* history = ws.window->monitor_services->history.get();
    QVERIFY(history);
    const QList<StatusChange> changes =
        history->changes(QStringLiteral("A"), green->ip, green->name, 0, QDateTime::currentMSecsSinceEpoch() + 1);
    QVERIFY(!changes.isEmpty());
    QCOMPARE(changes.last().status, QStringLiteral("green"));
    QVERIFY(changes.last().rtt_ms.has_value());

    // A new round, then another profile under it.
    for (ComputerNode* n : ws.window->nodes())
        n->last_ping_time = 0;
    QTRY_VERIFY_WITH_TIMEOUT(coordinator->in_flight_count() > 0, 1000);
    ws.select(QStringLiteral("B"));
    QTRY_COMPARE_WITH_TIMEOUT(coordinator->in_flight_count(), 0, 5000);
    ComputerNode* b = ws.node_named(QStringLiteral("b"));
    QVERIFY(b);
    QCOMPARE(b->status, QStringLiteral("black"));
    QVERIFY(b->rtts_ms.empty());
}

void TestIcmpProber::method_switch_releases_checks_under_way()
{
    need_private_net();
    use_kind(IcmpSocketKind::raw);
    ProberMap map;
    PingCoordinator& coordinator = map.coordinator;
    QVERIFY(coordinator.prober());
    ComputerNode* node = map.add(QStringLiteral("far"), QStringLiteral("10.77.4.1"), true, 10, 3);
    coordinator._process_queue();
    QVERIFY(node->is_pinging);
    QCOMPARE(coordinator.in_flight_count(), 1);
    coordinator.set_prober(nullptr);  // back to ping: the check is dropped
    QVERIFY(!node->is_pinging);
    QCOMPARE(coordinator.in_flight_count(), 0);
    QCOMPARE(node->status, QStringLiteral("yellow"));
}

// With the prober the tick goes by the due times it keeps: what makes a node
// due sooner through the node's own operations counts at the next tick, and
// a value written straight into the node within five ticks.
void TestIcmpProber::kept_due_times_follow_schedule_changes()
{
    need_private_net();
    use_kind(IcmpSocketKind::raw);
    ProberMap map;
    PingCoordinator& coordinator = map.coordinator;
    QVERIFY(coordinator.prober());
    double now = 1.0e12;
    coordinator.clock = [&now] { return now; };
    ComputerNode* off = map.add(QStringLiteral("off"), QStringLiteral("10.77.5.1"), false, 60, 1);
    ComputerNode* slow = map.add(QStringLiteral("slow"), QStringLiteral("10.77.5.2"), true, 60, 1);
    coordinator._process_queue();
    QVERIFY(!off->is_pinging);
    QVERIFY(slow->is_pinging);

    off->track = true;
    off->apply_tracking();
    coordinator._process_queue();
    QVERIFY(off->is_pinging);
    QCOMPARE(off->last_ping_time, now);

    // Its check over, the slow node gets a short interval written straight
    // in: due 5 s after its dispatch, not 60.
    const double dispatched_at = slow->last_ping_time;
    slow->is_pinging = false;
    slow->interval = 5;
    now += 5000;
    int ticks = 0;
    while (slow->last_ping_time == dispatched_at && ticks < 5) {
        coordinator._process_queue();
        ++ticks;
    }
    QVERIFY2(slow->last_ping_time == now, qPrintable(QString::number(ticks)));
    coordinator.set_prober(nullptr);
}

// The socket's buffers as a process without privileges gets them (here
// lowered further, so fewer silent addresses fill them): echoes to silent
// on-link addresses wait in the kernel for seconds, charged to the buffer.
// Checks of hosts that answer, started while it is full, still come out
// whole, and so do the silent ones (unanswered, every echo sent).
void TestIcmpProber::full_send_buffer_delays_echoes()
{
    need_peer();
    use_kind(IcmpSocketKind::datagram);
    auto prober = open_prober(IcmpSocketKind::datagram, 65536);
    QVERIFY(prober);
    Collected got(*prober);
    const int silent = 200;  // over twice what the buffer holds
    for (int i = 0; i < silent; ++i)
        prober->start_check(quint64(i), address(10, 77, 8, i + 1), 1);
    QTest::qWait(200);  // the buffer is full now, for about 3 s
    const int answering = 10;
    for (int i = 0; i < answering; ++i) {
        prober->start_check(quint64(1000 + i), address(127, 5, 0, i + 1), 2);
        prober->start_check(quint64(2000 + i), kPeer, 2);
    }
    QTRY_COMPARE_WITH_TIMEOUT(got.count, silent + 2 * answering, 15000);
    for (int i = 0; i < answering; ++i) {
        for (const quint64 id : {quint64(1000 + i), quint64(2000 + i)}) {
            const IcmpCheckResult r = got.by_node.value(id).value(0);
            QVERIFY2(r.successes == 2 && r.rtts_ms.size() == 2,
                     qPrintable(QStringLiteral("node %1: %2 of 2").arg(id).arg(r.successes)));
        }
    }
    for (int i = 0; i < silent; ++i) {
        const IcmpCheckResult r = got.by_node.value(quint64(i)).value(0);
        QCOMPARE(r.total, 1);
        QCOMPARE(r.successes, 0);
    }
}

void TestIcmpProber::refused_sends_wait_for_room_data()
{
    loopback_answers_data();
}

// A device queue that drops makes the kernel refuse sends for lack of room
// (ENOBUFS, as a full neighbour table does): those echoes go a little later
// and the host, which answers all that reach it, comes out whole.
void TestIcmpProber::refused_sends_wait_for_room()
{
    need_peer();
    QFETCH(int, kind);
    use_kind(IcmpSocketKind(kind));
    auto prober = open_prober(IcmpSocketKind(kind));
    QVERIFY(prober);
    Collected got(*prober);
    // About 17 echoes a second leave, after a burst of three.
    QVERIFY(run_tool(QStringLiteral("tc"), QStringLiteral("qdisc replace dev kst2 root tbf rate 8kbit burst 200 "
                                                          "limit 100").split(' ')));
    struct Unshape {
        ~Unshape() { run_tool(QStringLiteral("tc"), QStringLiteral("qdisc del dev kst2 root").split(' ')); }
    } unshape;
    const int n = 20;
    for (int i = 0; i < n; ++i)
        prober->start_check(quint64(i), kPeer, 2);
    QTRY_COMPARE_WITH_TIMEOUT(got.count, n, 15000);
    for (int i = 0; i < n; ++i) {
        const IcmpCheckResult r = got.by_node.value(quint64(i)).value(0);
        QVERIFY2(r.successes == 2, qPrintable(QStringLiteral("check %1: %2 of 2").arg(i).arg(r.successes)));
    }
}

// Each on-link address that has not answered takes an entry of the
// kernel's neighbour table while its link-layer address is looked up; the
// prober keeps their number within its bound, as the table shows. The
// look-up is shortened here to a fifth (the prober reads the interface's
// own timing).
void TestIcmpProber::neighbour_lookups_are_bounded()
{
    need_private_net();
    use_kind(IcmpSocketKind::raw);
    const QString retrans = QStringLiteral("/proc/sys/net/ipv4/neigh/kst0/retrans_time_ms");
    QVERIFY(write_proc(retrans, "200"));
    struct Restore {
        QString path;
        ~Restore() { write_proc(path, "1000"); }
    } restore{retrans};
    auto prober = open_prober(IcmpSocketKind::raw);
    QVERIFY(prober);
    const int bound = 10;
    prober->set_unresolved_limit(bound);
    Collected got(*prober);
    const int n = 30;
    for (int i = 0; i < n; ++i)
        prober->start_check(quint64(i), address(10, 77, 9, i + 1), 1);
    prober->start_check(quint64(n), QStringLiteral("127.0.0.1"), 1);
    int most = 0;
    QElapsedTimer clock;
    clock.start();
    while (got.count < n + 1 && clock.elapsed() < 15000) {
        const QByteArray table =
            tool_output(QStringLiteral("ip"), QStringLiteral("-o neigh show dev kst0 nud incomplete").split(' '));
        most = std::max(most, int(table.count('\n')));
        QTest::qWait(20);
    }
    QCOMPARE(got.count, n + 1);
    QVERIFY2(most > 0 && most <= bound, qPrintable(QString::number(most)));
    for (int i = 0; i < n; ++i)
        QCOMPARE(got.by_node.value(quint64(i)).value(0).successes, 0);
    QCOMPARE(got.by_node.value(quint64(n)).value(0).successes, 1);
}

void TestIcmpProber::clock_step_keeps_replies_in_flight_data()
{
    loopback_answers_data();
}

// The kernel stamps a reply on the wall clock. A program whose wall clock
// reads an hour behind the kernel's (a step of the clock between the send
// and the reply looks the same to it) still sees loopback answer every
// echo, in well under a second.
void TestIcmpProber::clock_step_keeps_replies_in_flight()
{
    need_private_net();
    QFETCH(int, kind);
    use_kind(IcmpSocketKind(kind));
    const QString faketime = QStringLiteral("/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1");
    if (!QFile::exists(faketime))
        QSKIP("libfaketime is not installed");
    // Under AddressSanitizer its runtime must otherwise come first.
    QByteArray asan = qgetenv("ASAN_OPTIONS");
    asan += QByteArray(asan.isEmpty() ? "" : ":") + "verify_asan_link_order=0";
    Program child = start_program(QCoreApplication::applicationFilePath(),
                                  {QString::fromLatin1(kProbeOnceFlag), QString::number(kind),
                                   QStringLiteral("127.0.0.1"), QStringLiteral("2")},
                                  true, false,
                                  {"LD_PRELOAD=" + QFile::encodeName(faketime), "FAKETIME=-3600",
                                   "FAKETIME_DONT_FAKE_MONOTONIC=1", "ASAN_OPTIONS=" + asan});
    QByteArray printed;
    QVERIFY(finish_program(child, &printed));
    const QStringList out = QString::fromLatin1(printed).split(' ');
    QCOMPARE(out.size(), 4);
    // The child's wall clock really was an hour behind.
    QVERIFY2(qAbs(QDateTime::currentSecsSinceEpoch() - out[2].toLongLong() - 3600) < 300, qPrintable(out.join(' ')));
    QCOMPARE(out[0].toInt(), 2);
    QVERIFY2(out[3].toDouble() >= 0 && out[3].toDouble() < 1000, qPrintable(out.join(' ')));
}

void TestIcmpProber::echoes_refused_on_loopback_mean_no_socket_data()
{
    QTest::addColumn<QByteArray>("group_range");
    QTest::newRow("datagram socket opens") << QByteArray("0 2147483647");
    QTest::newRow("raw socket only") << QByteArray("1 0");
}

// The sockets open, but the kernel refuses every echo to 127.0.0.1 (as a
// firewall would): neither is taken, "auto" comes to the system ping, and
// the settings line says why.
void TestIcmpProber::echoes_refused_on_loopback_mean_no_socket()
{
    need_private_net();
    QFETCH(QByteArray, group_range);
    set_ping_group_range(group_range);
    const QString local = QStringLiteral("route replace %1 127.0.0.1 dev lo table local");
    QVERIFY(ip(local.arg(QStringLiteral("prohibit")).remove(QStringLiteral(" dev lo"))));
    struct Restore {
        QString route;
        ~Restore() { ip(route); }
    } restore{local.arg(QStringLiteral("local")) + QStringLiteral(" proto kernel scope host src 127.0.0.1")};

    const IcmpAvailability availability = icmp_availability();
    QCOMPARE(availability.kind, IcmpSocketKind::none);
    QVERIFY2(availability.reason.contains(QStringLiteral("127.0.0.1")), qPrintable(availability.reason));
    MonitorWorkspace ws(QStringLiteral("auto"));
    QVERIFY(!ws.window->ping_coordinator->prober());
    const PingMethodChoice& choice = ws.window->monitor_services->ping_choice;
    QCOMPARE(choice.method, PingMethod::ping);
    QVERIFY(ping_method_description(choice).startsWith(QStringLiteral("Используется системная утилита ping")));
    QVERIFY(ping_method_description(choice).contains(QStringLiteral("127.0.0.1")));
}

// No descriptor is left for the prober's wake-up: it has no thread, and a
// check handed to it ends at once, unanswered.
void TestIcmpProber::prober_without_thread_ends_its_checks()
{
    need_private_net();
    use_kind(IcmpSocketKind::datagram);
    QString why;
    auto socket = IcmpSocket::open(IcmpSocketKind::datagram, &why);
    QVERIFY2(socket, qPrintable(why));
    rlimit limit{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &limit) == 0);
    const int lowest_free = ::dup(0);
    QVERIFY(lowest_free >= 0);
    ::close(lowest_free);
    rlimit tight = limit;
    tight.rlim_cur = rlim_t(lowest_free);
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &tight) == 0);
    auto prober = std::make_unique<IcmpProber>(std::move(socket));
    QVERIFY(::setrlimit(RLIMIT_NOFILE, &limit) == 0);
    QVERIFY(!prober->running());
    Collected got(*prober);
    prober->start_check(1, QStringLiteral("127.0.0.1"), 3);
    prober->start_check(2, QStringLiteral("127.0.0.2"), 2);
    QTRY_COMPARE_WITH_TIMEOUT(got.count, 2, 5000);
    QCOMPARE(got.by_node.value(1).value(0).successes, 0);
    QCOMPARE(got.by_node.value(1).value(0).total, 3);
    QCOMPARE(got.by_node.value(2).value(0).total, 2);
}

void TestIcmpProber::this_host_answers_on_both_paths_data()
{
    loopback_answers_data();
}

// 0.0.0.0 stands for this host: the system ping gets its answer (from
// 127.0.0.1), and so does the prober.
void TestIcmpProber::this_host_answers_on_both_paths()
{
    need_private_net();
    QFETCH(int, kind);
    use_kind(IcmpSocketKind(kind));
    QVERIFY(run_ping(build_ping_command(current_system_name(), QStringLiteral("0.0.0.0"))));
    auto prober = open_prober(IcmpSocketKind(kind));
    QVERIFY(prober);
    Collected got(*prober);
    prober->start_check(1, QStringLiteral("0.0.0.0"), 2);
    QTRY_COMPARE_WITH_TIMEOUT(got.count, 1, 5000);
    QCOMPARE(got.by_node.value(1).value(0).successes, 2);
}

void TestIcmpProber::result_for_a_former_address_is_dropped_data()
{
    QTest::addColumn<QString>("method");
    QTest::newRow("system ping") << QStringLiteral("ping");
    QTest::newRow("built-in prober") << QStringLiteral("icmp");
}

// A node's address is edited while its check of the old one runs: the
// old address's result (it never answers) neither colours the node nor
// enters the history under the new one, which is checked at once instead.
void TestIcmpProber::result_for_a_former_address_is_dropped()
{
    need_private_net();
    QFETCH(QString, method);
    use_kind(IcmpSocketKind::datagram);
    MonitorWorkspace ws(method);
    QCOMPARE(ws.window->ping_coordinator->prober() != nullptr, method == QLatin1String("icmp"));
    ws.write_profile(QStringLiteral("edit"),
                     profile_data({node_record(QStringLiteral("n"), QStringLiteral("10.77.10.1"), true, 60, 1)}));
    ws.select(QStringLiteral("edit"));
    ComputerNode* node = ws.node_named(QStringLiteral("n"));
    QVERIFY(node);
    QTRY_VERIFY_WITH_TIMEOUT(node->is_pinging, 2000);
    QStringList seen;
    QObject::connect(node->signals, &NodeSignals::status_changed, node->signals,
                     [&seen](ComputerNode* n) { seen << n->status; });
    NodeData edited = node->node_data();
    edited.ip = QStringLiteral("127.0.0.1");
    node->apply_node_data(edited);
    QTRY_COMPARE_WITH_TIMEOUT(node->status, QStringLiteral("green"), 8000);
    QVERIFY2(!seen.contains(QStringLiteral("red")), qPrintable(seen.join(' ')));
    ReachabilityHistory* history = ws.window->monitor_services->history.get();
    QVERIFY(history);
    for (const QString& ip : {QStringLiteral("127.0.0.1"), QStringLiteral("10.77.10.1")}) {
        for (const StatusChange& change :
             history->changes(QStringLiteral("edit"), ip, QStringLiteral("n"), 0, QDateTime::currentMSecsSinceEpoch() + 1))
            QVERIFY2(change.status != QLatin1String("red"), qPrintable(ip));
    }
}

// One check by a prober on a socket of the given kind, printed as
// "successes total wall-clock-seconds average-round-trip-ms".
int probe_once(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    QCoreApplication app(argc, argv);
    QString why;
    auto socket = IcmpSocket::open(IcmpSocketKind(std::atoi(argv[2])), &why);
    if (!socket) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }
    IcmpProber prober(std::move(socket));
    IcmpCheckResult result;
    result.successes = -1;
    QObject::connect(&prober, &IcmpProber::check_finished, &app, [&](const IcmpCheckResult& r) {
        result = r;
        app.quit();
    });
    prober.start_check(1, QString::fromLatin1(argv[3]), std::atoi(argv[4]));
    QTimer::singleShot(20000, &app, &QCoreApplication::quit);
    app.exec();
    std::printf("%d %d %lld %.3f", result.successes, result.total, QDateTime::currentSecsSinceEpoch(),
                average_rtt_ms(result.rtts_ms).value_or(-1));
    return 0;
}

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], kProbeOnceFlag) == 0)
        return probe_once(argc, argv);
    g_private_net = enter_private_network();
    return run_kestrune_test(argc, argv, []() -> QObject* { return new TestIcmpProber; });
}

#include "test_icmp_prober.moc"
