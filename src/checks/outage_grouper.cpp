/*
 * Turns nodes going down or up and checks changing state into grouped notices. node_state and
 * check_state only record a change and the time it becomes ready in the pending maps. next_time
 * tells the caller when to call take_notice, which gathers everything due, plus anything within
 * half its wait, into one OutageNotice. An outage is told once, at its topmost down node in the
 * dependency map: told_ maps each told root to the nodes behind it, and covered_ marks nodes whose
 * down state is already accounted for. A root's return is told together with the members that came
 * back with it.
 */
#include "checks/outage_grouper.h"

#include <QStringList>
#include <algorithm>

namespace {

// Russian plural class of n: 0 for "1 узел", 1 for "2 узла", 2 for "5 узлов".
int plural_class(int n)
{
    // n = 21 gives ones 1 and tens 21, so class 0 ("21 узел"); 11 gives class 2; 22 gives class 1;
    // 112 gives tens 12, so class 2.
    const int tens = n % 100;
    const int ones = n % 10;
    if (ones == 1 && tens != 11)
        return 0;
    if (ones >= 2 && ones <= 4 && (tens < 12 || tens > 14))
        return 1;
    return 2;
}

QString verb(int n, const char* one, const char* many)
{
    // Verbs have only two forms: singular for class 0 and plural otherwise, so 21 gives
    // "недоступен" and 3 gives "недоступны".
    return QString::fromUtf8(plural_class(n) == 0 ? one : many);
}

bool alertable(CheckState s)
{
    // Only moves between Ok, Warning and Down are announced; a move into or out of any other state
    // cancels a pending check notice.
    return s == CheckState::Ok || s == CheckState::Warning || s == CheckState::Down;
}

}  // namespace

QString count_text(int n, const char* one, const char* few, const char* many)
{
    const char* forms[] = {one, few, many};
    // count_text(3, "узел", "узла", "узлов") gives "3 узла".
    return QStringLiteral("%1 %2").arg(n).arg(QString::fromUtf8(forms[plural_class(n)]));
}

QString behind_text(const QString& cause_name)
{
    return QStringLiteral("недоступен из-за %1").arg(cause_name);
}

OutageGrouper::OutageGrouper(const DependencyMap& deps) : deps_(deps) {}

void OutageGrouper::set_node(NodeRef node, const QString& name)
{
    names_.insert(node, name);
}

QString OutageGrouper::name(NodeRef node) const
{
    // A node with no name set is shown by its number.
    return names_.value(node, QString::number(node));
}

std::optional<NodeRef> OutageGrouper::cause(NodeRef node) const
{
    // Here an ancestor counts as down once it is in down_, whether or not its outage has been told
    // yet.
    return deps_.down_cause(node, [this](NodeRef n) { return down_.contains(n); });
}

std::optional<NodeRef> OutageGrouper::cause_of(NodeRef node) const
{
    if (!down_.contains(node))
        return std::nullopt;
    return cause(node);
}

void OutageGrouper::remove_node(NodeRef node)
{
    names_.remove(node);
    seen_up_.remove(node);
    down_.remove(node);
    pending_down_.remove(node);
    covered_.remove(node);
    pending_up_.remove(node);
    told_.remove(node);
    // Besides its own told outage, the node leaves every other told outage's member set.
    for (auto it = told_.begin(); it != told_.end(); ++it)
        it->remove(node);
    checks_.removeIf([node](const QHash<quint64, CheckInfo>::iterator& it) { return it->node == node; });
    // After the node's checks go, any pending notice whose check no longer exists goes with them.
    pending_checks_.removeIf([this](const QHash<quint64, PendingCheck>::iterator& it) { return !checks_.contains(it.key()); });
}

