/*
 * Keeps the node list beside the map in step with the scene. Each registered node gets a row keyed
 * by its id, and the node's signals keep the row's text, icon, group counts and visibility
 * current. A row is hidden exactly when its node is, both set by the group filter and the search
 * text. Groups are counted per node, and a version number lets the combo rebuild be skipped when
 * the set of groups is unchanged. Selection is mirrored both ways under the _syncing_selection
 * flag. While a Bulk guard lives, scale reads, row deletions, filter rebuilds and selection syncs
 * are deferred and done once by end_bulk when the last guard goes.
 */
#include "workspace/node_list_panel.h"

#include "app/guarded.h"
#include "app/settings_scopes.h"
#include "map/computer_node.h"
#include "map/default_icons.h"

#include <QComboBox>
#include <QGraphicsScene>
#include <QHBoxLayout>
#include <QItemSelection>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>
#include <vector>

namespace {
// Always the combo's item 0; choosing it shows every group.
const QString kAllGroups = QStringLiteral("--- Все группы ---");
const QString kDnsErrorTip = QStringLiteral("Не удалось найти сервер");

double read_node_scale()
{
    // Stored as a percent clamped to 50..200, default 100, and turned into a factor, e.g. 150
    // gives 1.5.
    return read_int_setting(*open_settings_scope(QStringLiteral("AppConfig")), QStringLiteral("node_scale"), 100, 50, 200) /
           100.0;
}

// Sorted row numbers as ranges: one selection change instead of one per row.
QItemSelection selection_of_rows(QAbstractItemModel* model, std::vector<int>& rows)
{
    // Sorts the caller's vector in place.
    std::sort(rows.begin(), rows.end());
    QItemSelection selection;
    for (size_t i = 0; i < rows.size();) {
        size_t j = i;
        // The <= also merges duplicate numbers: rows 7, 2, 3, 3, 4 give the ranges 2–4 and 7–7.
        while (j + 1 < rows.size() && rows[j + 1] <= rows[j] + 1)
            ++j;
        selection.append(QItemSelectionRange(model->index(rows[i], 0), model->index(rows[j], 0)));
        i = j + 1;
    }
    return selection;
}
}  // namespace

// Guards nest; only the outermost one, on leaving, runs end_bulk.
NodeListPanel::Bulk::Bulk(NodeListPanel& panel) : panel_(panel) { ++panel_.bulk_depth_; }

NodeListPanel::Bulk::~Bulk()
{
    if (--panel_.bulk_depth_ == 0)
        panel_.end_bulk();
}

NodeListPanel::NodeListPanel(QGraphicsScene* scene, QWidget* parent) : QWidget(parent), scene_(scene)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    search_edit = new QLineEdit(this);
    search_edit->setPlaceholderText(QStringLiteral("Поиск по имени или адресу"));
    search_edit->setClearButtonEnabled(true);
    layout->addWidget(search_edit);
    auto* filter_row = new QHBoxLayout;
    group_combo = new QComboBox(this);
    group_combo->addItem(kAllGroups);
    filter_row->addWidget(group_combo, 1);
    btn_select_all = new QPushButton(QStringLiteral("Выделить все"), this);
    filter_row->addWidget(btn_select_all);
    layout->addLayout(filter_row);
    sidebar = new QListWidget(this);
    sidebar->setFixedWidth(250);
    sidebar->setIconSize(QSize(24, 24));
    sidebar->setSortingEnabled(true);
    sidebar->setSelectionMode(QAbstractItemView::ExtendedSelection);
    sidebar->setContextMenuPolicy(Qt::CustomContextMenu);
    // Every row has the same height: the view need not measure 10,000 of them.
    sidebar->setUniformItemSizes(true);
    layout->addWidget(sidebar);

    connect(group_combo, &QComboBox::currentTextChanged, this, guarded(this, &NodeListPanel::on_group_filter_changed));
    connect(btn_select_all, &QPushButton::clicked, this, guarded(this, &NodeListPanel::select_all_visible));
    connect(search_edit, &QLineEdit::textChanged, this, guarded(this, &NodeListPanel::on_search_changed));
    connect(search_edit, &QLineEdit::returnPressed, this, guarded(this, &NodeListPanel::choose_first_match));
    connect(sidebar, &QListWidget::itemSelectionChanged, this, guarded(this, &NodeListPanel::sync_selection_to_scene));
    // Each direction is guarded by _syncing_selection, so a change made by one sync does not start
    // the other.
    connect(scene_, &QGraphicsScene::selectionChanged, this, guarded(this, &NodeListPanel::sync_selection_to_list));
}

