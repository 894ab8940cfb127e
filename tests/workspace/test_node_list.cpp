/*
 * Tests for the sidebar node list that runs beside the map scene. Each test builds a Workspace
 * fixture, adds nodes or loads profiles, and then drives the window through its group combo,
 * search field, select-all button, scene selection and signals. Each check looks at both sides:
 * the scene items (visibility and selection) and the list rows (text, icon, hidden flag,
 * selection), plus the node_items index keyed by node id. Several tests also check the group
 * combo, whose index 0 is the all-groups entry and whose later entries are the distinct group
 * names.
 */
#include "map/default_icons.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"
#include "workspace_fixture.h"

#include <QGraphicsScene>
#include <QLineEdit>
#include <QLineF>
#include "workspace/map_view.h"
#include <QPainterPath>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QThreadPool>

namespace {
// Collects every combo entry in order, the all-groups entry at index 0 included. Comparisons
// against it therefore cover the header as well as the sorted group names.
QStringList filter_items(const NetworkMapApp& w)
{
    QStringList items;
    for (int i = 0; i < w.group_combo->count(); ++i)
        items << w.group_combo->itemText(i);
    return items;
}

// Finds the row through the node_items index by node id rather than by scanning the widget, so
// every use also checks that this index is kept current.
QListWidgetItem* row_of(const NetworkMapApp& w, const ComputerNode* n)
{
    return w.node_list->node_items.value(n->node_id());
}
}  // namespace

// Each private slot is one QtTest case. A slot ending in _data supplies the rows for the slot of
// the same name without that suffix, which reads them with QFETCH.
class TestNodeList : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void rows_follow_node_state();
    void groups_sorted_by_code_point();
    void filter_hides_map_and_list_and_clears_selection();
    void node_added_under_other_filter_is_hidden();
    void regroup_to_existing_group_leaves_visibility();
    void deleting_last_node_of_active_group_resets_filter();
    void filter_carried_through_load_only_while_listed();
    void selection_sync_both_ways_without_echo();
    void select_all_visible_selects_shown_only();
    void scale_applies_to_registered_nodes();
    void rubber_band_selects_the_same_rows();
    void select_all_then_bulk_delete_data();
    void select_all_then_bulk_delete();
    void load_with_a_group_per_node();
    void search_filters_with_the_group_data();
    void search_filters_with_the_group();
    void search_enter_selects_and_centres_the_first_match();
};

// A row must carry the node id under Qt::UserRole and follow each ping result in its text, tooltip
// and icon. Whichever way a node is removed, its row and its id lookup must both go.
void TestNodeList::rows_follow_node_state()
{
    Workspace ws;
    ComputerNode* n = ws.add(QStringLiteral("srv"));
    n->track = true;
    n->apply_tracking();
    QListWidgetItem* row = row_of(*ws.window, n);
    QVERIFY(row);
    QCOMPARE(row->data(Qt::UserRole).toULongLong(), n->node_id());
    QCOMPARE(ws.window->_get_node_by_id(n->node_id()), n);
    // A result with arguments 0, 3 and true is expected to add the " (!)" suffix, a tooltip and an
    // icon. The next call, with 3, 3 and false, must remove both the suffix and the tooltip.
    n->on_ping_result(n, 0, 3, true);
    QCOMPARE(row->text(), QStringLiteral("srv (!)"));
    QCOMPARE(row->toolTip(), QStringLiteral("Не удалось найти сервер"));
    QVERIFY(!row->icon().isNull());
    n->on_ping_result(n, 3, 3, false);
    QCOMPARE(row->text(), QStringLiteral("srv"));
    QCOMPARE(row->toolTip(), QString());
    // Colour changes alone, back and forth: the icon follows each one.
    for (const char* status : {"red", "green"}) {
        // "red" feeds 0 and "green" feeds 3 of 3. Comparing cacheKey shows the row reuses the
        // shared icon for the node's model and status, not just an equal-looking pixmap.
        n->on_ping_result(n, QLatin1String(status) == QLatin1String("red") ? 0 : 3, 3, false);
        QCOMPARE(row->icon().cacheKey(), shared_icon(icon_path(n->model, n->status)).cacheKey());
        QCOMPARE(n->status, QString::fromLatin1(status));
    }

    // Removal drops the row and the lookup, however the node goes.
    const quint64 id = n->node_id();
    // First path: the deleted signal fires while the node is still in the scene, and only then is
    // it removed and destroyed.
    Q_EMIT n->signals->deleted(n);
    ws.window->scene->removeItem(n);
    delete n;
    QVERIFY(!ws.window->node_list->node_items.contains(id));
    QCOMPARE(ws.window->sidebar->count(), 0);
    QVERIFY(!ws.window->_get_node_by_id(id));
    // Second path: a plain delete with no deleted signal. The row and the lookup must still
    // disappear, so the list has to react to the item's destruction as well.
    ComputerNode* m = ws.add(QStringLiteral("other"));
    const quint64 mid = m->node_id();
    delete m;
    QVERIFY(!ws.window->_get_node_by_id(mid));
    QCOMPARE(ws.window->sidebar->count(), 0);
}

