// The hub's node menu: one node's connections and tools, or a selection's
// bulk operations, each entry handed to the part of the window that owns it.
#include "workspace/network_map_app.h"

#include "app/prompts.h"
#include "map/computer_node.h"
#include "monitor/monitor_services.h"
#include "remote/web_interface.h"
#include "workspace/map_links.h"

#include <QMenu>

// One node gets a menu of connections and tools, and a larger selection gets a menu of bulk
// operations. In both cases the checks entries get the chosen action first and end the handling
// when they claim it.
void NetworkMapApp::handle_nodes_context_menu(const QList<ComputerNode*>& list, const QPoint& global_pos)
{
    if (list.isEmpty())
        return;
    QMenu menu(this);
    if (list.size() == 1) {
        ComputerNode* node = list.first();
        QAction* ssh = menu.addAction(QStringLiteral("Подключиться (SSH)"));
        QAction* vnc = menu.addAction(QStringLiteral("Подключиться (VNC)"));
        QAction* rdp = menu.addAction(QStringLiteral("Подключиться (RDP)"));
        QMenu* web = menu.addMenu(QStringLiteral("Открыть веб-интерфейс"));
        // Both web entries show the scheme with the node's ip, and only the choice of https versus
        // http is passed on.
        QAction* http = web->addAction(QStringLiteral("http://") + node->ip);
        QAction* https = web->addAction(QStringLiteral("https://") + node->ip);
        menu.addSeparator();
        QAction* run = menu.addAction(QStringLiteral("Выполнить скрипт/команду"));
        QAction* history = menu.addAction(QStringLiteral("История доступности"));
        QAction* snmp = menu.addAction(QStringLiteral("Сведения SNMP…"));
        QAction* lldp = menu.addAction(QStringLiteral("Найти связи (LLDP)"));
        const auto checks_entry = add_checks_entries(menu, list);
        menu.addSeparator();
        QAction* remove = menu.addAction(QStringLiteral("Удалить узел"));
        // The menu blocks here until the user picks an entry or closes it.
        QAction* chosen = prompts::exec_menu(&menu, global_pos);
        // This runs before the local comparisons so that check and parent entries never fall into
        // the chain below.
        if (checks_entry(chosen))
            return;
        if (chosen == ssh)
            initiate_connection(node->ip, QStringLiteral("SSH"));
        else if (chosen == vnc)
            initiate_connection(node->ip, QStringLiteral("VNC"));
        else if (chosen == rdp)
            initiate_connection(node->ip, QStringLiteral("RDP"));
        else if (chosen == http || chosen == https)
            open_web_interface(this, node->ip, chosen == https);
        else if (chosen == run)
            mass_ssh_nodes({node});
        else if (chosen == history)
            monitor_services->show_history(node, this);
        else if (chosen == snmp)
            show_snmp_info(node);
        else if (chosen == lldp)
            discover_links({node});
        else if (chosen == remove)
            delete_node_with_question(node);
        // This return keeps the single-node path from also building the bulk menu.
        return;
    }
    QAction* edit = menu.addAction(QStringLiteral("Массовое редактирование"));
    QAction* run = menu.addAction(QStringLiteral("Массовый скрипт (SSH)"));
    // Joining is offered only for exactly two nodes, and join stays null otherwise. For that
    // reason the comparison below tests join first, so a null choice cannot match it.
    QAction* join = list.size() == 2 ? menu.addAction(QStringLiteral("Соединить узлы")) : nullptr;
    // The entry stays visible but is disabled when MapLinks says the pair cannot be connected.
    if (join)
        join->setEnabled(MapLinks::can_connect(list[0], list[1]));
    QAction* lldp = menu.addAction(QStringLiteral("Найти связи (LLDP)"));
    QAction* arrange = menu.addAction(QStringLiteral("Расположить автоматически"));
    const auto checks_entry = add_checks_entries(menu, list);
    menu.addSeparator();
    QAction* remove = menu.addAction(QStringLiteral("Удалить выбранные"));
    // When nothing is picked, none of the comparisons below match, so nothing runs.
    QAction* chosen = prompts::exec_menu(&menu, global_pos);
    if (checks_entry(chosen))
        return;
    if (chosen == edit)
        mass_edit_nodes(list);
    else if (chosen == run)
        mass_ssh_nodes(list);
    else if (chosen == remove)
        mass_delete_nodes(list);
    else if (join && chosen == join)
        map_links->connect_nodes(list[0], list[1]);
    else if (chosen == lldp)
        discover_links(list);
    else if (chosen == arrange)
        arrange_nodes(list);
}
