#pragma once

#include "checks/service_check.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class CheckEngine;
struct CheckMailbox;
class QSslCertificate;
class QThread;

// The service checks of the open map, run on one thread of the checker's
// own (see CheckEngine): thousands at once, none waiting on another. Lives
// on the GUI thread; every call returns at once. Checks are known by the id
// add_check gives; results come back here queued and reach `result` only
// while their check is still registered as it was when it ran, so a result
// of a removed or replaced check (a deleted node, an edited check) is
// dropped before anyone sees it.
class ServiceChecker : public QObject {
    Q_OBJECT
public:
    explicit ServiceChecker(QObject* parent = nullptr);
    // Stops the thread; runs under way are dropped unreported.
    ~ServiceChecker() override;

    struct NewCheck {
        quint64 node_id = 0;
        QString host;           // the node's address
        ServiceCheck check;
        int node_interval = 10;  // seconds; used when the check has none
    };

    // Due at once.
    quint64 add_check(const NewCheck& check);
    // Many at once (a profile's checks): the first runs of those sharing an
    // interval are spaced evenly over it. Ids in the order given.
    std::vector<quint64> add_checks(const std::vector<NewCheck>& checks);
    // A changed check starts over (pending, due at once); one whose interval
    // alone changed keeps its state and moves its next run.
    void replace_check(quint64 check_id, const NewCheck& check);
    // The node's address or interval changed: its checks follow.
    void update_node(quint64 node_id, const QString& host, int node_interval);
    void remove_check(quint64 check_id);
    void remove_node(quint64 node_id);
    void clear();

    // While paused no check starts; on resume the held ones start within
    // a few seconds.
    void set_paused(bool paused);
    void check_now(quint64 check_id);
    // Trusted besides the system's roots (an organisation's own CA).
    void set_extra_ca_certificates(const QList<QSslCertificate>& certificates);

    bool has_check(quint64 check_id) const { return known_.contains(check_id); }
    std::vector<quint64> checks_of(quint64 node_id) const;
    std::optional<NewCheck> check(quint64 check_id) const;
    // The last result delivered for the check, if any.
    std::optional<CheckResult> last_result(quint64 check_id) const;
    int count() const { return int(known_.size()); }

Q_SIGNALS:
    // Every result on the GUI thread; `result.changed()` tells a new state.
    void result(const CheckResult& result);

private:
    struct Known {
        NewCheck check;
        quint32 generation = 0;
        std::optional<CheckResult> last;
    };
    // Woken by the engine when results wait in the mailbox.
    Q_INVOKABLE void _take_results();
    void _post(std::function<void(CheckEngine&)> command);
    void _post_add(const std::vector<quint64>& ids, bool spread);

    std::shared_ptr<CheckMailbox> mailbox_;
    QThread* thread_;
    CheckEngine* engine_;  // deleted on its own thread as that ends
    quint64 next_id_ = 1;
    QHash<quint64, Known> known_;
    QHash<quint64, QList<quint64>> by_node_;
};

// The checker's thread may hold this many sockets open: the soft limit of
// open files is raised to the hard one (up to 65536) where it is lower.
int raise_open_files_limit();
