#include "workspace/map_links.h"

#include "app/guarded.h"
#include "app/prompts.h"
#include "common/file_util.h"
#include "workspace/computer_node.h"
#include "workspace/link_commands.h"
#include "workspace/map_view.h"
#include "workspace/node_link.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMenu>
#include <QUndoStack>
#include <algorithm>
#include <utility>

namespace {
constexpr qsizetype kMaxLabel = 60;  // drawn on the line: a speed or a port name, not a note

std::vector<std::pair<QString, QString>> node_keys(const QList<ComputerNode*>& nodes)
{
    std::vector<std::pair<QString, QString>> keys;
    keys.reserve(size_t(nodes.size()));
    for (const ComputerNode* n : nodes)
        keys.emplace_back(n->name, n->ip);
    return keys;
}
}  // namespace

MapLinks::MapLinks(MapView* view, QUndoStack* undo_stack, QWidget* window)
    : QObject(window), view_(view), undo_stack_(undo_stack), window_(window)
{
    connect(view_, &MapView::link_context_menu_requested, this, guarded(this, &MapLinks::show_link_menu));
    connect(view_, &MapView::link_double_clicked, this, guarded(this, &MapLinks::edit_label));
    connect(view_, &MapView::link_drawn, this,
            guarded([this](ComputerNode* from, ComputerNode* to) { connect_nodes(from, to); }));
}

NodeLink* MapLinks::link_between(const ComputerNode* a, const ComputerNode* b)
{
    for (NodeLink* link : a->links())
        if (link->joins(a, b))
            return link;
    return nullptr;
}

bool MapLinks::can_connect(const ComputerNode* a, const ComputerNode* b)
{
    return a && b && a != b && a->scene() && a->scene() == b->scene() && !link_between(a, b);
}

NodeLink* MapLinks::connect_nodes(ComputerNode* a, ComputerNode* b)
{
    if (!can_connect(a, b))
        return nullptr;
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
    if (typed)
        set_label(link, *typed);
}

void MapLinks::show_link_menu(NodeLink* link, const QPoint& global_pos)
{
    QMenu menu(window_);
    QAction* label = menu.addAction(QStringLiteral("Подпись…"));
    menu.addSeparator();
    QAction* remove = menu.addAction(QStringLiteral("Удалить связь"));
    QAction* chosen = prompts::exec_menu(&menu, global_pos);
    if (chosen == label)
        edit_label(link);
    else if (chosen == remove)
        remove_link(link);
}

std::vector<IndexedLink> MapLinks::indexed_links(const QList<ComputerNode*>& nodes)
{
    QHash<const ComputerNode*, int> index;
    index.reserve(nodes.size());
    for (qsizetype i = 0; i < nodes.size(); ++i)
        index.insert(nodes[i], int(i));
    std::vector<IndexedLink> out;
    for (qsizetype i = 0; i < nodes.size(); ++i) {
        for (const NodeLink* link : nodes[i]->links()) {
            if (link->end_a() != nodes[i])
                continue;  // each link once, from its first end
            const int other = index.value(link->end_b(), -1);
            if (other >= 0)
                out.push_back({int(i), other, link->label()});
        }
    }
    // A node's list has no order of its own: the file gets one, so the same
    // links always write the same `.links`.
    std::sort(out.begin(), out.end(), [](const IndexedLink& x, const IndexedLink& y) {
        return std::pair(x.a, x.b) < std::pair(y.a, y.b);
    });
    return out;
}

void MapLinks::load(const QString& profile_dir, const QList<ComputerNode*>& nodes, const QByteArray& data)
{
    const QString path = links_file_path(profile_dir);
    if (!QFileInfo::exists(path))
        return;
    LinksDocument doc;
    try {
        doc = parse_links_document(read_file(path));
    } catch (const std::exception& e) {
        const QString aside = path + QStringLiteral(".damaged");
        QFile::remove(aside);
        const bool moved = QFile::rename(path, aside);
        prompts::warning(window_, QStringLiteral("Связи не загружены"),
                         QStringLiteral("Не удалось прочитать связи узлов из файла:\n%1\n\n%2\n\nКарта загружена без связей.%3")
                             .arg(QDir::toNativeSeparators(path), QString::fromUtf8(e.what()),
                                  moved ? QStringLiteral(" Повреждённый файл сохранён как .links.damaged.") : QString()));
        return;
    }
    for (const IndexedLink& l : resolve_links(doc, node_keys(nodes), data)) {
        auto* link = new NodeLink(nodes[l.a], nodes[l.b], l.label);
        link->attach();
    }
}

void MapLinks::save(const QString& profile_dir, const QList<ComputerNode*>& nodes, const QByteArray& data) const
{
    write_links_file(profile_dir, links_document(indexed_links(nodes), node_keys(nodes), data));
}

bool MapLinks::unsaved(const QString& profile_dir, const QList<ComputerNode*>& nodes) const
{
    return links_comparison_form(indexed_links(nodes)) != stored_links_comparison_form(profile_dir);
}
