#pragma once

#include "mass/mass_ssh_dialog.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

class ComputerNode;
class MassRunHost;
class QMainWindow;

// The mass run behind the main window's operations of the same names: it
// keeps the run state in the host's fields (`mass_run_id`, `mass_results`,
// `mass_expected`, ...) and what only it needs here. `window` is the host's
// window: the parent of the run's dialogs, whose status bar shows a failure
// to store the run.
class MassRunCoordinator {
public:
    MassRunCoordinator(MassRunHost& host, QMainWindow& window);

    void mass_ssh_nodes(const QList<ComputerNode*>& nodes);
    void cancel_mass_ssh();
    void show_mass_results();
    // "Повторить для неудачных": the same command or script and options on
    // the failed nodes of the current run that are still on the map.
    void retry_failed();
    void on_worker_status_changed(int run_id, const QString& pc_name, const QString& status);
    void on_worker_live_output(int run_id, const QString& pc_name, const QString& text);
    // `lines`: one or more lines joined with line feeds.
    void on_worker_live_output_lines(int run_id, const QString& pc_name, const QString& lines);
    void on_mass_ssh_result(int run_id, const QString& pc_name, const QString& output);
    void check_mass_ssh_done();

    // Program exit: the run is abandoned (never stored), queued workers are
    // dropped and running ones cut off.
    void stop_for_exit();

    // One label per node of a run, in order: a repeated name gets " #2",
    // " #3", ..., skipping labels that are taken already.
    static QStringList unique_labels(const QStringList& names);

private:
    void _mark_node(const QString& label, bool failed);
    bool _ready_to_run() const;
    void _start(const QList<ComputerNode*>& nodes, const MassSshOptions& options);

    MassRunHost& host_;
    QMainWindow& window_;
    QStringList labels_;                // the current run's nodes, in table order
    QHash<QString, quint64> node_ids_;  // label → node identity
    bool complete_ = false;
    std::optional<MassSshOptions> options_;  // of the current run
};
