#pragma once

#include "common/json_text.h"

#include <QDialog>
#include <QList>
#include <QString>

class Keychain;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QWidget;

// The credentials the user chose, in the order the dialog hands them back.
struct ConnectionCredentials {
    QString user;
    QString password;
    bool save = false;
    bool as_root = false;
};

// Credentials for one connection: a matching rule of the keychain, or a
// manual entry that may be saved as a new rule. The root check box exists
// for SSH only.
class ConnectionDialog : public QDialog {
    Q_OBJECT
public:
    ConnectionDialog(const QString& target_ip, const QString& default_proto, Keychain* keychain,
                     QWidget* parent = nullptr);

    ConnectionCredentials get_credentials() const;
    // Shows the form exactly when the current entry carries no rule.
    void update_ui();

    const QString target_ip;
    const QString default_proto;
    Keychain* const keychain;
    QList<Json> matches;

    QComboBox* combo;
    QWidget* form;
    QLineEdit* user_edit;
    QLineEdit* password_edit;
    QCheckBox* cb_save;
    QCheckBox* cb_root = nullptr;  // SSH only

private:
    // The rule of the current entry; null for a manual entry.
    const Json* current_rule() const;
};
