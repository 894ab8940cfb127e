/*
 * Converts between a scene's nodes and the records of `.data`: it gathers the nodes sorted by id,
 * builds a node from a record, and turns a node back into a record with its position.
 */
#include "map/scene_nodes.h"

#include "map/computer_node.h"

#include <QGraphicsScene>
#include <algorithm>

QList<ComputerNode*> scene_nodes(const QGraphicsScene& scene)
{
    QList<ComputerNode*> out;
    const QList<QGraphicsItem*> items = scene.items(Qt::AscendingOrder);
    out.reserve(items.size());
    for (QGraphicsItem* item : items)
        if (ComputerNode* node = node_cast(item))
            out.append(node);
    // The saved order is the id order, not the stacking order that items() returns.
    std::sort(out.begin(), out.end(), [](const ComputerNode* a, const ComputerNode* b) { return a->node_id() < b->node_id(); });
    return out;
}

ComputerNode* make_node(const NodeRecord& r)
{
    return new ComputerNode(r.x, r.y, r.name, r.ip, r.group, r.model, r.track, r.interval, r.retries);
}

NodeRecord node_record(const ComputerNode& n)
{
    return {n.name, n.ip, n.group, n.model, n.track, n.interval, n.retries, n.x(), n.y()};
}
