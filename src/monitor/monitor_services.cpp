/*
 * Connects the monitor's extra services to the ping coordinator and the main window. Each
 * node_seen from the coordinator starts NodeStatusWatch on that node, and its status changes go to
 * the reachability history, when that opened, and to ChangeAlerts. Each lag_changed drives a red
 * permanent status-bar label. An event filter on the scene replaces a node's tooltip with one that
 * adds the delay, other parts' lines and the 24-hour availability. apply_settings pushes the
 * configuration into the coordinator and the alerts, then picks the built-in prober or the system
 * ping.
 */
#include "monitor/monitor_services.h"

#include "app/prompts.h"
#include "app/settings_scopes.h"
#include "map/computer_node.h"
#include "monitor/change_alerts.h"
#include "monitor/icmp_prober.h"
#include "monitor/monitor_load.h"
#include "monitor/node_status_watch.h"
#include "monitor/ping_command.h"
#include "monitor/ping_coordinator.h"
#include "monitor/reachability_history.h"
#include "monitor/reachability_history_dialog.h"

#include <QDateTime>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QGraphicsSceneHelpEvent>
#include <QLabel>
#include <QMainWindow>
#include <QStatusBar>
#include <QToolTip>
#include <algorithm>

int read_ping_per_tick(const QSettings& config)
{
    // Kept within 1 to 100: a stored 0 becomes 1 and 250 becomes 100.
    return std::clamp(read_int_setting(config, QStringLiteral("ping_per_tick"), 3), 1, kMaxPerTickSetting);
}

MonitorServices::MonitorServices(QMainWindow* window, QGraphicsScene* scene, PingCoordinator* coordinator_,
                                 std::function<QString()> profile_dir, const QString& history_path)
    : QObject(window), coordinator(coordinator_), scene_(scene), profile_dir_(std::move(profile_dir))
{
    // If the history throws while opening, history stays empty. The status handler, show_history
    // and tooltip_for all check for that.
    try {
        history = std::make_unique<ReachabilityHistory>(history_path, QDateTime::currentMSecsSinceEpoch());
    } catch (const std::exception&) {
        // The map and its monitor work without a history; the menu entry says so.
    }
    // The profile name is asked for when each node is first met, so nodes met after a profile
    // switch carry the new name.
    watch = std::make_unique<NodeStatusWatch>([this] { return profile_name(); });
    alerts = std::make_unique<ChangeAlerts>(window->statusBar());

    connect(coordinator, &PingCoordinator::node_seen, watch.get(), &NodeStatusWatch::watch);
    connect(watch.get(), &NodeStatusWatch::status_changed, this, [this](const NodeStatusEvent& e) {
        if (history)
            history->record(e.profile, e.ip, e.name, StatusChange{e.at_ms, e.status, e.dns_error, e.rtt_ms});
        alerts->on_change(e);
    });

    lag_label = new QLabel(window);
    lag_label->setStyleSheet(QStringLiteral("color: #c0392b; font-weight: bold;"));
    lag_label->setVisible(false);
    window->statusBar()->addPermanentWidget(lag_label);
    connect(coordinator, &PingCoordinator::lag_changed, this, &MonitorServices::show_lag);

    // The filter catches the scene's help events, which are the tooltip requests over the map.
    scene_->installEventFilter(this);
}

// Members are destroyed in reverse order of declaration, so alerts would go before watch.
// Resetting watch here lets its closing "off" events reach both the history and the alerts while
// they still exist.
MonitorServices::~MonitorServices()
{
    // The last states end now, and reach the history before it closes.
    watch.reset();
}

QString MonitorServices::profile_name() const
{
    // No callback or an empty folder means no profile; otherwise the folder's last path component
    // is the profile name.
    const QString dir = profile_dir_ ? profile_dir_() : QString();
    return dir.isEmpty() ? QString() : QFileInfo(dir).fileName();
}

void MonitorServices::apply_settings(const QSettings& config)
{
    coordinator->per_tick = read_ping_per_tick(config);
    alerts->enabled = read_bool_lenient(config, QStringLiteral("change_alerts"), true);
    alerts->sound = read_bool_lenient(config, QStringLiteral("alert_sound"), false);
    apply_ping_method(read_ping_method(config));
}

