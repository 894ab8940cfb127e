/*
 * Runs TCP, HTTP, TLS and DNS checks on their intervals and hands each result to another thread.
 * Each check is an Entry keyed by its id. Every scheduled start or deadline becomes an Event in
 * events_, and one single-shot timer sleeps until the earliest of them. Raising an entry's serial
 * makes all its older events and all signals of its older runs stale, and they are dropped when
 * met. At most max_in_flight checks run at once, and the rest queue in waiting_. Results gather in
 * outbox_, and _deliver moves them as a batch into the mutex-guarded mailbox.
 */
#include "checks/check_engine.h"

#include <QDateTime>
#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <memory>
#include <utility>

namespace {

// What is read and dropped of a body after its check was decided, so that
// its connection can be kept.
constexpr qint64 kDrainLimit = 256 * 1024;

// Checks due this close together start in one wake-up: fewer wake-ups for
// thousands of checks, and nothing a user could see.
constexpr qint64 kDueSlackMs = 50;
// After a pause, the checks held meanwhile start over this much time at most.
constexpr qint64 kResumeSpreadMs = 5000;

// Turns the common socket errors into short texts. Any other error keeps Qt's own errorString, and
// a handshake failure keeps it after a prefix.
QString socket_error_text(QAbstractSocket::SocketError error, const QString& fallback)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("соединение отвергнуто");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("имя не найдено");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("нет маршрута до узла");
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("соединение закрыто сервером");
    case QAbstractSocket::SslHandshakeFailedError:
        return QStringLiteral("TLS не установлен: %1").arg(fallback);
    default:
        return fallback;
    }
}

// What verification found, in the user's words; the dates are left to the
// caller unless `with_dates`.
QStringList tls_problems(const QList<QSslError>& errors, bool with_dates)
{
    // Chain problems go under one heading and the others follow it. For example,
    // SelfSignedCertificate plus HostNameMismatch gives two lines: "цепочка не проверена:
    // самоподписанный сертификат" and the name mismatch. Because add skips repeats,
    // UnableToGetIssuerCertificate and UnableToVerifyFirstCertificate together give the issuer
    // text once.
    QStringList chain;
    QStringList other;
    const auto add = [](QStringList& to, const QString& text) {
        if (!to.contains(text))
            to << text;
    };
    for (const QSslError& e : errors) {
        switch (e.error()) {
        // Without with_dates, validity-date errors are dropped. The TLS check judges the dates
        // itself through certificate_outcome.
        case QSslError::CertificateExpired:
            if (with_dates)
                add(other, QStringLiteral("сертификат истёк"));
            break;
        case QSslError::CertificateNotYetValid:
            if (with_dates)
                add(other, QStringLiteral("сертификат ещё не действует"));
            break;
        case QSslError::SelfSignedCertificate:
            add(chain, QStringLiteral("самоподписанный сертификат"));
            break;
        case QSslError::SelfSignedCertificateInChain:
            add(chain, QStringLiteral("самоподписанный сертификат в цепочке"));
            break;
        case QSslError::UnableToGetLocalIssuerCertificate:
        case QSslError::UnableToGetIssuerCertificate:
        case QSslError::UnableToVerifyFirstCertificate:
            add(chain, QStringLiteral("издатель сертификата неизвестен"));
            break;
        case QSslError::CertificateUntrusted:
        case QSslError::CertificateRejected:
            add(chain, QStringLiteral("сертификат не заслуживает доверия"));
            break;
        case QSslError::CertificateSignatureFailed:
            add(chain, QStringLiteral("подпись сертификата неверна"));
            break;
        case QSslError::CertificateRevoked:
            add(chain, QStringLiteral("сертификат отозван"));
            break;
        case QSslError::HostNameMismatch:
            add(other, QStringLiteral("имя в сертификате не совпадает с адресом"));
            break;
        case QSslError::InvalidPurpose:
            add(other, QStringLiteral("сертификат не предназначен для сервера"));
            break;
        // Any error not named above counts as a chain problem and keeps Qt's own text.
        default:
            add(chain, e.errorString());
            break;
        }
    }
    QStringList out;
    if (!chain.isEmpty())
        out << QStringLiteral("цепочка не проверена: %1").arg(chain.join(QStringLiteral(", ")));
    out << other;
    return out;
}

