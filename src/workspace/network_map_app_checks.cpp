// The hub's side of service checks and dependencies: the checks, parents
// and outage grouping live in src/checks/ and map_checks.
#include "workspace/network_map_app.h"

#include "app/guarded.h"
#include "checks/outage_watch.h"
#include "map/computer_node.h"
#include "monitor/change_alerts.h"
#include "monitor/monitor_services.h"
#include "monitor/reachability_history.h"
#include "workspace/map_checks.h"
#include "workspace/node_check_mark.h"
#include "workspace/node_list_panel.h"

#include <QListWidget>
#include <QMenu>

namespace {
// Gives the lowercase key stored as a history record's status. Pending leaves the switch through
// its break and reaches the shared return, so it gets "pending" like any value the switch does not
// list.
QString state_key(CheckState state)
{
    switch (state) {
    case CheckState::Ok:
        return QStringLiteral("ok");
    case CheckState::Warning:
        return QStringLiteral("warning");
    case CheckState::Down:
        return QStringLiteral("down");
    case CheckState::Unknown:
        return QStringLiteral("unknown");
    case CheckState::Pending:
        break;
    }
    return QStringLiteral("pending");
}
}  // namespace

// Needs monitor_services, node_list and sidebar to exist already, since it reads
// monitor_services->alerts and sets hooks on the services. MapChecks is handed the undo stack.
void NetworkMapApp::wire_checks()
{
    map_checks = new MapChecks(this, undo_stack);
    // The delegate has the sidebar as its Qt parent, so the sidebar deletes it.
    sidebar->setItemDelegate(new CheckMarkDelegate(sidebar));
    // Each node change rebuilds the node's marks from the check summary and from whether a down
    // cause exists, then sets them on the map item and on its sidebar row. A node without a row in
    // node_items gets a null item from value(), so only the map item is updated.
    connect(map_checks, &MapChecks::node_changed, this, [this](ComputerNode* node) {
        NodeMarks marks{map_checks->summary(node), map_checks->down_cause(node) != nullptr};
        NodeCheckMark::show_on(node, marks);
        if (QListWidgetItem* row = node_list->node_items.value(node->node_id()))
            set_row_marks(row, marks);
    });
    // The monitor's tooltip asks map_checks for extra lines at display time, so tooltips follow
    // the current checks.
    monitor_services->more_tooltip_lines = [this](const ComputerNode* node) { return map_checks->tooltip_lines(node); };

    // One path for alerts: outages are told grouped by the dependencies once
    // the map has any check or parent, else node by node as before.
    ChangeAlerts* alerts = monitor_services->alerts.get();
    // The alert service calls this to learn whether map_checks is grouping outages now, so the
    // answer changes as checks and parents are added or removed.
    alerts->grouped_elsewhere = [this] { return map_checks->active(); };
    // active() is checked again when each notice arrives, so a notice that comes after the map's
    // last check or parent is gone is dropped.
    connect(map_checks, &MapChecks::notice, this, [this, alerts](const OutageNotice& n) {
        if (map_checks->active())
            alerts->tell(n.title, n.text, n.alarm);
    });
    // The tray tooltip is rebuilt from the outage grouper on every count change.
    connect(map_checks, &MapChecks::counts_changed, this,
            [this, alerts] { alerts->set_tray_status(map_checks->outages->grouper.tray_tooltip()); });

    // Stores each check result in the reachability history, under the profile name and the node's
    // ip and name.
    connect(map_checks, &MapChecks::check_changed, this,
            [this](ComputerNode* node, const QString& title, const CheckResult& r) {
                // Nothing is stored without a history object or a profile name.
                if (!monitor_services->history || monitor_services->profile_name().isEmpty())
                    return;
                StatusChange change;
                change.at_ms = r.at_ms;
                change.status = state_key(r.state);
                change.rtt_ms = r.response_ms;
                change.check = title;
                // For example, detail "timeout" gives the state words, then " — timeout". An empty
                // detail leaves only the state words.
                change.detail = check_state_words(r.state) + (r.detail.isEmpty() ? QString() : QStringLiteral(" — ") + r.detail);
                monitor_services->history->record(monitor_services->profile_name(), node->ip, node->name, change);
            });
}

// Always adds a separator and the services entry. The two dependency entries appear only for a
// single node, and the links entry is disabled when that node has no links.
std::function<bool(QAction*)> NetworkMapApp::add_checks_entries(QMenu& menu, const QList<ComputerNode*>& list)
{
    menu.addSeparator();
    QAction* services = menu.addAction(QStringLiteral("Службы…"));
    QAction* parent = nullptr;
    QAction* by_links = nullptr;
    if (list.size() == 1) {
        parent = menu.addAction(QStringLiteral("Зависит от…"));
        by_links = menu.addAction(QStringLiteral("Назначить зависимости по связям"));
        by_links->setEnabled(!list.first()->links().isEmpty());
    }
    // The list and the action pointers are captured by value, so the handler can be called after
    // exec returns, while the menu still exists.
    return [this, list, services, parent, by_links](QAction* chosen) {
        // This check matters for a multi-node list: parent and by_links are null there, and a null
        // choice would otherwise match them and call list.first() on the wrong branch.
        if (!chosen)
            return false;
        if (chosen == services) {
            // One node opens its own service editor, while several nodes get a service added to
            // all of them.
            if (list.size() == 1)
                map_checks->edit_services(list.first());
            else
                map_checks->add_service_to(list);
        } else if (chosen == parent) {
            map_checks->choose_parent(list.first(), nodes());
        } else if (chosen == by_links) {
            map_checks->assign_by_links(list.first(), nodes());
        } else {
            // A false result lets the caller go on to match its own entries.
            return false;
        }
        return true;
    };
}
