#pragma once

#include <QString>
#include <QStringList>

// The unified diff of two line lists with `context` lines around every
// change, lines without terminators, headers without dates:
//   --- from_label / +++ to_label / @@ -a,b +c,d @@ / " ", "-", "+" lines.
// Hunks closer than twice the context are merged. Equal lists give an
// empty list (no headers either).
QStringList unified_diff(const QStringList& a, const QStringList& b, const QString& from_label,
                         const QString& to_label, int context = 3);
