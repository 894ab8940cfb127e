#pragma once

#include <QString>
#include <QTemporaryDir>
#include <memory>

// The profile folder as the sync service sees it: one ZIP archive.
namespace profile_transfer {

// Packs every file below the profile folder (hidden ones included) into
// `archive_path`. Throws std::exception on failure.
void pack_profile(const QString& profile_dir, const QString& archive_path);

// Replaces the profile folder with the archive's content. The archive is
// unpacked into a staging folder of the storage first and swapped in by
// renames only when it is complete, so a failure at any step leaves the
// profile as it was. Throws std::exception on failure.
void replace_profile(const QString& archive_path, const QString& profile_dir);

// A frozen copy of the profile folder as it is now, in a staging folder of
// the storage (removed with the returned object). Files are hard-linked where the
// file system allows: the program replaces its files by renames, so a link
// keeps the bytes of this moment while the profile moves on. Throws
// std::exception on failure.
std::unique_ptr<QTemporaryDir> snapshot_profile(const QString& profile_dir);

}  // namespace profile_transfer
