// Undo and redo of map edits through the window's real operations: each edit
// done, undone and redone gives exactly the map, list and groups of before
// and after.
#include "support/scripted_prompts.h"
#include "support/test_main.h"
#include "workspace/map_view.h"
#include "workspace/mass_edit_dialog.h"
#include "workspace/node_dialog.h"
#include "workspace_fixture.h"

#include <QDialogButtonBox>
#include <QGraphicsScene>
#include <QImage>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPushButton>
#include <QSpinBox>
#include <QUndoStack>

namespace {

// Everything a user can see of the map and would save.
struct MapPicture {
    // Compared as the JSON dump text, so any change in the saved form, including the order of
    // nodes in the file, makes two pictures differ.
    QString state;  // the saved form: nodes in file order, background, picture
    // One entry per sidebar row; the " (hidden)" suffix makes a row hidden by the group filter
    // differ from a shown row with the same text.
    QStringList rows;
    QStringList groups;
    // Item texts of the group filter combo, in combo order. toString leaves them out, so a
    // mismatch only here prints two identical-looking pictures.
    QStringList filter;

    // Defaulted equality compares all four fields member by member; QCOMPARE on two pictures uses
    // it, with toString below for the failure message.
    bool operator==(const MapPicture&) const = default;
};

// Takes a snapshot of everything the user sees and would save, so each undo or redo check can
// compare a whole picture with one QCOMPARE.
MapPicture picture(const Workspace& ws)
{
    MapPicture p;
    p.state = QString::fromStdString(ws.window->_get_current_state().dump());
    for (int i = 0; i < ws.window->sidebar->count(); ++i) {
        const QListWidgetItem* row = ws.window->sidebar->item(i);
        p.rows << row->text() + (row->isHidden() ? QStringLiteral(" (hidden)") : QString());
    }
    p.groups = ws.window->get_all_groups();
    for (int i = 0; i < ws.window->group_combo->count(); ++i)
        p.filter << ws.window->group_combo->itemText(i);
    return p;
}

// QTest finds this overload for failure messages of QCOMPARE on MapPicture; the buffer comes from
// qstrdup because QTest frees it with delete[].
char* toString(const MapPicture& p)
{
    return qstrdup(qPrintable(p.state + QLatin1Char('\n') + p.rows.join(u'|') + QLatin1Char('\n') + p.groups.join(u'|')));
}

// Takes scene points, maps them to viewport coordinates and sends press, two moves and release
// straight to the viewport, so the view handles a whole drag before this returns.
void left_drag(MapView* view, const QPointF& from_scene, const QPointF& to_scene)
{
    QWidget* viewport = view->viewport();
    const QPointF a = view->mapFromScene(from_scene);
    const QPointF b = view->mapFromScene(to_scene);
    auto send = [&](QEvent::Type type, const QPointF& at, Qt::MouseButtons buttons) {
        // The changing button is LeftButton for every event, while the held buttons are LeftButton
        // during the drag and NoButton on release, as a real release reports.
        QMouseEvent event(type, at, viewport->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    };
    send(QEvent::MouseButtonPress, a, Qt::LeftButton);
    // The move to the midpoint gives the view a step between press and end: for a drag of (40, 30)
    // in view pixels it lands at (20, 15) first.
    send(QEvent::MouseMove, (a + b) / 2, Qt::LeftButton);
    send(QEvent::MouseMove, b, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, b, Qt::NoButton);
}

using Edit = std::function<void(Workspace&, ScriptedPrompts&)>;

}  // namespace

// Registers the std::function type so QTest::addColumn<Edit> and QFETCH can keep it in the data
// table.
Q_DECLARE_METATYPE(Edit)

class TestMapUndo : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void edit_undo_redo_data();
    void edit_undo_redo();
    void keyboard_shortcuts();
    void restored_node_is_a_full_node();
    void profile_load_clears_the_stack();
    void undo_to_saved_state_asks_nothing_at_close();

private:
    // A profile "p" with three nodes in two groups, loaded.
    static void load_sample(Workspace& ws);
};

