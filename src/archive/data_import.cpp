/*
 * Imports an export archive. import_data asks for the file and a confirmation. place_archive
 * extracts it into a temporary staging folder, moves each staged profile folder over the live one
 * of the same name, and copies any staged global data into the data folder. The `changed` flag,
 * owned by import_data and passed by reference, records whether leave_profiles has run, so it runs
 * before the first replacement and again at the end. Extraction completes before any live file is
 * touched, so a refused archive changes nothing.
 */
#include "archive/data_import.h"

#include "app/error_dialog.h"
#include "app/prompts.h"
#include "archive/archive_progress.h"
#include "archive/zip_io.h"
#include "map/storage_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <stdexcept>

namespace {

// Unpacks and places the archive; `changed` turns true before the first
// profile is touched.
void place_archive(QWidget* window, const QString& archive_path, const std::function<void()>& leave_profiles,
                   bool& changed)
{
    ArchiveProgress progress(window, QStringLiteral("Импорт данных"));
    QTemporaryDir staging(QDir(QDir::tempPath()).filePath(QStringLiteral("kestrune-import-XXXXXX")));
    if (!staging.isValid())
        throw std::runtime_error(("Cannot create a staging folder: " + staging.errorString()).toStdString());
    // A refusal or read error throws here, before the profiles folder is touched and while
    // `changed` is still false.
    zip_io::extract_safely(archive_path, staging.path(), progress.step(QStringLiteral("Распаковка архива")));

    const QDir staged_profiles(staging.filePath(QStringLiteral("profiles")));
    if (staged_profiles.exists()) {
        const QFileInfoList entries =
            staged_profiles.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
        const QDir profiles(storage_paths().profiles_dir);
        // Progress counts every top-level entry, stray files included, so the step reaches its
        // total even when files are skipped.
        const zip_io::Progress report = progress.step(QStringLiteral("Замена профилей"));
        qint64 done = 0;
        for (const QFileInfo& entry : entries) {
            // A profile is a folder; a stray file beside them is not carried.
            if (entry.isDir()) {
                // leave_profiles runs once, just before the first replacement; an archive with no
                // profile folders never calls it from here.
                if (!changed) {
                    leave_profiles();
                    changed = true;
                }
                // Move rather than Copy: the staged folder is renamed into place where possible,
                // since the staging copy is discarded anyway.
                zip_io::replace_folder(entry.absoluteFilePath(), profiles.filePath(entry.fileName()), zip_io::Take::Move);
            }
            report(++done, entries.size());
        }
    }

    const QString staged_data = staging.filePath(QStringLiteral("data"));
    // Merged, not replaced: copy_tree overwrites files of the same name and leaves the data
    // folder's other files alone.
    if (QFileInfo(staged_data).isDir())
        zip_io::copy_tree(staged_data, storage_paths().data_dir, progress.step(QStringLiteral("Перенос глобальных данных")));
}

}  // namespace

void import_data(QWidget* window, const std::function<void()>& leave_profiles)
{
    const QString archive_path = prompts::get_open_file_name(window, QStringLiteral("Выберите архив для импорта"),
                                                             QString(), QStringLiteral("ZIP Archives (*.zip)"));
    if (archive_path.isEmpty())
        return;
    const auto answer = prompts::question(
        window, QStringLiteral("Подтверждение импорта"),
        QStringLiteral("При совпадении имен профилей или глобальных файлов они будут ПЕРЕЗАПИСАНЫ. Продолжить?"),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (answer != QMessageBox::Yes)
        return;

    // Lives here, not in place_archive, so the catch below still knows whether a profile may have
    // been replaced.
    bool changed = false;
    try {
        place_archive(window, archive_path, leave_profiles, changed);
    } catch (const std::exception& e) {
        // A profile may already have been replaced: the map on screen must
        // not be saved over it.
        if (changed)
            leave_profiles();
        show_error(QStringLiteral("Ошибка импорта"),
                   QStringLiteral("Не удалось импортировать данные:\n%1").arg(QString::fromUtf8(e.what())), window);
        return;
    }
    // Runs after every successful import, even one with no profiles, so the list is rescanned and
    // no profile stays current.
    leave_profiles();
    prompts::information(window, QStringLiteral("Успех"),
                         QStringLiteral("Данные успешно импортированы! Выберите нужный профиль из списка."));
}
