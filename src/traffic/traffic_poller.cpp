/*
 * Polls interface octet counters over SNMP for a set of watched device interfaces and turns
 * successive readings into rates. set_interfaces builds one Device per address with its sorted
 * interfaces. schedule arms a single-shot timer for the earliest due device, and tick sends a GET
 * for each device that is due. answered matches each reply by request id back to its device and
 * updates every interface's load. A request in flight is tracked both in requests_ and in its
 * Device's request field, and stop, removal and replies clear both before listeners hear of
 * changes through loads_changed and rate_measured.
 */
#include "traffic/traffic_poller.h"

#include "snmp/snmp_poller.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSet>
#include <QTimer>
#include <algorithm>

namespace {

const SnmpOid kSysUpTime = SnmpOid::of("1.3.6.1.2.1.1.3.0");
const SnmpOid kIfHCInOctets = SnmpOid::of("1.3.6.1.2.1.31.1.1.1.6");
const SnmpOid kIfHCOutOctets = SnmpOid::of("1.3.6.1.2.1.31.1.1.1.10");
const SnmpOid kIfHighSpeed = SnmpOid::of("1.3.6.1.2.1.31.1.1.1.15");
const SnmpOid kIfOperStatus = SnmpOid::of("1.3.6.1.2.1.2.2.1.8");
const SnmpOid kIfInOctets = SnmpOid::of("1.3.6.1.2.1.2.2.1.10");
const SnmpOid kIfOutOctets = SnmpOid::of("1.3.6.1.2.1.2.2.1.16");
const SnmpOid kIfSpeed = SnmpOid::of("1.3.6.1.2.1.2.2.1.5");

// Each interface takes this many OIDs and reply rows after the single leading uptime row, in the
// order in, out, speed, status.
constexpr int kRowsPerInterface = 4;
// Devices due within this of each other are asked in one pass over the
// map: a thousand devices spread over ten seconds would otherwise wake the
// poller a hundred times a second, each time going through all of them.
constexpr qint64 kBatchMs = 100;

// Spreads devices over the interval by their address, so the same map asks
// in the same order every time and a thousand devices never ask at once.
qint64 spread_offset(const QString& ip, int interval_ms)
{
    // The hash of the address modulo the interval gives a fixed offset in [0, interval); max(1, …)
    // keeps the modulus from being zero.
    return qint64(qHash(ip, 0x5eed) % quint64(std::max(1, interval_ms)));
}

const QElapsedTimer& steady_clock()
{
    // Started on first use and shared by every poller, so all due times sit on one monotonic clock
    // that wall-clock changes do not move.
    static const QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer;
}

bool is_type(const SnmpVarbind& v, std::initializer_list<SnmpType> types)
{
    return std::find(types.begin(), types.end(), v.type) != types.end();
}

}  // namespace

TrafficPoller::TrafficPoller(SnmpPoller* snmp, TargetFor target_for, QObject* parent)
    : QObject(parent), snmp_(snmp), target_for_(std::move(target_for)), timer_(new QTimer(this))
{
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, &TrafficPoller::tick);
    connect(snmp_, &SnmpPoller::finished, this, &TrafficPoller::answered);
}

TrafficPoller::~TrafficPoller() = default;

qint64 TrafficPoller::monotonic_ms() const { return steady_clock().elapsed(); }

void TrafficPoller::set_interfaces(const QList<InterfaceEnd>& ends)
{
    QHash<QString, QSet<int>> wanted;
    for (const InterfaceEnd& e : ends)
        wanted[e.ip].insert(e.if_index);
    for (auto it = devices_.begin(); it != devices_.end();) {
        // A device no longer wanted has its pending request cancelled and unmapped, so a late
        // reply finds nothing and is dropped.
        if (!wanted.contains(it.key())) {
            if (it->request) {
                snmp_->cancel(it->request);
                requests_.remove(it->request);
            }
            it = devices_.erase(it);
        } else {
            ++it;
        }
    }
    const qint64 now = monotonic_ms();
    for (auto w = wanted.cbegin(); w != wanted.cend(); ++w) {
        Device& device = devices_[w.key()];
        // operator[] default-constructs a missing device, so an empty ip marks one just created;
        // it gets its address and a first due time spread over the interval.
        if (device.ip.isEmpty()) {
            device.ip = w.key();
            device.due_ms = now + spread_offset(device.ip, interval_ms_);
        }
        QList<Interface> kept;
        for (int index : *w) {
            auto old = std::find_if(device.interfaces.begin(), device.interfaces.end(),
                                    [index](const Interface& i) { return i.if_index == index; });
            // An interface still watched keeps its counter width, last reading and load; a new one
            // starts wide with no reading.
            kept.append(old != device.interfaces.end() ? *old : Interface{index, false, std::nullopt, {}});
        }
        // Sorted by index, so the OIDs of a request follow the same order in which answered walks
        // the rows.
        std::sort(kept.begin(), kept.end(), [](const Interface& a, const Interface& b) { return a.if_index < b.if_index; });
        device.interfaces = std::move(kept);
    }
    schedule();
}

