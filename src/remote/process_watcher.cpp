/*
 * Launches one client program, waits for its end and turns the result into a message for the user.
 * run_client_process takes the POSIX path (posix_spawnp with pipes for output and optional input)
 * or the Windows path (QProcess), and turns any exception into ClientOutcome.failure.
 * watcher_message builds the text from an outcome and masks the password in the command.
 * ProcessWatcher::run ties the two together on a pool thread and emits through its signals object
 * only when that text is not empty.
 */
#include "remote/process_watcher.h"

#include <exception>
#include <system_error>

#ifdef Q_OS_WIN
#include <QProcess>
#include <QProcessEnvironment>
#include <windows.h>
#else
#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
// The calling process's environment, which environment_for copies into the child's.
extern char** environ;
#endif

namespace {

// Text for an errno value or a posix_spawn return code, through the generic error category.
QString error_text(int code)
{
    return QString::fromStdString(std::generic_category().message(code));
}

#ifndef Q_OS_WIN

// Closes what it holds when the run ends, however it ends.
struct Fd {
    // -1 means nothing is held; reset sets -1 after closing, so the destructor after an explicit
    // reset does nothing.
    int fd = -1;
    ~Fd() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

struct Pipe {
    Fd read_end, write_end;
    bool open()
    {
        int fds[2];
        // O_CLOEXEC keeps these ends out of the child except where dup2 places them on 0, 1 or 2.
        // Without it the child would hold pipe write ends open and drain would never see the end.
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        read_end.fd = fds[0];
        write_end.fd = fds[1];
        return true;
    }
};

// Keeps each inherited entry whose name no override uses, then appends the overrides. For example,
// inherited PATH=/bin with override PATH=/opt leaves one PATH=/opt, at the end.
std::vector<QByteArray> environment_for(const ClientCommand& cmd)
{
    std::vector<QByteArray> env;
    for (char** e = environ; e && *e; ++e) {
        const QByteArray entry(*e);
        // An entry without '=' gives indexOf -1, and left(-1) returns the whole entry as its name.
        const QByteArray name = entry.left(entry.indexOf('='));
        bool replaced = false;
        for (const auto& [key, value] : cmd.environment)
            replaced = replaced || name == key.toLocal8Bit();
        if (!replaced)
            env.push_back(entry);
    }
    for (const auto& [key, value] : cmd.environment)
        env.push_back(key.toLocal8Bit() + '=' + value.toLocal8Bit());
    return env;
}

// The pointers point into `items` and stay valid only while `items` lives unchanged; the trailing
// null ends the array as exec expects.
std::vector<char*> pointers_to(std::vector<QByteArray>& items)
{
    std::vector<char*> out;
    for (QByteArray& item : items)
        out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

// Reads both pipes until each reports its end.
bool drain(int out_fd, int err_fd, QByteArray& out, QByteArray& err)
{
    // poll waits without timeout (-1); a finished pipe is dropped by setting its fd to -1, which
    // poll ignores.
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    QByteArray* sinks[2] = {&out, &err};
    int open_count = 2;
    char buf[8192];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, n);
            } else if (n == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    return true;
}

// posix_spawn rather than QProcess: no event loop is needed on the pool
// thread, and ThreadSanitizer can follow it.
ClientOutcome run_posix(const ClientCommand& cmd)
{
    ClientOutcome outcome;
    std::vector<QByteArray> args;
    // A ShellString runs through /bin/sh -c. Otherwise the program name is encoded as a file name
    // and later arguments in the local 8-bit encoding.
    if (cmd.form == ClientCommand::Form::ShellString) {
        args = {QByteArray("/bin/sh"), QByteArray("-c"), cmd.shell.toLocal8Bit()};
    } else {
        for (const QString& a : cmd.arguments)
            args.push_back(args.empty() ? QFile::encodeName(a) : a.toLocal8Bit());
    }
    // An empty argument list or an empty program name fails before any pipe is opened.
    if (args.empty() || args.front().isEmpty()) {
        outcome.failure = QStringLiteral("пустая команда");
        return outcome;
    }
    std::vector<QByteArray> env = environment_for(cmd);

    Pipe out_pipe, err_pipe, in_pipe;
    if (!out_pipe.open() || !err_pipe.open()) {
        outcome.failure = error_text(errno);
        return outcome;
    }
    if (cmd.standard_input) {
        // Written whole before the start: the client may end without reading,
        // and nothing then writes into a pipe without a reader.
        if (!in_pipe.open()) {
            outcome.failure = error_text(errno);
            return outcome;
        }
        // Input larger than the pipe capacity would block the write below, since no reader exists
        // until the spawn.
        const int capacity = ::fcntl(in_pipe.write_end.fd, F_GETPIPE_SZ);
        if (capacity < cmd.standard_input->size()) {
            outcome.failure = QStringLiteral("слишком длинные данные для стандартного ввода");
            return outcome;
        }
        qsizetype written = 0;
        while (written < cmd.standard_input->size()) {
            const ssize_t n = ::write(in_pipe.write_end.fd, cmd.standard_input->constData() + written,
                                      cmd.standard_input->size() - written);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                outcome.failure = error_text(errno);
                return outcome;
            }
            written += n;
        }
        // Closing the write end lets the client read end of file after the buffered bytes.
        in_pipe.write_end.reset();
    }

