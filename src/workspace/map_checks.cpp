/*
 * MapChecks keeps one Entry per node id, holding the node pointer, whether it is on the map, its
 * checks, the ids those checks run under in the ServiceChecker, and the red state last given to
 * the OutageWatch. node_added connects a node's signals and starts its checks; the node's deleted
 * signal leads to _node_gone, which stops them but keeps the entry so undo can bring it back.
 * Checker results come in through _result and go out to the outage watch and, on a change, as
 * check_changed and node_changed. Check and parent edits go through undo commands, and load and
 * save map entries to and from the services document by position in the node list.
 */
#include "workspace/map_checks.h"

#include "app/prompts.h"
#include "checks/outage_watch.h"
#include "checks/service_checker.h"
#include "checks/services_dialog.h"
#include "checks/services_store.h"
#include "map/computer_node.h"
#include "map/node_link.h"

#include <QMainWindow>
#include <QStatusBar>
#include <QUndoCommand>
#include <QUndoStack>
#include <QWidget>
#include <algorithm>
#include <utility>

namespace {

// Every check and parent of the map lives in MapChecks, so the commands keep
// node ids and look the nodes up when they run.
class ChecksCommand : public QUndoCommand {
public:
    // Holds the node's whole check list before and after; both redo and undo replace the list
    // through set_checks, which restarts the running checks, and since QUndoStack::push calls
    // redo, pushing the command is what makes the change.
    ChecksCommand(MapChecks& owner, ComputerNode* node, std::vector<ServiceCheck> before,
                  std::vector<ServiceCheck> after)
        : QUndoCommand(QStringLiteral("Изменение проверок служб")), owner_(owner), node_(node),
          before_(std::move(before)), after_(std::move(after))
    {
    }
    void redo() override { owner_.set_checks(node_, after_); }
    void undo() override { owner_.set_checks(node_, before_); }

private:
    MapChecks& owner_;
    ComputerNode* node_;  // kept alive by the undo stack's node commands
    std::vector<ServiceCheck> before_, after_;
};

// Applies a batch of parent changes forward on redo and backward on undo, then calls the refresh
// callback given by _push_parents so the map redraws the affected nodes.
class ParentsCommand : public QUndoCommand {
public:
    ParentsCommand(MapChecks& owner, std::vector<ParentChange> changes, const QString& text,
                   std::function<void()> changed)
        : QUndoCommand(text), owner_(owner), changes_(std::move(changes)), changed_(std::move(changed))
    {
    }
    void redo() override
    {
        apply_parent_changes(owner_.deps, changes_, true);
        changed_();
    }
    void undo() override
    {
        apply_parent_changes(owner_.deps, changes_, false);
        changed_();
    }

private:
    MapChecks& owner_;
    std::vector<ParentChange> changes_;
    std::function<void()> changed_;
};

// Pairs are built in the order of `nodes`, so the node and parent indexes stored in the services
// file line up with that list.
NodeNamesAndAddresses names_and_addresses(const QList<ComputerNode*>& nodes)
{
    NodeNamesAndAddresses out;
    out.reserve(size_t(nodes.size()));
    for (const ComputerNode* n : nodes)
        out.emplace_back(n->name, n->ip);
    return out;
}

}  // namespace

// The checker and outage watch are children of this object and go with it; deps is declared before
// outages, so it is already built when OutageWatch is given a reference to it.
MapChecks::MapChecks(QWidget* window, QUndoStack* undo_stack)
    : QObject(window), checker(new ServiceChecker(this)), outages(new OutageWatch(deps, this)), window_(window),
      undo_stack_(undo_stack)
{
    connect(checker, &ServiceChecker::result, this, &MapChecks::_result);
    connect(outages, &OutageWatch::notice, this, &MapChecks::notice);
    connect(outages, &OutageWatch::counts_changed, this, &MapChecks::counts_changed);
}

MapChecks::~MapChecks() = default;

