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

QString AutoSync::other_profile_message(const QString& stored, const QString& local)
{
    return QStringLiteral("На сервере хранится профиль «%1» — профиль «%2» не выгружен; откройте «Синхронизация»")
        .arg(stored, local);
}

QString AutoSync::stop_key(const sync_config::RemoteSlot& slot)
{
    return slot.url + QLatin1Char(' ') + slot.token + QLatin1Char(' ') + slot.profile;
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
    sync_config::RemoteSlot slot;
    slot.token = SyncTokenStore().read().value_or(QString()).trimmed();
    slot.url = sync_config::server_url(*settings);
    slot.service_id = sync_config::profile_service_id();
    slot.profile = QDir(profile_dir).dirName();
    if (slot.token.isEmpty() || !sync_config::is_https(slot.url))
        return;
    const sync_config::RemoteState known = sync_config::remote_state(*settings, slot);
    if (const auto stopped = stopped_.constFind(stop_key(slot)); stopped != stopped_.cend()) {
        if (*stopped == known)
            return;  // still behind the service: only the dialog settles that
        stopped_.erase(stopped);
    }

    // Nothing is copied for a save that changed nothing. The hash is of the
    // folder as it is now, and the snapshot follows in the same turn of the
    // event loop, before the window can write anything else.
    const QByteArray hash = sync_config::profile_content_sha256(profile_dir);
    if (hash.isEmpty() || hash == known.data_sha256)
        return;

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

    UniversalSyncClient client(slot.url, slot.service_id);
    client.set_pinned_certificates(sync_config::certificate_pins(*settings));
    client.set_cancel_flag(&cancel_);
    cancel_ = false;
    const QString archive_name = slot.profile + QStringLiteral(".zip");

    // `this` outlives the thread: the destructor waits for it. A result that
    // arrives after this object is gone is dropped by Qt with its context.
    thread_ = QThread::create([this, client, slot, known, hash, snapshot, archive_name] {
        Outcome outcome;
        try {
            QTemporaryFile archive(sync_config::temporary_archive_template());
            if (!archive.open())
                throw std::runtime_error(archive.errorString().toStdString());
            archive.close();
            profile_transfer::pack_profile(snapshot->path(), archive.fileName());
            SyncPushCondition condition = SyncPushCondition::replacing(known.version);
            SyncPushResult result = client.push_file(slot.token, archive.fileName(), archive_name, condition, slot.profile);
            if (result.conflict() && condition.kind == SyncPushCondition::Kind::Version &&
                UniversalSyncClient::member_text(result.data, "version").isEmpty()) {
                // The service holds nothing (any more): there is nothing to lose.
                result = client.push_file(slot.token, archive.fileName(), archive_name,
                                          SyncPushCondition::replacing(QString()), slot.profile);
            }
            outcome.ok = result.ok;
            outcome.status = result.status;
            outcome.version = result.version;
            outcome.message = result.message;
            outcome.stored_profile = UniversalSyncClient::member_text(result.data, "profile");
        } catch (const std::exception& e) {
            outcome.message = QString::fromUtf8(e.what());
        }
        QMetaObject::invokeMethod(
            this, [this, slot, known, hash, outcome] { on_push_done(slot, known, hash, outcome); },
            Qt::QueuedConnection);
    });
    thread_->start();
}

void AutoSync::on_push_done(const sync_config::RemoteSlot& slot, const sync_config::RemoteState& known,
                            const QByteArray& hash, const Outcome& outcome)
{
    if (thread_) {
        thread_->wait();
        delete thread_;
        thread_ = nullptr;
    }
    const auto settings = open_settings_scope(QStringLiteral("SyncConfig"));
    QString message = outcome.message;
    if (outcome.ok) {
        // Unless the sync dialog stored another state while this push ran
        // (a pull or a restored version): that one is what the profile holds.
        sync_config::replace_remote_state(*settings, slot, known, {outcome.version, hash});
    } else if (outcome.status == 412) {
        stopped_.insert(stop_key(slot), sync_config::remote_state(*settings, slot));
        message = !outcome.stored_profile.isEmpty() && outcome.stored_profile != slot.profile
                      ? other_profile_message(outcome.stored_profile, slot.profile)
                      : conflict_message();
        window_->statusBar()->showMessage(message);
    } else {
        window_->statusBar()->showMessage(QStringLiteral("Автосинхронизация не удалась: ") + message, 15000);
    }
    Q_EMIT push_finished(outcome.ok, message);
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