// alpha at (0, 0) in A, beta at (300, 0) in B and gamma at (600, 0) in A, on a white background,
// so each edit has two groups and a spread of positions to change.
void TestMapUndo::load_sample(Workspace& ws)
{
    ws.write_profile(QStringLiteral("p"),
                     "{\"bg_color\": \"#ffffff\", \"nodes\": [" + node_json("alpha", "\"group\": \"A\", ", 0, 0) + ", " +
                         node_json("beta", "\"group\": \"B\", ", 300, 0) + ", " +
                         node_json("gamma", "\"group\": \"A\", ", 600, 0) + "]}");
    ws.select(QStringLiteral("p"));
}

// Each row does exactly one user edit through the window's own entry points; dialog handlers and
// prompt answers are set before the call that opens them.
void TestMapUndo::edit_undo_redo_data()
{
    QTest::addColumn<Edit>("edit");
    QTest::newRow("add node") << Edit([](Workspace& ws, ScriptedPrompts&) {
        on_next_dialog<NodeDialog>([](NodeDialog* d) {
            d->name_edit->setText(QStringLiteral("новый"));
            d->group_combo->setCurrentText(QStringLiteral("C"));
            d->buttons->button(QDialogButtonBox::Ok)->click();
        });
        ws.window->add_node();
    });
    // The window must be shown and exposed so view coordinates and viewport events reach the
    // items; with both nodes selected, dragging alpha by (40, 30) carries gamma from (600, 0) to
    // (640, 30).
    QTest::newRow("move nodes together") << Edit([](Workspace& ws, ScriptedPrompts&) {
        ws.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(ws.window.get()));
        ComputerNode* alpha = ws.node_named(QStringLiteral("alpha"));
        ComputerNode* gamma = ws.node_named(QStringLiteral("gamma"));
        alpha->setSelected(true);
        gamma->setSelected(true);
        ws.window->view->centerOn(alpha);
        // The grip is the centre of alpha's bounding rect in scene coordinates, so the press lands
        // on alpha itself and not on empty map.
        const QPointF grip = alpha->pos() + alpha->boundingRect().center();
        left_drag(ws.window->view, grip, grip + QPointF(40, 30));
        QCOMPARE(alpha->pos(), QPointF(40, 30));
        QCOMPARE(gamma->pos(), QPointF(640, 30));
        QCOMPARE(ws.window->undo_stack->count(), 1);  // one step for the whole drag
    });
    QTest::newRow("edit node") << Edit([](Workspace& ws, ScriptedPrompts&) {
        on_next_dialog<NodeDialog>([](NodeDialog* d) {
            d->name_edit->setText(QStringLiteral("beta-2"));
            d->ip_edit->setText(QStringLiteral("10.9.9.9"));
            d->group_combo->setCurrentText(QStringLiteral("A"));
            d->buttons->button(QDialogButtonBox::Ok)->click();
        });
        ws.window->edit_node(ws.node_named(QStringLiteral("beta")));
    });
    QTest::newRow("bulk edit") << Edit([](Workspace& ws, ScriptedPrompts&) {
        on_next_dialog<MassEditDialog>([](MassEditDialog* d) {
            d->track_check->setChecked(false);
            d->interval_spin->setValue(45);
            d->group_check->setChecked(true);
            d->group_combo->setCurrentText(QStringLiteral("Z"));
            d->buttons->button(QDialogButtonBox::Ok)->click();
        });
        ws.window->mass_edit_nodes({ws.node_named(QStringLiteral("alpha")), ws.node_named(QStringLiteral("beta"))});
    });
    QTest::newRow("delete one node") << Edit([](Workspace& ws, ScriptedPrompts& prompts) {
        // Answers are used in order: first the context menu entry to pick, then Yes to the delete
        // confirmation.
        prompts.answers << QStringLiteral("Удалить узел") << int(QMessageBox::Yes);
        ws.window->handle_nodes_context_menu({ws.node_named(QStringLiteral("beta"))}, QPoint());
        QCOMPARE(ws.window->nodes().size(), 2);
    });
    QTest::newRow("bulk delete") << Edit([](Workspace& ws, ScriptedPrompts& prompts) {
        // One answer only: Yes to the delete confirmation for all three nodes.
        prompts.answers << int(QMessageBox::Yes);
        ws.window->mass_delete_nodes(ws.window->nodes());
        QVERIFY(ws.window->nodes().isEmpty());
    });
    QTest::newRow("background colour") << Edit([](Workspace& ws, ScriptedPrompts& prompts) {
        // The colour prompt is answered with a QColor value rather than text.
        prompts.answers << QColor(QStringLiteral("#336699"));
        ws.window->change_bg_color();
    });
    QTest::newRow("map picture") << Edit([](Workspace& ws, ScriptedPrompts& prompts) {
        // A 40×30 green image is written into the workspace folder, and its path answers the file
        // prompt.
        const QString path = ws.base.filePath(QStringLiteral("plan.png"));
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        QVERIFY(image.save(path));
        prompts.answers << path;
        ws.window->load_map_file();
    });
}

