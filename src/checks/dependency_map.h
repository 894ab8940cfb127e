#pragma once

#include <QHash>
#include <QString>
#include <functional>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

// A node as the dependency logic knows it: any number that names one node
// for the map's life (the integrator's choice: node id or saved position).
// Where an order is needed (ties, lists), smaller comes first.
using NodeRef = quint64;

// A parent that would make a node depend on itself. `chain` runs from the
// node through the parent's ancestors back to the node.
class DependencyCycle : public std::runtime_error {
public:
    explicit DependencyCycle(std::vector<NodeRef> chain);
    const std::vector<NodeRef>& chain() const { return chain_; }

private:
    std::vector<NodeRef> chain_;
};

// "Узел не может зависеть от самого себя." or "«A» не может зависеть от
// «B»: получился бы круг «A» → «B» → «C» → «A»."
QString cycle_message(const std::vector<NodeRef>& chain, const std::function<QString(NodeRef)>& name_of);

// Which node each node depends on: at most one parent per node, never a
// cycle (a parent that would close one is refused when it is set).
class DependencyMap {
public:
    std::optional<NodeRef> parent(NodeRef node) const;
    // Clears with an empty parent. Throws DependencyCycle (and changes
    // nothing) when `parent` is `node` or already depends on it.
    void set_parent(NodeRef node, std::optional<NodeRef> parent);
    // The chain `parent` would close for `node`; empty when none.
    std::vector<NodeRef> cycle_if(NodeRef node, NodeRef parent) const;
    // Nearest first.
    std::vector<NodeRef> ancestors(NodeRef node) const;
    // Smallest first.
    std::vector<NodeRef> children(NodeRef node) const;
    // The node leaves the map: it loses its parent, its children theirs.
    void remove_node(NodeRef node);
    void clear() { parent_.clear(); }
    bool empty() const { return parent_.isEmpty(); }
    const QHash<NodeRef, NodeRef>& parents() const { return parent_; }

    // For a down node: the topmost of its ancestors that is down, the fault
    // it is unreachable behind ("недоступен из-за {cause}"). Empty when no
    // ancestor is down (then the node's outage is its own).
    std::optional<NodeRef> down_cause(NodeRef node, const std::function<bool(NodeRef)>& is_down) const;

private:
    QHash<NodeRef, NodeRef> parent_;
};

// One node's parent before and after a change; for undo steps.
struct ParentChange {
    NodeRef node = 0;
    std::optional<NodeRef> before;
    std::optional<NodeRef> after;
};

// Applies the changes in order (`forward`), or takes them back in reverse.
void apply_parent_changes(DependencyMap& deps, const std::vector<ParentChange>& changes, bool forward = true);

// What "Назначить зависимости по связям" would change.
struct LinkAssignment {
    std::vector<ParentChange> changes;  // to apply, as one step
    std::vector<NodeRef> kept;          // a parent of their own differs and was kept
    std::vector<NodeRef> refused;       // the parent by the links would close a cycle
    int reached = 0;                    // nodes joined to the root, the root left out
};

// For every node joined to `root` through `links` (pairs of nodes, either
// way), its parent becomes the neighbour on its shortest path towards the
// root; of several such neighbours, the smallest. Nearest nodes are decided
// first. A node whose own parent differs keeps it unless `replace`; with
// `replace` the root also loses a parent among the nodes joined to it.
LinkAssignment assign_parents_by_links(const DependencyMap& deps, NodeRef root,
                                       const std::vector<std::pair<NodeRef, NodeRef>>& links, bool replace);
