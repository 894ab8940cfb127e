#include "sync/auto_sync.h"

#include "app/settings_scopes.h"
#include "sync/profile_transfer.h"
#include "sync/sync_config.h"
#include "sync/sync_token_store.h"
#include "sync/universal_sync_client.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMainWindow>
#include <QStatusBar>
#include <QTemporaryFile>
#include <QThread>
#include <exception>

namespace {

// The saved map: `.data` and the links saved beside it, so that a save that
// changed only links is pushed too.
QByteArray data_hash(const QString& profile_dir)
{
    QFile f(QDir(profile_dir).filePath(QStringLiteral(".data")));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    QFile links(QDir(profile_dir).filePath(QStringLiteral(".links")));
    if (links.open(QIODevice::ReadOnly))
        hash.addData(&links);
    return hash.result();
}

}  // namespace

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

void AutoSync::profile_saved(const QString& profile_dir)
{
    const auto settings = open_settings_scope(QStringLiteral("SyncConfig"));
    if (!settings->value(QStringLiteral("auto_sync_enabled"), false).toBool() ||
        !settings->value(QStringLiteral("remember_token"), true).toBool())
        return;
    const QByteArray hash = data_hash(profile_dir);
    if (hash.isEmpty() || last_pushed_.value(profile_dir) == hash)
        return;
    if (thread_) {
        queued_dir_ = profile_dir;  // pushed when the running one ends
        return;
    }
    start_push(profile_dir, hash);
}

void AutoSync::start_push(const QString& profile_dir, const QByteArray& hash)
{
    const auto settings = open_settings_scope(QStringLiteral("SyncConfig"));
    SyncTokenStore store;
    const QString token = store.read().value_or(QString()).trimmed();
    const QString url = sync_config::server_url(*settings);
    if (token.isEmpty() || !sync_config::is_https(url))
        return;
    UniversalSyncClient client(url, QStringLiteral("network_map"));
    client.set_pinned_certificates(sync_config::certificate_pins(*settings));
    client.set_cancel_flag(&cancel_);
    cancel_ = false;

    // `this` outlives the thread: the destructor waits for it. A result that
    // arrives after this object is gone is dropped by Qt with its context.
    thread_ = QThread::create([this, client, token, profile_dir, hash] {
        bool ok = false;
        QString message;
        try {
            QTemporaryFile archive(sync_config::temporary_archive_template());
            if (!archive.open())
                throw std::runtime_error(archive.errorString().toStdString());
            archive.close();
            profile_transfer::pack_profile(profile_dir, archive.fileName());
            const SyncPushResult result =
                client.push_file(token, archive.fileName(), QDir(profile_dir).dirName() + QStringLiteral(".zip"));
            ok = result.ok;
            message = result.message;
        } catch (const std::exception& e) {
            message = QString::fromUtf8(e.what());
        }
        QMetaObject::invokeMethod(
            this, [this, profile_dir, hash, ok, message] { on_push_done(profile_dir, hash, ok, message); },
            Qt::QueuedConnection);
    });
    thread_->start();
}

void AutoSync::on_push_done(const QString& profile_dir, const QByteArray& hash, bool ok, const QString& message)
{
    if (thread_) {
        thread_->wait();
        delete thread_;
        thread_ = nullptr;
    }
    if (ok)
        last_pushed_.insert(profile_dir, hash);
    else
        window_->statusBar()->showMessage(QStringLiteral("Автосинхронизация не удалась: ") + message, 15000);
    Q_EMIT push_finished(ok, message);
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
