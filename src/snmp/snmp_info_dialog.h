#pragma once

#include "snmp/snmp_device_facts.h"
#include "snmp/snmp_types.h"

#include <QDialog>
#include <QHash>

class QLabel;
class QTableWidget;
class QTimer;
class SnmpPoller;

// "Сведения SNMP…" of one node: the system group and the interfaces with
// their rates. Opens at once and fills in as the answers come; then reads
// the octet counters again every `rate_interval_ms` while it is open, each
// reading giving the rates since the one before.
class SnmpInfoDialog : public QDialog {
    Q_OBJECT
public:
    enum Column {
        ColIndex,
        ColName,
        ColAlias,
        ColAdmin,
        ColOper,
        ColSpeed,
        ColMac,
        ColIn,
        ColOut,
        ColErrors,
        ColumnCount
    };

    // `target` holds the node's address and credential; nothing is asked
    // before the dialog exists, so it shows at once.
    explicit SnmpInfoDialog(const SnmpTarget& target, QWidget* parent = nullptr);

    // Time between two counter readings; may be changed before the first
    // interface answer.
    int rate_interval_ms = 5000;

    QLabel* status_label;
    QLabel* name_value;
    QLabel* description_value;
    QLabel* object_id_value;
    QLabel* uptime_value;
    QLabel* contact_value;
    QLabel* location_value;
    QTableWidget* interfaces;

    // What is known so far (for the window's own checks and for callers).
    bool system_known() const { return system_known_; }
    bool interfaces_known() const { return interfaces_known_; }
    bool rates_known() const { return rates_known_; }
    QString error_text() const { return error_text_; }

Q_SIGNALS:
    // After every answer has been shown.
    void updated();

private:
    void _on_finished(quint64 id, const SnmpResult& result);
    void _show_system(const SnmpSystemFacts& facts);
    void _show_interfaces(const QList<SnmpInterfaceFacts>& list);
    void _show_rates(const QList<SnmpInterfaceFacts>& reading);
    void _show_error(const SnmpError& error);
    void _read_counters();
    int _row_of(std::uint32_t if_index) const;

    SnmpTarget target_;
    SnmpPoller* poller_;
    QTimer* timer_;
    quint64 system_request_ = 0;
    quint64 interface_request_ = 0;
    quint64 counter_request_ = 0;
    QHash<std::uint32_t, SnmpInterfaceFacts> previous_;  // the last counter reading
    bool system_known_ = false;
    bool interfaces_known_ = false;
    bool rates_known_ = false;
    QString error_text_;
};
