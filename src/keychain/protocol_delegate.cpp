/*
 * Offers the fixed protocol list in a combo box and writes the chosen text back to the cell as its
 * edit value.
 */
#include "keychain/protocol_delegate.h"

#include <QComboBox>

ProtocolDelegate::ProtocolDelegate(QObject* parent)
    : QStyledItemDelegate(parent),
      protocols{QStringLiteral("SSH"), QStringLiteral("RDP"), QStringLiteral("VNC"), QStringLiteral("SNMP")}
{
}

QWidget* ProtocolDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const
{
    auto* combo = new QComboBox(parent);
    combo->addItems(protocols);
    return combo;
}

void ProtocolDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    auto* combo = qobject_cast<QComboBox*>(editor);
    if (!combo)
        return;
    // A value outside the list (FTP) leaves the first entry selected.
    const int i = protocols.indexOf(index.data(Qt::EditRole).toString());
    // indexOf is case-sensitive, so "ssh" is not found either; committing such an editor stores
    // the first entry, "SSH".
    if (i >= 0)
        combo->setCurrentIndex(i);
}

void ProtocolDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    if (auto* combo = qobject_cast<QComboBox*>(editor))
        model->setData(index, combo->currentText(), Qt::EditRole);
}
