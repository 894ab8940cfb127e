#pragma once

#include "checks/service_check.h"

#include <QDialog>
#include <QList>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QToolButton;

// "Службы…": the service checks of one node (a list to add to, edit and
// remove from), or one check to add to each node of a selection.
class ServicesDialog : public QDialog {
    Q_OBJECT
public:
    // The checks of one node; `node_host` is its address, `node_interval`
    // its ping interval (the checks' default).
    ServicesDialog(const QString& node_name, const QString& node_host, int node_interval,
                   const std::vector<ServiceCheck>& checks, QWidget* parent = nullptr);
    // One new check for each of `node_count` selected nodes.
    ServicesDialog(int node_count, QWidget* parent = nullptr);

    // One node: the list as edited. A selection: the one check.
    std::vector<ServiceCheck> get_checks() const;

    // Refuses a check that cannot run as written, naming it and why.
    void accept() override;

    QListWidget* check_list = nullptr;  // one node only
    QToolButton* add_button = nullptr;  // one node only
    QList<QAction*> add_actions;        // per kind, in CheckKind order
    QPushButton* remove_button = nullptr;

    QComboBox* kind_combo;
    QLineEdit* label_edit;
    QStackedWidget* kind_pages;
    QSpinBox* tcp_port_spin;
    QLineEdit* url_edit;
    QLineEdit* status_edit;
    QLineEdit* body_text_edit;
    QCheckBox* http_skip_chain_check;
    QSpinBox* tls_port_spin;
    QLineEdit* server_name_edit;
    QSpinBox* warn_days_spin;
    QCheckBox* tls_skip_chain_check;
    QLineEdit* dns_name_edit;
    QLineEdit* expected_address_edit;
    QSpinBox* interval_spin;
    QSpinBox* timeout_spin;
    QSpinBox* failures_spin;
    QWidget* editor;
    QDialogButtonBox* buttons;

private:
    void _build_editor(int node_interval);
    void _add(CheckKind kind);
    void _remove();
    void _select(int row);
    void _edited();
    void _show(const ServiceCheck& check);
    ServiceCheck _read() const;
    QString _item_text(const ServiceCheck& check) const;

    QString host_;
    bool single_node_;
    std::vector<ServiceCheck> checks_;
    int current_ = -1;
    bool loading_ = false;
};

// A check of `kind` as "Добавить" makes it.
ServiceCheck new_service_check(CheckKind kind);
