/*
 * Tests the mass-run coordinator through the MapWindow fixture: label deduplication, refusing
 * prompts, full runs against the test sshd, nodes with no matching credential rule, failed history
 * writes, cancelling, a run replaced by a newer one, the failure badge and retrying failed nodes.
 * The helpers read state back from the progress dialog's table and from the history database. A
 * run counts as complete once the dialog's close button shows kShowResults. Tests that need sshd
 * skip when it is not available. init deletes the known-hosts file before each test, and drain
 * waits for the worker pool so no worker outlives its map.
 */
#include "mass/history_db.h"
#include "mass/mass_progress_dialog.h"
#include "mass/multi_diff_dialog.h"
#include "mass/mass_run_coordinator.h"
#include "mass_run_fixture.h"
#include "mass_ssh_fixture.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"
#include "workspace/node_list_panel.h"

#include <QListWidget>
#include <QPainter>
#include <QStyleOptionGraphicsItem>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QSqlQuery>
#include <QStatusBar>
#include <QTemporaryFile>
#include <QThreadPool>

#include <cstdio>
#include <unistd.h>

using namespace mass_test;

namespace {

// Result text a node gets when no keychain rule matches its address.
const QString kNoCredentials = QStringLiteral("[ERROR] Не найден подходящий пароль в связке ключей для этого IP");
const QString kCancelled = QStringLiteral("[ERROR] Отменено пользователем");
// Caption the close button takes when a run has finished, used by complete() as the completion
// signal.
const QString kShowResults = QStringLiteral("Показать результаты");

QString cell(const MassProgressDialog* dialog, const QString& label)
{
    // An unknown label maps to (-1, -1), item() then yields null, and the helper returns an empty
    // string instead of crashing.
    const auto at = dialog->pc_cells.value(label, {-1, -1});
    const QTableWidgetItem* item = dialog->table->item(at.first, at.second);
    return item ? item->text() : QString();
}

QList<HistoryRecord> history(const NetworkMapApp& w) { return w.history_db->get_all_records(); }

// False while no dialog exists; the dialog stays open after a run, so its button text is the only
// finish marker.
bool complete(const NetworkMapApp& w)
{
    return w.mass_progress && w.mass_progress->btn_close->text() == kShowResults;
}

}  // namespace

class TestMassRunCoordinator : public QObject {
    Q_OBJECT

    SshServer server = SshServer::from_env();

    void require_sshd()
    {
        if (!server.available())
            QSKIP("test sshd not running (scripts/services/sshd.sh start, source build/test-env/sshd.env)");
    }

    // Waits until every worker of the window has ended, then lets their
    // last signals arrive.
    static void drain(MapWindow& map)
    {
        // waitForDone blocks until every pool worker has returned, processEvents then delivers the
        // queued signals they emitted, and the DeferredDelete pass destroys objects scheduled with
        // deleteLater, such as a replaced progress dialog.
        map.window->mass_pool->waitForDone();
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

private Q_SLOTS:
    // Runs before each test so no host key stored by an earlier test carries over.
    void init() { QFile::remove(MassSshWorker::known_hosts_path()); }

    void unique_labels();
    void preconditions_data();
    void preconditions();
    void run_over_mixed_nodes_completes();
    void nodes_without_rules_complete_while_starting();
    void failed_history_write_is_printed();
    void cancel_marks_unfinished_and_ignores_late_workers();
    void second_run_makes_first_stale();
    void failed_node_carries_a_badge();
    void retry_reruns_only_failed_nodes_on_the_map();
};

void TestMassRunCoordinator::unique_labels()
{
    // Repeats get " #n" counting from 2 in order of appearance; in the second case "x #2" is
    // already taken, so the second "x" becomes "x #3".
    QCOMPARE(MassRunCoordinator::unique_labels({"a", "b", "a", "a", "c"}),
             (QStringList{"a", "b", "a #2", "a #3", "c"}));
    // A label that another node of the run carries is not free.
    QCOMPARE(MassRunCoordinator::unique_labels({"x", "x", "x #2"}), (QStringList{"x", "x #3", "x #2"}));
}

// Each row gives a setup keyword, then the expected prompt kind, title and text.
void TestMassRunCoordinator::preconditions_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    const int warning = int(Prompt::Kind::Warning);
    QTest::newRow("no profile") << "no profile" << warning << "Ошибка" << "Профиль не выбран!";
    const QString keychain_text = QStringLiteral("Для автоматического подключения необходимо настроить и разблокировать "
                                                 "связку ключей паролей (кнопка 'Пароли')!");
    QTest::newRow("no keychain") << "no keychain" << warning << "Ошибка" << keychain_text;
    QTest::newRow("locked keychain") << "locked" << warning << "Ошибка" << keychain_text;
    QTest::newRow("blank command") << "blank" << warning << "Внимание" << "Пустая команда или скрипт не найден!";
    // The "red" row changes nothing in setup: both nodes are added red, so the default options
    // skip them all.
    QTest::newRow("all red skipped") << "red" << int(Prompt::Kind::Information) << "Инфо"
                                     << "Нет доступных узлов для выполнения (возможно, они оффлайн и включен их пропуск).";
}