void NodeListPanel::clear()
{
    // Nodes may outlive the list, so their signals are cut first and cannot reach the cleared
    // lookups.
    for (ComputerNode* node : std::as_const(nodes_by_id_))
        QObject::disconnect(node->signals, nullptr, this, nullptr);
    {
        // Blocked so clearing does not report a selection change to sync_selection_to_scene.
        const QSignalBlocker blocker(sidebar);
        sidebar->clear();
    }
    node_items.clear();
    nodes_by_id_.clear();
    counted_group_.clear();
    group_counts_.clear();
    // Bumped so the next filter update does not take the old combo as current.
    ++groups_version_;
    bulk_removed_rows_.clear();
}

// ---------------------------------------------------------------- rows

NodeListPanel::RowLook NodeListPanel::row_look(const ComputerNode* node)
{
    // The row's text, tip and colour depend only on these node fields; update_sidebar_node
    // compares them with the row to decide on a full refresh.
    return RowLook{node->dns_error ? node->name + QStringLiteral(" (!)") : node->name,
                   node->dns_error ? kDnsErrorTip : QString(),
                   // The last mass run failed on this node.
                   node->mass_ssh_error ? QBrush(QColor(QStringLiteral("#e74c3c"))) : QBrush()};
}

void NodeListPanel::refresh_row(ComputerNode* node, QListWidgetItem* row) const
{
    const RowLook look = row_look(node);
    row->setText(look.text);
    row->setToolTip(look.tool_tip);
    row->setIcon(shared_icon(icon_path(node->model, node->status)));
    row->setForeground(look.foreground);
}

bool NodeListPanel::matches_search(const ComputerNode* node) const
{
    // An empty search matches every node; otherwise a case-insensitive substring of the name or
    // the address matches.
    return search_text_.isEmpty() || node->name.contains(search_text_, Qt::CaseInsensitive) ||
           node->ip.contains(search_text_, Qt::CaseInsensitive);
}

bool NodeListPanel::shown_by_filter(const ComputerNode* node) const
{
    const QString filter = group_combo->currentText();
    // The combo text is compared with the node's group exactly.
    return (filter == kAllGroups || filter == node->group) && matches_search(node);
}

void NodeListPanel::set_shown(ComputerNode* node, QListWidgetItem* row, bool shown)
{
    // A row and its node are shown or hidden together, so the node tells the
    // row's state without asking the view (whose lookup of hidden rows is a
    // scan of all of them).
    const bool was_shown = node->isVisible();
    node->setVisible(shown);
    // row may be null, e.g. for a node without a list entry; the node still changes.
    if (row && was_shown != shown)
        row->setHidden(!shown);
}

void NodeListPanel::_register_node(ComputerNode* node)
{
    scene_->addItem(node);
    if (bulk_depth_ > 0) {
        // During a bulk the scale setting is read once and reused for every node; end_bulk drops
        // it.
        if (!node_scale_)
            node_scale_ = read_node_scale();
        node->setScale(*node_scale_);
    } else {
        node->setScale(read_node_scale());
    }

    const quint64 id = node->node_id();
    auto* row = new QListWidgetItem;
    refresh_row(node, row);
    // The id is kept on the row so selections and searches can find the node through nodes_by_id_.
    row->setData(Qt::UserRole, id);
    const bool shown = shown_by_filter(node);
    node->setVisible(shown);
    sidebar->addItem(row);
    // Hidden only after the row is in the list.
    if (!shown)
        row->setHidden(true);
    node_items.insert(id, row);
    nodes_by_id_.insert(id, node);
    count_group(id, node->group);

    connect(node->signals, &NodeSignals::status_changed, this, &NodeListPanel::update_sidebar_node);
    connect(node->signals, &NodeSignals::data_changed, this, &NodeListPanel::on_node_data_changed);
    connect(node->signals, &NodeSignals::deleted, this, &NodeListPanel::remove_sidebar_node);
    // However a node goes, its lookups go with it.
    connect(node->signals, &QObject::destroyed, this, [this, id] {
        nodes_by_id_.remove(id);
        uncount_group(id);
        delete node_items.take(id);
    });
    // May rebuild the combo after each node; inside a bulk this only marks the groups as changed.
    update_group_filter_list();
}

