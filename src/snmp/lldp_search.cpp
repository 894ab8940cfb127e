/*
 * Reads the LLDP data of many nodes through one owned SnmpPoller, keeping at most `parallel` nodes
 * in flight. start resets all state and calls _next, which sends each target a GET of the scalars
 * and a walk of the table columns and maps both request ids to the target's index. _on_finished
 * gathers the rows of each node, and once both of its requests are done, _node_done turns it into
 * a polled entry or an error, reports progress and refills the freed slot. finished comes once
 * every target is done.
 */
#include "snmp/lldp_search.h"

#include "snmp/snmp_poller.h"

LldpSearch::LldpSearch(QObject* parent) : QObject(parent), poller_(new SnmpPoller(this))
{
    connect(poller_, &SnmpPoller::finished, this, &LldpSearch::_on_finished);
}

LldpSearch::~LldpSearch() = default;

void LldpSearch::start(const std::vector<LldpSearchTarget>& targets)
{
    // Cancelling first keeps answers to a previous run from landing in the new pending_ entries.
    cancel();
    targets_ = targets;
    pending_.assign(targets_.size(), Pending{});
    polled_.clear();
    errors_.clear();
    next_ = 0;
    done_ = 0;
    running_ = true;
    // With no targets, finished is emitted before start returns, so handlers must already be
    // connected.
    if (targets_.empty()) {
        running_ = false;
        Q_EMIT finished();
        return;
    }
    _next();
}

void LldpSearch::cancel()
{
    for (auto it = request_node_.cbegin(); it != request_node_.cend(); ++it)
        poller_->cancel(it.key());
    request_node_.clear();
    running_ = false;
}

void LldpSearch::_next()
{
    // Each node in flight holds up to two ids in request_node_ (its GET and its walk), so half the
    // map's size counts the nodes still being read.
    while (running_ && next_ < targets_.size() && request_node_.size() / 2 < qsizetype(parallel)) {
        const size_t index = next_++;
        const SnmpTarget& target = targets_[index].target;
        Pending& p = pending_[index];
        p.target = index;
        p.get_id = poller_->get(target, lldp_scalar_oids());
        SnmpWalkPlan plan;
        plan.roots = lldp_walk_roots();
        // A switch with a few hundred ports and neighbours stays far below.
        plan.max_rows = 50000;
        plan.budget_ms = walk_budget_ms;
        p.walk_id = poller_->walk(target, plan);
        request_node_.insert(p.get_id, index);
        request_node_.insert(p.walk_id, index);
    }
}

void LldpSearch::_on_finished(quint64 request_id, const SnmpResult& result)
{
    const auto it = request_node_.constFind(request_id);
    // Answers to requests that were cancelled or already dropped from the map are ignored.
    if (it == request_node_.cend())
        return;
    Pending& p = pending_[it.value()];
    request_node_.erase(it);
    const bool is_get = request_id == p.get_id;
    (is_get ? p.get_done : p.walk_done) = true;
    if (!result.error.ok()) {
        // The first error says it all; the other request goes unanswered.
        if (p.error.isEmpty())
            p.error = result.error.text;
        const quint64 other = is_get ? p.walk_id : p.get_id;
        // remove gives false when the other request has already answered; its done flag is then
        // already set and nothing is cancelled.
        if (request_node_.remove(other)) {
            poller_->cancel(other);
            (is_get ? p.walk_done : p.get_done) = true;
        }
    } else {
        // Rows of the GET and the walk go into one list, since parse_lldp_tables sorts them by OID
        // anyway.
        p.rows.append(result.rows);
    }
    if (p.get_done && p.walk_done)
        _node_done(p);
}

void LldpSearch::_node_done(Pending& p)
{
    const quint64 node_id = targets_[p.target].node_id;
    if (p.error.isEmpty())
        polled_.push_back({node_id, parse_lldp_tables(p.rows)});
    else
        errors_.push_back({node_id, p.error});
    // The raw rows are no longer needed once parsed, so they are released while the other nodes
    // are still read.
    p.rows.clear();
    ++done_;
    Q_EMIT progress(done_, total());
    if (done_ == total()) {
        running_ = false;
        Q_EMIT finished();
        return;
    }
    // A node finishing frees a slot, so the next waiting target is started here.
    _next();
}
