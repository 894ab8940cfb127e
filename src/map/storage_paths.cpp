/*
 * Decides where the program's data lives and manages its temporary staging folders.
 * choose_storage_base picks a base from the inputs that current_storage_inputs gathers.
 * prepare_storage_base creates that base and sets the process-wide paths. Each staging folder is
 * named after the process that made it, so remove_stale_staging can delete what ended processes
 * left and skip the folders of running ones.
 */
#include "map/storage_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cerrno>
#include <csignal>
#include <unistd.h>

namespace {
// A single function-local instance per process, left empty until set_storage_base fills it.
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

const QString kStagingFolderName = QStringLiteral(".staging");

// Made inside PROFILES_DIR by earlier versions (sync snapshot and download).
const QStringList kOldStagingPrefixes = {QStringLiteral(".sync-push-"), QStringLiteral(".sync-pull-")};

bool process_alive(qint64 pid)
{
    // kill with signal 0 sends nothing and only reports whether the pid exists. Pids of 0 and
    // below are rejected because kill would take them as process groups.
    if (pid <= 0 || pid == qint64(::getpid()))
        return false;  // ours are made after start: that one is an earlier run's
    // Another user's process answers EPERM: alive, its folder is not ours to judge.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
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
    p.staging_dir = base.filePath(kStagingFolderName);
}

QString staging_dir_for_profile(const QString& profile_dir)
{
    // Example: profile_dir /d/profiles/work gives absoluteDir /d/profiles, then parent /d, then
    // /d/.staging, the same folder that set_storage_base names for base /d.
    const QDir profiles = QFileInfo(profile_dir).absoluteDir();
    return QDir(QDir::cleanPath(profiles.absoluteFilePath(QStringLiteral("..")))).filePath(kStagingFolderName);
}

std::unique_ptr<QTemporaryDir> make_staging_folder(const QString& staging_dir, const QString& kind)
{
    QDir().mkpath(staging_dir);
    // QTemporaryDir replaces the XXXXXX tail with random characters, so pid 4321 and kind zip give
    // a name like 4321-zip-ab12Cd.
    return std::make_unique<QTemporaryDir>(
        QDir(staging_dir).filePath(QStringLiteral("%1-%2-XXXXXX").arg(qint64(::getpid())).arg(kind)));
}

void remove_stale_staging(const StoragePaths& p)
{
    const QDir staging(p.staging_dir);
    for (const QString& name : staging.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        bool number = false;
        // The text before the first dash is read as a pid. A name with no numeric prefix never
        // reaches the continue and is always removed.
        const qint64 pid = name.section(QLatin1Char('-'), 0, 0).toLongLong(&number);
        if (number && process_alive(pid))
            continue;
        const QFileInfo entry(staging.filePath(name));
        // A symlink is removed as a link and is not followed into its target.
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
    const QDir profiles(p.profiles_dir);
    for (const QString& name : profiles.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
        for (const QString& prefix : kOldStagingPrefixes)
            if (name.startsWith(prefix))
                QDir(profiles.filePath(name)).removeRecursively();
    }
}

bool is_temporary_profiles_entry(const QString& name)
{
    // ".replace-" holds a profile folder being swapped in (zip_io); after a
    // failed swap it may keep the only old copy, so it is never removed here.
    for (const QString& prefix : kOldStagingPrefixes)
        if (name.startsWith(prefix))
            return true;
    return name.startsWith(QLatin1String(".replace-"));
}

const StoragePaths& storage_paths()
{
    // Code that reads the paths before any base was prepared gets the program folder, without the
    // writability checks of prepare_storage_base.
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
    // A set KESTRUNE_HOME is used even when it is not writable, and prepare_storage_base then
    // names it as the cause.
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
    // A system install never counts as portable, even when its folder is writable (for example,
    // when run as root).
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
    // mkpath also succeeds on a folder that already exists, so the writability check is what
    // catches an existing read-only base.
    if (!QDir().mkpath(base) || !QFileInfo(base).isWritable()) {
        QString text = QStringLiteral("Папка данных недоступна для записи: %1").arg(QDir::toNativeSeparators(base));
        if (in.kestrune_home.isEmpty())
            text += QStringLiteral("\nПапка программы тоже недоступна для записи: %1").arg(QDir::toNativeSeparators(in.program_dir));
        else
            text += QStringLiteral("\n(задана переменной KESTRUNE_HOME)");
        throw StorageUnavailable(text);
    }
    // The paths change only once the base exists and is writable. When this throws, the earlier
    // paths stay.
    set_storage_base(base);
    return base;
}
