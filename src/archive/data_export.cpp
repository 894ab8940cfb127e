/*
 * Builds an export archive without changing the live profiles. export_data collects the dialog's
 * options, an optional new archive password and the target path. write_archive then copies the
 * chosen profiles, and for "full" also the global data folder, into a temporary staging folder. It
 * settles each staged vault's key file and packs the staging folder into the ZIP. Each vault is
 * either dropped, kept as copied, or re-created under the archive password from credentials read
 * out of the live vault. Any exception from these steps ends as an error dialog, and the staging
 * folder is deleted when write_archive returns.
 */
#include "archive/data_export.h"

#include "app/error_dialog.h"
#include "app/prompts.h"
#include "archive/archive_progress.h"
#include "archive/export_dialog.h"
#include "archive/zip_io.h"
#include "keychain/keychain.h"
#include "map/storage_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <optional>
#include <stdexcept>

namespace {

// Name of a profile's vault key file; a staged profile without this file has no vault and is
// passed over by write_archive.
const QString kKeyFile = QStringLiteral(".key");

// The archive password, typed twice; empty when the user gave up.
std::optional<QString> ask_archive_password(QWidget* window)
{
    // An empty first entry counts like a cancel, so an archive never gets an empty password; the
    // confirmation is asked only after a non-empty first entry.
    const std::optional<QString> first =
        prompts::get_text(window, QStringLiteral("Новый пароль"),
                          QStringLiteral("Придумайте новый мастер-пароль для экспортируемого архива:"), QLineEdit::Password);
    if (!first || first->isEmpty())
        return std::nullopt;
    const std::optional<QString> second = prompts::get_text(
        window, QStringLiteral("Подтверждение"), QStringLiteral("Повторите новый пароль:"), QLineEdit::Password);
    // A cancelled confirmation and a mismatch both end the export; only the mismatch gets a
    // warning, and the user starts the export again rather than retyping here.
    if (!second || *second != *first) {
        prompts::warning(window, QStringLiteral("Ошибка"), QStringLiteral("Пароли не совпадают!"));
        return std::nullopt;
    }
    return first;
}

// Compares absolute paths, so the main window's keychain and one built from the profiles folder
// count as the same vault even when one path is relative; links are not resolved.
bool same_file(const QString& a, const QString& b)
{
    return QFileInfo(a).absoluteFilePath() == QFileInfo(b).absoluteFilePath();
}

// The credentials of one live vault: from the main window's unlocked keychain
// when it is this profile's, otherwise by asking for its password until it
// opens. Empty when the user cancels.
std::optional<Json> live_credentials(QWidget* window, const QString& name, const QString& live_dir,
                                     const Keychain* open_keychain)
{
    // Built to learn this profile's key file path and, when needed, to unlock it; the live vault
    // is only read from.
    Keychain live(live_dir);
    // Reuses the already unlocked keychain only when its key file is this profile's, which spares
    // a prompt for the current profile; every other profile goes through the loop below.
    if (open_keychain && open_keychain->is_unlocked() && same_file(open_keychain->key_file, live.key_file))
        return open_keychain->load_data();
    // Loops until the right password or a cancel; a wrong password shows a warning and asks again,
    // with no limit on attempts.
    for (;;) {
        const std::optional<QString> typed =
            prompts::get_text(window, QStringLiteral("Разблокировка"),
                              QStringLiteral("Архив: Введите текущий пароль от профиля '%1':").arg(name), QLineEdit::Password);
        if (!typed)
            return std::nullopt;
        if (live.unlock(*typed))
            return live.load_data();
        prompts::warning(window, QStringLiteral("Ошибка"), QStringLiteral("Неверный пароль!"));
    }
}

// A key file that cannot be removed throws, so the export stops instead of packing a vault that
// was meant to be left out.
void remove_file(const QString& path)
{
    if (!QFile::remove(path))
        throw std::runtime_error(QStringLiteral("Cannot remove %1").arg(QDir::toNativeSeparators(path)).toStdString());
}

// `archive_password` is set only when the vaults are to be re-keyed; any mode other than "current"
// copies every profile, and "full" adds the global data.
void write_archive(QWidget* window, const QString& current_profile_dir, const Keychain* open_keychain,
                   const QString& mode, bool export_passwords, const std::optional<QString>& archive_password,
                   const QString& archive_path)
{
    ArchiveProgress progress(window, QStringLiteral("Экспорт данных"));
    // QTemporaryDir fills in the XXXXXX with a unique suffix and deletes the folder with all
    // staged copies when this object goes out of scope, on an exception too.
    QTemporaryDir staging(QDir(QDir::tempPath()).filePath(QStringLiteral("kestrune-export-XXXXXX")));
    if (!staging.isValid())
        throw std::runtime_error(("Cannot create a staging folder: " + staging.errorString()).toStdString());
    const QDir staged_profiles(staging.filePath(QStringLiteral("profiles")));
    const QString profiles_dir = storage_paths().profiles_dir;

    QStringList names;
    // A single profile is staged under profiles/<its folder name>, so an archive of one profile
    // has the same layout as an archive of all.
    if (mode == QLatin1String("current")) {
        const QString name = QFileInfo(current_profile_dir).fileName();
        zip_io::copy_tree(current_profile_dir, staged_profiles.filePath(name), progress.step(QStringLiteral("Копирование профиля")));
        names = {name};
    } else {
        // The program's temporary folders are no profiles, and may vanish mid-copy.
        zip_io::copy_tree(profiles_dir, staged_profiles.path(), progress.step(QStringLiteral("Копирование профилей")),
                          is_temporary_profiles_entry);
        // Names come from the live folder, filtered the same way as the copy; a name whose staged
        // folder has no key file is skipped by the loop below.
        names = QDir(profiles_dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
        names.removeIf(is_temporary_profiles_entry);
        if (mode == QLatin1String("full"))
            zip_io::copy_tree(storage_paths().data_dir, staging.filePath(QStringLiteral("data")),
                              progress.step(QStringLiteral("Копирование глобальных данных")));
    }

    for (const QString& name : names) {
        const QString staged_dir = staged_profiles.filePath(name);
        const QString staged_key = QDir(staged_dir).filePath(kKeyFile);
        if (!QFileInfo(staged_key).isFile())
            continue;
        // Three outcomes per staged vault: without passwords the key is removed; with an archive
        // password the vault is re-created from the live credentials; otherwise the copied vault
        // stays under its current password.
        if (!export_passwords) {
            remove_file(staged_key);
        } else if (archive_password) {
            // Hides the progress dialog before a password prompt can appear; its one-second delay
            // starts again afterwards.
            progress.pause();
            const std::optional<Json> credentials =
                live_credentials(window, name, QDir(profiles_dir).filePath(name), open_keychain);
            // A cancelled prompt leaves only this profile's vault out; the export goes on with the
            // other profiles.
            if (!credentials) {
                remove_file(staged_key);
                continue;
            }
            // A Keychain over the staged folder, not the live one, receives the new vault and the
            // credentials read from the live vault.
            Keychain staged(staged_dir);
            staged.create_vault(*archive_password);
            staged.save_data(*credentials);
        }
    }

    // Packing comes last, after every staged vault was settled, so no key file is in the archive
    // before its profile was handled.
    zip_io::pack_folder(staging.path(), archive_path, progress.step(QStringLiteral("Упаковка архива")));
}

}  // namespace

void export_data(QWidget* window, const QString& current_profile_dir, const Keychain* open_keychain)
{
    // The current-profile choice is offered only when a profile is open.
    ExportDialog dialog(!current_profile_dir.isEmpty(), window);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const auto [mode, export_passwords, change_password] = dialog.get_options();

    std::optional<QString> archive_password;
    // The new password is asked before the path, and never when passwords are not exported, even
    // if the change box stayed ticked.
    if (export_passwords && change_password) {
        archive_password = ask_archive_password(window);
        if (!archive_password)
            return;
    }

    const QString archive_path = prompts::get_save_file_name(window, QStringLiteral("Сохранить архив"),
                                                             QStringLiteral("network_map_backup.zip"),
                                                             QStringLiteral("ZIP Archives (*.zip)"));
    if (archive_path.isEmpty())
        return;

    // Only write_archive can throw here; the prompts above return early on cancel and change
    // nothing.
    try {
        write_archive(window, current_profile_dir, open_keychain, mode, export_passwords, archive_password, archive_path);
    } catch (const std::exception& e) {
        show_error(QStringLiteral("Ошибка экспорта"),
                   QStringLiteral("Не удалось экспортировать данные:\n%1").arg(QString::fromUtf8(e.what())), window);
        return;
    }
    prompts::information(window, QStringLiteral("Успех"), QStringLiteral("Данные успешно экспортированы!"));
}
