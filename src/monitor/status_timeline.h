#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <optional>
#include <vector>

// One recorded status change of a node. `status` is a node status ("green",
// "yellow", "red", "black") or "off": the node left the monitor (deleted,
// another profile loaded, the program closed).
struct StatusChange {
    qint64 at_ms = 0;
    QString status;
    bool dns_error = false;
    // Average round trip of the check that gave the status, when measured.
    std::optional<double> rtt_ms;
    // A change of one of the node's service checks rather than of its ping:
    // the check's title; then `status` is "ok", "warning", "down", "unknown"
    // or "pending", and `detail` says it in words.
    QString check;
    QString detail;
};

Q_DECLARE_METATYPE(StatusChange)

constexpr qint64 kDayMs = 24LL * 3600 * 1000;

// A stretch of time in one status.
struct StatusSpan {
    qint64 from_ms = 0;
    qint64 to_ms = 0;
    QString status;
    bool dns_error = false;
};

// The spans of [from_ms, to_ms) told by `changes` (oldest first; a change
// before from_ms gives the status at from_ms). Time before the first change
// and "off" stretches are left out: nothing is known of them.
std::vector<StatusSpan> status_spans(const QList<StatusChange>& changes, qint64 from_ms, qint64 to_ms);

// Percent of the watched time (green, yellow, red) in which the node was not
// red; empty when the node was not watched at all in the spans.
std::optional<double> availability_percent(const std::vector<StatusSpan>& spans);

// "99,5 %", or "нет данных".
QString availability_text(const std::optional<double>& percent);

// The status as the user reads it ("доступен", "недоступен", ...).
QString status_words(const QString& status, bool dns_error);
