#pragma once

#include "traffic/traffic_store.h"

#include <QDialog>
#include <optional>

class QChart;
class QChartView;
class QComboBox;
class QDateTimeAxis;
class QLabel;
class QLineSeries;
class QPushButton;
class QValueAxis;
class TrafficHistory;
class TrafficChartView;

// "График трафика": in and out bit/s of one link end over the last hour,
// day, week or month, with the local time on the axis, a readout under the
// pointer, the peak and the average of the range shown, and a PNG copy.
// The series is read on the history's thread; the dialog opens at once and
// draws it when it comes.
class TrafficGraphDialog : public QDialog {
    Q_OBJECT
public:
    enum class Range { Hour, Day, Week, Month };

    // `swap` shows the interface's out as the link's in: the graph is drawn
    // as the link's first end sees it even when only the far end is read.
    TrafficGraphDialog(TrafficHistory* history, const TrafficKey& key, const QString& title, bool swap,
                       QWidget* parent = nullptr);

    void set_range(Range range);
    Range range() const;
    // Saves the chart as shown; false when it could not be written.
    bool save_png(const QString& path);

    // What is drawn (for tests): the points of the range, in bit/s.
    const TrafficSeries& shown() const { return shown_; }
    QString summary_text() const;
    QString readout_text() const;
    // The readout for the point nearest a time, as the pointer shows it.
    void show_readout_at(qint64 at_ms);

Q_SIGNALS:
    void series_shown();

private:
    void request();
    void draw(quint64 request, const TrafficSeries& series);
    void save_clicked();

    TrafficHistory* history_;
    TrafficKey key_;
    bool swap_;
    quint64 awaited_ = 0;
    TrafficSeries shown_;
    QComboBox* range_box_;
    TrafficChartView* view_;
    QChart* chart_;
    QLineSeries* in_series_;
    QLineSeries* out_series_;
    QDateTimeAxis* time_axis_;
    QValueAxis* rate_axis_;
    QLabel* summary_;
    QLabel* readout_;
    QPushButton* save_button_;
};
