#include "monitor/icmp_prober.h"

#include "common/ipv4.h"

#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <queue>
#include <random>
#include <system_error>
#include <unordered_map>

#ifndef Q_OS_WIN
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif

namespace {
constexpr std::int64_t kSecondNs = 1000000000;
constexpr std::int64_t kEchoSpacingNs = kSecondNs;
constexpr std::int64_t kReplyWaitNs = kSecondNs;
// Sends and time-outs due within this much are handled in one wake-up (the
// echoes in one batch), which keeps the thread from waking for every single
// echo of a large map.
constexpr std::int64_t kCoalesceNs = 20000000;
// An echo the kernel had no room for (a full neighbour table or device
// queue) is tried again after this, twice as long each time up to the
// most; it is never given up.
constexpr std::int64_t kRetryFirstNs = 5000000;
constexpr std::int64_t kRetryMostNs = 320000000;
// An on-link address whose last echo was answered within this has its
// link-layer address known to the kernel (which keeps a used entry for
// about a minute), so its echoes leave at once.
constexpr std::int64_t kAnsweredLatelyNs = 60 * kSecondNs;
// An address's look-up is taken to hold its table entry, and the echoes
// waiting for it, this much past the kernel's own time (its timers).
constexpr std::int64_t kResolveMarginNs = 250000000;
// The interfaces' networks are read again this often.
constexpr std::int64_t kNetworksNs = 10 * kSecondNs;

// Results are handed to the GUI thread at most this often, so a large map's
// checks do not wake it for every few of them.
constexpr std::int64_t kDeliveryNs = 20000000;

// A reply to an echo sent to 0.0.0.0 ("this host") comes from 127.0.0.1, as
// the kernel sends such an echo to loopback.
std::uint32_t expected_source(std::uint32_t address)
{
    return address ? address : 0x7f000001u;
}
}  // namespace

// A check waiting in line for the prober's thread.
struct IcmpRequest {
    quint64 node_id = 0;
    std::uint32_t address = 0;
    int retries = 0;
    bool dns_error = false;
};

// What the GUI thread, the resolver tasks and the prober's thread share.
struct IcmpProber::Shared {
    std::mutex mutex;
    std::vector<IcmpRequest> incoming;
    std::vector<std::vector<IcmpRequest>> batches;  // handed over whole, copied out by the thread
    std::vector<std::vector<IcmpRequest>> spares;   // copied-out batches, emptied, their room kept
    std::vector<IcmpCheckResult> results;
    bool delivery_posted = false;
    bool stopping = false;
    int wake_fd = -1;
    std::atomic<clockid_t> thread_clock{0};
    std::atomic<bool> thread_clock_set{false};
    std::atomic<int> unresolved_limit{IcmpProber::kUnresolvedLimit};

    ~Shared()
    {
#ifndef Q_OS_WIN
        if (wake_fd >= 0)
            ::close(wake_fd);
#endif
    }

    void wake() const
    {
#ifndef Q_OS_WIN
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd, &one, sizeof one);
#endif
    }

    // The thread takes the whole line at once, so only the first request
    // after that needs to wake it.
    void push(const IcmpRequest& request)
    {
        bool first = false;
        {
            std::lock_guard lock(mutex);
            first = incoming.empty() && batches.empty();
            incoming.push_back(request);
        }
        if (first)
            wake();
    }
    // Takes a batch whole; `held` is left empty, with the room of a batch
    // the thread has copied out before. The thread copies it out into its
    // own line: the hand-over on the GUI thread costs neither a copy of
    // thousands of requests nor fresh pages (growing a buffer anew each tick
    // faulted in pages for a tenth of a millisecond and more).
    void push(std::vector<IcmpRequest>& held)
    {
        if (held.empty())
            return;
        bool first = false;
        {
            std::lock_guard lock(mutex);
            first = incoming.empty() && batches.empty();
            batches.push_back(std::move(held));
            if (!spares.empty()) {
                held.swap(spares.back());
                spares.pop_back();
            }
        }
        held.clear();
        if (first)
            wake();
    }
};

namespace {
// A name resolved on the application-wide pool, then handed to the
// prober's thread (or dropped with the prober's line if it is gone).
class Resolve : public QRunnable {
public:
    Resolve(std::shared_ptr<IcmpProber::Shared> shared, const IcmpRequest& request, const QString& name)
        : shared_(std::move(shared)), request_(request), name_(name)
    {
        handed_over_.store(true, std::memory_order_release);
    }

