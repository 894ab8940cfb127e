#pragma once

#include <QStringList>
#include <QStyledItemDelegate>

// Edits the "Протокол" column of the password manager in a combo box.
class ProtocolDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit ProtocolDelegate(QObject* parent = nullptr);

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;

    QStringList protocols;
};