// Does the same as socket_error_text for a reply's error codes. There is no entry for a missing
// route here.
QString reply_error_text(QNetworkReply::NetworkError error, const QString& fallback)
{
    switch (error) {
    case QNetworkReply::ConnectionRefusedError:
        return QStringLiteral("соединение отвергнуто");
    case QNetworkReply::HostNotFoundError:
        return QStringLiteral("имя не найдено");
    case QNetworkReply::RemoteHostClosedError:
        return QStringLiteral("соединение закрыто сервером");
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("TLS не установлен: %1").arg(fallback);
    default:
        return fallback;
    }
}

CheckOutcome outcome(CheckOutcome::Kind kind, const QString& detail, std::optional<double> response_ms = {})
{
    CheckOutcome o;
    o.kind = kind;
    o.detail = detail;
    o.response_ms = response_ms;
    return o;
}

QString quoted(const QString& text)
{
    return QStringLiteral("«%1»").arg(text);
}

}  // namespace

// Both timers are single-shot. timer_ is re-armed by _arm for the earliest live event.
// deliver_timer_ gathers the results that finish within kDeliverMs into one delivery.
CheckEngine::CheckEngine(QObject* parent)
    : QObject(parent), timer_(new QTimer(this)), deliver_timer_(new QTimer(this))
{
    clock_.start();
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    connect(timer_, &QTimer::timeout, this, &CheckEngine::_wake);
    deliver_timer_->setSingleShot(true);
    deliver_timer_->setInterval(kDeliverMs);
    connect(deliver_timer_, &QTimer::timeout, this, &CheckEngine::_deliver);
    tls_base_ = QSslConfiguration::defaultConfiguration();
}

// The empty locked block waits until any holder of the mailbox mutex lets go. Then every entry's
// socket, reply or lookup is released, so that none of them can call into this object after it is
// gone.
CheckEngine::~CheckEngine()
{
    // See ~ServiceChecker: the other thread's last touch comes first.
    if (mailbox_) {
        const std::lock_guard lock(mailbox_->mutex);
    }
    for (auto& [id, e] : entries_)
        _release(e);
}

// Returns the fractional milliseconds since this run began, measured on the monotonic clock_.
double CheckEngine::_since_start_ms(const Entry& e) const
{
    return double(clock_.nsecsElapsed() - e.started_ns) / 1e6;
}

// Gives the entry only while it still runs the same run that a handler captured. Every _schedule
// raises the serial, and _finish and add both schedule. So a signal that comes late from a
// finished, replaced or removed run finds null and is ignored.
CheckEngine::Entry* CheckEngine::_running(quint64 id, quint32 serial)
{
    const auto it = entries_.find(id);
    if (it == entries_.end() || !it->second.running || it->second.serial != serial)
        return nullptr;
    return &it->second;
}

// Inserts new checks or replaces existing ones. A replaced entry that was running has its I/O
// released and its slot freed. Its tracker starts afresh, so earlier failures in a row are
// forgotten.
void CheckEngine::add(const std::vector<CheckTarget>& targets, bool spread)
{
    const qint64 now = _now();
    // Spacing per interval: how many new checks share it, and which of
    // them this one is.
    std::unordered_map<int, std::pair<int, int>> groups;  // interval -> (count, next)
    if (spread)
        for (const CheckTarget& t : targets)
            ++groups[t.interval_s].first;
    for (const CheckTarget& t : targets) {
        Entry& e = entries_[t.check_id];
        _release(e);
        if (e.running) {
            e.running = false;
            --in_flight_;
        }
        e.waiting = false;
        e.t = t;
        // The interval is held to at least 1 s, and the timeout to 1–3600 s.
        e.t.interval_s = std::max(1, t.interval_s);
        e.t.check.timeout = std::clamp(t.check.timeout, 1, 3600);
        e.tracker = CheckTracker{};
        e.config_error = check_config_error(t.check, t.host);
        // Only HTTP checks parse a status set. A nullopt here makes _http_headers fail on every
        // status.
        e.statuses = t.check.kind == CheckKind::Http ? StatusSet::parse(t.check.expected_status) : std::nullopt;
        qint64 at = now;
        if (spread) {
            auto& [count, next] = groups[t.interval_s];
            at = now + qint64(e.t.interval_s) * 1000 * next++ / std::max(1, count);
        }
        e.due = at;
        _schedule(e, at, false);
    }
}