void TestMassRunCoordinator::preconditions()
{
    QFETCH(QString, setup);
    QFETCH(int, kind);
    QFETCH(QString, title);
    QFETCH(QString, text);

    MapWindow map;
    // The /8 rule covers the nodes' address, so only the setup change stops the run.
    map.unlock_with_rules({{QStringLiteral("127.0.0.0/8"), QStringLiteral("u"), QStringLiteral("p")}});
    ComputerNode* a = map.add(QStringLiteral("a"), QStringLiteral("127.0.0.2"), QStringLiteral("red"));
    ComputerNode* b = map.add(QStringLiteral("b"), QStringLiteral("127.0.0.2"), QStringLiteral("red"));
    a->mass_ssh_error = true;
    RunOptions options{QStringLiteral("echo hi")};
    if (setup == QLatin1String("no profile"))
        map.window->current_profile_dir.clear();
    else if (setup == QLatin1String("no keychain"))
        map.window->keychain.reset();
    else if (setup == QLatin1String("locked"))
        map.window->keychain = std::make_unique<Keychain>(map.window->current_profile_dir);
    else if (setup == QLatin1String("blank"))
        options.command = QStringLiteral(" \t ");

    ScriptedPrompts prompts;
    const int run_id = map.window->mass_run_id;
    // Exactly one prompt, an unchanged run id and no dialog show that the refused run never
    // started.
    map.run({a, b}, options);
    QCOMPARE(prompts.asked.size(), 1);
    QCOMPARE(int(prompts.last().kind), kind);
    QCOMPARE(prompts.last().title, title);
    QCOMPARE(prompts.last().text, text);
    QCOMPARE(map.window->mass_run_id, run_id);
    QVERIFY(!map.window->mass_progress);
    // Skipped red nodes keep their mark.
    QCOMPARE(a->mass_ssh_error, true);
}

