#include "monitor/icmp_socket.h"

#include <QFile>
#include <QStringList>
#include <QtGlobal>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>

#ifndef Q_OS_WIN
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <ifaddrs.h>
// Before the kernel's headers, which then leave out their own copy.
#include <net/if.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

std::int64_t monotonic_ns()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t wall_ns()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

#ifdef Q_OS_WIN

// Windows keeps the system ping: no socket is offered there.
IcmpSocket::IcmpSocket(int fd, IcmpSocketKind kind, std::uint16_t identifier, int buffer_bytes)
    : fd_(fd), kind_(kind), identifier_(identifier), buffer_bytes_(buffer_bytes)
{
}
IcmpSocket::~IcmpSocket() = default;
std::unique_ptr<IcmpSocket> IcmpSocket::open(IcmpSocketKind, QString* why, int)
{
    if (why)
        *why = QStringLiteral("встроенная проверка в Windows не используется");
    return nullptr;
}
std::unique_ptr<IcmpSocket> IcmpSocket::open_sender() const
{
    return nullptr;
}
int IcmpSocket::send_buffer_bytes() const
{
    return 0;
}
std::size_t IcmpSocket::send_echoes(IcmpEcho*, std::size_t count, std::uint64_t, Send* outcomes)
{
    for (std::size_t i = 0; i < count; ++i)
        outcomes[i] = Send::failed;
    return count;
}
void IcmpSocket::read_replies(std::vector<IcmpReply>&) {}
bool IcmpSocket::_answers_loopback(QString*)
{
    return false;
}
bool parse_ipv4(const QString&, std::uint32_t*)
{
    return false;
}
std::vector<OnLinkNetwork> on_link_networks()
{
    return {};
}

#else

namespace {

constexpr int kEchoRequest = 8;
constexpr int kEchoReply = 0;
constexpr std::size_t kHeader = 8;
constexpr std::size_t kPayload = 16;
// Replies of thousands of checks can arrive between two reads of a busy
// thread, and echoes to silent on-link addresses stay charged to the send
// buffer while their neighbour lookup runs (3 s); the default buffers hold a
// few hundred packets.
constexpr int kSocketBuffer = 8 << 20;
// How long opening waits for 127.0.0.1 to answer (it answers before the
// send returns, unless something drops it).
constexpr int kLoopbackWaitMs = 500;

std::uint16_t checksum(const unsigned char* data, std::size_t size)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += std::uint32_t(data[i] << 8 | data[i + 1]);
    if (size & 1)
        sum += std::uint32_t(data[size - 1] << 8);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return std::uint16_t(~sum);
}

void put64(unsigned char* at, std::uint64_t v)
{
    for (int i = 7; i >= 0; --i) {
        at[i] = static_cast<unsigned char>(v & 0xff);
        v >>= 8;
    }
}

std::uint64_t get64(const unsigned char* at)
{
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | at[i];
    return v;
}

std::uint64_t random64()
{
    std::random_device random;
    return std::uint64_t(random()) << 32 ^ random();
}

QString errno_text(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

int open_datagram(QString* why, std::uint16_t* identifier)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        *why = QStringLiteral("ICMP-сокет без привилегий недоступен (%1): группа процесса не входит в "
                              "net.ipv4.ping_group_range")
                   .arg(errno_text(errno));
        return -1;
    }
    // Binding to "port" 0 makes the kernel pick the identifier now, so the
    // replies can be checked against it.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t len = sizeof any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
        *why = QStringLiteral("ICMP-сокет без привилегий не получил идентификатор (%1)").arg(errno_text(errno));
        ::close(fd);
        return -1;
    }
    *identifier = ntohs(any.sin_port);
    return fd;
}

// `replies`: echo replies come in (else the socket only sends).
int open_raw(QString* why, bool replies)
{
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        *why = QStringLiteral("raw-сокет ICMP недоступен (%1): нет права CAP_NET_RAW").arg(errno_text(errno));
        return -1;
    }
    // Only echo replies reach the socket; the machine's other ICMP traffic
    // (our own requests on loopback among it) is left in the kernel.
    icmp_filter filter{};
    filter.data = replies ? ~(1u << ICMP_ECHOREPLY) : ~0u;
    ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    // Without it the kernel keeps a send it could not queue (ENOBUFS: a full
    // neighbour table) from the sender and drops the echo as if it went.
    const int on = 1;
    ::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
    return fd;
}

