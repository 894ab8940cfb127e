#pragma once

#include "common/json_text.h"

#include <QDialog>
#include <QPointer>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSettings;
class QTimer;
class SyncRequest;
class SyncTokenStore;
class UniversalSyncClient;
struct SyncInfoResult;
namespace sync_config {
struct RemoteSlot;
}

// Pushes the current profile to the sync service as one ZIP archive, pulls
// the stored archive back over it, and shows what the service holds.
class SyncDialog : public QDialog {
    Q_OBJECT
public:
    explicit SyncDialog(const QString& current_profile_dir, QWidget* parent = nullptr);
    ~SyncDialog() override;

    void open_portal();
    void on_auto_sync_toggled(bool checked);
    QString _get_token();
    void refresh_server_info();
    void push_profile();
    void pull_profile();
    // "Версии…": the service's versions, and the chosen one restored.
    void show_versions();
    // Pulls version `version` (empty: the newest) exactly as a pull does.
    void restore_version(const QString& version);

    // "0.0 KB" … "1024.0 KB", then "1.00 MB" ….
    static QString format_size(double bytes);

    QString current_profile_dir;
    std::unique_ptr<QSettings> settings;
    QString server_url;

    QLineEdit* url_edit;
    QLineEdit* token_edit;
    QCheckBox* cb_remember;
    QCheckBox* cb_auto_sync;
    QLabel* lbl_remote_date;
    QLabel* lbl_remote_size;
    QPushButton* btn_open_portal;
    QPushButton* btn_push;
    QPushButton* btn_pull;
    QPushButton* btn_versions;
    QLabel* lbl_status;
    // Bytes moved by a push or pull under way; hidden otherwise.
    QProgressBar* progress_bar;

    // Runs refresh_server_info once typing has paused.
    QTimer* info_debounce;

protected:
    void done(int result) override;

private:
    void show_info(const SyncInfoResult& result);
    // Takes the address from its field; false (and a status line) when it is not https.
    bool take_server_url();
    UniversalSyncClient make_client() const;
    // A client whose transfers move the progress bar.
    UniversalSyncClient transfer_client();
    // Asks before a push replaces the stored version `doc` describes (the
    // service's information document); true when the user agreed.
    bool confirm_replacing(const std::optional<Json>& doc, const QString& prof_name);
    SyncInfoResult fetch_info(const QString& token);
    // Asks whether to trust a refused certificate; true when the user said yes.
    bool offer_trust(const QString& fingerprint);
    void drop_info_request();
    // What every request to the service needs first: the token (a warning
    // when there is none), the checked address, no info request under way.
    // Empty when the request must not go ahead.
    QString token_for_request();
    void note_store_state();

    void remember_state(const QString& token, const QString& version);
    sync_config::RemoteSlot slot_for(const QString& token) const;

    std::unique_ptr<SyncTokenStore> token_store_;
    // The largest archive a pull takes: what the service announces as its
    // upload limit, else a fixed bound.
    qint64 pull_limit_;
    QPointer<SyncRequest> info_request_;
    QSet<QString> declined_fingerprints_;
    bool store_state_noted_ = false;
};

// The main window's "☁️ Синхронизация": runs the dialog for the current
// profile; true when a pull replaced the profile and it must be reloaded.
bool run_sync_dialog(QWidget* parent, const QString& current_profile_dir);
