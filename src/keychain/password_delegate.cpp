#include "keychain/password_delegate.h"

#include <QLineEdit>

PasswordDelegate::PasswordDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

QString PasswordDelegate::displayText(const QVariant& value, const QLocale&) const
{
    // Per code point, so a character outside the BMP is one bullet too.
    const qsizetype n = value.toString().toUcs4().size();
    return QString(n, QChar(0x2022));
}

QWidget* PasswordDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const
{
    auto* edit = new QLineEdit(parent);
    edit->setEchoMode(QLineEdit::Password);
    return edit;
}
