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
// A full send buffer is tried again this soon, for at most this long after
// the echo was due; then the echo counts as unanswered.
constexpr std::int64_t kBusyRetryNs = 2000000;
constexpr std::int64_t kBusyGiveUpNs = 500000000;

// Results are handed to the GUI thread at most this often, so a large map's
// checks do not wake it for every few of them.
constexpr std::int64_t kDeliveryNs = 20000000;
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

IcmpProber::IcmpProber(std::unique_ptr<IcmpSocket> socket, QObject* parent)
    : QObject(parent), kind_(socket ? socket->kind() : IcmpSocketKind::none),
      identifier_(socket ? socket->identifier() : 0), shared_(std::make_shared<Shared>()), socket_(std::move(socket))
{
#ifndef Q_OS_WIN
    shared_->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#endif
    if (socket_ && shared_->wake_fd >= 0)
        thread_ = std::thread([this] { _run(); });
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

void IcmpProber::start_check(quint64 node_id, const QString& ip, int retries)
{
    IcmpRequest request{node_id, 0, retries, false};
    if (parse_ipv4(ip, &request.address)) {
        if (batch_depth_ > 0)
            held_.push_back(request);
        else
            shared_->push(request);
        return;
    }
    // A name (or any other text) goes through the resolver, off this thread.
    std::shared_ptr<Shared> shared = shared_;
    QThreadPool::globalInstance()->start([shared, request, ip]() mutable {
        try {
            const std::optional<QString> resolved = resolve_ipv4(ip);
            request.dns_error = !resolved || !parse_ipv4(*resolved, &request.address);
        } catch (...) {
            request.dns_error = true;
        }
        shared->push(request);
    });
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
    IcmpSocket& socket = *socket_;
    const std::uint64_t cookie = (std::uint64_t(std::random_device{}()) << 32) ^ std::random_device{}();

    struct Check {
        quint64 node_id = 0;
        std::uint32_t address = 0;
        int retries = 0;
        int sent = 0;
        int settled = 0;
        int successes = 0;
        std::int64_t due_at = 0;  // of the next echo
        std::vector<double> rtts_ms;
    };
    std::vector<Check> checks;
    std::vector<std::uint32_t> free_checks;

    // Echoes under way, by sequence number: at the pace allowed, a number is
    // reused long after its echo's second of waiting is over.
    struct Echo {
        std::uint32_t check = UINT32_MAX;  // none
        std::uint32_t address = 0;
        std::uint64_t token = 0;
        std::int64_t sent_wall = 0;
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
        settle(index, false, 0);
    };

    std::int64_t next_delivery_at = 0;
    double tokens = kBurst;
    std::int64_t tokens_at = monotonic_ns();

    std::vector<IcmpRequest> requests;
    std::vector<std::vector<IcmpRequest>> batches;
    std::vector<IcmpReply> replies;
    std::vector<Due> batch;
    std::vector<IcmpEcho> outgoing;
    std::vector<IcmpSocket::Send> outcomes;
    pollfd fds[2] = {{socket.fd(), POLLIN, 0}, {shared_->wake_fd, POLLIN, 0}};

    auto take_replies = [&] {
        replies.clear();
        socket.read_replies(replies);
        for (const IcmpReply& reply : replies) {
            if (reply.identifier != socket.identifier() || reply.cookie != cookie)
                continue;
            Echo& e = echoes[reply.sequence];
            if (e.check == UINT32_MAX || e.token != reply.token || e.address != reply.source)
                continue;  // late, duplicate or someone else's
            const std::int64_t rtt = std::max<std::int64_t>(0, reply.received_ns - e.sent_wall);
            if (rtt > kReplyWaitNs)
                continue;  // its deadline settles it
            const std::uint32_t index = e.check;
            e.check = UINT32_MAX;
            settle(index, true, double(rtt) / 1e6);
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

        tokens = std::min<double>(kBurst, tokens + double(now - tokens_at) * kPacketsPerSecond / double(kSecondNs));
        tokens_at = now;
        // Everything due now or soon goes out in one batch.
        batch.clear();
        while (!sends.empty() && sends.top().first <= now + kCoalesceNs && tokens >= 1) {
            batch.push_back(sends.top());
            sends.pop();
            tokens -= 1;
        }
        outgoing.resize(batch.size());
        outcomes.resize(batch.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const std::uint16_t sequence = std::uint16_t(next_sequence + i);
            if (echoes[sequence].check != UINT32_MAX)
                expire(sequence);  // only at a pace far beyond ours
            outgoing[i] = IcmpEcho{checks[batch[i].second].address, sequence, next_token + i};
        }
        const std::int64_t sent_wall = wall_ns();
        const std::size_t handled = batch.empty() ? 0 : socket.send_echoes(outgoing.data(), batch.size(), cookie,
                                                                           outcomes.data());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const std::uint32_t index = batch[i].second;
            Check& c = checks[index];
            if (i > handled) {
                sends.push(batch[i]);  // behind a full buffer: as it was
                tokens += 1;
                continue;
            }
            if (i == handled && now - c.due_at < kBusyGiveUpNs) {
                sends.push({now + kBusyRetryNs, index});
                tokens += 1;
                continue;
            }
            const std::uint16_t sequence = outgoing[i].sequence;
            ++next_sequence;
            Echo& e = echoes[sequence];
            e.token = outgoing[i].token;
            ++next_token;
            e.address = c.address;
            e.sent_wall = sent_wall;
            ++c.sent;
            // Scheduled before the echo settles, as settling may end the check.
            if (c.sent < c.retries) {
                c.due_at = now + kEchoSpacingNs;
                sends.push({c.due_at, index});
            }
            if (outcomes[i] == IcmpSocket::Send::sent) {
                e.check = index;
                deadlines.push_back({now + kReplyWaitNs, sequence, e.token});
            } else {
                settle(index, false, 0);
            }
        }

        // Near hosts (the loopback above all) have answered by now: no need
        // to sleep first.
        if (handled > 0)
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
                QMetaObject::invokeMethod(this, &IcmpProber::_deliver, Qt::QueuedConnection);
                next_delivery_at = monotonic_ns() + kDeliveryNs;
            }
        }

        // Sleep until the next send or deadline, or until something arrives.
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
            const std::int64_t wait = std::max<std::int64_t>(0, wake_at - monotonic_ns());
            timeout.tv_sec = time_t(wait / kSecondNs);
            timeout.tv_nsec = long(wait % kSecondNs);
            timeout_ptr = &timeout;
        }
        fds[0].revents = fds[1].revents = 0;
        const int ready = ::ppoll(fds, 2, timeout_ptr, nullptr);
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(shared_->wake_fd, &count, sizeof count);
        }
    }
}
#endif
