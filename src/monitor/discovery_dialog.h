#pragma once

#include "monitor/network_sweep.h"

#include <QDialog>
#include <QSet>
#include <QStringList>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QProgressDialog;
class QPushButton;
class QSpinBox;

// "Поиск узлов": asks for an IPv4 network, sweeps it with a progress dialog
// that can be cancelled, and lists the hosts that answered with check boxes.
// Hosts already on the map are marked and left unchecked. Accepted by
// "Добавить" with the checked hosts.
class DiscoveryDialog : public QDialog {
    Q_OBJECT
public:
    // `present` holds the addresses (or host names) of the nodes on the map.
    explicit DiscoveryDialog(const QStringList& present, QWidget* parent = nullptr);

    void start_sweep();
    QList<DiscoveredHost> chosen_hosts() const;

    // Whether a found host is one of the map's nodes.
    bool is_present(const DiscoveredHost& host) const;

    QLineEdit* edit_network;
    QSpinBox* spin_concurrency;
    QCheckBox* cb_names;
    QPushButton* btn_start;
    QLabel* label_result;
    QListWidget* list_hosts;
    QPushButton* btn_add;
    QProgressDialog* progress = nullptr;
    NetworkSweep* sweep;

Q_SIGNALS:
    void sweep_done();

private:
    void on_finished();

    QSet<QString> present_;  // canonical addresses and lower-case names
    QList<DiscoveredHost> found_;
};
