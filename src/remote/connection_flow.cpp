/*
 * Runs the user side of opening a remote session. request_connection unlocks the profile's
 * keychain and shows ConnectionDialog. It then rejects an empty password, and an empty user for
 * SSH and RDP. When the user asked for it, it stores the manual entry through save_connection_rule
 * before returning what to launch. save_connection_rule appends one rule to the list
 * rules_to_change gives for the loaded data and writes that list back whole.
 */
#include "remote/connection_flow.h"

#include "app/prompts.h"
#include "common/ipv4.h"
#include "keychain/credential_rules.h"
#include "keychain/keychain.h"
#include "keychain/password_manager.h"
#include "remote/connection_dialog.h"

void save_connection_rule(Keychain& keychain, const QString& ip, const QString& proto, const QString& user,
                          const QString& password)
{
    // A target that does not resolve keeps its text, so the rule is stored as typed plus "/32".
    const QString address = resolve_ipv4(ip).value_or(ip);
    Json rules = rules_to_change(keychain.load_data());
    Json rule = Json::object();
    rule["ip"] = (address + QStringLiteral("/32")).toStdString();
    rule["protocol"] = proto.toStdString();
    rule["user"] = user.toStdString();
    rule["password"] = password.toStdString();
    rules.push_back(std::move(rule));
    // The document handed to save_data holds only the "credentials" key, built around the rule
    // list rather than taken from the loaded data.
    Json document = Json::object();
    document["credentials"] = std::move(rules);
    keychain.save_data(document);
}

std::optional<ConnectionRequest> request_connection(QWidget* window, const QString& current_profile_dir,
                                                    std::unique_ptr<Keychain>& keychain, const QString& ip,
                                                    const QString& proto)
{
    // The keychain is passed by reference so this call can set it; the dialog reads keychain.get()
    // only after it returns true.
    if (!unlock_keychain_on_demand(window, current_profile_dir, keychain))
        return std::nullopt;

    ConnectionDialog dialog(ip, proto, keychain.get(), window);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const ConnectionCredentials creds = dialog.get_credentials();

    const QString title = QStringLiteral("Ошибка");
    // The checks run after the dialog is accepted, so a rejected answer shows a warning and
    // launches nothing.
    if (creds.password.isEmpty()) {
        prompts::warning(window, title, QStringLiteral("Пароль не может быть пустым!"));
        return std::nullopt;
    }
    if ((proto == QLatin1String("SSH") || proto == QLatin1String("RDP")) && creds.user.isEmpty()) {
        prompts::warning(window, title, QStringLiteral("Пользователь не может быть пустым для %1!").arg(proto));
        return std::nullopt;
    }

    // A keychain that is not initialized or is locked only warns; the request below is returned in
    // either case.
    if (creds.save) {
        if (!keychain->is_initialized() || !keychain->is_unlocked())
            prompts::warning(window, QStringLiteral("Внимание"),
                             QStringLiteral("Связка ключей не создана или заблокирована. Пароль не будет сохранен."));
        else {
            try {
                save_connection_rule(*keychain, ip, proto, creds.user, creds.password);
            } catch (const VaultFormatError& e) {
                // The session itself does not need the vault: connect anyway.
                prompts::warning(window, QStringLiteral("Ошибка"),
                                 QString::fromUtf8(e.what()) + QStringLiteral(" Пароль не будет сохранен."));
            }
        }
    }
    return ConnectionRequest{ip, proto, creds.user, creds.password, creds.as_root};
}
