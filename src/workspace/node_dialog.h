#pragma once

#include "map/computer_node.h"

#include <QDialog>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <memory>

class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLineEdit;
class QSpinBox;

// Node properties dialog, for a new node and for editing one. Opened with the
// name "Новый узел" it offers the values remembered in `NodeSettings` instead
// of the arguments; every accept remembers the monitoring values again.
class NodeDialog : public QDialog {
    Q_OBJECT
public:
    explicit NodeDialog(const QString& name = QString(), const QString& ip = QString(),
                        const QString& model = QStringLiteral("PC"), bool track = false, int interval = 10,
                        int retries = 3, const QString& group = QString(),
                        const QStringList& all_groups = QStringList(), QWidget* parent = nullptr);

    void accept() override;

    // name and ip as typed, group trimmed, then model, track, interval, retries.
    NodeData get_data() const;

    static const QStringList& models();

    std::unique_ptr<QSettings> settings;  // scope NodeSettings
    QLineEdit* name_edit;
    QLineEdit* ip_edit;
    QComboBox* group_combo;
    QComboBox* model_combo;
    QCheckBox* track_check;
    QSpinBox* interval_spin;
    QSpinBox* retries_spin;
    QDialogButtonBox* buttons;
};
