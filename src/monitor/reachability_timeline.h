#pragma once

#include "monitor/status_timeline.h"

#include <QWidget>
#include <vector>

// A strip of coloured spans, one colour per status, over a stretch of time;
// pointing at a span shows its times and status.
class ReachabilityTimeline : public QWidget {
    Q_OBJECT
public:
    explicit ReachabilityTimeline(QWidget* parent = nullptr);

    void set_spans(std::vector<StatusSpan> spans, qint64 from_ms, qint64 to_ms);

    // What the tooltip says at x (widget coordinates); "" outside every span.
    QString text_at(int x) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;

private:
    QRectF strip() const;
    qint64 time_at(int x) const;

    std::vector<StatusSpan> spans_;
    qint64 from_ms_ = 0;
    qint64 to_ms_ = 1;
};

// The colour of a status on the map icons.
QColor status_colour(const QString& status);