void TestMassRunCoordinator::run_over_mixed_nodes_completes()
{
    require_sshd();
    MapWindow map;
    map.unlock_with_rules({{QStringLiteral("127.0.0.2"), server.user, server.password},
                           {QStringLiteral("127.0.0.3"), QStringLiteral("nobody"), QStringLiteral("x")}});
    ComputerNode* a = map.add(QStringLiteral("a"), server.host);
    // Two nodes share the label "dup" and one of them is red, yet with these options both run and
    // receive results.
    ComputerNode* dup1 = map.add(QStringLiteral("dup"), server.host, QStringLiteral("red"));
    ComputerNode* dup2 = map.add(QStringLiteral("dup"), server.host);
    ComputerNode* down = map.add(QStringLiteral("down"), QStringLiteral("127.0.0.3"));
    ComputerNode* norule = map.add(QStringLiteral("norule"), QStringLiteral("127.0.0.9"));
    for (ComputerNode* n : {a, dup1, dup2})
        n->mass_ssh_error = true;  // a new run clears the old marks

    const int run_id = map.window->mass_run_id;
    // Expects 5 results: every node is counted, including the one without credentials.
    map.run({a, dup1, dup2, down, norule}, RunOptions{QStringLiteral("echo \"out $((40+2))\""), 3, 10, false, false});
    QCOMPARE(map.window->mass_run_id, run_id + 1);
    QVERIFY(map.window->mass_progress->isVisible());
    QCOMPARE(map.window->mass_progress->windowModality(), Qt::WindowModal);
    QCOMPARE(map.window->mass_expected, 5);
    QCOMPARE(map.window->mass_run_type, QStringLiteral("Команда"));
    QCOMPARE(map.window->mass_run_name, QStringLiteral("echo \"out $((40+2))\""));
    QVERIFY(MapWindow::wait_for([&] { return complete(*map.window); }));

    const RunResultMap& results = map.window->mass_results;
    QCOMPARE(results.size(), 5);
    // The node without a rule is first because such nodes complete while the run is starting,
    // before any worker reports.
    QCOMPARE(results.entries().first(), std::make_pair(QStringLiteral("norule"), kNoCredentials));
    QCOMPARE(results.value(QStringLiteral("a")), QStringLiteral("out 42"));
    QCOMPARE(results.value(QStringLiteral("dup")), QStringLiteral("out 42"));
    QCOMPARE(results.value(QStringLiteral("dup #2")), QStringLiteral("out 42"));
    // Only the prefix is checked because the rest of the connection error text varies.
    QVERIFY2(results.value(QStringLiteral("down")).startsWith(QStringLiteral("[ERROR] SSH Connection Failed: ")),
             qPrintable(results.value(QStringLiteral("down"))));

    const MassProgressDialog* dialog = map.window->mass_progress;
    QCOMPARE(dialog->progress_bar->value(), 5);
    QCOMPARE(cell(dialog, QStringLiteral("dup")), QStringLiteral("Успешно"));
    QCOMPARE(cell(dialog, QStringLiteral("dup #2")), QStringLiteral("Успешно"));
    QCOMPARE(cell(dialog, QStringLiteral("down")), QStringLiteral("Неудачно"));
    QCOMPARE(cell(dialog, QStringLiteral("norule")), QStringLiteral("Неудачно"));

    for (ComputerNode* n : {a, dup1, dup2})
        QCOMPARE(n->mass_ssh_error, false);
    QCOMPARE(down->mass_ssh_error, true);
    QCOMPARE(norule->mass_ssh_error, true);
    // The list row of a failed node shows it too.
    QCOMPARE(map.window->node_list->node_items.value(down->node_id())->foreground().color(), QColor(QStringLiteral("#e74c3c")));
    QCOMPARE(map.window->node_list->node_items.value(a->node_id())->foreground().style(), Qt::NoBrush);

    const QList<HistoryRecord> stored = history(*map.window);
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().run_type, QStringLiteral("Команда"));
    QCOMPARE(stored.first().command_or_script, QStringLiteral("echo \"out $((40+2))\""));
    // The stored log, parsed back, gives the same entries in the same order.
    QCOMPARE(RunResultMap::from_log_json(map.window->history_db->get_log(stored.first().id)).entries(),
             results.entries());

    // "Показать результаты" closes the progress dialog and opens the comparison.
    QTimer::singleShot(0, [&] {
        QVERIFY(map.window->diff_dialog && map.window->diff_dialog->isVisible());
        QCOMPARE(map.window->diff_dialog->results.entries(), results.entries());
        map.window->diff_dialog->reject();
    });
    map.window->mass_progress->btn_close->click();
    QVERIFY(map.window->diff_dialog);
    QVERIFY(!map.window->mass_progress->isVisible());
    QCOMPARE(map.window->mass_progress->result(), int(QDialog::Accepted));
    // Lets no worker outlive the map.
    drain(map);
}

