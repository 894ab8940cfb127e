/*
 * Turns nodes' repeated status announcements into status-change events, keeping each watched
 * node's profile, address, name and last reported status under its node id. watch() connects to
 * the node's status and destruction signals. on_status filters out repeats. end() emits a closing
 * "off" event when the node is destroyed, when its address or name changes, and from close_all,
 * which the destructor also calls. Every event is stamped by the replaceable clock.
 */
#include "monitor/node_status_watch.h"

#include "map/computer_node.h"
#include "monitor/ping_method.h"

#include <QDateTime>

NodeStatusWatch::NodeStatusWatch(std::function<QString()> profile, QObject* parent)
    : QObject(parent), clock([] { return QDateTime::currentMSecsSinceEpoch(); }), profile_(std::move(profile))
{
}

NodeStatusWatch::~NodeStatusWatch()
{
    close_all();
}

void NodeStatusWatch::watch(ComputerNode* node)
{
    const quint64 id = node->node_id();
    // A node already watched is skipped, so its signals are never connected twice.
    if (known_.contains(id))
        return;
    const QString profile = profile_ ? profile_() : QString();
    // Without a profile the node is not recorded, so a later watch call can still take it.
    if (profile.isEmpty())
        return;
    known_.insert(id, Known{profile, node->ip, node->name, QString(), false});
    connect(node->signals, &NodeSignals::status_changed, this, &NodeStatusWatch::on_status);
    // The lambda keeps only the id, because the node is already being destroyed when this runs.
    connect(node->signals, &QObject::destroyed, this, [this, id] {
        const auto it = known_.find(id);
        if (it == known_.end())
            return;
        end(id, *it);
        known_.erase(it);
    });
}

void NodeStatusWatch::end(quint64 id, Known& known)
{
    // A node never reported, or already ended, gets no second "off".
    if (known.status.isEmpty() || known.status == QLatin1String("off"))
        return;
    NodeStatusEvent e{nullptr, id, known.profile, known.ip, known.name, known.status, QStringLiteral("off"), false,
                      clock()};
    known.status = QStringLiteral("off");
    Q_EMIT status_changed(e);
}

void NodeStatusWatch::on_status(ComputerNode* node)
{
    const auto it = known_.find(node->node_id());
    if (it == known_.end())
        return;
    Known& known = *it;
    // A new address or name ends the old identity with "off". The status is then cleared, so the
    // next event starts with an empty previous status, as for a new node.
    if (known.ip != node->ip || known.name != node->name) {
        end(node->node_id(), known);
        known.ip = node->ip;
        known.name = node->name;
        known.status.clear();
    }
    if (known.status == node->status && known.dns_error == node->dns_error)
        return;
    // A node never watched in this run that is (still) black has nothing to tell.
    if ((known.status.isEmpty() || known.status == QLatin1String("off")) && node->status == QLatin1String("black"))
        return;
    // The event carries the node and the average round trip from its latest checks.
    NodeStatusEvent e{node,          node->node_id(),  known.profile,
                      known.ip,      known.name,       known.status,
                      node->status,  node->dns_error,  clock(),
                      average_rtt_ms(node->rtts_ms)};
    known.status = node->status;
    known.dns_error = node->dns_error;
    Q_EMIT status_changed(e);
}

void NodeStatusWatch::close_all()
{
    // Entries are not removed here, but end sets each status to "off", so a second close_all emits
    // nothing.
    for (auto it = known_.begin(); it != known_.end(); ++it)
        end(it.key(), *it);
}
