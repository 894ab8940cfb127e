#pragma once

#include <QDialog>
#include <QSettings>
#include <memory>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QSpinBox;
class QTabWidget;

// "Настройки приложения": the scope AppConfig, edited in three tabs. The
// caller applies the values after an accept (apply_global_settings).
class AppSettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit AppSettingsDialog(QWidget* parent = nullptr);

    void accept() override;

    std::unique_ptr<QSettings> settings;  // scope AppConfig
    QTabWidget* tabs;
    QSpinBox* spin_autosave;
    QSpinBox* spin_scale;
    QSpinBox* spin_ping_threads;
    QSpinBox* spin_per_tick;
    QCheckBox* cb_alerts;
    QComboBox* combo_term;
    QComboBox* combo_rdp;
    QComboBox* combo_vnc;
    QDialogButtonBox* buttons;
};
