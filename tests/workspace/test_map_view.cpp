/*
 * Drives the map window through its buttons, sidebar, context menus and dialogs, and checks what
 * reaches the scene, the node list and the stored settings. Each test builds a fresh Workspace
 * fixture and installs a ScriptedPrompts, which records each message box, menu or file prompt and
 * answers them in order from its queue. on_next_dialog scripts the next modal dialog, and it is
 * registered before the click that opens that dialog. Data-driven cases pair a _data slot that
 * fills QTest rows with the slot of the same name that fetches them. A UrlRecorder set as the
 * http/https handler captures what would go to a browser.
 */
#include "app/app_settings_dialog.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"
#include "workspace/map_export.h"
#include "workspace/map_view.h"
#include "workspace/mass_edit_dialog.h"
#include "workspace/node_dialog.h"
#include "workspace_fixture.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QGraphicsScene>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSpinBox>
#include <QSvgRenderer>
#include <functional>

namespace {
// Stands in for the desktop's browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // Every URL handed to open, in order; the web-interface test expects exactly one and compares
    // its display form and host.
    QList<QUrl> urls;
public Q_SLOTS:
    // Named to QDesktopServices::setUrlHandler as "open", so it has to stay a slot with this
    // signature for the handler call to reach it.
    void open(const QUrl& url) { urls << url; }
};

// Builds a wheel event at the centre of target, given in local and global coordinates: angle is
// the angleDelta, pixel delta is zero, there are no buttons or modifiers, and inverted is false.
// For a 300x300 viewport the position is (150,150).
QWheelEvent wheel(QWidget* target, QPoint angle)
{
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    return QWheelEvent(at, target->mapToGlobal(at), QPoint(), angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
}
}  // namespace

class TestMapView : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void add_node_needs_a_profile();
    void add_node_uses_remembered_values_and_switches();
    void edit_by_list_double_click_shows_at_once();
    void mass_edit_with_and_without_group_data();
    void mass_edit_with_and_without_group();
    void mass_delete_counts_every_node_and_skips_gone_ones();
    void context_menu_selection_rules();
    void list_menu_and_single_delete();
    void web_interface_from_node_menu_data();
    void web_interface_from_node_menu();
    void wheel_zoom_one_step_per_event();
    void load_map_replaces_picture_but_not_nodes();
    void export_formats_open_back_data();
    void export_formats_open_back();
    void export_refused_write_is_reported();
    void export_of_empty_map_warns();
    void settings_ok_rescales_nodes();
};

void TestMapView::add_node_needs_a_profile()
{
    Workspace ws;
    ScriptedPrompts prompts;
    // No profile is selected in this fixture, so the add button must refuse with exactly one error
    // prompt and leave the node list empty.
    ws.window->btn_add_pc->click();
    QCOMPARE(prompts.asked.size(), 1);
    QCOMPARE(prompts.last().title, QStringLiteral("Ошибка"));
    QCOMPARE(prompts.last().text, QStringLiteral("Сначала выберите профиль!"));
    QVERIFY(ws.window->nodes().isEmpty());
}

