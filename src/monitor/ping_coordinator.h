#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "monitor/monitor_load.h"

class ComputerNode;
class IcmpProber;
struct IcmpCheckResult;
class NodeSignals;
class PingWorker;
class QGraphicsItem;
class QGraphicsScene;
class QThreadPool;
class QElapsedTimer;
class QTimer;

// Schedules ping probes for the tracked nodes of a scene: a tick on the GUI
// thread picks at most `per_tick` due nodes, in name order, and hands a
// PingWorker for each to the application-wide pool; with the built-in ICMP
// prober set, every due node goes to the prober instead, at its time (a
// burst of thousands at once is spread over a few short follow-up runs).
// Results come back to the GUI thread by node id and reach only nodes that
// are still on the map. Once a second the tick also tells whether nodes wait
// for their checks much longer than their interval (lag_changed).
class PingCoordinator : public QObject {
    Q_OBJECT
public:
    explicit PingCoordinator(QGraphicsScene* scene, int max_threads = 10, QObject* parent = nullptr);
    ~PingCoordinator() override;

    void start(int tick_ms = 200);
    void stop();

    // One tick. Called by the timer; tests call it directly.
    void _process_queue();

    QGraphicsScene* scene;
    QTimer* timer;
    QThreadPool* pool;

    // Wall-clock milliseconds since the Unix epoch, with the fraction.
    // Replaceable, so tests can step time.
    std::function<double()> clock;

    // Hands a worker over to be run; by default pool->start(worker). Tests may
    // keep the worker and run it themselves; whoever takes it deletes it.
    std::function<void(PingWorker*)> submit;

    // Probes dispatched and not yet answered (results of removed nodes included).
    int in_flight_count() const { return int(in_flight_.size()); }

    // A tick whose share of time ran out with work left (an order being
    // rebuilt, checks for the prober still due) is followed by another run
    // as soon as the events waiting meanwhile were seen to, while the timer
    // runs or this is set; this runs it (by default _process_queue; the
    // benchmark drives the ticks itself and times these runs too).
    std::function<void()> follow_up;

    // Checks started per tick at most (the setting ping_per_tick).
    int per_tick = 3;

    // The built-in prober in use, or nullptr for the system ping.
    IcmpProber* prober() const { return prober_; }
    // Takes over `prober` (nullptr: back to the system ping). Checks the old
    // prober had under way are dropped, and their nodes become due again as
    // their interval runs out.
    void set_prober(std::unique_ptr<IcmpProber> prober);
    // Checks handed to the prober per tick at most: far above any steady
    // load (10,000 nodes every 10 s are 200 a tick), it only spreads the
    // first tick of a large map.
    int prober_per_tick = 2000;

    // When the scene's nodes changed, their order is rebuilt in steps: a map
    // of up to rebuild_whole_up_to nodes at once, a larger one over as many
    // ticks as it takes, each giving it about rebuild_slice_ns (reading
    // thousands of freshly made nodes alone costs milliseconds). Until it is
    // done no check goes out; the nodes already under way carry on.
    int rebuild_whole_up_to = 512;
    qint64 rebuild_slice_ns = 250000;

    // The load as the last lag check saw it.
    const MonitorLoad& load() const { return load_; }

Q_SIGNALS:
    // A node the tick meets for the first time: after its order was rebuilt,
    // before its first check; on a large map spread over ticks.
    void node_seen(ComputerNode* node);
    // A result was handed to a node that is still on the map; its status is
    // already updated.
    void check_completed(ComputerNode* node);
    // The number of lagging nodes changed (to or from 0 included).
    void lag_changed(const MonitorLoad& load);

private:
    // A result on the GUI thread: handed to the node only if it still lives
    // and is on this coordinator's scene.
    void _on_ping_result(quint64 node_id, int successes, int total, bool dns_error);
    // `rtts_ms`: the round trips the check measured, or nullptr for none.
    void _hand_result(quint64 node_id, int successes, int total, bool dns_error, const std::vector<double>* rtts_ms);
    void _on_prober_result(const IcmpCheckResult& result);

    void _dispatch(ComputerNode* node, double now);
    void _check_lag(double now);
    void _follow_up();
    // Takes the rebuild of the dispatch order a step further within the
    // tick's share of time; true once the order stands for the scene's
    // nodes at roster `revision`.
    bool _advance_rebuild(quint64 revision, const QElapsedTimer& spent);
    // Tells of nodes not yet announced, in dispatch order, within the tick's
    // share of time; false if a receiver changed the roster.
    bool _announce(quint64 revision, const QElapsedTimer& spent);

    // A node as the last tick saw it; `name` shares the node's string data,
    // so an unchanged data pointer means an unchanged name.
    struct SeenNode {
        ComputerNode* node;
        quint64 id;
        QString name;
        // Since when the node waits for a completed check, while it is
        // tracked and unpaused; unset otherwise.
        bool waiting = false;
        double waiting_since = 0.0;
        // The node's schedule as last looked at (see _process_queue): when
        // it is next due (with the prober), and what the lag check weighs.
        double due_at = 0.0;
        bool watched = false;  // tracked and not paused
        bool failing = false;  // red
        int interval = 0;
        int retries = 0;
        quint64 entry = 0;       // the node's scene entry
        bool announced = false;  // node_seen was emitted for it
    };
    static void _take_schedule(SeenNode& seen);
    QTimer* follow_up_timer_;
    // A rebuild of the order under way (see _advance_rebuild).
    struct Rebuild;
    std::unique_ptr<Rebuild> rebuild_;
    std::size_t announce_from_ = 0;  // no entry before it waits to be announced
    std::vector<SeenNode> seen_;  // in dispatch order: by name, then topmost first
    const SeenNode* _seen(quint64 id) const;
    SeenNode* _seen(quint64 id) { return const_cast<SeenNode*>(std::as_const(*this)._seen(id)); }

    MonitorLoad load_;
    bool lag_checked_ = false;
    double last_lag_check_ = 0.0;

    // Where each id stands in seen_: a table over the id range when the ids
    // are compact (the usual case, as a profile load numbers its nodes in a
    // row), else a hash.
    quint64 id_base_ = 0;
    std::vector<std::uint32_t> slot_by_id_;  // slot + 1; 0 for none
    QHash<quint64, std::uint32_t> slot_by_id_sparse_;
    bool dense_ids_ = true;

    struct InFlight {
        ComputerNode* node = nullptr;
        QPointer<NodeSignals> alive;  // null once the node is destroyed
        int probes = 0;
        int prober_checks = 0;  // of them, with the prober
        QString ip;  // the address the last of them checks
    };
    QHash<quint64, InFlight> in_flight_;
    IcmpProber* prober_ = nullptr;  // a child of this coordinator
    quint64 verified_revision_ = ~quint64(0);  // node roster the order was last checked against
    std::size_t names_checked_to_ = 0;  // where the next tick's look at kept names starts
    quint64 verified_schedule_ = ~quint64(0);  // schedule revision the due times were last taken at
};

// Compares two strings by their code points (lone surrogates stand for
// themselves): negative, zero or positive.
int compare_code_points(const QString& a, const QString& b);
