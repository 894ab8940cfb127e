/*
 * Splits text into lines at each character is_break accepts, dropping the breaks.
 */
#include "common/line_split.h"

namespace {
bool is_break(char16_t c)
{
    switch (c) {
    case u'\n': case u'\r': case 0x0b: case 0x0c: case 0x1c: case 0x1d: case 0x1e:
    case 0x85: case 0x2028: case 0x2029:
        return true;
    default:
        return false;
    }
}
}  // namespace

QStringList split_lines(const QString& text)
{
    QStringList lines;
    const qsizetype n = text.size();
    qsizetype start = 0;
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = text.at(i).unicode();
        if (!is_break(c))
            continue;
        lines.append(text.mid(start, i - start));
        // CR LF counts as one break, so the LF is skipped: "a\r\nb" gives ["a", "b"], with no
        // empty line between.
        if (c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        lines.append(text.mid(start));
    return lines;
}