void TestMassRunCoordinator::nodes_without_rules_complete_while_starting()
{
    MapWindow map;
    map.unlock_with_rules({{QStringLiteral("10.9.9.9"), QStringLiteral("u"), QStringLiteral("p")}});
    ComputerNode* a = map.add(QStringLiteral("a"), QStringLiteral("127.0.0.9"));
    ComputerNode* b = map.add(QStringLiteral("b"), QStringLiteral("no-such-node.invalid"));
    map.run({a, b}, RunOptions{QStringLiteral("true")});
    // Complete as soon as the run has started.
    QVERIFY(complete(*map.window));
    QCOMPARE(map.window->mass_results.entries(),
             (QList<RunResultMap::Entry>{{QStringLiteral("a"), kNoCredentials}, {QStringLiteral("b"), kNoCredentials}}));
    QCOMPARE(map.window->mass_pool->activeThreadCount(), 0);
    QCOMPARE(history(*map.window).size(), 1);
}

// The run is stored on the history's writer thread; a refused write ends in
// one console line and one status bar message, the run completes, and the
// run is stored once the file takes writes again.
void TestMassRunCoordinator::failed_history_write_is_printed()
{
    MapWindow map;
    map.unlock_with_rules({{QStringLiteral("10.9.9.9"), QStringLiteral("u"), QStringLiteral("p")}});
    ComputerNode* a = map.add(QStringLiteral("a"), QStringLiteral("127.0.0.9"));
    // The trigger aborts every insert into history while reads keep working.
    QSqlQuery refuse(map.window->history_db->conn);
    QVERIFY(refuse.exec(QStringLiteral(
        "CREATE TRIGGER no_insert BEFORE INSERT ON history BEGIN SELECT RAISE(ABORT, 'insert refused'); END")));

    QTemporaryFile console;
    QVERIFY(console.open());
    // Flushing first keeps earlier buffered output out of the file; dup keeps the real stdout, and
    // dup2 points descriptor 1 at the temporary file.
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    dup2(console.handle(), STDOUT_FILENO);
    map.run({a}, RunOptions{QStringLiteral("true")});
    const bool done = complete(*map.window);
    // Waits for the writer thread so its error line is printed before stdout is restored.
    map.window->history_db->wait_for_writes();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);

    QVERIFY(done);
    console.seek(0);
    const QByteArray printed = console.readAll();  // the test's own warnings land here too
    QList<QByteArray> lines;
    for (const QByteArray& line : printed.split('\n'))
        if (line.startsWith("Ошибка сохранения истории: ")) lines << line;
    // Exactly one matching line, so the refused write is reported once, not once per attempt.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].contains("insert refused"), printed.constData());
    QCOMPARE(history(*map.window).size(), 0);
    // QTRY is needed because the status message arrives later from the writer thread.
    QTRY_COMPARE(map.window->statusBar()->currentMessage(), QString::fromUtf8(lines[0]));

    QVERIFY(refuse.exec(QStringLiteral("DROP TRIGGER no_insert")));
    // Once the trigger is gone, the held run is written, and QTRY polls until the record appears.
    QTRY_COMPARE(history(*map.window).size(), 1);
}

