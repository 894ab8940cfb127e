#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

#include "monitor/ping_method.h"

class ChangeAlerts;
class ComputerNode;
class NodeStatusWatch;
class PingCoordinator;
class QGraphicsScene;
class QLabel;
class QMainWindow;
class QSettings;
class ReachabilityHistory;
struct MonitorLoad;

// What the main window's monitor adds to the bare ping tick: the reachability
// history with its dialog and the availability in the node tooltip, the
// change alerts, and the lag message in the status bar.
class MonitorServices : public QObject {
    Q_OBJECT
public:
    // `profile_dir` gives the current profile's folder ("" for none).
    MonitorServices(QMainWindow* window, QGraphicsScene* scene, PingCoordinator* coordinator,
                    std::function<QString()> profile_dir, const QString& history_path);
    ~MonitorServices() override;

    // Reads ping_per_tick, change_alerts and ping_method of AppConfig.
    void apply_settings(const QSettings& config);

    // Checks by the built-in prober or the system ping as `setting` ("auto",
    // "icmp", "ping") and the machine's sockets allow.
    void apply_ping_method(const QString& setting);
    PingMethodChoice ping_choice;

    // "История доступности" of one node.
    void show_history(ComputerNode* node, QWidget* parent);

    // The node's tooltip with its availability over the last 24 hours.
    QString tooltip_for(const ComputerNode* node) const;
    // Lines other parts add to a node's tooltip (its service checks).
    std::function<QStringList(const ComputerNode*)> more_tooltip_lines;

    QString profile_name() const;

    PingCoordinator* coordinator;
    std::unique_ptr<ReachabilityHistory> history;  // empty when the file cannot be opened
    std::unique_ptr<NodeStatusWatch> watch;
    std::unique_ptr<ChangeAlerts> alerts;
    QLabel* lag_label;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void show_lag(const MonitorLoad& load);

    QGraphicsScene* scene_;
    std::function<QString()> profile_dir_;
};

// ping_per_tick read leniently: 3 when absent or not a whole number, kept
// within 1 to 100.
int read_ping_per_tick(const QSettings& config);
