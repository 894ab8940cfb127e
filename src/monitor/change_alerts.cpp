/*
 * Turns node status changes into user alerts. on_change tracks which nodes are red and queues a
 * node's fall or recovery; a single-shot timer gathers the queued changes over one window, and
 * flush sends them as one message. send shows the message as a tray balloon when the system
 * supports that, otherwise on the status bar, and always emits alert_sent. tell sends a one-off
 * message without batching, and the tray icon is created on first need with the last status text
 * as its tooltip.
 */
#include "monitor/change_alerts.h"

#include "map/computer_node.h"
#include "map/default_icons.h"

#include <QApplication>
#include <QDateTime>
#include <QIcon>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <algorithm>
#include <utility>

namespace {

constexpr int kNamesInSummary = 5;
// Status-bar messages stay visible for 60 seconds.
constexpr int kStatusBarMs = 60000;

QString clock_text(qint64 at_ms)
{
    return QDateTime::fromMSecsSinceEpoch(at_ms).toString(QStringLiteral("HH:mm:ss"));
}

// Russian plural class of n: 0 for "1 узел", 1 for "2 узла", 2 for "5 узлов".
int plural_class(int n)
{
    // Examples: 21 gives 0; 22 gives 1; 12 gives 2 because a tens value of 12 is excluded; 111
    // gives 2; and 0 gives 2.
    const int tens = n % 100;
    const int ones = n % 10;
    if (ones == 1 && tens != 11)
        return 0;
    if (ones >= 2 && ones <= 4 && (tens < 12 || tens > 14))
        return 1;
    return 2;
}

QString names_of(const QList<std::pair<QString, QString>>& nodes)
{
    QStringList parts;
    // Lists at most kNamesInSummary nodes as "name (ip)". With 7 nodes, the first 5 appear,
    // followed by " и ещё 2".
    for (int i = 0; i < nodes.size() && i < kNamesInSummary; ++i)
        parts << QStringLiteral("%1 (%2)").arg(nodes.at(i).first, nodes.at(i).second);
    QString out = parts.join(QStringLiteral(", "));
    if (nodes.size() > kNamesInSummary)
        out += QStringLiteral(" и ещё %1").arg(nodes.size() - kNamesInSummary);
    return out;
}

}  // namespace

QString nodes_count_text(int n)
{
    static const char* const forms[] = {"узел", "узла", "узлов"};
    // The word form is chosen by plural_class, e.g. 5 gives "5 узлов".
    return QStringLiteral("%1 %2").arg(n).arg(QString::fromUtf8(forms[plural_class(n)]));
}

ChangeAlerts::ChangeAlerts(QStatusBar* bar, QObject* parent)
    : QObject(parent), status_bar(bar), gather_timer(new QTimer(this))
{
    // The timer is single-shot, and on_change starts it only when it is idle. So the window runs
    // from the first queued change, and later changes do not extend it.
    gather_timer->setSingleShot(true);
    gather_timer->setInterval(kGatherMs);
    connect(gather_timer, &QTimer::timeout, this, &ChangeAlerts::flush);
}

void ChangeAlerts::on_change(const NodeStatusEvent& e)
{
    // was_red is read before the set is updated, so it reflects the state before this event. The
    // set is updated before any early return, so it stays current while alerts are disabled,
    // untracked or paused. Statuses other than the four named here leave the set unchanged.
    const bool was_red = red_.contains(e.node_id);
    if (e.status == QLatin1String("red")) {
        red_.insert(e.node_id);
    } else if (e.status == QLatin1String("green") || e.status == QLatin1String("black") ||
               e.status == QLatin1String("off")) {
        red_.remove(e.node_id);
    }
    if (!enabled || !e.node || !e.node->track || e.node->global_pause || (grouped_elsewhere && grouped_elsewhere()))
        return;
    // Going down is told only for a node seen up before: right after the
    // start every node's first result would otherwise sound like news.
    const bool down = e.status == QLatin1String("red") && !was_red &&
                      (e.previous == QLatin1String("green") || e.previous == QLatin1String("yellow"));
    // A recovery counts only for a node held as red, so green after yellow, or as a first result,
    // is not reported.
    const bool up = e.status == QLatin1String("green") && was_red;
    if (!down && !up)
        return;
    (down ? down_ : up_).append(Item{e.name, e.ip, e.at_ms});
    // Events are not deduplicated, so a node that falls and recovers within one window appears in
    // both lists.
    if (!gather_timer->isActive())
        gather_timer->start();
}

