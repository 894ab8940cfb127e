// The probe: the real ping against 127.0.0.1, a stub ping first on PATH for
// the outcomes loopback cannot give, name resolution, and the command line
// of each system. Nothing outside 127.0.0.0/8 and `.invalid` is touched.

#include "monitor_fixture.h"
#include "support/test_main.h"

#include "map/default_icons.h"
#include "map/storage_paths.h"
#include "monitor/ping_command.h"

#include <QElapsedTimer>
#include <QFile>
#include <QThreadPool>
#include <QTimer>

namespace {

// The collected report of one probe. The -1 values in successes and total mean that no ping_result
// arrived. emissions counts every firing, so the tests can require exactly one report per run.
struct Outcome {
    int emissions = 0;
    quint64 node_id = 0;
    int successes = -1;
    int total = -1;
    bool dns_error = false;
    qint64 ms = 0;
};

// Runs one probe on this thread and collects what it sends.
Outcome probe(const QString& ip, int retries)
{
    // The node id 4242 is not used for anything else here; stub_sees_the_exact_command_line checks
    // that it comes back unchanged as the first argument of ping_result.
    PingWorker worker(ip, retries, 4242);
    Outcome o;
    // A direct connection runs the lambda inside run() on this thread, so o is filled before run()
    // returns and no event loop is needed. With a queued connection, o would still hold its
    // defaults at the return.
    QObject::connect(
        worker.signals, &PingWorkerSignals::ping_result, worker.signals,
        [&o](quint64 id, int s, int t, bool d) {
            ++o.emissions;
            o.node_id = id;
            o.successes = s;
            o.total = t;
            o.dns_error = d;
        },
        Qt::DirectConnection);
    // The timer measures only run(), so tests can tell whether the one-second pauses between
    // attempts were taken. With three retries that is about two seconds, and with one retry about
    // none.
    QElapsedTimer timer;
    timer.start();
    // run() is called directly, not through a thread pool, which makes the probe synchronous for
    // these tests.
    worker.run();
    o.ms = timer.elapsed();
    return o;
}

}  // namespace

class TestPingWorker : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void command_line_data();
    void command_line();
    void this_system_uses_the_unix_form();

    void stub_sees_the_exact_command_line();
    void stub_outcomes_data();
    void stub_outcomes();
    void unresolvable_name_runs_no_ping_data();
    void unresolvable_name_runs_no_ping();
    void zero_retries_run_no_ping();
    void missing_ping_counts_as_failure();

    void real_ping_on_loopback_turns_node_green();
    void stub_outcomes_reach_nodes_through_the_pool();

private:
    void use_stub(const QByteArray& plan);
    int stub_calls() const;
    QStringList stub_arguments(int call) const;

    // PATH as found at the start of the run. use_stub prepends to this value instead of the
    // current PATH, so stubs from earlier tests never pile up, and cleanup restores it.
    QByteArray original_path_;
    // A new temporary folder for each test holds the script, its plan and the call.N files.
    // Resetting it in cleanup deletes them, so call numbering starts at 1 in every test.
    std::unique_ptr<QTemporaryDir> stub_dir_;
};

void TestPingWorker::initTestCase()
{
    set_storage_base(test_home() + QStringLiteral("/program"));
    ensure_default_icons();
    original_path_ = qgetenv("PATH");
}

void TestPingWorker::init()
{
    stub_dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(stub_dir_->isValid());
}

void TestPingWorker::cleanup()
{
    // First wait for pool jobs started by the coordinator tests, then deliver their queued
    // results. This happens before PATH is restored and the stub folder removed, so a job still
    // running cannot reach a missing folder or a later test.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::processEvents();
    qputenv("PATH", original_path_);
    stub_dir_.reset();
}

