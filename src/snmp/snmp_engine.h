#pragma once

#include "snmp/snmp_types.h"

#include <QtGlobal>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// Where a poller's results go. The engine puts them in `inbox` and wakes
// the poller through `wake_fd` (an eventfd its thread watches) only while it
// holds `mutex`; the poller takes the inbox under the same mutex, and closes
// the descriptor (setting it to -1) under it before it goes. Nothing crosses
// between the threads but through this lock: no object of the engine's
// thread goes through Qt's event queue.
struct SnmpClient {
    std::mutex mutex;
    int wake_fd = -1;
    std::vector<std::pair<quint64, SnmpResult>> inbox;
};

// The thread that owns net-snmp: one per process, shared by every poller and
// stopped when the last one goes. Only it calls into the library, whose USM
// user table and engine-time cache are process-wide.
class SnmpEngine {
public:
    static std::shared_ptr<SnmpEngine> shared();
    ~SnmpEngine();
    SnmpEngine(const SnmpEngine&) = delete;
    SnmpEngine& operator=(const SnmpEngine&) = delete;

    quint64 submit_get(std::shared_ptr<SnmpClient> client, const SnmpTarget& target, const QList<SnmpOid>& oids);
    quint64 submit_walk(std::shared_ptr<SnmpClient> client, const SnmpTarget& target, const SnmpWalkPlan& plan);
    void cancel(quint64 request_id);
    // Every request of the client (a poller going away).
    void cancel_client(std::shared_ptr<SnmpClient> client);

    struct Impl;

private:
    SnmpEngine();
    std::unique_ptr<Impl> d;
};
