// The process watcher on real processes: its two messages, the order of
// their sections, a client ended by a signal, a missing program with the
// password masked, and silence on status 0, run through the pool as the
// launcher runs it.
#include "remote/process_watcher.h"
#include "support/test_main.h"

#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

class TestProcessWatcher : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void messages_data();
    void messages();
    void reports_through_its_signal_on_the_pool();
};

// The shell flag chooses a shell string, built from the command's only element, or an argument
// list. The rows show that status 0 gives no message even with error output, that lines are
// trimmed and trailing blank lines dropped, that standard error precedes standard output, and that
// a signal shows as a negative code.
void TestProcessWatcher::messages_data()
{
    QTest::addColumn<bool>("shell");
    QTest::addColumn<QStringList>("command");  // shell string: one element
    QTest::addColumn<QString>("message");

    const QString head = QStringLiteral("Процесс SSH внезапно завершился:\n\n");
    QTest::newRow("status 0: nothing") << true << QStringList{"echo fine; echo noise >&2"} << "";
    QTest::newRow("status 1, standard output only")
        << true << QStringList{"printf '  line one\\nline two \\n\\n'; exit 1"}
        << head + "Код возврата: 1\n\n[STDOUT]\nline one\nline two";
    QTest::newRow("standard error comes first")
        << true << QStringList{"echo out; echo err >&2; exit 3"}
        << head + "Код возврата: 3\n\n[STDERR]\nerr\n[STDOUT]\nout";
    QTest::newRow("white space only is no section") << true << QStringList{"echo '  '; exit 2"}
                                                    << head + "Код возврата: 2\n";
    QTest::newRow("ended by a signal") << false << QStringList{"bash", "-c", "kill -KILL $$"}
                                       << head + "Код возврата: -9\n";
    QTest::newRow("missing program in a shell string")
        << true << QStringList{"kestrune-no-such-client"}
        << head + "Код возврата: 127\n\n[STDERR]\n/bin/sh: 1: kestrune-no-such-client: not found";
    // The password given to watcher_message is replaced with asterisks wherever it appears in the
    // argument list, including inside a shell pipeline; a program that cannot start gets a
    // launch-failure message with the command instead of an exit status.
    QTest::newRow("missing program, password masked")
        << false << QStringList{"kestrune-no-such-client", "/p:Sec ret", "echo U2VjIHJldA== | base64 -d"}
        << "Сбой запуска утилиты SSH:\n[Errno 2] No such file or directory: 'kestrune-no-such-client'\n\n"
           "Команда: ['kestrune-no-such-client', '/p:********', 'echo ******** | base64 -d']";
}

void TestProcessWatcher::messages()
{
    QFETCH(bool, shell);
    QFETCH(QStringList, command);
    QFETCH(QString, message);
    const ClientCommand cmd =
        shell ? ClientCommand::shell_string(command.first()) : ClientCommand::argument_list(command);
    // Runs the process to completion first; the message then depends only on the outcome, the
    // command, the protocol name and the password.
    const ClientOutcome outcome = run_client_process(cmd);
    QCOMPARE(watcher_message(outcome, cmd, QStringLiteral("SSH"), QStringLiteral("Sec ret")), message);
}

void TestProcessWatcher::reports_through_its_signal_on_the_pool()
{
    // The secret reaches the script through the environment, so the reported output is only its
    // byte count, 6.
    ClientCommand failing = ClientCommand::shell_string(QStringLiteral("printf '%s' \"$SECRET\" | wc -c; exit 4"));
    failing.environment.append({QStringLiteral("SECRET"), QStringLiteral("abcdef")});
    auto* watcher = new ProcessWatcher(failing, QStringLiteral("VNC"), QStringLiteral("abcdef"));
    QSignalSpy failed(watcher->signals, &ProcessWatcherSignals::error_occurred);

    ClientCommand fine = ClientCommand::argument_list({QStringLiteral("cat")});
    // cat echoes its standard input and exits with status 0, so this watcher must emit nothing.
    fine.standard_input = QByteArray("x\n");
    auto* silent = new ProcessWatcher(fine, QStringLiteral("RDP"), QStringLiteral("x"));
    QSignalSpy quiet(silent->signals, &ProcessWatcherSignals::error_occurred);

    QThreadPool::globalInstance()->start(watcher);
    QThreadPool::globalInstance()->start(silent);
    // Both watchers run on the global pool the way the launcher starts them; the spies count the
    // emissions made there once the pool is done.
    QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
    QCOMPARE(failed.size(), 1);
    QCOMPARE(failed.first().first().toString(),
             QStringLiteral("Процесс VNC внезапно завершился:\n\nКод возврата: 4\n\n[STDOUT]\n6"));
    QCOMPARE(quiet.size(), 0);
}

KESTRUNE_TEST_MAIN(TestProcessWatcher)
#include "test_process_watcher.moc"
