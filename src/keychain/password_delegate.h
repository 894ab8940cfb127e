#pragma once

#include <QStyledItemDelegate>

// The "Пароль" column of the password manager: shown as one "•" per
// character, edited in a line edit with password echo. The cell keeps the
// real text.
class PasswordDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    explicit PasswordDelegate(QObject* parent = nullptr);

    QString displayText(const QVariant& value, const QLocale& locale) const override;
    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};