// Groups sort by code point, not by locale. "Zeta" comes before "alpha" because 'Z' is below 'a',
// and the Cyrillic name comes last. The empty group is left out and the repeated "beta" appears
// once.
void TestNodeList::groups_sorted_by_code_point()
{
    Workspace ws;
    for (const char* g : {"beta", "Zeta", "", "alpha", "Ядро", "beta"})
        ws.add(QStringLiteral("n"), QString::fromUtf8(g));
    const QStringList expected{QStringLiteral("Zeta"), QStringLiteral("alpha"), QStringLiteral("beta"), QStringLiteral("Ядро")};
    QCOMPARE(ws.window->get_all_groups(), expected);
    QCOMPARE(filter_items(*ws.window), QStringList{QStringLiteral("--- Все группы ---")} + expected);
}

// Node c has no group, so filtering to g1 hides it together with b.
void TestNodeList::filter_hides_map_and_list_and_clears_selection()
{
    Workspace ws;
    ComputerNode* a = ws.add(QStringLiteral("a"), QStringLiteral("g1"));
    ComputerNode* b = ws.add(QStringLiteral("b"), QStringLiteral("g2"));
    ComputerNode* c = ws.add(QStringLiteral("c"));
    a->setSelected(true);
    QVERIFY(row_of(*ws.window, a)->isSelected());
    ws.window->group_combo->setCurrentText(QStringLiteral("g1"));
    // Changing the filter clears the selection even for a, which stays visible.
    QVERIFY(!a->isSelected());
    QVERIFY(ws.window->sidebar->selectedItems().isEmpty());
    QVERIFY(a->isVisible());
    QVERIFY(!b->isVisible() && !c->isVisible());
    QVERIFY(!row_of(*ws.window, a)->isHidden());
    QVERIFY(row_of(*ws.window, b)->isHidden() && row_of(*ws.window, c)->isHidden());
    // Index 0 is the all-groups entry and shows every node and row again.
    ws.window->group_combo->setCurrentIndex(0);
    QVERIFY(a->isVisible() && b->isVisible() && c->isVisible());
    QVERIFY(!row_of(*ws.window, c)->isHidden());
}

void TestNodeList::node_added_under_other_filter_is_hidden()
{
    Workspace ws;
    ws.add(QStringLiteral("a"), QStringLiteral("g1"));
    ws.add(QStringLiteral("b"), QStringLiteral("g2"));
    ws.window->group_combo->setCurrentText(QStringLiteral("g1"));
    // g2 already exists, so adding the node does not rebuild the combo. The current filter g1
    // stays and hides the new node at once.
    ComputerNode* n = ws.add(QStringLiteral("new"), QStringLiteral("g2"));
    QVERIFY(!n->isVisible());
    QVERIFY(row_of(*ws.window, n)->isHidden());
    QCOMPARE(ws.window->group_combo->currentText(), QStringLiteral("g1"));
}

