#pragma once

#include "checks/dependency_map.h"
#include "checks/service_check.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <optional>
#include <vector>

// One desktop notification.
struct OutageNotice {
    QString title;
    QString text;
    // Something went down or wrong (not only back to normal): the one that
    // may sound.
    bool alarm = false;
};

// What is down now, for the tray icon's tooltip.
struct DownCounts {
    int nodes_down = 0;
    int nodes_behind = 0;    // of them, down behind a down ancestor
    int checks_down = 0;     // on nodes that are up
    int checks_warning = 0;  // on nodes that are up
    bool operator==(const DownCounts&) const = default;
};

// Turns state changes of nodes and checks into the notifications to show:
// one per outage however many nodes it takes down. A node that goes down
// waits `gather_ms` before it is told (so the nodes behind it, whose checks
// fail a little later, are counted in its notice), and a node that has a
// parent up waits `behind_wait_ms` (its parent's own check may not have run
// yet). A node down behind a down ancestor gets no notice of its own: the
// topmost down ancestor's says "{name} недоступен; за ним недоступны ещё
// {N}". Whatever is ready at one moment goes into one notice. A state first
// seen right after the start is not news, and a change undone before it is
// told is forgotten. Pure logic: times are given by the caller.
class OutageGrouper {
public:
    explicit OutageGrouper(const DependencyMap& deps);

    qint64 gather_ms = 10000;
    qint64 behind_wait_ms = 30000;

    // The name the texts use.
    void set_node(NodeRef node, const QString& name);
    // Leaves the map; nothing more is told of it or its checks.
    void remove_node(NodeRef node);
    // The node's own reachability ("red" is down).
    void node_state(NodeRef node, bool down, qint64 now_ms);
    // The state of one check of `node`; `title` as check_title gives it.
    void check_state(quint64 check_id, NodeRef node, const QString& title, CheckState state, const QString& detail,
                     qint64 now_ms);
    void remove_check(quint64 check_id);

    // The notice due by `now_ms`, if anything is to be told.
    std::optional<OutageNotice> take_notice(qint64 now_ms);
    // When take_notice should be asked next; empty when nothing waits.
    std::optional<qint64> next_time() const;

    bool is_down(NodeRef node) const { return down_.contains(node); }
    // For a down node: the down ancestor it is unreachable behind.
    std::optional<NodeRef> cause_of(NodeRef node) const;
    DownCounts counts() const;
    QString tray_tooltip() const;

private:
    struct CheckInfo {
        NodeRef node = 0;
        QString title;
        CheckState state = CheckState::Pending;
        QString detail;
    };
    struct PendingCheck {
        CheckState from = CheckState::Pending;
        qint64 ready = 0;
    };
    QString name(NodeRef node) const;
    std::optional<NodeRef> cause(NodeRef node) const;

    const DependencyMap& deps_;
    QHash<NodeRef, QString> names_;
    QSet<NodeRef> seen_up_;
    QHash<NodeRef, qint64> down_;            // since
    QHash<NodeRef, qint64> pending_down_;    // ready to be told at
    QSet<NodeRef> covered_;                  // down and told (or not news)
    QHash<NodeRef, QSet<NodeRef>> told_;     // outage root -> the nodes behind it when told
    QHash<NodeRef, qint64> pending_up_;      // told root back up; ready at
    QHash<quint64, CheckInfo> checks_;
    QHash<quint64, PendingCheck> pending_checks_;
};

// "недоступен из-за {parent}".
QString behind_text(const QString& cause_name);

// Russian count with its noun: count_text(3, "узел", "узла", "узлов") is "3 узла".
QString count_text(int n, const char* one, const char* few, const char* many);
