#pragma once

// Real servers for the service checks: a small HTTP(S) server in Python,
// certificates made by openssl, and a private network (and file system view)
// for the test process where it runs as root.

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTest>
#include <cerrno>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace checks_fixture {

// Programs are started with posix_spawn, never QProcess: Qt starts its child
// in the parent's memory (a clone that shares it), where ThreadSanitizer's
// bookkeeping for the child runs as well; the tool then takes the parent
// for a forked child and refuses the next thread it starts.
struct Program {
    pid_t pid = -1;
    int output = -1;  // its standard output, when kept
};

// `keep_output`: its standard output is read by the test, else it goes
// nowhere; standard error is ours. `dir`: the folder it starts in.
inline Program start_program(const QString& program, const QStringList& args, bool keep_output,
                             const QString& dir = QString())
{
    std::vector<QByteArray> text{QFile::encodeName(program)};
    for (const QString& a : args)
        text.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& t : text)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    int pipe_fds[2] = {-1, -1};
    if (keep_output && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (keep_output)
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const QByteArray where = QFile::encodeName(dir);
    if (!dir.isEmpty())
        posix_spawn_file_actions_addchdir_np(&actions, where.constData());
    Program started;
    const int rc = ::posix_spawnp(&started.pid, argv[0], &actions, nullptr, argv.data(), environ);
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

// Waits for the program to end, its output read into `output`; true when it
// exited with status 0.
inline bool finish_program(Program& program, QByteArray* output = nullptr)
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
        program.output = -1;
    }
    int status = 0;
    while (::waitpid(program.pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    program.pid = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool run_tool(const QString& program, const QStringList& args, QByteArray* out = nullptr,
                     const QString& dir = QString())
{
    Program p = start_program(program, args, out != nullptr, dir);
    const bool ok = finish_program(p, out);
    if (!ok)
        qWarning("%s %s failed", qPrintable(program), qPrintable(args.join(' ')));
    return ok;
}

inline bool ip(const QString& args)
{
    return run_tool(QStringLiteral("ip"), args.split(QLatin1Char(' ')));
}

// The address behind the private veth that never answers: packets to it
// leave by a fixed neighbour entry and are dropped by the peer, which has
// no address.
inline const QString kSilentAddress = QStringLiteral("10.77.0.2");

// Moves the whole process into a network namespace of its own (loopback up,
// a veth pair with nothing behind it) and a mount namespace in which
// /etc/hosts and /etc/nsswitch.conf are fixtures: names resolve from the
// file only, `files.kestrune.test` to 127.0.0.5. Called first thing in
// main(); false (and nothing changed) when the process may not.
inline bool enter_private_lab(const QString& fixture_dir)
{
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    QDir().mkpath(fixture_dir);
    const QString hosts = fixture_dir + QStringLiteral("/hosts");
    const QString nss = fixture_dir + QStringLiteral("/nsswitch.conf");
    QFile h(hosts);
    QFile n(nss);
    if (!h.open(QIODevice::WriteOnly) || !n.open(QIODevice::WriteOnly))
        return false;
    h.write("127.0.0.1 localhost\n127.0.0.5 files.kestrune.test\n");
    n.write("hosts: files\n");
    h.close();
    n.close();
    if (::mount(QFile::encodeName(hosts).constData(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(QFile::encodeName(nss).constData(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
        return false;
    return ip(QStringLiteral("link set lo up")) && ip(QStringLiteral("link add kst0 type veth peer name kst1")) &&
           ip(QStringLiteral("addr add 10.77.0.1/16 dev kst0")) && ip(QStringLiteral("link set kst0 up")) &&
           ip(QStringLiteral("link set kst1 up")) &&
           ip(QStringLiteral("neigh add %1 lladdr 02:00:00:00:77:02 dev kst0 nud permanent").arg(kSilentAddress));
}

// Certificates for 127.0.0.1, made by openssl in `dir`: a CA, and leaves it
// signed or self-signed with the dates asked for.
class CertMaker {
public:
    explicit CertMaker(const QString& dir) : dir_(dir)
    {
        QDir().mkpath(dir_);
        write(QStringLiteral("index.txt"), "");
        write(QStringLiteral("serial"), "1000\n");
        write(QStringLiteral("ca.cnf"),
              "[ ca ]\ndefault_ca = local\n[ local ]\ndir = .\ndatabase = index.txt\nnew_certs_dir = .\n"
              "serial = serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\nemail_in_dn = no\n"
              "[ any ]\ncommonName = supplied\n"
              "[ leaf ]\nbasicConstraints = CA:FALSE\nsubjectAltName = IP:127.0.0.1,DNS:localhost\n"
              "extendedKeyUsage = serverAuth\n");
        ok = openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      "ca.key", "-out", "ca.pem", "-days", "60", "-subj", "/CN=Kestrune Test CA", "-addext",
                      "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    }

    QString path(const QString& name) const { return dir_ + QLatin1Char('/') + name; }
    QString ca() const { return path(QStringLiteral("ca.pem")); }

    // `name`.pem and `name`.key, signed by the CA, valid from `from` to `to`.
    bool signed_leaf(const QString& name, const QDateTime& from, const QDateTime& to)
    {
        const auto stamp = [](const QDateTime& t) {
            return t.toUTC().toString(QStringLiteral("yyyyMMddHHmmss")) + QLatin1Char('Z');
        };
        return openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                        name + ".key", "-out", name + ".csr", "-subj", "/CN=127.0.0.1"}) &&
               openssl({"ca", "-batch", "-config", "ca.cnf", "-extensions", "leaf", "-cert", "ca.pem", "-keyfile",
                        "ca.key", "-in", name + ".csr", "-out", name + ".pem", "-notext", "-startdate", stamp(from),
                        "-enddate", stamp(to)});
    }

    // Self-signed, valid for `days` from now.
    bool self_signed_leaf(const QString& name, int days)
    {
        return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                        name + ".key", "-out", name + ".pem", "-days", QString::number(days), "-subj", "/CN=127.0.0.1",
                        "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"});
    }

    bool ok = false;

private:
    void write(const QString& name, const QByteArray& data)
    {
        QFile f(path(name));
        if (f.open(QIODevice::WriteOnly))
            f.write(data);
    }
    bool openssl(const QStringList& args)
    {
        QByteArray out;  // quiet unless it fails (its errors go to ours)
        return run_tool(QStringLiteral("openssl"), args, &out, dir_);
    }

    QString dir_;
};

// Debian's Python where it is (a Python of the user's own may start slowly).
inline QString python()
{
    return QFile::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                             : QStringLiteral("python3");
}

// tests/checks/http_fixture.py: HTTP servers on 127.0.0.1, each on a port
// of its choice, plain or with a certificate. Stopped with the object.
class HttpServers {
public:
    struct Server {
        bool tls = false;
        int port = 0;
        QString url(const QString& path) const
        {
            return QStringLiteral("%1://127.0.0.1:%2%3")
                .arg(tls ? QStringLiteral("https") : QStringLiteral("http"))
                .arg(port)
                .arg(path);
        }
    };

    // Each entry a (certificate, key) pair, or empty for plain HTTP.
    explicit HttpServers(const std::vector<std::pair<QString, QString>>& tls)
    {
        const QString script = QString::fromLocal8Bit(qgetenv("KESTRUNE_SOURCE_DIR")) +
                               QStringLiteral("/tests/checks/http_fixture.py");
        QStringList args{script, QStringLiteral("127.0.0.1")};
        for (const auto& [cert, key] : tls)
            args << (cert.isEmpty() ? QStringLiteral("-") : cert + QLatin1Char(',') + key);
        process_ = start_program(python(), args, true);
        // The script prints the ports once it listens.
        QByteArray line;
        char c = 0;
        while (process_.output >= 0 && !line.endsWith('\n')) {
            const ssize_t n = ::read(process_.output, &c, 1);
            if (n == 1)
                line.append(c);
            else if (n == 0 || errno != EINTR)
                break;
        }
        const QList<QByteArray> ports = line.trimmed().split(' ');
        for (size_t i = 0; i < tls.size(); ++i)
            servers.push_back({!tls[i].first.isEmpty(), ports.value(qsizetype(i)).toInt()});
    }
    ~HttpServers()
    {
        if (process_.pid > 0)
            ::kill(process_.pid, SIGKILL);
        finish_program(process_);
    }
    HttpServers(const HttpServers&) = delete;
    HttpServers& operator=(const HttpServers&) = delete;

    std::vector<Server> servers;

private:
    Program process_;
};

}  // namespace checks_fixture
