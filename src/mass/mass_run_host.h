#pragma once

#include "mass/run_result_map.h"

#include <QPointer>
#include <QString>
#include <QtGlobal>

class ComputerNode;
class HistoryDB;
class Keychain;
class MassProgressDialog;
class MultiDiffDialog;
class QThreadPool;

// What a mass run needs of the window that starts it. The window keeps the
// run state under these names and implements the rest; the run reports
// each node's outcome back through mass_node_marked and never reaches into
// the window's widgets.
class MassRunHost {
public:
    QThreadPool* mass_pool = nullptr;
    int mass_run_id = 0;
    RunResultMap mass_results;
    int mass_expected = 0;
    QString mass_run_type;
    QString mass_run_name;
    QPointer<MassProgressDialog> mass_progress;
    QPointer<MultiDiffDialog> diff_dialog;

    // The current profile's folder ("" when none is chosen).
    virtual QString mass_profile_dir() const = 0;
    // The profile's keychain, null while none is open.
    virtual Keychain* mass_keychain() const = 0;
    // Where finished runs are stored, null when it could not be opened.
    virtual HistoryDB* mass_history() const = 0;
    // A node of the map by identity, null once it is gone.
    virtual ComputerNode* _get_node_by_id(quint64 node_id) const = 0;
    // A node's failed mark (mass_ssh_error) was set or cleared and the node
    // repainted; whatever else shows the mark follows it.
    virtual void mass_node_marked(ComputerNode* node) = 0;

protected:
    ~MassRunHost() = default;
};
