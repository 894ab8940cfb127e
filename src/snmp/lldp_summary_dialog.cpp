/*
 * Builds the summary of an LLDP search: a selectable label with the found, added and present
 * counts, the number of nodes asked and skipped and the nodes that failed, then one checkable row
 * per unknown neighbour, in the order of search.unknown. The accept button exists only when there
 * are unknown neighbours. chosen maps the ticked rows back to positions in search.unknown, which
 * holds because the rows are added in that order and never sorted.
 */
#include "snmp/lldp_summary_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

LldpSummaryDialog::LldpSummaryDialog(const LldpLinkSearch& search, int asked, int without_rule,
                                     const QStringList& problems, const QHash<quint64, QString>& names,
                                     QWidget* parent)
    : QDialog(parent), btn_add(nullptr)
{
    setWindowTitle(QStringLiteral("Найти связи (LLDP)"));
    auto* layout = new QVBoxLayout(this);
    QString text = QStringLiteral("Найдено связей: %1\nДобавлено: %2\nУже были на карте: %3")
                       .arg(search.found)
                       .arg(search.added)
                       .arg(search.present);
    text += QStringLiteral("\n\nОпрошено узлов: %1").arg(asked);
    // The line about nodes without an SNMP rule appears only when some were skipped.
    if (without_rule > 0)
        text += QStringLiteral("\nБез правила SNMP (не опрашивались): %1").arg(without_rule);
    // Each problem goes on its own indented line under one heading.
    if (!problems.isEmpty())
        text += QStringLiteral("\nНе удалось прочитать:\n  ") + problems.join(QStringLiteral("\n  "));
    counts = new QLabel(text, this);
    counts->setTextInteractionFlags(Qt::TextSelectableByMouse);
    counts->setWordWrap(true);
    counts->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(counts);

    neighbours = new QListWidget(this);
    for (const UnknownNeighbour& n : search.unknown) {
        QStringList seen;
        for (const NeighbourSighting& s : n.seen_by)
            seen << QStringLiteral("%1 %2").arg(names.value(s.node_id), s.local_port.name.isEmpty() ? QStringLiteral("?")
                                                                                                    : s.local_port.name);
        const QString line = QStringLiteral("%1  %2  (%3; виден: %4)")
                                 .arg(n.node_name(), n.management_address.isEmpty() ? QStringLiteral("без адреса")
                                                                                     : n.management_address,
                                      n.model, seen.join(QStringLiteral(", ")));
        auto* item = new QListWidgetItem(line, neighbours);
        // Rows can be ticked but not selected, and they start ticked, so accepting adds every
        // neighbour unless the user unticks some.
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Checked);
    }
    auto* buttons = new QDialogButtonBox(this);
    if (!search.unknown.empty()) {
        layout->addWidget(new QLabel(QStringLiteral("Соседи, которых нет на карте:"), this));
        layout->addWidget(neighbours);
        btn_add = buttons->addButton(QStringLiteral("Добавить на карту"), QDialogButtonBox::AcceptRole);
    } else {
        // The list is built even when it is empty and only hidden, so chosen can still read it and
        // gives an empty list.
        neighbours->hide();
        layout->addStretch();
    }
    btn_close = buttons->addButton(QStringLiteral("Закрыть"), QDialogButtonBox::RejectRole);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // The window is taller only when the list of neighbours is shown.
    resize(560, search.unknown.empty() ? 220 : 420);
}

QList<int> LldpSummaryDialog::chosen() const
{
    QList<int> out;
    for (int i = 0; i < neighbours->count(); ++i) {
        if (neighbours->item(i)->checkState() == Qt::Checked)
            out << i;
    }
    return out;
}
