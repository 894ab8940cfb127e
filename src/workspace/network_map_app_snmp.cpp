// The hub's side of SNMP: the node's "Сведения SNMP…", "Найти связи (LLDP)"
// with its summary, "Расположить автоматически", and the light status poll.
// Reading and matching live in src/snmp/, placing in src/map/auto_layout.
#include "workspace/network_map_app.h"

#include "app/prompts.h"
#include "app/settings_scopes.h"
#include "app/snmp_settings.h"
#include "keychain/credential_rules.h"
#include "keychain/keychain.h"
#include "keychain/password_manager.h"
#include "map/auto_layout.h"
#include "map/computer_node.h"
#include "map/node_link.h"
#include "snmp/lldp_search.h"
#include "snmp/lldp_summary_dialog.h"
#include "snmp/snmp_credentials.h"
#include "snmp/snmp_info_dialog.h"
#include "snmp/snmp_status_watch.h"
#include "workspace/discovery_command.h"
#include "workspace/map_commands.h"
#include "workspace/map_view.h"

#include <QCheckBox>
#include <QEventLoop>
#include <QHash>
#include <QProgressDialog>
#include <QUndoStack>

namespace {

// Connects the map window to SNMP through four actions: a background status watch, a per-node info
// dialog, LLDP link discovery and automatic placement. Discovery turns the vault's rules into
// targets and runs an LldpSearch in a local event loop behind a modal progress dialog. It then
// matches the polled tables against a snapshot of the map and records each added or changed link
// in one DiscoveryCommand. Neighbours the user picks in the summary are placed by auto_layout
// around the pinned existing nodes, then matched again so their links are drawn. Arranging runs
// the same layout with only the chosen nodes free and records the moves in one MoveNodesCommand.
SnmpSettings snmp_settings()
{
    // Read again on each call, so a settings change applies from the next lookup on.
    return read_snmp_settings(*open_settings_scope(QStringLiteral("AppConfig")));
}

// Each found port pair becomes one cable, side a then side b, and the protocol the discovery
// reported is kept with them.
LinkPorts link_ports(const FoundLink& found)
{
    LinkPorts ports{{}, found.protocol};
    for (const LinkPortPair& p : found.ports)
        ports.cables.push_back({p.a.name, p.a.if_index, p.b.name, p.b.if_index});
    return ports;
}

// The label a discovery gives these ports.
QString ports_label(const LinkPorts& ports)
{
    // Rebuilds the discovery's pair list from stored cables, so the result equals the label a
    // discovery would have written for those ports; apply_found compares it with the current
    // label.
    std::vector<LinkPortPair> pairs;
    for (const LinkCable& c : ports.cables)
        pairs.push_back({{c.port_a, c.if_index_a}, {c.port_b, c.if_index_b}});
    return lldp_link_label(pairs);
}

// The map as the matching sees it, and its links by position.
struct MapSnapshot {
    // nodes and link_refs are what the matcher reads; links runs parallel to link_refs, so a
    // position the matcher reports picks the NodeLink at that position.
    std::vector<MapNodeRef> nodes;
    std::vector<MapLinkRef> link_refs;
    std::vector<NodeLink*> links;
    // Turns the ids in a found link back into the nodes that become its ends.
    QHash<quint64, ComputerNode*> by_id;
};

MapSnapshot snapshot(const QList<ComputerNode*>& all)
{
    MapSnapshot s;
    for (ComputerNode* node : all) {
        s.nodes.push_back({node->node_id(), node->name, node->ip});
        s.by_id.insert(node->node_id(), node);
        for (NodeLink* link : node->links()) {
            // Each link is listed once, from its end_a node, so a link between two listed nodes is
            // not counted twice and link_refs stays aligned with links.
            if (link->end_a() == node) {
                s.link_refs.push_back({link->end_a()->node_id(), link->end_b()->node_id()});
                s.links.push_back(link);
            }
        }
    }
    return s;
}

// Puts the found links on the map: new ones drawn, links already there get
// the ports (and the ports as label unless the user wrote one of their own).
void apply_found(const LldpLinkSearch& search, const MapSnapshot& map, DiscoveryCommand& step)
{
    for (const FoundLink& found : search.links) {
        const LinkPorts ports = link_ports(found);
        if (found.present()) {
            // found.existing is a position in map.links, so it is only valid for the snapshot the
            // search was matched against.
            NodeLink* link = map.links[size_t(found.existing)];
            const QString old_label = link->label();
            // A label the user wrote stays; one a discovery wrote follows the ports.
            const bool ours = old_label.isEmpty() || (!link->ports().empty() && old_label == ports_label(link->ports()));
            const QString label = ours ? found.label : old_label;
            // Nothing changed, so nothing is recorded; rerunning on an unchanged network leaves
            // the step empty.
            if (link->ports() == ports && link->label() == label)
                continue;
            const LinkPorts before = link->ports();
            link->set_ports(ports);
            link->set_label(label);
            // The link is changed first, then the old ports and label are handed to the step so
            // undo can put them back.
            step.changed_link(link, before, old_label);
            continue;
        }
        ComputerNode* a = map.by_id.value(found.a);
        ComputerNode* b = map.by_id.value(found.b);
        // An id not in the snapshot skips the link rather than making one with a missing end.
        if (!a || !b)
            continue;
        auto* link = new NodeLink(a, b, found.label);
        link->set_ports(ports);
        link->attach();
        step.added_link(link);
    }
}

}  // namespace

