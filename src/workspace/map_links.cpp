/*
 * Turns the view's link gestures into edits of the map's links. The constructor routes the view's
 * link menu, double-click and finished-drag signals to the methods here, each wrapped by guarded.
 * Adding and relabelling change the link first and then push one command on the shared undo stack,
 * while remove_link only pushes its command. Entries that other parts of the window add to the
 * link menu are kept in menu_entries_ and answered by position once the menu closes. Loading
 * leaves the file work to load_links and only reports a damaged file.
 */
#include "workspace/map_links.h"

#include "app/guarded.h"
#include "app/prompts.h"
#include "map/computer_node.h"
#include "map/node_link.h"
#include "workspace/link_commands.h"
#include "workspace/map_view.h"

#include <QDir>
#include <QMenu>
#include <QUndoStack>

namespace {
// Labels are cut to this many characters after trimming: a pasted 75-character label keeps its
// first 60.
constexpr qsizetype kMaxLabel = 60;  // drawn on the line: a speed or a port name, not a note
}  // namespace

MapLinks::MapLinks(MapView* view, QUndoStack* undo_stack, QWidget* window)
    : QObject(window), view_(view), undo_stack_(undo_stack), window_(window)
{
    connect(view_, &MapView::link_context_menu_requested, this, guarded(this, &MapLinks::show_link_menu));
    connect(view_, &MapView::link_double_clicked, this, guarded(this, &MapLinks::edit_label));
    connect(view_, &MapView::link_drawn, this,
            guarded([this](ComputerNode* from, ComputerNode* to) { connect_nodes(from, to); }));
}

NodeLink* MapLinks::connect_nodes(ComputerNode* a, ComputerNode* b)
{
    // The check comes before anything is built, so a refused pair leaves no link item and no undo
    // step.
    if (!can_connect(a, b))
        return nullptr;
    // The link is attached before its Add command is pushed, and the caller gets the same pointer
    // the command was given.
    auto* link = new NodeLink(a, b);
    link->attach();
    undo_stack_->push(new LinkPresenceCommand(link, LinkPresenceCommand::Kind::Add));
    return link;
}

void MapLinks::remove_link(NodeLink* link)
{
    undo_stack_->push(new LinkPresenceCommand(link, LinkPresenceCommand::Kind::Remove));
}

void MapLinks::set_label(NodeLink* link, const QString& label)
{
    const QString before = link->label();
    // Trimming comes before the cut, so surrounding spaces don't use up the 60 characters. A text
    // that differs from the current label only by spaces, or only past the limit, makes no undo
    // step.
    const QString after = label.trimmed().left(kMaxLabel);
    if (after == before)
        return;
    link->set_label(after);
    undo_stack_->push(new LinkLabelCommand(link, before, after));
}

void MapLinks::edit_label(NodeLink* link)
{
    const std::optional<QString> typed =
        prompts::get_text(window_, QStringLiteral("Подпись связи"),
                          QStringLiteral("Подпись (скорость, порт…):"), QLineEdit::Normal, link->label());
    // A cancelled prompt gives no value and keeps the label. An accepted empty text goes through
    // set_label and clears it.
    if (typed)
        set_label(link, *typed);
}

void MapLinks::show_link_menu(NodeLink* link, const QPoint& global_pos)
{
    QMenu menu(window_);
    QAction* label = menu.addAction(QStringLiteral("Подпись…"));
    std::vector<QAction*> entries;
    // Entries are added in the order of menu_entries_, so entries[i] and menu_entries_[i] name the
    // same entry in the loop below.
    for (const MenuEntry& entry : menu_entries_)
        entries.push_back(menu.addAction(entry.text));
    menu.addSeparator();
    QAction* remove = menu.addAction(QStringLiteral("Удалить связь"));
    // The chosen action is matched by pointer. An action that is none of those built here runs
    // nothing.
    QAction* chosen = prompts::exec_menu(&menu, global_pos);
    if (chosen == label)
        edit_label(link);
    else if (chosen == remove)
        remove_link(link);
    // This loop also runs after a built-in entry matched; it finds nothing then, because every
    // action pointer in the menu is distinct.
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (chosen == entries[i])
            menu_entries_[i].action(link);
}

void MapLinks::add_menu_entry(const QString& text, std::function<void(NodeLink*)> action)
{
    menu_entries_.push_back({text, std::move(action)});
}

void MapLinks::load(const QString& profile_dir, const QList<ComputerNode*>& nodes, const QByteArray& data)
{
    const std::optional<DamagedLinks> damaged = load_links(profile_dir, nodes, data);
    // An empty result leaves nothing to report. Only a damaged file reaches the warning.
    if (!damaged)
        return;
    // The message names the file and the reason, and adds where the damaged copy went only when
    // put_aside is set. The nodes stay on the map either way.
    prompts::warning(window_, QStringLiteral("Связи не загружены"),
                     QStringLiteral("Не удалось прочитать связи узлов из файла:\n%1\n\n%2\n\nКарта загружена без связей.%3")
                         .arg(QDir::toNativeSeparators(damaged->path), damaged->error,
                              damaged->put_aside ? QStringLiteral(" Повреждённый файл сохранён как .links.damaged.")
                                                 : QString()));
}
