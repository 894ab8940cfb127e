#include "mass/mass_ssh_worker.h"

#include "common/thread_priority.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <libssh/libssh.h>
#include <openssl/crypto.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

#include <QDeadlineTimer>
#include <QStringTokenizer>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace {

const QString kConnecting = QStringLiteral("Подключение...");
const QString kRunning = QStringLiteral("Выполнение");
const QString kFailure = QStringLiteral("Неудачно");

struct SshFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Appends of first-seen host keys, for the whole process: a check and its
// append happen under it, so simultaneous first contacts add one line.
std::mutex g_known_hosts_lock;

[[noreturn]] void fail(const QString& what) { throw SshFailure(what.toStdString()); }

[[noreturn]] void fail_timeout() { fail(QStringLiteral("Timeout")); }

[[noreturn]] void fail_session(ssh_session session)
{
    const char* e = ssh_get_error(session);
    fail(e && *e ? QString::fromUtf8(e) : QStringLiteral("SSH error"));
}

// Sockets of the sessions that run now, so that program exit can cut them:
// shutting a socket down wakes the worker from any wait on it, while the
// descriptor stays valid until the worker leaves this set and closes it.
// Workers made before the latest stop are stopped; later ones run.
std::mutex g_live_lock;
std::set<socket_t> g_live_sockets;
int g_stop_generation = 0;

[[noreturn]] void fail_stopped() { fail(QStringLiteral("Stopped: the program is closing")); }

void cut_socket(socket_t fd)
{
#ifdef _WIN32
    ::shutdown(fd, SD_BOTH);
#else
    ::shutdown(fd, SHUT_RDWR);
#endif
}

int stop_generation()
{
    std::lock_guard<std::mutex> hold(g_live_lock);
    return g_stop_generation;
}

// Owns the session; ssh_disconnect also frees its channels.
class Session {
public:
    explicit Session(int generation) : s(ssh_new()), generation_(generation) {}
    ~Session() { close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    // Makes the session's socket one that program exit cuts; fails at once
    // when the program is closing already.
    void watch_socket()
    {
        std::lock_guard<std::mutex> hold(g_live_lock);
        if (generation_ < g_stop_generation)
            fail_stopped();
        if (socket_ == SSH_INVALID_SOCKET) {
            socket_ = ssh_get_fd(s);
            if (socket_ != SSH_INVALID_SOCKET)
                g_live_sockets.insert(socket_);
        }
    }
    void close()
    {
        if (socket_ != SSH_INVALID_SOCKET) {
            std::lock_guard<std::mutex> hold(g_live_lock);
            g_live_sockets.erase(socket_);
            socket_ = SSH_INVALID_SOCKET;
        }
        if (s) {
            ssh_disconnect(s);
            ssh_free(s);
            s = nullptr;
        }
    }
    ssh_session s;

private:
    socket_t socket_ = SSH_INVALID_SOCKET;
    int generation_;
};

// Connects without blocking, in short waits, so that program exit is seen
// while a host is slow to answer; `limit_ms` bounds the whole attempt
// (negative: no bound).
void connect_session(Session& session, int limit_ms)
{
    ssh_session s = session.s;
    const QDeadlineTimer deadline = limit_ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(limit_ms);
    ssh_set_blocking(s, 0);
    for (;;) {
        const int rc = ssh_connect(s);
        if (rc == SSH_OK)
            break;
        if (rc != SSH_AGAIN)
            fail_session(s);
        session.watch_socket();
        if (deadline.hasExpired())
            fail_timeout();
        const socket_t fd = ssh_get_fd(s);
        // Every step of the handshake waits for the server to speak (a failed
        // TCP connect is reported as an error or hang-up); waiting for the
        // socket to be writable would spin, as it nearly always is.
        const qint64 left = deadline.remainingTime();  // -1: no bound
        const int slice = left < 0 ? 100 : static_cast<int>(std::clamp<qint64>(left, 1, 100));
#ifdef _WIN32
        WSAPOLLFD p{fd, POLLIN, 0};
        WSAPoll(&p, 1, slice);
#else
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, slice);
#endif
    }
    ssh_set_blocking(s, 1);
    session.watch_socket();
}

