/*
 * Drives OutageGrouper from real time. Each state change goes to the grouper stamped with
 * `clock()`, and then poll runs. poll emits any notice that is now due, emits the tray counts only
 * when they differ from the last ones emitted, and rearms a single-shot timer for the grouper's
 * next deadline, whose timeout calls poll again.
 */
#include "checks/outage_watch.h"

#include <QTimer>
#include <algorithm>

OutageWatch::OutageWatch(const DependencyMap& deps, QObject* parent)
    : QObject(parent), grouper(deps), timer_(new QTimer(this))
{
    since_.start();
    clock = [this] { return since_.elapsed(); };
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &OutageWatch::poll);
}

void OutageWatch::set_node(NodeRef node, const QString& name)
{
    grouper.set_node(node, name);
}

void OutageWatch::remove_node(NodeRef node)
{
    grouper.remove_node(node);
    poll();
}

void OutageWatch::node_state(NodeRef node, bool down)
{
    grouper.node_state(node, down, clock());
    poll();
}

void OutageWatch::check_result(const CheckResult& result, const QString& title)
{
    grouper.check_state(result.check_id, result.node_id, title, result.state, result.detail, clock());
    poll();
}

void OutageWatch::remove_check(quint64 check_id)
{
    grouper.remove_check(check_id);
    poll();
}

void OutageWatch::poll()
{
    const qint64 now = clock();
    if (const auto n = grouper.take_notice(now))
        Q_EMIT notice(*n);
    const DownCounts counts = grouper.counts();
    if (!(counts == last_counts_)) {
        last_counts_ = counts;
        Q_EMIT counts_changed(counts);
    }
    // The wait is clamped to 0..1 hour. A deadline already past fires on the next loop turn, and a
    // farther one just wakes poll early to rearm.
    if (const auto next = grouper.next_time())
        timer_->start(int(std::clamp<qint64>(*next - now, 0, 3600LL * 1000)));
    else
        timer_->stop();
}
