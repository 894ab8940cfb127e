#pragma once

#include <QWidget>

class QPainter;

// The scale of the link load overlay, kept in the bottom-left corner of the
// view it is put on: the colours from 0 % to 150 %, and those of an
// interface that is down and of a link without a rate.
class LoadLegend : public QWidget {
    Q_OBJECT
public:
    // `viewport`: the view's viewport; the legend follows its size.
    explicit LoadLegend(QWidget* viewport);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();
};

// Draws the legend into `box` (as large as LoadLegend::sizeHint() for the
// font), on screen and in exports of the map.
void paint_load_legend(QPainter& painter, const QRect& box, const QFont& font);
QSize load_legend_size(const QFont& font);
