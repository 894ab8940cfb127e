#include "monitor/icmp_socket.h"

#include <QStringList>
#include <QtGlobal>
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
IcmpSocket::Send IcmpSocket::send_echo(std::uint32_t, std::uint16_t, std::uint64_t, std::uint64_t)
{
    return Send::failed;
}
bool IcmpSocket::read_reply(IcmpReply*)
{
    return false;
}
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

IcmpSocket::Send IcmpSocket::send_echo(std::uint32_t address, std::uint16_t sequence, std::uint64_t cookie,
                                       std::uint64_t token)
{
    unsigned char packet[kHeader + kPayload] = {};
    packet[0] = kEchoRequest;
    packet[4] = static_cast<unsigned char>(identifier_ >> 8);
    packet[5] = static_cast<unsigned char>(identifier_ & 0xff);
    packet[6] = static_cast<unsigned char>(sequence >> 8);
    packet[7] = static_cast<unsigned char>(sequence & 0xff);
    put64(packet + kHeader, cookie);
    put64(packet + kHeader + 8, token);
    // The datagram socket fills in the checksum itself; the raw one needs it.
    const std::uint16_t sum = checksum(packet, sizeof packet);
    packet[2] = static_cast<unsigned char>(sum >> 8);
    packet[3] = static_cast<unsigned char>(sum & 0xff);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(address);
    for (;;) {
        const ssize_t n = ::sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        if (n == ssize_t(sizeof packet))
            return Send::sent;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS))
            return Send::busy;
        return Send::failed;
    }
}

bool IcmpSocket::read_reply(IcmpReply* reply)
{
    for (;;) {
        unsigned char buffer[1500];
        alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
        sockaddr_in from{};
        iovec iov{buffer, sizeof buffer};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &msg, 0);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return false;
            // A pending socket error (reported once) or an interruption:
            // replies may still wait behind it.
            if (errno == EINTR || errno == EHOSTUNREACH || errno == ENETUNREACH || errno == ECONNREFUSED ||
                errno == EMSGSIZE || errno == EPROTO || errno == ETIMEDOUT)
                continue;
            return false;
        }
        const unsigned char* icmp = buffer;
        std::size_t size = std::size_t(n);
        if (kind_ == IcmpSocketKind::raw) {
            // A raw socket hands over the IP header too.
            if (size < 20)
                continue;
            const std::size_t ihl = std::size_t(buffer[0] & 0x0f) * 4;
            if (ihl < 20 || size < ihl)
                continue;
            icmp += ihl;
            size -= ihl;
        }
        if (size < kHeader + kPayload || icmp[0] != kEchoReply || icmp[1] != 0)
            continue;
        reply->source = ntohl(from.sin_addr.s_addr);
        reply->identifier = std::uint16_t(icmp[4] << 8 | icmp[5]);
        reply->sequence = std::uint16_t(icmp[6] << 8 | icmp[7]);
        reply->cookie = get64(icmp + kHeader);
        reply->token = get64(icmp + kHeader + 8);
        reply->received_ns = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                reply->received_ns = std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
            }
        }
        if (reply->received_ns == 0)
            reply->received_ns = wall_ns();
        return true;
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
