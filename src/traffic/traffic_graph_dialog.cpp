/*
 * A dialog shows one link end's in and out rates over a chosen range. The constructor and each
 * change of range call request, which sets the time axis to the range ending at the history's
 * current time and asks the history for the series. request keeps the returned number in awaited_,
 * and draw ignores answers carrying any other number, so a late answer for an earlier range cannot
 * replace a newer one. draw keeps the series, swapped when swap_ is set, picks a rate unit from
 * the largest value, fills both lines and writes the peak and the average. The chart view reports
 * the pointer's time so the readout can show the nearest point.
 */
#include "traffic/traffic_graph_dialog.h"

#include "app/guarded.h"
#include "app/prompts.h"
#include "traffic/traffic_history.h"
#include "traffic/utilisation_scale.h"

#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPushButton>
#include <QValueAxis>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

// The chart's view tells the dialog where the pointer is, in chart values.
class TrafficChartView : public QChartView {
public:
    // Mouse tracking makes moves report without a button held.
    TrafficChartView(QChart* chart, std::function<void(qint64)> on_hover)
        : QChartView(chart), on_hover_(std::move(on_hover))
    {
        setMouseTracking(true);
        setRenderHint(QPainter::Antialiasing);
    }

protected:
    void mouseMoveEvent(QMouseEvent* event) override
    {
        // The x value is the date-time axis value, in milliseconds since the epoch, truncated to
        // an integer.
        const QPointF value = chart()->mapToValue(event->position());
        on_hover_(qint64(value.x()));
        QChartView::mouseMoveEvent(event);
    }

private:
    std::function<void(qint64)> on_hover_;
};

namespace {

// A month is taken as 30 days. The final return only serves a value outside the four ranges.
qint64 range_ms(TrafficGraphDialog::Range range)
{
    switch (range) {
    case TrafficGraphDialog::Range::Hour: return 3600LL * 1000;
    case TrafficGraphDialog::Range::Day: return 24LL * 3600 * 1000;
    case TrafficGraphDialog::Range::Week: return 7LL * 24 * 3600 * 1000;
    case TrafficGraphDialog::Range::Month: return 30LL * 24 * 3600 * 1000;
    }
    return 3600LL * 1000;
}

// Hour and day show time only; longer ranges add the date.
QString time_format(TrafficGraphDialog::Range range)
{
    return range == TrafficGraphDialog::Range::Hour || range == TrafficGraphDialog::Range::Day
               ? QStringLiteral("HH:mm")
               : QStringLiteral("dd.MM HH:mm");
}

}  // namespace

TrafficGraphDialog::TrafficGraphDialog(TrafficHistory* history, const TrafficKey& key, const QString& title,
                                       bool swap, QWidget* parent)
    : QDialog(parent), history_(history), key_(key), swap_(swap)
{
    setWindowTitle(QStringLiteral("График трафика: %1").arg(title));
    resize(820, 480);

    range_box_ = new QComboBox(this);
    // The item order must match Range, because set_range and range convert by index.
    range_box_->addItems({QStringLiteral("Последний час"), QStringLiteral("Сутки"), QStringLiteral("Неделя"),
                          QStringLiteral("Месяц")});

    chart_ = new QChart;
    chart_->legend()->setAlignment(Qt::AlignBottom);
    in_series_ = new QLineSeries(chart_);
    in_series_->setName(QStringLiteral("Входящий (↓)"));
    in_series_->setColor(QColor(0x1f, 0x77, 0xb4));
    out_series_ = new QLineSeries(chart_);
    out_series_->setName(QStringLiteral("Исходящий (↑)"));
    out_series_->setColor(QColor(0x2c, 0xa0, 0x2c));
    chart_->addSeries(in_series_);
    chart_->addSeries(out_series_);
    time_axis_ = new QDateTimeAxis(chart_);
    time_axis_->setTickCount(7);
    rate_axis_ = new QValueAxis(chart_);
    rate_axis_->setLabelFormat(QStringLiteral("%.3g"));
    rate_axis_->setTitleText(QStringLiteral("бит/с"));
    chart_->addAxis(time_axis_, Qt::AlignBottom);
    chart_->addAxis(rate_axis_, Qt::AlignLeft);
    for (QLineSeries* s : {in_series_, out_series_}) {
        s->attachAxis(time_axis_);
        s->attachAxis(rate_axis_);
    }
    view_ = new TrafficChartView(chart_, [this](qint64 at) { show_readout_at(at); });

    summary_ = new QLabel(this);
    readout_ = new QLabel(this);
    readout_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    save_button_ = new QPushButton(QStringLiteral("Сохранить как PNG"), this);
    auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);

    auto* top = new QHBoxLayout;
    top->addWidget(new QLabel(QStringLiteral("Период:"), this));
    top->addWidget(range_box_);
    top->addStretch(1);
    top->addWidget(save_button_);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(summary_, 1);
    bottom->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(view_, 1);
    layout->addWidget(readout_);
    layout->addLayout(bottom);

    // Choosing a range asks again. Setting the same index emits no change and so makes no request.
    connect(range_box_, &QComboBox::currentIndexChanged, this, guarded([this](int) { request(); }));
    connect(save_button_, &QPushButton::clicked, this, guarded([this] { save_clicked(); }));
    connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Every open dialog receives every answer; draw filters by request number.
    connect(history_, &TrafficHistory::series_ready, this, guarded(this, &TrafficGraphDialog::draw));
    // The first request is for index 0, the hour.
    request();
}

void TrafficGraphDialog::set_range(Range range) { range_box_->setCurrentIndex(int(range)); }

TrafficGraphDialog::Range TrafficGraphDialog::range() const { return Range(range_box_->currentIndex()); }

