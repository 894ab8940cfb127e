// The highlighter on real documents: each row is a line and a mask with one
// letter per character for the format it must end up with.
#include "scriptlib/script_highlighter.h"
#include "support/test_main.h"

#include <QFont>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

namespace {
// . plain, K keyword, V variable, S string, M marker, C comment, ? unknown
QChar code_of(const QTextCharFormat& f)
{
    // A range without a foreground brush counts as plain, whatever its weight or italics.
    if (!f.hasProperty(QTextFormat::ForegroundBrush))
        return QLatin1Char('.');
    // QColor::name() gives lower-case "#rrggbb", which matches the spelling of the table below.
    const QString colour = f.foreground().color().name();
    const bool bold = f.fontWeight() == QFont::Bold;
    const bool italic = f.fontItalic();
    struct Known {
        const char* colour;
        bool bold, italic;
        char code;
    };
    // A style matches only when colour, boldness and italics all agree. Any other combination
    // yields "?", so a rule whose format drifts shows up in the mask comparison instead of passing
    // silently.
    static const Known known[] = {{"#569cd6", true, false, 'K'},  {"#9cdcfe", false, false, 'V'},
                                  {"#ce9178", false, false, 'S'}, {"#c586c0", true, false, 'M'},
                                  {"#6a9955", false, true, 'C'}};
    for (const Known& k : known)
        if (colour == QLatin1String(k.colour) && bold == k.bold && italic == k.italic)
            return QLatin1Char(k.code);
    return QLatin1Char('?');
}

// QTextBlock::length() counts the block separator, so one is taken off to get one mask letter per
// visible character.
QString mask_of(const QTextBlock& block)
{
    QString mask(block.length() - 1, QLatin1Char('.'));
    // The ranges are the formats the highlighter left on the block's layout. A later range
    // overwrites earlier letters, so overlaps end with whichever range comes last. The bound on
    // the mask size keeps a range that runs past the text from writing out of range.
    for (const QTextLayout::FormatRange& r : block.layout()->formats())
        for (int i = r.start; i < r.start + r.length && i < mask.size(); ++i)
            mask[i] = code_of(r.format);
    return mask;
}
}  // namespace

class TestScriptHighlighter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The index checks pin the rule order. An "if" keyword comes first at 0, Where-Object at 28,
    // the lazy double-quoted string at 31 and the "::" rest-of-line rule last at 37.
    void rules_in_order()
    {
        QTextDocument doc;
        ScriptHighlighter h(&doc);
        QCOMPARE(h.highlightingRules.size(), 38);
        QCOMPARE(h.highlightingRules.at(0).first.pattern(), QStringLiteral("\\bif\\b"));
        QCOMPARE(h.highlightingRules.at(28).first.pattern(), QStringLiteral("\\bWhere-Object\\b"));
        QCOMPARE(h.highlightingRules.at(31).first.pattern(), QStringLiteral("\".*?\""));
        QCOMPARE(h.highlightingRules.at(37).first.pattern(), QStringLiteral("::[^\\n]*"));
    }

    // Later formats win in these rows. A marker inside a string keeps its 12 "M" letters
    // ("MSSH_STATUS:") between the "S" quote and the "S" tail. A "#" comment covers a whole line,
    // keyword and all. In "[Math]::Round($x) # no", the "::" rule comments out everything from
    // index 6, so $x never shows as a variable.
    void formats_per_character_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("mask");
        QTest::newRow("echo with quoted marker")
            << QStringLiteral(R"(echo "MSSH_STATUS: SUCCESS")")
            << QStringLiteral("KKKK.SMMMMMMMMMMMMSSSSSSSSS");
        QTest::newRow("same line commented")
            << QStringLiteral(R"(# echo "MSSH_STATUS: SUCCESS")")
            << QStringLiteral("CCCCCCCCCCCCCCCCCCCCCCCCCCCCC");
        QTest::newRow("powershell static call")
            << QStringLiteral("[Math]::Round($x) # no")
            << QStringLiteral("......CCCCCCCCCCCCCCCC");
        // "rem" in lower case is not a comment, and "REMARK" is not one either because REM needs a
        // following blank. Mid-line, "REM " turns the rest into comment, hiding both echo and $A.
        QTest::newRow("lower-case rem") << QStringLiteral("rem echo hi") << QStringLiteral("....KKKK...");
        QTest::newRow("REM without blank") << QStringLiteral("REMARK echo") << QStringLiteral(".......KKKK");
        QTest::newRow("REM comment") << QStringLiteral("x REM echo $A") << QStringLiteral("..CCCCCCCCCCC");
        QTest::newRow("HOME outside and inside quotes")
            << QStringLiteral(R"(cd $HOME; echo "$HOME")")
            << QStringLiteral("...VVVVV..KKKK.SSSSSSS");
        // The braced form covers all seven characters through "}", and the x after it stays plain.
        QTest::newRow("braced variable") << QStringLiteral("${PATH}x") << QStringLiteral("VVVVVVV.");
        QTest::newRow("keyword inside single quotes")
            << QStringLiteral("print('if done')") << QStringLiteral("KKKKK.SSSSSSSSS.");
        // The lazy string pattern stops at the first closing quote, so two strings form here and
        // the "if" between them stays a keyword.
        QTest::newRow("shortest strings") << QStringLiteral(R"("a" if "b")") << QStringLiteral("SSS.KK.SSS");
        // A Cyrillic letter after echo still counts as a word boundary, so echo is highlighted. An
        // underscore or digit does not, so fi_x and done1 stay plain.
        QTest::newRow("ascii word boundary")
            << QStringLiteral("echoи fi_x done1 Write-Host")
            << QStringLiteral("KKKK.............KKKKKKKKKK");
        QTest::newRow("marker outside string")
            << QStringLiteral("MSSH_MSG: ok") << QStringLiteral("MMMMMMMMM...");
        // Keywords match only in their exact case, so "ECHO" and "If" stay plain.
        QTest::newRow("case sensitive") << QStringLiteral("ECHO If") << QStringLiteral(".......");
    }
    void formats_per_character()
    {
        QFETCH(QString, line);
        QFETCH(QString, mask);
        // This guards the data table itself, since a mask of the wrong length would fail for an
        // unrelated reason.
        QCOMPARE(mask.size(), line.size());
        QTextDocument doc;
        ScriptHighlighter h(&doc);
        doc.setPlainText(line);
        h.rehighlight();  // the first pass would otherwise wait for the event loop
        QCOMPARE(mask_of(doc.firstBlock()), mask);
    }

    // Each line is highlighted on its own. The unclosed quote on line one does not turn later
    // lines into a string, and the quote that closes it on line two sits inside a "#" comment. The
    // "'x" line stays plain, and "fi" on the last line is still a keyword.
    void nothing_carries_to_next_line()
    {
        QTextDocument doc;
        ScriptHighlighter h(&doc);
        doc.setPlainText(QStringLiteral("echo \"open\n# close\"\n'x\nfi"));
        h.rehighlight();
        const QStringList expected{QStringLiteral("KKKK......"), QStringLiteral("CCCCCCCC"), QStringLiteral(".."),
                                   QStringLiteral("KK")};
        QStringList masks;
        for (QTextBlock b = doc.firstBlock(); b.isValid(); b = b.next())
            masks << mask_of(b);
        QCOMPARE(masks, expected);
    }
};

KESTRUNE_TEST_MAIN(TestScriptHighlighter)
#include "test_script_highlighter.moc"
