/*
 * Turns the last results of a node's checks into counts, tooltip lines and small badges painted
 * over the node's icon. summarize_checks tallies the states that paint_check_mark needs to choose
 * between a red disc showing the number of checks down and an amber disc showing a padlock or "!".
 * paint_behind_mark draws a grey disc with an arrow on the opposite corner. Both painters save and
 * restore the painter, so the caller's pen, brush, font and hints come back unchanged.
 */
#include "checks/check_marks.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>
#include <algorithm>

namespace {

QRectF badge_rect(const QRectF& icon, bool right)
{
    // The badge is 42% of the icon's width and never under 10 px: a 32 px icon gives d = 13.44, a
    // 16 px icon gives 10.
    const qreal d = std::max<qreal>(10.0, icon.width() * 0.42);
    // On the right, a quarter of the badge sticks out past the icon's right edge (x = right -
    // 0.75d); on the left, a quarter sticks out past the left edge. In both cases it also rises a
    // quarter of its size above the top.
    const qreal x = right ? icon.right() - d * 0.75 : icon.left() - d * 0.25;
    return QRectF(x, icon.top() - d * 0.25, d, d);
}

void disc(QPainter* p, const QRectF& r, const QColor& fill)
{
    // The white outline grows with the disc (1/12 of its width) but is at least 1 px.
    p->setPen(QPen(Qt::white, std::max<qreal>(1.0, r.width() / 12)));
    p->setBrush(fill);
    p->drawEllipse(r);
}

}  // namespace

NodeCheckSummary summarize_checks(const std::vector<CheckView>& checks)
{
    NodeCheckSummary s;
    // total counts every check, including those with no result yet; such checks add to no other
    // count.
    s.total = int(checks.size());
    for (const CheckView& c : checks) {
        if (!c.last)
            continue;
        switch (c.last->state) {
        case CheckState::Down:
            ++s.down;
            break;
        case CheckState::Warning:
            ++s.warning;
            // A warning whose result carries days_left counts as a certificate warning, and one
            // such check is enough to set the flag.
            if (c.last->days_left)
                s.certificate_warning = true;
            break;
        case CheckState::Unknown:
            ++s.unknown;
            break;
        default:
            break;
        }
    }
    return s;
}

QString response_time_text(double ms)
{
    // Below 10 ms one decimal is kept (0.43 gives "0.4"); from 10 up the value is rounded to a
    // whole number (12.6 gives "13").
    const QString n = ms < 10 ? QString::number(ms, 'f', 1) : QString::number(qRound64(ms));
    // The decimal point becomes a comma, so 0.4 is shown as "0,4 мс".
    return QString(n).replace(QLatin1Char('.'), QLatin1Char(',')) + QStringLiteral(" мс");
}

QStringList check_tooltip_lines(const std::vector<CheckView>& checks)
{
    QStringList lines;
    for (const CheckView& c : checks) {
        if (!c.last) {
            lines << QStringLiteral("%1: %2").arg(c.title, check_state_words(CheckState::Pending));
            continue;
        }
        QString line = QStringLiteral("%1: %2").arg(c.title, check_state_words(c.last->state));
        if (c.last->response_ms)
            line += QStringLiteral(", ") + response_time_text(*c.last->response_ms);
        // The detail follows a dash only when the result has one.
        if (!c.last->detail.isEmpty())
            line += QStringLiteral(" — ") + c.last->detail;
        // A failure not yet confirmed shows what the last run saw.
        if (c.last->outcome == CheckOutcome::Kind::Failure && c.last->state != CheckState::Down)
            line += QStringLiteral(" (неудач подряд: %1)").arg(c.last->failures_in_row);
        lines << line;
    }
    return lines;
}

void paint_check_mark(QPainter* painter, const QRectF& icon, const NodeCheckSummary& s)
{
    // Unknown checks alone draw nothing; only down or warning checks do.
    if (!s.needs_mark())
        return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF r = badge_rect(icon, true);
    // Any down check wins over warnings: the red disc is drawn even when warnings exist too.
    if (s.down > 0) {
        disc(painter, r, QColor(0xd3, 0x2f, 0x2f));
        QFont f = painter->font();
        f.setBold(true);
        f.setPixelSize(int(r.height() * 0.62));
        painter->setFont(f);
        painter->setPen(Qt::white);
        // Counts above nine become "9+" so that the text fits in the disc.
        painter->drawText(r, Qt::AlignCenter, s.down > 9 ? QStringLiteral("9+") : QString::number(s.down));
    } else {
        disc(painter, r, QColor(0xf5, 0x9e, 0x0b));
        painter->setPen(QPen(Qt::white, std::max<qreal>(1.2, r.width() / 9), Qt::SolidLine, Qt::RoundCap));
        painter->setBrush(Qt::NoBrush);
        if (s.certificate_warning) {
            // A padlock: shackle over a body.
            const QRectF body(r.center().x() - r.width() * 0.2, r.center().y() - r.height() * 0.02, r.width() * 0.4,
                              r.height() * 0.28);
            const QRectF shackle(body.left() + body.width() * 0.18, body.top() - r.height() * 0.22, body.width() * 0.64,
                                 r.height() * 0.4);
            // Angles are in 1/16 degree, so 0 to 180*16 draws the upper half of an ellipse as the
            // shackle.
            painter->drawArc(shackle, 0, 180 * 16);
            // The brush turns white only after the arc is drawn, so the shackle stays hollow while
            // the body is filled.
            painter->setBrush(Qt::white);
            painter->drawRect(body);
        } else {
            const QPointF c = r.center();
            // The "!" is a stroke from 24% to 58% of the disc's height plus a dot at 76%, all on
            // the vertical centre line.
            painter->drawLine(QPointF(c.x(), r.top() + r.height() * 0.24), QPointF(c.x(), r.top() + r.height() * 0.58));
            painter->drawPoint(QPointF(c.x(), r.top() + r.height() * 0.76));
        }
    }
    painter->restore();
}

void paint_behind_mark(QPainter* painter, const QRectF& icon)
{
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    const QRectF r = badge_rect(icon, false);
    disc(painter, r, QColor(0x6b, 0x72, 0x80));
    painter->setPen(QPen(Qt::white, std::max<qreal>(1.2, r.width() / 9), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    const QPointF c = r.center();
    const qreal h = r.height() * 0.28;
    // A shaft through the centre and two strokes meeting at its top point form an arrow pointing
    // up.
    painter->drawLine(QPointF(c.x(), c.y() + h), QPointF(c.x(), c.y() - h));
    painter->drawLine(QPointF(c.x() - h * 0.7, c.y() - h * 0.3), QPointF(c.x(), c.y() - h));
    painter->drawLine(QPointF(c.x() + h * 0.7, c.y() - h * 0.3), QPointF(c.x(), c.y() - h));
    painter->restore();
}