// For an idle check, the new interval counts from the last start. For example, with due at 100 s
// and an old interval of 60 s, the last start was at 40 s, so a new 30 s interval gives max(now,
// 70 s). A running or waiting check keeps its due time, and _finish applies the new interval
// afterwards.
void CheckEngine::retime(quint64 check_id, int interval_s)
{
    const auto it = entries_.find(check_id);
    if (it == entries_.end())
        return;
    Entry& e = it->second;
    const qint64 old_ms = qint64(e.t.interval_s) * 1000;
    e.t.interval_s = std::max(1, interval_s);
    if (!e.running && !e.waiting) {
        // Due the new interval after the last start, or at once if that
        // has passed.
        const qint64 last_start = e.due - old_ms;
        e.due = std::max(_now(), last_start + qint64(e.t.interval_s) * 1000);
        _schedule(e, e.due, false);
    }
}

// Erasing the entry leaves its queued events and any ids in waiting_ stale, and they are skipped
// when met. The freed slots go at once to waiting checks.
void CheckEngine::remove(const std::vector<quint64>& check_ids)
{
    for (const quint64 id : check_ids) {
        const auto it = entries_.find(id);
        if (it == entries_.end())
            continue;
        _release(it->second);
        if (it->second.running)
            --in_flight_;
        entries_.erase(it);
    }
    _start_waiting();
}

// Pausing only sets the flag. Checks that fall due meanwhile are marked waiting in _wake, and no
// event stays queued for them. Resuming gathers every waiting entry, including those held by the
// in-flight limit, and spreads their starts. For example, five held checks start at offsets 0, 1,
// 2, 3 and 4 s, while a single one starts at once.
void CheckEngine::set_paused(bool paused)
{
    if (paused == paused_)
        return;
    paused_ = paused;
    if (paused_)
        return;
    std::vector<Entry*> held;
    for (auto& [id, e] : entries_)
        if (e.waiting)
            held.push_back(&e);
    // The ids in waiting_ are all rescheduled below, so keeping them would start those checks
    // twice.
    waiting_.clear();
    const qint64 now = _now();
    const qint64 spread = held.size() > 1 ? kResumeSpreadMs : 0;
    for (size_t i = 0; i < held.size(); ++i) {
        Entry& e = *held[i];
        e.waiting = false;
        e.due = now + spread * qint64(i) / qint64(held.size());
        _schedule(e, e.due, false);
    }
}

// A running or waiting check is left alone. Otherwise due becomes now, so the following interval
// is counted from this run.
void CheckEngine::check_now(quint64 check_id)
{
    const auto it = entries_.find(check_id);
    if (it == entries_.end() || it->second.running || it->second.waiting)
        return;
    it->second.due = _now();
    _schedule(it->second, it->second.due, false);
}

// Replaces the extra roots rather than adding to them. An empty list returns to the default
// configuration.
void CheckEngine::set_extra_ca(const QList<QSslCertificate>& certificates)
{
    extra_ca_ = certificates;
    tls_base_ = QSslConfiguration::defaultConfiguration();
    // Naming the roots turns off Qt's loading of the system's on demand, so
    // the system's go in by name too.
    if (!extra_ca_.isEmpty())
        tls_base_.setCaCertificates(QSslConfiguration::systemCaCertificates() + extra_ca_);
    // Connections kept from before would go on with the old roots.
    for (QNetworkAccessManager* nam : nam_)
        if (nam)
            nam->clearConnectionCache();
}

