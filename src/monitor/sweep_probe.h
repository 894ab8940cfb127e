#pragma once

#include <QObject>
#include <QRunnable>
#include <QString>
#include <atomic>
#include <memory>

// Signal carrier of one sweep probe; it lives on the sweeping (GUI) thread.
class SweepProbeSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    // `name` is the reverse-lookup name, "" when there is none or none was asked.
    void probed(int index, bool answered, const QString& name);
};

// One address of a network sweep: one echo with the system ping, then, when
// it answered and names are wanted, the reverse lookup. A cancelled sweep
// makes a queued probe report at once without running anything.
class SweepProbe : public QRunnable {
public:
    SweepProbe(int index, const QString& address, bool resolve_name, std::shared_ptr<std::atomic<bool>> cancelled,
               SweepProbeSignals* carrier);
    ~SweepProbe() override;

    void run() override;

    const int index;
    const QString address;
    const bool resolve_name;

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
    SweepProbeSignals* carrier_;
    std::atomic<bool> handed_over_{false};
};

// The host name of an IPv4 address by reverse lookup; "" when it has none.
QString reverse_lookup(const QString& address);
