/*
 * Builds a four-tab dialog (general, ping, integration, SNMP) whose widgets are filled from the
 * "AppConfig" settings scope when it is constructed. Values are written back only in accept(), so
 * Cancel discards every edit. Each number is read with a default and then limited by its spin
 * box's range. Two combo boxes drive other parts of the dialog: the ping method refreshes a
 * description label through a describer supplied by the caller, and the SNMP version turns the v3
 * algorithm choices on or off.
 */
#include "app/app_settings_dialog.h"

#include "app/guarded.h"
#include "app/settings_scopes.h"
#include "app/snmp_settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Fills a combo with fixed entries and makes the stored name current. The match is exact and
// case-sensitive, so a stored "Kitty" finds no entry and "konsole", the first entry, is shown and
// saved. Passing the parent gives Qt ownership of the new combo.
QComboBox* make_choice(const QStringList& entries, const QString& stored, QWidget* parent)
{
    auto* combo = new QComboBox(parent);
    combo->addItems(entries);
    // An unknown stored name leaves the first entry current.
    const int index = combo->findText(stored, Qt::MatchExactly | Qt::MatchCaseSensitive);
    combo->setCurrentIndex(index >= 0 ? index : 0);
    return combo;
}

}  // namespace

// The settings scope is opened once here and kept, so accept() writes to the same scope the
// constructor read. The describer may be empty, and _describe_ping_method checks for that before
// calling it.
AppSettingsDialog::AppSettingsDialog(PingMethodDescriber describe_ping_method, QWidget* parent)
    : QDialog(parent),
      settings(open_settings_scope(QStringLiteral("AppConfig"))),
      describe_ping_method_(std::move(describe_ping_method))
{
    setWindowTitle(QStringLiteral("Настройки приложения"));
    resize(450, 300);

    auto* layout = new QVBoxLayout(this);
    tabs = new QTabWidget(this);
    layout->addWidget(tabs);

    auto* general = new QWidget(tabs);
    auto* general_form = new QFormLayout(general);
    spin_autosave = new QSpinBox(general);
    // The range is set before the value so the stored number is clamped into 1..60. A stored 90
    // shows as 60 and is saved as 60 on OK.
    spin_autosave->setRange(1, 60);
    spin_autosave->setSuffix(QStringLiteral(" мин"));
    spin_autosave->setValue(read_int_setting(*settings, QStringLiteral("autosave_interval"), 3));
    general_form->addRow(QStringLiteral("Интервал автосохранения:"), spin_autosave);
    spin_scale = new QSpinBox(general);
    spin_scale->setRange(50, 200);
    spin_scale->setSuffix(QStringLiteral(" %"));
    spin_scale->setValue(read_int_setting(*settings, QStringLiteral("node_scale"), 100));
    general_form->addRow(QStringLiteral("Глобальный размер узлов (Масштаб):"), spin_scale);
    tabs->addTab(general, QStringLiteral("Общие"));

    auto* network = new QWidget(tabs);
    auto* network_form = new QFormLayout(network);
    combo_ping_method = new QComboBox(network);
    // Each entry carries a key as item data, separate from its visible label. findData and
    // currentData work on the key, so the labels can change without changing saved values.
    combo_ping_method->addItem(QStringLiteral("Автоматически"), QStringLiteral("auto"));
    combo_ping_method->addItem(QStringLiteral("Встроенный (ICMP)"), QStringLiteral("icmp"));
    combo_ping_method->addItem(QStringLiteral("Системная утилита ping"), QStringLiteral("ping"));
    // An unknown stored value leaves "auto", the first entry, current.
    const QString stored_method = settings->value(QStringLiteral("ping_method")).toString();
    // findData gives -1 for a missing or unknown value, and std::max turns that into index 0.
    combo_ping_method->setCurrentIndex(std::max(0, combo_ping_method->findData(stored_method)));
    network_form->addRow(QStringLiteral("Способ проверки:"), combo_ping_method);
    label_ping_method = new QLabel(network);
    label_ping_method->setWordWrap(true);
    label_ping_method->setTextInteractionFlags(Qt::TextSelectableByMouse);
    network_form->addRow(label_ping_method);
    // Runs before the connect below, so the label already describes the stored method when the
    // dialog opens. The index set above raised no signal because nothing was connected yet.
    _describe_ping_method();
    connect(combo_ping_method, &QComboBox::currentIndexChanged, this,
            guarded([this](int) { _describe_ping_method(); }));
    spin_ping_threads = new QSpinBox(network);
    spin_ping_threads->setRange(1, 100);
    spin_ping_threads->setValue(read_int_setting(*settings, QStringLiteral("ping_threads"), 10));
    network_form->addRow(QStringLiteral("Максимум потоков для Пинга:"), spin_ping_threads);
    spin_per_tick = new QSpinBox(network);
    spin_per_tick->setRange(1, 100);
    spin_per_tick->setValue(read_int_setting(*settings, QStringLiteral("ping_per_tick"), 3));
    spin_per_tick->setToolTip(QStringLiteral("Сколько проверок узлов запускается каждые 200 мс"));
    network_form->addRow(QStringLiteral("Проверок за такт:"), spin_per_tick);
    cb_alerts = new QCheckBox(QStringLiteral("Оповещать о недоступности узлов"), network);
    cb_alerts->setChecked(read_bool_lenient(*settings, QStringLiteral("change_alerts"), true));
    network_form->addRow(cb_alerts);
    cb_alert_sound = new QCheckBox(QStringLiteral("Звуковой сигнал при недоступности"), network);
    cb_alert_sound->setChecked(read_bool_lenient(*settings, QStringLiteral("alert_sound"), false));
    network_form->addRow(cb_alert_sound);
    tabs->addTab(network, QStringLiteral("Сеть (Ping)"));

    auto* integration = new QWidget(tabs);
    auto* integration_form = new QFormLayout(integration);
    // If the "terminal" key is absent, the default "konsole" is used. Any other name not in the
    // list falls back to the first entry.
    combo_term = make_choice({QStringLiteral("konsole"), QStringLiteral("gnome-terminal"),
                              QStringLiteral("xfce4-terminal"), QStringLiteral("kitty"),
                              QStringLiteral("alacritty"), QStringLiteral("xterm")},
                             settings->value(QStringLiteral("terminal"), QStringLiteral("konsole")).toString(),
                             integration);
    integration_form->addRow(QStringLiteral("Эмулятор терминала (SSH Linux):"), combo_term);
    combo_rdp = make_choice({QStringLiteral("xfreerdp"), QStringLiteral("krdc"), QStringLiteral("remmina")},
                            settings->value(QStringLiteral("rdp_client"), QStringLiteral("xfreerdp")).toString(),
                            integration);
    integration_form->addRow(QStringLiteral("Клиент RDP (Linux):"), combo_rdp);
    combo_vnc = make_choice({QStringLiteral("vncviewer"), QStringLiteral("krdc"), QStringLiteral("remmina")},
                            settings->value(QStringLiteral("vnc_client"), QStringLiteral("vncviewer")).toString(),
                            integration);
    integration_form->addRow(QStringLiteral("Клиент VNC (Linux):"), combo_vnc);
    tabs->addTab(integration, QStringLiteral("Интеграция"));

    // All SNMP values are read as one struct and written back as one in accept(), so their setting
    // keys never appear in this file.
    const SnmpSettings snmp = read_snmp_settings(*settings);
    auto* snmp_tab = new QWidget(tabs);
    auto* snmp_form = new QFormLayout(snmp_tab);
    // A stored version that SnmpSettings::versions() does not list selects that list's first
    // entry.
    combo_snmp_version = make_choice(SnmpSettings::versions(), snmp.version, snmp_tab);
    snmp_form->addRow(QStringLiteral("Версия SNMP:"), combo_snmp_version);
    combo_snmp_auth = make_choice(SnmpSettings::auth_protocols(), snmp.auth, snmp_tab);
    snmp_form->addRow(QStringLiteral("Аутентификация (v3):"), combo_snmp_auth);
    combo_snmp_priv = make_choice(SnmpSettings::priv_protocols(), snmp.priv, snmp_tab);
    snmp_form->addRow(QStringLiteral("Шифрование (v3):"), combo_snmp_priv);
    spin_snmp_timeout = new QSpinBox(snmp_tab);
    spin_snmp_timeout->setRange(1, 60);
    spin_snmp_timeout->setSuffix(QStringLiteral(" с"));
    spin_snmp_timeout->setValue(snmp.timeout_s);
    snmp_form->addRow(QStringLiteral("Время ожидания ответа:"), spin_snmp_timeout);
    spin_snmp_retries = new QSpinBox(snmp_tab);
    spin_snmp_retries->setRange(0, 10);
    spin_snmp_retries->setValue(snmp.retries);
    snmp_form->addRow(QStringLiteral("Повторов запроса:"), spin_snmp_retries);
    spin_traffic_interval = new QSpinBox(snmp_tab);
    spin_traffic_interval->setRange(1, 3600);
    spin_traffic_interval->setSuffix(QStringLiteral(" с"));
    spin_traffic_interval->setValue(snmp.traffic_interval_s);
    snmp_form->addRow(QStringLiteral("Интервал опроса трафика:"), spin_traffic_interval);
    auto* snmp_note = new QLabel(QStringLiteral("Community (v2c) или пользователь и пароль (v3) берутся из правил "
                                                "с протоколом «SNMP» в «Пароли»; узел без такого правила "
                                                "не опрашивается."),
                                 snmp_tab);
    snmp_note->setWordWrap(true);
    snmp_form->addRow(snmp_note);
    // Sets the enabled state of the v3 combos from the stored version before the user changes
    // anything.
    _update_snmp_fields();
    connect(combo_snmp_version, &QComboBox::currentIndexChanged, this,
            guarded([this](int) { _update_snmp_fields(); }));
    tabs->addTab(snmp_tab, QStringLiteral("SNMP"));

    buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // OK goes through the overridden accept(), which saves before closing. Cancel only rejects, so
    // nothing is written.
    connect(buttons, &QDialogButtonBox::accepted, this, guarded(this, &AppSettingsDialog::accept));
    connect(buttons, &QDialogButtonBox::rejected, this, guarded([this] { reject(); }));
    layout->addWidget(buttons);
}