void MapChecks::node_added(ComputerNode* node)
{
    // operator[] makes an empty entry for a new node; an entry left from an earlier removal keeps
    // its checks, while the on_map guard below stops a repeated call from connecting the signals
    // twice.
    Entry& e = entries_[node->node_id()];
    e.node = node;
    if (e.on_map)
        return;
    e.on_map = true;
    // Connected while on the map only: _node_gone disconnects.
    connect(node->signals, &NodeSignals::deleted, this, &MapChecks::_node_gone);
    connect(node->signals, &NodeSignals::status_changed, this, &MapChecks::_status);
    // A dialog edit may change the name, address or interval, so the outage watch gets the new
    // name and the running checks the new address and interval.
    connect(node->signals, &NodeSignals::data_changed, this, [this](ComputerNode* n) {
        outages->set_node(n->node_id(), n->name);
        checker->update_node(n->node_id(), n->ip, n->interval);
        Q_EMIT node_changed(n);
    });
    outages->set_node(node->node_id(), node->name);
    _start(e);
    // Forgetting the red state makes the _status call below always report the node to the outage
    // watch, which dropped it in _node_gone, even when its colour matches what was last told.
    e.red = std::nullopt;
    _status(node);
    Q_EMIT node_changed(node);
}

// Unknown nodes and nodes already off the map are ignored; the entry keeps its checks and parent,
// and the refresh lets nodes in the dependency tree drop a down cause that parent_of now hides.
void MapChecks::_node_gone(ComputerNode* node)
{
    const auto it = entries_.find(node->node_id());
    if (it == entries_.end() || !it->on_map)
        return;
    it->on_map = false;
    QObject::disconnect(node->signals, nullptr, this, nullptr);
    _stop(*it);
    outages->remove_node(node->node_id());
    _refresh_behind();
}

// Runs only for entries on the map with checks; add_checks returns ids in the order of `news`,
// which is the order of e.checks, and e.ids is overwritten, so callers stop the entry first.
void MapChecks::_start(Entry& e)
{
    if (!e.on_map || e.checks.empty())
        return;
    std::vector<ServiceChecker::NewCheck> news;
    for (const ServiceCheck& c : e.checks)
        news.push_back({e.node->node_id(), e.node->ip, c, e.node->interval});
    e.ids = checker->add_checks(news);
    for (const quint64 id : e.ids)
        node_of_check_.insert(id, e.node->node_id());
}

// Removes each running check from the checker and the outage watch but leaves e.checks, so a later
// _start can run the same checks again.
void MapChecks::_stop(Entry& e)
{
    for (const quint64 id : e.ids) {
        checker->remove_check(id);
        outages->remove_check(id);
        node_of_check_.remove(id);
    }
    e.ids.clear();
}

// The checker drops all its checks in one call, so only the outage watch needs each id removed;
// nodes off the map were already disconnected in _node_gone.
void MapChecks::clear()
{
    checker->clear();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        for (const quint64 id : it->ids)
            outages->remove_check(id);
        if (it->on_map) {
            QObject::disconnect(it->node->signals, nullptr, this, nullptr);
            outages->remove_node(it.key());
        }
    }
    entries_.clear();
    node_of_check_.clear();
    deps.clear();
}

// Counts nodes off the map too: an entry keeps its checks after removal.
bool MapChecks::active() const
{
    if (!deps.empty())
        return true;
    return std::any_of(entries_.cbegin(), entries_.cend(), [](const Entry& e) { return !e.checks.empty(); });
}

// p.node and p.parent are indexes into `nodes`, the same list the file was read against. _start
// runs only for entries already on the map, so node_added must have come first; every node is told
// to redraw and a file problem is shown once, after all entries are set.
void MapChecks::load(const QString& profile_dir, const QList<ComputerNode*>& nodes)
{
    const ServicesLoad loaded = load_services(profile_dir, names_and_addresses(nodes));
    for (const PlacedServices& p : loaded.services) {
        ComputerNode* node = nodes.at(p.node);
        if (p.parent >= 0)
            deps.set_parent(node->node_id(), nodes.at(p.parent)->node_id());
        Entry& e = entries_[node->node_id()];
        e.node = node;
        _stop(e);
        e.checks = p.checks;
        _start(e);
    }
    _refresh_behind();
    for (ComputerNode* node : nodes)
        Q_EMIT node_changed(node);
    if (!loaded.problem.isEmpty())
        prompts::warning(window_, loaded.problem_title, loaded.problem);
}