void NetworkMapApp::wire_snmp()
{
    snmp_watch = new SnmpStatusWatch(
        scene,
        [this]() -> std::optional<SnmpTargetLookup> {
            if (!keychain || !keychain->is_unlocked())
                return std::nullopt;
            const Json rules = rules_of(keychain->load_data());
            const SnmpSettings settings = snmp_settings();
            return SnmpTargetLookup([rules, settings](const QString& address) {
                return snmp_target_from_rules(rules, address, settings);
            });
        },
        this);
    snmp_watch->start();
}

void NetworkMapApp::show_snmp_info(ComputerNode* node)
{
    // Targets come from the vault's rules, so the vault has to be open; if the user does not
    // unlock it, nothing is shown.
    if (!unlock_keychain_on_demand(this, current_profile_dir, keychain))
        return;
    const std::optional<SnmpTarget> target = snmp_target_for(keychain.get(), node->ip, snmp_settings());
    if (!target) {
        prompts::information(this, QStringLiteral("Сведения SNMP"),
                             QStringLiteral("Для узла %1 (%2) нет правила SNMP в «Пароли» (или хранилище не открыто): "
                                            "узел не опрашивается.")
                                 .arg(node->name, node->ip));
        return;
    }
    // Modeless, parented to the window and deleted on close, so several can be open at once.
    auto* dialog = new SnmpInfoDialog(*target, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(dialog->windowTitle() + QStringLiteral(" (%1)").arg(node->name));
    dialog->show();
}

void NetworkMapApp::discover_links(const QList<ComputerNode*>& scope)
{
    const QString title = QStringLiteral("Найти связи (LLDP)");
    // Discovery needs a profile; without one it stops before asking for the vault.
    if (current_profile_dir.isEmpty()) {
        prompts::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Сначала выберите профиль!"));
        return;
    }
    if (!unlock_keychain_on_demand(this, current_profile_dir, keychain))
        return;
    const SnmpSettings settings = snmp_settings();
    std::vector<LldpSearchTarget> targets;
    QHash<quint64, QString> names;
    // Counted for the summary: nodes in scope whose address matched no rule.
    int without_rule = 0;
    {
        // Rules are read once for the whole scope; a locked vault gives an empty array, so every
        // node counts as without a rule.
        const Json rules = keychain && keychain->is_unlocked() ? rules_of(keychain->load_data()) : Json::array();
        for (const ComputerNode* node : scope) {
            // Names cover every node in scope, with or without a target, and label the errors by
            // node id below.
            names.insert(node->node_id(), node->name);
            if (auto target = snmp_target_from_rules(rules, node->ip, settings))
                targets.push_back({node->node_id(), *target});
            else
                ++without_rule;
        }
    }
    if (targets.empty()) {
        prompts::information(this, title,
                             QStringLiteral("Ни для одного из узлов (%1) нет правила SNMP в «Пароли» "
                                            "(или хранилище не открыто): опрашивать некого.")
                                 .arg(scope.size()));
        return;
    }

    LldpSearch search;
    // The bar's range is the number of targets, so the search's count of finished targets fills
    // it.
    QProgressDialog progress(QStringLiteral("Чтение таблиц LLDP…"), QStringLiteral("Отмена"), 0, int(targets.size()), this);
    progress.setWindowTitle(title);
    progress.setWindowModality(Qt::WindowModal);
    // Shown at once, not after QProgressDialog's default delay.
    progress.setMinimumDuration(0);
    progress.setValue(0);
    // The local loop makes this function wait for the search while the window keeps handling
    // events; finished or cancel ends it.
    QEventLoop loop;
    connect(&search, &LldpSearch::progress, &progress, [&](int done, int) { progress.setValue(done); });
    connect(&search, &LldpSearch::finished, &loop, &QEventLoop::quit);
    connect(&progress, &QProgressDialog::canceled, &loop, [&] {
        search.cancel();
        loop.quit();
    });
    search.start(targets);
    // A search that finished inside start has already emitted finished, so the loop is entered
    // only while it still runs.
    if (search.running())
        loop.exec();
    progress.close();
    // Still running, or fewer done than total, means the loop ended through cancel.
    if (search.running() || search.done() < search.total())
        return;  // cancelled: the map stays as it was

    // Everything this run changes goes into one undo command, pushed at the end only if it holds
    // anything.
    auto step = std::make_unique<DiscoveryCommand>(this, QStringLiteral("Поиск связей (LLDP)"));
    // The whole map is matched, not only the scope, so a neighbour already on the map is linked
    // instead of being offered as new.
    MapSnapshot map = snapshot(nodes());
    const LldpLinkSearch found = ::find_lldp_links(search.polled(), map.nodes, map.link_refs);
    apply_found(found, map, *step);

    QStringList problems;
    for (const LldpSearchError& e : search.errors())
        problems << QStringLiteral("%1: %2").arg(names.value(e.node_id), e.text);
    // Found links and neighbours may involve nodes outside the scope, so the summary gets names
    // for every node.
    QHash<quint64, QString> all_names;
    for (const ComputerNode* node : nodes())
        all_names.insert(node->node_id(), node->name);
    LldpSummaryDialog summary(found, int(targets.size()), without_rule, problems, all_names, this);
    if (summary.exec() == QDialog::Accepted && !summary.chosen().isEmpty()) {
        // The new nodes are placed around the seers, every node on the map pinned.
        std::vector<LayoutNode> layout_nodes;
        std::vector<LayoutEdge> edges;
        for (ComputerNode* node : nodes())
            layout_nodes.push_back({node->node_id(), node->pos(), true, node->boundingRect()});
        // A fresh snapshot, because apply_found above may have added links.
        for (const MapLinkRef& l : snapshot(nodes()).link_refs)
            edges.push_back({l.a, l.b});
        QList<ComputerNode*> added;
        for (int i : summary.chosen()) {
            // summary.chosen() holds positions in found.unknown.
            const UnknownNeighbour& n = found.unknown[size_t(i)];
            auto* node = new ComputerNode(0, 0, n.node_name(), n.management_address, QString(), n.model, true, 10, 3);
            added << node;
            // No position and not pinned: the layout chooses where it goes.
            layout_nodes.push_back({node->node_id(), std::nullopt, false, node->boundingRect()});
            for (const NeighbourSighting& s : n.seen_by)
                edges.push_back({s.node_id, node->node_id()});
        }
        const AutoLayoutResult placed = auto_layout(layout_nodes, edges);
        QHash<quint64, QPointF> at;
        for (const PlacedNode& p : placed.placed)
            at.insert(p.id, p.pos);
        // Fallback for new nodes missing from the layout result: a row from the visible centre, 60
        // scene units apart, e.g. the third (i = 2) at centre + (120, 0).
        const QPointF centre = view->mapToScene(view->viewport()->rect().center());
        for (qsizetype i = 0; i < added.size(); ++i)
            added[i]->setPos(at.value(added[i]->node_id(), centre + QPointF(60.0 * double(i), 0)));
        attach_nodes(*this, added);
        step->added_nodes(added);
        // Matched again with the new nodes on the map: their links now have both ends.
        const MapSnapshot grown = snapshot(nodes());
        LldpLinkSearch again = ::find_lldp_links(search.polled(), grown.nodes, grown.link_refs);
        // Links already on the map were settled by the first pass; only links that were incomplete
        // before are applied now.
        std::erase_if(again.links, [](const FoundLink& l) { return l.present(); });
        apply_found(again, grown, *step);
        update_group_filter_list();
    }
    // release hands the command to the undo stack; an empty one is deleted by the unique_ptr
    // instead.
    if (!step->empty())
        undo_stack->push(step.release());
}

void NetworkMapApp::arrange_nodes(const QList<ComputerNode*>& chosen)
{
    const QString title = QStringLiteral("Расположить автоматически");
    // With the map locked, nothing moves.
    if (cb_lock->isChecked()) {
        prompts::information(this, title, QStringLiteral("Карта заблокирована («Блокировка ред.»): узлы не двигаются."));
        return;
    }
    QSet<quint64> moving;
    for (const ComputerNode* node : chosen)
        moving.insert(node->node_id());
    std::vector<LayoutNode> layout_nodes;
    QHash<quint64, ComputerNode*> by_id;
    for (ComputerNode* node : nodes()) {
        // Every node takes part so the chosen ones avoid the others, but only nodes outside moving
        // are pinned.
        layout_nodes.push_back({node->node_id(), node->pos(), !moving.contains(node->node_id()), node->boundingRect()});
        by_id.insert(node->node_id(), node);
    }
    std::vector<LayoutEdge> edges;
    for (const MapLinkRef& l : snapshot(nodes()).link_refs)
        edges.push_back({l.a, l.b});
    const AutoLayoutResult placed = auto_layout(layout_nodes, edges);
    // On a layout failure nothing has moved yet, so the map stays as it was.
    if (!placed.ok()) {
        prompts::warning(this, title, QStringLiteral("Не удалось расположить узлы:\n%1").arg(placed.error));
        return;
    }
    QList<ComputerNode*> moved;
    QList<QPointF> from;
    for (const PlacedNode& p : placed.placed) {
        ComputerNode* node = by_id.value(p.id);
        // Unknown ids and nodes left where they were are skipped, so the command holds only real
        // moves.
        if (!node || node->pos() == p.pos)
            continue;
        moved << node;
        from << node->pos();
        // The move is made here; the command gets the old positions in from, index for index with
        // moved.
        node->setPos(p.pos);
    }
    // Nothing moved, nothing to undo: no command.
    if (!moved.isEmpty())
        undo_stack->push(new MoveNodesCommand(moved, from));
}
