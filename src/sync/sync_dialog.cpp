/*
 * Runs the modal dialog that pushes the current profile folder to the sync service, pulls it back
 * or restores a listed version. The constructor fills the fields from the SyncConfig settings and
 * the token store. A debounce timer and an initial single shot both lead to refresh_server_info,
 * which keeps at most one asynchronous info request alive. Push, pull and the versions list first
 * read the token through token_for_request, which saves the token choice, checks the https address
 * and drops any pending info request. Each request retries after the user trusts an unknown
 * certificate, and a remembered RemoteState per slot decides when a push must ask before
 * overwriting.
 */
#include "sync/sync_dialog.h"

#include "app/error_dialog.h"
#include "app/guarded.h"
#include "app/prompts.h"
#include "app/settings_scopes.h"
#include "sync/profile_transfer.h"
#include "sync/sync_config.h"
#include "sync/sync_request.h"
#include "sync/sync_token_store.h"
#include "sync/sync_versions_dialog.h"
#include "sync/universal_sync_client.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <stdexcept>

namespace {

QString portal_text(const QString& url)
{
    return QStringLiteral("🌐 Открыть ") + QUrl(url).host();
}

// What Python would call a false value: null, false, 0, "", [] and {}.
bool json_truthy(const Json& j)
{
    if (j.is_null())
        return false;
    if (j.is_boolean())
        return j.get<bool>();
    // Numbers compare as double, so 0 and 0.0 are false and 0.5 is true.
    if (j.is_number())
        return j.get<double>() != 0.0;
    if (j.is_string() || j.is_array() || j.is_object())
        return !j.empty();
    // Any JSON type not tested above counts as true.
    return true;
}

// Removes the temporary archive whichever way the operation ends.
std::unique_ptr<QTemporaryFile> temporary_archive()
{
    auto file = std::make_unique<QTemporaryFile>(sync_config::temporary_archive_template());
    // Opening makes QTemporaryFile create a unique file from the template's XXXXXX.
    if (!file->open())
        throw std::runtime_error(
            QStringLiteral("Не удалось создать временный файл: %1").arg(file->errorString()).toStdString());
    // Closed so that the packer and the client can open the path themselves; the object still owns
    // the file and deletes it when destroyed.
    file->close();
    return file;
}

// The progress bar shows only while a transfer is under way.
class ProgressShown {
public:
    explicit ProgressShown(QProgressBar* bar) : bar_(bar) {}
    // Hides the bar on every way out of the scope, including early returns and exceptions; showing
    // it is left to the progress callback of transfer_client.
    ~ProgressShown() { bar_->setVisible(false); }
    ProgressShown(const ProgressShown&) = delete;
    ProgressShown& operator=(const ProgressShown&) = delete;

private:
    QProgressBar* bar_;
};

}  // namespace

