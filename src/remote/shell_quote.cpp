#include "remote/shell_quote.h"

#include <stdexcept>

namespace {

bool posix_safe(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9') ||
           QStringView(u"@%+=:,./_-").contains(c);
}

// Quoting by the rules of CommandLineToArgvW: backslashes count only in
// front of a quote.
QString quote_for_argv(const QString& value)
{
    QString out = QStringLiteral("\"");
    int backslashes = 0;
    for (QChar c : value) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        if (c == u'"') {
            out += QString(backslashes * 2 + 1, u'\\');
            out += c;
        } else {
            out += QString(backslashes, u'\\');
            out += c;
        }
        backslashes = 0;
    }
    out += QString(backslashes * 2, u'\\');
    out += u'"';
    return out;
}

// With every quote escaped cmd.exe never enters its quoted state, so each
// caret below escapes exactly one character; "%" and "!" escaped this way
// name no variable.
QString escape_for_cmd(const QString& text)
{
    QString out;
    for (QChar c : text) {
        if (QStringView(u"^\"&|<>()%!").contains(c))
            out += u'^';
        out += c;
    }
    return out;
}

}  // namespace

QString quote_posix(const QString& value)
{
    if (value.isEmpty())
        return QStringLiteral("''");
    bool safe = true;
    for (QChar c : value)
        safe = safe && posix_safe(c);
    if (safe)
        return value;
    QString out = value;
    out.replace(u'\'', QStringLiteral("'\"'\"'"));
    return u'\'' + out + u'\'';
}

QString quote_cmd_start_word(const QString& value)
{
    if (value.contains(u'\n') || value.contains(u'\r'))
        throw std::invalid_argument("значение с переводом строки нельзя передать через cmd.exe");
    return escape_for_cmd(escape_for_cmd(quote_for_argv(value)));
}
