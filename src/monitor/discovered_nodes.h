#pragma once

#include "monitor/network_sweep.h"

#include <QList>
#include <QPointF>

class ComputerNode;
class QWidget;

// New tracked nodes for found hosts, laid out in a grid centred on `centre`,
// with the model, interval and probe count the node dialog remembers for new
// nodes. Named by the host's name, or its address when it has none.
QList<ComputerNode*> make_discovered_nodes(const QList<DiscoveredHost>& hosts, const QPointF& centre);

// "Поиск узлов": runs the discovery dialog against the nodes on the map and
// returns the new nodes for the hosts the user chose (none when cancelled).
QList<ComputerNode*> discover_new_nodes(QWidget* parent, const QList<ComputerNode*>& on_map, const QPointF& centre);
