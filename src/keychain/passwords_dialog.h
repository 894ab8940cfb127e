#pragma once

#include <QDialog>

class Keychain;
class PasswordDelegate;
class ProtocolDelegate;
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

    Keychain* keychain;
    QTableWidget* table;
    ProtocolDelegate* protocol_delegate;
    PasswordDelegate* password_delegate;
    QPushButton* btn_change_password;
    QPushButton* btn_add;
    QPushButton* btn_delete;
    QPushButton* btn_save;
};
