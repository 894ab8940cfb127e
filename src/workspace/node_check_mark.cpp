/*
 * Draws a node's check marks in two places: as a NodeCheckMark child item on the map node, and
 * through CheckMarkDelegate over the icon of the node's list row. show_on finds an existing mark
 * item by its item type among the node's children, creates one only when none exists and marks are
 * needed, and deletes it when no marks are left. On the list side, set_row_marks stores the marks
 * on the row under CheckMarkDelegate::kRole as a four-value list, which the delegate reads back in
 * the same order.
 */
#include "workspace/node_check_mark.h"

#include "map/computer_node.h"

#include <QListWidget>
#include <QListWidgetItem>
#include <QPainter>

namespace {
// The icon's lower half, as paint_check_mark places marks at the top corners
// of the rectangle it is given: the node's own badges sit at the top.
const QRectF kMarkIcon(-20, 8, 40, 40);
}  // namespace

NodeCheckMark::NodeCheckMark(ComputerNode* node) : QGraphicsItem(node)
{
    setAcceptedMouseButtons(Qt::NoButton);
    setAcceptHoverEvents(false);
}

void NodeCheckMark::show_on(ComputerNode* node, const NodeMarks& marks)
{
    NodeCheckMark* item = nullptr;
    for (QGraphicsItem* child : node->childItems()) {
        // The node's children are searched by item type, since the node keeps no pointer to its
        // mark item.
        if (child->type() == Type)
            item = static_cast<NodeCheckMark*>(child);
    }
    if (!marks.any()) {
        // Deleting the child removes it from the node; with no item found this deletes null and
        // does nothing.
        delete item;
        return;
    }
    if (!item)
        item = new NodeCheckMark(node);
    item->marks = marks;
    item->update();
}

QRectF NodeCheckMark::boundingRect() const { return QRectF(-30, -2, 60, 26); }

void NodeCheckMark::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*)
{
    paint_check_mark(painter, kMarkIcon, marks.checks);
    if (marks.behind)
        paint_behind_mark(painter, kMarkIcon);
}

void CheckMarkDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyledItemDelegate::paint(painter, option, index);
    const QVariant v = index.data(kRole);
    if (!v.isValid())
        return;
    const QVariantList l = v.toList();
    NodeMarks marks;
    // Read in the order set_row_marks writes them: down, warning, certificate warning, behind; a
    // missing entry gives 0 or false.
    marks.checks.down = l.value(0).toInt();
    marks.checks.warning = l.value(1).toInt();
    marks.checks.certificate_warning = l.value(2).toBool();
    marks.behind = l.value(3).toBool();
    // 24×24 is used when the style gives no decoration size.
    const QSize icon = option.decorationSize.isValid() ? option.decorationSize : QSize(24, 24);
    const QRectF r(option.rect.left() + 3, option.rect.center().y() - icon.height() / 2.0, icon.width(),
                   icon.height());
    // Starts 55% down the icon and keeps the full height, so the top-corner marks land on the
    // icon's lower part; for a 24×24 icon they start 13.2 px below its top.
    const QRectF lower(r.left(), r.top() + r.height() * 0.55, r.width(), r.height());
    paint_check_mark(painter, lower, marks.checks);
    if (marks.behind)
        paint_behind_mark(painter, lower);
}

void set_row_marks(QListWidgetItem* row, const NodeMarks& m)
{
    const QVariant value = m.any() ? QVariant(QVariantList{m.checks.down, m.checks.warning,
                                                           m.checks.certificate_warning, m.behind})
                                   : QVariant();
    // An unchanged value is not written again; no marks store an invalid QVariant, and the
    // delegate then draws nothing.
    if (row->data(CheckMarkDelegate::kRole) == value)
        return;
    QListWidget* list = row->listWidget();
    if (!list) {
        // A row not yet in a list has no view to repaint.
        row->setData(CheckMarkDelegate::kRole, value);
        return;
    }
    // Like a new status icon, a mark neither sorts nor sizes the row: a
    // repaint of the row is enough, not a change through the model.
    {
        const QSignalBlocker quiet(list->model());
        row->setData(CheckMarkDelegate::kRole, value);
    }
    if (!row->isHidden())
        list->viewport()->update(list->visualItemRect(row));
}