QSslConfiguration CheckEngine::_tls_config(bool verify) const
{
    QSslConfiguration conf = tls_base_;
    conf.setPeerVerifyMode(verify ? QSslSocket::VerifyPeer : QSslSocket::VerifyNone);
    return conf;
}

// Raising the serial makes every earlier event of the entry stale, a pending deadline included.
// Stale events stay in the heap until they reach the top. The timer is re-armed only for an
// earlier time, and never during _wake, because _wake arms once at its end.
void CheckEngine::_schedule(Entry& e, qint64 at, bool deadline)
{
    ++e.serial;
    events_.push(Event{at, e.t.check_id, e.serial, deadline});
    if (!waking_ && (armed_at_ < 0 || at < armed_at_))
        _arm();
}

// Drops stale events from the top first, so the timer never wakes only for a dead event. The delay
// is held between 0 and 24 h. A farther event gets a wake-up that finds nothing due and arms
// again.
void CheckEngine::_arm()
{
    while (!events_.empty()) {
        const Event& top = events_.top();
        const auto it = entries_.find(top.id);
        if (it != entries_.end() && it->second.serial == top.serial)
            break;
        events_.pop();
    }
    if (events_.empty()) {
        timer_->stop();
        armed_at_ = -1;
        return;
    }
    const qint64 at = events_.top().at;
    if (armed_at_ == at && timer_->isActive())
        return;
    armed_at_ = at;
    timer_->start(int(std::clamp<qint64>(at - _now(), 0, 24LL * 3600 * 1000)));
}

// Starts every due event in one pass. A start may run up to kDueSlackMs early, but a deadline runs
// only once it has passed. A deadline that finds its run still going fails it. If headers came,
// the detail names the HTTP status, otherwise it is the no-answer text, and the first-answer time
// is kept when there is one.
void CheckEngine::_wake()
{
    armed_at_ = -1;
    waking_ = true;
    const qint64 now = _now();
    while (!events_.empty()) {
        const Event ev = events_.top();
        const auto it = entries_.find(ev.id);
        if (it == entries_.end() || it->second.serial != ev.serial) {
            events_.pop();
            continue;
        }
        if (ev.at > now + (ev.deadline ? 0 : kDueSlackMs))
            break;
        events_.pop();
        Entry& e = it->second;
        if (ev.deadline) {
            if (e.running) {
                const QString detail =
                    e.http_status > 0
                        ? QStringLiteral("HTTP %1, ответ не получен за %2 с").arg(e.http_status).arg(e.t.check.timeout)
                        : no_answer_text(e.t.check.timeout);
                _finish(e, outcome(CheckOutcome::Kind::Failure, detail, e.first_answer_ms));
            }
            continue;
        }
        // While paused, no event is kept for the check. set_paused reschedules it when resumed.
        if (paused_) {
            e.waiting = true;
            continue;
        }
        // Over the limit, the check is queued in start order. _start_waiting takes from this queue
        // as slots free up.
        if (in_flight_ >= max_in_flight) {
            e.waiting = true;
            waiting_.push_back(ev.id);
            continue;
        }
        _start(e);
    }
    waking_ = false;
    _arm();
}

// Starts queued checks first in, first out, while there is room. It skips ids whose entry was
// removed, or was re-added and so is no longer waiting.
void CheckEngine::_start_waiting()
{
    while (!paused_ && in_flight_ < max_in_flight && !waiting_.empty()) {
        const quint64 id = waiting_.front();
        waiting_.pop_front();
        const auto it = entries_.find(id);
        if (it == entries_.end() || !it->second.waiting)
            continue;
        it->second.waiting = false;
        _start(it->second);
    }
}

