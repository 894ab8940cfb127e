/*
 * Keeps one process-wide set of storage folders in a function-local static, all built from one
 * absolute base folder.
 */
#include "workspace/storage_paths.h"

#include <QCoreApplication>
#include <QDir>

namespace {
StoragePaths& paths()
{
    static StoragePaths p;
    return p;
}
}  // namespace

void set_storage_base(const QString& base_dir)
{
    const QDir base(QDir(base_dir).absolutePath());
    StoragePaths& p = paths();
    p.base_dir = base.absolutePath();
    p.profiles_dir = base.filePath(QStringLiteral("profiles"));
    p.data_dir = base.filePath(QStringLiteral("data"));
    p.global_scripts_dir = QDir(p.data_dir).filePath(QStringLiteral("scripts"));
}

const StoragePaths& storage_paths()
{
    // An empty base means no base was set yet, so the program's folder becomes the base.
    if (paths().base_dir.isEmpty())
        set_storage_base(program_base_dir());
    return paths();
}

QString program_base_dir()
{
    return QCoreApplication::applicationDirPath();
}