    void run() override
    {
        handed_over_.load(std::memory_order_acquire);
        try {
            const std::optional<QString> resolved = resolve_ipv4(name_);
            request_.dns_error = !resolved || !parse_ipv4(*resolved, &request_.address);
        } catch (...) {
            request_.dns_error = true;
        }
        shared_->push(request_);
    }

private:
    std::shared_ptr<IcmpProber::Shared> shared_;
    IcmpRequest request_;
    QString name_;
    // Qt's pool hands a task to its thread through locks ThreadSanitizer
    // cannot see: this pair shows it that the task was complete first.
    std::atomic<bool> handed_over_{false};
};
}  // namespace

IcmpProber::IcmpProber(std::unique_ptr<IcmpSocket> socket, QObject* parent)
    : QObject(parent), kind_(socket ? socket->kind() : IcmpSocketKind::none),
      identifier_(socket ? socket->identifier() : 0), shared_(std::make_shared<Shared>()), socket_(std::move(socket))
{
#ifndef Q_OS_WIN
    shared_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#endif
    // Enough send buffer for three echoes (about 0.8 KiB each, counted as
    // 1 KiB) to each address the kernel may be looking up for us: one
    // socket where the buffers may be large, two for an ordinary user on a
    // system with the default limits.
    std::int64_t room = 0;
    while (socket_ && senders_.size() < 4 && room < std::int64_t(kUnresolvedLimit) * 3 * 1024) {
        auto sender = socket_->open_sender();
        if (!sender)
            break;
        room += std::max(1, sender->send_buffer_bytes());
        senders_.push_back(std::move(sender));
    }
    if (socket_ && shared_->wake_fd >= 0) {
        try {
            thread_ = std::thread([this] { _run(); });
        } catch (const std::system_error&) {
            // Left without a thread: checks end at once (start_check).
        }
    }
}

IcmpProber::~IcmpProber()
{
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->wake();
    if (thread_.joinable())
        thread_.join();
}

double IcmpProber::thread_cpu_seconds() const
{
#ifndef Q_OS_WIN
    if (!shared_->thread_clock_set.load())
        return 0;
    timespec ts{};
    if (clock_gettime(shared_->thread_clock.load(), &ts) != 0)
        return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
#else
    return 0;
#endif
}

void IcmpProber::set_unresolved_limit(int limit)
{
    shared_->unresolved_limit.store(std::max(1, limit), std::memory_order_relaxed);
}

void IcmpProber::start_check(quint64 node_id, const QString& ip, int retries)
{
    if (!running()) {
        // Nothing would ever take the check up: it ends unanswered, later
        // on this thread like any result.
        bool post = false;
        {
            std::lock_guard lock(shared_->mutex);
            shared_->results.push_back(IcmpCheckResult{node_id, 0, retries, false, {}});
            post = !shared_->delivery_posted;
            shared_->delivery_posted = true;
        }
        if (post)
            _post_delivery();
        return;
    }
    IcmpRequest request{node_id, 0, retries, false};
    if (parse_ipv4(ip, &request.address)) {
        if (batch_depth_ > 0)
            held_.push_back(request);
        else
            shared_->push(request);
        return;
    }
    // A name (or any other text) goes through the resolver, off this thread.
    QThreadPool::globalInstance()->start(new Resolve(shared_, request, ip));
}

IcmpProber::Batch::Batch(IcmpProber* prober) : prober_(prober)
{
    if (prober_)
        ++prober_->batch_depth_;
}

IcmpProber::Batch::~Batch()
{
    if (!prober_ || --prober_->batch_depth_ > 0)
        return;
    prober_->shared_->push(prober_->held_);
}

void IcmpProber::_post_delivery()
{
    QMetaObject::invokeMethod(this, "_deliver", Qt::QueuedConnection);
}

void IcmpProber::_deliver()
{
    std::vector<IcmpCheckResult> results;
    {
        std::lock_guard lock(shared_->mutex);
        results.swap(shared_->results);
        shared_->delivery_posted = false;
    }
    // A receiver may delete this prober (a profile or method switch): stop then.
    QPointer<IcmpProber> self(this);
    for (const IcmpCheckResult& result : results) {
        Q_EMIT check_finished(result);
        if (!self)
            return;
    }
}

