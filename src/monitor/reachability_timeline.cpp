/*
 * Draws a stretch of time as a strip of coloured status spans with five time labels beneath, and
 * shows a tooltip for the span under the pointer. set_spans stores the spans and the range and
 * schedules a repaint. paintEvent and text_at both map between pixels and time through the same
 * strip rectangle, so what is drawn and what the tooltip says match.
 */
#include "monitor/reachability_timeline.h"

#include <QDateTime>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <algorithm>

namespace {
constexpr int kStripHeight = 26;
constexpr int kAxisHeight = 16;
constexpr int kMargin = 4;

QString time_text(qint64 ms, qint64 span_ms)
{
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
    // Within a day the clock says enough; over a week the date is needed.
    return span_ms <= 24LL * 3600 * 1000 ? t.toString(QStringLiteral("HH:mm"))
                                         : t.toString(QStringLiteral("dd.MM HH:mm"));
}
}  // namespace

QColor status_colour(const QString& status)
{
    if (status == QLatin1String("green"))
        return QColor(QStringLiteral("#2ecc71"));
    if (status == QLatin1String("yellow"))
        return QColor(QStringLiteral("#f1c40f"));
    if (status == QLatin1String("red"))
        return QColor(QStringLiteral("#e74c3c"));
    if (status == QLatin1String("black"))
        return QColor(QStringLiteral("#2c3e50"));
    // Any unknown status, "off" included, gets the pale grey that also fills time without a span.
    return QColor(QStringLiteral("#ecf0f1"));
}

ReachabilityTimeline::ReachabilityTimeline(QWidget* parent) : QWidget(parent)
{
    // Mouse tracking makes mouseMoveEvent fire without a pressed button, so the tooltip follows
    // the pointer.
    setMouseTracking(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize ReachabilityTimeline::sizeHint() const
{
    // The height is the strip, the axis and two margins: 26 + 16 + 8 = 50 px.
    return QSize(640, kStripHeight + kAxisHeight + 2 * kMargin);
}

QSize ReachabilityTimeline::minimumSizeHint() const
{
    return QSize(200, kStripHeight + kAxisHeight + 2 * kMargin);
}

void ReachabilityTimeline::set_spans(std::vector<StatusSpan> spans, qint64 from_ms, qint64 to_ms)
{
    spans_ = std::move(spans);
    from_ms_ = from_ms;
    // An empty or reversed range becomes one millisecond wide, so time_at and paintEvent never
    // divide by zero.
    to_ms_ = std::max(to_ms, from_ms + 1);
    update();
}

QRectF ReachabilityTimeline::strip() const
{
    // The width is at least 1, so a widget narrower than its margins still gives a nonzero
    // divisor.
    return QRectF(kMargin, kMargin, std::max(1, width() - 2 * kMargin), kStripHeight);
}

qint64 ReachabilityTimeline::time_at(int x) const
{
    const QRectF r = strip();
    // With a widget 648 px wide the strip spans 640 px from x = 4, so x = 324 gives f = 0.5, the
    // middle of the range; points beyond the ends clamp to them.
    const double f = std::clamp((x - r.left()) / r.width(), 0.0, 1.0);
    return from_ms_ + qint64(f * double(to_ms_ - from_ms_));
}

QString ReachabilityTimeline::text_at(int x) const
{
    const QRectF r = strip();
    // Outside the strip the text is empty and the tooltip hides; inside it, time that no span
    // covers gets the "нет данных" text.
    if (x < r.left() || x > r.right())
        return QString();
    const qint64 t = time_at(x);
    for (const StatusSpan& s : spans_) {
        // Spans are half-open, so a time on a boundary belongs to the later span.
        if (t >= s.from_ms && t < s.to_ms) {
            const QString fmt = QStringLiteral("dd.MM.yyyy HH:mm:ss");
            return QStringLiteral("%1 — %2\n%3")
                .arg(QDateTime::fromMSecsSinceEpoch(s.from_ms).toString(fmt),
                     QDateTime::fromMSecsSinceEpoch(s.to_ms).toString(fmt), status_words(s.status, s.dns_error));
        }
    }
    return QStringLiteral("%1\nнет данных").arg(QDateTime::fromMSecsSinceEpoch(t).toString(
        QStringLiteral("dd.MM.yyyy HH:mm:ss")));
}

void ReachabilityTimeline::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    const QRectF r = strip();
    p.fillRect(r, status_colour(QStringLiteral("off")));
    // Pixels per millisecond: a day on a 640 px strip gives 640 / 86 400 000.
    const double scale = r.width() / double(to_ms_ - from_ms_);
    for (const StatusSpan& s : spans_) {
        const double x0 = r.left() + double(s.from_ms - from_ms_) * scale;
        // Every span stays visible, however short.
        const double w = std::max(1.0, double(s.to_ms - s.from_ms) * scale);
        p.fillRect(QRectF(x0, r.top(), w, r.height()), status_colour(s.status));
    }
    p.setPen(QColor(QStringLiteral("#7f8c8d")));
    p.drawRect(r);

    // Five ticks with their times under the strip.
    const qint64 span = to_ms_ - from_ms_;
    const QFontMetrics fm(font());
    for (int i = 0; i <= 4; ++i) {
        const double x = r.left() + r.width() * i / 4.0;
        p.drawLine(QPointF(x, r.bottom()), QPointF(x, r.bottom() + 3));
        // Labels fall at quarters of the range, computed in qint64.
        const QString label = time_text(from_ms_ + span * i / 4, span);
        const int w = fm.horizontalAdvance(label);
        // Each label is centred on its tick but kept inside the widget, so the first and last ones
        // show whole.
        const double lx = std::clamp(x - w / 2.0, 0.0, double(width() - w));
        p.drawText(QPointF(lx, r.bottom() + 3 + fm.ascent()), label);
    }
}

void ReachabilityTimeline::mouseMoveEvent(QMouseEvent* event)
{
    const QString text = text_at(int(event->position().x()));
    if (text.isEmpty())
        QToolTip::hideText();
    else
        QToolTip::showText(event->globalPosition().toPoint(), text, this);
}
