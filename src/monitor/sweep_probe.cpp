/*
 * Probes one sweep address on a pool thread, with a ping and an optional reverse lookup, and
 * reports the result through a carrier QObject's signal.
 */
#include "monitor/sweep_probe.h"

#include "monitor/ping_command.h"

#include <QHostAddress>
#include <QHostInfo>

QString reverse_lookup(const QString& address)
{
    const QHostInfo info = QHostInfo::fromName(address);
    const QString name = info.hostName();
    // A failed lookup, an empty name, or the address echoed back all give "".
    if (info.error() != QHostInfo::NoError || name.isEmpty() || name == address)
        return QString();
    // A name that is only the address again in another spelling says nothing.
    if (!QHostAddress(name).isNull())
        return QString();
    return name;
}

SweepProbe::SweepProbe(int index_, const QString& address_, bool resolve_name_,
                       std::shared_ptr<std::atomic<bool>> cancelled, SweepProbeSignals* carrier)
    : index(index_), address(address_), resolve_name(resolve_name_), cancelled_(std::move(cancelled)),
      carrier_(carrier)
{
    // This release store pairs with the acquire load in run(), so the fields set here on the
    // creating thread are visible on the pool thread.
    handed_over_.store(true, std::memory_order_release);
}

SweepProbe::~SweepProbe()
{
    // The carrier is deleted by its own thread's event loop, not on the pool thread that may
    // destroy this runnable.
    carrier_->deleteLater();
}

void SweepProbe::run()
{
    handed_over_.load(std::memory_order_acquire);
    bool answered = false;
    QString name;
    try {
        if (!cancelled_->load()) {
            answered = run_ping(build_ping_command(current_system_name(), address));
            if (answered && resolve_name && !cancelled_->load())
                name = reverse_lookup(address);
        }
    } catch (...) {
        // The sweep must hear back from every address it started.
    }
    // Sent after the try block, so an exception still reports the probe, as not answered.
    Q_EMIT carrier_->probed(index, answered, name);
}
