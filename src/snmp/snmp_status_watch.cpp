/*
 * Runs a light SNMP poll over the map's computer nodes. A timer calls tick, which sends one GET of
 * sysName and sysUpTime per due node through a poller owned by this object. Two hashes link
 * request ids and node ids both ways, so each node has at most one request under way and each
 * answer finds its node. _on_finished folds the answer into the node's SnmpNodeStatus, and _show
 * turns that status into tooltip lines and the silent mark.
 */
#include "snmp/snmp_status_watch.h"

#include "app/guarded.h"
#include "map/computer_node.h"
#include "map/scene_nodes.h"
#include "snmp/snmp_device_facts.h"
#include "snmp/snmp_poller.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTimer>

namespace {
const SnmpOid kSysName{1, 3, 6, 1, 2, 1, 1, 5, 0};
const SnmpOid kSysUpTime{1, 3, 6, 1, 2, 1, 1, 3, 0};

// Milliseconds since the first call in this process; only differences such as now - asked_at_ms
// are used.
qint64 monotonic_ms()
{
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

bool is_ipv4_literal(const QString& text)
{
    QHostAddress address;
    return address.setAddress(text.trimmed()) && address.protocol() == QAbstractSocket::IPv4Protocol;
}
}  // namespace

QStringList snmp_status_lines(const SnmpNodeStatus& s)
{
    QStringList lines;
    // Nothing until a first answer, so a node with no SNMP rule, or whose agent never answered,
    // shows no lines.
    if (!s.answered_once)
        return lines;
    if (!s.sys_name.isEmpty())
        lines << QStringLiteral("SNMP sysName: %1").arg(s.sys_name);
    if (s.uptime_ticks)
        lines << QStringLiteral("Время работы (SNMP): %1 (на %2)")
                     .arg(format_uptime(*s.uptime_ticks), s.read_at.toString(QStringLiteral("HH:mm")));
    if (!s.answering)
        lines << QStringLiteral("SNMP: агент не отвечает (%1)").arg(s.error);
    return lines;
}

bool snmp_agent_silent(const SnmpNodeStatus& s, const ComputerNode& node)
{
    return s.answered_once && !s.answering && node.status == QLatin1String("green");
}

SnmpStatusWatch::SnmpStatusWatch(QGraphicsScene* scene, std::function<std::optional<SnmpTargetLookup>()> lookup,
                                 QObject* parent)
    : QObject(parent), scene_(scene), lookup_(std::move(lookup)), poller_(new SnmpPoller(this)),
      timer_(new QTimer(this))
{
    connect(poller_, &SnmpPoller::finished, this, guarded(this, &SnmpStatusWatch::_on_finished));
    connect(timer_, &QTimer::timeout, this, guarded(this, &SnmpStatusWatch::tick));
}

SnmpStatusWatch::~SnmpStatusWatch() = default;

void SnmpStatusWatch::start(int tick_ms)
{
    timer_->start(tick_ms);
}

void SnmpStatusWatch::stop()
{
    timer_->stop();
}

// Cancelling first keeps any finished signal for the old map's requests from arriving. Emptying
// last_ping_ makes every node's next ping status count as new, so green nodes are asked at once.
void SnmpStatusWatch::clear()
{
    for (auto it = request_node_.cbegin(); it != request_node_.cend(); ++it)
        poller_->cancel(it.key());
    request_node_.clear();
    node_request_.clear();
    status_.clear();
    last_ping_.clear();
}

const SnmpNodeStatus* SnmpStatusWatch::status(quint64 node_id) const
{
    const auto it = status_.constFind(node_id);
    return it == status_.cend() ? nullptr : &it.value();
}

void SnmpStatusWatch::tick()
{
    if (!scene_)
        return;
    std::optional<SnmpTargetLookup> lookup;
    bool looked_up = false;
    const qint64 now = monotonic_ms();
    for (ComputerNode* node : scene_nodes(*scene_)) {
        const quint64 id = node->node_id();
        // Empty for a node not seen before, so a node already green on its first tick counts as
        // turned green.
        const QString before = last_ping_.value(id);
        last_ping_.insert(id, node->status);
        if (before != node->status) {
            if (const auto known = status_.constFind(id); known != status_.cend())
                _show(node, *known);
        }
        if (!node->track || node->global_pause || node_request_.contains(id) || !is_ipv4_literal(node->ip))
            continue;
        const auto known = status_.constFind(id);
        const bool turned_green = node->status == QLatin1String("green") && before != QLatin1String("green");
        const bool due = known == status_.cend() || now - known->asked_at_ms >= interval_ms;
        if (!turned_green && !due)
            continue;
        // The lookup runs at most once per tick, and only once some node is due; if it gives
        // nothing, the tick ends here and no later node is asked either.
        if (!looked_up) {
            lookup = lookup_ ? lookup_() : std::nullopt;
            looked_up = true;
        }
        if (!lookup)
            return;
        SnmpNodeStatus& s = status_[id];
        // Stamped before the rule is looked up, so a node with no rule is tried again only after
        // interval_ms: asked at 1000, it is due again at 301000 with the default 300000.
        s.asked_at_ms = now;
        const std::optional<SnmpTarget> target = (*lookup)(node->ip);
        if (!target)
            continue;  // no SNMP rule: never asked
        const quint64 request = poller_->get(*target, {kSysName, kSysUpTime});
        request_node_.insert(request, id);
        node_request_.insert(id, request);
    }
}

void SnmpStatusWatch::_on_finished(quint64 request_id, const SnmpResult& result)
{
    // take yields 0 for an id it does not hold, and the answer is then ignored.
    const quint64 id = request_node_.take(request_id);
    if (!id)
        return;
    node_request_.remove(id);
    SnmpNodeStatus& s = status_[id];
    if (result.error.ok()) {
        s.answered_once = true;
        s.answering = true;
        s.error.clear();
        s.read_at = QDateTime::currentDateTime();
        for (const SnmpVarbind& vb : result.rows) {
            if (vb.oid == kSysName && vb.type == SnmpType::OctetString)
                s.sys_name = vb.text().trimmed();
            else if (vb.oid == kSysUpTime && vb.type == SnmpType::TimeTicks)
                s.uptime_ticks = vb.integer;
        }
    } else {
        // The name, uptime and read_at of the last answer are kept, so the tooltip still shows
        // them beside the error line.
        s.answering = false;
        s.error = result.error.text;
    }
    if (scene_) {
        // The node is looked up again by id; if it has left the scene, its status is still kept
        // and the signal still emitted.
        for (ComputerNode* node : scene_nodes(*scene_)) {
            if (node->node_id() == id) {
                _show(node, s);
                break;
            }
        }
    }
    Q_EMIT status_changed(id);
}

void SnmpStatusWatch::_show(ComputerNode* node, const SnmpNodeStatus& s)
{
    node->set_snmp_view(snmp_status_lines(s), snmp_agent_silent(s, *node));
}
