#pragma once

#include "common/json_text.h"

#include <QDialog>
#include <QList>

class Keychain;
class PasswordDelegate;
class ProtocolDelegate;
class QLabel;
class QPushButton;
class QTableWidget;

// The password manager: the credential rules of an unlocked vault in an
// editable table; "Сохранить" writes them back and closes.
class PasswordsDialog : public QDialog {
    Q_OBJECT
public:
    enum Column { ColIp = 0, ColProtocol = 1, ColUser = 2, ColPassword = 3 };

    // `keychain` must be unlocked and outlive the dialog. Reading the vault
    // may throw (damaged file); the failure reaches the caller.
    explicit PasswordsDialog(Keychain* keychain, QWidget* parent = nullptr);

    void change_master_password();
    void load_data();
    void add_row();
    void delete_row();
    void save_data();

    // "Проверить адрес…": asks for an address or host name and shows which
    // rule a connection and a mass run would take for each protocol.
    void check_address();
    // The same for a given target, on the rules as they stand in the table.
    void show_rule_probe(const QString& target);

    // The rules as edited in the table (rows without an address left out);
    // `rows` receives the table row of each rule.
    Json table_rules(QList<int>* rows = nullptr) const;

    Keychain* keychain;
    QTableWidget* table;
    ProtocolDelegate* protocol_delegate;
    PasswordDelegate* password_delegate;
    QPushButton* btn_change_password;
    QPushButton* btn_add;
    QPushButton* btn_delete;
    QPushButton* btn_save;
    QPushButton* btn_check_address;
    QLabel* probe_label;

private:
    void clear_probe();
};