void set_buffers(int fd, int buffer_bytes)
{
    if (buffer_bytes > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
    } else {
        // Larger than the system's limit where the process may (root), else
        // as large as it allows.
        const int size = kSocketBuffer;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

}  // namespace

IcmpSocket::IcmpSocket(int fd, IcmpSocketKind kind, std::uint16_t identifier, int buffer_bytes)
    : fd_(fd), kind_(kind), identifier_(identifier), buffer_bytes_(buffer_bytes)
{
}

IcmpSocket::~IcmpSocket()
{
    ::close(fd_);
}

std::unique_ptr<IcmpSocket> IcmpSocket::open(IcmpSocketKind only, QString* why, int buffer_bytes)
{
    QString datagram_why, raw_why;
    std::unique_ptr<IcmpSocket> socket;
    if (only != IcmpSocketKind::raw) {
        std::uint16_t identifier = 0;
        const int fd = open_datagram(&datagram_why, &identifier);
        if (fd >= 0) {
            set_buffers(fd, buffer_bytes);
            socket.reset(new IcmpSocket(fd, IcmpSocketKind::datagram, identifier, buffer_bytes));
            // A socket that opens may still have its echoes refused (a
            // firewall, a security module): only an answer tells.
            if (!socket->_answers_loopback(&datagram_why)) {
                datagram_why = QStringLiteral("ICMP-сокет без привилегий открылся, но не получил ответа от 127.0.0.1 "
                                              "(%1)")
                                   .arg(datagram_why);
                socket.reset();
            }
        }
    }
    if (!socket && only != IcmpSocketKind::datagram) {
        const int fd = open_raw(&raw_why, true);
        if (fd >= 0) {
            set_buffers(fd, buffer_bytes);
            // Random, so two programs (or two copies of this one) on raw
            // sockets are unlikely to share one; the payload tells them
            // apart when they do.
            socket.reset(new IcmpSocket(fd, IcmpSocketKind::raw, std::uint16_t(std::random_device{}()),
                                        buffer_bytes));
            if (!socket->_answers_loopback(&raw_why)) {
                raw_why = QStringLiteral("raw-сокет ICMP открылся, но не получил ответа от 127.0.0.1 (%1)")
                              .arg(raw_why);
                socket.reset();
            }
        }
    }
    if (!socket && why) {
        QStringList parts;
        for (const QString& part : {datagram_why, raw_why})
            if (!part.isEmpty())
                parts << part;
        *why = parts.join(QStringLiteral("; "));
    }
    return socket;
}

std::unique_ptr<IcmpSocket> IcmpSocket::open_sender() const
{
    QString why;
    std::uint16_t identifier = identifier_;
    const int fd = kind_ == IcmpSocketKind::datagram ? open_datagram(&why, &identifier) : open_raw(&why, false);
    if (fd < 0)
        return nullptr;
    set_buffers(fd, buffer_bytes_);
    return std::unique_ptr<IcmpSocket>(new IcmpSocket(fd, kind_, identifier, buffer_bytes_));
}

int IcmpSocket::send_buffer_bytes() const
{
    int size = 0;
    socklen_t len = sizeof size;
    return ::getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 ? size : 0;
}

bool IcmpSocket::_answers_loopback(QString* why)
{
    const std::uint64_t cookie = random64();
    IcmpEcho echo{INADDR_LOOPBACK, std::uint16_t(std::random_device{}()), random64()};
    Send outcome = Send::failed;
    errno = 0;
    send_echoes(&echo, 1, cookie, &outcome);
    if (outcome != Send::sent) {
        *why = errno ? errno_text(errno) : QStringLiteral("эхо-запрос не отправлен");
        return false;
    }
    const std::int64_t until = monotonic_ns() + std::int64_t(kLoopbackWaitMs) * 1000000;
    std::vector<IcmpReply> replies;
    for (;;) {
        replies.clear();
        read_replies(replies);
        for (const IcmpReply& r : replies)
            if (r.identifier == identifier_ && r.cookie == cookie && r.token == echo.token &&
                r.sequence == echo.sequence)
                return true;
        const std::int64_t left = until - monotonic_ns();
        if (left <= 0)
            break;
        pollfd fd{fd_, POLLIN, 0};
        ::poll(&fd, 1, int(std::max<std::int64_t>(1, left / 1000000)));
    }
    *why = QStringLiteral("нет ответа за %1 мс").arg(kLoopbackWaitMs);
    return false;
}

namespace {
// Echoes and replies go through the kernel in batches of up to this many
// replies: on a large map the system calls are much of the prober's cost.
constexpr std::size_t kBatch = 64;

// A pending socket error (reported once) or an interruption: replies may
// still wait behind it.
bool is_passing(int error)
{
    return error == EINTR || error == EHOSTUNREACH || error == ENETUNREACH || error == ECONNREFUSED ||
           error == EMSGSIZE || error == EPROTO || error == ETIMEDOUT;
}
}  // namespace

std::size_t IcmpSocket::send_echoes(IcmpEcho* echoes, std::size_t count, std::uint64_t cookie, Send* outcomes)
{
    unsigned char packet[kHeader + kPayload];
    for (std::size_t i = 0; i < count; ++i) {
        IcmpEcho& echo = echoes[i];
        std::memset(packet, 0, sizeof packet);
        packet[0] = kEchoRequest;
        packet[4] = static_cast<unsigned char>(identifier_ >> 8);
        packet[5] = static_cast<unsigned char>(identifier_ & 0xff);
        packet[6] = static_cast<unsigned char>(echo.sequence >> 8);
        packet[7] = static_cast<unsigned char>(echo.sequence & 0xff);
        put64(packet + kHeader, cookie);
        put64(packet + kHeader + 8, echo.token);
        // The datagram socket fills in the checksum itself; the raw one needs it.
        const std::uint16_t sum = checksum(packet, sizeof packet);
        packet[2] = static_cast<unsigned char>(sum >> 8);
        packet[3] = static_cast<unsigned char>(sum & 0xff);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(echo.address);
        // One call per echo, so each is stamped when it goes rather than
        // where it stood in a batch (a batch of 64 took a third of a
        // millisecond, and its last echo's round trip with it).
        for (int attempt = 0;; ++attempt) {
            echo.sent_ns = monotonic_ns();
            if (::sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
                outcomes[i] = Send::sent;
                break;
            }
            const int error = errno;
            if (error == EINTR)
                continue;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                outcomes[i] = Send::full;
                return i + 1;
            }
            if (error == ENOBUFS) {
                outcomes[i] = Send::later;
                break;
            }
            // An error the kernel kept for the socket (an ICMP error a raw
            // socket was told of) comes back once, on whatever is sent next:
            // only one that comes again belongs to this echo.
            if (attempt < 2)
                continue;
            outcomes[i] = Send::failed;
            break;
        }
    }
    return count;
}

