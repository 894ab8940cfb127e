#pragma once

#include "snmp/snmp_types.h"

#include <QObject>
#include <QSet>

#include <memory>

class QSocketNotifier;
class SnmpEngine;
struct SnmpClient;

// The program's SNMP access. Every request runs asynchronously on one thread
// shared by all pollers of the process (net-snmp's single-session API,
// thousands of agents multiplexed on it); `finished` comes back on the
// poller's own thread, carrying the id the request call returned. Requests
// of a poller that is deleted are dropped with it; nothing reaches it after.
class SnmpPoller : public QObject {
    Q_OBJECT
public:
    explicit SnmpPoller(QObject* parent = nullptr);
    ~SnmpPoller() override;

    // GET of the given objects, answered in the order asked (noSuchObject
    // and noSuchInstance come back as values of those types).
    quint64 get(const SnmpTarget& target, const QList<SnmpOid>& oids);
    // GETBULK walk of one or more subtrees side by side.
    quint64 walk(const SnmpTarget& target, const SnmpWalkPlan& plan);
    // Drops a request: its `finished` never comes.
    void cancel(quint64 request_id);
    // Requests asked and not yet answered or cancelled.
    qsizetype outstanding() const { return outstanding_.size(); }

Q_SIGNALS:
    void finished(quint64 request_id, const SnmpResult& result);

private:
    friend class SnmpEngine;
    void _deliver();

    QSet<quint64> outstanding_;
    QSocketNotifier* notifier_ = nullptr;
    std::shared_ptr<SnmpClient> client_;
    std::shared_ptr<SnmpEngine> engine_;
};
