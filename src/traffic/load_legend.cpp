/*
 * A small widget over a view's viewport draws the colour scale of the link-load overlay. It lets
 * mouse events pass through and watches the viewport's resize events so it stays a margin away
 * from the bottom-left corner. Its drawing is done by paint_load_legend, which exports can call
 * with their own painter and a box sized by load_legend_size.
 */
#include "traffic/load_legend.h"

#include "traffic/utilisation_scale.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>

namespace {
constexpr int kMargin = 10;
constexpr int kBarWidth = 200;
// Positions along the bar are ratio / kTop, so the bar spans 0 to 150 %.
constexpr double kTop = 1.5;  // the scale ends at 150 %
}  // namespace

LoadLegend::LoadLegend(QWidget* viewport) : QWidget(viewport)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    viewport->installEventFilter(this);
    resize(sizeHint());
    place();
}

QSize load_legend_size(const QFont& font)
{
    const QFontMetrics fm(font);
    // The height is the margin, the title line, 14 for the 2 px gap plus the 10 px bar plus 2 px,
    // the tick-label line, a 6 px gap, the swatch line and the margin. These are exactly the steps
    // paint_load_legend advances by.
    return {kBarWidth + 2 * kMargin, kMargin + fm.height() + 14 + fm.height() + 6 + fm.height() + kMargin};
}

QSize LoadLegend::sizeHint() const
{
    return load_legend_size(font());
}

bool LoadLegend::eventFilter(QObject* watched, QEvent* event)
{
    // Only the viewport's own resizes move the legend; the event still goes on to normal handling.
    if (watched == parent() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

void LoadLegend::place()
{
    const QWidget* viewport = parentWidget();
    // This uses the current height, so the constructor resizes before placing.
    move(kMargin, viewport->height() - height() - kMargin);
}

void LoadLegend::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    paint_load_legend(p, rect(), font());
}

void paint_load_legend(QPainter& p, const QRect& box, const QFont& font)
{
    p.save();
    p.setFont(font);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QColor(0, 0, 0, 60));
    p.setBrush(QColor(255, 255, 255, 225));
    p.drawRoundedRect(box.adjusted(0, 0, -1, -1), 5, 5);

    const QFontMetrics fm(font);
    const int x0 = box.left() + kMargin;
    int y = box.top() + kMargin;
    p.setPen(Qt::black);
    p.drawText(QRect(x0, y, kBarWidth, fm.height()), Qt::AlignLeft, QStringLiteral("Загрузка связей"));
    y += fm.height() + 2;

    const QRect bar(x0, y, kBarWidth, 10);
    QLinearGradient gradient(bar.topLeft(), bar.topRight());
    // There are 31 stops, one every 0.05 of ratio. For example, i = 20 gives ratio 1.0 at 2/3 of
    // the bar.
    for (int i = 0; i <= 30; ++i) {
        const double ratio = kTop * i / 30;
        gradient.setColorAt(ratio / kTop, utilisation_colour(ratio));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawRect(bar);
    y += bar.height() + 2;

    p.setPen(Qt::black);
    for (const double ratio : {0.0, 0.5, 0.75, 1.0, 1.5}) {
        const QString text = QStringLiteral("%1%").arg(int(ratio * 100));
        // With a 200 px bar, 75 % lands at 200 * 0.75 / 1.5 = 100 px, the middle.
        const int x = bar.left() + int(bar.width() * ratio / kTop);
        const int w = fm.horizontalAdvance(text);
        // The label is centred on its tick but kept inside the bar, so 0 % starts at the left edge
        // and 150 % ends at the right edge.
        const int left = std::clamp(x - w / 2, bar.left(), bar.right() - w);
        p.drawText(QPoint(left, y + fm.ascent()), text);
    }
    y += fm.height() + 6;

    int x = x0;
    const auto swatch = [&](const QColor& colour, const QString& text) {
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        p.drawRect(QRect(x, y + (fm.height() - 10) / 2, 14, 10));
        p.setPen(Qt::black);
        p.drawText(QPoint(x + 18, y + fm.ascent()), text);
        // Swatches run left to right: a 14 px box, a 4 px gap, the text, then 12 px before the
        // next swatch.
        x += 18 + fm.horizontalAdvance(text) + 12;
    };
    swatch(interface_down_colour(), QStringLiteral("выключен"));
    swatch(unknown_rate_colour(), QStringLiteral("нет данных"));
    p.restore();
}