void TestNodeList::regroup_to_existing_group_leaves_visibility()
{
    Workspace ws;
    ComputerNode* a = ws.add(QStringLiteral("a"), QStringLiteral("g1"));
    ws.add(QStringLiteral("a2"), QStringLiteral("g1"));
    ws.add(QStringLiteral("b"), QStringLiteral("g2"));
    ws.window->group_combo->setCurrentText(QStringLiteral("g1"));
    // g1 still holds a2 after the move, so both groups remain listed and the filter is not
    // re-applied to a.
    a->group = QStringLiteral("g2");
    Q_EMIT a->signals->data_changed(a);
    QVERIFY(a->isVisible());  // the group list did not change
    QCOMPARE(ws.window->group_combo->currentText(), QStringLiteral("g1"));
    QCOMPARE(ws.window->get_all_groups(), (QStringList{QStringLiteral("g1"), QStringLiteral("g2")}));
}

// Removing the only g1 node drops g1 from the combo, so the filter falls back to index 0 and b
// reappears on both sides.
void TestNodeList::deleting_last_node_of_active_group_resets_filter()
{
    Workspace ws;
    ComputerNode* a = ws.add(QStringLiteral("a"), QStringLiteral("g1"));
    ComputerNode* b = ws.add(QStringLiteral("b"), QStringLiteral("g2"));
    ws.window->group_combo->setCurrentText(QStringLiteral("g1"));
    QVERIFY(!b->isVisible());
    Q_EMIT a->signals->deleted(a);  // still in the scene at this moment
    ws.window->scene->removeItem(a);
    delete a;
    QCOMPARE(filter_items(*ws.window), (QStringList{QStringLiteral("--- Все группы ---"), QStringLiteral("g2")}));
    QCOMPARE(ws.window->group_combo->currentIndex(), 0);
    QVERIFY(b->isVisible());
    QVERIFY(!row_of(*ws.window, b)->isHidden());
}

// The three profiles differ in the group of their first node: one has A and B, two has A then C,
// three has C then A. A filter survives a profile switch only if its group is present in each
// group list rebuilt during the load. Once it is lost, s adding A later in profile three does not
// restore it.
void TestNodeList::filter_carried_through_load_only_while_listed()
{
    Workspace ws;
    ws.write_profile(QStringLiteral("one"), "{\"nodes\": [" + node_json("x", "\"group\": \"A\", ") + ", " +
                                                node_json("y", "\"group\": \"B\", ") + "]}");
    ws.write_profile(QStringLiteral("two"), "{\"nodes\": [" + node_json("p", "\"group\": \"A\", ") + ", " +
                                                node_json("q", "\"group\": \"C\", ") + "]}");
    ws.write_profile(QStringLiteral("three"), "{\"nodes\": [" + node_json("r", "\"group\": \"C\", ") + ", " +
                                                  node_json("s", "\"group\": \"A\", ") + "]}");
    ws.select(QStringLiteral("one"));
    ws.window->group_combo->setCurrentText(QStringLiteral("A"));
    ws.select(QStringLiteral("two"));  // first node is in A: every rebuilt list holds A
    QCOMPARE(ws.window->group_combo->currentText(), QStringLiteral("A"));
    QVERIFY(!ws.node_named(QStringLiteral("q"))->isVisible());
    ws.select(QStringLiteral("three"));  // first rebuilt list is just C
    QCOMPARE(ws.window->group_combo->currentText(), QStringLiteral("--- Все группы ---"));
    QVERIFY(ws.node_named(QStringLiteral("r"))->isVisible());
    // Only the two nodes of profile three are listed, so the rows of earlier profiles were dropped
    // on each load.
    QCOMPARE(ws.window->sidebar->count(), 2);
}