namespace {
// Only nodes with checks or a parent found in `nodes` are written. Example: nodes [A, B], B
// depends on A, A has no checks: one PlacedServices with node 1 and parent 0; a parent outside the
// list looks up as -1.
ServicesDocument document_of(const MapChecks& mc, const QList<ComputerNode*>& nodes)
{
    QHash<const ComputerNode*, int> index;
    for (int i = 0; i < nodes.size(); ++i)
        index.insert(nodes[i], i);
    std::vector<PlacedServices> placed;
    for (int i = 0; i < nodes.size(); ++i) {
        PlacedServices p;
        p.node = i;
        p.checks = mc.checks_of(nodes[i]);
        if (const ComputerNode* parent = mc.parent_of(nodes[i]))
            p.parent = index.value(parent, -1);
        if (p.parent >= 0 || !p.checks.empty())
            placed.push_back(std::move(p));
    }
    return services_document(std::move(placed), names_and_addresses(nodes));
}
}  // namespace

void MapChecks::save(const QString& profile_dir, const QList<ComputerNode*>& nodes) const
{
    write_services_file(profile_dir, document_of(*this, nodes));
}

// Builds the same document save would write, so the answer matches what saving would change.
bool MapChecks::unsaved(const QString& profile_dir, const QList<ComputerNode*>& nodes) const
{
    return services_unsaved(profile_dir, document_of(*this, nodes));
}

// Returns a copy, empty for a node never seen; a node off the map still has its checks here.
std::vector<ServiceCheck> MapChecks::checks_of(const ComputerNode* node) const
{
    const auto it = entries_.constFind(node->node_id());
    return it == entries_.cend() ? std::vector<ServiceCheck>{} : it->checks;
}

// A parent that is set in deps but off the map gives nullptr, so removed parents stay stored yet
// are not shown or offered as current.
ComputerNode* MapChecks::parent_of(const ComputerNode* node) const
{
    const std::optional<NodeRef> p = deps.parent(node->node_id());
    if (!p)
        return nullptr;
    const auto it = entries_.constFind(*p);
    return it != entries_.cend() && it->on_map ? it->node : nullptr;
}

// Reached through ChecksCommand. A node already in a scene counts as on the map even before
// node_added, so its checks start at once; once on_map is true only _node_gone clears it.
void MapChecks::set_checks(ComputerNode* node, const std::vector<ServiceCheck>& checks)
{
    Entry& e = entries_[node->node_id()];
    e.node = node;
    e.on_map = e.on_map || node->scene();
    _stop(e);
    e.checks = checks;
    _start(e);
    Q_EMIT node_changed(node);
}

// No-op when the parent is unchanged; a cycle is found before anything is pushed and thrown as
// DependencyCycle with its chain; otherwise a one-change ParentsCommand is pushed and its first
// redo applies it.
void MapChecks::set_parent(ComputerNode* node, ComputerNode* parent)
{
    const std::optional<NodeRef> before = deps.parent(node->node_id());
    const std::optional<NodeRef> after = parent ? std::optional<NodeRef>(parent->node_id()) : std::nullopt;
    if (before == after)
        return;
    if (after) {
        std::vector<NodeRef> chain = deps.cycle_if(node->node_id(), *after);
        if (!chain.empty())
            throw DependencyCycle(std::move(chain));
    }
    _push_parents({ParentChange{node->node_id(), before, after}}, QStringLiteral("Изменение зависимости"));
}

void MapChecks::_push_parents(const std::vector<ParentChange>& changes, const QString& text)
{
    // After each apply, every node on the map redraws as well as those in the tree, because a node
    // whose parent was just cleared is no longer seen by _refresh_behind.
    undo_stack_->push(new ParentsCommand(*this, changes, text, [this] {
        _refresh_behind();
        for (const Entry& e : std::as_const(entries_))
            if (e.on_map)
                Q_EMIT node_changed(e.node);
    }));
}

// Used in messages: a node that is unknown or off the map is shown by its number.
QString MapChecks::_name(NodeRef ref) const
{
    const auto it = entries_.constFind(ref);
    return it == entries_.cend() || !it->on_map ? QString::number(ref) : it->node->name;
}

