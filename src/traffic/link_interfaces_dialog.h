#pragma once

#include "snmp/snmp_types.h"

#include <QDialog>
#include <optional>

class QComboBox;
class QLabel;
class SnmpPoller;

// "Интерфейсы…" of a link: the interface at each end, chosen from the end
// node's interface table read over SNMP when the dialog opens. An end
// without an SNMP rule, or whose agent does not answer, says so and keeps
// its choice ("не задан" clears it).
class LinkInterfacesDialog : public QDialog {
    Q_OBJECT
public:
    struct End {
        QString name;                       // the node's
        std::optional<SnmpTarget> target;   // none: no SNMP rule
        int if_index = 0;                   // the current choice, 0: none
    };

    LinkInterfacesDialog(const End& a, const End& b, QWidget* parent = nullptr);

    // The chosen ifIndex of each end, 0 for none.
    int if_index_a() const;
    int if_index_b() const;
    // The chosen interface's name as its agent gives it (empty if unknown).
    QString port_name_a() const;
    QString port_name_b() const;

    QComboBox* combo_a;
    QComboBox* combo_b;
    QLabel* status_a;
    QLabel* status_b;

Q_SIGNALS:
    // Both ends have their answer (or error) shown.
    void filled();

private:
    void fill(QComboBox* combo, QLabel* status, const SnmpResult& result);

    SnmpPoller* poller_;
    End a_, b_;
    quint64 request_a_ = 0;
    quint64 request_b_ = 0;
    int pending_ = 0;
};
