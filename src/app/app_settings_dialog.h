#pragma once

#include <QDialog>
#include <QSettings>
#include <functional>
#include <memory>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QSpinBox;
class QTabWidget;

// What a ping_method choice ("auto", "icmp", "ping") comes to on this
// machine, in one line. The monitor knows; the window hands its answer in.
using PingMethodDescriber = std::function<QString(const QString& setting)>;

// "Настройки приложения": the scope AppConfig, edited in four tabs. The
// caller applies the values after an accept (apply_global_settings).
class AppSettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit AppSettingsDialog(PingMethodDescriber describe_ping_method = {}, QWidget* parent = nullptr);

    void accept() override;

    std::unique_ptr<QSettings> settings;  // scope AppConfig
    QTabWidget* tabs;
    QSpinBox* spin_autosave;
    QSpinBox* spin_scale;
    QComboBox* combo_ping_method;  // item data: "auto", "icmp", "ping"
    QLabel* label_ping_method;     // which method that choice comes to here
    QSpinBox* spin_ping_threads;
    QSpinBox* spin_per_tick;
    QCheckBox* cb_alerts;
    QCheckBox* cb_alert_sound;
    QComboBox* combo_term;
    QComboBox* combo_rdp;
    QComboBox* combo_vnc;
    // Tab "SNMP" (keys of SnmpSettings)
    QComboBox* combo_snmp_version;
    QComboBox* combo_snmp_auth;
    QComboBox* combo_snmp_priv;
    QSpinBox* spin_snmp_timeout;
    QSpinBox* spin_snmp_retries;
    QSpinBox* spin_traffic_interval;
    QDialogButtonBox* buttons;

private:
    void _describe_ping_method();
    void _update_snmp_fields();

    PingMethodDescriber describe_ping_method_;
};
