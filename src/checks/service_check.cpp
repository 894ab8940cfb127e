/*
 * Holds the logic behind service checks that needs no network. It builds titles and state words,
 * expands the host token in URLs, validates a check's settings against the node's address, parses
 * accepted HTTP statuses, turns successive run outcomes into a state through a failure streak, and
 * rates a certificate's dates. Times, outcomes and problems come in as arguments, so every
 * function here gives the same answer for the same input.
 */
#include "checks/service_check.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <algorithm>
#include <cmath>

namespace {

constexpr qint64 kDayMs = 24LL * 3600 * 1000;

// Built once, on first use, from kHostToken; expand_url and check_config_error share it.
const QString& host_token()
{
    static const QString token = QString::fromUtf16(kHostToken);
    return token;
}

}  // namespace

QString check_kind_name(CheckKind kind)
{
    switch (kind) {
    case CheckKind::Tcp:
        return QStringLiteral("TCP-порт");
    case CheckKind::Http:
        return QStringLiteral("HTTP(S)");
    case CheckKind::Tls:
        return QStringLiteral("Сертификат TLS");
    case CheckKind::Dns:
        return QStringLiteral("DNS");
    }
    return QString();
}

QString check_title(const ServiceCheck& check, const QString& host)
{
    // A non-blank label wins, trimmed. Otherwise the title comes from the kind's own fields, so an
    // HTTP check shows its URL with the host token already replaced.
    if (!check.label.trimmed().isEmpty())
        return check.label.trimmed();
    switch (check.kind) {
    case CheckKind::Tcp:
        return QStringLiteral("TCP %1").arg(check.port);
    case CheckKind::Http:
        return expand_url(check.url.trimmed(), host);
    case CheckKind::Tls:
        if (!check.server_name.trimmed().isEmpty())
            return QStringLiteral("Сертификат %1:%2").arg(check.server_name.trimmed()).arg(check.port);
        // Without a server name only the port is shown: port 443 gives "Сертификат :443".
        return QStringLiteral("Сертификат :%1").arg(check.port);
    case CheckKind::Dns:
        return QStringLiteral("DNS %1").arg(check.dns_name.trimmed().isEmpty() ? host : check.dns_name.trimmed());
    }
    return QString();
}

QString check_state_words(CheckState state)
{
    switch (state) {
    case CheckState::Pending:
        return QStringLiteral("ожидает проверки");
    case CheckState::Ok:
        return QStringLiteral("в норме");
    case CheckState::Warning:
        return QStringLiteral("предупреждение");
    case CheckState::Down:
        return QStringLiteral("не отвечает");
    case CheckState::Unknown:
        return QStringLiteral("неизвестно");
    }
    return QString();
}

QString expand_url(const QString& url, const QString& host)
{
    // Only URLs holding the token are rewritten; any other URL is returned exactly as given,
    // untrimmed.
    if (!url.contains(host_token()))
        return url;
    const QString h = host.trimmed();
    const bool v6 = h.contains(QLatin1Char(':')) && !h.startsWith(QLatin1Char('['));
    return QString(url).replace(host_token(), v6 ? QLatin1Char('[') + h + QLatin1Char(']') : h);
}

