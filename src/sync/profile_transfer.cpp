/*
 * Moves a profile folder to and from a ZIP archive for the sync service. Replacing unpacks the
 * archive into a staging folder beside the profile's storage, copies the profile's permissions
 * onto it and swaps it in. Snapshotting fills another staging folder with hard links or copies.
 * Both throw zip_io::ZipError when the staging folder cannot be made.
 */
#include "sync/profile_transfer.h"

#include "archive/zip_io.h"
#include "map/storage_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <unistd.h>

namespace profile_transfer {

void pack_profile(const QString& profile_dir, const QString& archive_path)
{
    zip_io::pack_folder(profile_dir, archive_path);
}

void replace_profile(const QString& archive_path, const QString& profile_dir)
{
    const QFileInfo profile(profile_dir);
    // In the storage's staging folder, so the swap is a rename on one file
    // system, and outside the profiles so no list or export ever shows it.
    const std::unique_ptr<QTemporaryDir> staging =
        make_staging_folder(staging_dir_for_profile(profile_dir), QStringLiteral("sync-pull"));
    if (!staging->isValid())
        throw zip_io::ZipError(QStringLiteral("Не удалось создать временную папку рядом с профилем: %1")
                                   .arg(staging->errorString())
                                   .toStdString());
    // Extraction finishes before the profile is touched, so an exception thrown here leaves the
    // profile folder as it was.
    zip_io::extract_safely(archive_path, staging->path());
    // The staging folder is private (0700); the profile keeps its own mode.
    if (profile.exists())
        QFile::setPermissions(staging->path(), QFile::permissions(profile.absoluteFilePath()));
    zip_io::replace_folder(staging->path(), profile.absoluteFilePath(), zip_io::Take::Move);
}

std::unique_ptr<QTemporaryDir> snapshot_profile(const QString& profile_dir)
{
    const QFileInfo profile(profile_dir);
    auto snapshot = make_staging_folder(staging_dir_for_profile(profile_dir), QStringLiteral("sync-push"));
    if (!snapshot->isValid())
        throw zip_io::ZipError(QStringLiteral("Не удалось создать временную папку рядом с профилем: %1")
                                   .arg(snapshot->errorString())
                                   .toStdString());
    const QDir from(profile.absoluteFilePath());
    const QDir to(snapshot->path());
    for (const QString& relative : zip_io::list_files(from.path())) {
        const QString source = from.filePath(relative);
        const QString target = to.filePath(relative);
        // list_files yields paths relative to the profile, and these may lie in subfolders, so
        // each target's parent folder is created first; e.g. "scripts/a.txt" needs "scripts" in
        // the snapshot.
        QDir().mkpath(QFileInfo(target).absolutePath());
        // A failed link, such as one across file systems, falls through to a byte copy; only a
        // failed copy aborts the snapshot.
        if (::link(QFile::encodeName(source).constData(), QFile::encodeName(target).constData()) == 0)
            continue;
        if (!QFile::copy(source, target))
            throw zip_io::ZipError(QStringLiteral("Не удалось скопировать %1").arg(source).toStdString());
    }
    return snapshot;
}

}  // namespace profile_transfer