void TestMapView::add_node_uses_remembered_values_and_switches()
{
    Workspace ws;
    // A profile has to be selected first; without one the add button only reports an error, as in
    // the previous test.
    ws.write_profile(QStringLiteral("p"), new_profile_data());
    ws.select(QStringLiteral("p"));
    // Gives the map one existing group, core, which must be the only entry offered in the dialog's
    // group list below.
    ws.add(QStringLiteral("old"), QStringLiteral("core"));
    // Values remembered under NodeSettings are what the dialog prefills for a new node; sync
    // writes them out before the dialog reads the scope.
    auto stored = open_settings_scope(QStringLiteral("NodeSettings"));
    stored->setValue(QStringLiteral("model"), QStringLiteral("Router"));
    stored->setValue(QStringLiteral("interval"), 42);
    stored->sync();
    // Pause and lock are set before adding, so the new node has to pick both up: the test expects
    // status black and no ItemIsMovable flag.
    ws.window->cb_pause->setChecked(true);
    ws.window->cb_lock->setChecked(true);
    // Shown and exposed so the viewport has a real size and its centre maps to a usable scene
    // point for the position check.
    ws.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(ws.window.get()));

    QStringList groups_offered;
    // Registered before the click because the dialog is modal; the callback checks the prefilled
    // values, then accepts with a new name and a padded group.
    on_next_dialog<NodeDialog>([&](NodeDialog* d) {
        QCOMPARE(d->name_edit->text(), QStringLiteral("Новый узел"));
        QCOMPARE(d->ip_edit->text(), QStringLiteral("192.168.1.1"));
        QCOMPARE(d->model_combo->currentText(), QStringLiteral("Router"));
        QCOMPARE(d->interval_spin->value(), 42);
        for (int i = 0; i < d->group_combo->count(); ++i)
            groups_offered << d->group_combo->itemText(i);
        d->name_edit->setText(QStringLiteral("gw"));
        // The spaces around edge test that the group is trimmed: the node ends up in group edge.
        d->group_combo->setCurrentText(QStringLiteral("  edge "));
        d->buttons->button(QDialogButtonBox::Ok)->click();
    });
    ws.window->btn_add_pc->click();
    QCOMPARE(groups_offered, QStringList{QStringLiteral("core")});
    ComputerNode* gw = ws.node_named(QStringLiteral("gw"));
    QVERIFY(gw);
    QCOMPARE(gw->model, QStringLiteral("Router"));
    QCOMPARE(gw->group, QStringLiteral("edge"));
    QCOMPARE(gw->interval, 42);
    QVERIFY(gw->track);
    QCOMPARE(gw->status, QStringLiteral("black"));  // paused before it is shown
    QVERIFY(!(gw->flags() & QGraphicsItem::ItemIsMovable));
    // A new node is placed at the scene point under the centre of the viewport.
    const QPointF centre = ws.window->view->mapToScene(ws.window->view->viewport()->rect().center());
    QCOMPARE(gw->pos(), centre);
    QVERIFY(ws.window->get_all_groups().contains(QStringLiteral("edge")));

    // Cancel adds nothing.
    on_next_dialog<NodeDialog>([](NodeDialog* d) { d->reject(); });
    ws.window->btn_add_pc->click();
    // Two nodes remain, old and gw; the rejected dialog added none.
    QCOMPARE(ws.window->nodes().size(), 2);
}

void TestMapView::edit_by_list_double_click_shows_at_once()
{
    Workspace ws;
    ComputerNode* n = ws.add(QStringLiteral("pc1"), QStringLiteral("a"));
    n->track = true;
    n->apply_tracking();
    // A ping result is fed in so the node has a live status before the edit; after editing it is
    // expected to read green.
    n->on_ping_result(n, 3, 3, false);
    // Kept for a pointer comparison: after switching the model to Server the node must hold a
    // different renderer.
    const auto before = n->renderer;
    on_next_dialog<NodeDialog>([](NodeDialog* d) {
        d->name_edit->setText(QStringLiteral("srv1"));
        d->model_combo->setCurrentText(QStringLiteral("Server"));
        d->group_combo->setCurrentText(QStringLiteral("b"));
        d->buttons->button(QDialogButtonBox::Ok)->click();
    });
    // The sidebar row is looked up by node id, and the double-click signal is emitted directly
    // instead of sending a mouse click.
    QListWidgetItem* row = ws.window->node_list->node_items.value(n->node_id());
    Q_EMIT ws.window->sidebar->itemDoubleClicked(row);
    QCOMPARE(n->name, QStringLiteral("srv1"));
    QCOMPARE(n->status, QStringLiteral("green"));
    QVERIFY(n->renderer != before);  // new model's icon on the map at once
    QCOMPARE(row->text(), QStringLiteral("srv1"));
    // Group a held only this node, so moving it to b leaves b as the only group.
    QCOMPARE(ws.window->get_all_groups(), QStringList{QStringLiteral("b")});
}

void TestMapView::mass_edit_with_and_without_group_data()
{
    // Rows give whether the group box is ticked, the text typed into the group combo (a null
    // QString means nothing typed), and the expected group list afterwards.
    QTest::addColumn<bool>("change_group");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("groups_after");
    QTest::newRow("group untouched") << false << QString() << QStringList{QStringLiteral("A"), QStringLiteral("B")};
    // Box ticked and nothing typed: the combo's first entry, A, is applied, so both B nodes move
    // to A and B drops out of the list.
    QTest::newRow("first group preselected") << true << QString() << QStringList{QStringLiteral("A")};
    // An empty but non-null string is typed; both nodes end with an empty group, and only c's
    // group A stays listed.
    QTest::newRow("empty text clears") << true << QStringLiteral("") << QStringList{QStringLiteral("A")};
}

