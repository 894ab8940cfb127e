#include "monitor/ping_coordinator.h"

#include "app/guarded.h"
#include "monitor/icmp_prober.h"
#include "monitor/ping_worker.h"
#include "workspace/computer_node.h"

#include <QElapsedTimer>
#include <QGraphicsScene>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <limits>
#include <numeric>

namespace {
constexpr double kLagCheckMs = 1000.0;

double wall_clock_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

// Both strings share one buffer: the text cannot have changed, because the
// shared copy keeps the buffer alive and any change to the node's string
// detaches it.
bool same_buffer(const QString& a, const QString& b)
{
    return a.constData() == b.constData() && a.size() == b.size();
}

bool has_surrogates(const QString& text)
{
    return std::any_of(text.cbegin(), text.cend(), [](QChar c) { return c.isSurrogate(); });
}
}  // namespace

std::u32string code_points(const QString& text)
{
    std::u32string out;
    out.reserve(std::size_t(text.size()));
    const char16_t* s = reinterpret_cast<const char16_t*>(text.utf16());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (QChar::isHighSurrogate(c) && i + 1 < n && QChar::isLowSurrogate(s[i + 1])) {
            out.push_back(QChar::surrogateToUcs4(c, s[i + 1]));
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

namespace {
// How long a tick may run, its walk over the map included, before the checks
// still due wait for the next one.
constexpr qint64 kProberTickBudgetNs = 700000;
// Ticks (a fifth of a second each) over which every kept name is looked at
// once while the roster stays the same.
constexpr std::size_t kNameCheckTicks = 5;
}  // namespace

PingCoordinator::PingCoordinator(QGraphicsScene* scene_, int max_threads, QObject* parent)
    : QObject(parent), scene(scene_), timer(new QTimer(this)), pool(QThreadPool::globalInstance()),
      clock(wall_clock_ms)
{
    submit = [this](PingWorker* worker) { pool->start(worker); };
    connect(timer, &QTimer::timeout, this, guarded(this, &PingCoordinator::_process_queue));
    pool->setMaxThreadCount(max_threads);
}

void PingCoordinator::start(int tick_ms)
{
    timer->start(tick_ms);
}

void PingCoordinator::stop()
{
    timer->stop();
}

// The tick runs five times a second over every node of the map, so it does
// not sort them each time: the dispatch order is kept from the last tick and
// rebuilt only when the scene's nodes or a name changed (nodes share one
// stacking level, so among equal names their order changes only with the set
// of nodes). The check and the rebuild take the scene's items in whatever
// order the scene keeps them (Qt's index skips its stacking sort for the
// order -1, which would cost more than the rest; each node's scene entry
// stands for its stacking place), and the check runs only when the node
// roster's revision moved since it last did. Cached pointers are
// dereferenced only after the scene's live items matched them one to one,
// with no node made, destroyed, renamed or moved between scenes since.
void PingCoordinator::_process_queue()
{
    QElapsedTimer spent;
    spent.start();
    // With the roster unchanged the nodes kept are the live ones, and only
    // what was written straight into a node could have changed: a fifth of
    // them are looked at per tick (name and schedule) instead of walking the
    // scene (a cache miss per item on a large map).
    const quint64 revision = ComputerNode::roster_revision();
    bool walked = false;
    if (revision != verified_revision_) {
        walked = true;
        const QList<QGraphicsItem*> items = scene->items(Qt::SortOrder(-1));
        if (!_order_is_current(items))
            _rebuild_order(items);
        verified_revision_ = revision;
        names_checked_to_ = 0;
    } else if (!seen_.empty()) {
        const std::size_t share = (seen_.size() + kNameCheckTicks - 1) / kNameCheckTicks;
        const std::size_t end = std::min(seen_.size(), names_checked_to_ + share);
        bool renamed = false;
        for (std::size_t i = names_checked_to_; i < end && !renamed; ++i) {
            SeenNode& seen = seen_[i];
            _take_schedule(seen);
            if (same_buffer(seen.name, seen.node->name))
                continue;
            renamed = seen.name != seen.node->name;
            seen.name = seen.node->name;  // the same text: share its buffer from now on
        }
        names_checked_to_ = end < seen_.size() ? end : 0;
        if (renamed) {
            walked = true;
            _rebuild_order(scene->items(Qt::SortOrder(-1)));
            names_checked_to_ = 0;
        }
    }

    // Each node's schedule is kept in its entry. What changes it goes
    // through apply_tracking (a new schedule revision: every entry is taken
    // again), or, written straight into a node, is seen by the rolling look
    // above within five ticks. With the prober, a large map is walked by
    // the kept due times and only the nodes due by them are looked at (a
    // node object is a cache miss apiece); a kept time that is too early
    // only costs a look at the node.
    if (ComputerNode::schedule_revision() != verified_schedule_) {
        verified_schedule_ = ComputerNode::schedule_revision();
        for (SeenNode& seen : seen_)
            _take_schedule(seen);
    }

    const double now = clock();
    // The lag check walks every entry: not in the same tick as the scene.
    if (!lag_checked_ || (!walked && (now - last_lag_check_ >= kLagCheckMs || now < last_lag_check_)))
        _check_lag(now);
    const bool by_due_time = prober_ != nullptr;
    const int limit = prober_ ? prober_per_tick : per_tick;
    const IcmpProber::Batch batch(prober_);
    int dispatched = 0;
    for (SeenNode& seen : seen_) {
        if (by_due_time && seen.due_at > now)
            continue;
        ComputerNode* node = seen.node;
        if (!node->track || node->global_pause || node->is_pinging
            || now - node->last_ping_time < node->interval * 1000.0) {
            if (by_due_time)
                _take_schedule(seen);
            continue;
        }
        _dispatch(node, now);
        _take_schedule(seen);
        if (++dispatched >= limit)
            return;
        // The prober takes any number of checks, but handing them out stays
        // within a tick's share of the GUI thread; the rest go a tick later
        // (a large map's first tick, or a crowd that came due together).
        if (prober_ && dispatched % 16 == 0 && spent.nsecsElapsed() > kProberTickBudgetNs)
            return;
    }
}

// A node lags when it has waited more than twice its interval for a completed
// check, counted from its last completed check (or from when it became
// tracked and unpaused), so time spent queued in the pool counts too. The
// demand figures let the message say whether the settings can catch up.
void PingCoordinator::_check_lag(double now)
{
    lag_checked_ = true;
    last_lag_check_ = now;
    MonitorLoad load;
    // By what was last looked at of each node (at most a second old), not
    // by a walk over every node object of a large map.
    for (SeenNode& seen : seen_) {
        if (!seen.watched) {
            seen.waiting = false;
            continue;
        }
        if (!seen.waiting) {
            seen.waiting = true;
            seen.waiting_since = now;
        }
        const double interval_s = std::max(1, seen.interval);
        const int retries = std::max(0, seen.retries);
        // A check holds its thread for the pauses between attempts, and an
        // unanswered attempt waits one more second.
        const bool failing = seen.failing;
        const double busy_s = failing ? std::max(1, 2 * retries - 1) : std::max(0.05, retries - 1.0);
        ++load.watched;
        load.checks_per_s += 1.0 / interval_s;
        load.threads_busy += busy_s / interval_s;
        if (now - seen.waiting_since > 2.0 * interval_s * 1000.0)
            ++load.lagging;
    }
    load.per_tick = per_tick;
    load.threads = pool ? pool->maxThreadCount() : 0;
    load.builtin = prober_ != nullptr;
    const bool changed = load.lagging != load_.lagging;
    load_ = load;
    if (changed)
        Q_EMIT lag_changed(load_);
}

void PingCoordinator::_take_schedule(SeenNode& seen)
{
    const ComputerNode* node = seen.node;
    seen.watched = node->track && !node->global_pause;
    seen.due_at = seen.watched ? node->last_ping_time + node->interval * 1000.0
                               : std::numeric_limits<double>::infinity();
    seen.failing = node->status == QLatin1String("red");
    seen.interval = node->interval;
    seen.retries = node->retries;
}

const PingCoordinator::SeenNode* PingCoordinator::_seen(quint64 id) const
{
    std::uint32_t slot = 0;
    if (dense_ids_) {
        if (id >= id_base_ && id - id_base_ < slot_by_id_.size())
            slot = slot_by_id_[std::size_t(id - id_base_)];
    } else {
        slot = slot_by_id_sparse_.value(id, 0);
    }
    return slot ? &seen_[slot - 1] : nullptr;
}

// Every live node of the scene is found among the seen ones, under its
// identity (never reused, so a new node built where a deleted one was does
// not pass) and with the same name, and the counts agree: the seen nodes are
// exactly the scene's nodes.
bool PingCoordinator::_order_is_current(const QList<QGraphicsItem*>& items) const
{
    std::size_t count = 0;
    for (QGraphicsItem* item : items) {
        ComputerNode* node = node_cast(item);
        if (!node)
            continue;
        ++count;
        const SeenNode* seen = _seen(node->node_id());
        if (!seen || seen->node != node || !same_buffer(seen->name, node->name))
            return false;
    }
    return count == seen_.size();
}

void PingCoordinator::_rebuild_order(const QList<QGraphicsItem*>& items)
{
    std::vector<SeenNode> nodes;
    std::vector<ComputerNode*> fresh;
    bool surrogates = false;
    for (QGraphicsItem* item : items) {
        ComputerNode* node = node_cast(item);
        if (!node)
            continue;
        SeenNode entry{node, node->node_id(), node->name};
        _take_schedule(entry);
        // Identities are never reused, so an entry under the same id is this
        // node's own, and its waiting time carries over.
        if (const SeenNode* old = _seen(entry.id)) {
            entry.waiting = old->waiting;
            entry.waiting_since = old->waiting_since;
        } else {
            fresh.push_back(node);
        }
        surrogates = surrogates || has_surrogates(entry.name);
        nodes.push_back(std::move(entry));
    }

    // By name, then topmost first: of two equal names the node that entered
    // the scene later goes first. Without surrogates, UTF-16 units compare
    // as the code points do; with them, the names are compared as code
    // points.
    std::vector<std::size_t> order(nodes.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<std::u32string> keys;
    if (surrogates) {
        keys.reserve(nodes.size());
        for (const SeenNode& seen : nodes)
            keys.push_back(code_points(seen.name));
    }
    const auto compare_names = [&](std::size_t a, std::size_t b) {
        if (!surrogates)
            return QString::compare(nodes[a].name, nodes[b].name, Qt::CaseSensitive);
        return keys[a] < keys[b] ? -1 : keys[b] < keys[a] ? 1 : 0;
    };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int c = compare_names(a, b);
        return c != 0 ? c < 0 : nodes[a].node->scene_entry() > nodes[b].node->scene_entry();
    });

    seen_.clear();
    seen_.reserve(nodes.size());
    quint64 lo = 0, hi = 0;
    for (const std::size_t i : order) {
        const quint64 id = nodes[i].id;
        lo = seen_.empty() ? id : std::min(lo, id);
        hi = seen_.empty() ? id : std::max(hi, id);
        seen_.push_back(std::move(nodes[i]));
    }

    slot_by_id_.clear();
    slot_by_id_sparse_.clear();
    dense_ids_ = seen_.empty() || hi - lo < 4 * seen_.size() + 1024;
    id_base_ = lo;
    if (dense_ids_)
        slot_by_id_.assign(seen_.empty() ? 0 : std::size_t(hi - lo + 1), 0);
    for (std::size_t slot = 0; slot < seen_.size(); ++slot) {
        const quint64 id = seen_[slot].id;
        if (dense_ids_)
            slot_by_id_[std::size_t(id - lo)] = std::uint32_t(slot + 1);
        else
            slot_by_id_sparse_.insert(id, std::uint32_t(slot + 1));
    }
    for (ComputerNode* node : fresh)
        Q_EMIT node_seen(node);
}

void PingCoordinator::_dispatch(ComputerNode* node, double now)
{
    node->is_pinging = true;
    node->last_ping_time = now;
    const quint64 id = node->node_id();
    InFlight& entry = in_flight_[id];
    if (entry.probes == 0) {
        entry.node = node;
        entry.alive = node->signals;
    }
    ++entry.probes;

    if (prober_) {
        ++entry.prober_checks;
        prober_->start_check(id, node->ip, node->retries);
        return;
    }
    // The carrier is connected before the worker is built around it; the
    // worker itself is only handed on, as the pool may run and delete it at
    // once.
    auto* carrier = new PingWorkerSignals;
    connect(carrier, &PingWorkerSignals::ping_result, this, &PingCoordinator::_on_ping_result, Qt::QueuedConnection);
    submit(new PingWorker(node->ip, node->retries, id, carrier));
}

void PingCoordinator::set_prober(std::unique_ptr<IcmpProber> prober)
{
    if (prober_) {
        for (auto it = in_flight_.begin(); it != in_flight_.end();) {
            it->probes -= it->prober_checks;
            it->prober_checks = 0;
            if (it->probes > 0) {
                ++it;
                continue;
            }
            if (it->alive)
                it->node->is_pinging = false;
            it = in_flight_.erase(it);
        }
        delete prober_;
        prober_ = nullptr;
    }
    if (!prober)
        return;
    prober_ = prober.release();
    prober_->setParent(this);
    connect(prober_, &IcmpProber::check_finished, this, guarded(this, &PingCoordinator::_on_prober_result));
}

void PingCoordinator::_on_prober_result(const IcmpCheckResult& result)
{
    if (const auto it = in_flight_.find(result.node_id); it != in_flight_.end() && it->prober_checks > 0)
        --it->prober_checks;
    _hand_result(result.node_id, result.successes, result.total, result.dns_error, &result.rtts_ms);
}

void PingCoordinator::_on_ping_result(quint64 node_id, int successes, int total, bool dns_error)
{
    _hand_result(node_id, successes, total, dns_error, nullptr);
}

void PingCoordinator::_hand_result(quint64 node_id, int successes, int total, bool dns_error,
                                   const std::vector<double>* rtts_ms)
{
    const auto it = in_flight_.find(node_id);
    if (it == in_flight_.end())
        return;
    ComputerNode* node = it->node;
    const QPointer<NodeSignals> alive = it->alive;
    if (--it->probes == 0)
        in_flight_.erase(it);
    // The carrier lives exactly as long as its node, both on this thread: a
    // live carrier means a live node.
    if (!alive || node->scene() != scene)
        return;
    if (SeenNode* seen = _seen(node_id); seen && seen->waiting)
        seen->waiting_since = clock();
    // Set before the result, so whoever hears of the new status sees the
    // times of the check that gave it.
    if (rtts_ms)
        node->rtts_ms = *rtts_ms;
    else
        node->rtts_ms.clear();
    Q_EMIT alive->ping_result(node, successes, total, dns_error);
    // The node may have been deleted by a receiver of its status change.
    if (alive)
        Q_EMIT check_completed(node);
}
