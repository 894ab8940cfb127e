#pragma once

#include <QObject>
#include <QRunnable>
#include <QString>
#include <atomic>

// Signal carrier of one probe. It belongs to the worker, never to the node:
// the node and its NodeSignals may be destroyed while the probe runs.
class PingWorkerSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    // Emitted once per probe, on the pool thread; node_id is the probed
    // node's identity (ComputerNode::node_id), total is the retry count.
    void ping_result(quint64 node_id, int successes, int total, bool dns_error);
};

// One probe of one node on the application-wide pool: IPv4 resolution, then
// `retries` single-echo pings with a 1 s pause between them. It works on the
// values copied at dispatch and reports through its own carrier, so a pool
// thread never touches a node; the coordinator looks the node up by id on the
// GUI thread.
class PingWorker : public QRunnable {
public:
    // `carrier`, when given, is taken over (the dispatcher connects it before
    // handing it in); else the worker makes its own.
    PingWorker(const QString& ip, int retries, quint64 node_id, PingWorkerSignals* carrier = nullptr);
    ~PingWorker() override;

    void run() override;

    const QString ip;
    const int retries;
    const quint64 node_id;
    // Made and connected on the dispatching (GUI) thread and destroyed there
    // too (the worker hands it to deleteLater): the pool thread only emits
    // through it, so it never dies under a receiver that is going away.
    PingWorkerSignals* const signals;

    // The system whose ping command line is used (current_system_name()).
    QString system_name;

private:
    // Attempts of the probe; each counts as a success only on exit status 0.
    int _run_attempts() const;

    // Qt's pool hands a task to its thread through locks ThreadSanitizer
    // cannot see (futexes inside Qt); this release/acquire pair shows it that
    // the values above were complete before run() reads them.
    std::atomic<bool> handed_over_{false};
};