void TrafficGraphDialog::request()
{
    const qint64 to = history_->now_ms();
    const qint64 from = to - range_ms(range());
    time_axis_->setFormat(time_format(range()));
    // The axis shows the new range before its data arrives.
    time_axis_->setRange(QDateTime::fromMSecsSinceEpoch(from), QDateTime::fromMSecsSinceEpoch(to));
    summary_->setText(QStringLiteral("Загрузка…"));
    awaited_ = history_->request_series(key_, from, to + 1);
}

void TrafficGraphDialog::draw(quint64 request, const TrafficSeries& series)
{
    if (request != awaited_)
        return;
    shown_ = series;
    // Both the averages and the peaks are swapped, so the summary follows the same view of the
    // link.
    if (swap_) {
        for (TrafficPoint& p : shown_.points) {
            std::swap(p.in_bps, p.out_bps);
            std::swap(p.in_peak, p.out_peak);
        }
    }
    QList<QPointF> in;
    QList<QPointF> out;
    in.reserve(shown_.points.size());
    out.reserve(shown_.points.size());
    // `top` is taken from the averaged rates only; peaks do not affect the unit or the axis.
    double peak_in = 0, peak_out = 0, sum_in = 0, sum_out = 0, top = 0;
    for (const TrafficPoint& p : shown_.points)
        top = std::max({top, p.in_bps, p.out_bps});
    // The axis counts in the unit of the range's largest rate.
    struct Unit {
        double bits;
        const char* name;
    };
    // Units run from largest to smallest and the first one not above `top` wins. For example, top
    // = 2.5e8 picks Mbit/s, so the points are divided by 1e6 and the axis ends at 275. A top below
    // 1 keeps bit/s.
    static const Unit units[] = {{1e9, "Гбит/с"}, {1e6, "Мбит/с"}, {1e3, "кбит/с"}, {1, "бит/с"}};
    const Unit* unit = &units[3];
    for (const Unit& u : units) {
        if (top >= u.bits) {
            unit = &u;
            break;
        }
    }
    rate_axis_->setTitleText(QString::fromUtf8(unit->name));
    for (const TrafficPoint& p : shown_.points) {
        in.append(QPointF(double(p.at_ms), p.in_bps / unit->bits));
        out.append(QPointF(double(p.at_ms), p.out_bps / unit->bits));
        peak_in = std::max(peak_in, p.in_peak);
        peak_out = std::max(peak_out, p.out_peak);
        sum_in += p.in_bps;
        sum_out += p.out_bps;
    }
    in_series_->replace(in);
    out_series_->replace(out);
    // The axis gets 10 % headroom. An empty or all-zero series gets 0 to 1000.
    rate_axis_->setRange(0, top > 0 ? top * 1.1 / unit->bits : 1000.0);
    if (shown_.points.isEmpty()) {
        summary_->setText(QStringLiteral("Нет данных за этот период"));
    } else {
        // The average is the plain mean over points, not weighted by time.
        const double n = double(shown_.points.size());
        summary_->setText(QStringLiteral("Пик: ↓ %1 ↑ %2    Среднее: ↓ %3 ↑ %4")
                              .arg(format_bit_rate(peak_in), format_bit_rate(peak_out),
                                   format_bit_rate(sum_in / n), format_bit_rate(sum_out / n)));
    }
    // The old readout referred to the previous points, so it is cleared.
    readout_->clear();
    // The signal comes only after everything above is set, so a listener sees the finished
    // drawing.
    Q_EMIT series_shown();
}

QString TrafficGraphDialog::summary_text() const { return summary_->text(); }
QString TrafficGraphDialog::readout_text() const { return readout_->text(); }

void TrafficGraphDialog::show_readout_at(qint64 at_ms)
{
    const QList<TrafficPoint>& points = shown_.points;
    if (points.isEmpty())
        return;
    // This relies on the points being ordered by time. The search finds the first point at or
    // after the pointer.
    auto it = std::lower_bound(points.begin(), points.end(), at_ms,
                               [](const TrafficPoint& p, qint64 t) { return p.at_ms < t; });
    // Past the last point, the last one is shown. Otherwise the earlier neighbour is taken only
    // when it is strictly closer: with points at 1000 and 2000, 1400 shows 1000 and 1500 shows
    // 2000.
    if (it == points.end())
        --it;
    else if (it != points.begin() && at_ms - (it - 1)->at_ms < it->at_ms - at_ms)
        --it;
    readout_->setText(QStringLiteral("%1: ↓ %2 ↑ %3")
                          .arg(QLocale(QLocale::Russian).toString(QDateTime::fromMSecsSinceEpoch(it->at_ms),
                                                                   QStringLiteral("dd.MM.yyyy HH:mm:ss")),
                               format_bit_rate(it->in_bps), format_bit_rate(it->out_bps)));
}

bool TrafficGraphDialog::save_png(const QString& path)
{
    // The view is grabbed at its current size, so the image matches the screen.
    return view_->grab().save(path, "PNG");
}

void TrafficGraphDialog::save_clicked()
{
    QString path = prompts::get_save_file_name(this, QStringLiteral("Сохранить график"), QString(),
                                               QStringLiteral("Изображения PNG (*.png)"));
    if (path.isEmpty())
        return;
    // A missing extension is added; ".PNG" in any case is accepted as it stands.
    if (!path.endsWith(QStringLiteral(".png"), Qt::CaseInsensitive))
        path += QStringLiteral(".png");
    if (!save_png(path))
        prompts::warning(this, QStringLiteral("График трафика"),
                         QStringLiteral("Не удалось сохранить файл %1").arg(path));
}
