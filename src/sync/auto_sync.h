#pragma once

#include "sync/sync_config.h"

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <atomic>

class QMainWindow;
class QThread;

// Background push of the profile after a save, while the dialog's automatic
// sync box is ticked and a token is remembered. The window never waits for
// it; a failure is shown in the window's status bar. Only a profile whose
// content differs from what this profile last pushed or pulled (remembered
// across runs, per profile) is sent, and always on the condition that the
// service still holds the version this profile last saw, or nothing at all:
// when another profile's archive is there, or someone else pushed meanwhile,
// the service refuses it and automatic sync of that profile stops until the
// user settles it in the sync dialog.
class AutoSync : public QObject {
    Q_OBJECT
public:
    explicit AutoSync(QMainWindow* window);
    ~AutoSync() override;

    void profile_saved(const QString& profile_dir);
    // Waits for a running push at most `limit_ms`, then cuts it off.
    void finish(int limit_ms);
    bool running() const;

    static QString conflict_message();
    // When the service holds another profile's archive.
    static QString other_profile_message(const QString& stored, const QString& local);

Q_SIGNALS:
    // Emitted on the GUI thread when a background push has ended.
    void push_finished(bool ok, const QString& message);

private:
    struct Outcome {
        bool ok = false;
        int status = 0;
        QString version;
        QString message;
        QString stored_profile;  // on 412: the profile the service holds, if named
    };
    void on_push_done(const sync_config::RemoteSlot& slot, const sync_config::RemoteState& known,
                      const QByteArray& data_hash, const Outcome& outcome);
    static QString stop_key(const sync_config::RemoteSlot& slot);

    QMainWindow* window_;
    QThread* thread_ = nullptr;
    std::atomic_bool cancel_{false};
    QString queued_dir_;  // a save that came while a push ran
    // Profiles refused as changed elsewhere (by slot) → the version this
    // profile knew then; pushing resumes once the dialog has moved past it.
    QHash<QString, sync_config::RemoteState> stopped_;
};

// Hooks for the main window.
void auto_sync_after_save(QMainWindow* window, const QString& profile_dir);
void wait_for_auto_sync(QMainWindow* window);
