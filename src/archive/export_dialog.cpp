/*
 * Builds the export options dialog and reads it back. Three radio buttons in one exclusive group
 * choose the mode. Two check boxes decide what happens to the vaults. get_options turns the
 * checked button into the mode string and returns the two boxes as flags. The change-password box
 * is enabled only while the export-passwords box is ticked.
 */
#include "archive/export_dialog.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QRadioButton>
#include <QVBoxLayout>

ExportDialog::ExportDialog(bool has_current_profile, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Настройки экспорта"));
    resize(380, 220);
    auto* layout = new QVBoxLayout(this);

    rb_current = new QRadioButton(QStringLiteral("Экспорт текущего профиля"), this);
    rb_all_profiles = new QRadioButton(QStringLiteral("Экспорт всех профилей"), this);
    rb_full = new QRadioButton(QStringLiteral("Экспорт всех данных (вкл. глобальные данные)"), this);
    auto* modes = new QButtonGroup(this);
    for (QRadioButton* rb : {rb_current, rb_all_profiles, rb_full}) {
        modes->addButton(rb);
        layout->addWidget(rb);
    }
    // Without an open profile the current-profile choice is disabled and "all profiles" is
    // checked, so the dialog never opens with a disabled choice selected.
    if (has_current_profile) {
        rb_current->setChecked(true);
    } else {
        rb_current->setEnabled(false);
        rb_all_profiles->setChecked(true);
    }
    layout->addSpacing(10);

    cb_export_passwords = new QCheckBox(QStringLiteral("Экспортировать пароли"), this);
    cb_export_passwords->setChecked(true);
    // Starts enabled because export-passwords starts ticked; the connection below only follows
    // later toggles.
    cb_change_password = new QCheckBox(QStringLiteral("Сменить мастер-пароль для архива"), this);
    cb_change_password->setChecked(false);
    // The tick of a disabled box is kept; it means nothing without passwords.
    connect(cb_export_passwords, &QCheckBox::toggled, cb_change_password, &QCheckBox::setEnabled);
    layout->addWidget(cb_export_passwords);
    layout->addWidget(cb_change_password);
    layout->addStretch();

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

std::tuple<QString, bool, bool> ExportDialog::get_options() const
{
    // Falls back to "current" when neither other button is checked; the constructor always checks
    // one of the three.
    QString mode = QStringLiteral("current");
    if (rb_all_profiles->isChecked())
        mode = QStringLiteral("all_profiles");
    else if (rb_full->isChecked())
        mode = QStringLiteral("full");
    return {mode, cb_export_passwords->isChecked(), cb_change_password->isChecked()};
}