void TestMapView::mass_edit_with_and_without_group()
{
    QFETCH(bool, change_group);
    QFETCH(QString, typed);
    QFETCH(QStringList, groups_after);
    Workspace ws;
    ComputerNode* a = ws.add(QStringLiteral("a"), QStringLiteral("B"));
    ComputerNode* b = ws.add(QStringLiteral("b"), QStringLiteral("B"));
    ComputerNode* c = ws.add(QStringLiteral("c"), QStringLiteral("A"));
    on_next_dialog<MassEditDialog>([&](MassEditDialog* d) {
        d->track_check->setChecked(true);
        d->interval_spin->setValue(30);
        d->retries_spin->setValue(5);
        d->group_check->setChecked(change_group);
        // isNull rather than isEmpty, so the empty-string row still types and clears the combo
        // text.
        if (!typed.isNull())
            d->group_combo->setCurrentText(typed);
        d->buttons->button(QDialogButtonBox::Ok)->click();
    });
    // Only a and b are edited; c is the control whose interval must keep its default of 10.
    ws.window->mass_edit_nodes({a, b});
    for (ComputerNode* n : {a, b}) {
        QVERIFY(n->track);
        QCOMPARE(n->interval, 30);
        QCOMPARE(n->retries, 5);
        // Turning tracking on through mass edit is expected to put each edited node in status
        // yellow.
        QCOMPARE(n->status, QStringLiteral("yellow"));
        // Expected group: the typed text if any, else the preselected first entry A, or the
        // unchanged B when the box stays unticked.
        QCOMPARE(n->group, change_group ? (typed.isNull() ? QStringLiteral("A") : typed) : QStringLiteral("B"));
    }
    QCOMPARE(c->interval, 10);
    QCOMPARE(ws.window->get_all_groups(), groups_after);
}

void TestMapView::mass_delete_counts_every_node_and_skips_gone_ones()
{
    Workspace ws;
    ComputerNode* a = ws.add(QStringLiteral("a"));
    ComputerNode* b = ws.add(QStringLiteral("b"));
    ComputerNode* keep = ws.add(QStringLiteral("keep"));
    ScriptedPrompts prompts;
    // The first confirmation is answered No, so nothing is deleted, though the prompt text still
    // counts two nodes.
    prompts.answers << int(QMessageBox::No);
    ws.window->mass_delete_nodes({a, b});
    QCOMPARE(ws.window->nodes().size(), 3);
    QCOMPARE(prompts.last().title, QStringLiteral("Подтверждение"));
    QCOMPARE(prompts.last().text, QStringLiteral("Вы уверены, что хотите удалить 2 узлов?"));

    // Two Yes answers queued, one for each of the next two calls.
    prompts.answers << int(QMessageBox::Yes) << int(QMessageBox::Yes);
    ws.window->mass_delete_nodes({a});
    // The confirmation still counts 2 even though a is already gone; only b is actually removed.
    ws.window->mass_delete_nodes({a, b});  // a is gone already
    QCOMPARE(prompts.last().text, QStringLiteral("Вы уверены, что хотите удалить 2 узлов?"));
    QCOMPARE(ws.window->nodes(), QList<ComputerNode*>{keep});
    // The sidebar keeps one row, for keep.
    QCOMPARE(ws.window->sidebar->count(), 1);
}