// pull_limit_ starts at the client's default and is replaced by show_info whenever the service
// reports a positive max_upload.
SyncDialog::SyncDialog(const QString& profile_dir, QWidget* parent)
    : QDialog(parent), current_profile_dir(profile_dir), token_store_(std::make_unique<SyncTokenStore>()),
      pull_limit_(UniversalSyncClient::kDefaultPullLimit)
{
    setWindowTitle(QStringLiteral("Синхронизация профиля"));
    resize(500, 320);
    settings = open_settings_scope(QStringLiteral("SyncConfig"));
    server_url = sync_config::server_url(*settings);

    // A token left in the settings file by an older version moves to the
    // credential store. The key stays only when there is no store to take
    // it, so the token is not lost on the next start.
    if (settings->contains(QStringLiteral("sync_token"))) {
        token_store_->write(settings->value(QStringLiteral("sync_token")).toString());
        if (SyncTokenStore::unavailable_reason().isEmpty()) {
            settings->remove(QStringLiteral("sync_token"));
            settings->sync();
        }
    }

    auto* layout = new QVBoxLayout(this);

    auto* form = new QFormLayout();
    url_edit = new QLineEdit(server_url, this);
    form->addRow(QStringLiteral("Адрес сервиса:"), url_edit);
    token_edit = new QLineEdit(this);
    token_edit->setEchoMode(QLineEdit::Password);
    token_edit->setPlaceholderText(QStringLiteral("ks_****************"));
    // remember_token defaults to true, so on a first run the field is filled from the store.
    const bool remember = settings->value(QStringLiteral("remember_token"), true).toBool();
    if (remember)
        token_edit->setText(token_store_->read().value_or(QString()));
    form->addRow(QStringLiteral("Ключ доступа (Токен):"), token_edit);
    layout->addLayout(form);

    cb_remember = new QCheckBox(QStringLiteral("Запомнить ключ доступа"), this);
    cb_remember->setChecked(remember);
    layout->addWidget(cb_remember);

    cb_auto_sync = new QCheckBox(QStringLiteral("Включить фоновую автосинхронизацию (при сохранении/выходе)"), this);
    cb_auto_sync->setChecked(settings->value(QStringLiteral("auto_sync_enabled"), false).toBool());
    // The choice is written and synced as soon as the box is toggled, not on close, so a later
    // Close or Escape does not undo it.
    connect(cb_auto_sync, &QCheckBox::toggled, this, guarded(this, &SyncDialog::on_auto_sync_toggled));
    layout->addWidget(cb_auto_sync);

    auto* info_box = new QWidget(this);
    auto* info_form = new QFormLayout(info_box);
    info_form->setContentsMargins(5, 5, 5, 5);
    // Light text: the palette's dark default text cannot be read on the dark box.
    info_box->setStyleSheet(QStringLiteral("background-color: #252526; color: #e0e0e0; border-radius: 4px; padding: 6px;"));
    // The labels read "loading" until the first refresh_server_info, about 100 ms after
    // construction.
    lbl_remote_date = new QLabel(QStringLiteral("Загрузка..."), info_box);
    lbl_remote_size = new QLabel(QStringLiteral("Загрузка..."), info_box);
    info_form->addRow(QStringLiteral("Дата облачного бэкапа:"), lbl_remote_date);
    info_form->addRow(QStringLiteral("Размер архива:"), lbl_remote_size);
    layout->addWidget(info_box);

    btn_open_portal = new QPushButton(portal_text(server_url), this);
    btn_open_portal->setCursor(Qt::PointingHandCursor);
    connect(btn_open_portal, &QPushButton::clicked, this, guarded(this, &SyncDialog::open_portal));
    layout->addWidget(btn_open_portal);

    layout->addSpacing(10);

    auto* row = new QWidget(this);
    auto* row_layout = new QHBoxLayout(row);
    row_layout->setContentsMargins(0, 0, 0, 0);
    btn_push = new QPushButton(QStringLiteral("⬆️ Выгрузить сейчас (Push)"), row);
    btn_pull = new QPushButton(QStringLiteral("⬇️ Скачать сейчас (Pull)"), row);
    connect(btn_push, &QPushButton::clicked, this, guarded(this, &SyncDialog::push_profile));
    connect(btn_pull, &QPushButton::clicked, this, guarded(this, &SyncDialog::pull_profile));
    row_layout->addWidget(btn_push);
    row_layout->addWidget(btn_pull);
    btn_versions = new QPushButton(QStringLiteral("Версии…"), row);
    connect(btn_versions, &QPushButton::clicked, this, guarded(this, &SyncDialog::show_versions));
    row_layout->addWidget(btn_versions);
    layout->addWidget(row);

    lbl_status = new QLabel(this);
    lbl_status->setStyleSheet(QStringLiteral("color: #888; font-size: 11px;"));
    lbl_status->setWordWrap(true);
    layout->addWidget(lbl_status);

    progress_bar = new QProgressBar(this);
    // Hidden until the first progress callback of a push or pull arrives.
    progress_bar->setVisible(false);
    layout->addWidget(progress_bar);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    // Runs before the debounce timer is connected, so a missing credential store is reported in
    // lbl_status as soon as the dialog opens.
    note_store_state();

    // Connected only now, so filling the fields sends nothing. Typing sends
    // one request once it pauses, not one per keystroke.
    info_debounce = new QTimer(this);
    info_debounce->setSingleShot(true);
    info_debounce->setInterval(400);
    connect(info_debounce, &QTimer::timeout, this, guarded(this, &SyncDialog::refresh_server_info));
    // qOverload<> selects the parameterless start, so each keystroke restarts the 400 ms
    // countdown; five characters typed 100 ms apart send one request, 400 ms after the last.
    connect(token_edit, &QLineEdit::textChanged, info_debounce, qOverload<>(&QTimer::start));
    connect(url_edit, &QLineEdit::textChanged, info_debounce, qOverload<>(&QTimer::start));
    // Deferred so that the first request runs from the event loop once exec starts, not inside the
    // constructor.
    QTimer::singleShot(100, this, guarded([this] { refresh_server_info(); }));
}