// A `ping` that records its arguments (one file per call, one argument a
// line) and exits with the status on line n of `plan` at its n-th call.
void TestPingWorker::use_stub(const QByteArray& plan)
{
    // The folder path in local file-name encoding, written into the script inside single quotes as
    // its variable d.
    const QByteArray dir = QFile::encodeName(stub_dir_->path());
    QFile script(stub_dir_->filePath(QStringLiteral("ping")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    // Each call takes the first free call.N (1, 2, 3, ... within a test), writes one argument per
    // line into it, then reads line N of plan with sed. If plan has no such line the code is empty
    // and the exit status defaults to 1. Example: with plan "0\n", a second call exits 1.
    script.write("#!/bin/sh\n"
                 "d='" + dir + "'\n"
                 "n=1\n"
                 "while [ -e \"$d/call.$n\" ]; do n=$((n+1)); done\n"
                 ": > \"$d/call.$n\"\n"
                 "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/call.$n\"; done\n"
                 "code=$(sed -n \"${n}p\" \"$d/plan\")\n"
                 "exit \"${code:-1}\"\n");
    script.close();
    // The owner-execute bit is what lets the PATH lookup run the script as `ping`.
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QFile plan_file(stub_dir_->filePath(QStringLiteral("plan")));
    QVERIFY(plan_file.open(QIODevice::WriteOnly));
    plan_file.write(plan);
    plan_file.close();
    // The stub folder comes first, so `ping` resolves to the script before any system ping.
    qputenv("PATH", dir + ':' + original_path_);
}

int TestPingWorker::stub_calls() const
{
    // Counting stops at the first missing call.N. The script always takes the lowest free number,
    // so it never leaves gaps.
    int n = 0;
    while (QFile::exists(stub_dir_->filePath(QStringLiteral("call.%1").arg(n + 1))))
        ++n;
    return n;
}

QStringList TestPingWorker::stub_arguments(int call) const
{
    QFile f(stub_dir_->filePath(QStringLiteral("call.%1").arg(call)));
    // The placeholder entry makes a comparison against expected arguments fail with a readable
    // value rather than an empty list.
    if (!f.open(QIODevice::ReadOnly))
        return {QStringLiteral("<no call>")};
    QString text = QString::fromUtf8(f.readAll());
    // The script ends the last argument with a newline too. Without this chop, split would add an
    // empty final element.
    text.chop(1);
    return text.split(QLatin1Char('\n'));
}

void TestPingWorker::command_line_data()
{
    // The rows show that only the exact word "windows", in any letter case, selects the Windows
    // form. "Windows NT" and an empty name both get the other form.
    QTest::addColumn<QString>("system");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<quint32>("flags");
    // Both forms send one echo request. The Windows form gives its wait in milliseconds with -w,
    // the other in seconds with -W, and the host is always last.
    const QStringList windows{"-n", "1", "-w", "1000", "host-1"};
    const QStringList other{"-c", "1", "-W", "1", "host-1"};
    // The Windows rows expect creation_flags 134217728 and all other rows expect 0.
    QTest::newRow("Windows") << "Windows" << windows << quint32(134217728);
    QTest::newRow("windows") << "windows" << windows << quint32(134217728);
    QTest::newRow("WINDOWS") << "WINDOWS" << windows << quint32(134217728);
    QTest::newRow("Linux") << "Linux" << other << quint32(0);
    QTest::newRow("Darwin") << "Darwin" << other << quint32(0);
    QTest::newRow("Windows NT is not windows") << "Windows NT" << other << quint32(0);
    QTest::newRow("empty") << "" << other << quint32(0);
}

void TestPingWorker::command_line()
{
    QFETCH(QString, system);
    QFETCH(QStringList, arguments);
    QFETCH(quint32, flags);
    const PingCommand cmd = build_ping_command(system, QStringLiteral("host-1"));
    QCOMPARE(cmd.program, QStringLiteral("ping"));
    QCOMPARE(cmd.arguments, arguments);
    QCOMPARE(cmd.creation_flags, flags);
}

void TestPingWorker::this_system_uses_the_unix_form()
{
    // The test host must report Linux, since the stub tests rely on the unix argument form and on
    // /bin/sh.
    QCOMPARE(current_system_name(), QStringLiteral("Linux"));
    // The worker keeps the system name it was constructed with in system_name.
    PingWorker w(QStringLiteral("x"), 1, 1);
    QCOMPARE(w.system_name, QStringLiteral("Linux"));
}

void TestPingWorker::stub_sees_the_exact_command_line()
{
    use_stub("0\n");
    // The address text as stored ("127.1"), not the resolved 127.0.0.1.
    const Outcome o = probe(QStringLiteral("127.1"), 1);
    QCOMPARE(o.emissions, 1);
    QCOMPARE(o.node_id, quint64(4242));
    QCOMPARE(o.successes, 1);
    QCOMPARE(o.total, 1);
    QCOMPARE(o.dns_error, false);
    QCOMPARE(stub_calls(), 1);
    QCOMPARE(stub_arguments(1), (QStringList{"-c", "1", "-W", "1", "127.1"}));
    // With one retry there is no pause, so one quick stub call must finish well within a second.
    QVERIFY2(o.ms < 1000, "no pause after the last attempt");
}

void TestPingWorker::stub_outcomes_data()
{
    QTest::addColumn<QByteArray>("plan");
    QTest::addColumn<int>("retries");
    QTest::addColumn<int>("successes");
    // Each plan line is the exit status for that call number. Three failures give 0 successes.
    QTest::newRow("no answer") << QByteArray("1\n1\n1\n") << 3 << 0;
    // A failure between two answers does not end the run: all three calls happen and the two zero
    // statuses count.
    QTest::newRow("partial, no early stop") << QByteArray("0\n1\n0\n") << 3 << 2;
    // Success does not stop the loop early either, so both calls run.
    QTest::newRow("all answered, all run") << QByteArray("0\n0\n") << 2 << 2;
    // Any non-zero status counts as failure, not only 1.
    QTest::newRow("other failure status") << QByteArray("2\n") << 1 << 0;
}

void TestPingWorker::stub_outcomes()
{
    QFETCH(QByteArray, plan);
    QFETCH(int, retries);
    QFETCH(int, successes);
    use_stub(plan);
    const Outcome o = probe(QStringLiteral("localhost"), retries);
    QCOMPARE(o.emissions, 1);
    QCOMPARE(o.successes, successes);
    QCOMPARE(o.total, retries);
    QCOMPARE(o.dns_error, false);
    // In every row the stub is called exactly retries times with the host last. No row stops
    // early.
    QCOMPARE(stub_calls(), retries);
    for (int i = 1; i <= retries; ++i)
        QCOMPARE(stub_arguments(i).last(), QStringLiteral("localhost"));
    // One second of sleep between attempts.
    QVERIFY2(o.ms >= (retries - 1) * 1000 - 50, qPrintable(QString::number(o.ms)));
    // For three retries the bounds are 1950 ms below (two pauses less 50 ms) and 4500 ms above
    // (three seconds plus 1.5 seconds of slack for process start-up).
    QVERIFY2(o.ms < retries * 1000 + 1500, qPrintable(QString::number(o.ms)));
}

void TestPingWorker::unresolvable_name_runs_no_ping_data()
{
    QTest::addColumn<QString>("ip");
    // None of these resolves to an IPv4 address. The "::1" row expects a dns_error too, so a name
    // with only an IPv6 address counts as unresolved.
    QTest::newRow(".invalid") << "no-such-host.invalid";
    QTest::newRow("empty") << "";
    QTest::newRow("IPv6 only") << "::1";
}

void TestPingWorker::unresolvable_name_runs_no_ping()
{
    QFETCH(QString, ip);
    // The stub would answer every call. Any success or any call file would show that ping ran
    // despite the failed lookup.
    use_stub("0\n0\n0\n");
    const Outcome o = probe(ip, 3);
    QCOMPARE(o.emissions, 1);
    QCOMPARE(o.successes, 0);
    // total still reports the requested retries even though no attempt ran.
    QCOMPARE(o.total, 3);
    QCOMPARE(o.dns_error, true);
    QCOMPARE(stub_calls(), 0);
    QVERIFY2(o.ms < 1000, "sent at once, without the pauses between attempts");
}

void TestPingWorker::zero_retries_run_no_ping()
{
    use_stub("0\n");
    // With zero retries the worker still reports once, as 0 of 0, without running ping.
    const Outcome o = probe(QStringLiteral("127.0.0.1"), 0);
    QCOMPARE(o.emissions, 1);
    QCOMPARE(o.successes, 0);
    QCOMPARE(o.total, 0);
    QCOMPARE(o.dns_error, false);
    QCOMPARE(stub_calls(), 0);
}

void TestPingWorker::missing_ping_counts_as_failure()
{
    // A failed process start counts as a failed attempt with dns_error false. That keeps a missing
    // program apart from an unresolvable name.
    qputenv("PATH", QFile::encodeName(stub_dir_->path()));  // a folder without ping
    const Outcome o = probe(QStringLiteral("127.0.0.1"), 2);
    QCOMPARE(o.emissions, 1);
    QCOMPARE(o.successes, 0);
    QCOMPARE(o.total, 2);
    QCOMPARE(o.dns_error, false);
}

void TestPingWorker::real_ping_on_loopback_turns_node_green()
{
    QGraphicsScene scene;
    PingCoordinator c(&scene);
    auto add = [&scene](const QString& name, const QString& ip, bool track) {
        auto* n = new ComputerNode(0, 0, name, ip, QString(), QStringLiteral("Server"), track, 60, 2);
        scene.addItem(n);
        return n;
    };
    ComputerNode* up = add(QStringLiteral("loopback"), QStringLiteral("127.0.0.1"), true);
    ComputerNode* unknown = add(QStringLiteral("nowhere"), QStringLiteral("nowhere.invalid"), true);
    ComputerNode* untracked = add(QStringLiteral("untracked"), QStringLiteral("127.0.0.1"), false);
    c.start(200);
    // QTRY keeps the event loop running, so results queued from pool threads reach the nodes while
    // it waits.
    QTRY_COMPARE_WITH_TIMEOUT(up->status, QStringLiteral("green"), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(unknown->status, QStringLiteral("red"), 15000);
    // Stopping first means no new probe starts while the flags below are checked.
    c.stop();
    QVERIFY(!up->is_pinging);
    QVERIFY(!up->dns_error);
    QVERIFY(unknown->dns_error);
    QCOMPARE(unknown->toolTip(), QStringLiteral("Не удалось найти сервер"));
    // A node with tracking off is never probed and keeps the black status.
    QCOMPARE(untracked->status, QStringLiteral("black"));
    QCOMPARE(c.in_flight_count(), 0);
}

void TestPingWorker::stub_outcomes_reach_nodes_through_the_pool()
{
    // Plan for the first round: answers on calls 1 and 3 and a failure on 2, so 2 of 3, which the
    // node shows as yellow.
    use_stub("0\n1\n0\n");
    QGraphicsScene scene;
    PingCoordinator c(&scene);
    auto* n = new ComputerNode(0, 0, QStringLiteral("n"), QStringLiteral("127.0.0.1"), QString(),
                               QStringLiteral("PC"), true, 60, 3);
    scene.addItem(n);
    // Called directly for a single pass of the queue instead of waiting for a timer.
    c._process_queue();
    // is_pinging is already set when _process_queue returns and is cleared only when the result
    // comes back from the pool.
    QVERIFY(n->is_pinging);
    QTRY_VERIFY_WITH_TIMEOUT(!n->is_pinging, 10000);
    QCOMPARE(n->status, QStringLiteral("yellow"));
    QCOMPARE(stub_calls(), 3);

    // Then nothing answers.
    QFile plan(stub_dir_->filePath(QStringLiteral("plan")));
    QVERIFY(plan.open(QIODevice::Append));
    plan.write("1\n1\n1\n");
    plan.close();
    // Cleared so the node counts as due again for the second _process_queue pass.
    n->last_ping_time = 0;
    c._process_queue();
    QTRY_VERIFY_WITH_TIMEOUT(!n->is_pinging, 10000);
    QCOMPARE(n->status, QStringLiteral("red"));
    QVERIFY(!n->dns_error);
    // Three more stub calls on top of the first three.
    QCOMPARE(stub_calls(), 6);
}

KESTRUNE_TEST_MAIN(TestPingWorker)
#include "test_ping_worker.moc"
