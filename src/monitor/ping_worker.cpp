#include "monitor/ping_worker.h"

#include "common/ipv4.h"
#include "monitor/ping_command.h"

#include <QThread>

#ifdef Q_OS_WIN
#include <QProcess>
#include <windows.h>
#else
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <vector>
extern char** environ;
#endif

PingWorker::PingWorker(const QString& ip_, int retries_, quint64 node_id_, PingWorkerSignals* carrier)
    : ip(ip_), retries(retries_), node_id(node_id_), signals(carrier ? carrier : new PingWorkerSignals),
      system_name(current_system_name())
{
    handed_over_.store(true, std::memory_order_release);
}

PingWorker::~PingWorker()
{
    signals->deleteLater();
}

namespace {
// One run of the command; true on exit status 0. No limit of our own: the
// utility's wait option bounds each run.
#ifdef Q_OS_WIN
bool run_once(const PingCommand& cmd)
{
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    const DWORD flags = cmd.creation_flags;
    process.setCreateProcessArgumentsModifier(
        [flags](QProcess::CreateProcessArguments* args) { args->flags |= flags; });
    process.start(cmd.program, cmd.arguments);
    if (!process.waitForStarted(-1) || !process.waitForFinished(-1))
        return false;
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
#else
// posix_spawnp rather than QProcess: the probe needs no event loop or pipes,
// and Qt's vfork-style clone is something ThreadSanitizer cannot follow.
bool run_once(const PingCommand& cmd)
{
    std::vector<QByteArray> args;
    args.push_back(QFile::encodeName(cmd.program));
    for (const QString& a : cmd.arguments)
        args.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif
}  // namespace

int PingWorker::_run_attempts() const
{
    const PingCommand cmd = build_ping_command(system_name, ip);
    int successes = 0;
    for (int i = 0; i < retries; ++i) {
        try {
            if (run_once(cmd))
                ++successes;
        } catch (...) {
            // An attempt that cannot run is an attempt without success.
        }
        if (i + 1 < retries)
            QThread::sleep(1);
    }
    return successes;
}

void PingWorker::run()
{
    handed_over_.load(std::memory_order_acquire);
    int successes = 0;
    bool dns_error = false;
    try {
        if (resolve_ipv4(ip))
            successes = _run_attempts();
        else
            dns_error = true;
    } catch (...) {
        // The node must still hear back, or it would stay in flight forever.
    }
    Q_EMIT signals->ping_result(node_id, successes, retries, dns_error);
}