// Clears everything left from the previous run. A check with a configuration error finishes at
// once as Unknown, without any I/O. The deadline is scheduled before the I/O starts, so the serial
// the handlers capture is the deadline's serial. The run's own finish then makes that deadline
// stale.
void CheckEngine::_start(Entry& e)
{
    e.running = true;
    ++in_flight_;
    e.started_ns = clock_.nsecsElapsed();
    e.http_status = 0;
    e.first_answer_ms.reset();
    e.body.clear();
    e.ssl_errors.clear();
    if (!e.config_error.isEmpty()) {
        _finish(e, outcome(CheckOutcome::Kind::Unknown, e.config_error));
        return;
    }
    _schedule(e, _now() + qint64(e.t.check.timeout) * 1000, true);
    switch (e.t.check.kind) {
    case CheckKind::Tcp:
        _start_tcp(e);
        break;
    case CheckKind::Http:
        _start_http(e);
        break;
    case CheckKind::Tls:
        _start_tls(e);
        break;
    case CheckKind::Dns:
        _start_dns(e);
        break;
    }
}

// Opening the connection is the whole check, and only success carries a response time. A proxy is
// never used.
void CheckEngine::_start_tcp(Entry& e)
{
    auto* socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    e.io = socket;
    const quint64 id = e.t.check_id;
    const quint32 serial = e.serial;
    connect(socket, &QAbstractSocket::connected, this, [this, id, serial] {
        if (Entry* r = _running(id, serial))
            _finish(*r, outcome(CheckOutcome::Kind::Ok, QStringLiteral("порт открыт"), _since_start_ms(*r)));
    });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, id, serial, socket](QAbstractSocket::SocketError error) {
        if (Entry* r = _running(id, serial))
            _finish(*r, outcome(CheckOutcome::Kind::Failure, socket_error_text(error, socket->errorString())));
    });
    socket->connectToHost(e.t.host.trimmed(), quint16(e.t.check.port));
}

// Chain errors are collected and ignored, so the handshake completes and the certificate can be
// read and judged with its dates. Without verify_chain, the peer is not verified and no problems
// are passed on. The name sent and verified is server_name when set, else the host.
void CheckEngine::_start_tls(Entry& e)
{
    auto* socket = new QSslSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setSslConfiguration(_tls_config(e.t.check.verify_chain));
    e.io = socket;
    const quint64 id = e.t.check_id;
    const quint32 serial = e.serial;
    connect(socket, &QSslSocket::sslErrors, this, [this, id, serial, socket](const QList<QSslError>& errors) {
        if (Entry* r = _running(id, serial)) {
            // Reported with the dates once the certificate is in.
            r->ssl_errors = errors;
            socket->ignoreSslErrors();
        }
    });
    connect(socket, &QSslSocket::encrypted, this, [this, id, serial, socket] {
        Entry* r = _running(id, serial);
        if (!r)
            return;
        const double ms = _since_start_ms(*r);
        const QSslCertificate cert = socket->peerCertificate();
        if (cert.isNull()) {
            _finish(*r, outcome(CheckOutcome::Kind::Failure, QStringLiteral("сервер не прислал сертификат"), ms));
            return;
        }
        const QStringList problems = r->t.check.verify_chain ? tls_problems(r->ssl_errors, false) : QStringList();
        CheckOutcome o = certificate_outcome(cert.effectiveDate().toMSecsSinceEpoch(), cert.expiryDate().toMSecsSinceEpoch(),
                                             QDateTime::currentMSecsSinceEpoch(), r->t.check.warn_days, problems);
        o.response_ms = ms;
        _finish(*r, std::move(o));
    });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, id, serial, socket](QAbstractSocket::SocketError error) {
        if (Entry* r = _running(id, serial))
            _finish(*r, outcome(CheckOutcome::Kind::Failure, socket_error_text(error, socket->errorString())));
    });
    const QString peer = e.t.check.server_name.trimmed().isEmpty() ? e.t.host.trimmed() : e.t.check.server_name.trimmed();
    socket->connectToHostEncrypted(e.t.host.trimmed(), quint16(e.t.check.port), peer);
}

