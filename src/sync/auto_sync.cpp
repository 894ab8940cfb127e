#include "sync/auto_sync.h"

#include "app/settings_scopes.h"
#include "sync/profile_transfer.h"
#include "sync/sync_token_store.h"
#include "sync/universal_sync_client.h"

#include <QDir>
#include <QMainWindow>
#include <QSettings>
#include <QStatusBar>
#include <QTemporaryFile>
#include <QThread>
#include <exception>
#include <memory>

AutoSync::AutoSync(QMainWindow* window) : QObject(window), window_(window)
{
    setObjectName(QStringLiteral("auto_sync"));
}

AutoSync::~AutoSync()
{
    finish(10000);
}

bool AutoSync::running() const
{
    return thread_ != nullptr;
}

QString AutoSync::conflict_message()
{
    return QStringLiteral("На сервере более новая версия профиля — откройте «Синхронизация»");
}

void AutoSync::profile_saved(const QString& profile_dir)
{
    const auto settings = open_settings_scope(QStringLiteral("SyncConfig"));
    if (!settings->value(QStringLiteral("auto_sync_enabled"), false).toBool() ||
        !settings->value(QStringLiteral("remember_token"), true).toBool())
        return;
    if (thread_) {
        queued_dir_ = profile_dir;  // pushed when the running one ends
        return;
    }
    Target target;
    target.token = SyncTokenStore().read().value_or(QString()).trimmed();
    target.url = sync_config::server_url(*settings);
    if (target.token.isEmpty() || !sync_config::is_https(target.url))
        return;
    const sync_config::RemoteState known =
        sync_config::remote_state(*settings, target.url, sync_config::profile_service_id(), target.token);
    if (const auto stopped = stopped_.constFind(target.key()); stopped != stopped_.cend()) {
        if (*stopped == known)
            return;  // still behind the service: only the dialog settles that
        stopped_.erase(stopped);
    }

    // The files as this save left them: the push packs these, whatever the
    // window writes or swaps in meanwhile.
    std::shared_ptr<QTemporaryDir> snapshot;
    try {
        snapshot = profile_transfer::snapshot_profile(profile_dir);
    } catch (const std::exception& e) {
        window_->statusBar()->showMessage(QStringLiteral("Автосинхронизация не удалась: ") + QString::fromUtf8(e.what()),
                                          15000);
        return;
    }
    const QByteArray hash = sync_config::saved_map_sha256(snapshot->path());
    if (hash.isEmpty() || hash == known.data_sha256)
        return;

    UniversalSyncClient client(target.url, sync_config::profile_service_id());
    client.set_pinned_certificates(sync_config::certificate_pins(*settings));
    client.set_cancel_flag(&cancel_);
    cancel_ = false;
    const SyncPushCondition condition = SyncPushCondition::replacing(known.version);
    const QString archive_name = QDir(profile_dir).dirName() + QStringLiteral(".zip");

    // `this` outlives the thread: the destructor waits for it. A result that
    // arrives after this object is gone is dropped by Qt with its context.
    thread_ = QThread::create([this, client, target, profile_dir, hash, snapshot, condition, archive_name] {
        bool ok = false;
        int status = 0;
        QString version;
        QString message;
        try {
            QTemporaryFile archive(sync_config::temporary_archive_template());
            if (!archive.open())
                throw std::runtime_error(archive.errorString().toStdString());
            archive.close();
            profile_transfer::pack_profile(snapshot->path(), archive.fileName());
            const SyncPushResult result = client.push_file(target.token, archive.fileName(), archive_name, condition);
            ok = result.ok;
            status = result.status;
            version = result.version;
            message = result.message;
        } catch (const std::exception& e) {
            message = QString::fromUtf8(e.what());
        }
        QMetaObject::invokeMethod(
            this,
            [this, profile_dir, target, hash, ok, status, version, message] {
                on_push_done(profile_dir, target, hash, ok, status, version, message);
            },
            Qt::QueuedConnection);
    });
    thread_->start();
}

void AutoSync::on_push_done(const QString& profile_dir, const Target& target, const QByteArray& hash, bool ok,
                            int status, const QString& version, const QString& message)
{
    Q_UNUSED(profile_dir);
    if (thread_) {
        thread_->wait();
        delete thread_;
        thread_ = nullptr;
    }
    const auto settings = open_settings_scope(QStringLiteral("SyncConfig"));
    if (ok) {
        sync_config::remember_remote_state(*settings, target.url, sync_config::profile_service_id(), target.token,
                                           {version, hash});
    } else if (status == 412) {
        stopped_.insert(target.key(),
                        sync_config::remote_state(*settings, target.url, sync_config::profile_service_id(), target.token));
        window_->statusBar()->showMessage(conflict_message());
    } else {
        window_->statusBar()->showMessage(QStringLiteral("Автосинхронизация не удалась: ") + message, 15000);
    }
    Q_EMIT push_finished(ok, status == 412 ? conflict_message() : message);
    const QString queued = std::exchange(queued_dir_, QString());
    if (!queued.isEmpty())
        profile_saved(queued);
}

void AutoSync::finish(int limit_ms)
{
    queued_dir_.clear();
    if (!thread_)
        return;
    if (!thread_->wait(limit_ms)) {
        cancel_ = true;
        thread_->wait();
    }
    delete thread_;
    thread_ = nullptr;
}

void auto_sync_after_save(QMainWindow* window, const QString& profile_dir)
{
    auto* sync = window->findChild<AutoSync*>(QStringLiteral("auto_sync"), Qt::FindDirectChildrenOnly);
    if (!sync)
        sync = new AutoSync(window);
    sync->profile_saved(profile_dir);
}

void wait_for_auto_sync(QMainWindow* window)
{
    if (auto* sync = window->findChild<AutoSync*>(QStringLiteral("auto_sync"), Qt::FindDirectChildrenOnly))
        sync->finish(10000);
}
