#pragma once

#include <QString>
#include <QStringList>

// Splits at every line boundary: LF, CR, CR LF, VT, FF, U+001C..U+001E,
// U+0085, U+2028 and U+2029. The separators are dropped, and a break at the
// very end does not start an empty line ("" → [], "a\n" → ["a"]).
QStringList split_lines(const QString& text);