void TestMassRunCoordinator::cancel_marks_unfinished_and_ignores_late_workers()
{
    require_sshd();
    MapWindow map;
    map.unlock_with_rules({{QStringLiteral("127.0.0.2"), server.user, server.password}});
    QList<ComputerNode*> nodes;
    for (const char* name : {"n1", "n2", "n3"})
        nodes.append(map.add(QString::fromLatin1(name), server.host));
    // The sleep keeps n1 busy long enough for the cancel to land in the middle of its command.
    map.run(nodes, RunOptions{QStringLiteral("echo started; sleep 2; echo late"), 1, 10});
    MassProgressDialog* dialog = map.window->mass_progress;
    QVERIFY(MapWindow::wait_for([&] { return cell(dialog, QStringLiteral("n1")) == QStringLiteral("Выполнение"); }));
    const int run_id = map.window->mass_run_id;

    // Clicking close mid-run cancels it: the run id moves on, all three nodes end cancelled and
    // marked, the progress bar counts them, and the run is stored once.
    dialog->btn_close->click();
    QCOMPARE(map.window->mass_run_id, run_id + 1);
    QVERIFY(complete(*map.window));
    QCOMPARE(map.window->mass_results.size(), 3);
    for (const char* name : {"n1", "n2", "n3"}) {
        QCOMPARE(map.window->mass_results.value(QString::fromLatin1(name)), kCancelled);
        QCOMPARE(cell(dialog, QString::fromLatin1(name)), QStringLiteral("Отменено"));
    }
    for (ComputerNode* n : nodes)
        QCOMPARE(n->mass_ssh_error, true);
    QCOMPARE(dialog->progress_bar->value(), 3);
    QCOMPARE(history(*map.window).size(), 1);

    // The running worker ends later and changes nothing; queued ones never start.
    drain(map);
    // After drain, n1 is still cancelled, so the late worker's result was dropped.
    QCOMPARE(map.window->mass_results.value(QStringLiteral("n1")), kCancelled);
    QCOMPARE(cell(dialog, QStringLiteral("n1")), QStringLiteral("Отменено"));
    QCOMPARE(nodes.first()->mass_ssh_error, true);
}

void TestMassRunCoordinator::second_run_makes_first_stale()
{
    require_sshd();
    MapWindow map;
    map.unlock_with_rules({{QStringLiteral("127.0.0.2"), server.user, server.password}});
    ComputerNode* a = map.add(QStringLiteral("a"), server.host);
    // The sleep keeps the first run in progress when the second one starts.
    map.run({a}, RunOptions{QStringLiteral("sleep 2; echo one")});
    QPointer<MassProgressDialog> first = map.window->mass_progress;
    QVERIFY(MapWindow::wait_for([&] { return cell(first, QStringLiteral("a")) == QStringLiteral("Выполнение"); }));
    first->hide();  // Escape or the close button only hide it

    map.run({a}, RunOptions{QStringLiteral("echo two")});
    // The new run gets its own dialog; the old one is deleted once drain delivers the deferred
    // deletes, which nulls the QPointer.
    QVERIFY(map.window->mass_progress != first);
    QVERIFY(MapWindow::wait_for([&] { return complete(*map.window); }));
    drain(map);  // the first run's worker has ended too
    QVERIFY(!first);
    QCOMPARE(map.window->mass_results.entries(),
             (QList<RunResultMap::Entry>{{QStringLiteral("a"), QStringLiteral("two")}}));
    // Only the second run's result counts, and it clears the node's mark.
    QCOMPARE(a->mass_ssh_error, false);
    // The abandoned run is never stored.
    const QList<HistoryRecord> stored = history(*map.window);
    QCOMPARE(stored.size(), 1);
    QCOMPARE(stored.first().command_or_script, QStringLiteral("echo two"));
}