void MonitorServices::apply_ping_method(const QString& setting)
{
    const QString system = current_system_name();
    std::unique_ptr<IcmpSocket> socket;
    IcmpAvailability availability;
    // On Windows, or when the setting normalizes to "ping", no socket is tried and availability
    // stays at none.
    if (normalized_ping_method(setting) != QLatin1String("ping") &&
        system.toLower() != QLatin1String("windows")) {
        // Passing none tries the datagram socket first, then raw. If neither opens, the reason is
        // filled in.
        socket = IcmpSocket::open(IcmpSocketKind::none, &availability.reason);
        if (socket)
            availability.kind = socket->kind();
    }
    ping_choice = choose_ping_method(setting, system, availability);
    // When the existing prober is kept, the socket opened above is closed as it goes out of scope
    // at the end of this function.
    if (ping_choice.method == PingMethod::icmp) {
        // A prober on the same kind of socket carries on with its checks.
        if (!coordinator->prober() || coordinator->prober()->kind() != ping_choice.socket)
            coordinator->set_prober(std::make_unique<IcmpProber>(std::move(socket)));
    } else if (coordinator->prober()) {
        coordinator->set_prober(nullptr);
    }
}

void MonitorServices::show_lag(const MonitorLoad& load)
{
    // With no lagging nodes the label is hidden and emptied, so no stale tooltip remains on it.
    if (load.lagging <= 0) {
        lag_label->clear();
        lag_label->setToolTip(QString());
        lag_label->setVisible(false);
        return;
    }
    lag_label->setText(lag_message(load) + QStringLiteral(" — ") + lag_hint(load));
    lag_label->setToolTip(lag_details(load));
    lag_label->setVisible(true);
}

void MonitorServices::show_history(ComputerNode* node, QWidget* parent)
{
    // Without a history, the user gets a warning instead of an empty dialog.
    if (!history) {
        prompts::warning(parent, QStringLiteral("История доступности"),
                         QStringLiteral("Файл истории доступности не удалось открыть."));
        return;
    }
    // The dialog is modal. exec() blocks until it closes, and the dialog reads the history by
    // reference.
    ReachabilityHistoryDialog dialog(*history, profile_name(), node->ip, node->name,
                                     QDateTime::currentMSecsSinceEpoch(), parent);
    dialog.exec();
}

QString MonitorServices::tooltip_for(const ComputerNode* node) const
{
    QString tip = node->toolTip();
    const QString delay = delay_text(average_rtt_ms(node->rtts_ms));
    // The delay line is shown only for tracked nodes that are not globally paused, and only when
    // delay_text gives something.
    if (!delay.isEmpty() && node->track && !node->global_pause)
        tip = tip.isEmpty() ? delay : tip + QLatin1Char('\n') + delay;
    if (more_tooltip_lines) {
        const QStringList more = more_tooltip_lines(node);
        if (!more.isEmpty())
            tip = tip.isEmpty() ? more.join(QLatin1Char('\n')) : tip + QLatin1Char('\n') + more.join(QLatin1Char('\n'));
    }
    // History entries are keyed by profile, so without a profile name there is no availability
    // line.
    if (!history || profile_name().isEmpty())
        return tip;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Only changes in the 24 hours that end now are fetched. A node with none gets no availability
    // line.
    const QList<StatusChange> day = history->changes(profile_name(), node->ip, node->name, now - kDayMs, now);
    if (day.isEmpty())
        return tip;
    const QString line = QStringLiteral("Доступность за 24 ч: %1")
                             .arg(availability_text(availability_percent(status_spans(day, now - kDayMs, now))));
    return tip.isEmpty() ? line : tip + QLatin1Char('\n') + line;
}

bool MonitorServices::eventFilter(QObject* watched, QEvent* event)
{
    // Other objects and other events pass through to the default handling.
    if (watched != scene_ || event->type() != QEvent::GraphicsSceneHelp)
        return QObject::eventFilter(watched, event);
    auto* help = static_cast<QGraphicsSceneHelpEvent*>(event);
    const ComputerNode* node = nullptr;
    // Items come topmost first. The loop stops at the first node found, or at the first visible
    // item that is not a node, so a visible item above a node hides the node's tooltip. Invisible
    // items are passed over.
    for (QGraphicsItem* item : scene_->items(help->scenePos())) {
        // A mark drawn over a node's icon is a child of the node.
        node = node_cast(item) ? node_cast(item) : node_cast(item->parentItem());
        if (node || item->isVisible())
            break;
    }
    // Returning false leaves the help event to the scene's own tooltip handling.
    if (!node || !node->isVisible())
        return false;
    const QString text = tooltip_for(node);
    if (text.isEmpty())
        return false;
    QToolTip::showText(help->screenPos(), text, help->widget());
    // Accepting the event and returning true keep the scene from showing its own tooltip over this
    // one.
    help->setAccepted(true);
    return true;
}
