#pragma once

// The one seam through which the program asks the user something in a modal
// box: message boxes, text prompts, file and colour choosers, the error
// dialog. The program shows the real Qt dialogs; a test installs a responder
// that answers instead and reads back what was asked.

#include <QColor>
#include <QLineEdit>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <optional>

class QAction;
class QMenu;
class QPoint;
class QWidget;

struct Prompt {
    enum class Kind { Information, Warning, Critical, Question, Text, OpenFile, SaveFile, Directory, Color, Menu, Error, Item };
    Kind kind;
    QString title;
    QString text;  // message text, input label, or the detail text of an error
    QMessageBox::StandardButtons buttons = QMessageBox::NoButton;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton;
    QLineEdit::EchoMode echo = QLineEdit::Normal;
    QString initial;  // initial text, folder, or colour name
    QString filter;   // file dialogs
    QStringList items;  // item choice
};

// A responder returns the answer:
//  - message boxes: a QMessageBox::StandardButton as int (invalid → Escape/closed);
//  - text prompts: a QString (invalid → cancelled);
//  - item choice: the chosen entry's text (invalid → cancelled);
//  - file dialogs: a QString path (invalid or empty → cancelled); for a save
//    dialog a QStringList {path, chosen filter} is accepted too;
//  - colour: a QColor (invalid → cancelled);
//  - popup menu: the text of the entry to choose (invalid → closed);
//  - error dialog: ignored.
using PromptResponder = std::function<QVariant(const Prompt&)>;

void set_prompt_responder(PromptResponder responder);
bool has_prompt_responder();

namespace prompts {

QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button);
QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text);
QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button);

// Empty optional when cancelled.
std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                QLineEdit::EchoMode echo = QLineEdit::Normal,
                                const QString& initial = QString());

// A choice among fixed entries (not editable); `initial` is preselected.
// Empty optional when cancelled.
std::optional<QString> get_item(QWidget* parent, const QString& title, const QString& label,
                                const QStringList& items, int initial = 0);

// Empty string when cancelled.
QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                           const QString& filter);
QString get_save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                           const QString& filter, QString* selected_filter = nullptr);
QString get_existing_directory(QWidget* parent, const QString& caption, const QString& dir);

// Invalid colour when cancelled.
QColor get_color(const QColor& initial, QWidget* parent, const QString& title);

// Runs a popup menu at a screen position; the chosen entry or nullptr.
// A responder sees the entry texts (separators as "-", submenu entries as
// "{submenu} > {entry}") one a line.
QAction* exec_menu(QMenu* menu, const QPoint& global_pos);

// Shows the detail text in the error dialog, or hands it to the responder.
// Returns true when a responder took it.
bool route_error(const QString& title, const QString& text);

}  // namespace prompts
