#pragma once

#include "checks/outage_grouper.h"

#include <QElapsedTimer>
#include <QObject>
#include <functional>

class QTimer;

// OutageGrouper on the GUI thread's clock: fed with node and check states
// as they change, it sends each notice when it is due and tells when the
// counts for the tray's tooltip change.
class OutageWatch : public QObject {
    Q_OBJECT
public:
    explicit OutageWatch(const DependencyMap& deps, QObject* parent = nullptr);

    OutageGrouper grouper;
    // Monotonic milliseconds; replaceable for tests.
    std::function<qint64()> clock;

    void set_node(NodeRef node, const QString& name);
    void remove_node(NodeRef node);
    void node_state(NodeRef node, bool down);
    // A result of ServiceChecker; `title` as check_title gives it.
    void check_result(const CheckResult& result, const QString& title);
    void remove_check(quint64 check_id);

    // Sends what is due now and sets the timer for the next.
    void poll();

Q_SIGNALS:
    void notice(const OutageNotice& notice);
    void counts_changed(const DownCounts& counts);

private:
    QTimer* timer_;
    QElapsedTimer since_;
    DownCounts last_counts_;
};
