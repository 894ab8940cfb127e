#pragma once

#include "monitor/icmp_socket.h"

#include <QObject>
#include <QString>
#include <memory>
#include <thread>
#include <vector>

// The outcome of one check by the built-in prober: like a ping probe's
// result, plus the round-trip time of every answered echo.
struct IcmpCheckResult {
    quint64 node_id = 0;
    int successes = 0;
    int total = 0;
    bool dns_error = false;
    std::vector<double> rtts_ms;
};

struct IcmpRequest;

// Checks any number of nodes at once from one ICMP socket and one thread of
// its own. A check is `retries` echo requests 1 s apart; an echo answered
// within 1 s of going out counts as a success. A host name is resolved on
// the application-wide pool first; one that does not resolve gives the DNS
// result without anything sent. Sends are paced so thousands of checks
// starting together do not overrun the local queues. An echo the kernel
// has no room for yet waits (its second starts when it goes); echoes to
// on-link addresses that have not answered lately, which the kernel holds
// for seconds while it looks for their link-layer address, go through
// sockets of their own, for a bounded number of addresses at a time. Results
// come back on the thread the prober lives on (the GUI thread), one per
// check.
class IcmpProber : public QObject {
    Q_OBJECT
public:
    // Takes over an opened socket.
    explicit IcmpProber(std::unique_ptr<IcmpSocket> socket, QObject* parent = nullptr);
    // Stops the thread; checks under way are dropped unreported.
    ~IcmpProber() override;

    // False when its thread could not be started: every check then ends at
    // once without an answer.
    bool running() const { return thread_.joinable(); }

    void start_check(quint64 node_id, const QString& ip, int retries);

    // Checks started while one is open reach the prober's thread together
    // when it closes (one hand-over for a whole tick's worth).
    class Batch {
    public:
        explicit Batch(IcmpProber* prober);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        IcmpProber* prober_;
    };

    IcmpSocketKind kind() const { return kind_; }
    std::uint16_t identifier() const { return identifier_; }

    // Echo requests sent a second at most, and how many may go in one burst.
    static constexpr int kPacketsPerSecond = 20000;
    static constexpr int kBurst = 64;
    // On-link addresses that have not answered lately with echoes under way
    // at most: each holds an entry of the kernel's neighbour table (1,024
    // for the whole machine by default) while it is looked up.
    static constexpr int kUnresolvedLimit = 256;
    void set_unresolved_limit(int limit);

    // CPU time of the prober's thread so far, in seconds.
    double thread_cpu_seconds() const;

    struct Shared;

Q_SIGNALS:
    void check_finished(const IcmpCheckResult& result);

private:
    // Called through Qt's event queue by name: the call object is then made
    // and freed inside Qt, whose queue hands it over with locks a race
    // detector cannot see (a member-pointer call would build it here, on
    // the prober's thread, and have the GUI thread read and free it).
    Q_INVOKABLE void _deliver();
    void _post_delivery();
    void _run();

    IcmpSocketKind kind_;
    std::uint16_t identifier_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<IcmpSocket> socket_;
    // For on-link addresses not answering lately; none when they cannot be opened.
    std::vector<std::unique_ptr<IcmpSocket>> senders_;
    std::thread thread_;
    int batch_depth_ = 0;
    std::vector<IcmpRequest> held_;
};
