/*
 * Builds the bulk edit form and keeps its monitoring choices between uses. The constructor reads
 * track, interval and retries from the MassEdit settings scope, and accept writes them back and
 * syncs before closing. get_data reads only the widgets, so it returns what is on screen, not what
 * is stored. The name and address fields are shown disabled and are never read.
 */
#include "workspace/mass_edit_dialog.h"

#include "app/guarded.h"
#include "app/settings_scopes.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QSpinBox>

// The settings scope is opened in the initializer list, before any widget reads a stored value
// from it.
MassEditDialog::MassEditDialog(const QStringList& all_groups, QWidget* parent)
    : QDialog(parent), settings(open_settings_scope(QStringLiteral("MassEdit")))
{
    setWindowTitle(QStringLiteral("Массовое редактирование"));

    auto* form = new QFormLayout(this);

    name_edit = new QLineEdit(this);
    name_edit->setEnabled(false);
    form->addRow(QStringLiteral("Название (Неск.):"), name_edit);

    ip_edit = new QLineEdit(this);
    ip_edit->setEnabled(false);
    form->addRow(QStringLiteral("IP / Домен (Неск.):"), ip_edit);

    group_check = new QCheckBox(QStringLiteral("Изменить группу:"), this);
    group_combo = new QComboBox(this);
    group_combo->setEditable(true);
    group_combo->addItems(all_groups);  // an editable combo box shows its first item as its text
    group_combo->setEnabled(false);
    // The combo starts disabled and only its checkbox enables it, so an enabled combo and
    // change_group always agree.
    connect(group_check, &QCheckBox::toggled, group_combo, &QComboBox::setEnabled);
    form->addRow(group_check, group_combo);

    track_check = new QCheckBox(QStringLiteral("Отслеживать состояние (Ping)"), this);
    // The defaults passed here and below (true, 10, 3) are the same as those of MassEditData.
    track_check->setChecked(read_bool_lenient(*settings, QStringLiteral("track"), true));
    form->addRow(QString(), track_check);

    interval_spin = new QSpinBox(this);
    // A stored interval outside 1..3600 is clamped by the spin box when set, and stored retries
    // likewise to 1..10.
    interval_spin->setRange(1, 3600);
    interval_spin->setSuffix(QStringLiteral(" сек"));
    interval_spin->setValue(read_int_setting(*settings, QStringLiteral("interval"), 10));
    form->addRow(QStringLiteral("Интервал пинга:"), interval_spin);

    retries_spin = new QSpinBox(this);
    retries_spin->setRange(1, 10);
    retries_spin->setValue(read_int_setting(*settings, QStringLiteral("retries"), 3));
    form->addRow(QStringLiteral("Попытки:"), retries_spin);

    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, guarded(this, &MassEditDialog::accept));
    connect(buttons, &QDialogButtonBox::rejected, this, guarded([this] { reject(); }));
    form->addRow(buttons);

    // Unlike the node dialog, the spin boxes start enabled whatever the box
    // shows; only a later toggle follows it.
    connect(track_check, &QCheckBox::toggled, interval_spin, &QSpinBox::setEnabled);
    connect(track_check, &QCheckBox::toggled, retries_spin, &QSpinBox::setEnabled);
}

void MassEditDialog::accept()
{
    // Values are stored only on OK, so Cancel keeps the remembered ones. sync writes them at once
    // instead of waiting for the settings object to be destroyed.
    settings->setValue(QStringLiteral("track"), track_check->isChecked());
    settings->setValue(QStringLiteral("interval"), interval_spin->value());
    settings->setValue(QStringLiteral("retries"), retries_spin->value());
    settings->sync();
    QDialog::accept();
}

MassEditData MassEditDialog::get_data() const
{
    MassEditData data;
    data.track = track_check->isChecked();
    data.interval = interval_spin->value();
    data.retries = retries_spin->value();
    data.change_group = group_check->isChecked();
    // The group text is read even when its box is unchecked; mass_edit_nodes uses it only when
    // change_group is set.
    data.group = group_combo->currentText().trimmed();
    return data;
}