#ifdef Q_OS_WIN
void IcmpProber::_run() {}
#else

void IcmpProber::_run()
{
    {
        clockid_t id{};
        if (pthread_getcpuclockid(pthread_self(), &id) == 0) {
            shared_->thread_clock.store(id);
            shared_->thread_clock_set.store(true);
        }
    }
    const std::uint64_t cookie = (std::uint64_t(std::random_device{}()) << 32) ^ std::random_device{}();

    struct Check {
        quint64 node_id = 0;
        std::uint32_t address = 0;
        int retries = 0;
        int sent = 0;
        int settled = 0;
        int successes = 0;
        std::int64_t due_at = 0;    // of the next echo
        std::int64_t retry_ns = 0;  // the wait before the kernel is asked again for room
        std::vector<double> rtts_ms;
    };
    std::vector<Check> checks;
    std::vector<std::uint32_t> free_checks;

    // Echoes under way, by sequence number: at the pace allowed, a number is
    // reused long after its echo's second of waiting is over.
    struct Echo {
        std::uint32_t check = UINT32_MAX;  // none
        std::uint32_t address = 0;         // the reply's source
        std::uint64_t token = 0;
        std::int64_t sent_ns = 0;
    };
    std::vector<Echo> echoes(65536);
    std::uint16_t next_sequence = std::uint16_t(std::random_device{}());
    std::uint64_t next_token = 1;

    struct Deadline {
        std::int64_t at;
        std::uint16_t sequence;
        std::uint64_t token;
    };
    std::deque<Deadline> deadlines;  // in send order, so in time order

    using Due = std::pair<std::int64_t, std::uint32_t>;  // when, check
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> sends;

    // Two ways out. Echoes to an on-link address that has not answered
    // lately wait in the kernel while it looks for the address's link-layer
    // address (3 s for one that never answers), charged to their socket's
    // send buffer and each holding an entry of the neighbour table: they go
    // through sockets of their own, so they can fill only their buffers,
    // and for a bounded number of addresses at a time. Everything else goes
    // through the first socket. An echo whose sockets are full waits for one
    // to become writable, one without a free place for its address until
    // one frees.
    enum { kPrompt = 0, kUnresolved = 1 };
    std::vector<IcmpSocket*> outlets{socket_.get()};  // the first socket, then the senders
    for (const auto& sender : senders_)
        outlets.push_back(sender.get());
    std::vector<char> full(outlets.size(), 0);
    std::size_t next_sender = 0;
    const bool own_way = outlets.size() > 1;
    // The socket an echo of the lane goes through now, in turn among the
    // senders; -1 when every one it may use is full.
    const auto pick_outlet = [&](int lane) -> int {
        if (lane == kPrompt || !own_way)
            return full[0] ? -1 : 0;
        for (std::size_t k = 0; k < senders_.size(); ++k) {
            const std::size_t o = 1 + (next_sender + k) % senders_.size();
            if (!full[o]) {
                next_sender = (next_sender + k + 1) % senders_.size();
                return int(o);
            }
        }
        return -1;
    };
    const auto lane_open = [&](int lane) {
        if (lane == kPrompt || !own_way)
            return !full[0];
        return std::any_of(full.begin() + 1, full.end(), [](char f) { return !f; });
    };
    std::deque<std::uint32_t> held[2];  // checks whose echo is due, by lane

    // On-link addresses: when each last answered (0: its last echo did not)
    // and until when a look-up of it holds a place (0: none).
    struct Address {
        std::int64_t answered_at = 0;
        std::int64_t resolving_until = 0;
    };
    std::unordered_map<std::uint32_t, Address> addresses;
    using Release = std::pair<std::int64_t, std::uint32_t>;  // when, address
    std::priority_queue<Release, std::vector<Release>, std::greater<Release>> releases;
    int resolving = 0;  // places held
    std::vector<OnLinkNetwork> networks;
    std::int64_t networks_at = 0;
    bool networks_read = false;
    const auto on_link = [&](std::uint32_t address) -> const OnLinkNetwork* {
        for (const OnLinkNetwork& n : networks)
            if ((address & n.mask) == n.network && address != n.own && address != n.network &&
                address != (n.network | ~n.mask))
                return &n;
        return nullptr;
    };
    const auto free_place = [&](std::uint32_t address, std::int64_t until) {
        const auto it = addresses.find(address);
        if (it == addresses.end() || it->second.resolving_until == 0 ||
            (until != 0 && it->second.resolving_until != until))
            return;
        it->second.resolving_until = 0;
        --resolving;
        if (it->second.answered_at == 0)
            addresses.erase(it);
    };

    std::vector<IcmpCheckResult> finished;

    auto settle = [&](std::uint32_t index, bool answered, double rtt_ms) {
        Check& c = checks[index];
        ++c.settled;
        if (answered) {
            ++c.successes;
            c.rtts_ms.push_back(rtt_ms);
        }
        if (c.settled < c.retries)
            return;
        finished.push_back(IcmpCheckResult{c.node_id, c.successes, c.retries, false, std::move(c.rtts_ms)});
        c = Check{};
        free_checks.push_back(index);
    };

    auto expire = [&](std::uint16_t sequence) {
        Echo& e = echoes[sequence];
        const std::uint32_t index = e.check;
        e.check = UINT32_MAX;
        if (const auto it = addresses.find(e.address); it != addresses.end()) {
            it->second.answered_at = 0;
            if (it->second.resolving_until == 0)
                addresses.erase(it);
        }
        settle(index, false, 0);
    };

    std::int64_t next_delivery_at = 0;
    double tokens = kBurst;
    std::int64_t tokens_at = monotonic_ns();

    std::vector<IcmpRequest> requests;
    std::vector<std::vector<IcmpRequest>> batches;
    std::vector<IcmpReply> replies;
    struct Going {
        std::uint32_t check;
        int lane;
        std::int64_t place;  // the place its address took for it, else 0
    };
    std::vector<std::vector<Going>> going(outlets.size());  // by socket
    std::vector<IcmpEcho> outgoing;
    std::vector<IcmpSocket::Send> outcomes;
    // The wake-up first, then the sockets.
    std::vector<pollfd> fds{{shared_->wake_fd, POLLIN, 0}};
    for (IcmpSocket* outlet : outlets)
        fds.push_back({outlet->fd(), POLLIN, 0});

    auto take_replies = [&] {
        for (IcmpSocket* outlet : outlets) {
            IcmpSocket& socket = *outlet;
            replies.clear();
            socket.read_replies(replies);
            for (const IcmpReply& reply : replies) {
                if (reply.identifier != socket.identifier() || reply.cookie != cookie)
                    continue;
                Echo& e = echoes[reply.sequence];
                if (e.check == UINT32_MAX || e.token != reply.token || e.address != reply.source)
                    continue;  // late, duplicate or someone else's
                const std::int64_t rtt = std::max<std::int64_t>(0, reply.received_ns - e.sent_ns);
                if (rtt > kReplyWaitNs)
                    continue;  // its deadline settles it
                const std::uint32_t index = e.check;
                e.check = UINT32_MAX;
                if (on_link(e.address)) {
                    addresses[e.address].answered_at = std::max<std::int64_t>(1, reply.received_ns);
                    free_place(e.address, 0);
                }
                settle(index, true, double(rtt) / 1e6);
            }
        }
    };

    for (;;) {
        {
            std::lock_guard lock(shared_->mutex);
            if (shared_->stopping)
                return;
            requests.swap(shared_->incoming);
            batches.swap(shared_->batches);
        }
        if (!batches.empty()) {
            for (std::vector<IcmpRequest>& batch : batches) {
                requests.insert(requests.end(), batch.begin(), batch.end());
                batch.clear();
            }
            std::lock_guard lock(shared_->mutex);
            for (std::vector<IcmpRequest>& batch : batches)
                if (shared_->spares.size() < 2)
                    shared_->spares.push_back(std::move(batch));
            batches.clear();
        }
        std::int64_t now = monotonic_ns();
        for (const IcmpRequest& r : requests) {
            if (r.dns_error || r.retries <= 0) {
                finished.push_back(IcmpCheckResult{r.node_id, 0, r.retries, r.dns_error, {}});
                continue;
            }
            std::uint32_t index;
            if (!free_checks.empty()) {
                index = free_checks.back();
                free_checks.pop_back();
            } else {
                index = std::uint32_t(checks.size());
                checks.emplace_back();
            }
            Check& c = checks[index];
            c.node_id = r.node_id;
            c.address = r.address;
            c.retries = r.retries;
            c.due_at = now;
            sends.push({now, index});
        }
        requests.clear();

        // Replies first: one that came in before its deadline counts even if
        // this thread gets to it late.
        take_replies();

        now = monotonic_ns();
        while (!deadlines.empty() && deadlines.front().at <= now) {
            const Deadline d = deadlines.front();
            deadlines.pop_front();
            if (echoes[d.sequence].check != UINT32_MAX && echoes[d.sequence].token == d.token)
                expire(d.sequence);
        }
        while (!releases.empty() && releases.top().first <= now) {
            free_place(releases.top().second, releases.top().first);
            releases.pop();
        }
        if (!networks_read || now - networks_at >= kNetworksNs) {
            networks = on_link_networks();
            networks_at = now;
            networks_read = true;
        }
        const int limit = shared_->unresolved_limit.load(std::memory_order_relaxed);

        // Echoes that waited go back in line (first, as they were due
        // first) once their way is open.
        for (int lane = 0; lane < 2; ++lane) {
            if (held[lane].empty() || !lane_open(lane) || (lane == kUnresolved && resolving >= limit))
                continue;
            // As many as there are free places (a large backlog of silent
            // addresses would otherwise be taken up and put back whole).
            std::size_t n = held[lane].size();
            if (lane == kUnresolved)
                n = std::min(n, std::size_t(limit - resolving));
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint32_t index = held[lane].front();
                held[lane].pop_front();
                sends.push({checks[index].due_at, index});
            }
        }

        tokens = std::min<double>(kBurst, tokens + double(now - tokens_at) * kPacketsPerSecond / double(kSecondNs));
        tokens_at = now;
        // Everything due now or soon goes out in one batch per socket.
        for (std::vector<Going>& batch : going)
            batch.clear();
        while (!sends.empty() && sends.top().first <= now + kCoalesceNs && tokens >= 1) {
            const std::uint32_t index = sends.top().second;
            sends.pop();
            const std::uint32_t address = checks[index].address;
            int lane = kPrompt;
            const OnLinkNetwork* network = on_link(address);
            Address* known = nullptr;
            if (network) {
                Address& a = addresses[address];
                known = &a;
                if (a.answered_at == 0 || now - a.answered_at >= kAnsweredLatelyNs)
                    lane = kUnresolved;
            }
            const int o = pick_outlet(lane);
            if (o < 0) {
                held[lane].push_back(index);
                continue;
            }
            std::int64_t place = 0;
            if (lane == kUnresolved && known->resolving_until <= now) {
                if (resolving >= limit) {
                    held[lane].push_back(index);
                    continue;
                }
                // Its look-up starts with this echo; later ones to it until
                // then wait in the same entry.
                free_place(address, 0);
                place = now + network->resolve_ns + kResolveMarginNs;
                known = &addresses[address];
                known->resolving_until = place;
                ++resolving;
                releases.push({place, address});
            } else if (known && known->answered_at == 0 && known->resolving_until == 0) {
                addresses.erase(address);  // nothing known of it after all
            }
            going[std::size_t(o)].push_back({index, lane, place});
            tokens -= 1;
        }

        bool any_sent = false;
        for (std::size_t o = 0; o < outlets.size(); ++o) {
            std::vector<Going>& batch = going[o];
            if (batch.empty())
                continue;
            outgoing.resize(batch.size());
            outcomes.resize(batch.size());
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const std::uint16_t sequence = next_sequence++;
                if (echoes[sequence].check != UINT32_MAX)
                    expire(sequence);  // only at a pace far beyond ours
                outgoing[i] = IcmpEcho{checks[batch[i].check].address, sequence, next_token++};
            }
            const std::size_t handled = outlets[o]->send_echoes(outgoing.data(), batch.size(), cookie, outcomes.data());
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const std::uint32_t index = batch[i].check;
                Check& c = checks[index];
                const IcmpSocket::Send outcome = i < handled ? outcomes[i] : IcmpSocket::Send::full;
                if (outcome == IcmpSocket::Send::full || outcome == IcmpSocket::Send::later) {
                    // Not sent: it keeps its place in line and its second
                    // starts when it goes.
                    if (batch[i].place)
                        free_place(c.address, batch[i].place);
                    tokens += 1;
                    if (outcome == IcmpSocket::Send::full) {
                        full[o] = 1;
                        held[batch[i].lane].push_back(index);
                    } else {
                        c.retry_ns = std::min(kRetryMostNs, c.retry_ns ? 2 * c.retry_ns : kRetryFirstNs);
                        sends.push({now + c.retry_ns, index});
                    }
                    continue;
                }
                c.retry_ns = 0;
                const std::uint16_t sequence = outgoing[i].sequence;
                Echo& e = echoes[sequence];
                e.token = outgoing[i].token;
                e.address = expected_source(c.address);
                e.sent_ns = outgoing[i].sent_ns;
                ++c.sent;
                // Scheduled before the echo settles, as settling may end the check.
                if (c.sent < c.retries) {
                    c.due_at = e.sent_ns + kEchoSpacingNs;
                    sends.push({c.due_at, index});
                }
                if (outcome == IcmpSocket::Send::sent) {
                    any_sent = true;
                    e.check = index;
                    deadlines.push_back({e.sent_ns + kReplyWaitNs, sequence, e.token});
                } else {
                    if (batch[i].place)
                        free_place(c.address, batch[i].place);
                    settle(index, false, 0);
                }
            }
        }

        // Near hosts (the loopback above all) have answered by now: no need
        // to sleep first.
        if (any_sent)
            take_replies();

        if (!finished.empty() && monotonic_ns() >= next_delivery_at) {
            bool post = false;
            {
                std::lock_guard lock(shared_->mutex);
                if (shared_->results.empty())
                    shared_->results.swap(finished);
                else
                    std::move(finished.begin(), finished.end(), std::back_inserter(shared_->results));
                post = !shared_->delivery_posted;
                shared_->delivery_posted = true;
            }
            finished.clear();
            if (post) {
                _post_delivery();
                next_delivery_at = monotonic_ns() + kDeliveryNs;
            }
        }

        // Sleep until the next send or deadline, until a full socket has
        // room again, or until something arrives.
        now = monotonic_ns();
        std::int64_t wake_at = INT64_MAX;
        if (!sends.empty()) {
            std::int64_t at = sends.top().first;
            // With the bucket empty, wait for half a burst: waking as soon as
            // one echo may go would wake the thread for every single echo of
            // a backlog (a large map's ticks make one every 200 ms).
            if (tokens < 1)
                at = std::max(at, now + std::int64_t((kBurst / 2.0 - tokens) * double(kSecondNs) / kPacketsPerSecond));
            wake_at = std::min(wake_at, at);
        }
        if (!held[kUnresolved].empty() && lane_open(kUnresolved)) {
            // Places freed by this round's answers count at once.
            if (resolving < limit)
                wake_at = now;
            else if (!releases.empty())
                wake_at = std::min(wake_at, releases.top().first);
        }
        if (!finished.empty())
            wake_at = std::min(wake_at, next_delivery_at);
        // Most deadlines belong to echoes answered long ago: only a live one
        // is worth waking for, and it may wait for company a moment.
        while (!deadlines.empty() && (echoes[deadlines.front().sequence].check == UINT32_MAX ||
                                      echoes[deadlines.front().sequence].token != deadlines.front().token))
            deadlines.pop_front();
        if (!deadlines.empty())
            wake_at = std::min(wake_at, deadlines.front().at + kCoalesceNs);
        timespec timeout{};
        timespec* timeout_ptr = nullptr;
        if (wake_at != INT64_MAX) {
            const std::int64_t wait = std::max<std::int64_t>(0, wake_at - now);
            timeout.tv_sec = time_t(wait / kSecondNs);
            timeout.tv_nsec = long(wait % kSecondNs);
            timeout_ptr = &timeout;
        }
        for (std::size_t o = 0; o < outlets.size(); ++o)
            fds[o + 1].events = short(POLLIN | (full[o] ? POLLOUT : 0));
        for (pollfd& fd : fds)
            fd.revents = 0;
        const int ready = ::ppoll(fds.data(), nfds_t(fds.size()), timeout_ptr, nullptr);
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(shared_->wake_fd, &count, sizeof count);
        }
        for (std::size_t o = 0; o < outlets.size(); ++o)
            if (fds[o + 1].revents & POLLOUT)
                full[o] = 0;
    }
}
#endif
