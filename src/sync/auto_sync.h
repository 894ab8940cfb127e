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
// it; a failure is shown in the window's status bar. Only a .data that
// differs from the one last pushed or pulled (remembered across runs) is
// sent, and always on the condition that the service still holds the version
// this machine last saw: when someone else pushed meanwhile, the service
// refuses it and automatic sync stops for that data set until the user
// settles it in the sync dialog.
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

Q_SIGNALS:
    // Emitted on the GUI thread when a background push has ended.
    void push_finished(bool ok, const QString& message);

private:
    struct Target {
        QString url;
        QString token;
        QString key() const { return url + QLatin1Char(' ') + token; }
    };
    void on_push_done(const QString& profile_dir, const Target& target, const QByteArray& data_hash, bool ok,
                      int status, const QString& version, const QString& message);

    QMainWindow* window_;
    QThread* thread_ = nullptr;
    std::atomic_bool cancel_{false};
    QString queued_dir_;  // a save that came while a push ran
    // Data sets refused as changed elsewhere → the version this machine knew
    // then; pushing resumes once the dialog has moved past it.
    QHash<QString, sync_config::RemoteState> stopped_;
};

// Hooks for the main window.
void auto_sync_after_save(QMainWindow* window, const QString& profile_dir);
void wait_for_auto_sync(QMainWindow* window);