void TestMapView::context_menu_selection_rules()
{
    Workspace ws;
    ws.window->show();
    QVERIFY(QTest::qWaitForWindowExposed(ws.window.get()));
    // Nodes placed 200 apart on one row so each can be hit at its own position.
    ComputerNode* a = ws.add(QStringLiteral("a"), QString(), 0, 0);
    ComputerNode* b = ws.add(QStringLiteral("b"), QString(), 200, 0);
    ComputerNode* c = ws.add(QStringLiteral("c"), QString(), 400, 0);
    MapView* view = ws.window->view;
    // The scene rect covers all three nodes and the empty point (100,150) used later.
    view->setSceneRect(-100, -100, 700, 300);
    // Sends a mouse context-menu event to the viewport at the view coordinates of a scene point,
    // as a right click would.
    auto right_click = [&](const QPointF& scene_pos) {
        const QPoint at = view->mapFromScene(scene_pos);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, view->viewport()->mapToGlobal(at));
        QApplication::sendEvent(view->viewport(), &event);
    };
    // Menus are recorded as prompts whose text lists the entries one per line, with - for a
    // separator and > joining a submenu title to its entry.
    ScriptedPrompts prompts;

    // On a node outside the selection: that node alone, one-node menu.
    a->setSelected(true);
    b->setSelected(true);
    // c is outside the selection {a, b}, so the click replaces the selection with c alone.
    right_click(c->pos());
    QCOMPARE(prompts.last().kind, Prompt::Kind::Menu);
    QCOMPARE(prompts.last().text, QStringLiteral("Подключиться (SSH)\nПодключиться (VNC)\nПодключиться (RDP)\n"
                                                 "Открыть веб-интерфейс > http://10.0.0.1\nОткрыть веб-интерфейс > https://10.0.0.1\n-\n"
                                                 "Выполнить скрипт/команду\nИстория доступности\nСведения SNMP…\nНайти связи (LLDP)\n-\nСлужбы…\nЗависит от…\n"
                                                 "Назначить зависимости по связям\n-\nУдалить узел"));
    QVERIFY(c->isSelected() && !a->isSelected() && !b->isSelected());

    // On one of several selected nodes: the several-nodes menu for all of them.
    a->setSelected(true);
    // a is part of the selection {a, c}, so the selection is kept and the menu for several nodes
    // is shown.
    right_click(a->pos());
    QCOMPARE(prompts.last().text, QStringLiteral("Массовое редактирование\nМассовый скрипт (SSH)\nСоединить узлы\nНайти связи (LLDP)\nРасположить автоматически\n-\nСлужбы…\n-\nУдалить выбранные"));
    QVERIFY(a->isSelected() && c->isSelected());

    // On empty space: the selection as it is; nothing selected: the map menu.
    right_click(QPointF(100, 150));
    // A click on empty space while nodes are selected adds a third prompt and leaves the selection
    // as it is.
    QCOMPARE(prompts.asked.size(), 3);
    ws.window->scene->clearSelection();
    right_click(QPointF(100, 150));
    // With nothing selected, the empty-space click opens the map menu as the fourth prompt.
    QCOMPARE(prompts.asked.size(), 4);
    QCOMPARE(prompts.last().kind, Prompt::Kind::Menu);
    QCOMPARE(prompts.last().text, QStringLiteral("Поиск узлов…\nНайти связи (LLDP)"));
}

void TestMapView::list_menu_and_single_delete()
{
    Workspace ws;
    ComputerNode* a = ws.add(QStringLiteral("alpha"), QStringLiteral("g"));
    ws.add(QStringLiteral("beta"), QStringLiteral("h"));
    ScriptedPrompts prompts;
    ws.window->on_sidebar_context_menu(QPoint(1, 1));
    // No sidebar row is selected, so no menu is asked for.
    QVERIFY(prompts.asked.isEmpty());  // nothing selected, no menu

    ws.window->node_list->node_items.value(a->node_id())->setSelected(true);
    // Answers are used in order: first the menu choice, then No to the confirmation.
    prompts.answers << QStringLiteral("Удалить узел") << int(QMessageBox::No);
    ws.window->on_sidebar_context_menu(QPoint(1, 1));
    QCOMPARE(prompts.last().text, QStringLiteral("Удалить узел alpha?"));
    QCOMPARE(ws.window->nodes().size(), 2);

    prompts.answers << QStringLiteral("Удалить узел") << int(QMessageBox::Yes);
    ws.window->on_sidebar_context_menu(QPoint(1, 1));
    QCOMPARE(ws.window->nodes().size(), 1);
    // Deleting alpha empties group g, which drops out of the group list.
    QCOMPARE(ws.window->get_all_groups(), QStringList{QStringLiteral("h")});
    QCOMPARE(ws.window->sidebar->count(), 1);
}