// lookup_id is kept so that _release can abort a lookup still pending. A lookup with no error but
// no addresses counts as a name not found. The expected address is compared as a QHostAddress, so
// differently written forms of one address match. The listed addresses are deduplicated by their
// text.
void CheckEngine::_start_dns(Entry& e)
{
    const QString name = e.t.check.dns_name.trimmed().isEmpty() ? e.t.host.trimmed() : e.t.check.dns_name.trimmed();
    const quint64 id = e.t.check_id;
    const quint32 serial = e.serial;
    e.lookup_id = QHostInfo::lookupHost(name, this, [this, id, serial](const QHostInfo& info) {
        Entry* r = _running(id, serial);
        if (!r)
            return;
        r->lookup_id = -1;
        const double ms = _since_start_ms(*r);
        const QList<QHostAddress> addresses = info.addresses();
        if (info.error() == QHostInfo::HostNotFound || (info.error() == QHostInfo::NoError && addresses.isEmpty())) {
            _finish(*r, outcome(CheckOutcome::Kind::Failure, QStringLiteral("имя не найдено"), ms));
            return;
        }
        if (info.error() != QHostInfo::NoError) {
            _finish(*r, outcome(CheckOutcome::Kind::Failure, info.errorString(), ms));
            return;
        }
        QStringList found;
        for (const QHostAddress& a : addresses)
            if (!found.contains(a.toString()))
                found << a.toString();
        const QString expected = r->t.check.expected_address.trimmed();
        if (!expected.isEmpty() && !addresses.contains(QHostAddress(expected))) {
            _finish(*r, outcome(CheckOutcome::Kind::Failure,
                                QStringLiteral("получен %1, ожидался %2").arg(found.join(QStringLiteral(", ")), expected), ms));
            return;
        }
        _finish(*r, outcome(CheckOutcome::Kind::Ok, found.join(QStringLiteral(", ")), ms));
    });
}

// There are two managers, created on first use: index 1 for checks that verify the chain, index 0
// for the rest. Kept connections are therefore never shared across verify modes. Redirects are
// manual, so a 3xx status is judged as received. HTTP/2, the cache and cookies are all turned off.
void CheckEngine::_start_http(Entry& e)
{
    QNetworkAccessManager*& nam = nam_[e.t.check.verify_chain ? 1 : 0];
    if (!nam) {
        nam = new QNetworkAccessManager(this);
        nam->setProxy(QNetworkProxy::NoProxy);
        nam->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    }
    QNetworkRequest request(QUrl(expand_url(e.t.check.url.trimmed(), e.t.host), QUrl::StrictMode));
    // Connections are kept between runs where the server allows: a TLS
    // handshake at every run was most of an HTTPS check's cost. A server
    // that closes gets a new connection at the next run, as Qt reconnects.
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Kestrune"));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    if (request.url().scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0)
        request.setSslConfiguration(_tls_config(e.t.check.verify_chain));
    QNetworkReply* reply = nam->get(request);
    // The read buffer is capped at kBodyLimit, so a large body stops being read ahead once the
    // check needs no more of it.
    reply->setReadBufferSize(kBodyLimit);
    e.io = reply;
    const quint64 id = e.t.check_id;
    const quint32 serial = e.serial;
    connect(reply, &QNetworkReply::sslErrors, this, [this, id, serial](const QList<QSslError>& errors) {
        if (Entry* r = _running(id, serial))
            r->ssl_errors = errors;
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, id, serial] {
        if (Entry* r = _running(id, serial))
            _http_headers(*r);
    });
    connect(reply, &QIODevice::readyRead, this, [this, id, serial] {
        if (Entry* r = _running(id, serial))
            _http_body(*r);
    });
    connect(reply, &QNetworkReply::finished, this, [this, id, serial] {
        if (Entry* r = _running(id, serial))
            _http_finished(*r);
    });
}

