/*
 * Runs one probe on a pool thread: it resolves the address, runs the system ping `retries` times
 * and emits the success count through the carrier. The constructor copies everything run() needs
 * and publishes it with a release store, which run() pairs with an acquire load.
 */
#include "monitor/ping_worker.h"

#include "common/ipv4.h"
#include "monitor/ping_command.h"

#include <QThread>

PingWorker::PingWorker(const QString& ip_, int retries_, quint64 node_id_, PingWorkerSignals* carrier)
    : ip(ip_), retries(retries_), node_id(node_id_), signals(carrier ? carrier : new PingWorkerSignals),
      system_name(current_system_name())
{
    handed_over_.store(true, std::memory_order_release);
}

PingWorker::~PingWorker()
{
    signals->deleteLater();
}


int PingWorker::_run_attempts() const
{
    const PingCommand cmd = build_ping_command(system_name, ip);
    int successes = 0;
    for (int i = 0; i < retries; ++i) {
        try {
            if (run_ping(cmd))
                ++successes;
        } catch (...) {
            // An attempt that cannot run is an attempt without success.
        }
        // There is no pause after the last attempt, so 3 retries sleep about 2 s in all, plus the
        // time of the ping runs.
        if (i + 1 < retries)
            QThread::sleep(1);
    }
    return successes;
}

void PingWorker::run()
{
    handed_over_.load(std::memory_order_acquire);
    int successes = 0;
    bool dns_error = false;
    try {
        // An address that does not resolve skips the pings and reports 0 of `retries` with
        // dns_error set.
        if (resolve_ipv4(ip))
            successes = _run_attempts();
        else
            dns_error = true;
    } catch (...) {
        // The node must still hear back, or it would stay in flight forever.
    }
    // Reached on every path, even after an exception, so the coordinator always gets one result
    // per probe.
    Q_EMIT signals->ping_result(node_id, successes, retries, dns_error);
}
