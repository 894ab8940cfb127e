/*
 * Keeps the GUI-thread registry of service checks and forwards each change to a CheckEngine living
 * on a private thread. No call touches the engine directly: the work is wrapped in a command
 * closure, queued in the shared mailbox under its mutex, and the engine is woken by a queued
 * invocation. Each check carries a generation, which is raised when its settings change. Results
 * come back paired with a generation, and _take_results drops those whose check is gone or whose
 * generation is stale. known_ and by_node_ index the same ids and are kept in step by every add,
 * replace and remove.
 */
#include "checks/service_checker.h"

#include "checks/check_engine.h"

#include <QSslCertificate>
#include <QThread>
#include <algorithm>
#include <mutex>

#ifdef Q_OS_UNIX
#include <sys/resource.h>
#endif

namespace {

int effective_interval(const ServiceChecker::NewCheck& c)
{
    // A positive check interval wins, else the node's, and never below 1 s. So interval 0 on a
    // node with 0 still gives 1.
    return std::max(1, c.check.interval > 0 ? c.check.interval : c.node_interval);
}

CheckTarget target_of(quint64 id, quint32 generation, const ServiceChecker::NewCheck& c)
{
    CheckTarget t;
    t.check_id = id;
    t.node_id = c.node_id;
    t.generation = generation;
    t.host = c.host;
    t.check = c.check;
    t.interval_s = effective_interval(c);
    return t;
}

// Whether two registrations differ in more than the interval.
bool same_but_interval(const ServiceChecker::NewCheck& a, const ServiceChecker::NewCheck& b)
{
    ServiceCheck x = a.check;
    ServiceCheck y = b.check;
    // Zeroing both intervals makes the comparison ignore them. node_interval is never compared, so
    // a change to it alone counts as the same check.
    x.interval = y.interval = 0;
    return a.node_id == b.node_id && a.host == b.host && x == y;
}

}  // namespace