void OutageGrouper::node_state(NodeRef node, bool down, qint64 now_ms)
{
    if (!down) {
        seen_up_.insert(node);
        // A node that was not down needs nothing more, but seen_up_ now lets a later down of it be
        // told.
        if (!down_.remove(node))
            return;
        pending_down_.remove(node);
        // A return is awaited only for a node that heads a told outage. A down that was still
        // pending is dropped without a notice, and a covered member is cleared without one.
        if (covered_.remove(node) && told_.contains(node))
            pending_up_.insert(node, now_ms + gather_ms);
        return;
    }
    if (down_.contains(node))
        return;
    // The time a node went down orders the roots of one notice.
    down_.insert(node, now_ms);
    if (pending_up_.remove(node) || !seen_up_.contains(node)) {
        // Down again before its return was told, or down since it was
        // first seen: nothing new to tell.
        covered_.insert(node);
        return;
    }
    // If the cause already belongs to a told outage, the node joins that outage at once, with no
    // notice of its own, in the set whose root or members include the cause.
    if (const auto c = cause(node); c && covered_.contains(*c)) {
        covered_.insert(node);
        for (auto it = told_.begin(); it != told_.end(); ++it) {
            if (it.key() == *c || it->contains(*c)) {
                it->insert(node);
                break;
            }
        }
        return;
    }
    // A node with a parent waits behind_wait_ms instead of gather_ms, which leaves time for a down
    // ancestor to be reported and take it in.
    pending_down_.insert(node, now_ms + (deps_.parent(node) ? behind_wait_ms : gather_ms));
}

void OutageGrouper::check_state(quint64 check_id, NodeRef node, const QString& title, CheckState state,
                                const QString& detail, qint64 now_ms)
{
    // operator[] creates an entry for an unseen check, so CheckInfo's default state serves as its
    // previous state.
    CheckInfo& info = checks_[check_id];
    const CheckState before = info.state;
    info = CheckInfo{node, title, state, detail};
    // Title and detail are refreshed even when the state is unchanged.
    if (state == before)
        return;
    if (!alertable(before) || !alertable(state)) {
        pending_checks_.remove(check_id);
        return;
    }
    const auto it = pending_checks_.find(check_id);
    if (it == pending_checks_.end())
        pending_checks_.insert(check_id, PendingCheck{before, now_ms + gather_ms});
    else if (it->from == state)
        pending_checks_.erase(it);  // back where it was before anyone was told
}

void OutageGrouper::remove_check(quint64 check_id)
{
    checks_.remove(check_id);
    pending_checks_.remove(check_id);
}

std::optional<qint64> OutageGrouper::next_time() const
{
    std::optional<qint64> next;
    const auto take = [&](qint64 t) {
        if (!next || t < *next)
            next = t;
    };
    for (auto it = pending_down_.cbegin(); it != pending_down_.cend(); ++it) {
        // A node behind a down ancestor is decided with that ancestor.
        const auto c = cause(it.key());
        // A node whose cause is covered is ready from its down time, which is already past, so the
        // next take_notice joins it.
        if (c && covered_.contains(*c))
            take(down_.value(it.key()));  // joins at once, silently
        else if (c && pending_down_.contains(*c))
            take(pending_down_.value(*c));
        else
            take(it.value());
    }
    for (const qint64 t : pending_up_)
        take(t);
    for (const PendingCheck& p : pending_checks_)
        take(p.ready);
    return next;
}

