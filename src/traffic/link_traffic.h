#pragma once

#include "map/node_link.h"
#include "traffic/traffic_poller.h"

#include <QList>
#include <QObject>
#include <functional>
#include <vector>

class ComputerNode;
class QSettings;
class NodeLink;
class QTimer;
class TrafficHistory;

// The links of the map and their traffic: every link end that knows its
// interface is watched by the poller, every rate goes into the history, and
// while the overlay is on each link with a rate is drawn by its load (see
// NodeLink::set_load). No link is held between rounds: the map is walked
// afresh, at most four times a second, so a link deleted meanwhile is never
// touched.
class LinkTraffic : public QObject {
    Q_OBJECT
public:
    using Nodes = std::function<QList<ComputerNode*>()>;
    // The interfaces (ifIndex, 0 when none) of each end of a link, one pair
    // per cable (a bundle has several).
    using EndInterfaces = std::function<std::vector<std::pair<int, int>>(const NodeLink&)>;

    LinkTraffic(SnmpPoller* snmp, TrafficPoller::TargetFor target_for, Nodes nodes, EndInterfaces interfaces,
                QObject* parent = nullptr);

    // Where rates are kept, and under which profile; none: not kept.
    void set_history(TrafficHistory* history, const QString& profile);
    void set_interval_ms(int ms) { poller_.set_interval_ms(ms); }
    // Credentials changed.
    void forget_targets() { poller_.forget_targets(); }

    // Links, their ends or their nodes' addresses changed.
    void map_changed();

    // The overlay: on, loaded links are drawn by their load; off, by state.
    void set_shown(bool shown);
    bool shown() const { return shown_; }

    const TrafficPoller& poller() const { return poller_; }
    // The load of a link as it would be drawn now, none without a rate at
    // either end that knows its interface.
    std::optional<LinkLoad> load_of(const NodeLink& link) const;

    // The ends of every link on the map that know their interface.
    QList<InterfaceEnd> watched_ends() const;

private:
    void apply();

    TrafficPoller poller_;
    Nodes nodes_;
    EndInterfaces interfaces_;
    TrafficHistory* history_ = nullptr;
    QString profile_;
    QTimer* timer_;
    bool ends_dirty_ = true;
    bool shown_ = false;
};

// The load of a link from what is known of its ends' interfaces: for each
// cable, the load of the interface at each end (none: not known). A
// direction of a cable is read at its sending end, else at its receiving
// end; a bundle's rates and speeds are the sums of its cables', and it is
// down when every cable is.
using CableLoads = std::pair<std::optional<InterfaceLoad>, std::optional<InterfaceLoad>>;
std::optional<LinkLoad> link_load(const std::vector<CableLoads>& cables);
inline std::optional<LinkLoad> link_load(const std::optional<InterfaceLoad>& a, const std::optional<InterfaceLoad>& b)
{
    return link_load(std::vector<CableLoads>{{a, b}});
}

// "Загрузка связей" is remembered per profile, in the window's settings (not
// in the map's file): the profiles that have it on.
bool link_load_shown(const QSettings& settings, const QString& profile);
void remember_link_load_shown(QSettings& settings, const QString& profile, bool shown);
