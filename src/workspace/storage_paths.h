#pragma once

#include <QString>

// The storage folders beside the program. Fixed once at start (the main
// window sets them from its base folder); tests give each run its own base.
struct StoragePaths {
    QString base_dir;             // BASE_DIR
    QString profiles_dir;         // PROFILES_DIR
    QString data_dir;             // DATA_DIR
    QString global_scripts_dir;   // GLOBAL_SCRIPTS_DIR
};

void set_storage_base(const QString& base_dir);
const StoragePaths& storage_paths();

// The folder that holds the program's own file.
QString program_base_dir();
