// Mass SSH benchmark: N sessions of `echo hello` at concurrency C against the
// test sshd (scripts/services/sshd.sh), run by MassSshWorker on a QThreadPool,
// by a bare libssh loop on the same pool (the floor for any libssh client),
// and, in the same invocation, by `pdsh -R ssh -f C` and `parallel-ssh -p C`
// (key login, since pdsh has no password login). Prints one figure a line.
//
//   bench_mass_ssh                       N=100 C=50, then N=1000 C=200
//   bench_mass_ssh --n 100 --c 50 [--repeat 5] [--tools ours,bare,pdsh,pssh]

#include "mass/mass_ssh_worker.h"
#include "bench_support.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThreadPool>

#include <libssh/libssh.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

using bench::Server;

namespace {

// The sshd script writes this env file. main reads an empty host or password in the result as the
// test sshd not running and exits with 2.
Server load_server() { return bench::load_server(QStringLiteral(KESTRUNE_SOURCE_DIR "/build/test-env/sshd.env")); }

// Returns the first two space-separated fields of a public key file, the key type and the key,
// without any trailing comment. That is the form a known_hosts line needs after its host name. An
// unreadable file, or one with fewer than two fields, gives an empty array.
QByteArray key_fields(const QString& pub)
{
    QFile f(pub);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> parts = f.readAll().trimmed().split(' ');
    return parts.size() >= 2 ? parts[0] + ' ' + parts[1] : QByteArray();
}

// One run of one tool: its wall time in seconds and how many of its sessions gave the expected
// output.
struct Outcome {
    double seconds = 0;
    int correct = 0;
};

// Receives the workers' signals as the context object of each connect. The workers emit from pool
// threads, so the slots are queued to the thread owning this object, the main thread, and run from
// processEvents in run_ours. The counters therefore need no atomics.
class Tally : public QObject {
public:
    int finished = 0;
    int correct = 0;
    // Last status text per node name, looked up when that node's finished signal arrives.
    QHash<QString, QString> status;
};

// Starts n workers on a pool capped at c threads and pumps events until n finished signals are
// counted. A session is correct only if its final text is exactly "hello" and its last status was
// the success text.
Outcome run_ours(const Server& s, int n, int c, int timeout)
{
    Tally tally;
    QThreadPool pool;
    pool.setMaxThreadCount(c);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < n; ++i) {
        auto* w = new MassSshWorker(1, QStringLiteral("node-%1").arg(i), s.host, s.user, s.password,
                                    QStringLiteral("echo hello"), false, {}, false, timeout);
        // The min keeps this at n when there are fewer sessions than threads; n=100, c=50 gives
        // 50.
        w->bulk_threads = std::min(c, n);  // as the coordinator sets it
        QObject::connect(w->signals, &MassSshSignals::status_changed, &tally,
                         [&tally](int, const QString& node, const QString& text) { tally.status[node] = text; });
        // The live output gets a receiver that discards it, so the signals are connected as they
        // would be in the program.
        QObject::connect(w->signals, &MassSshSignals::live_output_lines, &tally,
                         [](int, const QString&, const QString&) {});
        QObject::connect(w->signals, &MassSshSignals::finished, &tally,
                         [&tally](int, const QString& node, const QString& text) {
                             ++tally.finished;
                             // tally.finished - tally.correct is the failure count including this
                             // one, so only the first three failures are printed.
                             if (text == QStringLiteral("hello") && tally.status.value(node) == QStringLiteral("Успешно"))
                                 ++tally.correct;
                             else if (tally.finished - tally.correct <= 3)
                                 std::fprintf(stderr, "ours: %s: %s\n", qPrintable(node), qPrintable(text));
                         });
        pool.start(w);
    }
    // WaitForMoreEvents blocks until a queued signal arrives instead of spinning. The loop ends
    // only once every worker has emitted finished.
    while (tally.finished < n)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    // Workers may still be returning after emitting finished, and the measured time includes that.
    pool.waitForDone();
    return {clock.elapsed() / 1000.0, tally.correct};
}