std::optional<OutageNotice> OutageGrouper::take_notice(qint64 now_ms)
{
    QStringList down_lines;
    QStringList up_lines;
    QStringList bad_lines;
    QStringList warn_lines;
    QStringList ok_lines;

    // Something is due: then whatever has gathered half its time goes with
    // it, so faults of one moment share a notice.
    bool due = false;
    for (auto it = pending_down_.cbegin(); it != pending_down_.cend() && !due; ++it)
        due = it.value() <= now_ms && !cause(it.key());
    for (auto it = pending_up_.cbegin(); it != pending_up_.cend() && !due; ++it)
        due = it.value() <= now_ms;
    for (auto it = pending_checks_.cbegin(); it != pending_checks_.cend() && !due; ++it)
        due = it->ready <= now_ms;
    // Once something is due, items ready within half of gather_ms go with it: with gather_ms 4000
    // at now 10000, anything ready by 12000 is taken.
    const qint64 along = due ? now_ms + gather_ms / 2 : now_ms;

    // Nodes going down: joined to an outage already told, told as the
    // cause of a new one, or left to wait.
    std::vector<NodeRef> roots;
    std::vector<std::pair<NodeRef, NodeRef>> joins;  // node, cause
    for (auto it = pending_down_.cbegin(); it != pending_down_.cend(); ++it) {
        const auto c = cause(it.key());
        if (c && covered_.contains(*c)) {
            joins.emplace_back(it.key(), *c);
            continue;
        }
        // A node behind a still pending ancestor waits to be grouped with it.
        if (c && pending_down_.contains(*c))
            continue;
        if (it.value() <= along)
            roots.push_back(it.key());
    }
    // Joins are applied after the loop so that pending_down_ is not changed while it is being
    // iterated.
    for (const auto& [node, c] : joins) {
        pending_down_.remove(node);
        covered_.insert(node);
        for (auto it = told_.begin(); it != told_.end(); ++it) {
            if (it.key() == c || it->contains(c)) {
                it->insert(node);
                break;
            }
        }
    }
    // Roots go in the order they went down, with ties broken by the smaller id.
    std::sort(roots.begin(), roots.end(), [this](NodeRef a, NodeRef b) {
        return std::pair(down_.value(a), a) < std::pair(down_.value(b), b);
    });
    for (const NodeRef root : roots) {
        QSet<NodeRef> behind;
        // Behind the root are all down nodes whose topmost down ancestor is this root.
        for (auto it = down_.cbegin(); it != down_.cend(); ++it)
            if (it.key() != root && cause(it.key()) == root)
                behind.insert(it.key());
        // Outages told before that now lie behind this one become part of it.
        for (const NodeRef b : QSet<NodeRef>(behind)) {
            if (told_.contains(b)) {
                // take() ends the older outage, so its root's return is never told separately, and
                // any pending return of it is dropped.
                behind.unite(told_.take(b));
                pending_up_.remove(b);
            }
        }
        // The root may come in with a merged set, so it is taken out of its own members.
        behind.remove(root);
        int still_down = 0;
        for (const NodeRef b : behind) {
            covered_.insert(b);
            pending_down_.remove(b);
            // Members already back up stay in the set but are not counted in the line.
            if (down_.contains(b))
                ++still_down;
        }
        pending_down_.remove(root);
        covered_.insert(root);
        told_.insert(root, behind);
        down_lines << (still_down == 0
                           ? QStringLiteral("%1 недоступен").arg(name(root))
                           : QStringLiteral("%1 недоступен; за ним недоступны ещё %2").arg(name(root)).arg(still_down));
    }

    // Causes back up: the nodes behind them that are back too are told
    // with them; those still down become outages of their own.
    std::vector<NodeRef> back;
    for (auto it = pending_up_.cbegin(); it != pending_up_.cend(); ++it)
        if (it.value() <= along)
            back.push_back(it.key());
    std::sort(back.begin(), back.end());
    for (const NodeRef root : back) {
        pending_up_.remove(root);
        // Members back up are counted. Members still down stay silent if their cause is covered;
        // otherwise they get a fresh pending down and are later told as an outage of their own.
        const QSet<NodeRef> members = told_.take(root);
        int up = 0;
        for (const NodeRef m : members) {
            if (!down_.contains(m)) {
                ++up;
                continue;
            }
            if (const auto c = cause(m); c && covered_.contains(*c))
                continue;
            covered_.remove(m);
            pending_down_.insert(m, now_ms + (deps_.parent(m) ? behind_wait_ms : gather_ms));
        }
        up_lines << (up == 0 ? QStringLiteral("%1 снова доступен").arg(name(root))
                             : QStringLiteral("%1 снова доступен; с ним снова доступны ещё %2").arg(name(root)).arg(up));
    }

    std::vector<quint64> ready;
    for (auto it = pending_checks_.cbegin(); it != pending_checks_.cend(); ++it)
        if (it->ready <= along)
            ready.push_back(it.key());
    std::sort(ready.begin(), ready.end());
    for (const quint64 id : ready) {
        const PendingCheck p = pending_checks_.take(id);
        const CheckInfo& info = checks_[id];
        // A check of a node that is down is part of the node's outage.
        if (info.state == p.from || down_.contains(info.node))
            continue;
        const QString head = QStringLiteral("%1: %2").arg(name(info.node), info.title);
        if (info.state == CheckState::Ok)
            ok_lines << head + QStringLiteral(" — снова в норме");
        else if (info.state == CheckState::Warning)
            warn_lines << head + QStringLiteral(" — ") + info.detail;
        else
            bad_lines << head + QStringLiteral(" — ") + info.detail;
    }

    // With nothing collected there is no notice, and items not yet ready stay pending.
    const int lines = int(down_lines.size() + up_lines.size() + bad_lines.size() + warn_lines.size() + ok_lines.size());
    if (lines == 0)
        return std::nullopt;
    OutageNotice notice;
    // A notice of returns only does not count as an alarm.
    notice.alarm = !down_lines.isEmpty() || !bad_lines.isEmpty() || !warn_lines.isEmpty();
    // Lines run as nodes down, failing checks, warnings, nodes back, then checks back.
    notice.text = (down_lines + bad_lines + warn_lines + up_lines + ok_lines).join(QLatin1Char('\n'));
    if (lines == 1) {
        if (!down_lines.isEmpty())
            notice.title = QStringLiteral("Узел недоступен");
        else if (!up_lines.isEmpty())
            notice.title = QStringLiteral("Узел снова доступен");
        else if (!bad_lines.isEmpty())
            notice.title = QStringLiteral("Проверка службы не проходит");
        else if (!warn_lines.isEmpty())
            notice.title = QStringLiteral("Предупреждение проверки службы");
        else
            notice.title = QStringLiteral("Служба снова в норме");
        return notice;
    }
    QStringList heads;
    // With several lines the title sums each kind, for example "2 узла недоступны, 1 узел снова
    // доступен".
    if (const int n = int(down_lines.size()))
        heads << count_text(n, "узел", "узла", "узлов") + QLatin1Char(' ') + verb(n, "недоступен", "недоступны");
    if (const int n = int(bad_lines.size()))
        heads << count_text(n, "проверка", "проверки", "проверок") + QLatin1Char(' ') + verb(n, "не проходит", "не проходят");
    if (const int n = int(warn_lines.size()))
        heads << count_text(n, "предупреждение", "предупреждения", "предупреждений");
    if (const int n = int(up_lines.size()))
        heads << count_text(n, "узел", "узла", "узлов") + QLatin1Char(' ') + verb(n, "снова доступен", "снова доступны");
    if (const int n = int(ok_lines.size()))
        heads << count_text(n, "проверка", "проверки", "проверок") + QStringLiteral(" снова в норме");
    notice.title = heads.join(QStringLiteral(", "));
    return notice;
}

