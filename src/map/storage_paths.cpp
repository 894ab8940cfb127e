#include "map/storage_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

namespace {
StoragePaths& paths()
{
    static StoragePaths p;
    return p;
}

const QString kDataFolderName = QStringLiteral("Kestrune");

QString env(const char* name)
{
    return qEnvironmentVariable(name);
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
    if (paths().base_dir.isEmpty())
        set_storage_base(program_base_dir());
    return paths();
}

QString program_base_dir()
{
    return QCoreApplication::applicationDirPath();
}

QString choose_storage_base(const StorageInputs& in)
{
    if (!in.kestrune_home.isEmpty())
        return QDir::cleanPath(in.kestrune_home);
    if (in.program_dir_writable && !in.program_dir.isEmpty())
        return QDir::cleanPath(in.program_dir);
    if (in.platform == StorageInputs::Platform::Windows) {
        const QString root = !in.local_app_data.isEmpty() ? in.local_app_data
                                                          : in.home + QStringLiteral("/AppData/Local");
        return QDir::cleanPath(root + QLatin1Char('/') + kDataFolderName);
    }
    // A relative XDG_DATA_HOME is invalid and is ignored.
    const QString root = QDir::isAbsolutePath(in.xdg_data_home) ? in.xdg_data_home
                                                                 : in.home + QStringLiteral("/.local/share");
    return QDir::cleanPath(root + QLatin1Char('/') + kDataFolderName);
}

StorageInputs current_storage_inputs(bool system_install)
{
    StorageInputs in;
#ifdef Q_OS_WIN
    in.platform = StorageInputs::Platform::Windows;
    in.local_app_data = env("LOCALAPPDATA");
#endif
    in.program_dir = program_base_dir();
    in.program_dir_writable = !system_install && QFileInfo(in.program_dir).isWritable();
    in.kestrune_home = env("KESTRUNE_HOME");
    in.xdg_data_home = env("XDG_DATA_HOME");
    in.home = QDir::homePath();
    return in;
}

StorageUnavailable::StorageUnavailable(const QString& message) : std::runtime_error(message.toStdString()) {}

QString prepare_storage_base(const StorageInputs& in)
{
    const QString base = choose_storage_base(in);
    if (!QDir().mkpath(base) || !QFileInfo(base).isWritable()) {
        QString text = QStringLiteral("Папка данных недоступна для записи: %1").arg(QDir::toNativeSeparators(base));
        if (in.kestrune_home.isEmpty())
            text += QStringLiteral("\nПапка программы тоже недоступна для записи: %1").arg(QDir::toNativeSeparators(in.program_dir));
        else
            text += QStringLiteral("\n(задана переменной KESTRUNE_HOME)");
        throw StorageUnavailable(text);
    }
    set_storage_base(base);
    return base;
}
