#include "monitor/ping_coordinator.h"

#include "app/guarded.h"
#include "map/computer_node.h"
#include "monitor/icmp_prober.h"
#include "monitor/ping_worker.h"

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

int compare_code_points(const QString& a, const QString& b)
{
    const auto* p = reinterpret_cast<const char16_t*>(a.constData());
    const auto* q = reinterpret_cast<const char16_t*>(b.constData());
    const qsizetype na = a.size(), nb = b.size();
    const auto next = [](const char16_t* s, qsizetype n, qsizetype& k) -> char32_t {
        const char16_t c = s[k++];
        if (QChar::isHighSurrogate(c) && k < n && QChar::isLowSurrogate(s[k]))
            return QChar::surrogateToUcs4(c, s[k++]);
        return c;
    };
    qsizetype i = 0, j = 0;
    while (i < na && j < nb) {
        const char32_t x = next(p, na, i);
        const char32_t y = next(q, nb, j);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return int(i < na) - int(j < nb);
}

namespace {
// How long a tick may run, its walk over the map included, before the checks
// still due wait for a follow-up run. Half of the millisecond a tick may
// take: the other half is room for what the machine does to the thread
// meanwhile (page faults and pauses of a few tenths of a millisecond were
// seen on a virtual machine).
constexpr qint64 kProberTickBudgetNs = 250000;
// Ticks (a fifth of a second each) over which every kept name is looked at
// once while the roster stays the same.
constexpr std::size_t kNameCheckTicks = 5;
// Steps of a rebuild, each a fraction of a millisecond on a cold map: old
// entries let go of, nodes read, the length of the runs sorted at once,
// entries merged, entries placed.
constexpr std::size_t kReleaseStep = 1024;
constexpr qsizetype kCollectStep = 64;
constexpr std::size_t kSortRun = 256;
constexpr std::size_t kMergeStep = 2048;
constexpr std::size_t kPlaceStep = 256;
}  // namespace

// The order being rebuilt: the scene's items as they were at `revision`
// (alive as long as the roster revision stays), the entries read from them,
// then their order, sorted run by run and merged pass by pass, then the
// entries in that order. Its buffers are kept from one rebuild to the next
// (a large map's megabytes are neither given back nor faulted in again),
// and the entries of the order before last are let go of at the start of
// the next one, a step at a time.
struct PingCoordinator::Rebuild {
    bool active = false;
    bool sliced = false;  // spread over ticks (a large map)
    quint64 revision = 0;
    quint64 schedule_revision = 0;  // when the entries' schedules began to be taken
    QList<QGraphicsItem*> items;
    qsizetype next_item = 0;
    std::vector<SeenNode> nodes;
    bool surrogates = false;
    bool kept_ones = true;  // every node read so far is the kept entry at its place, unchanged
    enum class Stage { release, collect, sort_runs, merge, place, table } stage = Stage::release;
    std::vector<std::uint32_t> order, merged;
    std::size_t at = 0;     // next run to sort, pair to merge or entry to place
    std::size_t width = 0;  // while merging: the length of the sorted runs
    bool merging = false;   // a pair is half merged: its bounds and positions
    std::size_t mid = 0, end = 0, left = 0, right = 0, out = 0;
    std::vector<SeenNode> placed;  // the new order; after it took over, the order before
    std::vector<std::uint32_t> table;
};

PingCoordinator::PingCoordinator(QGraphicsScene* scene_, int max_threads, QObject* parent)
    : QObject(parent), scene(scene_), timer(new QTimer(this)), pool(QThreadPool::globalInstance()),
      clock(wall_clock_ms), follow_up_timer_(new QTimer(this)), rebuild_(std::make_unique<Rebuild>())
{
    submit = [this](PingWorker* worker) { pool->start(worker); };
    connect(timer, &QTimer::timeout, this, guarded(this, &PingCoordinator::_process_queue));
    follow_up_timer_->setSingleShot(true);
    follow_up_timer_->setInterval(0);
    connect(follow_up_timer_, &QTimer::timeout, this, guarded([this] {
                if (follow_up)
                    follow_up();
                else
                    _process_queue();
            }));
    pool->setMaxThreadCount(max_threads);
}

PingCoordinator::~PingCoordinator() = default;

void PingCoordinator::start(int tick_ms)
{
    timer->start(tick_ms);
}

void PingCoordinator::stop()
{
    timer->stop();
    follow_up_timer_->stop();
}

// The tick runs five times a second over every node of the map, so it does
// not sort them each time: the dispatch order is kept from the last tick and
// rebuilt only when the scene's nodes or a name changed (nodes share one
// stacking level, so among equal names their order changes only with the set
// of nodes). The rebuild takes the scene's items in whatever order the scene
// keeps them (Qt's index skips its stacking sort for the order -1, which
// would cost more than the rest; each node's scene entry stands for its
// stacking place), and runs only when the node roster's revision moved since
// the order was last made. Kept pointers are dereferenced only while that
// revision stands: no node made, destroyed, renamed or moved between scenes
// since.
void PingCoordinator::_process_queue()
{
    QElapsedTimer spent;
    spent.start();
    // With the roster unchanged the nodes kept are the live ones, and only
    // what was written straight into a node could have changed: a fifth of
    // them are looked at per tick (name and schedule) instead of walking the
    // scene (a cache miss per item on a large map).
    const quint64 revision = ComputerNode::roster_revision();
    if (!rebuild_->active && revision == verified_revision_ && !seen_.empty()) {
        const std::size_t share = (seen_.size() + kNameCheckTicks - 1) / kNameCheckTicks;
        const std::size_t end = std::min(seen_.size(), names_checked_to_ + share);
        bool renamed = false;
        for (std::size_t i = names_checked_to_; i < end && !renamed; ++i) {
            SeenNode& seen = seen_[i];
            _take_schedule(seen);
            if (same_buffer(seen.name, seen.node->name))
                continue;
            renamed = seen.name != seen.node->name;
            if (!renamed)
                seen.name = seen.node->name;  // the same text: share its buffer from now on
        }
        names_checked_to_ = end < seen_.size() ? end : 0;
        if (renamed)
            verified_revision_ = ~quint64(0);  // the kept name differs: the order is made again
    }
    bool walked = false;
    if (rebuild_->active || revision != verified_revision_) {
        walked = true;
        if (!_advance_rebuild(revision, spent)) {
            _follow_up();
            return;
        }
        verified_revision_ = revision;
        names_checked_to_ = 0;
        if (rebuild_->sliced && spent.nsecsElapsed() > rebuild_slice_ns) {
            _follow_up();  // the checks go out then
            return;
        }
    }
    if (!_announce(revision, spent)) {
        _follow_up();
        return;
    }
    if (announce_from_ < seen_.size())
        _follow_up();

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
        if (!seen.announced) {
            seen.announced = true;
            Q_EMIT node_seen(node);
            if (ComputerNode::roster_revision() != revision) {
                _follow_up();  // a receiver changed the map: the kept entries are checked again first
                return;
            }
        }
        _dispatch(node, now);
        _take_schedule(seen);
        if (++dispatched >= limit) {
            if (prober_)
                _follow_up();
            return;
        }
        // The prober takes any number of checks, but handing them out stays
        // within a share of the GUI thread; the rest go out in a follow-up
        // run once the events waiting meanwhile were seen to (a large map's
        // first round, or a crowd that came due together).
        if (prober_ && dispatched % 8 == 0 && spent.nsecsElapsed() > kProberTickBudgetNs) {
            _follow_up();
            return;
        }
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

// Reads the scene's nodes, then sorts them by name, then topmost first: of
// two equal names the node that entered the scene later goes first. Without
// surrogates, UTF-16 units compare as the code points do; with them, the
// names are compared as code points. When every node read is a kept one,
// unchanged, and their numbers agree, the kept order stands.
bool PingCoordinator::_advance_rebuild(quint64 revision, const QElapsedTimer& spent)
{
    Rebuild& r = *rebuild_;
    if (!r.active || r.revision != revision) {
        r.active = true;
        r.revision = revision;
        r.schedule_revision = ComputerNode::schedule_revision();
        r.items = scene->items(Qt::SortOrder(-1));
        r.sliced = r.items.size() > rebuild_whole_up_to;
        r.next_item = 0;
        r.nodes.clear();
        r.nodes.reserve(std::size_t(r.items.size()));
        r.surrogates = false;
        r.kept_ones = true;
        r.stage = Rebuild::Stage::release;
        r.merging = false;
    }
    const auto out_of_time = [&] { return r.sliced && spent.nsecsElapsed() > rebuild_slice_ns; };
    const std::vector<SeenNode>& nodes = r.nodes;
    const auto before = [&](std::uint32_t a, std::uint32_t b) {
        const int c = r.surrogates ? compare_code_points(nodes[a].name, nodes[b].name)
                                   : QString::compare(nodes[a].name, nodes[b].name, Qt::CaseSensitive);
        return c != 0 ? c < 0 : nodes[a].entry > nodes[b].entry;
    };
    for (;;) {
        const std::size_t n = r.order.size();
        switch (r.stage) {
        case Rebuild::Stage::release:
            r.placed.resize(r.placed.size() - std::min(r.placed.size(), kReleaseStep));
            if (r.placed.empty())
                r.stage = Rebuild::Stage::collect;
            break;
        case Rebuild::Stage::collect: {
            const qsizetype end = std::min(r.items.size(), r.next_item + kCollectStep);
            for (; r.next_item < end; ++r.next_item) {
                ComputerNode* node = node_cast(r.items[r.next_item]);
                if (!node)
                    continue;
                SeenNode entry{node, node->node_id(), node->name};
                entry.entry = node->scene_entry();
                _take_schedule(entry);
                // Identities are never reused, so an entry under the same id
                // is this node's own, and its waiting time carries over.
                if (const SeenNode* old = _seen(entry.id)) {
                    entry.waiting = old->waiting;
                    entry.waiting_since = old->waiting_since;
                    entry.announced = old->announced;
                    r.kept_ones = r.kept_ones && old->node == node && same_buffer(old->name, node->name)
                                  && old->entry == entry.entry;
                } else {
                    r.kept_ones = false;
                }
                r.surrogates = r.surrogates || has_surrogates(entry.name);
                r.nodes.push_back(std::move(entry));
            }
            if (r.next_item < r.items.size())
                break;
            r.items.clear();
            if (r.kept_ones && r.nodes.size() == seen_.size()) {
                r.nodes.clear();
                r.active = false;
                return true;
            }
            r.order.resize(r.nodes.size());
            std::iota(r.order.begin(), r.order.end(), std::uint32_t{0});
            r.stage = Rebuild::Stage::sort_runs;
            r.at = 0;
            break;
        }
        case Rebuild::Stage::sort_runs: {
            const std::size_t end = std::min(n, r.at + kSortRun);
            std::sort(r.order.begin() + std::ptrdiff_t(r.at), r.order.begin() + std::ptrdiff_t(end), before);
            r.at = end;
            if (r.at == n) {
                r.stage = Rebuild::Stage::merge;
                r.width = kSortRun;
                r.at = 0;
                r.merged.resize(n);
            }
            break;
        }
        case Rebuild::Stage::merge: {
            if (r.width >= n) {
                r.stage = Rebuild::Stage::place;
                r.at = 0;
                r.placed.reserve(n);
                break;
            }
            if (!r.merging) {
                r.merging = true;
                r.mid = std::min(n, r.at + r.width);
                r.end = std::min(n, r.at + 2 * r.width);
                r.left = r.out = r.at;
                r.right = r.mid;
            }
            const std::size_t stop = std::min(r.end, r.out + kMergeStep);
            while (r.out < stop) {
                const bool from_left = r.right == r.end || (r.left < r.mid && !before(r.order[r.right], r.order[r.left]));
                r.merged[r.out++] = from_left ? r.order[r.left++] : r.order[r.right++];
            }
            if (r.out < r.end)
                break;
            r.merging = false;
            r.at = r.end;
            if (r.at == n) {
                r.order.swap(r.merged);
                r.width *= 2;
                r.at = 0;
            }
            break;
        }
        case Rebuild::Stage::place: {
            const std::size_t end = std::min(n, r.at + kPlaceStep);
            for (; r.at < end; ++r.at)
                r.placed.push_back(std::move(r.nodes[r.order[r.at]]));
            if (r.at == n) {
                r.nodes.clear();
                r.stage = Rebuild::Stage::table;
            }
            break;
        }
        case Rebuild::Stage::table: {
            quint64 lo = r.placed.empty() ? 0 : r.placed.front().id;
            quint64 hi = lo;
            for (const SeenNode& seen : r.placed) {
                lo = std::min(lo, seen.id);
                hi = std::max(hi, seen.id);
            }
            slot_by_id_sparse_.clear();
            dense_ids_ = r.placed.empty() || hi - lo < 4 * r.placed.size() + 1024;
            id_base_ = lo;
            r.table.assign(dense_ids_ && !r.placed.empty() ? std::size_t(hi - lo + 1) : 0, 0);
            for (std::size_t slot = 0; slot < r.placed.size(); ++slot) {
                const quint64 id = r.placed[slot].id;
                if (dense_ids_)
                    r.table[std::size_t(id - lo)] = std::uint32_t(slot + 1);
                else
                    slot_by_id_sparse_.insert(id, std::uint32_t(slot + 1));
            }
            slot_by_id_.swap(r.table);
            seen_.swap(r.placed);  // the order before stays in `placed` until the next rebuild
            // The schedules were taken while the nodes were read: they are
            // taken again only if one changed since the reading began.
            verified_schedule_ = r.schedule_revision;
            // A large map's first round of checks would otherwise grow the
            // table of checks under way step by step, each time moving all.
            if (in_flight_.capacity() < qsizetype(seen_.size()))
                in_flight_.reserve(qsizetype(seen_.size()));
            announce_from_ = 0;
            r.active = false;
            return true;
        }
        }
        if (out_of_time())
            return false;
    }
}

void PingCoordinator::_follow_up()
{
    if (timer->isActive() || follow_up)
        follow_up_timer_->start();
}

bool PingCoordinator::_announce(quint64 revision, const QElapsedTimer& spent)
{
    std::size_t i = announce_from_;
    int told = 0;
    for (; i < seen_.size(); ++i) {
        SeenNode& seen = seen_[i];
        if (seen.announced)
            continue;
        seen.announced = true;
        Q_EMIT node_seen(seen.node);
        if (ComputerNode::roster_revision() != revision) {
            announce_from_ = i + 1;
            return false;
        }
        if (++told % 16 == 0 && spent.nsecsElapsed() > rebuild_slice_ns) {
            ++i;
            break;
        }
    }
    announce_from_ = i;
    return true;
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
    entry.ip = node->ip;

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
    const QString checked_ip = it->ip;
    if (--it->probes == 0)
        in_flight_.erase(it);
    // The carrier lives exactly as long as its node, both on this thread: a
    // live carrier means a live node.
    if (!alive || node->scene() != scene)
        return;
    if (node->ip != checked_ip) {
        // The check was of an address the node no longer has: it tells
        // nothing of the node, which is due at once for its new address.
        node->is_pinging = false;
        node->last_ping_time = 0;
        if (SeenNode* seen = _seen(node_id))
            _take_schedule(*seen);
        return;
    }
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
