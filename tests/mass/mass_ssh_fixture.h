#pragma once

// Helpers for tests that run MassSshWorker against the test sshd that
// scripts/services/sshd.sh starts (variables from build/test-env/sshd.env).

#include "mass/mass_ssh_worker.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>

namespace mass_test {

struct SshServer {
    QString host;
    QString user;
    QString password;
    QString host_key_pub;        // path of the server's public host key
    QString other_host_key_pub;  // a key the server does not have
    QString client_key;          // private key for the benchmark's reference tools

    bool available() const { return !host.isEmpty() && !user.isEmpty() && !password.isEmpty(); }

    static SshServer from_env()
    {
        SshServer s;
        s.host = qEnvironmentVariable("KESTRUNE_SSH_HOST");
        s.user = qEnvironmentVariable("KESTRUNE_SSH_USER");
        s.password = qEnvironmentVariable("KESTRUNE_SSH_PASSWORD");
        s.host_key_pub = qEnvironmentVariable("KESTRUNE_SSH_HOST_KEY_PUB");
        s.other_host_key_pub = qEnvironmentVariable("KESTRUNE_SSH_OTHER_HOST_KEY_PUB");
        s.client_key = qEnvironmentVariable("KESTRUNE_SSH_CLIENT_KEY");
        return s;
    }
};

// "type base64" of an OpenSSH public key file, without the comment.
inline QByteArray public_key_fields(const QString& pub_path)
{
    QFile f(pub_path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QList<QByteArray> parts = f.readAll().trimmed().split(' ');
    return parts.size() >= 2 ? parts[0] + ' ' + parts[1] : QByteArray();
}

struct Event {
    enum Kind { Status, Live, Finished } kind;
    int run_id;
    QString pc_name;
    QString text;
};

// Collects the signals of workers on the thread that owns it (the test's
// GUI thread), delivered queued like the coordinator receives them.
class Recorder : public QObject {
public:
    void attach(MassSshSignals* carrier)
    {
        connect(carrier, &MassSshSignals::status_changed, this,
                [this](int id, const QString& n, const QString& t) { events.append({Event::Status, id, n, t}); });
        connect(carrier, &MassSshSignals::live_output, this,
                [this](int id, const QString& n, const QString& t) { events.append({Event::Live, id, n, t}); });
        // The batched form of the live lines: kept apart, it must carry the
        // same lines and never come after the result.
        connect(carrier, &MassSshSignals::live_output_lines, this,
                [this](int, const QString&, const QString& lines) {
                    batched.append(lines.split(QLatin1Char('\n')));
                    ++batches;
                    batch_after_result = batch_after_result || finished_count > 0;
                });
        connect(carrier, &MassSshSignals::finished, this, [this](int id, const QString& n, const QString& t) {
            events.append({Event::Finished, id, n, t});
            ++finished_count;
        });
    }

    QList<Event> events;
    int finished_count = 0;
    QStringList batched;
    int batches = 0;
    bool batch_after_result = false;
};

// The events of one node, and what a test asks of them most.
struct Run {
    QList<Event> events;
    qint64 elapsed_ms = 0;
    QStringList batched;  // every line of the batched signal, in order
    int batches = 0;
    bool batch_after_result = false;

    QString final_status() const
    {
        for (qsizetype i = events.size() - 1; i >= 0; --i)
            if (events[i].kind == Event::Status)
                return events[i].text;
        return {};
    }
    QString final_text() const
    {
        for (const Event& e : events)
            if (e.kind == Event::Finished)
                return e.text;
        return {};
    }
    QStringList live() const
    {
        QStringList lines;
        for (const Event& e : events)
            if (e.kind == Event::Live)
                lines.append(e.text);
        return lines;
    }
    QStringList statuses() const
    {
        QStringList words;
        for (const Event& e : events)
            if (e.kind == Event::Status)
                words.append(e.text);
        return words;
    }

    // Empty when the events follow the documented order: "Подключение...",
    // optionally "Выполнение" followed by live lines, then exactly one final
    // status immediately followed by exactly one finished, and nothing after.
    QString order_problem(int run_id, const QString& pc_name) const
    {
        const QString connecting = QStringLiteral("Подключение...");
        const QString running = QStringLiteral("Выполнение");
        for (const Event& e : events)
            if (e.run_id != run_id || e.pc_name != pc_name)
                return QStringLiteral("foreign id or name: %1/%2").arg(e.run_id).arg(e.pc_name);
        qsizetype i = 0;
        if (events.size() < 3 || events[0].kind != Event::Status || events[0].text != connecting)
            return QStringLiteral("does not start with Подключение...");
        i = 1;
        if (events[i].kind == Event::Status && events[i].text == running) {
            ++i;
            while (i < events.size() && events[i].kind == Event::Live)
                ++i;
        }
        if (events.size() - i != 2)
            return QStringLiteral("expected final status and finished at %1 of %2").arg(i).arg(events.size());
        const Event& status = events[i];
        if (status.kind != Event::Status
            || (status.text != QStringLiteral("Успешно") && status.text != QStringLiteral("Неудачно")))
            return QStringLiteral("no final status before finished");
        if (events[i + 1].kind != Event::Finished)
            return QStringLiteral("final status not followed by finished");
        return {};
    }
};

// Runs one worker on a pool thread, waiting up to `wait_ms` for its result.
inline Run run_worker(MassSshWorker* worker, int wait_ms = 60000)
{
    Recorder recorder;
    recorder.attach(worker->signals);
    QThreadPool pool;
    QElapsedTimer clock;
    clock.start();
    pool.start(worker);
    Run run;
    while (recorder.finished_count == 0 && clock.elapsed() < wait_ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    run.elapsed_ms = clock.elapsed();
    pool.waitForDone();
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    run.events = recorder.events;
    run.batched = recorder.batched;
    run.batches = recorder.batches;
    run.batch_after_result = recorder.batch_after_result;
    return run;
}

}  // namespace mass_test