    posix_spawn_file_actions_t actions;
    if (const int rc = posix_spawn_file_actions_init(&actions); rc != 0) {
        outcome.failure = error_text(rc);
        return outcome;
    }
    if (cmd.standard_input)
        posix_spawn_file_actions_adddup2(&actions, in_pipe.read_end.fd, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end.fd, 2);
    std::vector<char*> argv = pointers_to(args);
    std::vector<char*> envp = pointers_to(env);
    pid_t pid = 0;
    // posix_spawnp searches PATH for argv[0]; the child gets the merged envp, not the parent's
    // environment.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the child's ends at once; while it keeps a write end open, drain would
    // never see end of file on it.
    in_pipe.read_end.reset();
    out_pipe.write_end.reset();
    err_pipe.write_end.reset();
    if (rc != 0) {
        // rc is the code posix_spawnp returns, not errno; the message names the program that
        // failed to start.
        outcome.failure = QStringLiteral("[Errno %1] %2: '%3'")
                              .arg(rc)
                              .arg(error_text(rc), QString::fromLocal8Bit(args.front()));
        return outcome;
    }
    outcome.started = true;

    QByteArray out, err;
    const bool drained = drain(out_pipe.read_end.fd, err_pipe.read_end.fd, out, err);
    // errno is saved before waitpid can change it, so a drain failure reports its own cause.
    const int read_errno = errno;
    int status = 0;
    // The child is reaped even when draining failed; EINTR only retries.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            outcome.failure = error_text(errno);
            return outcome;
        }
    }
    if (!drained) {
        outcome.failure = error_text(read_errno);
        return outcome;
    }
    // A normal exit gives its status, for example exit(3) gives 3; a signal gives its negated
    // number, for example SIGKILL gives -9.
    outcome.returncode = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    outcome.standard_output = QString::fromLocal8Bit(out);
    outcome.standard_error = QString::fromLocal8Bit(err);
    return outcome;
}

#else

