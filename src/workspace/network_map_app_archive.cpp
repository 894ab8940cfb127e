// The hub's side of the data archive: export and import live in src/archive/.
#include "workspace/network_map_app.h"

#include "archive/data_export.h"
#include "archive/data_import.h"
#include "keychain/keychain.h"

void NetworkMapApp::import_data()
{
    ::import_data(this, [this] {
        scan_profiles();
        keychain.reset();
        current_profile_dir.clear();
    });
}

void NetworkMapApp::export_data() { ::export_data(this, current_profile_dir, keychain.get()); }
