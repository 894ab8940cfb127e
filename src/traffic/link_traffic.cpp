/*
 * Turns the per-interface loads the poller gathers into a colour, width and label for each link of
 * the map, and keeps the poller's list of watched interfaces in step with the map. A refresh every
 * few seconds, or any call of map_changed, marks the ends dirty and starts a short single-shot
 * timer. When that timer fires, apply hands the poller the ends of every attached link and then,
 * while the overlay is shown, sets each link's load from load_of. Load updates restart the same
 * timer, so many updates arriving together cost one pass over the map. Each measured rate also
 * goes to the history under the current profile. Whether the overlay is on is stored in the
 * settings as a list of profiles.
 */
#include "traffic/link_traffic.h"

#include "map/computer_node.h"
#include "map/node_link.h"
#include "traffic/traffic_history.h"
#include "traffic/utilisation_scale.h"

#include <QSettings>
#include <QTimer>

namespace {
// The timer is only started when it is idle, so changes arriving within this window share one
// apply.
constexpr int kApplyMs = 250;
constexpr int kRefreshMs = 5000;
const QString kShownIn = QStringLiteral("link_load_profiles");

// Links of the map, each once.
template <typename F>
void for_each_link(const QList<ComputerNode*>& nodes, F f)
{
    // A link that sits in the lists of both its nodes is taken only from its first end, so it is
    // visited once; links that are not attached are skipped.
    for (ComputerNode* n : nodes)
        for (NodeLink* link : n->links())
            if (link->end_a() == n && link->attached())
                f(*link);
}
}  // namespace

std::optional<LinkLoad> link_load(const std::vector<CableLoads>& cables)
{
    // An end is used only if it was read, answered, and its agent was not silent; anything else
    // counts as no data.
    const auto usable = [](const std::optional<InterfaceLoad>& l) { return l && l->answered && !l->agent_silent; };
    // One direction of the link: its bit rate (summed over the cables that
    // have one) and the speed it is measured against.
    struct Direction {
        std::optional<double> bps;
        std::uint64_t speed = 0;
        int cables = 0;  // cables known in this direction
        int down = 0;    // of which down
    };
    const auto add = [&](Direction& d, const std::optional<InterfaceLoad>& sender,
                         const std::optional<InterfaceLoad>& receiver) {
        // The sending end is preferred and the receiving end is the fallback. When neither can be
        // used, this cable adds nothing to the direction and is not counted in `cables`.
        const InterfaceLoad* seen = usable(sender) ? &*sender : usable(receiver) ? &*receiver : nullptr;
        if (!seen)
            return;
        ++d.cables;
        // A cable counts as down when either usable end reports its interface is not up.
        d.down += (usable(sender) && !sender->oper_up) || (usable(receiver) && !receiver->oper_up);
        // The receiver's speed is used only when the sender cannot be used, because `seen` is the
        // sender whenever the sender is usable. A usable sender that reports speed 0 therefore
        // adds 0.
        d.speed += usable(sender) && sender->speed_bps ? sender->speed_bps : seen->speed_bps;
        // Cables with 40 and 60 Mbit/s out of their senders give a direction of 100 Mbit/s. The
        // speed still sums every counted cable, including those without a rate.
        std::optional<double> bps;
        if (usable(sender) && sender->rate)
            bps = sender->rate->out_bps;
        else if (usable(receiver) && receiver->rate)
            bps = receiver->rate->in_bps;
        if (bps)
            d.bps = d.bps.value_or(0) + *bps;
    };
    Direction a_to_b, b_to_a;
    for (const auto& [a, b] : cables) {
        add(a_to_b, a, b);
        add(b_to_a, b, a);
    }
    const auto all_down = [](const Direction& d) { return d.cables > 0 && d.down == d.cables; };
    // A link with no rate at all is still drawn when one direction has every known cable down.
    if (!a_to_b.bps && !b_to_a.bps && !all_down(a_to_b) && !all_down(b_to_a))
        return std::nullopt;
    // Down takes precedence over any rate. A missing rate, or a ratio that utilisation cannot
    // give, falls back to the unknown colour.
    const auto colour = [&](const Direction& d) {
        if (all_down(d))
            return interface_down_colour();
        if (!d.bps)
            return unknown_rate_colour();
        const std::optional<double> ratio = utilisation(*d.bps, d.speed);
        return ratio ? utilisation_colour(*ratio) : unknown_rate_colour();
    };
    LinkLoad load;
    load.from_a = colour(a_to_b);
    load.from_b = colour(b_to_a);
    // The width follows the faster direction's summed speed.
    load.width = link_width_for_speed(std::max(a_to_b.speed, b_to_a.speed));
    // As the first end sees it: in is what comes to it from b.
    load.text = load_label(b_to_a.bps, a_to_b.bps);
    return load;
}