int raise_open_files_limit()
{
#ifdef Q_OS_UNIX
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    // The soft limit is raised toward the hard one, capped at 65536; an unlimited hard limit also
    // yields 65536. A failed setrlimit leaves the current soft limit in force.
    const rlim_t want = std::min<rlim_t>(limit.rlim_max, 65536);
    if (limit.rlim_cur < want) {
        rlimit raised = limit;
        raised.rlim_cur = want;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    return int(std::min<rlim_t>(limit.rlim_cur, 65536));
#else
    return 2048;
#endif
}

ServiceChecker::ServiceChecker(QObject* parent)
    : QObject(parent), mailbox_(std::make_shared<CheckMailbox>()), thread_(new QThread(this)),
      engine_(new CheckEngine)
{
    // Makes CheckResult known to Qt's meta-type system, which queued connections need for their
    // arguments.
    qRegisterMetaType<CheckResult>();
    thread_->setObjectName(QStringLiteral("kestrune-checks"));
    // Leaves 256 descriptors for the rest of the process, bounded to 64..16384. A limit of 1024
    // gives 768, 65536 gives 16384, and 256 gives 64.
    engine_->max_in_flight = std::clamp(raise_open_files_limit() - 256, 64, 16384);
    engine_->set_mailbox(mailbox_, this);
    // Moved before the thread starts, so every queued _run_commands call runs on that thread.
    engine_->moveToThread(thread_);
    // The engine's sockets belong to its thread: they go with it there, once
    // its loop has ended (the thread deletes what waits for deletion last).
    connect(thread_, &QThread::finished, engine_, &QObject::deleteLater, Qt::DirectConnection);
    thread_->start();
}

ServiceChecker::~ServiceChecker()
{
    // Taking the lock on both sides of the engine's end orders it for the
    // race checker (which cannot see Qt's quit and wait): whatever was done
    // to the engine here comes before its deletion there, and whatever it did
    // to this object there comes before this object goes.
    { const std::lock_guard lock(mailbox_->mutex); }
    thread_->quit();
    thread_->wait();
    { const std::lock_guard lock(mailbox_->mutex); }
}

void ServiceChecker::_post(std::function<void(CheckEngine&)> command)
{
    bool wake = false;
    {
        std::lock_guard lock(mailbox_->mutex);
        wake = mailbox_->commands.empty();
        mailbox_->commands.push_back(std::move(command));
    }
    // One wake-up for as many commands as pile up before the engine runs.
    if (wake)
        QMetaObject::invokeMethod(engine_, "_run_commands", Qt::QueuedConnection);
}

void ServiceChecker::_post_add(const std::vector<quint64>& ids, bool spread)
{
    std::vector<CheckTarget> targets;
    targets.reserve(ids.size());
    for (const quint64 id : ids) {
        // Callers pass only ids already in known_, and the target carries the generation current
        // at posting time.
        const Known& k = known_[id];
        targets.push_back(target_of(id, k.generation, k.check));
    }
    _post([targets = std::move(targets), spread](CheckEngine& e) { e.add(targets, spread); });
}

quint64 ServiceChecker::add_check(const NewCheck& check)
{
    // Ids only ever increase, and every new check starts at generation 1.
    const quint64 id = next_id_++;
    known_.insert(id, Known{check, 1, std::nullopt});
    by_node_[check.node_id].append(id);
    _post_add({id}, false);
    return id;
}

std::vector<quint64> ServiceChecker::add_checks(const std::vector<NewCheck>& checks)
{
    std::vector<quint64> ids;
    ids.reserve(checks.size());
    for (const NewCheck& c : checks) {
        const quint64 id = next_id_++;
        known_.insert(id, Known{c, 1, std::nullopt});
        by_node_[c.node_id].append(id);
        ids.push_back(id);
    }
    // `spread` asks for staggered first runs. add_check passes false so its one check is due at
    // once.
    _post_add(ids, true);
    return ids;
}

void ServiceChecker::replace_check(quint64 check_id, const NewCheck& check)
{
    const auto it = known_.find(check_id);
    if (it == known_.end())
        return;
    const NewCheck before = it->check;
    // Only the interval differs, so the settings are updated while the generation and last result
    // are kept. Results already under way still count. Interval 0 on a 10 s node changed to 10
    // keeps the effective interval at 10 and posts nothing.
    if (same_but_interval(before, check)) {
        it->check = check;
        if (effective_interval(before) != effective_interval(check)) {
            const int interval = effective_interval(check);
            _post([check_id, interval](CheckEngine& e) { e.retime(check_id, interval); });
        }
        return;
    }
    // Moving to another node reindexes the check and drops the old node's entry once it empties.
    if (before.node_id != check.node_id) {
        by_node_[before.node_id].removeOne(check_id);
        if (by_node_[before.node_id].isEmpty())
            by_node_.remove(before.node_id);
        by_node_[check.node_id].append(check_id);
    }
    it->check = check;
    // The new generation makes _take_results discard results of the old settings still in flight.
    // Clearing `last` keeps last_result from returning the old verdict.
    ++it->generation;
    it->last.reset();
    _post_add({check_id}, false);
}

void ServiceChecker::update_node(quint64 node_id, const QString& host, int node_interval)
{
    // Iterates a copy of the node's id list. A change to node_interval alone takes the
    // interval-only path in replace_check.
    for (const quint64 id : by_node_.value(node_id)) {
        NewCheck c = known_.value(id).check;
        c.host = host;
        c.node_interval = node_interval;
        replace_check(id, c);
    }
}

void ServiceChecker::remove_check(quint64 check_id)
{
    const auto it = known_.find(check_id);
    if (it == known_.end())
        return;
    const quint64 node = it->check.node_id;
    known_.erase(it);
    by_node_[node].removeOne(check_id);
    if (by_node_[node].isEmpty())
        by_node_.remove(node);
    _post([check_id](CheckEngine& e) { e.remove({check_id}); });
}

void ServiceChecker::remove_node(quint64 node_id)
{
    // take() removes the node's index entry in one step; a node without checks posts nothing.
    const QList<quint64> ids = by_node_.take(node_id);
    if (ids.isEmpty())
        return;
    std::vector<quint64> gone(ids.begin(), ids.end());
    for (const quint64 id : ids)
        known_.remove(id);
    _post([gone = std::move(gone)](CheckEngine& e) { e.remove(gone); });
}

void ServiceChecker::clear()
{
    std::vector<quint64> gone;
    gone.reserve(size_t(known_.size()));
    for (auto it = known_.cbegin(); it != known_.cend(); ++it)
        gone.push_back(it.key());
    known_.clear();
    by_node_.clear();
    // Posted even when nothing was registered, with an empty list.
    _post([gone = std::move(gone)](CheckEngine& e) { e.remove(gone); });
}

void ServiceChecker::set_paused(bool paused)
{
    _post([paused](CheckEngine& e) { e.set_paused(paused); });
}

void ServiceChecker::check_now(quint64 check_id)
{
    _post([check_id](CheckEngine& e) { e.check_now(check_id); });
}

void ServiceChecker::set_extra_ca_certificates(const QList<QSslCertificate>& certificates)
{
    _post([certificates](CheckEngine& e) { e.set_extra_ca(certificates); });
}

std::vector<quint64> ServiceChecker::checks_of(quint64 node_id) const
{
    const QList<quint64> ids = by_node_.value(node_id);
    return std::vector<quint64>(ids.begin(), ids.end());
}

std::optional<ServiceChecker::NewCheck> ServiceChecker::check(quint64 check_id) const
{
    const auto it = known_.constFind(check_id);
    if (it == known_.cend())
        return std::nullopt;
    return it->check;
}

std::optional<CheckResult> ServiceChecker::last_result(quint64 check_id) const
{
    const auto it = known_.constFind(check_id);
    if (it == known_.cend())
        return std::nullopt;
    return it->last;
}

void ServiceChecker::_take_results()
{
    QList<std::pair<CheckResult, quint32>> results;
    {
        std::lock_guard lock(mailbox_->mutex);
        // The lock is held only for the swap, so slots connected to `result` run without the
        // mailbox locked.
        results.swap(mailbox_->results);
    }
    for (const auto& [r, generation] : results) {
        // Looked up for every result: a receiver may remove checks.
        const auto it = known_.find(r.check_id);
        // A result of generation 1 arriving after replace_check raised the check to 2 is skipped,
        // and `last` keeps nothing of it.
        if (it == known_.end() || it->generation != generation)
            continue;
        it->last = r;
        Q_EMIT result(r);
    }
}
