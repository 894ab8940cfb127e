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

#include <algorithm>
#include <climits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

namespace {

const QString kConnecting = QStringLiteral("Подключение...");
const QString kRunning = QStringLiteral("Выполнение");
const QString kSuccess = QStringLiteral("Успешно");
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
struct SecretBytes {
    explicit SecretBytes(const QString& text) : bytes(text.toUtf8()) {}
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size())); }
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

QString MassSshWorker::_clean_line(QByteArrayView raw)
{
    qsizetype n = raw.size();
    while (n > 0 && (raw[n - 1] == '\n' || raw[n - 1] == '\r'))
        --n;
    return QString::fromUtf8(raw.first(n));
}

QString MassSshWorker::_strip(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && is_py_space(text[begin].unicode()))
        ++begin;
    while (end > begin && is_py_space(text[end - 1].unicode()))
        --end;
    return text.mid(begin, end - begin);
}

MassSshOutcome MassSshWorker::_assemble(const QStringList& lines, const QString& err_output,
                                        int exit_status)
{
    static const QLatin1String status_marker("MSSH_STATUS:");
    static const QLatin1String msg_marker("MSSH_MSG:");

    QString custom_status;
    QString custom_msg;
    QStringList cleaned;
    for (const QString& line : lines) {
        if (line.startsWith(status_marker))
            custom_status = _strip(line.mid(status_marker.size())).toUpper();
        else if (line.startsWith(msg_marker))
            custom_msg = _strip(line.mid(msg_marker.size()));
        else
            cleaned.append(line);
    }

    bool success = exit_status == 0;
    static const QStringList failure_words{QStringLiteral("FAILURE"), QStringLiteral("ERROR"),
                                           QStringLiteral("FAIL"), QStringLiteral("FALSE")};
    static const QStringList success_words{QStringLiteral("SUCCESS"), QStringLiteral("OK"),
                                           QStringLiteral("TRUE")};
    if (failure_words.contains(custom_status))
        success = false;
    else if (success_words.contains(custom_status))
        success = true;
    const QString status = success ? kSuccess : kFailure;

    if (!err_output.isEmpty())
        cleaned.append(QStringLiteral("[STDERR]\n") + err_output);
    // A lone part is taken as it is: a join would copy it, and it may be a
    // single line of many megabytes.
    auto joined = [](const QStringList& list) {
        return list.size() == 1 ? list.first() : list.join(QLatin1Char('\n'));
    };
    const QString clean_output = _strip(joined(cleaned));

    QStringList parts;
    if (!custom_msg.isEmpty())
        parts.append((success ? QStringLiteral("[ОТВЕТ] ") : QStringLiteral("[ПРОВАЛ] ")) + custom_msg);
    if (!clean_output.isEmpty())
        parts.append(clean_output);
    QString text = _strip(joined(parts));
    if (text.isEmpty())
        text = QStringLiteral("%1 (код %2, без вывода)").arg(status).arg(exit_status);
    return {status, text};
}

void MassSshWorker::run()
{
    (void)_constructed.load(std::memory_order_acquire);
    lower_current_thread_priority();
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
        SecretBytes secret(pwd);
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

    // Reads what is buffered for one stream (all of it, up to 1 MiB, straight
    // into its bytes), waiting at most `wait_ms` for each next piece; false at
    // the stream's end.
    constexpr int kMaxRead = 1 << 20;
    auto read_some = [&](int is_stderr, QByteArray& into) {
        const int available = ssh_channel_poll_timeout(channel, wait_ms, is_stderr);
        if (available == SSH_EOF)
            return false;
        if (available == SSH_ERROR)
            fail_session(s);
        if (available == 0)
            fail_timeout();
        const int want = std::min(available, kMaxRead);
        const qsizetype had = into.size();
        into.resize(had + want);
        const int n = ssh_channel_read(channel, into.data() + had, static_cast<uint32_t>(want), is_stderr);
        if (n < 0)
            fail_session(s);
        into.truncate(had + n);
        return true;
    };

    QStringList lines;
    QStringList fresh;  // the lines of the latest read
    QByteArray pending;
    auto take_line = [&](QByteArrayView raw) {
        const QString line = _clean_line(raw);
        fresh.append(line);
        Q_EMIT signals->live_output(run_id, pc_name, line);
    };
    auto hand_on = [&] {
        if (fresh.isEmpty())
            return;
        Q_EMIT signals->live_output_lines(run_id, pc_name, fresh);
        lines.append(fresh);
        fresh.clear();
    };
    // A long line arrives in many reads: only the bytes not yet searched are
    // searched for its end.
    qsizetype searched = 0;
    while (read_some(0, pending)) {
        qsizetype start = 0;
        for (qsizetype nl; (nl = pending.indexOf('\n', searched)) >= 0; start = searched = nl + 1)
            take_line(QByteArrayView(pending).sliced(start, nl - start));
        pending.remove(0, start);
        searched = pending.size();
        hand_on();
    }
    if (!pending.isEmpty())
        take_line(pending);
    hand_on();

    QByteArray err_bytes;
    while (read_some(1, err_bytes)) {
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
    return _assemble(lines, err_output, exit_status);
}
