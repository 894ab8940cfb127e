#pragma once

#include "map/profile_store.h"

#include <QList>

class ComputerNode;
class QGraphicsScene;

// Every node of a scene in the order they were made, which is the saved
// order (and the stacking order too, unless undo brought a node back: that
// node then keeps its old place in the saved file).
QList<ComputerNode*> scene_nodes(const QGraphicsScene& scene);

// A new node for a record of `.data`, and the record a node is saved as.
ComputerNode* make_node(const NodeRecord& record);
NodeRecord node_record(const ComputerNode& node);