void NodeListPanel::update_sidebar_node(ComputerNode* node)
{
    QListWidgetItem* row = node_items.value(node->node_id());
    if (!row)
        return;
    const RowLook look = row_look(node);
    // Any change of text, tip or colour goes through refresh_row, which updates the row through
    // the model.
    if (row->text() != look.text || row->toolTip() != look.tool_tip || row->foreground() != look.foreground) {
        refresh_row(node, row);
        return;
    }
    // A new status changes the icon alone, which neither sorts nor sizes the
    // row: the view need not hear of it through the model (thousands of rows
    // change colour in one round of checks), a repaint of the row is enough.
    {
        const QSignalBlocker quiet(sidebar->model());
        row->setIcon(shared_icon(icon_path(node->model, node->status)));
    }
    if (!row->isHidden())
        sidebar->viewport()->update(sidebar->visualItemRect(row));
}

void NodeListPanel::on_node_data_changed(ComputerNode* node)
{
    // Uncounting then counting moves the node to its current group; the version changes only if a
    // group appeared or vanished.
    uncount_group(node->node_id());
    count_group(node->node_id(), node->group);
    update_sidebar_node(node);
    // Visibility is rechecked here only while search text is set.
    if (!search_text_.isEmpty())
        set_shown(node, node_items.value(node->node_id()), shown_by_filter(node));
    update_group_filter_list();
}

void NodeListPanel::remove_sidebar_node(ComputerNode* node)
{
    const quint64 id = node->node_id();
    QListWidgetItem* row = node_items.take(id);
    nodes_by_id_.remove(id);
    uncount_group(id);
    // During a bulk, the row leaves node_items now but stays in the list until end_bulk removes
    // all collected rows together.
    if (row && bulk_depth_ > 0)
        bulk_removed_rows_.insert(row);
    else
        delete row;
    update_group_filter_list();
}

ComputerNode* NodeListPanel::_get_node_by_id(quint64 node_id) const
{
    ComputerNode* node = nodes_by_id_.value(node_id);
    // A node found by id but no longer in this scene counts as absent.
    return node && node->scene() == scene_ ? node : nullptr;
}

QList<ComputerNode*> NodeListPanel::selected_nodes() const
{
    QList<ComputerNode*> out;
    for (QListWidgetItem* row : sidebar->selectedItems())
        if (ComputerNode* node = _get_node_by_id(row->data(Qt::UserRole).toULongLong()))
            out.append(node);
    return out;
}

void NodeListPanel::remove_rows(const QSet<QListWidgetItem*>& rows)
{
    // The flag keeps the selection changes caused by removal from reaching the scene; the old
    // value is restored for nested calls.
    const bool was = _syncing_selection;
    _syncing_selection = true;
    // Removing every row is a single clear.
    if (rows.size() == sidebar->count()) {
        sidebar->clear();
    } else {
        // Contiguous runs from the bottom up: the rows above keep their numbers.
        for (int end = sidebar->count() - 1; end >= 0;) {
            if (!rows.contains(sidebar->item(end))) {
                --end;
                continue;
            }
            int start = end;
            while (start > 0 && rows.contains(sidebar->item(start - 1)))
                --start;
            // Example: rows 1, 2 and 5 of six: first row 5 alone, then rows 1–2 in one call.
            sidebar->model()->removeRows(start, end - start + 1);
            end = start - 1;
        }
    }
    _syncing_selection = was;
}

// ---------------------------------------------------------------- groups

void NodeListPanel::count_group(quint64 id, const QString& group)
{
    counted_group_.insert(id, group);
    // A group's first node bumps groups_version_.
    if (++group_counts_[group.toStdString()] == 1)
        ++groups_version_;
}