// A ShellString command is reported as an empty command here. verbatim_last_argument passes the
// last argument unquoted through setNativeArguments, and creation_flags are OR-ed into the flags
// of CreateProcess.
ClientOutcome run_windows(const ClientCommand& cmd)
{
    ClientOutcome outcome;
    QProcess process;
    QStringList args = cmd.arguments;
    if (cmd.form == ClientCommand::Form::ShellString || args.isEmpty()) {
        outcome.failure = QStringLiteral("пустая команда");
        return outcome;
    }
    process.setProgram(args.takeFirst());
    if (cmd.verbatim_last_argument && !args.isEmpty())
        process.setNativeArguments(args.takeLast());
    process.setArguments(args);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto& [key, value] : cmd.environment)
        env.insert(key, value);
    process.setProcessEnvironment(env);
    const DWORD flags = cmd.creation_flags;
    process.setCreateProcessArgumentsModifier(
        [flags](QProcess::CreateProcessArguments* a) { a->flags |= flags; });
    // With no input to send, the child reads this process's own standard input.
    if (!cmd.standard_input)
        process.setInputChannelMode(QProcess::ForwardedInputChannel);
    process.start();
    if (!process.waitForStarted(-1)) {
        outcome.failure = process.errorString();
        return outcome;
    }
    outcome.started = true;
    // All input is written after the start, then the channel is closed so the client sees end of
    // file.
    if (cmd.standard_input) {
        process.write(*cmd.standard_input);
        process.closeWriteChannel();
    }
    // Waits without limit; both outputs are read only after the process has finished.
    process.waitForFinished(-1);
    outcome.returncode = process.exitCode();
    outcome.standard_output = QString::fromLocal8Bit(process.readAllStandardOutput());
    outcome.standard_error = QString::fromLocal8Bit(process.readAllStandardError());
    return outcome;
}

#endif

}  // namespace

// Each catch branch builds a fresh outcome, so `started` is false there and watcher_message
// reports a start failure.
ClientOutcome run_client_process(const ClientCommand& cmd)
{
    try {
#ifdef Q_OS_WIN
        return run_windows(cmd);
#else
        return run_posix(cmd);
#endif
    } catch (const std::exception& e) {
        ClientOutcome outcome;
        outcome.failure = QString::fromUtf8(e.what());
        return outcome;
    } catch (...) {
        ClientOutcome outcome;
        outcome.failure = QStringLiteral("неизвестный сбой");
        return outcome;
    }
}

QString watcher_message(const ClientOutcome& outcome, const ClientCommand& cmd, const QString& proto,
                        const QString& password)
{
    // A failure after the start (a wait or read error) gives the same start-failure text as a
    // failed spawn.
    if (!outcome.started || !outcome.failure.isEmpty()) {
        return QStringLiteral("Сбой запуска утилиты %1:\n%2\n\nКоманда: %3")
            .arg(proto, outcome.failure, mask_password(cmd.text(), password));
    }
    // Status 0 reports nothing. Otherwise the text gives the code, then trimmed stderr, then
    // trimmed stdout, each part only when not empty.
    if (outcome.returncode == 0)
        return QString();
    QString error_msg = QStringLiteral("Код возврата: %1\n").arg(outcome.returncode);
    const QString err = outcome.standard_error.trimmed();
    const QString out = outcome.standard_output.trimmed();
    if (!err.isEmpty())
        error_msg += QStringLiteral("\n[STDERR]\n") + err;
    if (!out.isEmpty())
        error_msg += QStringLiteral("\n[STDOUT]\n") + out;
    return QStringLiteral("Процесс %1 внезапно завершился:\n\n%2").arg(proto, error_msg);
}

// The release store follows the member initialisers, so run's acquire load sees them set.
ProcessWatcher::ProcessWatcher(const ClientCommand& cmd_, const QString& proto_, const QString& password)
    : cmd(cmd_), proto(proto_), signals(new ProcessWatcherSignals), password_(password)
{
    handed_over_.store(true, std::memory_order_release);
}

ProcessWatcher::~ProcessWatcher()
{
    // deleteLater leaves the deletion to the event loop of the thread the signals object belongs
    // to.
    signals->deleteLater();
}

void ProcessWatcher::run()
{
    // The loaded value is unused; the acquire only orders this thread's reads after the
    // constructor's store.
    handed_over_.load(std::memory_order_acquire);
    try {
        const QString message = watcher_message(run_client_process(cmd), cmd, proto, password_);
        if (!message.isEmpty())
            Q_EMIT signals->error_occurred(message);
    } catch (...) {
        // Nothing may escape a pool task; the watcher has no one else to tell.
    }
}