void IcmpSocket::read_replies(std::vector<IcmpReply>& replies)
{
    unsigned char buffers[kBatch][1500];
    alignas(cmsghdr) unsigned char controls[kBatch][CMSG_SPACE(sizeof(timespec))];
    sockaddr_in from[kBatch];
    iovec iov[kBatch];
    mmsghdr messages[kBatch];
    for (;;) {
        for (std::size_t i = 0; i < kBatch; ++i) {
            iov[i] = iovec{buffers[i], sizeof buffers[i]};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &from[i];
            messages[i].msg_hdr.msg_namelen = sizeof from[i];
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i];
            messages[i].msg_hdr.msg_controllen = sizeof controls[i];
        }
        const int r = ::recvmmsg(fd_, messages, unsigned(kBatch), MSG_DONTWAIT, nullptr);
        if (r < 0) {
            if (is_passing(errno))
                continue;
            break;  // nothing (more) waiting
        }
        // The two clocks read together: a stamp's age on the wall clock,
        // taken back from the monotonic one.
        const std::int64_t mono_now = monotonic_ns();
        const std::int64_t wall_now = wall_ns();
        for (int m = 0; m < r; ++m) {
            const unsigned char* icmp = buffers[m];
            std::size_t size = messages[m].msg_len;
            if (kind_ == IcmpSocketKind::raw) {
                // A raw socket hands over the IP header too.
                if (size < 20)
                    continue;
                const std::size_t ihl = std::size_t(buffers[m][0] & 0x0f) * 4;
                if (ihl < 20 || size < ihl)
                    continue;
                icmp += ihl;
                size -= ihl;
            }
            if (size < kHeader + kPayload || icmp[0] != kEchoReply || icmp[1] != 0)
                continue;
            IcmpReply reply;
            reply.source = ntohl(from[m].sin_addr.s_addr);
            reply.identifier = std::uint16_t(icmp[4] << 8 | icmp[5]);
            reply.sequence = std::uint16_t(icmp[6] << 8 | icmp[7]);
            reply.cookie = get64(icmp + kHeader);
            reply.token = get64(icmp + kHeader + 8);
            reply.received_ns = mono_now;
            msghdr& msg = messages[m].msg_hdr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts{};
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    const std::int64_t age = wall_now - (std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
                    reply.received_ns = mono_now - std::max<std::int64_t>(0, age);
                }
            }
            replies.push_back(reply);
        }
        if (std::size_t(r) < kBatch)
            break;
    }
    if (kind_ != IcmpSocketKind::raw)
        return;
    // A raw socket is told of the ICMP errors about any echo of the machine
    // (it asked to hear of its own failed sends): they are of no use here,
    // and left queued they would keep waking the thread.
    unsigned char scrap[256];
    alignas(cmsghdr) unsigned char control[512];
    for (;;) {
        iovec v{scrap, sizeof scrap};
        msghdr msg{};
        msg.msg_iov = &v;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (::recvmsg(fd_, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0 && errno != EINTR)
            return;
    }
}

