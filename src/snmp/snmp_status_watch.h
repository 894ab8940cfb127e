#pragma once

#include "snmp/snmp_types.h"

#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <functional>
#include <optional>

class ComputerNode;
class QGraphicsScene;
class QTimer;
class SnmpPoller;

// The agent a node's address is read through; nothing: no SNMP rule.
using SnmpTargetLookup = std::function<std::optional<SnmpTarget>(const QString& address)>;

// What the light poll last learnt of one node's agent.
struct SnmpNodeStatus {
    QString sys_name;
    std::optional<std::int64_t> uptime_ticks;
    QDateTime read_at;           // of the last answer
    bool answered_once = false;  // since the map was opened
    bool answering = false;      // the last poll had an answer
    QString error;               // of the last poll, when it had none
    qint64 asked_at_ms = 0;      // monotonic time of the last poll
};

// The node tooltip's SNMP lines: the name and the uptime (as of the last
// answer), and a line when the agent stopped answering.
QStringList snmp_status_lines(const SnmpNodeStatus& status);
// An agent that answered before and no longer does, while ping answers.
bool snmp_agent_silent(const SnmpNodeStatus& status, const ComputerNode& node);

// A light periodic SNMP poll of the map: one GET of sysName and sysUpTime per
// watched node (tracked, pings not paused, an IPv4 address with an SNMP
// rule) every `interval_ms`, and at once when its ping turns green. The
// nodes get the tooltip lines and the "agent silent" mark. Nodes are looked
// at on a short tick, by id, so a node deleted meanwhile is simply not found.
class SnmpStatusWatch : public QObject {
    Q_OBJECT
public:
    // `lookup` is asked once per tick for the rules of that moment (none:
    // nothing is polled, e.g. while the keychain is locked).
    SnmpStatusWatch(QGraphicsScene* scene, std::function<std::optional<SnmpTargetLookup>()> lookup,
                    QObject* parent = nullptr);
    ~SnmpStatusWatch() override;

    int interval_ms = 5 * 60 * 1000;
    // Starts the tick (every `tick_ms`).
    void start(int tick_ms = 5000);
    void stop();
    // One tick now: polls the nodes that are due.
    void tick();
    // Forgets every node (another map was loaded).
    void clear();

    const SnmpNodeStatus* status(quint64 node_id) const;

Q_SIGNALS:
    // After a node's status was updated from an answer (or its absence).
    void status_changed(quint64 node_id);

private:
    void _on_finished(quint64 request_id, const SnmpResult& result);
    void _show(ComputerNode* node, const SnmpNodeStatus& status);

    QGraphicsScene* scene_;
    std::function<std::optional<SnmpTargetLookup>()> lookup_;
    SnmpPoller* poller_;
    QTimer* timer_;
    QHash<quint64, SnmpNodeStatus> status_;
    QHash<quint64, QString> last_ping_;      // node -> status at the last tick
    QHash<quint64, quint64> request_node_;   // request id -> node id
    QHash<quint64, quint64> node_request_;   // node id -> request id under way
};
