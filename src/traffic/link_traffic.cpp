#include "traffic/link_traffic.h"

#include "map/computer_node.h"
#include "map/node_link.h"
#include "traffic/traffic_history.h"
#include "traffic/utilisation_scale.h"

#include <QTimer>

namespace {
constexpr int kApplyMs = 250;

// Links of the map, each once.
template <typename F>
void for_each_link(const QList<ComputerNode*>& nodes, F f)
{
    for (ComputerNode* n : nodes)
        for (NodeLink* link : n->links())
            if (link->end_a() == n && link->attached())
                f(*link);
}
}  // namespace

std::optional<LinkLoad> link_load(const std::optional<InterfaceLoad>& a, const std::optional<InterfaceLoad>& b)
{
    const auto usable = [](const std::optional<InterfaceLoad>& l) { return l && l->answered && !l->agent_silent; };
    if (!usable(a) && !usable(b))
        return std::nullopt;
    // Each direction: the bit rate and the speed it is measured against.
    struct Direction {
        std::optional<double> bps;
        std::uint64_t speed = 0;
        bool down = false;
    };
    const auto direction = [&](const std::optional<InterfaceLoad>& sender, const std::optional<InterfaceLoad>& receiver) {
        Direction d;
        if (usable(sender)) {
            d.down = !sender->oper_up;
            d.speed = sender->speed_bps;
            if (sender->rate)
                d.bps = sender->rate->out_bps;
        }
        if (!d.bps && usable(receiver)) {
            d.down = d.down || !receiver->oper_up;
            if (!d.speed)
                d.speed = receiver->speed_bps;
            if (receiver->rate)
                d.bps = receiver->rate->in_bps;
        }
        return d;
    };
    const Direction a_to_b = direction(a, b);
    const Direction b_to_a = direction(b, a);
    if (!a_to_b.bps && !b_to_a.bps && !a_to_b.down && !b_to_a.down)
        return std::nullopt;
    const auto colour = [](const Direction& d) {
        if (d.down)
            return interface_down_colour();
        if (!d.bps)
            return unknown_rate_colour();
        const std::optional<double> ratio = utilisation(*d.bps, d.speed);
        return ratio ? utilisation_colour(*ratio) : unknown_rate_colour();
    };
    LinkLoad load;
    load.from_a = colour(a_to_b);
    load.from_b = colour(b_to_a);
    load.width = link_width_for_speed(std::max(a_to_b.speed, b_to_a.speed));
    // As the first end sees it: in is what comes to it from b.
    load.text = load_label(b_to_a.bps, a_to_b.bps);
    return load;
}

LinkTraffic::LinkTraffic(SnmpPoller* snmp, TrafficPoller::TargetFor target_for, Nodes nodes,
                         EndInterfaces interfaces, QObject* parent)
    : QObject(parent),
      poller_(snmp, std::move(target_for)),
      nodes_(std::move(nodes)),
      interfaces_(std::move(interfaces)),
      timer_(new QTimer(this))
{
    timer_->setSingleShot(true);
    timer_->setInterval(kApplyMs);
    connect(timer_, &QTimer::timeout, this, &LinkTraffic::apply);
    connect(&poller_, &TrafficPoller::loads_changed, this, [this] {
        if (shown_ && !timer_->isActive())
            timer_->start();
    });
    connect(&poller_, &TrafficPoller::rate_measured, this,
            [this](const InterfaceEnd& end, qint64 at_ms, const CounterRate& rate) {
                if (history_)
                    history_->record({profile_, end.ip, end.if_index}, {at_ms, rate.in_bps, rate.out_bps, rate.seconds});
            });
    poller_.start();
}

void LinkTraffic::set_history(TrafficHistory* history, const QString& profile)
{
    history_ = history;
    profile_ = profile;
}

void LinkTraffic::map_changed()
{
    ends_dirty_ = true;
    if (!timer_->isActive())
        timer_->start();
}

void LinkTraffic::set_shown(bool shown)
{
    if (shown_ == shown)
        return;
    shown_ = shown;
    if (shown) {
        apply();
        return;
    }
    for_each_link(nodes_(), [](NodeLink& link) { link.set_load(std::nullopt); });
}

QList<InterfaceEnd> LinkTraffic::watched_ends() const
{
    QList<InterfaceEnd> ends;
    for_each_link(nodes_(), [&](NodeLink& link) {
        const auto [a, b] = interfaces_(link);
        if (a > 0)
            ends.append({link.end_a()->ip, a});
        if (b > 0)
            ends.append({link.end_b()->ip, b});
    });
    return ends;
}

std::optional<LinkLoad> LinkTraffic::load_of(const NodeLink& link) const
{
    const auto [a, b] = interfaces_(link);
    const auto at = [this](const ComputerNode* n, int index) -> std::optional<InterfaceLoad> {
        if (index <= 0)
            return std::nullopt;
        return poller_.load({n->ip, index});
    };
    return link_load(at(link.end_a(), a), at(link.end_b(), b));
}

void LinkTraffic::apply()
{
    if (ends_dirty_) {
        ends_dirty_ = false;
        poller_.set_interfaces(watched_ends());
    }
    if (!shown_)
        return;
    for_each_link(nodes_(), [this](NodeLink& link) { link.set_load(load_of(link)); });
}
