/*
 * Shows an error's detail text in a modal dialog with a read-only text view, a copy button and a
 * close button. show_error first offers the text to prompts::route_error, so when a responder is
 * installed no dialog is built at all. Otherwise it runs an ErrorDialog with exec and returns once
 * it is closed. Both button handlers are wrapped by guarded, so a throw inside them reaches the
 * failure hook instead of unwinding through Qt.
 */
#include "app/error_dialog.h"

#include "app/guarded.h"
#include "app/prompts.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

namespace {
const QString kCopyText = QStringLiteral("📋 Скопировать ошибку");
const QString kCopiedText = QStringLiteral("✅ Скопировано!");
}  // namespace

ErrorDialog::ErrorDialog(const QString& title, const QString& message, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    resize(700, 450);

    auto* layout = new QVBoxLayout(this);
    text_edit = new QTextEdit(this);
    text_edit->setReadOnly(true);
    text_edit->setAcceptRichText(false);
    text_edit->setPlainText(message);
    text_edit->setStyleSheet(QStringLiteral(
        "background-color: #1e1e1e; color: #ff5555; font-family: monospace; font-size: 13px; padding: 10px;"));
    layout->addWidget(text_edit);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    btn_copy = new QPushButton(kCopyText, this);
    connect(btn_copy, &QPushButton::clicked, this, guarded(this, &ErrorDialog::copy_to_clipboard));
    buttons->addWidget(btn_copy);
    auto* btn_close = new QPushButton(QStringLiteral("Закрыть"), this);
    connect(btn_close, &QPushButton::clicked, this, guarded([this] { accept(); }));
    buttons->addWidget(btn_close);
    layout->addLayout(buttons);
}

void ErrorDialog::copy_to_clipboard()
{
    QApplication::clipboard()->setText(text_edit->toPlainText());
    // The label switches to kCopiedText here, and the single-shot timer below switches it back
    // 2000 ms later. A second click within that time queues one more revert.
    btn_copy->setText(kCopiedText);
    // Bound to the dialog: a timer whose dialog is gone does nothing.
    QTimer::singleShot(2000, this, guarded([this] { btn_copy->setText(kCopyText); }));
}

void show_error(const QString& title, const QString& text, QWidget* parent)
{
    // When a responder takes the error, nothing is shown and the function returns at once.
    if (prompts::route_error(title, text))
        return;
    // The dialog lives on the stack, so it is destroyed as soon as exec returns.
    ErrorDialog dialog(title, text, parent);
    dialog.exec();
}