// The byte buffer that holds a secret, wiped when it goes.
struct PasswordBytes {
    explicit PasswordBytes(const QString& text) : bytes(text.toUtf8()) {}
    ~PasswordBytes() { OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size())); }
    QByteArray bytes;
};

void set_option(ssh_session s, ssh_options_e option, const void* value)
{
    if (ssh_options_set(s, option, value) != SSH_OK)
        fail_session(s);
}

bool ends_without_newline(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly) || f.size() == 0)
        return false;
    f.seek(f.size() - 1);
    char last = '\n';
    f.getChar(&last);
    return last != '\n';
}

void append_known_host(ssh_session s, const QString& path)
{
    char* entry = nullptr;
    if (ssh_session_export_known_hosts_entry(s, &entry) != SSH_OK || !entry)
        fail_session(s);
    QByteArray line(entry);
    ssh_string_free_char(entry);
    if (!line.endsWith('\n'))
        line.append('\n');

    const QFileInfo info(path);
    const QString dir = info.absolutePath();
    if (!QFileInfo::exists(dir)) {
        if (!QDir().mkpath(dir))
            fail(QStringLiteral("Cannot create %1").arg(dir));
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const bool existed = info.exists();
    if (ends_without_newline(path))
        line.prepend('\n');
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append))
        fail(QStringLiteral("Cannot write %1: %2").arg(path, f.errorString()));
    if (!existed)
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    if (f.write(line) != line.size() || !f.flush())
        fail(QStringLiteral("Cannot write %1: %2").arg(path, f.errorString()));
}

void check_host_key(ssh_session s, const QString& host, const QString& known_hosts)
{
    auto verdict = [&](ssh_known_hosts_e state) {
        switch (state) {
        case SSH_KNOWN_HOSTS_OK:
            return true;
        case SSH_KNOWN_HOSTS_CHANGED:
            fail(QStringLiteral("Host key for %1 has changed").arg(host));
        case SSH_KNOWN_HOSTS_OTHER:
            fail(QStringLiteral("Host key for %1 has changed (the stored key is of another type)").arg(host));
        case SSH_KNOWN_HOSTS_UNKNOWN:
        case SSH_KNOWN_HOSTS_NOT_FOUND:
            return false;
        case SSH_KNOWN_HOSTS_ERROR:
        default:
            fail_session(s);
        }
    };
    if (verdict(ssh_session_is_known_server(s)))
        return;
    std::lock_guard<std::mutex> hold(g_known_hosts_lock);
    // Another worker may have added the host while this one waited.
    if (verdict(ssh_session_is_known_server(s)))
        return;
    append_known_host(s, known_hosts);
}

