#pragma once

#include "snmp/lldp_links.h"
#include "snmp/snmp_types.h"

#include <QHash>
#include <QObject>
#include <QString>
#include <vector>

class SnmpPoller;

// One node to read, with the agent its SNMP rule names.
struct LldpSearchTarget {
    quint64 node_id = 0;
    SnmpTarget target;
};

// A node whose tables could not be read, and why (for the summary).
struct LldpSearchError {
    quint64 node_id = 0;
    QString text;
};

// "Найти связи (LLDP)" without the window: reads the LLDP-MIB, interface
// tables and sysName of every node given (a GET of the scalars and one walk
// of all columns side by side, a bounded number of nodes at a time), then
// says `finished`. The caller matches what was read against the map with
// find_lldp_links, so the map may change while the answers come in.
class LldpSearch : public QObject {
    Q_OBJECT
public:
    explicit LldpSearch(QObject* parent = nullptr);
    ~LldpSearch() override;

    // Nodes read at once: enough to hide the round trips of a slow agent
    // behind the others, few enough that a large map does not flood the
    // network.
    int parallel = 32;
    // How long the walk of one node may take, retries included.
    int walk_budget_ms = 60000;

    void start(const std::vector<LldpSearchTarget>& targets);
    // Drops what is still asked; `finished` does not come.
    void cancel();

    bool running() const { return running_; }
    int done() const { return done_; }
    int total() const { return int(targets_.size()); }
    const std::vector<LldpPolledNode>& polled() const { return polled_; }
    const std::vector<LldpSearchError>& errors() const { return errors_; }

Q_SIGNALS:
    void progress(int done, int total);
    void finished();

private:
    struct Pending {
        size_t target = 0;
        quint64 get_id = 0;
        quint64 walk_id = 0;
        bool get_done = false;
        bool walk_done = false;
        QList<SnmpVarbind> rows;
        QString error;
    };

    void _next();
    void _on_finished(quint64 request_id, const SnmpResult& result);
    void _node_done(Pending& pending);

    SnmpPoller* poller_;
    std::vector<LldpSearchTarget> targets_;
    size_t next_ = 0;
    int done_ = 0;
    bool running_ = false;
    QHash<quint64, size_t> request_node_;   // request id -> index into pending_
    std::vector<Pending> pending_;          // by target index
    std::vector<LldpPolledNode> polled_;
    std::vector<LldpSearchError> errors_;
};
