#pragma once

#include "snmp/snmp_types.h"
#include "traffic/counter_rate.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class QTimer;
class SnmpPoller;

// One end of a link as the poller reads it: an interface of a device.
struct InterfaceEnd {
    QString ip;
    int if_index = 0;
    bool operator==(const InterfaceEnd&) const = default;
};
inline size_t qHash(const InterfaceEnd& e, size_t seed = 0) { return qHashMulti(seed, e.ip, e.if_index); }

// What is known of an interface's load now.
struct InterfaceLoad {
    std::optional<CounterRate> rate;  // the last interval's, if it gave one
    NoRate why = NoRate::None;        // why the last interval gave none
    bool oper_up = true;
    std::uint64_t speed_bps = 0;
    bool answered = false;            // the agent has answered at least once
    bool agent_silent = false;        // the last request had no answer
    QString error;                    // the last request's error, for the tooltip
};

// Reads the counters of every interface at a link's end, every interval:
// one GET per device per round (sysUpTime and, for each of its interfaces,
// the 64-bit octet counters, ifHighSpeed and ifOperStatus; the 32-bit
// counters and ifSpeed where an agent has no 64-bit ones), spread over the
// interval so a thousand devices never ask at once. Each device keeps its
// own steady period; a device whose answer is still awaited skips a round
// rather than piling requests up. Rates are the agent's own: the octets
// between two answers over the sysUpTime between them.
class TrafficPoller : public QObject {
    Q_OBJECT
public:
    // The SNMP target of a device, or none (no SNMP rule: never queried).
    using TargetFor = std::function<std::optional<SnmpTarget>(const QString& ip)>;

    TrafficPoller(SnmpPoller* snmp, TargetFor target_for, QObject* parent = nullptr);
    ~TrafficPoller() override;

    // The interfaces to watch; those that stay keep their readings.
    void set_interfaces(const QList<InterfaceEnd>& ends);
    void set_interval_ms(int ms);
    int interval_ms() const { return interval_ms_; }
    // Credentials changed: targets are looked up again at each device's
    // next round.
    void forget_targets();

    void start();
    void stop();
    bool running() const;

    // Nothing when the interface is not watched.
    std::optional<InterfaceLoad> load(const InterfaceEnd& end) const;

Q_SIGNALS:
    // A device answered (or failed to): the loads of these ends changed.
    void loads_changed(const QList<InterfaceEnd>& ends);
    // A rate measured over an interval ending now (milliseconds since the epoch).
    void rate_measured(const InterfaceEnd& end, qint64 at_ms, const CounterRate& rate);

private:
    struct Interface {
        int if_index = 0;
        bool narrow = false;  // the agent has no 64-bit counters for it
        std::optional<CounterReading> last;
        InterfaceLoad load;
    };
    struct Device {
        QString ip;
        QList<Interface> interfaces;
        qint64 due_ms = 0;       // next request, on the poller's monotonic clock
        quint64 request = 0;     // the request awaited, 0 when none
        std::optional<SnmpTarget> target;
        bool target_known = false;
        qint64 target_at_ms = 0;  // when it was looked up
    };

    void tick();
    void send(Device& device);
    void answered(quint64 request, const SnmpResult& result);
    void fail(Device& device, const QString& error);
    qint64 monotonic_ms() const;
    void schedule();

    SnmpPoller* snmp_;
    TargetFor target_for_;
    QHash<QString, Device> devices_;
    QHash<quint64, QString> requests_;  // request id → device ip
    QTimer* timer_;
    int interval_ms_ = 10000;
    bool running_ = false;
};