bool is_py_space(char16_t c)
{
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0
        || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029
        || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

MassSshWorker::MassSshWorker(int run_id_, const QString& pc_name_, const QString& ip_,
                             const QString& user_, const QString& pwd_, const QString& payload_,
                             bool is_script_, const QString& script_name_, bool use_sudo_,
                             int timeout_sec_)
    : run_id(run_id_),
      pc_name(pc_name_),
      ip(ip_),
      user(user_),
      pwd(pwd_),
      payload(payload_),
      is_script(is_script_),
      script_name(script_name_),
      use_sudo(use_sudo_),
      timeout_sec(timeout_sec_),
      signals(new MassSshSignals),
      _generation(stop_generation())
{
    _constructed.store(true, std::memory_order_release);
}

// The pool deletes the worker on its own thread, but the carrier belongs to
// the thread that made it (the GUI thread) and has queued signals in flight:
// Qt requires such an object to be deleted on its own thread.
MassSshWorker::~MassSshWorker() { signals->deleteLater(); }

void MassSshWorker::stop_all()
{
    std::lock_guard<std::mutex> hold(g_live_lock);
    ++g_stop_generation;
    for (const socket_t fd : g_live_sockets)
        cut_socket(fd);
}

QString MassSshWorker::known_hosts_path()
{
    return QDir::homePath() + QStringLiteral("/.ssh/known_hosts");
}

MassSshInvocation MassSshWorker::_invocation(const QString& payload, bool is_script,
                                             const QString& script_name, bool use_sudo,
                                             const QString& pwd)
{
    const QByteArray body = payload.toUtf8();
    auto password_line = [&pwd] { return pwd.toUtf8() + '\n'; };
    // sudo and the command it starts share one standard input, so a password
    // line sent for `sudo -S` is read by the command (and a script prints it
    // in "command not found") whenever sudo does not ask: NOPASSWD, a root
    // login, cached credentials. Instead the login shell takes the first
    // line itself and sudo gets it only through its askpass helper:
    // `printenv` with the prompt as the variable name prints it. The value is
    // in sudo's environment only (not a shell variable, not on any command
    // line), and sudo's environment reset keeps it from the command.
    static const QByteArray sudo_prefix =
        "KESTRUNE_SUDO_PW=$(IFS= read -r l; printf '%s' \"$l\") "
        "SUDO_ASKPASS=$(command -v printenv) sudo -A -p KESTRUNE_SUDO_PW ";
    if (is_script) {
        if (script_name.endsWith(QLatin1String(".ps1")))
            return {"powershell -ExecutionPolicy Bypass -NoProfile -Command -", body, true};
        if (script_name.endsWith(QLatin1String(".py")))
            return {"python3 - || python -", body, true};
        if (script_name.endsWith(QLatin1String(".bat")))
            return {"cmd.exe", body, true};
        // ".sh", and any other name: the options dialog offers no other kind.
        if (use_sudo) {
            QByteArray line = password_line();
            MassSshInvocation call{sudo_prefix + "bash", line + body, true};
            OPENSSL_cleanse(line.data(), static_cast<size_t>(line.size()));
            return call;
        }
        return {"bash", body, true};
    }
    if (use_sudo)
        return {sudo_prefix + body, password_line(), true};
    return {body, QByteArray(), false};
}

QString MassSshWorker::_strip(const QString& text)
{
    QString stripped = text;  // shared until something is cut
    _strip_in_place(stripped);
    return stripped;
}

void MassSshWorker::_strip_in_place(QString& text)
{
    // Read through the const side: a shared text is copied only when cut.
    const QString& read = text;
    qsizetype begin = 0;
    qsizetype end = read.size();
    while (begin < end && is_py_space(read[begin].unicode()))
        ++begin;
    while (end > begin && is_py_space(read[end - 1].unicode()))
        --end;
    if (begin == 0 && end == text.size())
        return;
    text.truncate(end);
    text.remove(0, begin);
}

void MassSshWorker::run()
{
    (void)_constructed.load(std::memory_order_acquire);
    lower_current_thread_priority(bulk_threads);
    try {
        Q_EMIT signals->status_changed(run_id, pc_name, kConnecting);
        MassSshOutcome outcome;
        try {
            outcome = _execute();
        } catch (const std::exception& e) {
            outcome = {kFailure, QStringLiteral("[ERROR] SSH Connection Failed: ") + QString::fromUtf8(e.what())};
        } catch (...) {
            outcome = {kFailure, QStringLiteral("[ERROR] SSH Connection Failed: Unknown error")};
        }
        Q_EMIT signals->status_changed(run_id, pc_name, outcome.status);
        Q_EMIT signals->finished(run_id, pc_name, outcome.text);
    } catch (...) {
        // A slot connected directly may throw; the pool thread must not see it.
    }
}

MassSshOutcome MassSshWorker::_execute()
{
    Session session(_generation);
    ssh_session s = session.s;
    if (!s)
        fail(QStringLiteral("Cannot create an SSH session"));

    // libssh finds the home folder through the password database; the user's
    // known-hosts file is the one under HOME, like Qt and OpenSSH see it.
    const QString known_hosts = known_hosts_path();
    const QByteArray known_hosts_native = QFile::encodeName(QDir::toNativeSeparators(known_hosts));
    const QByteArray ssh_dir = QFile::encodeName(QDir::toNativeSeparators(QFileInfo(known_hosts).absolutePath()));
    const QByteArray host = ip.toUtf8();
    const QByteArray login = user.toUtf8();
    const unsigned int port = 22;
    const long limit = timeout_sec > 0 ? timeout_sec : 0;
    const int wait_ms = timeout_sec > 0 ? static_cast<int>(std::min<long long>(timeout_sec * 1000LL, INT_MAX)) : -1;
    const bool no = false;
    const int yes = 1;
    const int quiet = SSH_LOG_NOLOG;

    set_option(s, SSH_OPTIONS_LOG_VERBOSITY, &quiet);
    // Only what is set here counts: no ~/.ssh/config, no environment sent.
    set_option(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    set_option(s, SSH_OPTIONS_HOST, host.constData());
    set_option(s, SSH_OPTIONS_PORT, &port);
    set_option(s, SSH_OPTIONS_USER, login.constData());
    set_option(s, SSH_OPTIONS_SSH_DIR, ssh_dir.constData());
    set_option(s, SSH_OPTIONS_KNOWNHOSTS, known_hosts_native.constData());
    set_option(s, SSH_OPTIONS_NODELAY, &yes);
    // Bounds every single blocking wait of libssh: connect, channel open, exec
    // request, waits for window space while writing.
    set_option(s, SSH_OPTIONS_TIMEOUT, &limit);

    connect_session(session, wait_ms);
    check_host_key(s, ip, known_hosts);

    {
        PasswordBytes secret(pwd);
        const int rc = ssh_userauth_password(s, nullptr, secret.bytes.constData());
        if (rc == SSH_AUTH_AGAIN)
            fail_timeout();
        if (rc == SSH_AUTH_ERROR)
            fail_session(s);
        if (rc != SSH_AUTH_SUCCESS)
            fail(QStringLiteral("Authentication failed"));
    }
    Q_EMIT signals->status_changed(run_id, pc_name, kRunning);

    ssh_channel channel = ssh_channel_new(s);
    if (!channel)
        fail_session(s);
    int rc = ssh_channel_open_session(channel);
    if (rc == SSH_AGAIN)
        fail_timeout();
    if (rc != SSH_OK)
        fail_session(s);

    MassSshInvocation call = _invocation(payload, is_script, script_name, use_sudo, pwd);
    struct Wipe {
        QByteArray& b;
        ~Wipe() { OPENSSL_cleanse(b.data(), static_cast<size_t>(b.size())); }
    } wipe_input{call.input};

    rc = ssh_channel_request_exec(channel, call.command.constData());
    if (rc == SSH_AGAIN)
        fail_timeout();
    if (rc != SSH_OK)
        fail_session(s);

    if (!call.input.isEmpty()) {
        const auto size = static_cast<uint32_t>(call.input.size());
        const int written = ssh_channel_write(channel, call.input.constData(), size);
        if (written == SSH_ERROR)
            fail_session(s);
        if (static_cast<uint32_t>(written) != size)
            fail_timeout();
    }
    if (call.close_input) {
        rc = ssh_channel_send_eof(channel);
        if (rc == SSH_AGAIN)
            fail_timeout();
        if (rc != SSH_OK)
            fail_session(s);
    }

    // Both streams share the channel's window: the error stream is read as it
    // comes, or a command that writes much there before its output would wait
    // for room that never comes. Only standard output counts as activity.
    constexpr int kMaxRead = 1 << 20;
    QByteArray chunk(kMaxRead, Qt::Uninitialized);
    QByteArray err_bytes;
    // Reads `available` bytes (SSH_ERROR and SSH_EOF pass through) of one stream.
    auto read_stream = [&](int is_stderr, int available) -> QByteArrayView {
        if (available == SSH_ERROR)
            fail_session(s);
        if (available <= 0)
            return {};
        const int n = ssh_channel_read(channel, chunk.data(), static_cast<uint32_t>(std::min(available, kMaxRead)),
                                       is_stderr);
        if (n < 0)
            fail_session(s);
        return QByteArrayView(chunk.constData(), n);
    };
    auto drain_stderr = [&] {
        for (;;) {
            const QByteArrayView got = read_stream(1, ssh_channel_poll(channel, 1));
            if (got.isEmpty())
                return;
            err_bytes.append(got);
        }
    };
    // Wakes on whatever arrives on the connection, for either stream.
    struct Event {
        ssh_event e;
        ssh_session s;
        bool added = false;
        ~Event() { release(); }
        void release()
        {
            if (added)
                ssh_event_remove_session(e, s);
            added = false;
            if (e)
                ssh_event_free(e);
            e = nullptr;
        }
    } event{ssh_event_new(), s};
    if (!event.e || ssh_event_add_session(event.e, s) != SSH_OK)
        fail_session(s);
    event.added = true;
    // The bytes of the next piece of standard output, empty at its end;
    // waits at most `wait_ms` for it.
    auto next_stdout = [&]() -> QByteArrayView {
        const QDeadlineTimer deadline = wait_ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(wait_ms);
        for (;;) {
            drain_stderr();
            const int available = ssh_channel_poll(channel, 0);
            if (available == SSH_EOF)
                return {};
            if (available != 0) {
                const QByteArrayView got = read_stream(0, available);
                if (!got.isEmpty())
                    return got;
                continue;
            }
            const qint64 left = deadline.remainingTime();
            if (left == 0)
                fail_timeout();
            errno = 0;
            // An interrupted wait is no broken connection.
            if (ssh_event_dopoll(event.e, left < 0 ? -1 : static_cast<int>(std::min<qint64>(left, INT_MAX)))
                    == SSH_ERROR
                && errno != EINTR)
                fail_session(s);
        }
    };

    MassSshOutput output;
    QStringList fresh;  // the blocks of lines of the latest read
    for (;;) {
        const QByteArrayView got = next_stdout();
        if (got.isEmpty())
            output.finish(fresh);
        else
            output.feed(got, fresh);
        for (const QString& block : std::as_const(fresh)) {
            if (signals->wants_each_line()) {
                for (const QStringView line : QStringTokenizer(block, QLatin1Char('\n')))
                    Q_EMIT signals->live_output(run_id, pc_name, line.toString());
            }
            Q_EMIT signals->live_output_lines(run_id, pc_name, block);
        }
        fresh.clear();
        if (got.isEmpty())
            break;
    }
    event.release();

    // What is left of the error stream once the output ended.
    for (;;) {
        const int available = ssh_channel_poll_timeout(channel, wait_ms, 1);
        if (available == SSH_EOF)
            break;
        if (available == 0)
            fail_timeout();
        err_bytes.append(read_stream(1, available));
    }
    const QString err_output = _strip(QString::fromUtf8(err_bytes));

    // The wait for the exit status has no limit.
    const long unlimited = 0;
    set_option(s, SSH_OPTIONS_TIMEOUT, &unlimited);
    if (_generation < stop_generation())
        fail_stopped();
    int exit_status = ssh_channel_get_exit_status(channel);
    if (exit_status == SSH_ERROR && (!ssh_is_connected(s) || (ssh_get_status(s) & SSH_CLOSED_ERROR)))
        fail_session(s);
    // No exit status at all (ended by a signal) leaves -1, which counts as failed.

    session.close();
    return output.outcome(err_output, exit_status);
}
