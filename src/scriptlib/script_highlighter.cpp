/*
 * Builds an ordered list of pattern and format rules once, in the constructor, and applies every
 * rule to each text block Qt passes to highlightBlock. Each match is painted with setFormat, which
 * overwrites what an earlier rule set, so list order decides who wins. For example, in `echo "#
 * x"` the string rule first colours the quoted part, and then the comment rule repaints everything
 * from `#` to the end of the line.
 */
#include "scriptlib/script_highlighter.h"

#include <QColor>
#include <QFont>

namespace {
// The colour is given as a `#rrggbb` name. Weight and italics are only set when asked for, so
// otherwise they keep the document's defaults.
QTextCharFormat make_format(const char* colour, bool bold = false, bool italic = false)
{
    QTextCharFormat f;
    f.setForeground(QColor(QLatin1String(colour)));
    if (bold)
        f.setFontWeight(QFont::Bold);
    if (italic)
        f.setFontItalic(true);
    return f;
}
}  // namespace

ScriptHighlighter::ScriptHighlighter(QTextDocument* parent) : QSyntaxHighlighter(parent)
{
    const QTextCharFormat keyword = make_format("#569cd6", true);
    const QTextCharFormat variable = make_format("#9cdcfe");
    const QTextCharFormat string = make_format("#ce9178");
    const QTextCharFormat marker = make_format("#c586c0", true);
    const QTextCharFormat comment = make_format("#6a9955", false, true);

    static const char* const words[] = {
        "if",   "then", "else",   "elif",   "fi",  "for",   "while",      "in",
        "do",   "done", "echo",   "exit",   "return", "case", "esac",     "function",
        "grep", "awk",  "sed",    "cat",    "sudo", "def",  "import",     "from",
        "class", "print", "Write-Host", "Foreach-Object", "Where-Object",
    };
    auto add = [this](const QString& pattern, const QTextCharFormat& f) {
        highlightingRules.append({QRegularExpression(pattern), f});
    };
    // The `\b` on both sides keeps a short word from matching inside a longer one. For example,
    // "in" is not coloured within "print".
    for (const char* word : words)
        add(QStringLiteral("\\b%1\\b").arg(QLatin1String(word)), keyword);
    add(QStringLiteral(R"(\$[a-zA-Z_0-9]+)"), variable);
    add(QStringLiteral(R"(\$\{[a-zA-Z_0-9]+\})"), variable);
    // The lazy `.*?` makes `"a" x "b"` two separate strings rather than one string that swallows
    // the `x`.
    add(QStringLiteral(R"(".*?")"), string);
    add(QStringLiteral(R"('.*?')"), string);
    add(QStringLiteral("MSSH_STATUS:"), marker);
    add(QStringLiteral("MSSH_MSG:"), marker);
    add(QStringLiteral(R"(#[^\n]*)"), comment);
    add(QStringLiteral(R"(REM [^\n]*)"), comment);
    add(QStringLiteral(R"(::[^\n]*)"), comment);
}

void ScriptHighlighter::highlightBlock(const QString& text)
{
    // std::as_const keeps the range-for from detaching the shared QList on every block.
    for (const auto& [pattern, fmt] : std::as_const(highlightingRules)) {
        QRegularExpressionMatchIterator it = pattern.globalMatch(text);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            setFormat(static_cast<int>(m.capturedStart()), static_cast<int>(m.capturedLength()), fmt);
        }
    }
}
