/*
 * Starts 200 MassSshWorker runnables at once against the test SSH server, each meeting the host
 * for the first time, and checks that none of them is lost or garbled. A Recorder attached to each
 * worker's signals collects the events while the main thread pumps the event loop. The events are
 * then grouped by pc_name into one Run per worker, and each Run is checked for signal order, final
 * text and status. Last, the known-hosts file must hold exactly one line for the host.
 */
#include "mass/mass_ssh_worker.h"
#include "mass_ssh_fixture.h"
#include "support/test_main.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTest>
#include <QThreadPool>

using namespace mass_test;

class TestMassSshConcurrency : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void two_hundred_workers_at_once();
};

// 200 workers on one pool, all meeting the host for the first time: each
// ends with exactly one result in the documented order, and the known-hosts
// file gets one line for the host.
void TestMassSshConcurrency::two_hundred_workers_at_once()
{
    const SshServer server = SshServer::from_env();
    if (!server.available())
        QSKIP("test sshd not running (start it with scripts/services/sshd.sh start)");
    const int count = 200;
    const int run_id = 77;
    const QString path = MassSshWorker::known_hosts_path();
    // Deleting the file makes all 200 workers race to add the same entry, so the single-line check
    // at the end catches duplicate or torn writes.
    QFile::remove(path);

    Recorder recorder;
    QThreadPool pool;
    // With as many threads as workers, no worker waits in the queue and every connection and
    // known-hosts update really overlaps.
    pool.setMaxThreadCount(count);
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("node-%1").arg(i);
        // Each worker gets its own name and a command that echoes its index twice, so results map
        // back to it. For i = 5 the payload is "echo start 5; echo end 5" and the expected final
        // text is "start 5\nend 5".
        auto* w = new MassSshWorker(run_id, name, server.host, server.user, server.password,
                                    QStringLiteral("echo start %1; echo end %1").arg(i), false, {}, false, 60);
        // Attaching before start means no signal a worker emits can be missed.
        recorder.attach(w->signals);
        pool.start(w);
    }
    QElapsedTimer clock;
    clock.start();
    // The recorder only sees events as the main thread processes them, so the wait spins the loop
    // in 50 ms slices until every worker has finished, giving up after 300 s.
    while (recorder.finished_count < count && clock.elapsed() < 300000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QVERIFY(pool.waitForDone(60000));
    QCoreApplication::processEvents();
    // processEvents does not deliver deferred deletions here, so they are sent explicitly to
    // destroy objects scheduled with deleteLater before the checks run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    qInfo("%d workers done in %lld ms", count, clock.elapsed());

    QHash<QString, Run> runs;
    for (const Event& e : recorder.events)
        runs[e.pc_name].events.append(e);
    // One Run per name shows that every worker produced events and that no unknown name appeared.
    QCOMPARE(runs.size(), count);
    QCOMPARE(recorder.finished_count, count);
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("node-%1").arg(i);
        const Run& run = runs[name];
        const QString problem = run.order_problem(run_id, name);
        QVERIFY2(problem.isEmpty(), qPrintable(name + QStringLiteral(": ") + problem));
        QCOMPARE(run.final_text(), QStringLiteral("start %1\nend %1").arg(i));
        QCOMPARE(run.final_status(), QStringLiteral("Успешно"));
    }

    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    const QByteArray content = f.readAll();
    // The whole file must be a single "host key-fields" line, so concurrent first contacts neither
    // duplicated nor corrupted the entry.
    QCOMPARE(content, server.host.toUtf8() + ' ' + public_key_fields(server.host_key_pub) + '\n');
}

KESTRUNE_TEST_MAIN(TestMassSshConcurrency)
#include "test_mass_ssh_concurrency.moc"