// After the edit, the picture must have changed and exactly one undo step must exist; undo, redo
// and a second undo then have to give before, after and before again.
void TestMapUndo::edit_undo_redo()
{
    QFETCH(Edit, edit);
    Workspace ws;
    load_sample(ws);
    ScriptedPrompts prompts;
    const MapPicture before = picture(ws);
    edit(ws, prompts);
    const MapPicture after = picture(ws);
    QVERIFY(after != before);
    QCOMPARE(ws.window->undo_stack->count(), 1);

    ws.window->undo_stack->undo();
    QCOMPARE(picture(ws), before);
    ws.window->undo_stack->redo();
    QCOMPARE(picture(ws), after);
    ws.window->undo_stack->undo();
    QCOMPARE(picture(ws), before);
}

// Checks that Ctrl+Z undoes and that both Ctrl+Shift+Z and Ctrl+Y redo; the window has to be
// active for the key clicks to reach its shortcuts.
void TestMapUndo::keyboard_shortcuts()
{
    Workspace ws;
    load_sample(ws);
    ws.window->show();
    QVERIFY(QTest::qWaitForWindowActive(ws.window.get()));
    ScriptedPrompts prompts;
    const MapPicture before = picture(ws);
    prompts.answers << int(QMessageBox::Yes);
    ws.window->mass_delete_nodes({ws.node_named(QStringLiteral("alpha"))});
    const MapPicture after = picture(ws);

    QTest::keyClick(ws.window.get(), Qt::Key_Z, Qt::ControlModifier);
    QCOMPARE(picture(ws), before);
    QTest::keyClick(ws.window.get(), Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    QCOMPARE(picture(ws), after);
    QTest::keyClick(ws.window.get(), Qt::Key_Z, Qt::ControlModifier);
    QTest::keyClick(ws.window.get(), Qt::Key_Y, Qt::ControlModifier);
    QCOMPARE(picture(ws), after);
}

// The profile has one tracked node with a one-second interval; deleting and undoing it must bring
// back the same object with its id, place, group, sidebar row and ping scheduling.
void TestMapUndo::restored_node_is_a_full_node()
{
    Workspace ws;
    ScriptedPrompts prompts;
    ws.write_profile(QStringLiteral("p"), "{\"nodes\": [{\"name\": \"watched\", \"ip\": \"127.0.0.1\", \"group\": \"G\", "
                                          "\"model\": \"PC\", \"track\": true, \"interval\": 1, \"retries\": 1, "
                                          "\"x\": 5, \"y\": 6}]}");
    ws.select(QStringLiteral("p"));
    QVERIFY2(prompts.asked.isEmpty(), qPrintable(prompts.asked.value(0).text));
    QList<quint64> probed;
    // Probes are recorded by node id and their workers deleted instead of run, so no real ping
    // answer ever reaches the window.
    ws.window->ping_coordinator->submit = [&](PingWorker* worker) {
        probed << worker->node_id;
        delete worker;
    };
    ComputerNode* node = ws.node_named(QStringLiteral("watched"));
    const quint64 id = node->node_id();
    ws.window->ping_coordinator->_process_queue();
    QCOMPARE(probed, QList<quint64>{id});  // under way when it is deleted: its answer never comes

    prompts.answers << int(QMessageBox::Yes);
    ws.window->mass_delete_nodes({node});
    QVERIFY(ws.window->get_all_groups().isEmpty());
    QCOMPARE(ws.window->sidebar->count(), 0);

    ws.window->undo_stack->undo();
    QCOMPARE(ws.window->nodes(), QList<ComputerNode*>{node});
    QCOMPARE(node->node_id(), id);
    QCOMPARE(node->pos(), QPointF(5, 6));
    QCOMPARE(ws.window->get_all_groups(), QStringList{QStringLiteral("G")});
    QCOMPARE(ws.window->sidebar->count(), 1);
    QCOMPARE(ws.window->_get_node_by_id(id), node);
    // Resetting the last ping time makes the node due again, so a second queue pass probes it only
    // if the restored node is scheduled again under its old id.
    node->last_ping_time = 0;
    ws.window->ping_coordinator->_process_queue();
    QCOMPARE(probed, (QList<quint64>{id, id}));

    // Taken back again and the stack dropped: the kept node is destroyed with it.
    ws.window->undo_stack->redo();
    // Redo replays the same delete without pushing a new step, so the stack still has one entry.
    QCOMPARE(ws.window->undo_stack->count(), 1);
    ws.window->undo_stack->clear();
    QVERIFY(ws.window->nodes().isEmpty());
}

// Loading another profile must empty the stack, so edits of p can't be undone onto the map of
// other.
void TestMapUndo::profile_load_clears_the_stack()
{
    Workspace ws;
    load_sample(ws);
    ws.write_profile(QStringLiteral("other"), "{\"nodes\": []}");
    ScriptedPrompts prompts;
    prompts.answers << int(QMessageBox::Yes);
    ws.window->mass_delete_nodes(ws.window->nodes());
    QVERIFY(ws.window->undo_stack->canUndo());
    ws.select(QStringLiteral("other"));
    QCOMPARE(ws.window->undo_stack->count(), 0);
    QVERIFY(!ws.window->undo_stack->canUndo());
}

// Saving, deleting two nodes and undoing returns the map to the saved state, so closing must not
// raise any new prompt.
void TestMapUndo::undo_to_saved_state_asks_nothing_at_close()
{
    Workspace ws;
    load_sample(ws);
    ws.window->save_profile(true);
    ScriptedPrompts prompts;
    prompts.answers << int(QMessageBox::Yes);
    ws.window->mass_delete_nodes({ws.node_named(QStringLiteral("alpha")), ws.node_named(QStringLiteral("gamma"))});
    ws.window->undo_stack->undo();
    // Prompts are counted before close, so any question that close asks shows up as a larger
    // count.
    const int asked = prompts.asked.size();
    ws.window->close();
    QCOMPARE(prompts.asked.size(), asked);
    // The restored nodes keep their places in the file.
    const QByteArray saved = Workspace::read(ws.data_path(QStringLiteral("p")));
    // Byte positions of the names in the saved file show alpha, beta and gamma still in their
    // original order after the restore.
    QVERIFY(saved.indexOf("alpha") < saved.indexOf("beta"));
    QVERIFY(saved.indexOf("beta") < saved.indexOf("gamma"));
}

KESTRUNE_TEST_MAIN(TestMapUndo)
#include "test_map_undo.moc"