QString check_config_error(const ServiceCheck& check, const QString& host)
{
    // Tests run in order and the first problem found is returned. So a TCP check with port 0 on a
    // node without a host reports the port, not the address.
    const bool no_host = host.trimmed().isEmpty();
    switch (check.kind) {
    case CheckKind::Tcp:
    case CheckKind::Tls:
        if (check.port < 1 || check.port > 65535)
            return QStringLiteral("не указан порт");
        if (no_host)
            return QStringLiteral("у узла нет адреса");
        break;
    case CheckKind::Http: {
        if (check.url.contains(host_token()) && no_host)
            return QStringLiteral("у узла нет адреса");
        const QString text = expand_url(check.url.trimmed(), host);
        const QUrl url(text, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || url.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")))
            return QStringLiteral("неверный URL: %1").arg(text);
        // A malformed list such as "20x" matches neither the class nor the code pattern, so it is
        // reported here, before the check ever runs.
        if (!StatusSet::parse(check.expected_status))
            return QStringLiteral("неверный ожидаемый код: %1").arg(check.expected_status);
        break;
    }
    case CheckKind::Dns:
        if (check.dns_name.trimmed().isEmpty() && no_host)
            return QStringLiteral("не указано имя");
        // An address "resolves" to itself: nothing would be checked.
        if (!QHostAddress(check.dns_name.trimmed()).isNull())
            return QStringLiteral("укажите имя, а не адрес");
        if (check.dns_name.trimmed().isEmpty() && !QHostAddress(host.trimmed()).isNull())
            return QStringLiteral("укажите имя: адрес узла не имя");
        if (!check.expected_address.trimmed().isEmpty() && QHostAddress(check.expected_address.trimmed()).isNull())
            return QStringLiteral("неверный ожидаемый адрес: %1").arg(check.expected_address.trimmed());
        break;
    }
    return QString();
}

std::optional<StatusSet> StatusSet::parse(const QString& text)
{
    StatusSet set;
    static const QRegularExpression separators(QStringLiteral("[,;\\s]+"));
    static const QRegularExpression one(QStringLiteral("^(\\d{3})(?:-(\\d{3}))?$"));
    static const QRegularExpression klass(QStringLiteral("^([1-5])xx$"), QRegularExpression::CaseInsensitiveOption);
    // Each part is a class such as "4xx" (400-499, any case), a code "204" or a range "301-308",
    // and one malformed part rejects the whole text. "200; 3xx" gives the ranges 200-200 and
    // 300-399, while "302-301", "600" or "099" give nullopt.
    for (const QString& part : text.split(separators, Qt::SkipEmptyParts)) {
        if (const auto m = klass.match(part); m.hasMatch()) {
            const int k = m.captured(1).toInt() * 100;
            set.ranges_.emplace_back(k, k + 99);
            continue;
        }
        const auto m = one.match(part);
        if (!m.hasMatch())
            return std::nullopt;
        const int from = m.captured(1).toInt();
        const int to = m.captured(2).isEmpty() ? from : m.captured(2).toInt();
        if (from < 100 || to > 599 || to < from)
            return std::nullopt;
        set.ranges_.emplace_back(from, to);
    }
    // Blank text, or text made only of separators, means the default 200-399.
    if (set.ranges_.empty())
        set.ranges_.emplace_back(200, 399);
    return set;
}

bool StatusSet::contains(int status) const
{
    // A linear scan over the parsed ranges; overlapping or repeated ranges do no harm.
    for (const auto& [from, to] : ranges_)
        if (status >= from && status <= to)
            return true;
    return false;
}

void CheckTracker::take(CheckOutcome::Kind outcome, int failures_to_down)
{
    // Ok, Warning and Unknown each reset the streak and set the state at once; only Failure
    // accumulates.
    switch (outcome) {
    case CheckOutcome::Kind::Ok:
        failures_in_row = 0;
        state = CheckState::Ok;
        break;
    case CheckOutcome::Kind::Warning:
        failures_in_row = 0;
        state = CheckState::Warning;
        break;
    case CheckOutcome::Kind::Unknown:
        failures_in_row = 0;
        state = CheckState::Unknown;
        break;
    case CheckOutcome::Kind::Failure:
        ++failures_in_row;
        // A limit below 1 acts as 1. With 2, the first failure keeps the previous state (Ok stays
        // Ok) and the second makes it Down.
        if (failures_in_row >= std::max(1, failures_to_down))
            state = CheckState::Down;
        break;
    }
}

QString no_answer_text(int timeout_s)
{
    return QStringLiteral("нет ответа за %1 с").arg(timeout_s);
}

CheckOutcome certificate_outcome(qint64 not_before_ms, qint64 not_after_ms, qint64 now_ms, int warn_days,
                                 const QStringList& problems)
{
    CheckOutcome out;
    QString dates;
    CheckOutcome::Kind dates_kind = CheckOutcome::Kind::Ok;
    // `left` is the time until expiry. The not-yet-valid case is tested first, then the sign of
    // `left` picks the branch.
    const qint64 left = not_after_ms - now_ms;
    if (now_ms < not_before_ms) {
        dates_kind = CheckOutcome::Kind::Failure;
        dates = QStringLiteral("сертификат ещё не действует");
        // days_left still counts toward not_after, rounded up.
        out.days_left = int(std::ceil(double(left) / double(kDayMs)));
    } else if (left <= 0) {
        dates_kind = CheckOutcome::Kind::Failure;
        // Integer division drops the partial day: expiry 1.5 days ago gives days_ago 1 and
        // days_left -1. Less than a day gives the plain "истёк" and days_left 0.
        const qint64 days_ago = -left / kDayMs;
        dates = days_ago >= 1 ? QStringLiteral("сертификат истёк %1 дн. назад").arg(days_ago)
                              : QStringLiteral("сертификат истёк");
        out.days_left = -int(days_ago);
    } else {
        // Whole days begun: a certificate made for 5 days shows 5 at first.
        const int days = int((left + kDayMs - 1) / kDayMs);
        out.days_left = days;
        if (days < warn_days) {
            dates_kind = CheckOutcome::Kind::Warning;
            dates = QStringLiteral("сертификат истекает через %1 дн.").arg(days);
        } else {
            dates = QStringLiteral("сертификат действует ещё %1 дн.").arg(days);
        }
    }
    QStringList parts;
    // With valid dates and any problem, only the problems are shown. Bad or near dates are shown
    // first, followed by any problems. Any problem makes the kind Failure.
    if (dates_kind != CheckOutcome::Kind::Ok || problems.isEmpty())
        parts << dates;
    parts << problems;
    out.detail = parts.join(QStringLiteral("; "));
    out.kind = problems.isEmpty() ? dates_kind : CheckOutcome::Kind::Failure;
    return out;
}
