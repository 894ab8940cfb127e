#pragma once

#include "snmp/snmp_types.h"

#include <QtGlobal>

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class SnmpPoller;

// Where a poller's results go. The engine puts them in `inbox` and wakes
// the receiver only while it holds `mutex`; the poller takes the inbox under
// the same mutex, and clears `receiver` under it before it goes, so nothing
// is ever posted to a deleted object and every hand-over is ordered by a
// lock of ours (not only by Qt's event queue).
struct SnmpClient {
    std::mutex mutex;
    SnmpPoller* receiver = nullptr;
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
    quint64 submit_walk(std::shared_ptr<SnmpClient> client, const SnmpTarget& target, const SnmpWalkSpec& spec);
    void cancel(quint64 request_id);
    // Every request of the client (a poller going away).
    void cancel_client(std::shared_ptr<SnmpClient> client);

    struct Impl;

private:
    SnmpEngine();
    std::unique_ptr<Impl> d;
};