// Acts on the first positive status only. A status outside the set fails the check. An allowed
// status with no body text to find passes at once. Otherwise the part of the body already received
// is searched.
void CheckEngine::_http_headers(Entry& e)
{
    auto* reply = static_cast<QNetworkReply*>(e.io);
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status <= 0 || e.http_status > 0)
        return;
    e.http_status = status;
    e.first_answer_ms = _since_start_ms(e);
    const QString detail = QStringLiteral("HTTP %1").arg(status);
    if (!e.statuses || !e.statuses->contains(status)) {
        _finish(e, outcome(CheckOutcome::Kind::Failure, detail, e.first_answer_ms));
        return;
    }
    if (e.t.check.body_text.isEmpty()) {
        _finish(e, outcome(CheckOutcome::Kind::Ok, detail, e.first_answer_ms));
        return;
    }
    _http_body(e);
}

// Keeps at most kBodyLimit bytes and searches all of them on each read, so text split across two
// reads is still found. The check passes when the text appears and fails once the limit is reached
// without it. Otherwise it waits for more data or for finished.
void CheckEngine::_http_body(Entry& e)
{
    if (e.http_status <= 0)
        return;
    auto* reply = static_cast<QNetworkReply*>(e.io);
    const qint64 room = kBodyLimit - e.body.size();
    if (room > 0)
        e.body += reply->read(room);
    if (e.body.contains(e.t.check.body_text.toUtf8())) {
        _finish(e, outcome(CheckOutcome::Kind::Ok, QStringLiteral("HTTP %1").arg(e.http_status), e.first_answer_ms));
    } else if (e.body.size() >= kBodyLimit) {
        _finish(e, outcome(CheckOutcome::Kind::Failure,
                           QStringLiteral("HTTP %1, нет текста %2 в первых 64 КиБ").arg(e.http_status).arg(quoted(e.t.check.body_text)),
                           e.first_answer_ms));
    }
}

// The headers may arrive only with finished, so they are judged here too. When they decide the
// check, the entry is no longer running. With a status, any remaining body is searched, and if
// nothing decides, the body ended without the text. Without a status, this is a transport error,
// and a handshake failure with known problems is described by those problems, dates included.
void CheckEngine::_http_finished(Entry& e)
{
    auto* reply = static_cast<QNetworkReply*>(e.io);
    if (e.http_status <= 0)
        _http_headers(e);
    if (!e.running || e.io != reply)
        return;  // decided by the headers
    if (e.http_status > 0) {
        _http_body(e);
        if (e.running && e.io == reply)
            _finish(e, outcome(CheckOutcome::Kind::Failure,
                               QStringLiteral("HTTP %1, нет текста %2").arg(e.http_status).arg(quoted(e.t.check.body_text)),
                               e.first_answer_ms));
        return;
    }
    const QStringList problems = tls_problems(e.ssl_errors, true);
    const QString detail = reply->error() == QNetworkReply::SslHandshakeFailedError && !problems.isEmpty()
                               ? problems.join(QStringLiteral("; "))
                               : reply_error_text(reply->error(), reply->errorString());
    _finish(e, outcome(CheckOutcome::Kind::Failure, detail));
}