void TestMassRunCoordinator::failed_node_carries_a_badge()
{
    MapWindow map;
    ComputerNode* node = map.add(QStringLiteral("n"), QStringLiteral("127.0.0.2"), QStringLiteral("green"));
    // Paints the node with its origin at the centre of a white 160×160 image, so the node point
    // (20, -13) is pixel (100, 67).
    auto render = [&] {
        QImage image(160, 160, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        painter.translate(80, 80);
        QStyleOptionGraphicsItem option;
        node->paint(&painter, &option, nullptr);
        return image;
    };
    const QImage plain = render();
    node->mass_ssh_error = true;
    const QImage marked = render();
    // The badge (left of its cross) sits at the icon's top right corner.
    const QColor badge = marked.pixelColor(80 + 20, 80 - 13);
    // The badge pixel must be strongly red; the plain image is white there and the centre is
    // unchanged, so only the badge was added, and the bounding rectangle covers it so repaints
    // include it.
    QVERIFY2(badge.red() > 150 && badge.green() < 100 && badge.blue() < 100, qPrintable(badge.name()));
    QCOMPARE(plain.pixelColor(80 + 20, 80 - 13), QColor(Qt::white));
    QCOMPARE(marked.pixelColor(80, 80), plain.pixelColor(80, 80));
    QVERIFY(node->boundingRect().contains(QPointF(20, -13)));
}

void TestMassRunCoordinator::retry_reruns_only_failed_nodes_on_the_map()
{
    require_sshd();
    MapWindow map;
    map.unlock_with_rules({{QStringLiteral("127.0.0.2"), server.user, server.password},
                           {QStringLiteral("127.0.0.3"), QStringLiteral("nobody"), QStringLiteral("x")}});
    ComputerNode* good = map.add(QStringLiteral("good"), server.host);
    ComputerNode* down = map.add(QStringLiteral("down"), QStringLiteral("127.0.0.3"));
    ComputerNode* gone = map.add(QStringLiteral("gone"), QStringLiteral("127.0.0.9"));  // no rule: fails
    map.run({good, down, gone}, RunOptions{QStringLiteral("echo again"), 3, 10, false, false});
    QVERIFY(MapWindow::wait_for([&] { return complete(*map.window); }));
    ScriptedPrompts prompts;
    prompts.answers << int(QMessageBox::Yes);
    // The first Yes confirms deleting "gone"; the history still holds one record afterwards.
    map.window->mass_delete_nodes({gone});
    QCOMPARE(map.window->history_db->get_all_records().size(), 1);

    // "Повторить для неудачных" in the comparison, then the confirmation.
    prompts.answers << int(QMessageBox::Yes);
    // Once the close button opens the comparison, the queued timer presses its retry button.
    QTimer::singleShot(0, [&] {
        QVERIFY(map.window->diff_dialog && map.window->diff_dialog->btn_retry);
        QVERIFY(map.window->diff_dialog->btn_retry->isEnabled());
        map.window->diff_dialog->btn_retry->click();
    });
    const int run_id = map.window->mass_run_id;
    map.window->mass_progress->btn_close->click();
    QCOMPARE(prompts.last().kind, Prompt::Kind::Question);
    // Only "down" is retried: "good" succeeded, and "gone" is no longer on the map, so it is named
    // as skipped.
    QCOMPARE(prompts.last().text, QStringLiteral("Повторить «echo again» для узлов (1):\ndown\n\n"
                                                 "Нет на карте, пропускаются: gone"));
    QCOMPARE(map.window->mass_run_id, run_id + 1);
    // The new run covers just "down" and keeps the command name, and "good" keeps its cleared
    // mark.
    QCOMPARE(map.window->mass_expected, 1);
    QCOMPARE(map.window->mass_run_name, QStringLiteral("echo again"));
    QVERIFY(MapWindow::wait_for([&] { return complete(*map.window); }));
    QCOMPARE(map.window->mass_results.size(), 1);
    QVERIFY(map.window->mass_results.value(QStringLiteral("down")).startsWith(QStringLiteral("[ERROR]")));
    QCOMPARE(map.window->history_db->get_all_records().size(), 2);
    QCOMPARE(good->mass_ssh_error, false);
    drain(map);
}

// The macro supplies main, running this suite through the shared test runner.
KESTRUNE_TEST_MAIN(TestMassRunCoordinator)
#include "test_mass_run_coordinator.moc"
