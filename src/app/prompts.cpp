/*
 * Routes every modal question through one process-wide responder slot. When set_prompt_responder
 * has installed a non-empty function, each call builds a Prompt describing the box, hands it to
 * the responder and converts the QVariant answer back. When the slot is empty, the real
 * QMessageBox, QInputDialog, QFileDialog, QColorDialog or QMenu runs. Every entry point checks the
 * slot on each call, so installing or clearing a responder takes effect from the next prompt.
 */
#include "app/prompts.h"

#include <QColorDialog>
#include <QFileDialog>
#include <QInputDialog>
#include <QMenu>

namespace {
PromptResponder& responder()
{
    // As a function-local static, the slot is created on first use, so it exists before any caller
    // reaches it whatever the order of static initialisation.
    static PromptResponder r;
    return r;
}

QMessageBox::StandardButton ask_box(Prompt p, QWidget* parent)
{
    if (responder()) {
        const QVariant v = responder()(p);
        // An invalid answer maps to QMessageBox::Escape. A valid one is read as an int and cast to
        // a StandardButton.
        return v.isValid() ? static_cast<QMessageBox::StandardButton>(v.toInt()) : QMessageBox::Escape;
    }
    switch (p.kind) {
    case Prompt::Kind::Information:
        // Information and Critical ignore p.buttons and p.default_button and show Qt's default
        // box.
        return QMessageBox::information(parent, p.title, p.text);
    case Prompt::Kind::Warning:
        return QMessageBox::warning(parent, p.title, p.text, p.buttons, p.default_button);
    case Prompt::Kind::Critical:
        return QMessageBox::critical(parent, p.title, p.text);
    // Question, and any kind not listed above, falls through to QMessageBox::question.
    default:
        return QMessageBox::question(parent, p.title, p.text, p.buttons, p.default_button);
    }
}
}  // namespace

void set_prompt_responder(PromptResponder r) { responder() = std::move(r); }
bool has_prompt_responder() { return static_cast<bool>(responder()); }

namespace prompts {

QMessageBox::StandardButton information(QWidget* parent, const QString& title, const QString& text)
{
    // Single-button boxes pass Ok as both the button set and the default, so a responder sees what
    // the box would offer.
    return ask_box({Prompt::Kind::Information, title, text, QMessageBox::Ok, QMessageBox::Ok}, parent);
}

QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text)
{
    return ask_box({Prompt::Kind::Warning, title, text, QMessageBox::Ok, QMessageBox::Ok}, parent);
}

QMessageBox::StandardButton warning(QWidget* parent, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton default_button)
{
    return ask_box({Prompt::Kind::Warning, title, text, buttons, default_button}, parent);
}

QMessageBox::StandardButton critical(QWidget* parent, const QString& title, const QString& text)
{
    return ask_box({Prompt::Kind::Critical, title, text, QMessageBox::Ok, QMessageBox::Ok}, parent);
}

QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                     QMessageBox::StandardButtons buttons,
                                     QMessageBox::StandardButton default_button)
{
    return ask_box({Prompt::Kind::Question, title, text, buttons, default_button}, parent);
}

std::optional<QString> get_text(QWidget* parent, const QString& title, const QString& label,
                                QLineEdit::EchoMode echo, const QString& initial)
{
    if (responder()) {
        // Aggregate initialisation fills kind, title and text; the other fields keep their
        // defaults until they are set below.
        Prompt p{Prompt::Kind::Text, title, label};
        p.echo = echo;
        p.initial = initial;
        const QVariant v = responder()(p);
        if (!v.isValid())
            return std::nullopt;
        return v.toString();
    }
    bool ok = false;
    // QInputDialog reports a cancel only through ok, because a cancelled call and an empty entry
    // both return empty text.
    const QString text = QInputDialog::getText(parent, title, label, echo, initial, &ok);
    if (!ok)
        return std::nullopt;
    return text;
}