void MapChecks::edit_services(ComputerNode* node)
{
    ServicesDialog dialog(node->name, node->ip, node->interval, checks_of(node), window_);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const std::vector<ServiceCheck> after = dialog.get_checks();
    const std::vector<ServiceCheck> before = checks_of(node);
    // Pushing only on a real difference keeps an accepted but unchanged dialog out of the undo
    // history.
    if (after != before)
        undo_stack_->push(new ChecksCommand(*this, node, before, after));
}

void MapChecks::add_service_to(const QList<ComputerNode*>& nodes)
{
    ServicesDialog dialog(int(nodes.size()), window_);
    if (dialog.exec() != QDialog::Accepted || dialog.get_checks().empty())
        return;
    const ServiceCheck added = dialog.get_checks().front();
    // The macro makes one undo take the added check off every node at once; the first check the
    // dialog returns is appended to each node's own list.
    undo_stack_->beginMacro(QStringLiteral("Добавление проверки службы"));
    for (ComputerNode* node : nodes) {
        std::vector<ServiceCheck> after = checks_of(node);
        const std::vector<ServiceCheck> before = after;
        after.push_back(added);
        undo_stack_->push(new ChecksCommand(*this, node, before, after));
    }
    undo_stack_->endMacro();
}

void MapChecks::choose_parent(ComputerNode* node, const QList<ComputerNode*>& all)
{
    // items and candidates stay parallel, index 0 being the entry with no parent (nullptr).
    // Example: all [A, B, C], node B depending on C gives items [none, A, C] and current 2.
    const QString none = QStringLiteral("— нет —");
    QStringList items{none};
    QList<ComputerNode*> candidates{nullptr};
    int current = 0;
    for (ComputerNode* other : all) {
        if (other == node)
            continue;
        if (other == parent_of(node))
            current = int(items.size());
        items << QStringLiteral("%1 (%2)").arg(other->name, other->ip);
        candidates << other;
    }
    const std::optional<QString> chosen =
        prompts::get_item(window_, QStringLiteral("Зависит от…"),
                          QStringLiteral("Узел «%1» доступен только через:").arg(node->name), items, current);
    if (!chosen)
        return;
    // The chosen text is mapped back through its position in items to the matching candidate.
    ComputerNode* parent = candidates.value(items.indexOf(*chosen));
    try {
        set_parent(node, parent);
    } catch (const DependencyCycle& cycle) {
        prompts::warning(window_, QStringLiteral("Зависимость не изменена"),
                         cycle_message(cycle.chain(), [this](NodeRef r) { return _name(r); }));
    }
}

void MapChecks::assign_by_links(ComputerNode* root, const QList<ComputerNode*>& all)
{
    // Each link is added once, from the node at its end_a, as an (end_a, end_b) pair of ids.
    std::vector<std::pair<NodeRef, NodeRef>> links;
    for (ComputerNode* node : all) {
        for (const NodeLink* link : node->links()) {
            if (link->end_a() == node)
                links.emplace_back(link->end_a()->node_id(), link->end_b()->node_id());
        }
    }
    // First planned without replacing existing parents; Yes plans again with replacing, No keeps
    // this plan, and Cancel or Escape drops the whole action.
    LinkAssignment plan = assign_parents_by_links(deps, root->node_id(), links, false);
    if (!plan.kept.empty()) {
        QStringList names;
        for (const NodeRef r : plan.kept)
            names << QStringLiteral("«%1»").arg(_name(r));
        const QString text =
            plan.kept.size() == 1
                ? QStringLiteral("У узла %1 уже задана другая зависимость.\nЗаменить её зависимостью по связям?")
                      .arg(names.first())
                : QStringLiteral("У %1 уже заданы другие зависимости: %2.\nЗаменить их зависимостями по связям?")
                      .arg(count_text(int(plan.kept.size()), "узла", "узлов", "узлов"), names.join(QStringLiteral(", ")));
        const auto answer = prompts::question(window_, QStringLiteral("Назначить зависимости по связям"), text,
                                              QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::No);
        if (answer == QMessageBox::Cancel || answer == QMessageBox::Escape)
            return;
        if (answer == QMessageBox::Yes)
            plan = assign_parents_by_links(deps, root->node_id(), links, true);
    }
    // Nothing reached from the root means it has no links, and nothing is pushed.
    if (plan.reached == 0) {
        prompts::information(window_, QStringLiteral("Назначить зависимости по связям"),
                             QStringLiteral("Узел «%1» не соединён связями ни с одним узлом.").arg(root->name));
        return;
    }
    if (!plan.changes.empty())
        _push_parents(plan.changes, QStringLiteral("Зависимости по связям"));
    // Shown for 15000 ms, only when the window is a QMainWindow.
    if (auto* main = qobject_cast<QMainWindow*>(window_))
        main->statusBar()->showMessage(QStringLiteral("Зависимости по связям от «%1»: назначено %2, оставлено прежних %3")
                                           .arg(root->name)
                                           .arg(plan.changes.size())
                                           .arg(plan.kept.size()),
                                       15000);
}

