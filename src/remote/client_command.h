#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

// One external client program to start: an argument list (program first,
// started directly) or a shell string (started through the POSIX shell).
// Secrets travel beside it, never in it where the client offers another way:
// in extra environment variables of the started process or on its standard
// input.
struct ClientCommand {
    enum class Form { ArgumentList, ShellString };

    Form form = Form::ArgumentList;
    QStringList arguments;  // argument list
    QString shell;          // shell string

    // Added to (or replacing in) the environment the process inherits.
    QList<QPair<QString, QString>> environment;
    // Written to the process's standard input, which is then closed; without
    // it standard input is inherited.
    std::optional<QByteArray> standard_input;
    // Windows: the last element is a command line read by cmd.exe and goes on
    // the process's command line as it stands, not re-quoted.
    bool verbatim_last_argument = false;
    // Windows process creation flags (CREATE_NO_WINDOW for cmdkey).
    quint32 creation_flags = 0;

    static ClientCommand argument_list(QStringList arguments);
    static ClientCommand shell_string(QString text);

    // The command as text: a shell string unchanged, an argument list as
    // ['a', 'b', ...].
    QString text() const;
};

// `text` with every occurrence of `password` and of its Base64 form replaced
// by "********".
QString mask_password(QString text, const QString& password);

// Standard Base64 (with padding) of the UTF-8 bytes of `password`.
QString base64_password(const QString& password);