DownCounts OutageGrouper::counts() const
{
    DownCounts c;
    c.nodes_down = int(down_.size());
    for (auto it = down_.cbegin(); it != down_.cend(); ++it)
        if (cause(it.key()))
            ++c.nodes_behind;
    for (const CheckInfo& info : checks_) {
        // Checks of a down node are part of that node's outage and are not counted on their own.
        if (down_.contains(info.node))
            continue;
        if (info.state == CheckState::Down)
            ++c.checks_down;
        else if (info.state == CheckState::Warning)
            ++c.checks_warning;
    }
    return c;
}

QString OutageGrouper::tray_tooltip() const
{
    const DownCounts c = counts();
    // Unknown and pending checks do not stop the all-clear text.
    if (c.nodes_down == 0 && c.checks_down == 0 && c.checks_warning == 0)
        return QStringLiteral("Kestrune: всё доступно");
    QStringList lines{QStringLiteral("Kestrune")};
    if (c.nodes_down > 0) {
        QString line = QStringLiteral("Недоступно узлов: %1").arg(c.nodes_down);
        if (c.nodes_behind > 0)
            line += QStringLiteral(", из них из-за других: %1").arg(c.nodes_behind);
        lines << line;
    }
    if (c.checks_down > 0)
        lines << QStringLiteral("Не проходят проверки: %1").arg(c.checks_down);
    if (c.checks_warning > 0)
        lines << QStringLiteral("Предупреждения проверок: %1").arg(c.checks_warning);
    return lines.join(QLatin1Char('\n'));
}
