#pragma once

#include <QString>

// The profile folder as the sync service sees it: one ZIP archive.
namespace profile_transfer {

// Packs every file below the profile folder (hidden ones included) into
// `archive_path`. Throws std::exception on failure.
void pack_profile(const QString& profile_dir, const QString& archive_path);

// Replaces the profile folder with the archive's content. The archive is
// unpacked into a staging folder beside the profile first and swapped in by
// renames only when it is complete, so a failure at any step leaves the
// profile as it was. Throws std::exception on failure.
void replace_profile(const QString& archive_path, const QString& profile_dir);

}  // namespace profile_transfer
