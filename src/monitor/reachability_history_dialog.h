#pragma once

#include <QDialog>

class QLabel;
class QTableWidget;
class ReachabilityHistory;
class ReachabilityTimeline;

// "История доступности" of one node: the last 24 hours and the last 7 days as
// timelines with their availability, and the list of changes, newest first.
class ReachabilityHistoryDialog : public QDialog {
    Q_OBJECT
public:
    ReachabilityHistoryDialog(const ReachabilityHistory& history, const QString& profile, const QString& ip,
                              const QString& name, qint64 now_ms, QWidget* parent = nullptr);

    QLabel* day_label;
    QLabel* week_label;
    ReachabilityTimeline* day_timeline;
    ReachabilityTimeline* week_timeline;
    QTableWidget* changes_table;
};