void TrafficPoller::set_interval_ms(int ms)
{
    // Floored at one second. Due times only move earlier: shortening from 10 s to 2 s pulls a
    // device due in 8 s to within 2 s, while lengthening leaves current due times alone.
    interval_ms_ = std::max(1000, ms);
    const qint64 now = monotonic_ms();
    for (Device& d : devices_)
        d.due_ms = std::min(d.due_ms, now + spread_offset(d.ip, interval_ms_));
    schedule();
}

void TrafficPoller::forget_targets()
{
    for (Device& d : devices_)
        d.target_known = false;
}

void TrafficPoller::start()
{
    running_ = true;
    schedule();
}

void TrafficPoller::stop()
{
    running_ = false;
    timer_->stop();
    for (Device& d : devices_) {
        if (d.request) {
            snmp_->cancel(d.request);
            requests_.remove(d.request);
            d.request = 0;
        }
    }
}

bool TrafficPoller::running() const { return running_; }

std::optional<InterfaceLoad> TrafficPoller::load(const InterfaceEnd& end) const
{
    const auto device = devices_.constFind(end.ip);
    if (device == devices_.cend())
        return std::nullopt;
    for (const Interface& i : device->interfaces)
        if (i.if_index == end.if_index)
            return i.load;
    return std::nullopt;
}

void TrafficPoller::schedule()
{
    if (!running_ || devices_.isEmpty()) {
        timer_->stop();
        return;
    }
    qint64 next = std::numeric_limits<qint64>::max();
    for (const Device& d : devices_)
        next = std::min(next, d.due_ms);
    // The wait is clamped to [kBatchMs, interval]: a device overdue or due in 30 ms still waits
    // 100 ms, so nearby due devices gather into one tick.
    timer_->start(int(std::clamp<qint64>(next - monotonic_ms(), kBatchMs, interval_ms_)));
}

void TrafficPoller::tick()
{
    const qint64 now = monotonic_ms();
    for (Device& d : devices_) {
        // Devices due up to half a batch after now are sent in this tick; later ones wait for the
        // next.
        if (d.due_ms > now + kBatchMs / 2)
            continue;
        // A steady period: the next round is one interval after this one
        // was due, not after it was sent; a device far behind (the machine
        // slept) starts afresh instead of catching up in a burst.
        d.due_ms += interval_ms_;
        // With a 10 s interval: due at 5000 and ticked at 5020 gives 15000; ticked at 60000 after
        // a sleep, 15000 is already past, so it becomes 70000.
        if (d.due_ms <= now)
            d.due_ms = now + interval_ms_;
        if (d.request)
            continue;  // still awaited: this round is skipped
        send(d);
    }
    schedule();
}

void TrafficPoller::send(Device& device)
{
    // Rules and the vault change while the map is watched: a device without
    // a target is looked up again a minute later, one with a target every
    // ten minutes.
    const qint64 now = monotonic_ms();
    // Looked up when never known or cleared by forget_targets, or when older than ten minutes with
    // a target or one minute without.
    if (!device.target_known || now - device.target_at_ms >= (device.target ? 600000 : 60000)) {
        device.target = target_for_(device.ip);
        device.target_known = true;
        device.target_at_ms = now;
    }
    if (!device.target) {
        // Nothing is sent; every interface is marked silent with the error so the map can show
        // why.
        fail(device, QStringLiteral("нет правила SNMP для этого узла"));
        return;
    }
    QList<SnmpOid> oids;
    // One uptime OID plus four per interface: three interfaces make 13 OIDs.
    oids.reserve(1 + kRowsPerInterface * device.interfaces.size());
    oids.append(kSysUpTime);
    for (const Interface& i : device.interfaces) {
        const auto index = std::uint32_t(i.if_index);
        const bool narrow = i.narrow;
        // Interfaces flagged narrow ask for the 32-bit counters and the plain speed, the others
        // for the 64-bit counters and the high speed.
        oids.append((narrow ? kIfInOctets : kIfHCInOctets).child(index));
        oids.append((narrow ? kIfOutOctets : kIfHCOutOctets).child(index));
        oids.append((narrow ? kIfSpeed : kIfHighSpeed).child(index));
        oids.append(kIfOperStatus.child(index));
    }
    device.request = snmp_->get(*device.target, oids);
    // The id lets answered find the device and discard replies to requests since cancelled.
    requests_.insert(device.request, device.ip);
}

