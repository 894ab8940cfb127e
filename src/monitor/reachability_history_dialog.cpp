/*
 * Builds the history dialog of one node from the store: the week's ping changes feed both
 * timelines and their availability figures, and the week's service check changes join them in the
 * table. The day's spans are cut from the same list as the week's, so no second read is made.
 * Every widget is filled in the constructor and none is refreshed afterwards.
 */
#include "monitor/reachability_history_dialog.h"

#include "monitor/ping_method.h"
#include "monitor/reachability_history.h"
#include "monitor/reachability_timeline.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QIcon>
#include <QPixmap>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace {
// Check states use the map colours where one fits and amber for "warning"; any other state shows
// as black.
QColor check_state_colour(const QString& state)
{
    if (state == QLatin1String("ok"))
        return status_colour(QStringLiteral("green"));
    if (state == QLatin1String("warning"))
        return QColor(0xf5, 0x9e, 0x0b);
    if (state == QLatin1String("down"))
        return status_colour(QStringLiteral("red"));
    return status_colour(QStringLiteral("black"));
}
}  // namespace

ReachabilityHistoryDialog::ReachabilityHistoryDialog(const ReachabilityHistory& history, const QString& profile,
                                                     const QString& ip, const QString& name, qint64 now_ms,
                                                     QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("История доступности — %1").arg(name));
    resize(760, 560);
    auto* layout = new QVBoxLayout(this);

    auto* head = new QLabel(QStringLiteral("<b>%1</b> (%2)").arg(name.toHtmlEscaped(), ip.toHtmlEscaped()), this);
    layout->addWidget(head);

    // changes() also returns the last change before the week, which lets the spans tell the status
    // at the week's start.
    const QList<StatusChange> week = history.changes(profile, ip, name, now_ms - 7 * kDayMs, now_ms);
    const std::vector<StatusSpan> week_spans = status_spans(week, now_ms - 7 * kDayMs, now_ms);
    // The day reuses the week's list instead of reading the store again.
    const std::vector<StatusSpan> day_spans = status_spans(week, now_ms - kDayMs, now_ms);

    day_label = new QLabel(QStringLiteral("Последние 24 часа — доступность: %1")
                               .arg(availability_text(availability_percent(day_spans))),
                           this);
    layout->addWidget(day_label);
    day_timeline = new ReachabilityTimeline(this);
    day_timeline->set_spans(day_spans, now_ms - kDayMs, now_ms);
    layout->addWidget(day_timeline);

    week_label = new QLabel(QStringLiteral("Последние 7 дней — доступность: %1")
                                .arg(availability_text(availability_percent(week_spans))),
                            this);
    layout->addWidget(week_label);
    week_timeline = new ReachabilityTimeline(this);
    week_timeline->set_spans(week_spans, now_ms - 7 * kDayMs, now_ms);
    layout->addWidget(week_timeline);

    layout->addWidget(new QLabel(QStringLiteral("Изменения за 7 дней:"), this));
    changes_table = new QTableWidget(0, 2, this);
    changes_table->setHorizontalHeaderLabels({QStringLiteral("Время"), QStringLiteral("Состояние")});
    changes_table->horizontalHeader()->setStretchLastSection(true);
    changes_table->verticalHeader()->setVisible(false);
    changes_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    changes_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Ping changes and the node's service check changes, newest first.
    QList<StatusChange> rows = history.check_changes(profile, ip, name, now_ms - 7 * kDayMs, now_ms);
    // Ping changes are appended after the check changes, so at equal times the checks come first
    // before the sort.
    for (const StatusChange& c : week) {
        // The change before the week only tells how the week began.
        if (c.at_ms >= now_ms - 7 * kDayMs)
            rows.append(c);
    }
    // The sort is stable, so changes at the same millisecond keep the order they were gathered in.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const StatusChange& a, const StatusChange& b) { return a.at_ms < b.at_ms; });
    // Walking backwards puts the newest first; at equal times a ping change therefore shows above
    // a check change.
    for (auto it = rows.crbegin(); it != rows.crend(); ++it) {
        const int row = changes_table->rowCount();
        changes_table->insertRow(row);
        changes_table->setItem(row, 0, new QTableWidgetItem(QDateTime::fromMSecsSinceEpoch(it->at_ms).toString(
                                           QStringLiteral("dd.MM.yyyy HH:mm:ss"))));
        QString words;
        if (!it->check.isEmpty()) {
            // For a check row, status holds the check's state and detail its text.
            words = QStringLiteral("Служба %1: %2").arg(it->check, it->detail);
        } else {
            words = status_words(it->status, it->dns_error);
            if (it->rtt_ms)
                words += QStringLiteral(" (") + delay_text(it->rtt_ms).toLower() + QLatin1Char(')');
        }
        auto* state = new QTableWidgetItem(words);
        state->setIcon([&] {
            QPixmap swatch(12, 12);
            // Ping statuses take the map colours and check states their own mapping, since both
            // are kept in the status field.
            swatch.fill(it->check.isEmpty() ? status_colour(it->status) : check_state_colour(it->status));
            return QIcon(swatch);
        }());
        changes_table->setItem(row, 1, state);
    }
    changes_table->resizeColumnToContents(0);
    layout->addWidget(changes_table, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    buttons->button(QDialogButtonBox::Close)->setText(QStringLiteral("Закрыть"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}