// The poller starts at once, but it gets no ends until the first apply. That apply runs after
// map_changed, set_shown(true) or the first refresh.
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
    // Links, ports and addresses change in many ways (edits, undo, a loaded
    // profile, a search): the map's ends are taken afresh every few seconds.
    auto* refresh = new QTimer(this);
    refresh->start(kRefreshMs);
    connect(refresh, &QTimer::timeout, this, &LinkTraffic::map_changed);
    // While the overlay is hidden, new loads do not schedule a redraw; dirty ends are still sent
    // because map_changed starts the timer on its own.
    connect(&poller_, &TrafficPoller::loads_changed, this, [this] {
        if (shown_ && !timer_->isActive())
            timer_->start();
    });
    // Rates are recorded whether or not the overlay is shown, keyed by profile, address and
    // ifIndex.
    connect(&poller_, &TrafficPoller::rate_measured, this,
            [this](const InterfaceEnd& end, qint64 at_ms, const CounterRate& rate) {
                if (history_)
                    history_->record({profile_, end.ip, end.if_index}, {at_ms, rate.in_bps, rate.out_bps, rate.seconds});
            });
    poller_.start();
}

// A null history stops recording. The profile applies only to samples recorded afterwards.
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
    // Repeating the current state neither repaints nor clears the links.
    if (shown_ == shown)
        return;
    shown_ = shown;
    if (shown) {
        // Showing the overlay applies at once rather than after the timer, sending dirty ends too.
        apply();
        return;
    }
    // Hiding clears only the drawn loads; the ends stay watched and polling goes on.
    for_each_link(nodes_(), [](NodeLink& link) { link.set_load(std::nullopt); });
}

QList<InterfaceEnd> LinkTraffic::watched_ends() const
{
    QList<InterfaceEnd> ends;
    for_each_link(nodes_(), [&](NodeLink& link) {
        // An ifIndex of 0 or below means the end's interface is unknown and is skipped. An
        // interface used by two links is appended twice.
        for (const auto& [a, b] : interfaces_(link)) {
            if (a > 0)
                ends.append({link.end_a()->ip, a});
            if (b > 0)
                ends.append({link.end_b()->ip, b});
        }
    });
    return ends;
}

std::optional<LinkLoad> LinkTraffic::load_of(const NodeLink& link) const
{
    // An unknown interface yields no load without asking the poller.
    const auto at = [this](const ComputerNode* n, int index) -> std::optional<InterfaceLoad> {
        if (index <= 0)
            return std::nullopt;
        return poller_.load({n->ip, index});
    };
    std::vector<CableLoads> cables;
    for (const auto& [a, b] : interfaces_(link))
        cables.emplace_back(at(link.end_a(), a), at(link.end_b(), b));
    if (cables.empty())
        return std::nullopt;
    return link_load(cables);
}

void LinkTraffic::apply()
{
    // Ends are sent only after a change was flagged, and even while the overlay is hidden.
    if (ends_dirty_) {
        ends_dirty_ = false;
        poller_.set_interfaces(watched_ends());
    }
    if (!shown_)
        return;
    for_each_link(nodes_(), [this](NodeLink& link) { link.set_load(load_of(link)); });
}

bool link_load_shown(const QSettings& settings, const QString& profile)
{
    return settings.value(kShownIn).toStringList().contains(profile);
}

void remember_link_load_shown(QSettings& settings, const QString& profile, bool shown)
{
    QStringList profiles = settings.value(kShownIn).toStringList();
    // Removing the profile first keeps it listed at most once, however often it is turned on.
    profiles.removeAll(profile);
    if (shown)
        profiles.append(profile);
    settings.setValue(kShownIn, profiles);
}