void ChangeAlerts::flush()
{
    // Stopping the timer means that, after a direct call, a pending timeout does not fire a second
    // flush.
    gather_timer->stop();
    if (down_.isEmpty() && up_.isEmpty())
        return;
    // The queues are emptied before the enabled check, so changes gathered while alerts were off
    // are dropped rather than delivered later.
    const QList<Item> down = std::exchange(down_, {});
    const QList<Item> up = std::exchange(up_, {});
    if (!enabled)
        return;
    // Only falls beep; recoveries are silent.
    if (sound && !down.isEmpty())
        QApplication::beep();

    // A single change gets its own title and text naming the node and the time; the status-bar
    // line puts the time first.
    if (down.size() + up.size() == 1) {
        const bool is_down = !down.isEmpty();
        const Item& it = is_down ? down.first() : up.first();
        const QString what = is_down ? QStringLiteral("недоступен") : QStringLiteral("снова доступен");
        const QString title = is_down ? QStringLiteral("Узел недоступен") : QStringLiteral("Узел снова доступен");
        const QString text = QStringLiteral("«%1» (%2) %3 с %4").arg(it.name, it.ip, what, clock_text(it.at_ms));
        send(title, text, QStringLiteral("%1 — узел %2").arg(clock_text(it.at_ms), text));
        return;
    }

    QStringList heads;
    QStringList lines;
    // at becomes the latest timestamp among the gathered changes and is shown once for the whole
    // message.
    qint64 at = 0;
    auto part = [&](const QList<Item>& items, const char* one, const char* many) {
        if (items.isEmpty())
            return;
        QList<std::pair<QString, QString>> nodes;
        for (const Item& it : items) {
            nodes.append({it.name, it.ip});
            at = std::max(at, it.at_ms);
        }
        // "21 узел недоступен", "12 узлов недоступны".
        const char* verb = plural_class(int(items.size())) == 0 ? one : many;
        const QString head = nodes_count_text(int(items.size())) + QLatin1Char(' ') + QString::fromUtf8(verb);
        heads << head;
        lines << head + QStringLiteral(": ") + names_of(nodes);
    };
    part(down, "недоступен", "недоступны");
    part(up, "снова доступен", "снова доступны");
    const QString title = heads.join(QStringLiteral(", "));
    const QString text = lines.join(QLatin1Char('\n')) + QStringLiteral("\n(%1)").arg(clock_text(at));
    // The status-bar form joins the lines with "; " so that it fits on one line.
    send(title, text, QStringLiteral("%1 — %2").arg(clock_text(at), lines.join(QStringLiteral("; "))));
}

void ChangeAlerts::tell(const QString& title, const QString& text, bool alarm)
{
    if (!enabled)
        return;
    const QString at = clock_text(QDateTime::currentMSecsSinceEpoch());
    // Newlines in text become "; " only in the status-bar line; the tray balloon keeps them.
    send(title, text, QStringLiteral("%1 — %2").arg(at, QString(text).replace(QLatin1Char('\n'), QStringLiteral("; "))));
    if (alarm && sound)
        QApplication::beep();
}

QSystemTrayIcon* ChangeAlerts::tray()
{
    // Created lazily with a fixed icon. The tooltip is the last status set, or the fixed default
    // when none was set.
    if (!tray_) {
        tray_ = new QSystemTrayIcon(QIcon(icon_path(QStringLiteral("Generic"), QStringLiteral("green"))), this);
        tray_->setToolTip(tray_status_.isEmpty() ? QStringLiteral("Kestrune") : tray_status_);
    }
    return tray_;
}

void ChangeAlerts::set_tray_status(const QString& text)
{
    tray_status_ = text;
    // Without an existing tray, an empty status or a missing system tray creates nothing; the text
    // is still kept for a later tray() call.
    if (!tray_ && (text.isEmpty() || !QSystemTrayIcon::isSystemTrayAvailable()))
        return;
    tray()->setToolTip(text.isEmpty() ? QStringLiteral("Kestrune") : text);
    tray_->show();
}

void ChangeAlerts::send(const QString& title, const QString& text, const QString& line)
{
    // The balloon stays for 15000 ms. When there is neither balloon support nor a status bar, only
    // the signal is emitted.
    if (QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages()) {
        tray()->show();
        tray_->showMessage(title, text, QSystemTrayIcon::Warning, 15000);
    } else if (status_bar) {
        status_bar->showMessage(line, kStatusBarMs);
    }
    Q_EMIT alert_sent(title, text);
}
