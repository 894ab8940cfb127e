#pragma once

#include "sync/universal_sync_client.h"

#include <QDialog>
#include <QList>
#include <QString>

class QPushButton;
class QTreeWidget;

// The versions the service keeps, newest first, each with the profile it
// holds, the one this profile last pushed or pulled here marked;
// "Восстановить" ends it accepted with the chosen version.
class SyncVersionsDialog : public QDialog {
    Q_OBJECT
public:
    SyncVersionsDialog(const QList<SyncVersion>& versions, const QString& known_version, QWidget* parent = nullptr);

    QString selected_version() const;
    // "16.12.2026 08:01:02" in local time, or the text as the service sent it.
    static QString display_time(const QString& updated_at);

    QTreeWidget* list;
    QPushButton* btn_restore;

    static constexpr int kProfileColumn = 1;
    static constexpr int kSizeColumn = 2;
    static constexpr int kMarkColumn = 3;
};
