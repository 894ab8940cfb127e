#pragma once

#include "checks/check_marks.h"

#include <QGraphicsItem>
#include <QStyledItemDelegate>

class ComputerNode;

// What a node's marks show: its checks, and whether it is down behind a
// down ancestor.
struct NodeMarks {
    NodeCheckSummary checks;
    bool behind = false;
    bool any() const { return checks.needs_mark() || behind; }
};

// The marks drawn at the lower corners of a node's icon, as a child item of
// the node (so they move, hide and go with it). Clicks pass through to the
// node.
class NodeCheckMark : public QGraphicsItem {
public:
    enum { Type = UserType + 40 };

    // The node's mark item, made when marks are first needed; removed when
    // none are left.
    static void show_on(ComputerNode* node, const NodeMarks& marks);

    int type() const override { return Type; }
    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    NodeMarks marks;

private:
    explicit NodeCheckMark(ComputerNode* node);
};

// The same marks over the status icon of a row of the node list; the row
// holds them under `kRole` (as set by set_row_marks).
class CheckMarkDelegate : public QStyledItemDelegate {
public:
    static constexpr int kRole = Qt::UserRole + 40;
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

class QListWidgetItem;
void set_row_marks(QListWidgetItem* row, const NodeMarks& marks);