// Aborts a pending lookup and cuts the object's signals to the engine first, so no handler reaches
// a reused entry. A reply still loading an error status is left to finish, or is aborted after 5
// s. A reply decided on an allowed status is drained as described below. Anything else is aborted
// and deleted.
void CheckEngine::_release(Entry& e)
{
    if (e.lookup_id >= 0) {
        QHostInfo::abortHostLookup(e.lookup_id);
        e.lookup_id = -1;
    }
    QObject* io = std::exchange(e.io, nullptr);
    if (!io)
        return;
    io->disconnect(this);
    auto* reply = qobject_cast<QNetworkReply*>(io);
    if (reply && e.http_status >= 400 && !reply->isFinished()) {
        // Qt reports an error status as the reply's error on its way, and
        // an abort meanwhile would make it a second error (Qt warns on the
        // console). The page of an error is short and the server closes
        // after it: the reply ends by itself, else it is aborted later.
        connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
        QTimer::singleShot(5000, reply, [reply] {
            reply->disconnect();
            reply->abort();
            reply->deleteLater();
        });
        return;
    }
    if (reply && e.http_status > 0 && !reply->isFinished()) {
        // Decided by the headers or the text: the rest of a short body is
        // read and dropped so that the connection can serve the next run;
        // a long one (or a server that stalls) costs the connection.
        auto drained = std::make_shared<qint64>(0);
        // Each new chunk is skipped and counted. Past kDrainLimit, the reply is aborted, so its
        // connection is not kept.
        connect(reply, &QIODevice::readyRead, reply, [reply, drained] {
            *drained += reply->skip(reply->bytesAvailable());
            if (*drained > kDrainLimit) {
                reply->disconnect();
                reply->abort();
                reply->deleteLater();
            }
        });
        connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
        QTimer::singleShot(5000, reply, [reply] {
            reply->disconnect();
            reply->abort();
            reply->deleteLater();
        });
        // Data already buffered raises no new readyRead, so it is skipped here.
        reply->skip(reply->bytesAvailable());
        return;
    }
    if (reply)
        reply->abort();
    else if (auto* socket = qobject_cast<QAbstractSocket*>(io))
        socket->abort();
    io->deleteLater();
}

// The tracker turns outcomes into a state, using the check's failures setting, and the result
// carries both the previous and the new state. For example, with a 60 s interval and due at 100 s,
// a run ending at 102 s is next due at 160 s, while one ending at 170 s runs again at once.
// Rescheduling also makes this run's deadline and any late signals stale.
void CheckEngine::_finish(Entry& e, CheckOutcome o)
{
    _release(e);
    e.running = false;
    --in_flight_;

    CheckResult r;
    r.check_id = e.t.check_id;
    r.node_id = e.t.node_id;
    r.previous = e.tracker.state;
    e.tracker.take(o.kind, e.t.check.failures);
    r.state = e.tracker.state;
    r.outcome = o.kind;
    r.failures_in_row = e.tracker.failures_in_row;
    r.detail = std::move(o.detail);
    r.response_ms = o.response_ms;
    r.days_left = o.days_left;
    r.at_ms = QDateTime::currentMSecsSinceEpoch();

    // Interval from start to start; a run that outlasted it is followed at once.
    e.due = std::max(_now(), e.due + qint64(e.t.interval_s) * 1000);
    _schedule(e, e.due, false);
    outbox_.append({std::move(r), e.t.generation});
    // The timer is started only when idle, so a burst of results goes out together within
    // kDeliverMs of the first.
    if (!deliver_timer_->isActive())
        deliver_timer_->start();
    _start_waiting();
}

// The mailbox is shared with the receiver's thread. After it is set, results are delivered there,
// and _run_commands reads it without a null check.
void CheckEngine::set_mailbox(std::shared_ptr<CheckMailbox> mailbox, QObject* receiver)
{
    mailbox_ = std::move(mailbox);
    receiver_ = receiver;
}

// The commands are swapped out under the lock and run outside it. The other thread can add new
// ones meanwhile, and a command that calls into the engine never waits on the mutex.
void CheckEngine::_run_commands()
{
    std::vector<std::function<void(CheckEngine&)>> commands;
    {
        std::lock_guard lock(mailbox_->mutex);
        commands.swap(mailbox_->commands);
    }
    for (const auto& command : commands)
        command(*this);
}

// A call is queued only when the mailbox was empty before this batch. Batches added while results
// are still unread queue no further call.
void CheckEngine::_deliver()
{
    if (outbox_.isEmpty() || !mailbox_)
        return;
    bool wake = false;
    {
        std::lock_guard lock(mailbox_->mutex);
        wake = mailbox_->results.isEmpty();
        mailbox_->results.append(std::exchange(outbox_, {}));
    }
    if (wake)
        QMetaObject::invokeMethod(receiver_, "_take_results", Qt::QueuedConnection);
}
