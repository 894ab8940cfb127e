#pragma once

#include <QDialog>

class QPushButton;
class QTextEdit;

class ErrorDialog : public QDialog {
    Q_OBJECT
public:
    ErrorDialog(const QString& title, const QString& message, QWidget* parent = nullptr);

    void copy_to_clipboard();

    QTextEdit* text_edit;
    QPushButton* btn_copy;
};

// Shows the detail text modally in ErrorDialog; returns when it is closed.
void show_error(const QString& title, const QString& text, QWidget* parent = nullptr);