bool parse_ipv4(const QString& text, std::uint32_t* address)
{
    if (text.size() > 15 || text.contains(QChar(u'\0')))
        return false;
    const QByteArray latin = text.toLatin1();
    in_addr a{};
    if (::inet_pton(AF_INET, latin.constData(), &a) != 1)
        return false;
    *address = ntohl(a.s_addr);
    return true;
}

namespace {
int neighbour_setting(const QByteArray& interface, const char* name, int fallback)
{
    QFile f(QString::fromLatin1("/proc/sys/net/ipv4/neigh/" + interface + '/' + name));
    if (!f.open(QIODevice::ReadOnly))
        return fallback;
    bool ok = false;
    const int value = f.readAll().trimmed().toInt(&ok);
    return ok ? value : fallback;
}
}  // namespace

std::vector<OnLinkNetwork> on_link_networks()
{
    std::vector<OnLinkNetwork> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return out;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !a->ifa_netmask || a->ifa_addr->sa_family != AF_INET)
            continue;
        if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & (IFF_LOOPBACK | IFF_POINTOPOINT | IFF_NOARP)))
            continue;
        OnLinkNetwork n;
        n.own = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        n.mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
        if (n.mask == 0xffffffffu)
            continue;
        n.network = n.own & n.mask;
        // The kernel's defaults: three lookups a second apart.
        const QByteArray name(a->ifa_name);
        const int retrans_ms = neighbour_setting(name, "retrans_time_ms", 1000);
        const int probes = neighbour_setting(name, "mcast_solicit", 3) + neighbour_setting(name, "app_solicit", 0);
        n.resolve_ns = std::int64_t(std::max(1, retrans_ms)) * std::max(1, probes) * 1000000;
        out.push_back(n);
    }
    ::freeifaddrs(list);
    return out;
}

#endif

IcmpAvailability icmp_availability()
{
    IcmpAvailability out;
    const auto socket = IcmpSocket::open(IcmpSocketKind::none, &out.reason);
    if (socket)
        out.kind = socket->kind();
    return out;
}
