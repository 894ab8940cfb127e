#pragma once

#include "checks/service_check.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QSslError>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

class QNetworkAccessManager;
class QSslCertificate;
class QTimer;

class CheckEngine;

// What passes between the engine's thread and the thread that drives it:
// both sides touch it only under `mutex`, and each wakes the other with a
// queued call by name that carries nothing, so every hand-over is one the
// race checker can see (it cannot see into Qt's event queue).
struct CheckMailbox {
    std::mutex mutex;
    std::vector<std::function<void(CheckEngine&)>> commands;  // to the engine
    QList<std::pair<CheckResult, quint32>> results;           // from it
};

// One check as it runs: whose it is, where it goes and how often.
struct CheckTarget {
    quint64 check_id = 0;
    quint64 node_id = 0;
    quint32 generation = 0;  // raised by every replacement
    QString host;            // the node's address as the user typed it
    ServiceCheck check;
    int interval_s = 10;     // the check's own, else the node's
};

// Runs every check on the thread it lives on, all at once and without
// waiting on any: sockets, replies and lookups report by signals, and one
// timer wakes the engine for the next check due or the next time-out. A
// check is due its interval after its previous start (after its end when it
// ran longer). ServiceChecker owns it on a thread of its own; every call
// below must come on that thread.
class CheckEngine : public QObject {
    Q_OBJECT
public:
    explicit CheckEngine(QObject* parent = nullptr);
    ~CheckEngine() override;

    // Set before the engine's thread starts: commands come from `mailbox`,
    // and results go to it, `receiver` being woken by its slot
    // "_take_results" whenever results wait where none did.
    void set_mailbox(std::shared_ptr<CheckMailbox> mailbox, QObject* receiver);
    // Runs the commands waiting in the mailbox.
    Q_INVOKABLE void _run_commands();

    // Adds checks, or replaces those with a known id (a replaced check starts
    // over: pending, due at once, its run under way dropped). With `spread`
    // the first runs of new checks sharing an interval are spaced evenly over
    // it; otherwise they are due at once.
    void add(const std::vector<CheckTarget>& targets, bool spread);
    // A new interval only: state and schedule kept, the next run moved.
    void retime(quint64 check_id, int interval_s);
    void remove(const std::vector<quint64>& check_ids);
    void set_paused(bool paused);
    void check_now(quint64 check_id);
    // Trusted besides the system's roots.
    void set_extra_ca(const QList<QSslCertificate>& certificates);

    int in_flight() const { return in_flight_; }
    // Runs at once at most (open sockets stay well under the process's limit).
    int max_in_flight = 4096;

    // Results go out together at most this often: one hand-over to the GUI
    // thread for many of them.
    static constexpr int kDeliverMs = 100;

private:
    struct Entry {
        CheckTarget t;
        CheckTracker tracker;
        std::optional<StatusSet> statuses;
        QString config_error;
        quint32 serial = 0;       // the one timer event of the entry that counts
        qint64 due = 0;           // ms on clock_
        bool running = false;
        bool waiting = false;     // due, held by the pause or the limit
        qint64 started_ns = 0;
        QObject* io = nullptr;    // the socket or reply of the run
        int lookup_id = -1;
        int http_status = 0;
        std::optional<double> first_answer_ms;
        QByteArray body;
        QList<QSslError> ssl_errors;
    };
    struct Event {
        qint64 at;
        quint64 id;
        quint32 serial;
        bool deadline;
        bool operator>(const Event& o) const { return at > o.at; }
    };

    qint64 _now() const { return clock_.elapsed(); }
    double _since_start_ms(const Entry& e) const;
    Entry* _running(quint64 id, quint32 serial);
    void _schedule(Entry& e, qint64 at, bool deadline);
    void _arm();
    void _wake();
    void _start(Entry& e);
    void _start_tcp(Entry& e);
    void _start_http(Entry& e);
    void _start_tls(Entry& e);
    void _start_dns(Entry& e);
    void _http_headers(Entry& e);
    void _http_body(Entry& e);
    void _http_finished(Entry& e);
    void _finish(Entry& e, CheckOutcome outcome);
    void _release(Entry& e);
    void _start_waiting();
    QSslConfiguration _tls_config(bool verify) const;

    // Results in the order they came, each with the generation of its check.
    void _deliver();

    QElapsedTimer clock_;
    QTimer* timer_;
    QTimer* deliver_timer_;
    QList<std::pair<CheckResult, quint32>> outbox_;
    std::shared_ptr<CheckMailbox> mailbox_;
    QObject* receiver_ = nullptr;
    qint64 armed_at_ = -1;
    bool waking_ = false;  // _wake sets the timer once when it is done
    std::unordered_map<quint64, Entry> entries_;
    std::priority_queue<Event, std::vector<Event>, std::greater<Event>> events_;
    std::deque<quint64> waiting_;
    int in_flight_ = 0;
    bool paused_ = false;
    // Made at the first HTTP check; one that verifies certificates and one
    // that does not, since Qt keeps a connection's TLS settings for every
    // later request to the same address and port.
    QNetworkAccessManager* nam_[2] = {nullptr, nullptr};
    QList<QSslCertificate> extra_ca_;
    QSslConfiguration tls_base_;
};
