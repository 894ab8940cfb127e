#pragma once

#include "remote/client_command.h"

#include <QObject>
#include <QRunnable>
#include <QString>
#include <atomic>

// Signal carrier of one watcher.
class ProcessWatcherSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    // The full message, emitted at most once, on the pool thread.
    void error_occurred(const QString& message);
};

// How one client run ended.
struct ClientOutcome {
    bool started = false;
    QString failure;   // why it could not be started or waited for
    int returncode = 0;  // negative signal number when a signal ended it
    QString standard_output;
    QString standard_error;
};

// Starts `cmd` and waits for it, reading its output to the end. Blocks for
// as long as the client runs; never throws.
ClientOutcome run_client_process(const ClientCommand& cmd);

// The message a watcher emits for `outcome`, or an empty text when there is
// nothing to report (status 0). The password and its Base64 form are masked
// in the command shown.
QString watcher_message(const ClientOutcome& outcome, const ClientCommand& cmd, const QString& proto,
                        const QString& password);

// Waits on the application-wide pool for one launched client and reports a
// failed start or a non-zero exit status through `signals`.
class ProcessWatcher : public QRunnable {
public:
    ProcessWatcher(const ClientCommand& cmd, const QString& proto, const QString& password);
    ~ProcessWatcher() override;

    void run() override;

    const ClientCommand cmd;
    const QString proto;
    // Made on the launching (GUI) thread and handed back to it for deletion:
    // the pool thread only emits through it.
    ProcessWatcherSignals* const signals;

private:
    const QString password_;
    // Makes the hand-over to the pool thread visible to ThreadSanitizer
    // (Qt's pool passes tasks through locks it cannot see).
    std::atomic<bool> handed_over_{false};
};
