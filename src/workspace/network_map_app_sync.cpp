// The hub's side of sync: the client, its dialog and the sync after a save
// live in src/sync/.
#include "workspace/network_map_app.h"

#include "sync/sync_dialog.h"

#include <QScopeGuard>
#include <QTimer>

void NetworkMapApp::open_sync_dialog()
{
    // No autosave while the dialog may replace the profile: it would write
    // the map still shown over a pulled one. It resumes only once the
    // pulled profile is loaded.
    autosave_timer->stop();
    const auto resume = qScopeGuard([this] { autosave_timer->start(); });
    if (run_sync_dialog(this, current_profile_dir))
        load_profile();
}
