/*
 * Two entry points share the caller's std::unique_ptr<Keychain>: each makes the object for the
 * current profile directory only when the pointer is empty, and an existing object is kept as it
 * is. manage_passwords leads through creation or unlocking to the modal PasswordsDialog.
 * unlock_keychain_on_demand only tries to unlock, and its result tells the caller whether to go
 * on.
 */
#include "keychain/password_manager.h"

#include "app/error_dialog.h"
#include "app/prompts.h"
#include "keychain/keychain.h"
#include "keychain/passwords_dialog.h"

namespace {

void open_manager(QWidget* window, Keychain* keychain)
{
    // Runs modally; the dialog's constructor reads the vault and may throw, and that exception
    // leaves through the caller of manage_passwords.
    PasswordsDialog dialog(keychain, window);
    dialog.exec();
}

}  // namespace

void manage_passwords(QWidget* window, const QString& current_profile_dir, std::unique_ptr<Keychain>& keychain)
{
    if (current_profile_dir.isEmpty()) {
        prompts::warning(window, QStringLiteral("Ошибка"), QStringLiteral("Сначала выберите профиль!"));
        return;
    }
    if (!keychain)
        keychain = std::make_unique<Keychain>(current_profile_dir);

    if (!keychain->is_initialized()) {
        const auto answer = prompts::warning(
            window, QStringLiteral("Создание связки ключей"),
            QStringLiteral("Файл паролей не найден. Хотите создать его?\n\n"
                           "ВНИМАНИЕ: Восстановить пароль будет НЕВОЗМОЖНО при утере!"),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
        if (answer != QMessageBox::Yes)
            return;
        const auto password = prompts::get_text(window, QStringLiteral("Мастер-пароль"),
                                                QStringLiteral("Придумайте мастер-пароль:"), QLineEdit::Password);
        // A cancelled or empty entry ends quietly, so no vault is ever created with an empty
        // password.
        if (!password || password->isEmpty())
            return;
        // Exceptions from create_vault (salt, key derivation or write) are not caught here; the
        // keychain then stays locked.
        keychain->create_vault(*password);
        prompts::information(window, QStringLiteral("Успех"),
                             QStringLiteral("Связка ключей создана и разблокирована на текущую сессию."));
        open_manager(window, keychain.get());
        return;
    }

    if (keychain->is_unlocked()) {
        open_manager(window, keychain.get());
        return;
    }

    const auto password = prompts::get_text(window, QStringLiteral("Мастер-пароль"),
                                            QStringLiteral("Введите мастер-пароль:"), QLineEdit::Password);
    if (!password || password->isEmpty())
        return;
    // One attempt only: a wrong password shows the error and leaves the keychain locked.
    if (keychain->unlock(*password))
        open_manager(window, keychain.get());
    else
        show_error(QStringLiteral("Ошибка доступа"), QStringLiteral("Неверный пароль к связке ключей!"), window);
}

bool unlock_keychain_on_demand(QWidget* window, const QString& current_profile_dir,
                               std::unique_ptr<Keychain>& keychain)
{
    if (!keychain) {
        if (current_profile_dir.isEmpty()) {
            prompts::warning(window, QStringLiteral("Ошибка"), QStringLiteral("Профиль не выбран!"));
            return false;
        }
        keychain = std::make_unique<Keychain>(current_profile_dir);
    }
    // Without a vault file there is nothing to unlock, and an unlocked vault needs no prompt; both
    // count as success.
    if (!keychain->is_initialized() || keychain->is_unlocked())
        return true;
    // Two tries: the warning follows only the first failure. After the second failure the loop
    // ends silently with the keychain still locked, and true is still returned.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        const auto password =
            prompts::get_text(window, QStringLiteral("Связка ключей"),
                              QStringLiteral("Введите мастер-пароль для доступа к сохраненным данным:"),
                              QLineEdit::Password);
        if (!password || password->isEmpty())
            break;
        if (keychain->unlock(*password))
            break;
        if (attempt == 1)
            prompts::warning(window, QStringLiteral("Ошибка"), QStringLiteral("Неверный пароль! Попробуйте еще раз."));
    }
    return true;
}
