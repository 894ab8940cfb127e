// The hub's side of mass runs: the run itself lives in src/mass/
// (MassRunCoordinator); the window keeps its state as the run's host and
// answers for the profile, the keychain, the history and the node list.
#include "workspace/network_map_app.h"

#include "keychain/credential_rules.h"
#include "map/storage_paths.h"
#include "mass/history_db.h"
#include "mass/history_dialog.h"
#include "mass/mass_run_coordinator.h"
#include "workspace/node_list_panel.h"

#include <QDir>
#include <QThreadPool>

// The history database is the file ssh_history.db in the storage base directory. The thread pool
// is parented to the window, and the run counter restarts at 0. The coordinator is built last and
// gets this window for both of its parameters.
void NetworkMapApp::wire_mass_runs()
{
    history_db = std::make_unique<HistoryDB>(QDir(storage_paths().base_dir).filePath(QStringLiteral("ssh_history.db")));
    mass_pool = new QThreadPool(this);
    mass_run_id = 0;
    mass_run = std::make_unique<MassRunCoordinator>(*this, *this);
}

// These host answers read the live fields. After import_data resets the keychain, for example,
// mass_keychain returns null until a new one is set.
QString NetworkMapApp::mass_profile_dir() const { return current_profile_dir; }
Keychain* NetworkMapApp::mass_keychain() const { return keychain.get(); }
HistoryDB* NetworkMapApp::mass_history() const { return history_db.get(); }
void NetworkMapApp::mass_node_marked(ComputerNode* node) { node_list->update_sidebar_node(node); }

// Every mass-run entry point below only forwards to the coordinator, which holds the run's logic.
void NetworkMapApp::mass_ssh_nodes(const QList<ComputerNode*>& list) { mass_run->mass_ssh_nodes(list); }
void NetworkMapApp::cancel_mass_ssh() { mass_run->cancel_mass_ssh(); }
void NetworkMapApp::show_mass_results() { mass_run->show_mass_results(); }
void NetworkMapApp::check_mass_ssh_done() { mass_run->check_mass_ssh_done(); }

void NetworkMapApp::on_worker_status_changed(int run_id, const QString& pc_name, const QString& status)
{
    mass_run->on_worker_status_changed(run_id, pc_name, status);
}

void NetworkMapApp::on_worker_live_output(int run_id, const QString& pc_name, const QString& text)
{
    mass_run->on_worker_live_output(run_id, pc_name, text);
}

void NetworkMapApp::on_mass_ssh_result(int run_id, const QString& pc_name, const QString& output)
{
    mass_run->on_mass_ssh_result(run_id, pc_name, output);
}

// Passes the current keychain pointer, which can be null, to the free function of the same name.
std::optional<std::pair<QString, QString>> NetworkMapApp::resolve_ssh_cred_silently(const QString& ip_str) const
{
    return ::resolve_ssh_cred_silently(keychain.get(), ip_str);
}

void NetworkMapApp::show_ssh_history()
{
    // The dialog lives on the stack, and exec blocks until it closes.
    HistoryDialog dialog(history_db.get(), this);
    dialog.exec();
}
