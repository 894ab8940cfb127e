/*
 * Builds a one-echo, one-second ping command for the operating system and runs it to completion.
 * On Windows it uses QProcess with the no-window flag added to process creation. Elsewhere it uses
 * posix_spawnp with standard input and output sent to /dev/null. Either way the calling thread
 * blocks until ping exits, and only a normal exit with status 0 counts as an answer.
 */
#include "monitor/ping_command.h"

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

PingCommand build_ping_command(const QString& system_name, const QString& ip)
{
    PingCommand cmd;
    cmd.program = QStringLiteral("ping");
    // Windows' ping takes its wait in milliseconds, so "-w 1000" is one second.
    if (system_name.toLower() == QLatin1String("windows")) {
        cmd.arguments = {QStringLiteral("-n"), QStringLiteral("1"), QStringLiteral("-w"), QStringLiteral("1000"), ip};
        cmd.creation_flags = kCreateNoWindow;
    } else {
        cmd.arguments = {QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-W"), QStringLiteral("1"), ip};
    }
    return cmd;
}

// One run of the command; true on exit status 0. No limit of our own: the
// utility's wait option bounds each run.
#ifdef Q_OS_WIN
bool run_ping(const PingCommand& cmd)
{
    QProcess process;
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    const DWORD flags = cmd.creation_flags;
    // The modifier ORs the stored flags into the process creation flags.
    process.setCreateProcessArgumentsModifier(
        [flags](QProcess::CreateProcessArguments* args) { args->flags |= flags; });
    process.start(cmd.program, cmd.arguments);
    // -1 waits with no limit; the one-second wait passed to ping bounds the run.
    if (!process.waitForStarted(-1) || !process.waitForFinished(-1))
        return false;
    // A crash counts as no answer, whatever the exit code.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
#else
// posix_spawnp rather than QProcess: the probe needs no event loop or pipes,
// and Qt's vfork-style clone is something ThreadSanitizer cannot follow.
bool run_ping(const PingCommand& cmd)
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
    // The child's standard input, output and error all go to /dev/null, so nothing of ping's
    // output reaches this process.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp looks the program up on PATH. A non-zero result, such as a missing program,
    // counts as a failed run.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    // Waiting again after EINTR keeps a signal from leaving the child unreaped; any other error
    // counts as failure.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    // A ping ended by a signal counts as no answer.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif
