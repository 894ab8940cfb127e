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
    // Monotonic clock (ns) when the kernel took it in: the kernel stamps it
    // on the wall clock, and its age at the time of reading is taken back
    // from the monotonic clock (a stamp ahead of the wall clock, as after a
    // step back, counts as taken in just now).
    std::int64_t received_ns = 0;
};

// One echo request to send (address in host byte order).
struct IcmpEcho {
    std::uint32_t address = 0;
    std::uint16_t sequence = 0;
    std::uint64_t token = 0;  // the payload's second 8 bytes
    std::int64_t sent_ns = 0;  // set by send_echoes: monotonic clock just before it went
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

    // The best kind that opens and gets an answer from 127.0.0.1 (datagram
    // first; `only` other than none tries just that one); empty with `why`
    // filled in when none does. `buffer_bytes` other than 0 asks for socket
    // buffers of that size as anyone may (212,992 bytes is what a process
    // without privileges gets on a system with the default limits); 0 asks
    // for as large as the process may have.
    static std::unique_ptr<IcmpSocket> open(IcmpSocketKind only, QString* why, int buffer_bytes = 0);
    // Another socket of the same kind and buffers, with buffers of its own;
    // a raw one only sends (its replies reach this one). Empty when it
    // cannot be opened.
    std::unique_ptr<IcmpSocket> open_sender() const;

    IcmpSocketKind kind() const { return kind_; }
    int fd() const { return fd_; }
    // What the kernel charges to the send buffer at most, in bytes.
    int send_buffer_bytes() const;
    std::uint16_t identifier() const { return identifier_; }

    // What became of one echo request. `full`: the socket's send buffer is
    // full (echoes to addresses whose link-layer address is still being
    // looked up stay charged to it for seconds): this echo and the rest wait
    // until the socket is writable again. `later`: the kernel had no room
    // for this one just now (ENOBUFS: its neighbour table or a device queue
    // is full); the rest were tried. `failed`: the kernel refused it (no
    // route, a firewall), so it goes unanswered.
    enum class Send { sent, full, later, failed };
    // Sends the echoes in order, one system call each, every echo stamped
    // just before it goes. Stops after the first that finds the buffer full;
    // returns how many got an outcome.
    std::size_t send_echoes(IcmpEcho* echoes, std::size_t count, std::uint64_t cookie, Send* outcomes);
    // Appends every echo reply waiting to `replies`. Anything that is not an
    // echo reply of the right size is skipped; errors the kernel queued for
    // the socket are read and dropped.
    void read_replies(std::vector<IcmpReply>& replies);

private:
    IcmpSocket(int fd, IcmpSocketKind kind, std::uint16_t identifier, int buffer_bytes);
    bool _answers_loopback(QString* why);
    int fd_;
    IcmpSocketKind kind_;
    std::uint16_t identifier_;
    int buffer_bytes_;
};

// Tries the sockets the way the prober would and closes them again.
IcmpAvailability icmp_availability();

// Monotonic clock in nanoseconds: the schedule, the verdict and round trips.
std::int64_t monotonic_ns();
// Wall clock in nanoseconds: the clock the kernel stamps replies with.
std::int64_t wall_ns();

// An IPv4 address text in dotted form ("127.0.0.1"), host byte order; false
// for anything else (names are resolved elsewhere).
bool parse_ipv4(const QString& text, std::uint32_t* address);

// A network reached without a router: the IPv4 network of an interface that
// is up and looks up its neighbours' link-layer addresses (not loopback,
// point-to-point or NOARP), with how long the kernel tries to look one up
// there before it gives up and drops what waited for it.
struct OnLinkNetwork {
    std::uint32_t network = 0;
    std::uint32_t mask = 0;
    std::uint32_t own = 0;  // the interface's own address
    std::int64_t resolve_ns = 0;
};
std::vector<OnLinkNetwork> on_link_networks();
