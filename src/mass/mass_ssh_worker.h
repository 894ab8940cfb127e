#pragma once

#include "mass/mass_ssh_output.h"
#include "mass/mass_ssh_signals.h"

#include <QByteArray>
#include <QRunnable>
#include <QString>

#include <atomic>

// What one worker starts on the remote host and writes to its standard input.
struct MassSshInvocation {
    QByteArray command;   // the exec request's command line, UTF-8
    QByteArray input;     // written whole after the exec request
    bool close_input;     // send end-of-file after `input`
};

// Runs a command or script on one node over SSH (libssh) on a pool thread and
// reports through `signals`. Nothing escapes `run`: every path ends with one
// final status_changed and one finished.
class MassSshWorker : public QRunnable {
public:
    MassSshWorker(int run_id, const QString& pc_name, const QString& ip, const QString& user,
                  const QString& pwd, const QString& payload, bool is_script,
                  const QString& script_name, bool use_sudo, int timeout_sec);
    ~MassSshWorker() override;
    MassSshWorker(const MassSshWorker&) = delete;
    MassSshWorker& operator=(const MassSshWorker&) = delete;

    void run() override;

    // For program exit: every running worker's connection is cut so that it
    // ends at once (its result is an error), and workers made before this
    // call that have not started yet fail before connecting.
    static void stop_all();

    // `~/.ssh/known_hosts` of the user (%USERPROFILE%\.ssh\known_hosts on Windows).
    static QString known_hosts_path();

    // The pieces of `run` that need no connection, open to tests.
    static MassSshInvocation _invocation(const QString& payload, bool is_script,
                                         const QString& script_name, bool use_sudo,
                                         const QString& pwd);
    // Python's str.strip(): the same white space set, both ends.
    static QString _strip(const QString& text);
    // The same, without a copy when `text` is not shared.
    static void _strip_in_place(QString& text);

    int run_id;
    QString pc_name;
    QString ip;
    QString user;
    QString pwd;
    QString payload;
    bool is_script;
    QString script_name;
    bool use_sudo;
    int timeout_sec;
    // How many workers of this run may run at once: beyond the machine's
    // cores they give way to every other thread (see thread_priority.h).
    int bulk_threads = 1;
    MassSshSignals* signals;  // owned; deleted on its own thread after the worker

private:
    MassSshOutcome _execute();

    // Released by the constructor, acquired by `run`: the hand-over through
    // the pool happens inside Qt, where ThreadSanitizer cannot see it.
    std::atomic<bool> _constructed{false};
    int _generation;  // workers made before the latest stop_all are stopped
};
