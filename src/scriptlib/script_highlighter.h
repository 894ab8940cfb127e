#pragma once

#include <QList>
#include <QRegularExpression>
#include <QSyntaxHighlighter>
#include <QTextCharFormat>
#include <utility>

class QTextDocument;

// Colours keywords, variables, strings, the result markers and comments of
// Bash, PowerShell, Batch and Python scripts line by line. Rules apply in
// order and a later rule's format replaces an earlier one on the characters
// it matches, so comments win over everything and markers over strings.
class ScriptHighlighter : public QSyntaxHighlighter {
    Q_OBJECT
public:
    explicit ScriptHighlighter(QTextDocument* parent);

    QList<std::pair<QRegularExpression, QTextCharFormat>> highlightingRules;

protected:
    void highlightBlock(const QString& text) override;
};
