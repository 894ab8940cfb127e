/*
 * Asks the user for the credentials of a connection. Saved rules that match the address and
 * protocol fill a combo box, with a manual entry as the last item. The user and password form
 * shows only while no rule is chosen. get_credentials then returns either the chosen rule's user
 * and password or the typed ones, together with the save and root choices.
 */
#include "remote/connection_dialog.h"

#include "app/guarded.h"
#include "keychain/credential_rules.h"
#include "keychain/keychain.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

ConnectionDialog::ConnectionDialog(const QString& target_ip_, const QString& default_proto_, Keychain* keychain_,
                                   QWidget* parent)
    : QDialog(parent), target_ip(target_ip_), default_proto(default_proto_), keychain(keychain_)
{
    setWindowTitle(QStringLiteral("Подключение к %1 (%2)").arg(target_ip, default_proto));
    resize(350, 150);

    // With no keychain, or a locked one, the document is an empty object, so no rule can match.
    const Json document = keychain && keychain->is_unlocked() ? keychain->load_data() : Json::object();
    // Resolves the target even without rules, before the dialog shows.
    matches = find_matching_rules(target_ip, default_proto, rules_of(document));

    auto* layout = new QVBoxLayout(this);
    combo = new QComboBox(this);
    // Item data is the index into `matches`; a manual entry carries none.
    if (matches.isEmpty()) {
        // This item carries no data, so current_rule() is null and the form shows.
        combo->addItem(QStringLiteral("--- Нет сохраненных паролей ---"));
    } else {
        for (int i = 0; i < matches.size(); ++i)
            combo->addItem(QStringLiteral("%1 (Правило: %2)")
                               .arg(rule_text(matches[i], "user"), rule_text(matches[i], "ip")),
                           i);
        // The manual entry comes last and carries no data.
        combo->addItem(QStringLiteral("--- Ввести другие данные ---"));
    }
    layout->addWidget(combo);

    form = new QWidget(this);
    auto* form_layout = new QFormLayout(form);
    form_layout->setContentsMargins(0, 0, 0, 0);
    user_edit = new QLineEdit(form);
    password_edit = new QLineEdit(form);
    password_edit->setEchoMode(QLineEdit::Password);
    cb_save = new QCheckBox(QStringLiteral("Сохранить в связку ключей (как /32)"), form);
    form_layout->addRow(QStringLiteral("Пользователь:"), user_edit);
    form_layout->addRow(QStringLiteral("Пароль:"), password_edit);
    form_layout->addRow(new QLabel(form), cb_save);
    layout->addWidget(form);

    // Each change of selection shows or hides the form.
    connect(combo, &QComboBox::currentIndexChanged, this, guarded([this](int) { update_ui(); }));
    // Sets the form's visibility for the first item, before any selection change.
    update_ui();

    // The check is case-insensitive. For any other protocol cb_root is not created here, and
    // get_credentials tests it before use.
    if (default_proto.toUpper() == QLatin1String("SSH")) {
        cb_root = new QCheckBox(QStringLiteral("Поднять права до root (через sudo)"), this);
        layout->addWidget(cb_root);
    }

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

const Json* ConnectionDialog::current_rule() const
{
    const QVariant data = combo->currentData();
    // Invalid data marks the manual entry or the no-rules item.
    if (!data.isValid())
        return nullptr;
    const int index = data.toInt();
    // An index outside `matches` is treated like a manual entry.
    return index >= 0 && index < matches.size() ? &matches[index] : nullptr;
}

void ConnectionDialog::update_ui()
{
    form->setVisible(current_rule() == nullptr);
}

ConnectionCredentials ConnectionDialog::get_credentials() const
{
    const bool as_root = cb_root && cb_root->isChecked();
    // A saved rule is never offered for saving again, so the save flag is false.
    if (const Json* rule = current_rule())
        return {rule_text(*rule, "user"), rule_text(*rule, "password"), false, as_root};
    return {user_edit->text(), password_edit->text(), cb_save->isChecked(), as_root};
}
