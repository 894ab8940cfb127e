#pragma once

#include <QString>
#include <memory>
#include <stdexcept>

class QTemporaryDir;

// The storage folders. Fixed once at start (the program entry sets them from
// the chosen base folder); tests give each run its own base.
struct StoragePaths {
    QString base_dir;             // BASE_DIR
    QString profiles_dir;         // PROFILES_DIR
    QString data_dir;             // DATA_DIR
    QString global_scripts_dir;   // GLOBAL_SCRIPTS_DIR
    QString staging_dir;          // BASE_DIR/.staging: the program's temporary folders
};

void set_storage_base(const QString& base_dir);
const StoragePaths& storage_paths();

// The staging folder of the storage that holds `profile_dir` (a folder of
// PROFILES_DIR): beside PROFILES_DIR, so a move between the two is a rename,
// yet never listed as a profile nor exported with the profiles.
QString staging_dir_for_profile(const QString& profile_dir);

// A new private folder in `staging_dir` for one operation, removed with the
// returned object; check isValid(). Its name carries this process's id, so a
// later start can tell what a crash left from what a running copy of the
// program still uses.
std::unique_ptr<QTemporaryDir> make_staging_folder(const QString& staging_dir, const QString& kind);

// Removes what a crash left behind: staging folders whose process has ended,
// and the temporary folders earlier versions made inside PROFILES_DIR.
void remove_stale_staging(const StoragePaths& paths);

// An entry of PROFILES_DIR that is a temporary folder of the program (this
// version's or an earlier one's), never a profile.
bool is_temporary_profiles_entry(const QString& name);

// The folder that holds the program's own file.
QString program_base_dir();

// What decides where the data lives. Kept apart from the running system so
// every platform's rule can be checked anywhere.
struct StorageInputs {
    enum class Platform { Unix, Windows };
    Platform platform = Platform::Unix;
    QString program_dir;
    // A portable copy keeps its data beside itself; a system install (or any
    // folder the user cannot write) does not.
    bool program_dir_writable = false;
    QString kestrune_home;    // KESTRUNE_HOME, empty when unset
    QString xdg_data_home;    // XDG_DATA_HOME, empty when unset
    QString home;             // the user's home folder
    QString local_app_data;   // Windows: the user's local application data folder
};

// The storage base: KESTRUNE_HOME when set, else the program's folder when it
// is writable, else the per-user data folder ($XDG_DATA_HOME/Kestrune,
// ~/.local/share/Kestrune, or Kestrune in the local application data folder).
QString choose_storage_base(const StorageInputs& in);

// The inputs of this process. `system_install` is true for a build made for a
// package: its program folder belongs to the package manager even for root.
StorageInputs current_storage_inputs(bool system_install);

// Neither the chosen folder nor the program's own one can be written.
class StorageUnavailable : public std::runtime_error {
public:
    explicit StorageUnavailable(const QString& message);
};

// Chooses the storage base, creates it and makes it the current one. Throws
// StorageUnavailable naming the folder when it cannot be created or written.
QString prepare_storage_base(const StorageInputs& in);