// Selection is copied from list to scene and from scene to list. _syncing_selection must stop the
// copy from bouncing back and rewriting the side that started it.
void TestNodeList::selection_sync_both_ways_without_echo()
{
    Workspace ws;
    ComputerNode* a = ws.add(QStringLiteral("a"));
    ComputerNode* b = ws.add(QStringLiteral("b"));
    ComputerNode* c = ws.add(QStringLiteral("c"));
    QSignalSpy scene_changes(ws.window->scene, &QGraphicsScene::selectionChanged);
    QSignalSpy list_changes(ws.window->sidebar, &QListWidget::itemSelectionChanged);

    // List to map.
    row_of(*ws.window, a)->setSelected(true);
    row_of(*ws.window, c)->setSelected(true);
    QVERIFY(a->isSelected() && !b->isSelected() && c->isSelected());
    QCOMPARE(ws.window->sidebar->selectedItems().size(), 2);  // not rewritten by an echo
    // Two row selections give exactly two list changes, so the scene update did not fire extra
    // list changes.
    QCOMPARE(list_changes.count(), 2);

    // Map to list (as a rubber band would).
    list_changes.clear();
    ws.window->scene->clearSelection();
    b->setSelected(true);
    QCOMPARE(ws.window->sidebar->selectedItems(), QList<QListWidgetItem*>{row_of(*ws.window, b)});
    QVERIFY(!a->isSelected() && b->isSelected() && !c->isSelected());
    // The guard flag must be cleared once a sync ends, or later changes would be ignored.
    QVERIFY(!ws.window->node_list->_syncing_selection);
}

// With g1 active, select-all reaches only the visible nodes a and c. Hidden b is selected neither
// on the map nor in the list.
void TestNodeList::select_all_visible_selects_shown_only()
{
    Workspace ws;
    ComputerNode* a = ws.add(QStringLiteral("a"), QStringLiteral("g1"));
    ComputerNode* b = ws.add(QStringLiteral("b"), QStringLiteral("g2"));
    ComputerNode* c = ws.add(QStringLiteral("c"), QStringLiteral("g1"));
    ws.window->group_combo->setCurrentText(QStringLiteral("g1"));
    ws.window->btn_select_all->click();
    QVERIFY(a->isSelected() && c->isSelected() && !b->isSelected());
    QCOMPARE(ws.window->sidebar->selectedItems().size(), 2);
    QVERIFY(!row_of(*ws.window, b)->isSelected());
}

void TestNodeList::scale_applies_to_registered_nodes()
{
    Workspace ws;
    // node_scale is a percentage: a stored 150 gives a scale of 1.5 to a node created afterwards.
    open_settings_scope(QStringLiteral("AppConfig"))->setValue(QStringLiteral("node_scale"), 150);
    ComputerNode* before = ws.add(QStringLiteral("a"));
    QCOMPARE(before->scale(), 1.5);
    open_settings_scope(QStringLiteral("AppConfig"))->setValue(QStringLiteral("node_scale"), QStringLiteral("big"));
    ws.window->apply_global_settings();
    QCOMPARE(before->scale(), 1.0);  // a value that does not convert falls back to 100
    // With no autosave_interval stored in this test yet, the timer is expected at 180000 ms.
    QCOMPARE(ws.window->autosave_timer->interval(), 3 * 60 * 1000);

    // Stored values beyond the settings dialog's ranges are clamped to them.
    const auto config = open_settings_scope(QStringLiteral("AppConfig"));
    // The test expects node_scale to clamp to 200 (scale 2.0) and autosave_interval to 60 minutes.
    // It expects ping_threads to be raised to at least 1.
    config->setValue(QStringLiteral("node_scale"), 100000);
    config->setValue(QStringLiteral("autosave_interval"), 2000000000);
    config->setValue(QStringLiteral("ping_threads"), 0);
    ws.window->apply_global_settings();
    QCOMPARE(before->scale(), 2.0);
    // A node added after the clamp also gets 2.0, so new nodes read the same clamped value.
    QCOMPARE(ws.add(QStringLiteral("b"))->scale(), 2.0);
    QCOMPARE(ws.window->autosave_timer->interval(), 60 * 60 * 1000);
    QCOMPARE(ws.window->ping_coordinator->pool->maxThreadCount(), 1);
    config->setValue(QStringLiteral("autosave_interval"), -5);
    ws.window->apply_global_settings();
    // -5 is raised to the lower bound of 1 minute, which is 60000 ms.
    QCOMPARE(ws.window->autosave_timer->interval(), 60 * 1000);
}