void TestMapView::web_interface_from_node_menu_data()
{
    QTest::addColumn<QString>("ip");
    QTest::addColumn<QString>("entry");
    // url is the expected display form of the opened URL.
    QTest::addColumn<QString>("url");  // empty: refused with a warning
    QTest::newRow("http") << QStringLiteral("127.0.0.1") << QStringLiteral("http://127.0.0.1")
                          << QStringLiteral("http://127.0.0.1");
    QTest::newRow("https") << QStringLiteral("127.0.0.1") << QStringLiteral("https://127.0.0.1")
                           << QStringLiteral("https://127.0.0.1");
    QTest::newRow("host name") << QStringLiteral("router.example.invalid")
                               << QStringLiteral("http://router.example.invalid")
                               << QStringLiteral("http://router.example.invalid");
    QTest::newRow("cyrillic name") << QStringLiteral("сервер.рф") << QStringLiteral("https://сервер.рф")
                                   << QStringLiteral("https://сервер.рф");
    // An address carrying user info, a path and a query is expected to be refused, not opened.
    QTest::newRow("path and user in the field") << QStringLiteral("evil@host/x?y")
                                                << QStringLiteral("http://evil@host/x?y") << QString();
    QTest::newRow("no address") << QString() << QStringLiteral("http://") << QString();
}

void TestMapView::web_interface_from_node_menu()
{
    QFETCH(QString, ip);
    QFETCH(QString, entry);
    QFETCH(QString, url);
    UrlRecorder browser;
    // Both schemes are routed to the recorder's open slot so no real browser starts; the handlers
    // are removed right after the menu call so later tests are unaffected.
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    Workspace ws;
    ComputerNode* node = ws.add(QStringLiteral("web"), QString());
    node->ip = ip;
    ScriptedPrompts prompts;
    // The answer is the submenu path, the same string the menu prompt lists.
    prompts.answers << QStringLiteral("Открыть веб-интерфейс > ") + entry;
    // Calls the node-menu handler directly with an empty point instead of sending a right click.
    ws.window->handle_nodes_context_menu({node}, QPoint());
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    if (url.isEmpty()) {
        QVERIFY(browser.urls.isEmpty());
        QCOMPARE(prompts.last().kind, Prompt::Kind::Warning);
        QVERIFY(prompts.last().text.contains(QStringLiteral("не подходит для веб-интерфейса")));
    } else {
        QCOMPARE(browser.urls.size(), 1);
        QCOMPARE(browser.urls.first().toDisplayString(), url);
        // The opened URL's host has to equal the address stored on the node.
        QCOMPARE(browser.urls.first().host(), ip);
    }
}

