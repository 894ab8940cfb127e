/*
 * The test binary doubles as the program under test: main checks its first argument and, when it
 * is kChildFlag, runs run_child instead of the suite. The test starts its own executable with that
 * flag and reads the child's stdout until the "closing" marker appears. From that moment it times
 * how long the child takes to end. In the child, run_child starts an endless command on six nodes,
 * waits until three cells show a running worker, then closes the window. The test requires the
 * child to end within two seconds, exit normally and print no history-save error.
 */
#include "app/failure_hook.h"
#include "mass/mass_progress_dialog.h"
#include "mass_run_fixture.h"
#include "mass_ssh_fixture.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTableWidget>
#include <QTest>

#include <cstdio>
#include <cstring>

using namespace mass_test;

namespace {

// main compares argv[1] with this text exactly, so the parent must pass it as the sole argument.
const char* const kChildFlag = "--exit-during-run";

// The program's own course, as main() runs it: a window, a run of endless
// commands on six nodes (three at once, three queued), then the window is
// closed while they run. Prints "closing" just before it closes the window.
int run_child(int argc, char** argv)
{
    install_failure_hook();
    KestruneApplication app(argc, argv);
    const SshServer server = SshServer::from_env();
    ScriptedPrompts prompts;
    // Every unscripted prompt is answered No, so closing the window never waits on a question.
    prompts.fallback = [](const Prompt&) { return QVariant(int(QMessageBox::No)); };  // do not save the map
    auto map = std::make_unique<MapWindow>();
    map->unlock_with_rules({{server.host, server.user, server.password}});
    QList<ComputerNode*> nodes;
    for (int i = 1; i <= 6; ++i)
        nodes.append(map->add(QStringLiteral("n%1").arg(i), server.host));
    map->window->show();

    // A zero-delay timer delays the run until app.exec() is turning the event loop.
    QTimer::singleShot(0, map->window.get(), [&] {
        map->run(nodes, RunOptions{QStringLiteral("while :; do echo tick; sleep 0.2; done"), 3, 30});
    });
    QTimer watch;
    // Polls every 50 ms and returns early until the dialog exists and at least three table cells
    // read "Выполнение", that is, until three workers are busy.
    QObject::connect(&watch, &QTimer::timeout, [&] {
        MassProgressDialog* dialog = map->window->mass_progress;
        if (!dialog)
            return;
        int running = 0;
        for (const auto& at : dialog->pc_cells)
            running += dialog->table->item(at.first, at.second)->text() == QStringLiteral("Выполнение");
        if (running < 3)
            return;
        watch.stop();
        dialog->hide();
        // Stdout to a pipe is block-buffered, so the flush makes the marker reach the parent at
        // once rather than at exit.
        std::printf("closing\n");
        std::fflush(stdout);
        map->window->close();
    });
    watch.start(50);
    const int status = app.exec();
    // The map is destroyed after the loop returns, so its teardown falls inside the parent's timed
    // span.
    map.reset();
    return status;
}

}  // namespace

class TestMassExit : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void window_closed_during_run_ends_process();
};

void TestMassExit::window_closed_during_run_ends_process()
{
    if (!SshServer::from_env().available())
        QSKIP("test sshd not running (scripts/services/sshd.sh start, source build/test-env/sshd.env)");
    QProcess child;
    // Only stdout is read for the marker, and the child's stderr goes straight to the test's
    // stderr.
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(kChildFlag)});
    QVERIFY(child.waitForStarted());
    QElapsedTimer since_close;
    QByteArray out;
    // Reads in 100 ms slices until the marker arrives or the child stops; an early exit ends the
    // loop and the next check prints what was read.
    while (!out.contains("closing\n") && child.state() == QProcess::Running) {
        child.waitForReadyRead(100);
        out += child.readAllStandardOutput();
    }
    QVERIFY2(out.contains("closing\n"), out.constData());
    since_close.start();
    // Waits at most 10 s, and the elapsed time is taken either way; on timeout the child is killed
    // so no process is left running.
    const bool ended = child.waitForFinished(10000);
    const qint64 ms = since_close.elapsed();
    if (!ended)
        child.kill();
    QVERIFY2(ended, "the program did not end after its window was closed");
    qInfo("ended %lld ms after the window was closed", ms);
    QVERIFY2(ms < 2000, qPrintable(QString::number(ms)));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    // Nothing of the abandoned run was stored.
    out += child.readAllStandardOutput();
    QVERIFY2(!out.contains("Ошибка сохранения истории"), out.constData());
}

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], kChildFlag) == 0) {
        // Only the program name is handed on, so the application never sees the child flag as an
        // option.
        int child_argc = 1;
        return run_child(child_argc, argv);
    }
    // Without the flag, the binary runs the normal test suite.
    return run_kestrune_test(argc, argv, []() -> QObject* { return new TestMassExit; });
}

#include "test_mass_exit.moc"