namespace {
// Scene and list show the same nodes, and the same ones selected.
void verify_list_matches_scene(const NetworkMapApp& w)
{
    QSet<quint64> on_map, listed, selected_on_map, selected_rows;
    for (ComputerNode* n : w.nodes()) {
        on_map << n->node_id();
        if (n->isSelected())
            selected_on_map << n->node_id();
    }
    for (int i = 0; i < w.sidebar->count(); ++i) {
        QListWidgetItem* row = w.sidebar->item(i);
        listed << row->data(Qt::UserRole).toULongLong();
        if (row->isSelected())
            selected_rows << row->data(Qt::UserRole).toULongLong();
    }
    QCOMPARE(listed, on_map);
    QCOMPARE(selected_rows, selected_on_map);
    QCOMPARE(QSet<quint64>(w.node_list->node_items.keyBegin(), w.node_list->node_items.keyEnd()), on_map);
}
}  // namespace

void TestNodeList::rubber_band_selects_the_same_rows()
{
    Workspace ws;
    // The grid is 20 by 20 with a 60-unit pitch, so node positions run from 0 to 1140 on both
    // axes.
    for (int i = 0; i < 400; ++i)
        ws.add(QStringLiteral("n%1").arg(i, 3, 10, QLatin1Char('0')), QString(), (i % 20) * 60.0, (i / 20) * 60.0);
    QSignalSpy list_changes(ws.window->sidebar, &QListWidget::itemSelectionChanged);
    QPainterPath band;
    // Positions 0 to 540 fall inside the band, which is 10 columns by 10 rows, or 100 nodes. Nodes
    // placed at 600 may also touch the band, hence the test accepts anything from 100 to just
    // under 200.
    band.addRect(-10, -10, 600, 600);  // about a quarter of the nodes
    ws.window->scene->setSelectionArea(band);
    const qsizetype first = ws.window->scene->selectedItems().size();
    QVERIFY(first >= 100 && first < 200);
    QCOMPARE(list_changes.count(), 1);  // one batched change, not one per row
    verify_list_matches_scene(*ws.window);

    // Widening the band adds rows; a click on one row selects just that node.
    band.addRect(-10, -10, 1200, 600);
    ws.window->scene->setSelectionArea(band);
    QVERIFY(ws.window->sidebar->selectedItems().size() > first);
    verify_list_matches_scene(*ws.window);
    // ClearAndSelect drops the whole band selection and selects one row, so exactly one node stays
    // selected on the scene.
    ws.window->sidebar->setCurrentRow(5, QItemSelectionModel::ClearAndSelect);
    QCOMPARE(ws.window->scene->selectedItems().size(), 1);
    verify_list_matches_scene(*ws.window);
}

void TestNodeList::select_all_then_bulk_delete_data()
{
    // 300 nodes split by i % 3 into g0, g1 and g2, with 100 in each. Selecting all under all
    // groups leaves 0 nodes. Selecting all under g1 deletes 100 and leaves 200.
    QTest::addColumn<QString>("filter");
    QTest::addColumn<int>("left");
    QTest::newRow("all groups") << QStringLiteral("--- Все группы ---") << 0;
    QTest::newRow("one group") << QStringLiteral("g1") << 200;
}

