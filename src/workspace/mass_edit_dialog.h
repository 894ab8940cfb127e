#pragma once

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

// What the bulk edit dialog hands back, in the documented order.
struct MassEditData {
    bool track = true;
    int interval = 10;
    int retries = 3;
    bool change_group = false;
    QString group;  // trimmed
};

// Bulk edit of the monitoring settings and, on request, the group of several
// nodes. The monitoring values are remembered in the scope `MassEdit`.
class MassEditDialog : public QDialog {
    Q_OBJECT
public:
    explicit MassEditDialog(const QStringList& all_groups, QWidget* parent = nullptr);

    void accept() override;
    MassEditData get_data() const;

    std::unique_ptr<QSettings> settings;  // scope MassEdit
    QLineEdit* name_edit;  // disabled, empty: names are not edited in bulk
    QLineEdit* ip_edit;    // disabled, empty
    QCheckBox* group_check;
    QComboBox* group_combo;
    QCheckBox* track_check;
    QSpinBox* interval_spin;
    QSpinBox* retries_spin;
    QDialogButtonBox* buttons;
};
