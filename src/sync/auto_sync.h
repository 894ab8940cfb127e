#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QString>
#include <atomic>

class QMainWindow;
class QThread;

// Background push of the profile after a save, while the dialog's automatic
// sync box is ticked and a token is remembered. The window never waits for
// it; a failure is shown in the window's status bar. A save that wrote the
// same .data as the last pushed one sends nothing.
class AutoSync : public QObject {
    Q_OBJECT
public:
    explicit AutoSync(QMainWindow* window);
    ~AutoSync() override;

    void profile_saved(const QString& profile_dir);
    // Waits for a running push at most `limit_ms`, then cuts it off.
    void finish(int limit_ms);
    bool running() const;

Q_SIGNALS:
    // Emitted on the GUI thread when a background push has ended.
    void push_finished(bool ok, const QString& message);

private:
    void start_push(const QString& profile_dir, const QByteArray& data_hash);
    void on_push_done(const QString& profile_dir, const QByteArray& data_hash, bool ok, const QString& message);

    QMainWindow* window_;
    QThread* thread_ = nullptr;
    std::atomic_bool cancel_{false};
    QHash<QString, QByteArray> last_pushed_;  // profile folder → SHA-256 of its pushed .data
    QString queued_dir_;                      // a save that came while a push ran
};

// Hooks for the main window.
void auto_sync_after_save(QMainWindow* window, const QString& profile_dir);
void wait_for_auto_sync(QMainWindow* window);