void TestNodeList::select_all_then_bulk_delete()
{
    QFETCH(QString, filter);
    QFETCH(int, left);
    Workspace ws;
    for (int i = 0; i < 300; ++i)
        ws.add(QStringLiteral("n%1").arg(i), QStringLiteral("g%1").arg(i % 3), i * 10.0, 0);
    ws.window->group_combo->setCurrentText(filter);
    ws.window->btn_select_all->click();
    // chosen is built from the list's selection. Its size proves that select-all reached only the
    // nodes shown under the filter.
    const QList<ComputerNode*> chosen = ws.window->node_list->selected_nodes();
    QCOMPARE(chosen.size(), 300 - left);
    verify_list_matches_scene(*ws.window);

    ScriptedPrompts prompts;
    // Supplies a Yes answer to the prompt shown during the bulk delete.
    prompts.answers << int(QMessageBox::Yes);
    ws.window->mass_delete_nodes(chosen);
    QCOMPARE(ws.window->nodes().size(), left);
    verify_list_matches_scene(*ws.window);
    QVERIFY(ws.window->scene->selectedItems().isEmpty());
    QVERIFY(ws.window->sidebar->selectedItems().isEmpty());
    // The emptied group left the filter, which went back to all groups.
    QCOMPARE(ws.window->group_combo->currentIndex(), 0);
    // After deleting g1 the combo holds the all-groups entry, g0 and g2, which is 3 entries. After
    // deleting everything only the all-groups entry remains.
    QCOMPARE(ws.window->group_combo->count(), left ? 3 : 1);
    for (ComputerNode* n : ws.window->nodes())
        QVERIFY(n->isVisible() && !ws.window->node_list->node_items.value(n->node_id())->isHidden());
}

void TestNodeList::load_with_a_group_per_node()
{
    Workspace ws;
    QByteArray nodes;
    QStringList groups;
    for (int i = 0; i < 500; ++i) {
        // Group names run from G1000 down to G501, one per node, so all 500 are distinct. A plain
        // string sort puts "G1000" first because '1' is below '5', and this must match
        // get_all_groups.
        const QByteArray group = "G" + QByteArray::number(1000 - i);
        groups << QString::fromLatin1(group);
        nodes += (i ? ", " : "") + node_json(("n" + QByteArray::number(i)).constData(), ("\"group\": \"" + group + "\", ").constData());
    }
    groups.sort();
    ws.write_profile(QStringLiteral("many"), "{\"nodes\": [" + nodes + "]}");
    ws.select(QStringLiteral("many"));
    QCOMPARE(ws.window->get_all_groups(), groups);
    QCOMPARE(filter_items(*ws.window), QStringList{QStringLiteral("--- Все группы ---")} + groups);
    QCOMPARE(ws.window->sidebar->count(), 500);
    for (ComputerNode* n : ws.window->nodes())
        QVERIFY(n->isVisible());
    // G600 belongs to node n400 alone, so exactly one node stays visible. Changing the filter
    // leaves nothing selected.
    ws.window->group_combo->setCurrentText(QStringLiteral("G600"));
    QCOMPARE(ws.window->node_list->selected_nodes().size(), 0);
    int shown = 0;
    for (ComputerNode* n : ws.window->nodes())
        shown += n->isVisible();
    QCOMPARE(shown, 1);
}

void TestNodeList::search_filters_with_the_group_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QStringList>("shown");
    const QString all = QStringLiteral("--- Все группы ---");
    // An empty search hides nothing. Matching ignores case and surrounding spaces and also
    // searches the address, including part of a host name.
    QTest::newRow("empty shows all") << QString() << all
                                     << QStringList{QStringLiteral("Router-1"), QStringLiteral("Сервер-БД"),
                                                    QStringLiteral("printer")};
    QTest::newRow("name, case ignored") << QStringLiteral("rOUTER") << all << QStringList{QStringLiteral("Router-1")};
    QTest::newRow("address part") << QStringLiteral("10.0.5.") << all << QStringList{QStringLiteral("Сервер-БД")};
    QTest::newRow("cyrillic, case ignored") << QStringLiteral("  сервер-бд ") << all
                                            << QStringList{QStringLiteral("Сервер-БД")};
    QTest::newRow("host name address") << QStringLiteral("LAB.local") << all << QStringList{QStringLiteral("printer")};
    // Under the core filter the database node is out by group, and the printer's address holds no
    // "10.", so only the router is left.
    QTest::newRow("with the group filter") << QStringLiteral("10.") << QStringLiteral("core")
                                           << QStringList{QStringLiteral("Router-1")};
    QTest::newRow("no match") << QStringLiteral("zzz") << all << QStringList{};
}