void NodeListPanel::uncount_group(quint64 id)
{
    const auto it = counted_group_.find(id);
    if (it == counted_group_.end())
        return;
    const auto count = group_counts_.find(it.value().toStdString());
    // The last node leaving a group removes its count and bumps the version.
    if (count != group_counts_.end() && --count->second <= 0) {
        group_counts_.erase(count);
        ++groups_version_;
    }
    counted_group_.erase(it);
}

QStringList NodeListPanel::get_all_groups() const
{
    QStringList groups;
    groups.reserve(static_cast<qsizetype>(group_counts_.size()));
    for (const auto& [group, count] : group_counts_)
        if (!group.empty())
            groups << QString::fromStdString(group);
    return groups;
}

bool NodeListPanel::filter_matches_groups() const
{
    // Equal versions mean the combo was built from this set of groups.
    if (filter_version_ == groups_version_)
        return true;
    // A changed version may still give the same groups, e.g. one removed and added back; with
    // groups "", "A" and "B", named is 2 and the combo needs 3 items, compared from item 1 on.
    const qsizetype named = static_cast<qsizetype>(group_counts_.size()) - (group_counts_.count(std::string()) ? 1 : 0);
    if (group_combo->count() != named + 1)
        return false;
    const QStringList groups = get_all_groups();
    for (int i = 0; i < groups.size(); ++i)
        if (group_combo->itemText(i + 1) != groups.at(i))
            return false;
    return true;
}

void NodeListPanel::settle_filter_during_bulk()
{
    // A load only adds groups and a bulk delete only removes them, so the
    // chosen filter would survive every rebuild in between exactly when it
    // survives the first (load) or the last (delete). The first rebuild is
    // decided here; the list itself is rebuilt once when the bulk ends.
    bulk_groups_dirty_ = true;
    // Only the first rebuild in a bulk decides whether the filter is reset.
    if (bulk_filter_settled_)
        return;
    bulk_filter_settled_ = true;
    const QString filter = group_combo->currentText();
    // A filter naming a group with no nodes goes back to all groups; an empty filter text is left.
    if (filter != kAllGroups && !filter.isEmpty() && !group_counts_.count(filter.toStdString())) {
        const QSignalBlocker blocker(group_combo);
        // Blocked, so visibility is not redone for every node now; filter_reset has end_bulk do it
        // once.
        group_combo->setCurrentIndex(0);
        bulk_filter_reset_ = true;
    }
}

void NodeListPanel::update_group_filter_list()
{
    if (filter_matches_groups()) {
        filter_version_ = groups_version_;
        return;
    }
    if (bulk_depth_ > 0) {
        settle_filter_during_bulk();
        return;
    }
    const QStringList groups = get_all_groups();
    const QString remembered = group_combo->currentText();
    {
        const QSignalBlocker blocker(group_combo);
        group_combo->clear();
        group_combo->addItem(kAllGroups);
        group_combo->addItems(groups);
        // A remembered group that no longer exists gives indexOf −1, plus 1 gives item 0, all
        // groups.
        group_combo->setCurrentIndex(remembered == kAllGroups ? 0 : groups.indexOf(remembered) + 1);
    }
    filter_version_ = groups_version_;
    // Called directly because the combo's signals were blocked; it reapplies the filter to every
    // node.
    on_group_filter_changed(group_combo->currentText());
}

void NodeListPanel::on_group_filter_changed(const QString& group_name)
{
    // Cleared so nodes the new filter hides do not stay selected.
    scene_->clearSelection();
    const bool show_all = group_name == kAllGroups;
    for (ComputerNode* node : std::as_const(nodes_by_id_))
        set_shown(node, node_items.value(node->node_id()),
                  (show_all || node->group == group_name) && matches_search(node));
}

void NodeListPanel::on_search_changed(const QString& text)
{
    // Leading and trailing spaces do not count in the search.
    search_text_ = text.trimmed();
    on_group_filter_changed(group_combo->currentText());
}

