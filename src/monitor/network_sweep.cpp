/*
 * Works out the address list of an IPv4 network and pings each address once, with one SweepProbe
 * per address on the sweep's own thread pool. Each probe reports through a new SweepProbeSignals
 * carrier over a queued connection. on_probed therefore runs on the sweep's thread, stores the
 * answer by index and emits progress, then finished once every started probe has reported. A
 * shared atomic flag, set by cancel or the destructor, makes probes still queued report without
 * pinging.
 */
#include "monitor/network_sweep.h"

#include "monitor/sweep_probe.h"

#include <QHostAddress>
#include <QThreadPool>
#include <algorithm>

std::optional<QStringList> sweep_addresses(const QString& network)
{
    const QString text = network.trimmed();
    QHostAddress base;
    int prefix = 32;
    if (text.contains(QLatin1Char('/'))) {
        const auto [address, length] = QHostAddress::parseSubnet(text);
        if (address.protocol() != QAbstractSocket::IPv4Protocol)
            return std::nullopt;
        base = address;
        prefix = length;
    } else {
        base = QHostAddress(text);
        if (base.protocol() != QAbstractSocket::IPv4Protocol)
            return std::nullopt;
    }
    if (prefix < 16 || prefix > 32)
        return std::nullopt;
    const quint32 mask = prefix == 0 ? 0 : ~quint32(0) << (32 - prefix);
    const quint32 first = base.toIPv4Address() & mask;
    const quint32 last = first | ~mask;
    quint32 from = first;
    quint32 to = last;
    if (prefix <= 30) {
        ++from;
        --to;
    }
    QStringList out;
    out.reserve(qsizetype(to - from + 1));
    for (quint64 a = from; a <= to; ++a)
        out << QHostAddress(quint32(a)).toString();
    return out;
}

NetworkSweep::NetworkSweep(QObject* parent) : QObject(parent), pool(new QThreadPool(this)) {}

NetworkSweep::~NetworkSweep()
{
    if (cancelled_)
        cancelled_->store(true);
    pool->clear();
    // Running probes report to carriers that live on this thread; they must
    // finish before the sweep is gone.
    pool->waitForDone();
}

void NetworkSweep::start(const QStringList& addresses, int concurrency, bool resolve_names)
{
    // A second start while a sweep runs is ignored; the running sweep keeps its list and results.
    if (running_)
        return;
    addresses_ = addresses;
    answers_ = QList<std::optional<QString>>(addresses.size());
    // Each run gets a new flag, so probes from an earlier run keep the flag they were given.
    cancelled_ = std::make_shared<std::atomic<bool>>(false);
    started_ = 0;
    done_ = 0;
    running_ = true;
    pool->setMaxThreadCount(std::max(1, concurrency));
    // An empty list ends at once: finished() is emitted before start returns.
    if (addresses_.isEmpty()) {
        running_ = false;
        Q_EMIT finished();
        return;
    }
    for (int i = 0; i < addresses_.size(); ++i) {
        auto* carrier = new SweepProbeSignals;
        // The carrier emits on a pool thread. The queued connection delivers probed to on_probed
        // on this object's thread.
        connect(carrier, &SweepProbeSignals::probed, this, &NetworkSweep::on_probed, Qt::QueuedConnection);
        pool->start(new SweepProbe(i, addresses_.at(i), resolve_names, cancelled_, carrier));
        ++started_;
    }
}

void NetworkSweep::cancel()
{
    if (!running_ || !cancelled_)
        return;
    // Probes still queued then report at once without pinging, so the sweep
    // ends as soon as the running ones are through.
    cancelled_->store(true);
}

void NetworkSweep::on_probed(int index, bool answered, const QString& name)
{
    // Reports after the sweep ended, or with an index outside the list, are dropped.
    if (!running_ || index < 0 || index >= answers_.size())
        return;
    if (answered)
        answers_[index] = name;
    ++done_;
    Q_EMIT progress(done_, total());
    // finished() comes only when every probe started has reported, cancelled ones included.
    if (done_ == started_) {
        running_ = false;
        Q_EMIT finished();
    }
}

QList<DiscoveredHost> NetworkSweep::hosts() const
{
    QList<DiscoveredHost> out;
    for (int i = 0; i < answers_.size(); ++i)
        if (answers_.at(i))
            out.append(DiscoveredHost{addresses_.at(i), *answers_.at(i)});
    return out;
}
