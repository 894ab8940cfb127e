/*
 * Ties the scene's NodeLink items to the profile's `.links` file. indexed_links turns links into
 * index pairs over a node list, and load_links turns stored pairs back into items. node_keys gives
 * each index a name and an ip, which are passed along with the `.data` bytes. save_links and
 * links_unsaved use the same ordered pairs, so the same links always give the same file and the
 * same comparison.
 */
#include "map/scene_links.h"

#include "common/file_util.h"
#include "map/computer_node.h"
#include "map/node_link.h"

#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <utility>

namespace {
// Keys follow the order of nodes, matching the indexes that indexed_links hands out.
std::vector<std::pair<QString, QString>> node_keys(const QList<ComputerNode*>& nodes)
{
    std::vector<std::pair<QString, QString>> keys;
    keys.reserve(size_t(nodes.size()));
    for (const ComputerNode* n : nodes)
        keys.emplace_back(n->name, n->ip);
    return keys;
}
}  // namespace

NodeLink* link_between(const ComputerNode* a, const ComputerNode* b)
{
    // Only a's list is searched; an attached link is in both ends' lists, so it is found either
    // way round.
    for (NodeLink* link : a->links())
        if (link->joins(a, b))
            return link;
    return nullptr;
}

bool can_connect(const ComputerNode* a, const ComputerNode* b)
{
    // False for a null or identical node, for nodes off a scene or on different scenes, and for a
    // pair that is already linked.
    return a && b && a != b && a->scene() && a->scene() == b->scene() && !link_between(a, b);
}

std::vector<IndexedLink> indexed_links(const QList<ComputerNode*>& nodes)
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
            // A link whose other end is not in nodes gets -1 and is left out.
            const int other = index.value(link->end_b(), -1);
            if (other >= 0)
                out.push_back({int(i), other, link->label(), link->ports()});
        }
    }
    // A node's list has no order of its own: the file gets one, so the same
    // links always write the same `.links`.
    std::sort(out.begin(), out.end(), [](const IndexedLink& x, const IndexedLink& y) {
        // Example: links found as (2,5), (0,3), (0,1) come out as (0,1), (0,3), (2,5).
        return std::pair(x.a, x.b) < std::pair(y.a, y.b);
    });
    return out;
}

std::optional<DamagedLinks> load_links(const QString& profile_dir, const QList<ComputerNode*>& nodes,
                                      const QByteArray& data)
{
    const QString path = links_file_path(profile_dir);
    // No file means no links and no damage report.
    if (!QFileInfo::exists(path))
        return std::nullopt;
    LinksDocument doc;
    try {
        doc = parse_links_document(read_file(path));
    } catch (const std::exception& e) {
        const QString aside = path + QStringLiteral(".damaged");
        // An older `.damaged` copy is removed first so the rename can take its name; moved reports
        // whether the rename worked.
        QFile::remove(aside);
        const bool moved = QFile::rename(path, aside);
        // A damaged file creates no links at all.
        return DamagedLinks{path, QString::fromUtf8(e.what()), moved};
    }
    for (const IndexedLink& l : resolve_links(doc, node_keys(nodes), data)) {
        auto* link = new NodeLink(nodes[l.a], nodes[l.b], l.label);
        link->set_ports(l.ports);
        // attach adds the link to the scene and to both ends' lists.
        link->attach();
    }
    return std::nullopt;
}

void save_links(const QString& profile_dir, const QList<ComputerNode*>& nodes, const QByteArray& data)
{
    // The `.data` bytes just written go along with the links.
    write_links_file(profile_dir, links_document(indexed_links(nodes), node_keys(nodes), data));
}

bool links_unsaved(const QString& profile_dir, const QList<ComputerNode*>& nodes)
{
    // True when the scene's links differ from the stored file's; both sides are put in the same
    // sorted comparison form first.
    return links_comparison_form(indexed_links(nodes)) != stored_links_comparison_form(profile_dir);
}
