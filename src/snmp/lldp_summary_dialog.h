#pragma once

#include "snmp/lldp_links.h"

#include <QDialog>
#include <QHash>
#include <QList>
#include <QStringList>

class QLabel;
class QListWidget;
class QPushButton;

// The summary of "Найти связи (LLDP)": how many links were found, added and
// already on the map, the nodes that could not be read, and the neighbours
// not on the map, each with a box; "Добавить на карту" accepts the dialog
// with the ticked ones (all at first).
class LldpSummaryDialog : public QDialog {
    Q_OBJECT
public:
    // `problems`: one line per node that was not read ("name: why");
    // `names`: the map's node names by id, for who saw each neighbour.
    LldpSummaryDialog(const LldpLinkSearch& search, int asked, int without_rule, const QStringList& problems,
                      const QHash<quint64, QString>& names, QWidget* parent = nullptr);

    // Positions in search.unknown of the ticked neighbours.
    QList<int> chosen() const;

    QLabel* counts;
    QListWidget* neighbours;
    QPushButton* btn_add;  // absent (nullptr) when every neighbour is on the map
    QPushButton* btn_close;
};
