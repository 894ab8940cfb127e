// The hub's side of the monitor: the ping tick, the services around it
// (history, alerts, lag) and node discovery live in src/monitor/.
#include "workspace/network_map_app.h"

#include "app/guarded.h"
#include "app/prompts.h"
#include "map/computer_node.h"
#include "monitor/discovered_nodes.h"
#include "monitor/monitor_services.h"
#include "monitor/ping_coordinator.h"
#include "monitor/reachability_history.h"
#include "workspace/map_view.h"

#include <QCheckBox>
#include <QMenu>

// Creates the ping coordinator first because MonitorServices takes it. The profile directory is
// passed as a lambda, so the services read the current profile at each call rather than the one
// set at wiring time. Right-clicking the empty map offers node discovery or an LLDP search over
// every node.
void NetworkMapApp::wire_monitor()
{
    ping_coordinator = new PingCoordinator(scene, 10, this);
    ping_coordinator->start(200);
    monitor_services = new MonitorServices(this, scene, ping_coordinator, [this] { return current_profile_dir; },
                                           reachability_history_path());
    connect(view, &MapView::map_context_menu_requested, this, guarded([this](const QPoint& at) {
        QMenu menu(this);
        QAction* discover = menu.addAction(QStringLiteral("Поиск узлов…"));
        QAction* lldp = menu.addAction(QStringLiteral("Найти связи (LLDP)"));
        QAction* chosen = prompts::exec_menu(&menu, at);
        if (chosen == discover)
            discover_nodes();
        else if (chosen == lldp)
            discover_links(nodes());
    }));
}

void NetworkMapApp::discover_nodes()
{
    // Discovery needs a profile, so with none chosen it warns and adds nothing.
    if (current_profile_dir.isEmpty()) {
        prompts::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Сначала выберите профиль!"));
        return;
    }
    // The centre of the visible viewport in scene coordinates is passed to discovery as the place
    // for the new nodes.
    const QPointF centre = view->mapToScene(view->viewport()->rect().center());
    for (ComputerNode* node : discover_new_nodes(this, nodes(), centre)) {
        // New nodes take the current pause and lock checkboxes, so they behave like existing ones,
        // before being registered in the list.
        node->set_global_pause(cb_pause->isChecked());
        node->setFlag(QGraphicsItem::ItemIsMovable, !cb_lock->isChecked());
        _register_node(node);
    }
}