SyncDialog::~SyncDialog() = default;

QString SyncDialog::format_size(double bytes)
{
    return UniversalSyncClient::format_size(bytes);
}

// accept and reject both end here, so the cleanup below covers the Close button, Escape and the
// accept after a pull alike.
void SyncDialog::done(int result)
{
    // "Do not remember" holds also when the dialog is closed without a push
    // or pull: no token stays in plain text in the settings file (where an
    // older version put it, and where it stays while no credential store
    // can take it).
    if (!cb_remember->isChecked() && settings->contains(QStringLiteral("sync_token"))) {
        settings->remove(QStringLiteral("sync_token"));
        settings->sync();
    }
    QDialog::done(result);
}

void SyncDialog::open_portal()
{
    QDesktopServices::openUrl(QUrl(server_url));
}

void SyncDialog::on_auto_sync_toggled(bool checked)
{
    settings->setValue(QStringLiteral("auto_sync_enabled"), checked);
    settings->sync();
}

// Called by every request, so the remember choice and the token are saved each time one runs, and
// unchecking the box removes a stored token at the next request.
QString SyncDialog::_get_token()
{
    const QString token = token_edit->text().trimmed();
    settings->setValue(QStringLiteral("remember_token"), cb_remember->isChecked());
    if (cb_remember->isChecked()) {
        token_store_->write(token);
    } else {
        token_store_->remove();
        // Also a token an older version left in the settings file in plain
        // text, even where no credential store took it over.
        settings->remove(QStringLiteral("sync_token"));
        settings->sync();
    }
    note_store_state();
    return token;
}

void SyncDialog::note_store_state()
{
    // The notice is shown at most once per dialog, and only when the token store reports a reason
    // it is unavailable.
    if (store_state_noted_ || SyncTokenStore::unavailable_reason().isEmpty())
        return;
    store_state_noted_ = true;
    lbl_status->setText(QStringLiteral("Системное хранилище паролей недоступно: ключ доступа запомнен только до "
                                       "закрытия программы."));
}

bool SyncDialog::take_server_url()
{
    const QString url = url_edit->text().trimmed();
    if (!sync_config::is_https(url)) {
        lbl_status->setText(QStringLiteral("Разрешены только адреса https://"));
        return false;
    }
    // The settings are also rewritten when the saved address differs from this dialog's copy, for
    // instance after another settings object changed it.
    if (url != server_url || url != sync_config::server_url(*settings)) {
        server_url = url;
        settings->setValue(QStringLiteral("server_url"), url);
        btn_open_portal->setText(portal_text(url));
    }
    return true;
}

// Each request gets a fresh client built with the current pins, so a certificate trusted a moment
// ago applies to the very next attempt.
UniversalSyncClient SyncDialog::make_client() const
{
    UniversalSyncClient client(server_url, sync_config::profile_service_id());
    client.set_pinned_certificates(sync_config::certificate_pins(*settings));
    return client;
}

UniversalSyncClient SyncDialog::transfer_client()
{
    UniversalSyncClient client = make_client();
    // The callback checks the QPointer and does nothing once the progress bar has been destroyed.
    QPointer<QProgressBar> bar = progress_bar;
    client.set_progress([bar](qint64 done, qint64 total) {
        if (!bar)
            return;
        bar->setVisible(true);
        if (total <= 0) {
            bar->setRange(0, 0);  // length unknown: a busy bar
            return;
        }
        // Kilobytes, so that archives past 2 GiB fit the bar's int range.
        bar->setRange(0, int(total / 1024) + 1);
        // Without this check, a 500-byte transfer would end at int(500 / 1024) = 0 of 1; a
        // finished transfer fills the bar instead.
        bar->setValue(done >= total ? bar->maximum() : int(done / 1024));
        bar->setFormat(QStringLiteral("%1 из %2").arg(format_size(double(done)), format_size(double(total))));
    });
    return client;
}

