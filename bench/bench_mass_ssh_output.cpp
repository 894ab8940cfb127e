// Output reading of the mass SSH worker: one node printing a single 100 MB
// line without a line break, and one printing 1,000,000 short lines, against
// the test sshd (scripts/services/sshd.sh). The worker's own thread CPU is
// compared with the CPU of `ssh host cmd > /dev/null` for the same output,
// with a breakdown: libssh alone reading into a discarded buffer, and the
// CPU of filling a fresh string as long as the final text (the cost of
// holding the text at all, which `ssh > /dev/null` never pays).
//
//   build/release/bench/bench_mass_ssh_output [--repeat 3] [--only 100MB|1M] [--settle 3]

#include "common/large_text.h"
#include "mass/mass_ssh_output.h"
#include "mass/mass_ssh_worker.h"
#include "bench_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThreadPool>

#include <libssh/libssh.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <thread>
#include <vector>

using bench::Server;
using bench::thread_cpu_ms;
using bench::median;

namespace {

Server load_server() { return bench::load_server(QStringLiteral(KESTRUNE_SOURCE_DIR "/build/test-env/sshd.env")); }

double children_cpu_ms() { return bench::cpu_seconds(RUSAGE_CHILDREN) * 1e3; }

// The worker as the program runs it, with the CPU time of its own thread.
class TimedWorker : public MassSshWorker {
public:
    using MassSshWorker::MassSshWorker;
    void run() override
    {
        const double before = thread_cpu_ms();
        MassSshWorker::run();
        cpu_ms->store(thread_cpu_ms() - before);
    }
    std::atomic<double>* cpu_ms = nullptr;
};

struct Result {
    double worker_cpu = 0;
    qsizetype text_size = 0;
    int lines = 0;
};

Result run_ours(const Server& s, const QString& command)
{
    std::atomic<double> cpu{0};
    Result result;
    bool done = false;
    QObject receiver;
    auto* w = new TimedWorker(1, QStringLiteral("node"), s.host, s.user, s.password, command, false, {}, false, 60);
    w->cpu_ms = &cpu;
    // Connected like the program's progress dialog, so every line is emitted
    // for real; the delivery on this thread is not the worker's cost.
    QObject::connect(w->signals, &MassSshSignals::live_output_lines, &receiver,
                     [&result](int, const QString&, const QString& lines) {
                         result.lines += static_cast<int>(lines.count(QLatin1Char('\n'))) + 1;
                     });
    QObject::connect(w->signals, &MassSshSignals::finished, &receiver, [&](int, const QString&, const QString& text) {
        result.text_size = text.size();
        done = true;
    });
    QThreadPool pool;
    pool.start(w);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    pool.waitForDone();
    QCoreApplication::processEvents();
    result.worker_cpu = cpu.load();
    return result;
}

// The same transfer read by libssh alone into a discarded buffer: the floor
// for any client built on it.
double run_bare(const Server& s, const QString& known_hosts, const QString& command)
{
    double cpu = -1;
    std::thread reader([&] {
        const double before = thread_cpu_ms();
        ssh_session session = ssh_new();
        const QByteArray host = s.host.toUtf8(), user = s.user.toUtf8(), pwd = s.password.toUtf8();
        const QByteArray kh = QFile::encodeName(known_hosts), cmd = command.toUtf8();
        const bool no = false;
        ssh_options_set(session, SSH_OPTIONS_PROCESS_CONFIG, &no);
        ssh_options_set(session, SSH_OPTIONS_HOST, host.constData());
        ssh_options_set(session, SSH_OPTIONS_USER, user.constData());
        ssh_options_set(session, SSH_OPTIONS_KNOWNHOSTS, kh.constData());
        if (ssh_connect(session) == SSH_OK && ssh_userauth_password(session, nullptr, pwd.constData()) == SSH_AUTH_SUCCESS) {
            ssh_channel ch = ssh_channel_new(session);
            if (ch && ssh_channel_open_session(ch) == SSH_OK && ssh_channel_request_exec(ch, cmd.constData()) == SSH_OK) {
                std::vector<char> buf(1 << 20);
                while (ssh_channel_read(ch, buf.data(), static_cast<uint32_t>(buf.size()), 0) > 0) {
                }
                cpu = thread_cpu_ms() - before;
            }
        }
        ssh_disconnect(session);
        ssh_free(session);
    });
    reader.join();
    return cpu;
}

// Filling a fresh string as long as the final text: what holding the text at
// all costs, page faults into new memory included.
double fresh_text_fill_ms(qsizetype size)
{
    const double before = thread_cpu_ms();
    QString text(size, QLatin1Char('a'));
    const double spent = thread_cpu_ms() - before;
    return text.size() == size ? spent : -1;
}

// The output handling alone, on a thread of its own like a worker: the same
// bytes fed in pieces of the size a read usually brings, no connection at all.
double output_alone_ms(const QByteArray& bytes)
{
    double spent = -1;
    std::thread handler([&] {
        constexpr qsizetype kPiece = 64 * 1024;
        const double before = thread_cpu_ms();
        MassSshOutput output;
        QStringList blocks;
        for (qsizetype at = 0; at < bytes.size(); at += kPiece) {
            output.feed(QByteArrayView(bytes).sliced(at, std::min(kPiece, bytes.size() - at)), blocks);
            blocks.clear();
        }
        output.finish(blocks);
        const MassSshOutcome outcome = output.outcome(QString(), 0);
        if (!outcome.text.isEmpty())
            spent = thread_cpu_ms() - before;
    });
    handler.join();
    return spent;
}

QByteArray output_of(const QString& command)
{
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    shell.waitForFinished(-1);
    return shell.readAllStandardOutput();
}

// The same in a block advised as huge-page memory, as the worker grows a
// long text: the floor for holding the text at all.
double fresh_text_fill_huge_ms(qsizetype size)
{
    const double before = thread_cpu_ms();
    QString text;
    text.reserve(size);
    advise_huge_pages(text.constData(), static_cast<std::size_t>(text.capacity()) * sizeof(QChar));
    text.fill(QLatin1Char('a'), size);
    const double spent = thread_cpu_ms() - before;
    return text.size() == size ? spent : -1;
}

double run_ssh(const QString& config, const QString& command)
{
    const QByteArray line = "ssh -F '" + QFile::encodeName(config) + "' kb '" + command.toUtf8() + "' > /dev/null";
    const double before = children_cpu_ms();
    if (std::system(line.constData()) != 0) {
        std::fprintf(stderr, "ssh failed: %s\n", line.constData());
        std::exit(1);
    }
    return children_cpu_ms() - before;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int repeat = 3;
    const QStringList args = app.arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--repeat"));
    if (at >= 0 && at + 1 < args.size())
        repeat = std::max(1, args.at(at + 1).toInt());

    const Server server = load_server();
    if (server.host.isEmpty() || server.client_key.isEmpty()) {
        std::fprintf(stderr, "test sshd not configured: run scripts/services/sshd.sh start\n");
        return 2;
    }
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/kestrune-bench-XXXXXX"));
    qputenv("HOME", QFile::encodeName(home.path()));
    QDir().mkpath(home.filePath(QStringLiteral(".ssh")));
    const QString known_hosts = MassSshWorker::known_hosts_path();
    {
        QFile kh(known_hosts);
        kh.open(QIODevice::WriteOnly);
        QFile pub(server.host_key_pub);
        pub.open(QIODevice::ReadOnly);
        const QList<QByteArray> parts = pub.readAll().trimmed().split(' ');
        if (parts.size() >= 2)
            kh.write(server.host.toUtf8() + ' ' + parts[0] + ' ' + parts[1] + '\n');
    }
    const QString config = home.filePath(QStringLiteral("ssh_config"));
    {
        QFile cfg(config);
        cfg.open(QIODevice::WriteOnly);
        QTextStream(&cfg) << "Host kb\n"
                          << "  HostName " << server.host << "\n"
                          << "  User " << server.user << "\n"
                          << "  IdentityFile " << server.client_key << "\n"
                          << "  IdentitiesOnly yes\n"
                          << "  UserKnownHostsFile " << known_hosts << "\n"
                          << "  GlobalKnownHostsFile /dev/null\n"
                          << "  StrictHostKeyChecking yes\n"
                          << "  BatchMode yes\n"
                          << "  ControlMaster no\n"
                          << "  ControlPath none\n"
                          << "  LogLevel ERROR\n";
    }

    struct Case {
        const char* name;
        QString command;
    };
    const Case cases[] = {
        {"single_line_100MB", QStringLiteral("head -c 100000000 /dev/zero | tr -c x a")},
        {"short_lines_1M", QStringLiteral("seq 1000000")},
    };
    const qsizetype settle_at = args.indexOf(QStringLiteral("--settle"));
    const int settle_s = settle_at >= 0 && settle_at + 1 < args.size() ? std::max(0, args.at(settle_at + 1).toInt()) : 3;
    const qsizetype only_at = args.indexOf(QStringLiteral("--only"));
    const QString only = only_at >= 0 && only_at + 1 < args.size() ? args.at(only_at + 1) : QString();
    for (const Case& c : cases) {
        if (!only.isEmpty() && !QString::fromLatin1(c.name).contains(only))
            continue;
        std::vector<double> settled, warm, ssh, bare, fill, fill_huge, alone;
        Result last;
        const QByteArray bytes = output_of(c.command);
        for (int r = 0; r < repeat; ++r) {
            // Memory at rest: a virtual machine with free page reporting has
            // handed the blocks freed by the runs before back to its host, and
            // touching them again costs a fault on both sides.
            std::this_thread::sleep_for(std::chrono::seconds(settle_s));
            last = run_ours(server, c.command);
            if (last.lines == 0) {
                std::fprintf(stderr, "the worker got no output: is the test sshd running?\n");
                return 1;
            }
            settled.push_back(last.worker_cpu);
            ssh.push_back(run_ssh(config, c.command));
            bare.push_back(run_bare(server, known_hosts, c.command));
            alone.push_back(output_alone_ms(bytes));
            fill.push_back(fresh_text_fill_ms(last.text_size));
            std::this_thread::sleep_for(std::chrono::seconds(settle_s));
            fill_huge.push_back(fresh_text_fill_huge_ms(last.text_size));
            // Memory in use: right after other large texts were freed, as in
            // a run where nodes answer one after another.
            warm.push_back(run_ours(server, c.command).worker_cpu);
        }
        const double ssh_cpu = std::max(median(ssh), 0.001);
        std::printf("mass_ssh_output_%s_worker_cpu_settled_memory: %.1f ms\n", c.name, median(settled));
        std::printf("mass_ssh_output_%s_worker_cpu_memory_in_use: %.1f ms\n", c.name, median(warm));
        std::printf("mass_ssh_output_%s_ssh_cpu: %.1f ms\n", c.name, median(ssh));
        std::printf("mass_ssh_output_%s_bare_libssh_cpu: %.1f ms\n", c.name, median(bare));
        std::printf("mass_ssh_output_%s_output_handling_alone_cpu: %.1f ms\n", c.name, median(alone));
        std::printf("mass_ssh_output_%s_fresh_text_fill_cpu: %.1f ms\n", c.name, median(fill));
        std::printf("mass_ssh_output_%s_fresh_text_fill_huge_pages_cpu: %.1f ms\n", c.name, median(fill_huge));
        std::printf("mass_ssh_output_%s_ratio_settled_memory: %.2f x\n", c.name, median(settled) / ssh_cpu);
        std::printf("mass_ssh_output_%s_ratio_memory_in_use: %.2f x\n", c.name, median(warm) / ssh_cpu);
        std::printf("mass_ssh_output_%s_lines: %d lines\n", c.name, last.lines);
        std::printf("mass_ssh_output_%s_text: %lld chars\n", c.name, static_cast<long long>(last.text_size));
    }
    return 0;
}