void TrafficPoller::fail(Device& device, const QString& error)
{
    QList<InterfaceEnd> changed;
    for (Interface& i : device.interfaces) {
        // Each interface loses its rate and carries the error, but keeps its last reading, so the
        // next good answer is compared with that reading.
        i.load.rate.reset();
        i.load.agent_silent = true;
        i.load.error = error;
        changed.append({device.ip, i.if_index});
    }
    Q_EMIT loads_changed(changed);
}

void TrafficPoller::answered(quint64 request, const SnmpResult& result)
{
    // take removes the mapping; an id not in the map yields a null string and the reply is
    // ignored.
    const QString ip = requests_.take(request);
    if (ip.isNull())
        return;
    auto found = devices_.find(ip);
    // Also ignores a reply whose device is gone or now awaits a different request.
    if (found == devices_.end() || found->request != request)
        return;
    Device& device = *found;
    device.request = 0;
    if (!result.error.ok()) {
        fail(device, result.error.text);
        return;
    }
    const QList<SnmpVarbind>& rows = result.rows;
    // The reply must have exactly the rows asked for and a TimeTicks first row; otherwise the
    // whole device fails.
    if (rows.size() != 1 + kRowsPerInterface * device.interfaces.size() || rows[0].type != SnmpType::TimeTicks) {
        fail(device, QStringLiteral("агент прислал не те значения, что были запрошены"));
        return;
    }
    const auto uptime = std::uint32_t(rows[0].integer);
    const qint64 wall = QDateTime::currentMSecsSinceEpoch();
    QList<InterfaceEnd> changed;
    for (qsizetype k = 0; k < device.interfaces.size(); ++k) {
        Interface& i = device.interfaces[k];
        // Rows for interface k start at 1 + 4k: for k = 2 they are rows 9 to 12.
        const SnmpVarbind& in = rows[1 + k * kRowsPerInterface];
        const SnmpVarbind& out = rows[2 + k * kRowsPerInterface];
        const SnmpVarbind& speed = rows[3 + k * kRowsPerInterface];
        const SnmpVarbind& oper = rows[4 + k * kRowsPerInterface];
        const bool was_narrow = i.narrow;
        i.load.agent_silent = false;
        i.load.answered = true;
        i.load.error.clear();
        changed.append({device.ip, i.if_index});
        const bool wide_counters = is_type(in, {SnmpType::Counter64}) && is_type(out, {SnmpType::Counter64});
        const bool narrow_counters = is_type(in, {SnmpType::Counter32}) && is_type(out, {SnmpType::Counter32});
        // An exception on the in counter of a wide interface switches it to 32-bit counters and
        // drops the old reading so no rate mixes widths; the first narrow reading then only gives
        // TooSoon, and a rate comes a round later.
        if (!was_narrow && in.isException()) {
            // No 64-bit counters here: the 32-bit ones from the next round.
            i.narrow = true;
            i.last.reset();
            i.load.rate.reset();
            i.load.why = NoRate::TooSoon;
            continue;
        }
        // Counters must have the width asked for, speed must be Gauge32 and status Integer;
        // otherwise the rate is cleared while the last reading stays, and an exception row is
        // reported as a missing interface.
        if ((was_narrow && !narrow_counters) || (!was_narrow && !wide_counters) ||
            !is_type(speed, {SnmpType::Gauge32}) || !is_type(oper, {SnmpType::Integer})) {
            i.load.rate.reset();
            i.load.error = in.isException() ? QStringLiteral("у агента нет интерфейса %1").arg(i.if_index)
                                            : QStringLiteral("агент прислал значения неверного типа");
            continue;
        }
        CounterReading now;
        now.uptime_ticks = uptime;
        now.in_octets = *in.unsignedValue();
        now.out_octets = *out.unsignedValue();
        now.wide = !was_narrow;
        // The wide speed row is scaled by a million, so 10000 becomes 10 000 000 000 bps; the
        // narrow row is used as it is.
        now.speed_bps = was_narrow ? *speed.unsignedValue() : *speed.unsignedValue() * 1000000ull;
        now.oper_up = oper.integer == 1;
        i.load.oper_up = now.oper_up;
        i.load.speed_bps = now.speed_bps;
        // A rate needs an earlier reading; the first valid answer only stores one and reports
        // TooSoon.
        if (i.last) {
            const RateResult r = compute_rate(*i.last, now);
            i.load.rate = r.rate;
            i.load.why = r.why;
            // Only a measured rate is emitted, stamped with the wall-clock time of the reply.
            if (r.rate)
                Q_EMIT rate_measured({device.ip, i.if_index}, wall, *r.rate);
        } else {
            i.load.rate.reset();
            i.load.why = NoRate::TooSoon;
        }
        // Reached only with rows of the right types, so a bad reply never replaces the stored
        // reading.
        i.last = now;
    }
    // One signal covers all the device's interfaces, including those that only got an error this
    // round.
    Q_EMIT loads_changed(changed);
}
