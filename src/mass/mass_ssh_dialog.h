#pragma once

#include <QDialog>
#include <QString>
#include <memory>

class QCheckBox;
class QComboBox;
class QSettings;
class QSpinBox;
class QTabWidget;

// What the run options dialog hands to the coordinator, in this order.
struct MassSshOptions {
    QString payload;       // command text as typed, or the script file's text
    bool is_script = false;
    QString script_name;   // file name with extension; empty for a command
    bool use_sudo = true;
    int threads = 10;      // connections at once
    int timeout = 30;      // seconds
    bool skip_offline = true;
};

// Run options of a mass run: one command (with the last ten as history) or a
// script file from the profile's and the global script folders, plus
// concurrency, time limit, sudo and skipping of offline nodes. Every choice
// is remembered in the settings scope "MassSsh" when the dialog is accepted.
class MassSshDialog : public QDialog {
    Q_OBJECT
public:
    // Throws when a script folder cannot be made or listed.
    explicit MassSshDialog(const QString& profile_dir, QWidget* parent = nullptr);
    ~MassSshDialog() override;

    void accept() override;

    // Reads the chosen script file now (throws when it cannot be read or is
    // not UTF-8); a missing file gives an empty payload and name.
    MassSshOptions get_data() const;

    QTabWidget* tabs;
    QComboBox* cmd_edit;
    QComboBox* script_combo;
    QSpinBox* threads_spin;
    QSpinBox* timeout_spin;
    QCheckBox* sudo_cb;
    QCheckBox* skip_offline_cb;
    std::unique_ptr<QSettings> settings;

private:
    void _list_scripts(const QString& folder, const QString& prefix);
    void _restore_choices();
};