// Writes every widget back under the key the constructor read it from. For the terminal, RDP and
// VNC clients the visible text is stored, not the index, so the next make_choice can match it.
void AppSettingsDialog::accept()
{
    settings->setValue(QStringLiteral("autosave_interval"), spin_autosave->value());
    settings->setValue(QStringLiteral("node_scale"), spin_scale->value());
    // Stores the item's key ("auto", "icmp" or "ping"), not the label shown in the combo.
    settings->setValue(QStringLiteral("ping_method"), combo_ping_method->currentData().toString());
    settings->setValue(QStringLiteral("ping_threads"), spin_ping_threads->value());
    settings->setValue(QStringLiteral("ping_per_tick"), spin_per_tick->value());
    settings->setValue(QStringLiteral("change_alerts"), cb_alerts->isChecked());
    settings->setValue(QStringLiteral("alert_sound"), cb_alert_sound->isChecked());
    settings->setValue(QStringLiteral("terminal"), combo_term->currentText());
    settings->setValue(QStringLiteral("rdp_client"), combo_rdp->currentText());
    settings->setValue(QStringLiteral("vnc_client"), combo_vnc->currentText());
    // Starts from a default struct and sets every field from a widget, so all the SNMP values are
    // replaced together.
    SnmpSettings snmp;
    snmp.version = combo_snmp_version->currentText();
    snmp.auth = combo_snmp_auth->currentText();
    snmp.priv = combo_snmp_priv->currentText();
    snmp.timeout_s = spin_snmp_timeout->value();
    snmp.retries = spin_snmp_retries->value();
    snmp.traffic_interval_s = spin_traffic_interval->value();
    write_snmp_settings(*settings, snmp);
    // Flushes to storage before QDialog::accept emits accepted, so anything reacting to that
    // signal reads the new values.
    settings->sync();
    QDialog::accept();
}

void AppSettingsDialog::_describe_ping_method()
{
    // With no describer the label keeps its empty text.
    if (describe_ping_method_)
        label_ping_method->setText(describe_ping_method_(combo_ping_method->currentData().toString()));
}

// The algorithms matter only to SNMPv3.
void AppSettingsDialog::_update_snmp_fields()
{
    // Compares against the literal "v3". Any other version, such as "v2c", disables both algorithm
    // combos, though their current text is still saved on OK.
    const bool v3 = combo_snmp_version->currentText() == QLatin1String("v3");
    combo_snmp_auth->setEnabled(v3);
    combo_snmp_priv->setEnabled(v3);
}
