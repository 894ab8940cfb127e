#include "monitor/icmp_socket.h"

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
#include <linux/icmp.h>
#include <netinet/in.h>
#include <netinet/ip.h>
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
IcmpSocket::IcmpSocket(int fd, IcmpSocketKind kind, std::uint16_t identifier)
    : fd_(fd), kind_(kind), identifier_(identifier)
{
}
IcmpSocket::~IcmpSocket() = default;
std::unique_ptr<IcmpSocket> IcmpSocket::open(IcmpSocketKind, QString* why)
{
    if (why)
        *why = QStringLiteral("встроенная проверка в Windows не используется");
    return nullptr;
}
std::size_t IcmpSocket::send_echoes(const IcmpEcho*, std::size_t count, std::uint64_t, Send* outcomes)
{
    for (std::size_t i = 0; i < count; ++i)
        outcomes[i] = Send::failed;
    return count;
}
void IcmpSocket::read_replies(std::vector<IcmpReply>&) {}
bool parse_ipv4(const QString&, std::uint32_t*)
{
    return false;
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

int open_raw(QString* why)
{
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
        *why = QStringLiteral("raw-сокет ICMP недоступен (%1): нет права CAP_NET_RAW").arg(errno_text(errno));
        return -1;
    }
    // Only echo replies reach the socket; the machine's other ICMP traffic
    // (our own requests on loopback among it) is left in the kernel.
    icmp_filter filter{};
    filter.data = ~(1u << ICMP_ECHOREPLY);
    ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    return fd;
}

}  // namespace

IcmpSocket::IcmpSocket(int fd, IcmpSocketKind kind, std::uint16_t identifier)
    : fd_(fd), kind_(kind), identifier_(identifier)
{
}

IcmpSocket::~IcmpSocket()
{
    ::close(fd_);
}

std::unique_ptr<IcmpSocket> IcmpSocket::open(IcmpSocketKind only, QString* why)
{
    QString datagram_why, raw_why;
    int fd = -1;
    IcmpSocketKind kind = IcmpSocketKind::none;
    std::uint16_t identifier = 0;
    if (only != IcmpSocketKind::raw) {
        fd = open_datagram(&datagram_why, &identifier);
        if (fd >= 0)
            kind = IcmpSocketKind::datagram;
    }
    if (fd < 0 && only != IcmpSocketKind::datagram) {
        fd = open_raw(&raw_why);
        if (fd >= 0) {
            kind = IcmpSocketKind::raw;
            // Random, so two programs (or two copies of this one) on raw
            // sockets are unlikely to share one; the payload tells them
            // apart when they do.
            identifier = std::uint16_t(std::random_device{}());
        }
    }
    if (fd < 0) {
        if (why) {
            QStringList parts;
            for (const QString& part : {datagram_why, raw_why})
                if (!part.isEmpty())
                    parts << part;
            *why = parts.join(QStringLiteral("; "));
        }
        return nullptr;
    }
    // Larger than the system's limit where the process may (root), else
    // as large as it allows.
    const int size = kSocketBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    return std::unique_ptr<IcmpSocket>(new IcmpSocket(fd, kind, identifier));
}

namespace {
// Echoes and replies go through the kernel in batches of up to this many:
// on a large map the system calls, not the packets, are the prober's cost.
constexpr std::size_t kBatch = 64;

bool is_busy(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
}

// A pending socket error (reported once) or an interruption: replies may
// still wait behind it.
bool is_passing(int error)
{
    return error == EINTR || error == EHOSTUNREACH || error == ENETUNREACH || error == ECONNREFUSED ||
           error == EMSGSIZE || error == EPROTO || error == ETIMEDOUT;
}
}  // namespace

std::size_t IcmpSocket::send_echoes(const IcmpEcho* echoes, std::size_t count, std::uint64_t cookie,
                                    Send* outcomes)
{
    unsigned char packets[kBatch][kHeader + kPayload];
    sockaddr_in to[kBatch];
    iovec iov[kBatch];
    mmsghdr messages[kBatch];
    std::size_t done = 0;
    while (done < count) {
        const std::size_t n = std::min(kBatch, count - done);
        for (std::size_t i = 0; i < n; ++i) {
            const IcmpEcho& echo = echoes[done + i];
            unsigned char* packet = packets[i];
            std::memset(packet, 0, kHeader + kPayload);
            packet[0] = kEchoRequest;
            packet[4] = static_cast<unsigned char>(identifier_ >> 8);
            packet[5] = static_cast<unsigned char>(identifier_ & 0xff);
            packet[6] = static_cast<unsigned char>(echo.sequence >> 8);
            packet[7] = static_cast<unsigned char>(echo.sequence & 0xff);
            put64(packet + kHeader, cookie);
            put64(packet + kHeader + 8, echo.token);
            // The datagram socket fills in the checksum itself; the raw one needs it.
            const std::uint16_t sum = checksum(packet, kHeader + kPayload);
            packet[2] = static_cast<unsigned char>(sum >> 8);
            packet[3] = static_cast<unsigned char>(sum & 0xff);
            to[i] = sockaddr_in{};
            to[i].sin_family = AF_INET;
            to[i].sin_addr.s_addr = htonl(echo.address);
            iov[i] = iovec{packet, kHeader + kPayload};
            messages[i] = mmsghdr{};
            messages[i].msg_hdr.msg_name = &to[i];
            messages[i].msg_hdr.msg_namelen = sizeof to[i];
            messages[i].msg_hdr.msg_iov = &iov[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        std::size_t sent = 0;
        while (sent < n) {
            const int r = ::sendmmsg(fd_, messages + sent, unsigned(n - sent), 0);
            if (r > 0) {
                for (int i = 0; i < r; ++i)
                    outcomes[done + sent + std::size_t(i)] = Send::sent;
                sent += std::size_t(r);
                continue;
            }
            // The first echo of the rest did not go: only its error is known.
            if (errno == EINTR)
                continue;
            if (is_busy(errno)) {
                outcomes[done + sent] = Send::busy;
                return done + sent;
            }
            outcomes[done + sent] = Send::failed;
            ++sent;
        }
        done += n;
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
            return;  // nothing (more) waiting
        }
        const std::int64_t fallback_ns = wall_ns();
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
            msghdr& msg = messages[m].msg_hdr;
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec ts{};
                    std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                    reply.received_ns = std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                }
            }
            if (reply.received_ns == 0)
                reply.received_ns = fallback_ns;
            replies.push_back(reply);
        }
        if (std::size_t(r) < kBatch)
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

#endif

IcmpAvailability icmp_availability()
{
    IcmpAvailability out;
    const auto socket = IcmpSocket::open(IcmpSocketKind::none, &out.reason);
    if (socket)
        out.kind = socket->kind();
    return out;
}
