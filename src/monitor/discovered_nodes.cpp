/*
 * Turns hosts found by a network sweep into new map nodes, placed in a near-square grid around a
 * given point. Model, interval and retries come from the NodeSettings scope. discover_new_nodes
 * first gives the dialog the addresses of the nodes already on the map, so it can mark hosts that
 * are already there.
 */
#include "monitor/discovered_nodes.h"

#include "app/settings_scopes.h"
#include "map/computer_node.h"
#include "monitor/discovery_dialog.h"

#include <cmath>

namespace {
constexpr double kColumnStep = 130.0;
constexpr double kRowStep = 90.0;
}

QList<ComputerNode*> make_discovered_nodes(const QList<DiscoveredHost>& hosts, const QPointF& centre)
{
    QList<ComputerNode*> out;
    if (hosts.isEmpty())
        return out;
    const auto defaults = open_settings_scope(QStringLiteral("NodeSettings"));
    const QString model = defaults->value(QStringLiteral("model"), QStringLiteral("PC")).toString();
    const int interval = read_int_setting(*defaults, QStringLiteral("interval"), 10);
    const int retries = read_int_setting(*defaults, QStringLiteral("retries"), 3);

    const int n = int(hosts.size());
    // The grid is as square as possible and centred on `centre`. For example, 5 hosts give columns
    // = ceil(√5) = 3 and rows = (5+2)/3 = 2, so left = x − 130 and top = y − 45. Hosts fill row by
    // row from index i at column i % 3, row i / 3.
    const int columns = int(std::ceil(std::sqrt(double(n))));
    const int rows = (n + columns - 1) / columns;
    const double left = centre.x() - (columns - 1) * kColumnStep / 2;
    const double top = centre.y() - (rows - 1) * kRowStep / 2;
    for (int i = 0; i < n; ++i) {
        const DiscoveredHost& host = hosts.at(i);
        const QString name = host.name.isEmpty() ? host.address : host.name;
        out.append(new ComputerNode(left + (i % columns) * kColumnStep, top + (i / columns) * kRowStep, name,
                                    host.address, QString(), model, true, interval, retries));
    }
    return out;
}

QList<ComputerNode*> discover_new_nodes(QWidget* parent, const QList<ComputerNode*>& on_map, const QPointF& centre)
{
    QStringList present;
    for (const ComputerNode* node : on_map)
        present << node->ip;
    DiscoveryDialog dialog(present, parent);
    // A cancelled or closed dialog yields an empty list, and no nodes are made.
    if (dialog.exec() != QDialog::Accepted)
        return {};
    return make_discovered_nodes(dialog.chosen_hosts(), centre);
}