// Repeats only while the answer names an untrusted certificate and the user agrees to trust it;
// after a refusal the result still carries the fingerprint and is returned as is.
SyncInfoResult SyncDialog::fetch_info(const QString& token)
{
    SyncInfoResult info;
    do {
        info = make_client().get_info(token);
    } while (!info.untrusted_fingerprint.isEmpty() && offer_trust(info.untrusted_fingerprint));
    return info;
}

bool SyncDialog::confirm_replacing(const std::optional<Json>& doc, const QString& prof_name)
{
    const QString stored = UniversalSyncClient::member_text(doc, "profile");
    QMessageBox::StandardButton answer;
    // A stored profile name that differs from this one asks about replacing another profile; an
    // empty or equal name asks about a version this machine never pulled.
    if (!stored.isEmpty() && stored != prof_name) {
        answer = prompts::question(
            this, QStringLiteral("Другой профиль на сервере"),
            QStringLiteral("На сервере хранится профиль «%1». Заменить его профилем «%2»?").arg(stored, prof_name),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            lbl_status->setText(QStringLiteral("Выгрузка отменена: на сервере другой профиль."));
    } else {
        const QString when = SyncVersionsDialog::display_time(UniversalSyncClient::member_text(doc, "updated_at"));
        answer = prompts::question(
            this, QStringLiteral("Конфликт версий"),
            QStringLiteral("На сервере версия от %1, которую вы не скачивали. Перезаписать её?").arg(when),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            lbl_status->setText(QStringLiteral("Выгрузка отменена: на сервере более новая версия."));
    }
    // Only an explicit Yes counts, and the default button is No; every refusal leaves a status
    // message explaining why the push stopped.
    return answer == QMessageBox::Yes;
}

bool SyncDialog::offer_trust(const QString& fingerprint)
{
    // Pins are keyed by the origin of the current address, so each host and port keeps its own
    // trusted certificate.
    const QString origin = SyncRequest::origin_key(QUrl(server_url));
    // A certificate other than the one trusted before is refused, never
    // offered again: that is what an impostor would present.
    if (sync_config::certificate_pins(*settings).contains(origin) || declined_fingerprints_.contains(fingerprint))
        return false;
    const auto answer = prompts::question(
        this, QStringLiteral("Недоверенный сертификат"),
        QStringLiteral("Сертификат сервиса %1 не подписан известным центром сертификации.\n\nSHA-256: %2\n\n"
                       "Доверять этому сертификату для %1? Сверьте отпечаток с сертификатом сервиса.")
            .arg(origin, fingerprint),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes) {
        // Declined fingerprints are kept only as long as this dialog exists, so the next dialog
        // asks again.
        declined_fingerprints_.insert(fingerprint);
        return false;
    }
    // Saved and synced at once, so make_client reads the new pin on the retry that follows a true
    // result.
    sync_config::trust_certificate(*settings, origin, fingerprint);
    settings->sync();
    return true;
}

void SyncDialog::drop_info_request()
{
    info_debounce->stop();
    if (info_request_) {
        // Detaching this dialog from the request keeps its finished signal from reaching the
        // lambda below, and deleteLater is needed because this may run while the request is still
        // emitting.
        info_request_->disconnect(this);
        info_request_->deleteLater();
        info_request_ = nullptr;
    }
    // Undoes the busy cursor that refresh_server_info sets.
    unsetCursor();
}

void SyncDialog::refresh_server_info()
{
    drop_info_request();
    const QString token = token_edit->text().trimmed();
    // An empty token or a non-https address shows dashes and sends nothing; take_server_url also
    // reports the address error in the status line.
    if (token.isEmpty() || !take_server_url()) {
        lbl_remote_date->setText(QStringLiteral("—"));
        lbl_remote_size->setText(QStringLiteral("—"));
        return;
    }
    lbl_remote_date->setText(QStringLiteral("Загрузка..."));
    lbl_remote_size->setText(QStringLiteral("Загрузка..."));
    setCursor(Qt::BusyCursor);
    SyncRequest* request = make_client().start_info(token, this);
    info_request_ = request;
    connect(request, &SyncRequest::finished, this, guarded([this, request] {
                // The request pointer captured here is compared with info_request_, so a dropped
                // or superseded request is ignored even if its signal was already queued.
                if (request != info_request_)
                    return;  // an answer for a token or address no longer shown
                const SyncInfoResult result = UniversalSyncClient::info_result(*request);
                // Dropped before anything else, so a nested refresh_server_info below starts with
                // no request pending.
                drop_info_request();
                // When the user trusts the certificate, the whole request is sent again with the
                // new pin; a refusal falls through and shows the failed result.
                if (!result.untrusted_fingerprint.isEmpty() && offer_trust(result.untrusted_fingerprint)) {
                    refresh_server_info();
                    return;
                }
                show_info(result);
            }));
}

void SyncDialog::show_info(const SyncInfoResult& result)
{
    // Any positive max_upload becomes the pull limit before ok is checked, so later pulls use the
    // service's figure.
    if (result.max_upload > 0)
        pull_limit_ = result.max_upload;
    if (!result.ok) {
        lbl_remote_date->setText(QStringLiteral("Ошибка получения"));
        lbl_remote_size->setText(result.message);
        return;
    }
    // Missing data, or data that is null, false, 0, "" or an empty container, counts as no backup.
    if (!result.data || !json_truthy(*result.data)) {
        lbl_remote_date->setText(QStringLiteral("Нет бэкапа"));
        lbl_remote_size->setText(QStringLiteral("0 B"));
        return;
    }
    const Json& data = *result.data;
    // Truthy data that is not an object, such as the number 5 or a non-empty string, cannot be
    // read for a date or size.
    if (!data.is_object()) {
        lbl_remote_date->setText(QStringLiteral("Неизвестно"));
        lbl_remote_size->setText(QStringLiteral("—"));
        return;
    }
    const auto date = data.find("updated_at");
    if (date == data.end())
        lbl_remote_date->setText(QStringLiteral("Неизвестно"));
    else if (date->is_string())
        lbl_remote_date->setText(QString::fromStdString(date->get<std::string>()));
    else
        lbl_remote_date->setText(QString::fromStdString(date->dump()));
    const auto size = data.find("size");
    if (size == data.end())
        lbl_remote_size->setText(format_size(0));
    else if (size->is_number())
        lbl_remote_size->setText(format_size(size->get<double>()));
    else
        lbl_remote_size->setText(QStringLiteral("—"));
}

sync_config::RemoteSlot SyncDialog::slot_for(const QString& token) const
{
    // The profile is named by the last component of its folder, e.g. ".../profiles/work" gives
    // "work", matching the name sent with the push.
    return {server_url, sync_config::profile_service_id(), token, QDir(current_profile_dir).dirName()};
}

void SyncDialog::remember_state(const QString& token, const QString& version)
{
    // Hashed after the push or replace, so the state pairs the service's version with the content
    // now on disk; the hash is empty when the folder holds no saved map.
    const QByteArray data = sync_config::profile_content_sha256(current_profile_dir);
    sync_config::remember_remote_state(*settings, slot_for(token), {version, data});
}

QString SyncDialog::token_for_request()
{
    // The token choice is saved before the blank check, so a blank field is stored or removed like
    // any other token.
    const QString token = _get_token();
    if (token.isEmpty()) {
        prompts::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Введите токен доступа!"));
        return {};
    }
    if (!take_server_url())
        return {};
    // Any info request still pending is dropped, so a late answer cannot rewrite the labels while
    // this operation runs.
    drop_info_request();
    return token;
}

void SyncDialog::push_profile()
{
    if (current_profile_dir.isEmpty()) {
        prompts::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Не выбран локальный профиль!"));
        return;
    }
    const QString token = token_for_request();
    if (token.isEmpty())
        return;
    const QString prof_name = QDir(current_profile_dir).dirName();
    const auto push_failed = [this](const QString& message) {
        show_error(QStringLiteral("Ошибка выгрузки (404/Сеть)"),
                   QStringLiteral("Детали ошибки:\n%1\n\nУбедись, что на сервере есть роут POST /api/v1/network_map/push")
                       .arg(message),
                   this);
        lbl_status->setText(QStringLiteral("Ошибка выгрузки."));
    };
    const auto too_large = [this](qint64 size, qint64 limit) {
        prompts::warning(this, QStringLiteral("Ошибка выгрузки"), UniversalSyncClient::too_large_message(size, limit));
        lbl_status->setText(QStringLiteral("Ошибка выгрузки."));
    };
    // Created outside the try block, so the bar is hidden after the catch handler too.
    const ProgressShown progress_shown(progress_bar);
    try {
        // Packed before asking the service, so the archive's size can be checked against
        // max_upload before any upload.
        const auto archive = temporary_archive();
        profile_transfer::pack_profile(current_profile_dir, archive->fileName());
        const qint64 size = QFileInfo(archive->fileName()).size();
        lbl_status->setText(QStringLiteral("Отправка профиля..."));
        // Lets the status text paint before the blocking calls that follow.
        QCoreApplication::processEvents();

        // What the service holds and takes, before anything is uploaded.
        const SyncInfoResult info = fetch_info(token);
        if (!info.ok) {
            push_failed(info.message);
            return;
        }
        // A max_upload of 0 or less means no limit is known; a 12 MB archive against a 10 MB limit
        // stops here without uploading.
        if (info.max_upload > 0 && size > info.max_upload) {
            too_large(size, info.max_upload);
            return;
        }
        // Only over what this profile last saw here: anything else (another
        // profile's archive, a version pushed elsewhere) is asked first.
        const sync_config::RemoteState known = sync_config::remote_state(*settings, slot_for(token));
        // By default the push succeeds only over the version this slot last saw; an empty known
        // version is passed just the same.
        SyncPushCondition condition = SyncPushCondition::replacing(known.version);
        const QString newest = UniversalSyncClient::member_text(info.data, "version");
        // A service version that differs from the remembered one is asked about first; after a
        // Yes, the push is conditioned on that newer version instead.
        if (!newest.isEmpty() && newest != known.version) {
            if (!confirm_replacing(info.data, prof_name))
                return;
            condition = SyncPushCondition::replacing(newest);
        }
        SyncPushResult result;
        // At most five attempts, each one either retrying with a newly trusted certificate or
        // re-asking about a conflicting push; if all five end in conflict, the last result goes to
        // push_failed.
        for (int attempt = 0; attempt < 5; ++attempt) {
            result = transfer_client().push_file(token, archive->fileName(), prof_name + QStringLiteral(".zip"),
                                                 condition, prof_name);
            if (!result.untrusted_fingerprint.isEmpty()) {
                if (offer_trust(result.untrusted_fingerprint))
                    continue;
                // A refused certificate ends the loop with a failed result.
                break;
            }
            if (!result.conflict())
                break;
            // Someone pushed between the question and the upload.
            const QString current = UniversalSyncClient::member_text(result.data, "version");
            if (current.isEmpty()) {
                // Nothing stored (any more): there is nothing to lose.
                condition = SyncPushCondition::replacing(QString());
                continue;
            }
            if (!confirm_replacing(result.data, prof_name))
                return;
            condition = SyncPushCondition::replacing(current);
        }
        // The early returns above leave the archive to the unique_ptr, which deletes it on
        // destruction.
        archive->remove();
        if (result.ok) {
            // The version the service returns for this push becomes the state the next push is
            // conditioned on.
            remember_state(token, result.version);
            prompts::information(this, QStringLiteral("Успех"),
                                 QStringLiteral("Профиль '%1' успешно выгружен на сервер!").arg(prof_name));
            lbl_status->setText(QStringLiteral("Успешно выгружено."));
            // Updates the date and size labels to the new backup.
            refresh_server_info();
        } else if (result.too_large()) {
            too_large(size, info.max_upload);
        } else {
            push_failed(result.message);
        }
    } catch (const std::exception& e) {
        // Catches failures from creating the temporary file, from packing and from the client
        // calls.
        show_error(QStringLiteral("Ошибка связи"), QStringLiteral("Не удалось отправить профиль:\n") + QString::fromUtf8(e.what()),
                   this);
        lbl_status->setText(QStringLiteral("Ошибка соединения."));
    }
}

void SyncDialog::pull_profile()
{
    // Pulls with an empty version name, the same path a version chosen in the versions list takes.
    restore_version(QString());
}

void SyncDialog::restore_version(const QString& version)
{
    if (current_profile_dir.isEmpty()) {
        prompts::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Не выбран целевой локальный профиль!"));
        return;
    }
    const QString token = token_for_request();
    if (token.isEmpty())
        return;
    const QString prof_name = QDir(current_profile_dir).dirName();
    try {
        lbl_status->setText(QStringLiteral("Загрузка данных с сервера..."));
        QCoreApplication::processEvents();
        // Written to disk as it arrives; never held whole in memory.
        const auto archive = temporary_archive();
        SyncDownloadResult result;
        {
            // Scoped to the download alone, so the bar is hidden before the overwrite question
            // appears.
            const ProgressShown progress_shown(progress_bar);
            do {
                // pull_limit_ is the client's default or the last max_upload reported by
                // show_info.
                result = transfer_client().pull_to_file(token, archive->fileName(), version, pull_limit_);
            } while (!result.untrusted_fingerprint.isEmpty() && offer_trust(result.untrusted_fingerprint));
        }
        if (!result.ok) {
            show_error(QStringLiteral("Ошибка скачивания (404/Сеть)"),
                       QStringLiteral("Детали ошибки:\n%1\n\nУбедись, что на сервере есть роут GET /api/v1/network_map/pull")
                           .arg(result.message),
                       this);
            lbl_status->setText(QStringLiteral("Ошибка скачивания."));
            return;
        }
        // Asked only after the download succeeds; a No returns with the profile untouched, and the
        // archive is deleted with its owner.
        const auto answer = prompts::question(
            this, QStringLiteral("Перезапись профиля"),
            QStringLiteral("Загруженные данные перезапишут текущий профиль '%1'. Продолжить?").arg(prof_name),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
        if (answer != QMessageBox::Yes)
            return;
        // A failure here throws into the catch below, so no state is remembered and the dialog
        // stays open.
        profile_transfer::replace_profile(archive->fileName(), current_profile_dir);
        archive->remove();
        // A restored older version is what this machine now has; pushing
        // over the newer one still asks first.
        remember_state(token, result.version);
        prompts::information(this, QStringLiteral("Успех"),
                             QStringLiteral("Профиль '%1' успешно обновлен с сервера!").arg(prof_name));
        lbl_status->setText(QStringLiteral("Профиль обновлен."));
        // Ends the dialog as Accepted, which run_sync_dialog returns as true.
        accept();
    } catch (const std::exception& e) {
        show_error(QStringLiteral("Ошибка связи"), QStringLiteral("Не удалось скачать профиль:\n") + QString::fromUtf8(e.what()),
                   this);
        lbl_status->setText(QStringLiteral("Ошибка скачивания."));
    }
}

void SyncDialog::show_versions()
{
    const QString token = token_for_request();
    if (token.isEmpty())
        return;
    SyncVersionsResult result;
    // Same trust-and-retry loop as the other requests; each pass builds a client with the current
    // pins.
    do {
        result = make_client().get_versions(token);
    } while (!result.untrusted_fingerprint.isEmpty() && offer_trust(result.untrusted_fingerprint));
    if (!result.ok) {
        show_error(QStringLiteral("Ошибка получения версий"), QStringLiteral("Детали ошибки:\n%1").arg(result.message), this);
        return;
    }
    if (result.versions.isEmpty()) {
        prompts::information(this, QStringLiteral("Версии"), QStringLiteral("На сервере пока нет сохраненных данных."));
        return;
    }
    // The version this slot last pushed or pulled is handed to the versions dialog alongside the
    // list.
    const QString known = sync_config::remote_state(*settings, slot_for(token)).version;
    SyncVersionsDialog dialog(result.versions, known, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const QString chosen = dialog.selected_version();
    // Restoring goes through restore_version, so the same overwrite question and state update
    // apply.
    if (!chosen.isEmpty())
        restore_version(chosen);
}

// Returns true only when a pull or restore replaced the profile, since accept is called nowhere
// else; the Close button yields false.
bool run_sync_dialog(QWidget* parent, const QString& current_profile_dir)
{
    if (current_profile_dir.isEmpty()) {
        prompts::warning(parent, QStringLiteral("Ошибка"), QStringLiteral("Сначала выберите профиль для синхронизации!"));
        return false;
    }
    SyncDialog dialog(current_profile_dir, parent);
    return dialog.exec() == QDialog::Accepted;
}
