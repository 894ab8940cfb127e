#pragma once

#include <QDialog>
#include <QString>
#include <tuple>

class QCheckBox;
class QRadioButton;

// Options of a data export: what goes into the archive and what happens to
// the vaults inside it.
class ExportDialog : public QDialog {
    Q_OBJECT
public:
    explicit ExportDialog(bool has_current_profile, QWidget* parent = nullptr);

    // (mode, export passwords, change master password); mode is "current",
    // "all_profiles" or "full". Read after the dialog was accepted.
    std::tuple<QString, bool, bool> get_options() const;

    QRadioButton* rb_current;
    QRadioButton* rb_all_profiles;
    QRadioButton* rb_full;
    QCheckBox* cb_export_passwords;
    QCheckBox* cb_change_password;
};