void TestMapView::wheel_zoom_one_step_per_event()
{
    // A bare scene and MapView, without the workspace fixture.
    QGraphicsScene scene(-500, -500, 1000, 1000);
    MapView view(&scene);
    view.resize(300, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const int v = view.verticalScrollBar()->value();
    // Deltas of one notch, ten notches and a single unit each zoom by exactly 1.15, so the step
    // does not grow with the size of the delta.
    for (const QPoint& delta : {QPoint(0, 120), QPoint(0, 1200), QPoint(0, 1)}) {
        const double before = view.transform().m11();
        QWheelEvent e = wheel(view.viewport(), delta);
        QApplication::sendEvent(view.viewport(), &e);
        QVERIFY(qFuzzyCompare(view.transform().m11(), before * 1.15));
    }
    const double before = view.transform().m11();
    QWheelEvent horizontal = wheel(view.viewport(), QPoint(120, 0));
    QApplication::sendEvent(view.viewport(), &horizontal);
    // A purely horizontal delta is expected to zoom out by the same factor.
    QVERIFY(qFuzzyCompare(view.transform().m11(), before / 1.15));
    // Zooming keeps the x and y scale equal.
    QVERIFY(qFuzzyCompare(view.transform().m22(), view.transform().m11()));
    Q_UNUSED(v);
}

void TestMapView::load_map_replaces_picture_but_not_nodes()
{
    Workspace ws;
    QTemporaryDir dir;
    // The upper-case .SVG suffix must still be accepted as a picture.
    const QString svg = dir.filePath(QStringLiteral("plan.SVG"));
    QFile f(svg);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // A 300x200 blue rectangle, so the node at (500,500) lies outside it; the scene rect check
    // below needs the node included anyway.
    f.write("<svg width=\"300\" height=\"200\" xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"300\" height=\"200\" fill=\"#00f\"/></svg>");
    f.close();
    ws.add(QStringLiteral("n"), QString(), 500, 500);
    ScriptedPrompts prompts;
    // The first click picks the SVG; the second is answered with a file that does not exist.
    prompts.answers << svg << dir.filePath(QStringLiteral("missing.png"));
    ws.window->btn_load_map->click();
    QCOMPARE(prompts.last().title, QStringLiteral("Выберите файл карты"));
    QCOMPARE(prompts.last().filter, QStringLiteral("Images (*.png *.jpg *.jpeg);;Vector (*.svg);;All Files (*)"));
    // The placeholder the fixture starts with is replaced, leaving the picture and the one node.
    QCOMPARE(ws.window->scene->items().size(), 2);  // placeholder gone, picture and node
    QCOMPARE(ws.window->current_map_file, svg);
    QVERIFY(ws.window->view->sceneRect().contains(QPointF(500, 500)));
    ws.window->btn_load_map->click();  // unreadable picture: empty map item, old one gone
    QCOMPARE(ws.window->scene->items().size(), 2);
    QVERIFY(ws.node_named(QStringLiteral("n")));
    // Each non-node item, here the map picture, sits at z -1 so nodes draw above it.
    for (QGraphicsItem* item : ws.window->scene->items())
        if (!node_cast(item))
            QCOMPARE(item->zValue(), -1.0);
}

void TestMapView::export_formats_open_back_data()
{
    // filter is the filter picked, typed the name entered, written the path expected on disk: the
    // filter's extension wins over a typed one and is added when missing.
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("written");
    QTest::newRow("png, typed jpeg") << "PNG Изображение (*.png)" << "map.jpeg" << "map.png";
    QTest::newRow("jpg, no extension") << "JPEG Изображение (*.jpg)" << "map" << "map.jpg";
    QTest::newRow("svg") << "SVG Вектор (*.svg)" << "map.svg" << "map.svg";
    // The dot in the folder name v1.2 must not count as an extension, so .pdf is appended to map.
    QTest::newRow("pdf, dotted folder") << "PDF Документ (*.pdf)" << "v1.2/map" << "v1.2/map.pdf";
}

void TestMapView::export_formats_open_back()
{
    QFETCH(QString, filter);
    QFETCH(QString, typed);
    QFETCH(QString, written);
    Workspace ws;
    ws.write_profile(QStringLiteral("p"), new_profile_data());
    ws.select(QStringLiteral("p"));
    // A distinctive background colour, checked at the image corners below.
    ws.window->scene->setBackgroundBrush(QColor(QStringLiteral("#102030")));
    ws.add(QStringLiteral("a"), QStringLiteral("g1"), 0, 0);
    ws.add(QStringLiteral("b"), QStringLiteral("g2"), 300, 100);
    ws.window->group_combo->setCurrentText(QStringLiteral("g1"));  // b hidden but counted
    QTemporaryDir out;
    // Created beforehand because a missing folder makes export fail, as the refused-write test
    // shows.
    QDir().mkpath(out.filePath(QStringLiteral("v1.2")));
    ScriptedPrompts prompts;
    // The save prompt is answered with a two-item list: the chosen path and the selected filter.
    prompts.answers << QStringList{out.filePath(typed), filter};
    ws.window->btn_export->click();
    const QString path = out.filePath(written);
    QCOMPARE(prompts.last().title, QStringLiteral("Успех"));
    QCOMPARE(prompts.last().text, QStringLiteral("Карта успешно сохранена в:\n") + path);
    QVERIFY(QFile::exists(path));

    const QRectF source = export_source_rect(*ws.window->scene);
    // a at x 0 and b at x 300 are 300 apart; the hidden b still counts, and the test allows 40
    // more for the margin.
    QVERIFY(source.width() >= 300 + 40);
    // Raster output is sized to the source rect, one pixel per scene unit.
    const QSize size = source.size().toSize();
    if (written.endsWith(QLatin1String(".png")) || written.endsWith(QLatin1String(".jpg"))) {
        QImage image(path);
        QCOMPARE(image.size(), size);
        // PNG keeps an alpha channel, JPEG has none.
        QCOMPARE(image.hasAlphaChannel(), written.endsWith(QLatin1String(".png")));
        // Background painted by the scene; hidden node b not drawn.
        QCOMPARE(image.pixelColor(2, 2).rgb(), QColor(QStringLiteral("#102030")).rgb());
        // b's scene position moved into image coordinates by subtracting the rect's top-left
        // corner.
        const QPointF b_in_image = QPointF(300, 100) - source.topLeft();
        // At b's spot the red channel stays within 8 of the background's 0x10, allowing for JPEG
        // loss, which shows b was not drawn.
        QVERIFY(qAbs(image.pixelColor(b_in_image.toPoint()).red() - 0x10) < 8);
    } else if (written.endsWith(QLatin1String(".svg"))) {
        QSvgRenderer renderer(path);
        QVERIFY(renderer.isValid());
        // The SVG's viewBox must equal the exported scene rect.
        QCOMPARE(renderer.viewBoxF(), source);
        QImage drawn(size, QImage::Format_ARGB32);
        drawn.fill(Qt::transparent);
        QPainter painter(&drawn);
        renderer.render(&painter);
        painter.end();
        // Background at both far corners: the drawing fills the view box, not shifted.
        QCOMPARE(drawn.pixelColor(2, 2).name(), QStringLiteral("#102030"));
        QCOMPARE(drawn.pixelColor(size.width() - 3, size.height() - 3).name(), QStringLiteral("#102030"));
    } else {
        const QByteArray pdf = Workspace::read(path);
        QVERIFY(pdf.startsWith("%PDF"));
        // One page of the writer's default (A4) proportions.
        const QRegularExpression media(QStringLiteral("/MediaBox \\[0 0 ([0-9.]+) ([0-9.]+)\\]"));
        const QRegularExpressionMatch m = media.match(QString::fromLatin1(pdf));
        QVERIFY(m.hasMatch());
        QVERIFY(qAbs(m.captured(2).toDouble() / m.captured(1).toDouble() - 297.0 / 210.0) < 0.01);
        // Counts page objects under each character that may follow /Type /Page, so /Type /Pages is
        // not counted; there must be exactly one page.
        QCOMPARE(pdf.count("/Type /Page\n") + pdf.count("/Type /Page\r") + pdf.count("/Type /Page/"), 1);
        QVERIFY(pdf.size() > 1000);
    }
}

void TestMapView::export_refused_write_is_reported()
{
    Workspace ws;  // placeholder text: not empty
    QTemporaryDir out;
    ScriptedPrompts prompts;
    // The folder path does not exist, so the write fails.
    prompts.answers << QStringList{out.filePath(QStringLiteral("no/such/folder/map.png")), QStringLiteral("PNG Изображение (*.png)")};
    ws.window->btn_export->click();
    // Exactly one error prompt and no success message.
    QCOMPARE(prompts.count(Prompt::Kind::Error), 1);
    QCOMPARE(prompts.last().title, QStringLiteral("Ошибка экспорта"));
    QVERIFY(prompts.last().text.startsWith(QStringLiteral("Не удалось экспортировать карту:\n")));
    QCOMPARE(prompts.count(Prompt::Kind::Information), 0);
}

void TestMapView::export_of_empty_map_warns()
{
    Workspace ws;
    ws.write_profile(QStringLiteral("p"), new_profile_data());
    // With a profile selected and neither nodes nor a picture, the map counts as empty and a
    // single warning is the only prompt.
    ws.select(QStringLiteral("p"));
    ScriptedPrompts prompts;
    ws.window->btn_export->click();
    QCOMPARE(prompts.asked.size(), 1);
    QCOMPARE(prompts.last().text, QStringLiteral("Карта пуста, нечего экспортировать!"));
}

void TestMapView::settings_ok_rescales_nodes()
{
    Workspace ws;
    ComputerNode* before = ws.add(QStringLiteral("a"));
    QString ping_method_line;
    // Captures the ping-method label, then sets scale 150 and autosave 10 and accepts.
    on_next_dialog<AppSettingsDialog>([&ping_method_line](AppSettingsDialog* d) {
        ping_method_line = d->label_ping_method->text();
        d->spin_scale->setValue(150);
        d->spin_autosave->setValue(10);
        d->buttons->button(QDialogButtonBox::Ok)->click();
    });
    ws.window->btn_settings->click();
    // The window hands the monitor's description of the ping method in.
    QVERIFY(ping_method_line.startsWith(QStringLiteral("Используется ")));
    // A scale of 150 gives node scale 1.5, applied to the node that already exists.
    QCOMPARE(before->scale(), 1.5);
    // Nodes added afterwards get the same scale.
    QCOMPARE(ws.add(QStringLiteral("b"))->scale(), 1.5);
    // Autosave is entered in minutes: 10 * 60 * 1000 = 600000 ms, and the timer must be running.
    QCOMPARE(ws.window->autosave_timer->interval(), 10 * 60 * 1000);
    QVERIFY(ws.window->autosave_timer->isActive());
}

KESTRUNE_TEST_MAIN(TestMapView)
#include "test_map_view.moc"
