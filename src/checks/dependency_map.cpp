/*
 * Keeps one parent per node in a hash and refuses a parent that would close a loop, by walking the
 * would-be parent's ancestors before inserting. ancestors, children and down_cause read the same
 * hash. apply_parent_changes replays or undoes recorded ParentChange lists through set_parent.
 * assign_parents_by_links runs a breadth-first search from the root over undirected links, then
 * proposes parents on a copy of the map, so that each proposal is checked against the earlier
 * ones, and returns the changes without touching the caller's map.
 */
#include "checks/dependency_map.h"

#include <QStringList>
#include <algorithm>
#include <deque>
#include <unordered_map>

DependencyCycle::DependencyCycle(std::vector<NodeRef> chain)
    : std::runtime_error("a parent that would close a cycle of dependencies"), chain_(std::move(chain))
{
}

QString cycle_message(const std::vector<NodeRef>& chain, const std::function<QString(NodeRef)>& name_of)
{
    // A chain of two is [node, node], meaning the parent was the node itself. Longer chains name
    // both ends: [A, B, C, A] gives "«A» не может зависеть от «B»: получился бы круг «A» → «B» →
    // «C» → «A»."
    if (chain.size() <= 2)
        return QStringLiteral("Узел не может зависеть от самого себя.");
    QStringList names;
    for (const NodeRef n : chain)
        names << QStringLiteral("«%1»").arg(name_of(n));
    return QStringLiteral("%1 не может зависеть от %2: получился бы круг %3.")
        .arg(names.at(0), names.at(1), names.join(QStringLiteral(" → ")));
}

std::optional<NodeRef> DependencyMap::parent(NodeRef node) const
{
    const auto it = parent_.constFind(node);
    if (it == parent_.cend())
        return std::nullopt;
    return *it;
}

std::vector<NodeRef> DependencyMap::cycle_if(NodeRef node, NodeRef parent) const
{
    // The chain starts at the node, and each step appends the next ancestor. For node 1 with
    // parent 2, where the map holds 2→3 and 3→1, the chain is [1, 2, 3, 1].
    std::vector<NodeRef> chain{node};
    NodeRef at = parent;
    // Never more steps than parents: the map holds no cycle of its own.
    for (qsizetype steps = 0; steps <= parent_.size(); ++steps) {
        chain.push_back(at);
        if (at == node)
            return chain;
        const auto it = parent_.constFind(at);
        // Reaching a node with no parent ends the walk without finding a cycle.
        if (it == parent_.cend())
            break;
        at = *it;
    }
    return {};
}

void DependencyMap::set_parent(NodeRef node, std::optional<NodeRef> parent)
{
    if (!parent) {
        parent_.remove(node);
        return;
    }
    std::vector<NodeRef> chain = cycle_if(node, *parent);
    // The exception is thrown before the insert, so a refused parent leaves the map as it was.
    if (!chain.empty())
        throw DependencyCycle(std::move(chain));
    // The insert replaces any earlier parent, which keeps each node to at most one.
    parent_.insert(node, *parent);
}

std::vector<NodeRef> DependencyMap::ancestors(NodeRef node) const
{
    std::vector<NodeRef> out;
    auto it = parent_.constFind(node);
    // The size bound stops the walk after one more step than there are parents.
    while (it != parent_.cend() && out.size() <= size_t(parent_.size())) {
        out.push_back(*it);
        it = parent_.constFind(*it);
    }
    return out;
}

std::vector<NodeRef> DependencyMap::children(NodeRef node) const
{
    std::vector<NodeRef> out;
    for (auto it = parent_.cbegin(); it != parent_.cend(); ++it)
        if (it.value() == node)
            out.push_back(it.key());
    // QHash iterates in no fixed order, so the result is sorted to make it stable.
    std::sort(out.begin(), out.end());
    return out;
}

void DependencyMap::remove_node(NodeRef node)
{
    parent_.remove(node);
    // The node's children lose their link to it and become parentless; they are not moved to the
    // node's own parent.
    parent_.removeIf([node](const QHash<NodeRef, NodeRef>::iterator& it) { return it.value() == node; });
}

