/*
 * Builds the node properties form, filled from the arguments or, for a new node, from the
 * NodeSettings scope, and reads the form back as NodeData. Each accept writes model, track,
 * interval and retries to that scope and syncs it before closing, so the next new node starts from
 * the last values used. get_data reads the widgets as they stand and is meant for after the dialog
 * was accepted.
 */
#include "workspace/node_dialog.h"

#include "app/guarded.h"
#include "app/settings_scopes.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <optional>

const QStringList& NodeDialog::models()
{
    // Order of the model combo; index 0, "PC", is the fallback for an unknown model.
    static const QStringList list{QStringLiteral("PC"),     QStringLiteral("Server"), QStringLiteral("Router"),
                                  QStringLiteral("Switch"), QStringLiteral("Hub"),    QStringLiteral("Generic")};
    return list;
}

NodeDialog::NodeDialog(const QString& name, const QString& ip, const QString& model, bool track, int interval,
                       int retries, const QString& group, const QStringList& all_groups, QWidget* parent)
    : QDialog(parent), settings(open_settings_scope(QStringLiteral("NodeSettings")))
{
    setWindowTitle(QStringLiteral("Свойства узла"));

    QString shown_model = model;
    bool shown_track = track;
    int shown_interval = interval;
    int shown_retries = retries;
    // Only this exact name counts as a new node; for any other name the stored values are never
    // read.
    if (name == QStringLiteral("Новый узел")) {
        shown_model = settings->value(QStringLiteral("model"), model).toString();
        shown_track = read_bool_lenient(*settings, QStringLiteral("track"), track);
        // Retries are read only when a stored interval was read; otherwise both keep their
        // arguments.
        if (const auto stored_interval = try_read_int_setting(*settings, QStringLiteral("interval"), interval)) {
            shown_interval = *stored_interval;
            if (const auto stored_retries = try_read_int_setting(*settings, QStringLiteral("retries"), retries))
                shown_retries = *stored_retries;
        }
    }

    auto* form = new QFormLayout(this);

    name_edit = new QLineEdit(name, this);
    form->addRow(QStringLiteral("Название:"), name_edit);

    ip_edit = new QLineEdit(ip, this);
    form->addRow(QStringLiteral("IP / Домен:"), ip_edit);

    group_combo = new QComboBox(this);
    group_combo->setEditable(true);
    // The group box is editable, so a new group name can be typed as well as picked.
    if (!all_groups.isEmpty())
        group_combo->addItems(all_groups);
    group_combo->setEditText(group);
    form->addRow(QStringLiteral("Группа:"), group_combo);

    model_combo = new QComboBox(this);
    model_combo->addItems(models());
    // Exact, case-sensitive match: an unknown model, e.g. "pc", falls back to index 0.
    const int model_index = model_combo->findText(shown_model, Qt::MatchExactly | Qt::MatchCaseSensitive);
    model_combo->setCurrentIndex(model_index >= 0 ? model_index : 0);
    form->addRow(QStringLiteral("Модель:"), model_combo);

    track_check = new QCheckBox(QStringLiteral("Отслеживать состояние (Ping)"), this);
    track_check->setChecked(shown_track);
    form->addRow(QString(), track_check);

    interval_spin = new QSpinBox(this);
    // Values outside 1..3600 are clamped by the spin box, so a stored 0 shows as 1; retries are
    // clamped to 1..10 the same way.
    interval_spin->setRange(1, 3600);
    interval_spin->setSuffix(QStringLiteral(" сек"));
    interval_spin->setValue(shown_interval);
    form->addRow(QStringLiteral("Интервал пинга:"), interval_spin);

    retries_spin = new QSpinBox(this);
    retries_spin->setRange(1, 10);
    retries_spin->setValue(shown_retries);
    form->addRow(QStringLiteral("Попытки:"), retries_spin);

    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, guarded(this, &NodeDialog::accept));
    connect(buttons, &QDialogButtonBox::rejected, this, guarded([this] { reject(); }));
    form->addRow(buttons);

    // toggled fires only on change, so the starting enabled state is set by hand from the initial
    // check.
    interval_spin->setEnabled(shown_track);
    retries_spin->setEnabled(shown_track);
    connect(track_check, &QCheckBox::toggled, interval_spin, &QSpinBox::setEnabled);
    connect(track_check, &QCheckBox::toggled, retries_spin, &QSpinBox::setEnabled);
}

void NodeDialog::accept()
{
    settings->setValue(QStringLiteral("model"), model_combo->currentText());
    settings->setValue(QStringLiteral("track"), track_check->isChecked());
    settings->setValue(QStringLiteral("interval"), interval_spin->value());
    settings->setValue(QStringLiteral("retries"), retries_spin->value());
    // Written to storage now, not at some later point, so the next dialog reads these values.
    settings->sync();
    QDialog::accept();
}

NodeData NodeDialog::get_data() const
{
    NodeData data;
    data.name = name_edit->text();
    data.ip = ip_edit->text();
    // Only the group is trimmed; name and ip are returned as typed.
    data.group = group_combo->currentText().trimmed();
    data.model = model_combo->currentText();
    data.track = track_check->isChecked();
    data.interval = interval_spin->value();
    data.retries = retries_spin->value();
    return data;
}