void NodeListPanel::choose_first_match()
{
    // Goes in list order, which is sorted, and takes the first row whose node is visible.
    for (int i = 0; i < sidebar->count(); ++i) {
        QListWidgetItem* row = sidebar->item(i);
        ComputerNode* node = nodes_by_id_.value(row->data(Qt::UserRole).toULongLong());
        if (!node || !node->isVisible())
            continue;
        scene_->clearSelection();
        node->setSelected(true);
        sidebar->scrollToItem(row);
        Q_EMIT node_chosen(node);
        return;
    }
}

// ---------------------------------------------------------------- selection

void NodeListPanel::select_all_visible()
{
    const bool was = _syncing_selection;
    _syncing_selection = true;
    scene_->clearSelection();
    std::vector<int> rows;
    rows.reserve(static_cast<size_t>(sidebar->count()));
    for (int i = 0; i < sidebar->count(); ++i) {
        ComputerNode* node = nodes_by_id_.value(sidebar->item(i)->data(Qt::UserRole).toULongLong());
        // Shown rows are exactly the rows of visible nodes.
        if (!node || !node->isVisible())
            continue;
        rows.push_back(i);
        // A visible node outside this scene still gets its row selected, but nothing is selected
        // on the map.
        if (node->scene() == scene_)
            node->setSelected(true);
    }
    // One selection change for all rows, not one per row.
    sidebar->selectionModel()->select(selection_of_rows(sidebar->model(), rows), QItemSelectionModel::Select);
    _syncing_selection = was;
}

void NodeListPanel::sync_selection_to_scene()
{
    if (_syncing_selection)
        return;
    if (bulk_depth_ > 0) {
        // Remembered and done once by end_bulk.
        bulk_sync_to_scene_ = true;
        return;
    }
    _syncing_selection = true;
    scene_->clearSelection();
    for (const QModelIndex& index : sidebar->selectionModel()->selectedIndexes()) {
        ComputerNode* node = _get_node_by_id(index.data(Qt::UserRole).toULongLong());
        // Hidden nodes are not selected on the map even if their row is.
        if (node && node->isVisible())
            node->setSelected(true);
    }
    _syncing_selection = false;
}

void NodeListPanel::sync_selection_to_list()
{
    if (_syncing_selection)
        return;
    if (bulk_depth_ > 0) {
        bulk_sync_to_list_ = true;
        return;
    }
    _syncing_selection = true;
    std::vector<int> rows;
    const QList<QGraphicsItem*> selected = scene_->selectedItems();
    rows.reserve(static_cast<size_t>(selected.size()));
    for (QGraphicsItem* item : selected) {
        ComputerNode* node = node_cast(item);
        if (!node || !node->isVisible())
            continue;
        if (QListWidgetItem* row = node_items.value(node->node_id()))
            rows.push_back(sidebar->row(row));
    }
    // ClearAndSelect replaces the list's selection with the scene's.
    sidebar->selectionModel()->select(selection_of_rows(sidebar->model(), rows), QItemSelectionModel::ClearAndSelect);
    _syncing_selection = false;
}

// ---------------------------------------------------------------- bulk

void NodeListPanel::end_bulk()
{
    // The next node registered outside a bulk reads the scale again.
    node_scale_.reset();
    if (!bulk_removed_rows_.isEmpty()) {
        // Taken out of the member before removal, which leaves it empty.
        const QSet<QListWidgetItem*> rows = std::exchange(bulk_removed_rows_, {});
        remove_rows(rows);
    }
    const bool groups_dirty = std::exchange(bulk_groups_dirty_, false);
    const bool filter_reset = std::exchange(bulk_filter_reset_, false);
    bulk_filter_settled_ = false;
    const bool to_list = std::exchange(bulk_sync_to_list_, false);
    const bool to_scene = std::exchange(bulk_sync_to_scene_, false);
    // The combo is rebuilt once for the whole bulk.
    if (groups_dirty)
        update_group_filter_list();
    // The filter went back to all groups part-way: nodes placed before that
    // still carry the old filter's visibility.
    if (filter_reset)
        on_group_filter_changed(group_combo->currentText());
    // When both directions were asked for, only the scene-to-list sync runs, so the scene's
    // selection is what remains.
    if (to_list)
        sync_selection_to_list();
    else if (to_scene)
        sync_selection_to_scene();
}
