#pragma once

#include "workspace/link_store.h"

#include <QList>
#include <QObject>
#include <QString>
#include <vector>

class ComputerNode;
class MapView;
class NodeLink;
class QPoint;
class QUndoStack;
class QWidget;

// The links of the map as the user works with them: drawing (node menu or
// Shift+drag in the view), the link menu, labels, undo steps, and the
// profile's `.links` file read and written beside `.data`.
class MapLinks : public QObject {
    Q_OBJECT
public:
    MapLinks(MapView* view, QUndoStack* undo_stack, QWidget* window);

    static NodeLink* link_between(const ComputerNode* a, const ComputerNode* b);
    static bool can_connect(const ComputerNode* a, const ComputerNode* b);

    // Each is one undo step. connect_nodes gives nullptr (and does nothing)
    // for a node and itself or a pair already joined.
    NodeLink* connect_nodes(ComputerNode* a, ComputerNode* b);
    void remove_link(NodeLink* link);
    void set_label(NodeLink* link, const QString& label);

    // "Подпись…": asks for the label.
    void edit_label(NodeLink* link);
    void show_link_menu(NodeLink* link, const QPoint& global_pos);

    // The links among `nodes` (in saved order) by their positions.
    static std::vector<IndexedLink> indexed_links(const QList<ComputerNode*>& nodes);

    // Draws the links of the profile's `.links` between `nodes` (in the order
    // of `data`, the bytes of the `.data` they came from). A damaged file is
    // put aside as `.links.damaged` (so the next save cannot rotate the last
    // good backup away) and reported once; the map stays loaded without links.
    void load(const QString& profile_dir, const QList<ComputerNode*>& nodes, const QByteArray& data);
    // Writes `.links` for the `.data` just written as `data`.
    void save(const QString& profile_dir, const QList<ComputerNode*>& nodes, const QByteArray& data) const;
    // Whether the links differ from the saved ones (for the close check).
    bool unsaved(const QString& profile_dir, const QList<ComputerNode*>& nodes) const;

private:
    MapView* view_;
    QUndoStack* undo_stack_;
    QWidget* window_;
};
