/*
 * Checks the main window's shell: that its top bar fits a 1024-pixel-wide screen with every
 * control in order. It also checks that an exception thrown inside a handler reached from a
 * button, the autosave timer or a node context menu is caught at that handler and reported in one
 * error box. Each case uses a fresh Workspace, with ScriptedPrompts answering or throwing from
 * dialogs.
 */
#include "support/scripted_prompts.h"
#include "support/test_main.h"
#include "workspace/map_view.h"
#include "workspace_fixture.h"

#include <QPushButton>
#include <QToolBar>
#include <stdexcept>

class TestWindowShell : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void top_bar_fits_a_laptop_screen();
    void handler_failures_stop_at_the_handler_data();
    void handler_failures_stop_at_the_handler();
};

void TestWindowShell::top_bar_fits_a_laptop_screen()
{
    Workspace ws;
    NetworkMapApp& w = *ws.window;
    // The layout's minimum must fit in 1024 pixels, or the resize below could not reach that
    // width.
    QVERIFY2(w.minimumSizeHint().width() <= 1024, qPrintable(QString::number(w.minimumSizeHint().width())));
    QVERIFY(w.minimumWidth() <= 1024);
    w.resize(1024, 700);
    w.show();
    // Waiting for exposure lets the window take its real geometry before the width is read.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.width(), 1024);

    // Every widget stays, in its order, in the one bar.
    const QList<QWidget*> expected{w.btn_new_profile, w.btn_save_profile, w.profile_selector, w.btn_load_map,
                                   w.btn_bg_color,    w.btn_add_pc,       w.btn_passwords,    w.btn_scripts,
                                   w.btn_ssh_history, w.btn_export,       w.cb_pause,         w.cb_lock,
                                   w.btn_sync,        w.btn_import_data,  w.btn_export_data,  w.btn_settings};
    QList<QWidget*> in_bar;
    // Walks the bar's actions in order and keeps only the expected widgets, so separators and
    // other items do not affect the order check.
    for (QAction* action : w.toolbar->actions()) {
        QWidget* widget = w.toolbar->widgetForAction(action);
        if (expected.contains(widget))
            in_bar << widget;
    }
    QCOMPARE(in_bar, expected);
    QCOMPARE(w.btn_export_data->text(), QStringLiteral("Экспорт..."));
    QCOMPARE(w.btn_settings->text(), QStringLiteral("⚙️ Настройки"));
}

void TestWindowShell::handler_failures_stop_at_the_handler_data()
{
    QTest::addColumn<QString>("source");
    QTest::newRow("button") << "button";
    QTest::newRow("autosave timer") << "timer";
    QTest::newRow("menu entry") << "menu";
}

// The signal is raised directly here, outside any event dispatch: a failure
// that the connection did not catch would escape into the test itself.
void TestWindowShell::handler_failures_stop_at_the_handler()
{
    QFETCH(QString, source);
    Workspace ws;
    NetworkMapApp& w = *ws.window;
    ScriptedPrompts prompts;
    QString expected;
    if (source == QLatin1String("button")) {
        // Any prompt throws, so the first dialog the new-profile handler opens fails.
        prompts.fallback = [](const Prompt&) -> QVariant { throw std::runtime_error("prompt broke"); };
        expected = QStringLiteral("std::runtime_error: prompt broke");
        Q_EMIT w.btn_new_profile->clicked();
    } else if (source == QLatin1String("timer")) {
        // A backup that cannot be written: the autosave fails for real.
        ws.write_profile(QStringLiteral("p"), "{\"nodes\": []}");
        ws.select(QStringLiteral("p"));
        // A folder named .data.bak blocks the backup copy, making the autosave fail.
        QVERIFY(QDir().mkpath(ws.profile_dir(QStringLiteral("p")) + QStringLiteral("/.data.bak")));
        expected = QStringLiteral(".data.bak");
        // Emits timeout directly on the test's thread.
        QVERIFY(QMetaObject::invokeMethod(w.autosave_timer, "timeout", Qt::DirectConnection));
    } else {
        ComputerNode* node = ws.add(QStringLiteral("a"));
        prompts.answers << QStringLiteral("Удалить узел");
        prompts.fallback = [](const Prompt& p) -> QVariant {
            if (p.kind == Prompt::Kind::Question)
                throw std::logic_error("question broke");
            return {};
        };
        expected = QStringLiteral("std::logic_error: question broke");
        Q_EMIT w.view->nodes_context_menu_requested({node}, QPoint(10, 10));
        // The node survives, since the confirmation question threw before deletion.
        QCOMPARE(w.nodes().size(), 1);
    }
    QCOMPARE(prompts.count(Prompt::Kind::Error), 1);
    QCOMPARE(prompts.last().title, QStringLiteral("Критический сбой программы"));
    QVERIFY2(prompts.last().text.contains(expected), qPrintable(prompts.last().text));
}

KESTRUNE_TEST_MAIN(TestWindowShell)
#include "test_window_shell.moc"