void TestNodeList::search_filters_with_the_group()
{
    QFETCH(QString, text);
    QFETCH(QString, group);
    QFETCH(QStringList, shown);
    Workspace ws;
    ComputerNode* router = ws.add(QStringLiteral("Router-1"), QStringLiteral("core"));
    ComputerNode* db = ws.add(QStringLiteral("Сервер-БД"), QStringLiteral("srv"));
    ComputerNode* printer = ws.add(QStringLiteral("printer"), QStringLiteral("core"));
    db->ip = QStringLiteral("10.0.5.7");
    printer->ip = QStringLiteral("printer.lab.local");
    ws.window->group_combo->setCurrentText(group);
    ws.window->node_list->search_edit->setText(text);
    QStringList visible;
    // Names are collected in router, db, printer order, which is the order of the expected lists.
    for (ComputerNode* n : {router, db, printer}) {
        QCOMPARE(row_of(*ws.window, n)->isHidden(), !n->isVisible());  // list and map agree
        if (n->isVisible())
            visible << n->name;
    }
    QCOMPARE(visible, shown);
    // Clearing the field brings back what the group filter shows.
    ws.window->node_list->search_edit->clear();
    // With the search cleared, the group filter alone decides: the router is hidden only under srv
    // and the database node only under core.
    QCOMPARE(router->isVisible(), group != QStringLiteral("srv"));
    QCOMPARE(db->isVisible(), group != QStringLiteral("core"));
}

void TestNodeList::search_enter_selects_and_centres_the_first_match()
{
    Workspace ws;
    // The window is shown and exposed so the view has a real viewport size. Centring on a node is
    // only measurable with that size.
    ws.window->resize(900, 600);
    ws.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(ws.window.get()));
    ComputerNode* far = ws.add(QStringLiteral("switch-b"), QString(), 3000, 2000);
    ws.add(QStringLiteral("switch-c"), QString(), 0, 0);
    ComputerNode* other = ws.add(QStringLiteral("pc"), QString(), 0, 0);
    // Widens the scene rect so the view can scroll to the node at 3000, 2000.
    ws.window->view->setSceneRect(-100, -100, 6000, 5000);
    // Selecting the pc node first shows that Enter replaces the selection rather than adding to
    // it.
    other->setSelected(true);
    QLineEdit* search = ws.window->node_list->search_edit;
    search->setText(QStringLiteral("SWITCH"));
    QTest::keyClick(search, Qt::Key_Return);
    // The list is sorted: "switch-b" is the first shown row.
    QCOMPARE(ws.window->node_list->selected_nodes(), QList<ComputerNode*>{far});
    QVERIFY(far->isSelected() && !other->isSelected());
    const QPoint centre = ws.window->view->viewport()->rect().center();
    // off is the distance in scene units between the viewport centre mapped to the scene and the
    // centre of the node's box. The test requires it under 60.
    const qreal off = QLineF(ws.window->view->mapToScene(centre), far->sceneBoundingRect().center()).length();
    QVERIFY2(off < 60, qPrintable(QString::number(off)));
    // Nothing shown: Enter does nothing.
    search->setText(QStringLiteral("nothing"));
    QTest::keyClick(search, Qt::Key_Return);
    QVERIFY(ws.window->node_list->selected_nodes().isEmpty());
}

KESTRUNE_TEST_MAIN(TestNodeList)
#include "test_node_list.moc"