// The same session with nothing but libssh: the floor for our worker.
bool bare_session(const Server& s, const QByteArray& known_hosts, int timeout)
{
    ssh_session session = ssh_new();
    const QByteArray host = s.host.toUtf8(), user = s.user.toUtf8(), pwd = s.password.toUtf8();
    // libssh options are passed by pointer, so each value sits in a named local of the type its
    // option reads. The port is fixed at 22 whatever the server file says.
    const unsigned int port = 22;
    const long limit = timeout;
    const bool no = false;
    const int yes = 1;
    // With config processing off, no ssh config file changes the options set here.
    ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(session, SSH_OPTIONS_HOST, host.constData());
    ssh_options_set(session, SSH_OPTIONS_PORT, &port);
    ssh_options_set(session, SSH_OPTIONS_USER, user.constData());
    ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, known_hosts.constData());
    ssh_options_set(session, SSH_OPTIONS_NODELAY, &yes);
    // SSH_OPTIONS_TIMEOUT takes seconds as a long.
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &limit);
    bool ok = false;
    QByteArray out;
    const char* step = "connect";
    // The comma operators set step before each call, so after a failure it names the stage that
    // failed; a rejected password leaves "login". The host key must be exactly SSH_KNOWN_HOSTS_OK,
    // so a missing or differing entry fails.
    if (ssh_connect(session) == SSH_OK && (step = "host key", ssh_session_is_known_server(session) == SSH_KNOWN_HOSTS_OK)
        && (step = "login", ssh_userauth_password(session, nullptr, pwd.constData()) == SSH_AUTH_SUCCESS)) {
        step = "exec";
        ssh_channel ch = ssh_channel_new(session);
        if (ch && ssh_channel_open_session(ch) == SSH_OK && ssh_channel_request_exec(ch, "echo hello") == SSH_OK) {
            step = "read";
            char buf[4096];
            int r;
            // Reads until the call returns 0 or less, with the limit converted to milliseconds.
            while ((r = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, timeout * 1000)) > 0)
                out.append(buf, r);
            // Correct means exit status 0 and output exactly "hello\n", newline included.
            ok = ssh_channel_get_exit_status(ch) == 0 && out == "hello\n";
        }
    }
    // Being static, this counter is shared by every pool thread and every run in the process, so
    // at most three bare failures are ever printed.
    static std::atomic<int> reported{0};
    if (!ok && reported++ < 3)
        std::fprintf(stderr, "bare: %s: %s\n", step, ssh_get_error(session));
    // Disconnect and free run on every path, including a failed connect.
    ssh_disconnect(session);
    ssh_free(session);
    return ok;
}

// Same shape as run_ours without signals. Each pool task runs one bare_session and bumps an atomic
// counter. The tasks capture by reference, and waitForDone keeps those locals alive until the
// return.
Outcome run_bare(const Server& s, int n, int c, int timeout, const QString& known_hosts)
{
    std::atomic<int> correct{0};
    // encodeName gives the path in the local 8-bit file name encoding that libssh receives as a C
    // string.
    const QByteArray kh = QFile::encodeName(known_hosts);
    QThreadPool pool;
    pool.setMaxThreadCount(c);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < n; ++i)
        pool.start([&] {
            if (bare_session(s, kh, timeout))
                ++correct;
        });
    pool.waitForDone();
    return {clock.elapsed() / 1000.0, correct.load()};
}

// Runs an external tool with stdin closed and waits with no limit, so the time covers the whole
// process. A nonzero exit or any stderr text is printed, up to 400 bytes, but the output is still
// scored by count_correct.
Outcome run_process(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                    const std::function<int(const QByteArray&)>& count_correct)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer clock;
    clock.start();
    p.start(program, args);
    p.closeWriteChannel();
    p.waitForFinished(-1);
    const double seconds = clock.elapsed() / 1000.0;
    const QByteArray out = p.readAllStandardOutput();
    const QByteArray err = p.readAllStandardError();
    if (p.exitCode() != 0 || !err.isEmpty())
        std::fprintf(stderr, "%s exit %d: %s\n", qPrintable(program), p.exitCode(), err.left(400).constData());
    return {seconds, count_correct(out)};
}

// Sorts a copy. An odd size takes the middle value and an even size averages the two middle ones:
// {3,1,2} gives 2, {4,1,3,2} gives 2.5. Callers pass only vectors that received at least one time.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One "name: value unit" line, flushed so each figure shows up as soon as it is known, even
// through a pipe.
void print(const QString& name, double value, const char* unit, int precision = 3)
{
    std::printf("%s: %.*f %s\n", qPrintable(name), precision, value, unit);
    std::fflush(stdout);
}

}  // namespace

