/*
 * Builds the two forms of client command, renders a command as text, and masks a password in text.
 */
#include "remote/client_command.h"

#include <utility>

ClientCommand ClientCommand::argument_list(QStringList arguments)
{
    ClientCommand cmd;
    cmd.form = Form::ArgumentList;
    cmd.arguments = std::move(arguments);
    return cmd;
}

ClientCommand ClientCommand::shell_string(QString text)
{
    ClientCommand cmd;
    cmd.form = Form::ShellString;
    cmd.shell = std::move(text);
    return cmd;
}

QString ClientCommand::text() const
{
    if (form == Form::ShellString)
        return shell;
    QStringList quoted;
    for (const QString& a : arguments)
        quoted << u'\'' + a + u'\'';
    return u'[' + quoted.join(QStringLiteral(", ")) + u']';
}

QString base64_password(const QString& password)
{
    return QString::fromLatin1(password.toUtf8().toBase64());
}

QString mask_password(QString text, const QString& password)
{
    QString first = password;
    QString second = base64_password(password);
    // The longer text first, so that one holding the other is masked whole.
    if (second.size() > first.size())
        std::swap(first, second);
    const QString mask = QStringLiteral("********");
    for (const QString& secret : {first, second})
        if (!secret.isEmpty())
            text.replace(secret, mask);
    return text;
}
