#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class ComputerNode;

// One change of a watched node's status. `node` is empty when the node left
// the monitor (status "off").
struct NodeStatusEvent {
    ComputerNode* node = nullptr;
    quint64 node_id = 0;
    QString profile;
    QString ip;
    QString name;
    QString previous;  // "" when nothing was known of the node before
    QString status;
    bool dns_error = false;
    qint64 at_ms = 0;
    std::optional<double> rtt_ms;  // of the check that gave the status
};

// Turns the nodes' status announcements (sent at every icon re-pick, changed
// or not) into real changes: a node is watched from when the ping tick first
// meets it and reported from its first announcement after that (its first
// check), then only when its status or DNS mark differs; a node that was
// never reported is not reported as black (untracked or paused from the
// start), and a node that goes away, or whose address or name changes, ends
// with "off".
class NodeStatusWatch : public QObject {
    Q_OBJECT
public:
    // `profile` names the profile current when a node is first met.
    explicit NodeStatusWatch(std::function<QString()> profile, QObject* parent = nullptr);
    ~NodeStatusWatch() override;

    void watch(ComputerNode* node);

    // Ends every watched node with "off" (the program closes).
    void close_all();

    // Milliseconds since the epoch; replaceable for tests.
    std::function<qint64()> clock;

Q_SIGNALS:
    void status_changed(const NodeStatusEvent& event);

private:
    struct Known {
        QString profile;
        QString ip;
        QString name;
        QString status;  // last reported; "" for none yet
        bool dns_error = false;
    };
    void on_status(ComputerNode* node);
    void end(quint64 id, Known& known);

    std::function<QString()> profile_;
    QHash<quint64, Known> known_;
};