// Parses options and builds a private HOME holding known_hosts and an ssh_config for the external
// tools. For each (n, c) pair it runs every chosen tool repeat times, then prints median wall
// time, the worst correct count and ratios to the fastest reference. It returns 1 if any tool
// missed any session.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser cli;
    cli.setApplicationDescription(QStringLiteral("Mass SSH: MassSshWorker vs bare libssh, pdsh and parallel-ssh"));
    cli.addHelpOption();
    cli.addOption({QStringLiteral("n"), QStringLiteral("Sessions per run."), QStringLiteral("N")});
    cli.addOption({QStringLiteral("c"), QStringLiteral("Concurrency."), QStringLiteral("C")});
    cli.addOption({QStringLiteral("repeat"),
                   QStringLiteral("Runs per tool, median reported (default 3, 1 above 200 sessions)."),
                   QStringLiteral("R")});
    // pdsh and parallel-ssh (-t 0) wait for a connection as long as the
    // kernel does; at C=200 sshd's listen queue (128) overflows and SYN
    // retries back off for up to a minute, so our limit must not be shorter.
    cli.addOption({QStringLiteral("timeout"), QStringLiteral("Worker time limit, seconds."), QStringLiteral("S"),
                   QStringLiteral("300")});
    cli.addOption({QStringLiteral("tools"), QStringLiteral("Comma-separated: ours,bare,pdsh,pssh."),
                   QStringLiteral("LIST"), QStringLiteral("ours,bare,pdsh,pssh")});
    cli.process(app);

    const Server server = load_server();
    if (server.host.isEmpty() || server.password.isEmpty()) {
        std::fprintf(stderr, "test sshd not running: scripts/services/sshd.sh start\n");
        return 2;
    }
    std::vector<std::pair<int, int>> configs;
    // With only one of --n and --c given, the other's value is empty and toInt makes it 0.
    if (cli.isSet(QStringLiteral("n")) || cli.isSet(QStringLiteral("c")))
        configs.emplace_back(cli.value(QStringLiteral("n")).toInt(), cli.value(QStringLiteral("c")).toInt());
    else
        configs = {{100, 50}, {1000, 200}};
    const bool repeat_set = cli.isSet(QStringLiteral("repeat"));
    // At least 1. It is used only when --repeat was given; otherwise the per-config default below
    // applies.
    const int repeat_value = std::max(1, cli.value(QStringLiteral("repeat")).toInt());
    const int timeout = cli.value(QStringLiteral("timeout")).toInt();
    // SkipEmptyParts drops empty names from input like "ours,,bare" or a trailing comma.
    const QStringList tools = cli.value(QStringLiteral("tools")).split(QLatin1Char(','), Qt::SkipEmptyParts);

    // A private HOME where every tool already knows the host key, so that
    // none of them pays for a first contact.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/kestrune-bench-XXXXXX"));
    // Set in this process's environment before known_hosts_path is asked and before any worker
    // starts. The child tools get the same HOME through env below.
    qputenv("HOME", QFile::encodeName(home.path()));
    QDir().mkpath(home.filePath(QStringLiteral(".ssh")));
    const QString known_hosts = MassSshWorker::known_hosts_path();
    {
        QFile kh(known_hosts);
        kh.open(QIODevice::WriteOnly);
        // One known_hosts line: the host name followed by the key type and key.
        kh.write(server.host.toUtf8() + ' ' + key_fields(server.host_key_pub) + '\n');
    }
    // pdsh and parallel-ssh reach one server under N host names through this.
    const QString ssh_config = home.filePath(QStringLiteral("ssh_config"));
    {
        QFile cfg(ssh_config);
        cfg.open(QIODevice::WriteOnly);
        // "Host kb*" matches every generated name. HostKeyAlias checks each of them against the
        // single known_hosts line written above. ControlMaster no and ControlPath none give every
        // session its own connection, and BatchMode fails instead of prompting.
        QTextStream(&cfg) << "Host kb*\n"
                          << "  HostName " << server.host << "\n"
                          << "  User " << server.user << "\n"
                          << "  HostKeyAlias " << server.host << "\n"
                          << "  IdentityFile " << server.client_key << "\n"
                          << "  IdentitiesOnly yes\n"
                          << "  UserKnownHostsFile " << known_hosts << "\n"
                          << "  GlobalKnownHostsFile /dev/null\n"
                          << "  StrictHostKeyChecking yes\n"
                          << "  BatchMode yes\n"
                          << "  PasswordAuthentication no\n"
                          << "  KbdInteractiveAuthentication no\n"
                          << "  GSSAPIAuthentication no\n"
                          << "  ControlMaster no\n"
                          << "  ControlPath none\n"
                          << "  LogLevel ERROR\n";
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    // pdsh's ssh module fills %u and %h with user and host; -x turns off X11 forwarding.
    env.insert(QStringLiteral("PDSH_SSH_ARGS"), QStringLiteral("-F %1 -x -l%u %h").arg(ssh_config));
    const bool have_pdsh = !QStandardPaths::findExecutable(QStringLiteral("pdsh")).isEmpty();
    const bool have_pssh = !QStandardPaths::findExecutable(QStringLiteral("parallel-ssh")).isEmpty();

    int failures = 0;
    for (auto [n, c] : configs) {
        const QString prefix = QStringLiteral("mass_ssh_n%1_c%2_").arg(n).arg(c);
        const QString hosts_file = home.filePath(QStringLiteral("hosts-%1").arg(n));
        {
            QFile hf(hosts_file);
            hf.open(QIODevice::WriteOnly);
            for (int i = 1; i <= n; ++i)
                hf.write(QStringLiteral("kb%1\n").arg(i, 4, 10, QLatin1Char('0')).toLatin1());
        }
        // For n=100 this is "kb[0001-0100]", the same 100 names as the hosts file.
        const QString pdsh_hosts = QStringLiteral("kb[0001-%1]").arg(n, 4, 10, QLatin1Char('0'));

        // Without --repeat: 3 runs, or 1 above 200 sessions, so n=1000 runs once.
        const int repeat = repeat_set ? repeat_value : (n > 200 ? 1 : 3);
        std::map<QString, std::vector<double>> times;
        std::map<QString, int> worst;
        for (int r = 0; r < repeat; ++r) {
            for (const QString& tool : tools) {
                Outcome o;
                if (tool == QLatin1String("ours")) {
                    o = run_ours(server, n, c, timeout);
                } else if (tool == QLatin1String("bare")) {
                    o = run_bare(server, n, c, timeout, known_hosts);
                } else if (tool == QLatin1String("pdsh") && have_pdsh) {
                    o = run_process(QStringLiteral("pdsh"),
                                    {QStringLiteral("-R"), QStringLiteral("ssh"), QStringLiteral("-f"),
                                     QString::number(c), QStringLiteral("-l"), server.user, QStringLiteral("-w"),
                                     pdsh_hosts, QStringLiteral("echo hello")},
                                    env, [](const QByteArray& out) {
                                        int k = 0;
                                        for (const QByteArray& line : out.split('\n'))
                                            k += line.startsWith("kb") && line.endsWith(": hello");
                                        return k;
                                    });
                } else if (tool == QLatin1String("pssh") && have_pssh) {
                    o = run_process(QStringLiteral("parallel-ssh"),
                                    {QStringLiteral("-h"), hosts_file, QStringLiteral("-p"), QString::number(c),
                                     QStringLiteral("-t"), QStringLiteral("0"), QStringLiteral("-l"), server.user,
                                     QStringLiteral("-x"), QStringLiteral("-F ") + ssh_config, QStringLiteral("-i"),
                                     QStringLiteral("echo hello")},
                                    env, [](const QByteArray& out) {
                                        // Counts success headers naming a kb host and lines that
                                        // are exactly "hello". The minimum stops a success without
                                        // output, or output without a success, from counting.
                                        int ok = 0, hello = 0;
                                        for (const QByteArray& line : out.split('\n')) {
                                            ok += line.contains("[SUCCESS] kb");
                                            hello += line == "hello";
                                        }
                                        return std::min(ok, hello);
                                    });
                } else {
                    // Unknown names, and pdsh or parallel-ssh not found on PATH, get no entry in
                    // times and print nothing.
                    continue;
                }
                times[tool].push_back(o.seconds);
                // Keeps the lowest correct count across repeats, seeded by the first run; 100, 98,
                // 100 gives 98.
                worst[tool] = worst.count(tool) ? std::min(worst[tool], o.correct) : o.correct;
            }
        }
        for (const auto& [tool, t] : times) {
            print(prefix + tool + QStringLiteral("_wall"), median(t), "s");
            std::printf("%s%s_correct: %d of %d\n", qPrintable(prefix), qPrintable(tool), worst[tool], n);
            // Any tool short of n in its worst run makes the exit status 1.
            if (worst[tool] != n)
                ++failures;
        }
        // Medians of the external tools that ran. Ours is divided by the fastest of them: ours 2.0
        // s, pdsh 4.0 s and pssh 5.0 s print 0.500 x.
        std::vector<double> refs;
        for (const char* ref : {"pdsh", "pssh"})
            if (times.count(QString::fromLatin1(ref)))
                refs.push_back(median(times[QString::fromLatin1(ref)]));
        if (times.count(QStringLiteral("ours")) && !refs.empty()) {
            const double ours = median(times[QStringLiteral("ours")]);
            const double best = *std::min_element(refs.begin(), refs.end());
            print(prefix + QStringLiteral("ratio_ours_vs_best_reference"), ours / best, "x");
            if (times.count(QStringLiteral("bare")))
                print(prefix + QStringLiteral("ratio_bare_vs_best_reference"),
                      median(times[QStringLiteral("bare")]) / best, "x");
        }
    }
    return failures ? 1 : 0;
}