// Example: after node_added set red to nullopt, a green node compares nullopt with false, differs,
// stores false and tells the watch; later green updates stop at the equality check.
void MapChecks::_status(ComputerNode* node)
{
    // Told at every re-pick of the icon: only a change of red matters here.
    const bool red = node->status == QLatin1String("red");
    Entry& e = entries_[node->node_id()];
    if (e.red == red)
        return;
    e.red = red;
    outages->node_state(node->node_id(), red);
    // Down causes come only through parents, so with no dependencies there is nothing behind to
    // redraw.
    if (!deps.empty())
        _refresh_behind();
}

// A node with a parent or children may show a down cause that depends on other nodes' colours, so
// each such node on the map is redrawn.
void MapChecks::_refresh_behind()
{
    for (const Entry& e : std::as_const(entries_)) {
        if (e.on_map && (deps.parent(e.node->node_id()) || !deps.children(e.node->node_id()).empty()))
            Q_EMIT node_changed(e.node);
    }
}

// Results for an unknown node, or for an id no longer in e.ids (a check stopped before its result
// came), are dropped; the id's position in ids is the index of its check.
void MapChecks::_result(const CheckResult& r)
{
    const auto it = entries_.find(r.node_id);
    if (it == entries_.end())
        return;
    const auto pos = std::find(it->ids.cbegin(), it->ids.cend(), r.check_id);
    if (pos == it->ids.cend())
        return;
    const QString title = check_title(it->checks.at(size_t(pos - it->ids.cbegin())), it->node->ip);
    outages->check_result(r, title);
    // The outage watch gets every result; the history signal and redraw only follow a change.
    if (r.changed()) {
        Q_EMIT check_changed(it->node, title, r);
        Q_EMIT node_changed(it->node);
    }
}

// A node off the map has no running ids, so its summary is built from no views.
NodeCheckSummary MapChecks::summary(const ComputerNode* node) const
{
    std::vector<CheckView> views;
    const auto it = entries_.constFind(node->node_id());
    if (it == entries_.cend())
        return {};
    for (size_t i = 0; i < it->ids.size(); ++i)
        views.push_back({check_title(it->checks.at(i), node->ip), checker->last_result(it->ids[i])});
    return summarize_checks(views);
}

QStringList MapChecks::tooltip_lines(const ComputerNode* node) const
{
    QStringList lines;
    // A down cause takes the place of the plain parent line.
    if (const ComputerNode* cause = down_cause(node))
        lines << behind_text(cause->name);
    else if (const ComputerNode* parent = parent_of(node))
        lines << QStringLiteral("Зависит от: %1").arg(parent->name);
    const auto it = entries_.constFind(node->node_id());
    if (it == entries_.cend())
        return lines;
    std::vector<CheckView> views;
    for (size_t i = 0; i < it->ids.size(); ++i)
        views.push_back({check_title(it->checks.at(i), node->ip), checker->last_result(it->ids[i])});
    return lines + check_tooltip_lines(views);
}

// Only a red node can be down behind something; deps picks the ancestor, counting as down each one
// on the map and red.
ComputerNode* MapChecks::down_cause(const ComputerNode* node) const
{
    if (node->status != QLatin1String("red"))
        return nullptr;
    const std::optional<NodeRef> cause = deps.down_cause(node->node_id(), [this](NodeRef r) {
        const auto it = entries_.constFind(r);
        return it != entries_.cend() && it->on_map && it->node->status == QLatin1String("red");
    });
    if (!cause)
        return nullptr;
    const auto it = entries_.constFind(*cause);
    return it == entries_.cend() ? nullptr : it->node;
}