std::optional<QString> get_item(QWidget* parent, const QString& title, const QString& label,
                                const QStringList& items, int initial)
{
    if (responder()) {
        Prompt p{Prompt::Kind::Item, title, label};
        p.items = items;
        // The responder sees the preselected entry as text. items.value returns an empty string
        // when initial is out of range, for example initial 5 with three items.
        p.initial = items.value(initial);
        const QVariant v = responder()(p);
        if (!v.isValid())
            return std::nullopt;
        return v.toString();
    }
    bool ok = false;
    // The false argument makes the choice non-editable, so only one of the given items can come
    // back.
    const QString item = QInputDialog::getItem(parent, title, label, items, initial, false, &ok);
    if (!ok)
        return std::nullopt;
    return item;
}

QString get_open_file_name(QWidget* parent, const QString& caption, const QString& dir,
                           const QString& filter)
{
    if (responder()) {
        Prompt p{Prompt::Kind::OpenFile, caption};
        p.initial = dir;
        p.filter = filter;
        // An invalid QVariant converts to an empty string, which callers read as cancelled.
        return responder()(p).toString();
    }
    return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString get_save_file_name(QWidget* parent, const QString& caption, const QString& dir,
                           const QString& filter, QString* selected_filter)
{
    if (responder()) {
        Prompt p{Prompt::Kind::SaveFile, caption};
        p.initial = dir;
        p.filter = filter;
        const QVariant v = responder()(p);
        // A QStringList answer such as {"/tmp/a.csv", "CSV (*.csv)"} returns the path. When
        // selected_filter is given and a second element exists, the filter is stored there too. An
        // empty list gives an empty path.
        if (v.typeId() == QMetaType::QStringList) {
            const QStringList parts = v.toStringList();
            if (selected_filter && parts.size() > 1)
                *selected_filter = parts.at(1);
            return parts.value(0);
        }
        return v.toString();
    }
    return QFileDialog::getSaveFileName(parent, caption, dir, filter, selected_filter);
}

QString get_existing_directory(QWidget* parent, const QString& caption, const QString& dir)
{
    if (responder()) {
        Prompt p{Prompt::Kind::Directory, caption};
        p.initial = dir;
        return responder()(p).toString();
    }
    return QFileDialog::getExistingDirectory(parent, caption, dir);
}

QColor get_color(const QColor& initial, QWidget* parent, const QString& title)
{
    if (responder()) {
        Prompt p{Prompt::Kind::Color, title};
        // The responder receives the colour as its #rrggbb name rather than as a QColor.
        p.initial = initial.name();
        const QVariant v = responder()(p);
        // An invalid answer yields a default-constructed QColor, which is invalid and therefore
        // means cancelled.
        return v.isValid() ? v.value<QColor>() : QColor();
    }
    return QColorDialog::getColor(initial, parent, title);
}

QAction* exec_menu(QMenu* menu, const QPoint& global_pos)
{
    // Without a responder the real popup runs; global_pos is used only on this path.
    if (!responder())
        return menu->exec(global_pos);
    // Entries of a submenu are listed and chosen as "{submenu} > {entry}".
    QList<std::pair<QString, QAction*>> entries;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) {
            // A separator gets a null action, so its "-" text is listed but can never be chosen.
            entries.append({QStringLiteral("-"), nullptr});
        } else if (QMenu* sub = action->menu()) {
            // Only one submenu level is flattened. A submenu nested inside a submenu appears as a
            // single entry whose action is the one that opens it.
            for (QAction* inner : sub->actions())
                if (!inner->isSeparator())
                    entries.append({action->text() + QStringLiteral(" > ") + inner->text(), inner});
        } else {
            entries.append({action->text(), action});
        }
    }
    QStringList texts;
    for (const auto& entry : entries)
        texts << entry.first;
    Prompt p{Prompt::Kind::Menu, menu->title(), texts.join(QLatin1Char('\n'))};
    const QVariant v = responder()(p);
    if (!v.isValid())
        return nullptr;
    // Matching is by exact text and the first match wins, so with two entries of the same text the
    // earlier one is returned. No match gives nullptr.
    for (const auto& [text, action] : entries)
        if (action && text == v.toString())
            return action;
    return nullptr;
}

bool route_error(const QString& title, const QString& text)
{
    if (!responder())
        return false;
    // The responder's return value is ignored; handing the text over counts as handled.
    responder()({Prompt::Kind::Error, title, text});
    return true;
}

}  // namespace prompts
