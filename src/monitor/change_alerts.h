#pragma once

#include "monitor/node_status_watch.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <functional>

class QStatusBar;
class QSystemTrayIcon;
class QTimer;

// Tells the user when a watched node goes down (turns red) or comes back
// (turns green after being red): a desktop notification through the system
// tray where there is one, else a line in the status bar. Changes that arrive
// close together (one tick of the monitor) come as one summary.
class ChangeAlerts : public QObject {
    Q_OBJECT
public:
    static constexpr int kGatherMs = 250;

    explicit ChangeAlerts(QStatusBar* status_bar, QObject* parent = nullptr);

    void on_change(const NodeStatusEvent& event);

    // Sends what was gathered now.
    void flush();

    // An alert told by another part of the program (outages grouped by the
    // nodes' dependencies), through the same tray or status bar; `alarm`
    // when something went down, which may sound.
    void tell(const QString& title, const QString& text, bool alarm);
    // The tray icon's tooltip ("" for the program's name alone); the icon is
    // shown from the first one that is not empty.
    void set_tray_status(const QString& text);

    bool enabled = true;
    bool sound = false;  // a beep with every alarm
    // While it answers true, nodes going down or up are not told here: the
    // other part tells them (so none is told twice).
    std::function<bool()> grouped_elsewhere;
    QStatusBar* status_bar;
    QTimer* gather_timer;

Q_SIGNALS:
    // Every alert as it is sent.
    void alert_sent(const QString& title, const QString& text);

private:
    struct Item {
        QString name;
        QString ip;
        qint64 at_ms = 0;
    };
    void send(const QString& title, const QString& text, const QString& line);

    QSet<quint64> red_;  // nodes now red
    QList<Item> down_;
    QList<Item> up_;
    QSystemTrayIcon* tray();

    QSystemTrayIcon* tray_ = nullptr;
    QString tray_status_;
};

// "1 узел", "3 узла", "12 узлов".
QString nodes_count_text(int n);
