#pragma once

#include "monitor/node_status_watch.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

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

    bool enabled = true;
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
    QSystemTrayIcon* tray_ = nullptr;
};

// "1 узел", "3 узла", "12 узлов".
QString nodes_count_text(int n);
