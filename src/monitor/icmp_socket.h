#pragma once

#include <QString>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <vector>

// The kinds of ICMP socket the built-in prober can send its echoes through,
// best first: the kernel's unprivileged ping socket, then a raw socket.
enum class IcmpSocketKind { none, datagram, raw };

// One ICMP echo reply as read from the socket (addresses and numbers in host
// byte order).
struct IcmpReply {
    std::uint32_t source = 0;
    std::uint16_t identifier = 0;
    std::uint16_t sequence = 0;
    std::uint64_t cookie = 0;  // the first 8 payload bytes
    std::uint64_t token = 0;   // the next 8
    std::int64_t received_ns = 0;  // wall clock (ns) when the kernel took it in
};

// One echo request to send (address in host byte order).
struct IcmpEcho {
    std::uint32_t address = 0;
    std::uint16_t sequence = 0;
    std::uint64_t token = 0;  // the payload's second 8 bytes
};

// What opening an ICMP socket came to: the kind that opened, else why
// neither did (in Russian, for the settings dialog).
struct IcmpAvailability {
    IcmpSocketKind kind = IcmpSocketKind::none;
    QString reason;
};

// A non-blocking ICMP echo socket. With a datagram socket the kernel puts
// its own identifier (the socket's "port") into every request and hands the
// socket only the replies carrying it; a raw socket sees every echo reply of
// the machine, so the reader must match identifier, sequence and payload.
class IcmpSocket {
public:
    ~IcmpSocket();
    IcmpSocket(const IcmpSocket&) = delete;
    IcmpSocket& operator=(const IcmpSocket&) = delete;

    // The best kind that opens (datagram first; `only` other than none
    // tries just that one); empty with `why` filled in when none does.
    static std::unique_ptr<IcmpSocket> open(IcmpSocketKind only, QString* why);

    IcmpSocketKind kind() const { return kind_; }
    int fd() const { return fd_; }
    std::uint16_t identifier() const { return identifier_; }

    // What became of one echo request. `busy`: the socket's send buffer is
    // full (echoes to addresses whose link-layer address is still being
    // looked up stay charged to it for seconds), so it may go a little later;
    // `failed`: the kernel refused it (no route), so it goes unanswered.
    enum class Send { sent, busy, failed };
    // Sends the echoes in order, as many per system call as the kernel takes.
    // `outcomes` gets one entry per echo up to and including the first that
    // found the buffer full; returns how many were handled (sent or refused)
    // before that one, `count` when none did.
    std::size_t send_echoes(const IcmpEcho* echoes, std::size_t count, std::uint64_t cookie, Send* outcomes);
    // Appends every echo reply waiting to `replies`. Anything that is not an
    // echo reply of the right size is skipped.
    void read_replies(std::vector<IcmpReply>& replies);

private:
    IcmpSocket(int fd, IcmpSocketKind kind, std::uint16_t identifier);
    int fd_;
    IcmpSocketKind kind_;
    std::uint16_t identifier_;
};

// Tries the sockets the way the prober would and closes them again.
IcmpAvailability icmp_availability();

// Monotonic clock in nanoseconds, for the schedule.
std::int64_t monotonic_ns();
// Wall clock in nanoseconds: the clock the kernel stamps replies with, so
// round trips are measured on it.
std::int64_t wall_ns();

// An IPv4 address text in dotted form ("127.0.0.1"), host byte order; false
// for anything else (names are resolved elsewhere).
bool parse_ipv4(const QString& text, std::uint32_t* address);