std::optional<NodeRef> DependencyMap::down_cause(NodeRef node, const std::function<bool(NodeRef)>& is_down) const
{
    std::optional<NodeRef> cause;
    // Ancestors come nearest first, so the last down one found is the topmost: for ancestors [B,
    // C, D] with B and D down, the result is D.
    for (const NodeRef a : ancestors(node))
        if (is_down(a))
            cause = a;
    return cause;
}

void apply_parent_changes(DependencyMap& deps, const std::vector<ParentChange>& changes, bool forward)
{
    if (forward) {
        for (const ParentChange& c : changes)
            deps.set_parent(c.node, c.after);
    } else {
        // Changes are undone in reverse, each to its before value, so a node changed twice ends on
        // its first before.
        for (auto it = changes.rbegin(); it != changes.rend(); ++it)
            deps.set_parent(it->node, it->before);
    }
}

LinkAssignment assign_parents_by_links(const DependencyMap& deps, NodeRef root,
                                       const std::vector<std::pair<NodeRef, NodeRef>>& links, bool replace)
{
    std::unordered_map<NodeRef, std::vector<NodeRef>> next;
    for (const auto& [a, b] : links) {
        // Self-links are skipped, and each remaining link is stored in both directions.
        if (a == b)
            continue;
        next[a].push_back(b);
        next[b].push_back(a);
    }
    std::unordered_map<NodeRef, int> distance{{root, 0}};
    std::vector<NodeRef> order;  // by distance, then smallest
    std::deque<NodeRef> queue{root};
    while (!queue.empty()) {
        const NodeRef at = queue.front();
        queue.pop_front();
        for (const NodeRef n : next[at]) {
            // emplace succeeds only for a node not seen yet, so each node is queued once, at its
            // shortest distance. The root starts with distance 0 and never enters order.
            if (distance.emplace(n, distance[at] + 1).second) {
                queue.push_back(n);
                order.push_back(n);
            }
        }
    }
    // Breadth-first order already groups nodes by distance; the sort puts the smallest id first
    // within each distance. For distances {5: 1, 3: 1, 9: 2}, the order is 3, 5, 9.
    std::stable_sort(order.begin(), order.end(), [&](NodeRef a, NodeRef b) {
        return std::pair(distance[a], a) < std::pair(distance[b], b);
    });

    LinkAssignment out;
    out.reached = int(order.size());
    // Changes go to the copy, so later cycle checks see the earlier proposals while `deps` stays
    // untouched.
    DependencyMap after = deps;
    const auto change = [&](NodeRef node, std::optional<NodeRef> to) {
        const std::optional<NodeRef> before = after.parent(node);
        after.set_parent(node, to);
        out.changes.push_back({node, before, to});
    };
    if (replace) {
        // With replace, if the root's parent is a reached node, that parent is cleared; otherwise
        // the new parents leading back to the root would close a cycle through it.
        if (const auto p = after.parent(root); p && distance.contains(*p))
            change(root, std::nullopt);
    }
    for (const NodeRef node : order) {
        const int d = distance[node];
        // Of the neighbours one step nearer the root, the smallest is chosen. A reached node
        // always has one, namely the node it was found from.
        NodeRef want = 0;
        bool found = false;
        for (const NodeRef n : next[node]) {
            if (distance[n] == d - 1 && (!found || n < want)) {
                want = n;
                found = true;
            }
        }
        const std::optional<NodeRef> current = after.parent(node);
        // A node that already has the wanted parent is neither changed nor listed as kept.
        if (current == want)
            continue;
        if (current && !replace) {
            out.kept.push_back(node);
            continue;
        }
        // A proposal that would close a cycle, for example through a parent kept earlier, is
        // refused and the node is left as it is.
        if (!after.cycle_if(node, want).empty()) {
            out.refused.push_back(node);
            continue;
        }
        change(node, want);
    }
    return out;
}
