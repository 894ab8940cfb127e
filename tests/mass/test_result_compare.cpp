/*
 * Checks the comparison view for mass runs from the outside: line splitting, unified diff text,
 * the HTML renderings of diffs, failures and ANSI colour, and the MultiDiffDialog built from a
 * RunResultMap. Data-driven cases pair a *_data slot, which declares columns and adds named rows,
 * with the slot of the same name, which fetches each row and compares. Each produced diff is also
 * handed to an external patch program, which must rebuild the answer exactly. Dialog cases
 * construct the dialog directly, read its public widgets and drive selection and export actions.
 * File prompts are answered from queued strings through ScriptedPrompts.
 */
#include "common/line_split.h"
#include "mass/multi_diff_dialog.h"
#include "mass/result_views.h"
#include "mass/unified_diff.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QListWidget>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

namespace {

// Inserts the pairs in list order, so each case controls the order in which the dialog receives
// its answers.
RunResultMap map_of(std::initializer_list<std::pair<QString, QString>> entries)
{
    RunResultMap map;
    for (const auto& [name, text] : entries)
        map.insert(name, text);
    return map;
}

// Returns the whole file, or an empty array when it cannot be opened, so a missing output file
// only compares unequal instead of stopping the test here.
QByteArray read_all(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Builds the on-disk form of a line list: each line as UTF-8 followed by one LF, the last one
// included. For example, {"a", "b"} becomes "a\nb\n", and an empty list becomes an empty array.
QByteArray as_file(const QStringList& lines)
{
    QByteArray out;
    for (const QString& line : lines)
        out += line.toUtf8() + '\n';
    return out;
}

}  // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot named without that suffix.
class TestResultCompare : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Rows fix which characters end a line. A final break adds no empty last line, and an empty
    // text yields no lines at all.
    void split_lines_at_every_boundary_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("empty") << QString() << QStringList();
        // A text that is only a break still holds one empty line, unlike the empty text.
        QTest::newRow("lone LF") << QStringLiteral("\n") << QStringList{QString()};
        QTest::newRow("final break") << QStringLiteral("a\nb\n") << QStringList{"a", "b"};
        QTest::newRow("no final break") << QStringLiteral("a\nb") << QStringList{"a", "b"};
        QTest::newRow("empty middle") << QStringLiteral("a\n\nb") << QStringList{"a", "", "b"};
        QTest::newRow("CR LF is one break") << QStringLiteral("a\r\nb\r\n") << QStringList{"a", "b"};
        // The lone CR ends a first empty line and the following CR LF ends a second, giving two
        // lines, not three.
        QTest::newRow("CR CR LF") << QStringLiteral("\r\r\n") << QStringList{"", ""};
        // LF followed by CR is not merged into one break: the pair gives two breaks with an empty
        // line between them.
        QTest::newRow("LF CR is two") << QStringLiteral("a\n\rb") << QStringList{"a", "", "b"};
        QTest::newRow("other separators")
            << QStringLiteral("a\rb\vc\fd\x1c" "e\x1d" "f\x1eg") + QChar(0x85) + "h" + QChar(0x2028) + "i" + QChar(0x2029) + "j"
            << QStringList{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"};
        // Tab and the escape character stay inside the line, so ANSI colour sequences are never
        // split apart.
        QTest::newRow("tab and ESC are not breaks") << QStringLiteral("a\tb\x1b[0m") << QStringList{"a\tb\x1b[0m"};
    }
    void split_lines_at_every_boundary()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        QCOMPARE(split_lines(text), lines);
    }

    // Every expected diff starts with the two file headers built from the labels passed to
    // unified_diff. Equal inputs give an empty list with no headers.
    void unified_diff_format_data()
    {
        QTest::addColumn<QString>("baseline");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("diff");
        const QStringList head{"--- Эталон", "+++ node 1"};
        // The answer's trailing LF adds no line after splitting, so the two sides are equal and no
        // diff is produced.
        QTest::newRow("equal") << "a\nb" << "a\nb\n" << QStringList();
        QTest::newRow("both empty") << "" << "" << QStringList();
        // An empty side is written as start 0 with count 0, and a range of one line omits its
        // count, as in +1.
        QTest::newRow("empty baseline") << "" << "x" << head + QStringList{"@@ -0,0 +1 @@", "+x"};
        QTest::newRow("empty answer") << "x" << "" << head + QStringList{"@@ -1 +0,0 @@", "-x"};
        QTest::newRow("added at end") << "a\nb" << "a\nb\nc" << head + QStringList{"@@ -1,2 +1,3 @@", " a", " b", "+c"};
        QTest::newRow("removed at start") << "a\nb\nc" << "b\nc" << head + QStringList{"@@ -1,3 +1,2 @@", "-a", " b", " c"};
        QStringList base, changed;
        for (int i = 0; i < 20; ++i) {
            base << QStringLiteral("l%1").arg(i);
            changed << ((i == 1 || i == 15) ? QStringLiteral("X%1") : QStringLiteral("l%1")).arg(i);
        }
        QTest::newRow("two hunks") << base.join('\n') << changed.join('\n')
                                   << head + QStringList{"@@ -1,5 +1,5 @@", " l0", "-l1", "+X1", " l2", " l3", " l4",
                                                         "@@ -13,7 +13,7 @@", " l12", " l13", " l14", "-l15", "+X15",
                                                         " l16", " l17", " l18"};
        // Inside a hunk, all removed lines come before the added lines that replace them, not
        // interleaved pair by pair.
        QTest::newRow("removed before added") << "a\nb\nc" << "x\ny\nz"
                                              << head + QStringList{"@@ -1,3 +1,3 @@", "-a", "-b", "-c", "+x", "+y", "+z"};
    }
    void unified_diff_format()
    {
        QFETCH(QString, baseline);
        QFETCH(QString, answer);
        QFETCH(QStringList, diff);
        QCOMPARE(unified_diff(split_lines(baseline), split_lines(answer), "Эталон", "node 1"), diff);
    }

    // GNU patch, an independent reader of the format, must turn the
    // baseline into the answer with every diff we produce.
    void unified_diff_applies_with_patch_data()
    {
        QTest::addColumn<QString>("baseline");
        QTest::addColumn<QString>("answer");
        // Sixty numbered lines of non-ASCII text. Each row edits a fresh copy through `edited`, so
        // every change lands at a chosen position of the same baseline.
        QStringList long_text;
        for (int i = 0; i < 60; ++i) long_text << QStringLiteral("строка %1").arg(i);
        const QString base = long_text.join('\n');
        auto edited = [&](auto edit) { QStringList l = long_text; edit(l); return l.join('\n'); };
        QTest::newRow("empty baseline") << "" << "one\ntwo";
        QTest::newRow("empty answer") << "one\ntwo" << "";
        QTest::newRow("added at start") << base << edited([](QStringList& l) { l.prepend("new"); });
        QTest::newRow("added at end") << base << edited([](QStringList& l) { l.append("new"); });
        QTest::newRow("removed at start") << base << edited([](QStringList& l) { l.removeFirst(); });
        QTest::newRow("removed at end") << base << edited([](QStringList& l) { l.removeLast(); });
        QTest::newRow("far apart") << base << edited([](QStringList& l) { l[2] = "x"; l[40] = "y"; l.insert(50, "z"); });
        // Changes at indexes 10 and 17 leave six equal lines between them, which two contexts of
        // three cover, so one hunk must hold both. Changes at 10 and 18 leave seven lines and need
        // two hunks.
        QTest::newRow("gap of six merges") << base << edited([](QStringList& l) { l[10] = "x"; l[17] = "y"; });
        QTest::newRow("gap of seven splits") << base << edited([](QStringList& l) { l[10] = "x"; l[18] = "y"; });
        QTest::newRow("repeated lines") << "a\na\nb\na\na\nb" << "a\nb\na\nb\nb\na";
        // Both sides mix break kinds. split_lines normalises them and as_file writes LF only, so
        // patch sees plain lines.
        QTest::newRow("line break kinds") << "a\r\nb\rc\n" << "a\nb\x0b" "c" + QString(QChar(0x2028)) + "d";
        // These content lines become ---x and +++y inside the diff, and patch must not take them
        // for file headers.
        QTest::newRow("lines like headers") << "--x\nkeep\n++y" << "keep\n++z\n--w";
        QTest::newRow("all different") << base << edited([](QStringList& l) { for (QString& s : l) s += '!'; });
    }
    void unified_diff_applies_with_patch()
    {
        QFETCH(QString, baseline);
        QFETCH(QString, answer);
        // Both texts are split as the dialog splits them, and the diff must be empty exactly when
        // the two line lists are equal.
        const QStringList a = split_lines(baseline), b = split_lines(answer);
        const QStringList diff = unified_diff(a, b, "Эталон", "node 1");
        QCOMPARE(diff.isEmpty(), a == b);
        // Equal inputs give no patch to apply, so the row ends here.
        if (diff.isEmpty()) return;

        QTemporaryDir dir;
        QFile base(dir.filePath("base.txt")), patch_file(dir.filePath("d.patch"));
        QVERIFY(base.open(QIODevice::WriteOnly) && patch_file.open(QIODevice::WriteOnly));
        base.write(as_file(a));
        patch_file.write(as_file(diff));
        // Closing flushes both files before the external process reads them.
        base.close();
        patch_file.close();

        QProcess patch;
        patch.setWorkingDirectory(dir.path());
        // --batch keeps patch from asking questions, and -o writes the result to out.txt, leaving
        // base.txt as written.
        patch.start("patch", {"--batch", "--quiet", "-o", "out.txt", "base.txt", "d.patch"});
        // This check fails if the process has not finished within ten seconds.
        QVERIFY(patch.waitForFinished(10000));
        // On a non-zero exit, the failure message carries patch's own stdout and stderr.
        QVERIFY2(patch.exitCode() == 0, (patch.readAllStandardOutput() + patch.readAllStandardError()).constData());
        // The rebuilt file must equal the answer byte for byte in the same LF-per-line form.
        QCOMPARE(read_all(dir.filePath("out.txt")), as_file(b));
    }

    // Rows give the results in arrival order. They expect the baseline text, the diff list labels
    // in that order, and the names whose text counts as a failure.
    void baseline_and_split_data()
    {
        QTest::addColumn<RunResultMap>("results");
        QTest::addColumn<QString>("baseline");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QStringList>("failures");
        // y reaches two first, but x occurs first.
        QTest::newRow("tie goes to first occurrence")
            << map_of({{"A", "x"}, {"B", "y"}, {"C", "y"}, {"D", "x"}}) << "x"
            << QStringList{"A (Эталон)", "B (Отличается)", "C (Отличается)", "D (Эталон)"} << QStringList();
        QTest::newRow("single answer") << map_of({{"only", "ok"}}) << "ok" << QStringList{"only (Эталон)"} << QStringList();
        // Only a text that starts with [ERROR] is a failure. The leading space keeps c among the
        // answers, where it differs from the baseline.
        QTest::newRow("answer beginning with [ERROR]")
            << map_of({{"a", "fine"}, {"b", "[ERROR] printed by the script"}, {"c", " [ERROR] later"}}) << "fine"
            << QStringList{"a (Эталон)", "c (Отличается)"} << QStringList{"b"};
        // When every result failed, the baseline is empty and no answer is listed.
        QTest::newRow("failures only") << map_of({{"a", "[ERROR] x"}}) << "" << QStringList() << QStringList{"a"};
        QTest::newRow("empty") << RunResultMap() << "" << QStringList() << QStringList();
    }
    void baseline_and_split()
    {
        QFETCH(RunResultMap, results);
        QFETCH(QString, baseline);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, failures);
        // The constructor does all the classification, so the public fields can be checked
        // straight away.
        MultiDiffDialog dialog(results);
        QCOMPARE(dialog.baseline_text, baseline);
        QStringList shown;
        for (int i = 0; i < dialog.diff_list->count(); ++i) {
            const QListWidgetItem* item = dialog.diff_list->item(i);
            shown << item->text();
            // Each label is the name stored under Qt::UserRole, a space, and the status. Code
            // reading the selection must therefore use the role, not the text.
            QVERIFY(item->text().startsWith(item->data(Qt::UserRole).toString() + ' '));
            // Green marks answers equal to the baseline, and red marks all others.
            QCOMPARE(item->foreground().color(),
                     QColor(item->text().endsWith("(Эталон)") ? "#2ecc71" : "#e74c3c"));
        }
        QCOMPARE(shown, answers);
        QStringList failed;
        // Failures keep their arrival order in error_results, and their count appears in the
        // second tab's title.
        for (const auto& entry : dialog.error_results.entries()) failed << entry.first;
        QCOMPARE(failed, failures);
        QCOMPARE(dialog.tabs->tabText(1), QStringLiteral("Ошибки (%1)").arg(failures.size()));
        // The raw-output list holds every result, failed ones included, yet it starts with no
        // selection and an empty terminal.
        QCOMPARE(dialog.detail_list->count(), results.size());
        QVERIFY(dialog.detail_list->selectedItems().isEmpty());
        QVERIFY(dialog.detail_terminal->toPlainText().isEmpty());
        // The first answer is on view as soon as the dialog opens.
        QCOMPARE(dialog.diff_list->currentRow(), answers.isEmpty() ? -1 : 0);
        // The view begins with the baseline heading only when there is an answer to select.
        QCOMPARE(dialog.diff_view->toPlainText().startsWith("Эталонный ответ:"), !answers.isEmpty());
    }

    // Pins the fixed geometry and captions. The export actions must stay in this order, because
    // the export cases trigger TXT by index 0 and JSON by index 1.
    void dialog_layout()
    {
        MultiDiffDialog dialog(map_of({{"a", "x"}}));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Сравнение вывода (Умный Diff)"));
        QCOMPARE(dialog.size(), QSize(950, 650));
        QCOMPARE(dialog.tabs->count(), 3);
        QCOMPARE(dialog.tabs->tabText(0), QStringLiteral("Результаты (Diff)"));
        QCOMPARE(dialog.tabs->tabText(2), QStringLiteral("Сырой вывод"));
        QCOMPARE(dialog.diff_list->width(), 250);
        QCOMPARE(dialog.detail_list->width(), 200);
        QVERIFY(dialog.diff_view->isReadOnly() && dialog.error_text->isReadOnly() && dialog.detail_terminal->isReadOnly());
        QCOMPARE(dialog.btn_export->text(), QStringLiteral("Экспорт..."));
        QCOMPARE(dialog.export_menu->actions().size(), 2);
        QCOMPARE(dialog.export_menu->actions().at(0)->text(), QStringLiteral("Полный дамп (TXT)"));
        QCOMPARE(dialog.export_menu->actions().at(1)->text(), QStringLiteral("Машиночитаемый (JSON)"));
    }

    // The item data, not the shown text, names the node; names with blanks
    // and markup are shown as text.
    void selected_answer_shows_its_diff()
    {
        // The node name holds blanks, a tag and an ampersand. The plain text must show it as
        // written, so the heading, the +++ header and the diff lines were all escaped for the HTML
        // view.
        const QString odd = QStringLiteral("node <b>1</b> & co");
        MultiDiffDialog dialog(map_of({{"a", "same\nline"}, {"b", "same\nline"}, {odd, "same\n<i>changed</i> &amp;"}}));
        // Row 2 is the only answer that differs from the baseline shared by a and b.
        dialog.diff_list->setCurrentRow(2);
        const QString shown = dialog.diff_view->toPlainText();
        QVERIFY2(shown.contains(QStringLiteral("Отличия от эталона (Узел: ") + odd + "):"), qPrintable(shown));
        QVERIFY2(shown.contains("+++ " + odd), qPrintable(shown));
        QVERIFY2(shown.contains("-line\n+<i>changed</i> &amp;"), qPrintable(shown));
        // Row 1 is b, which equals the baseline, so selecting it switches the view back to the
        // baseline text.
        dialog.diff_list->setCurrentRow(1);
        QVERIFY(dialog.diff_view->toPlainText().startsWith("Эталонный ответ:"));
    }

    void diff_view_html_data()
    {
        QTest::addColumn<QString>("baseline");
        QTest::addColumn<QString>("node");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("html");
        // Every expected string opens with this heading and a preformatted block, where %1 takes
        // the already escaped node name.
        const QString pre = "<h3 style='color: #e74c3c;'>Отличия от эталона (Узел: %1):</h3><hr><pre style='font-family: monospace;'>";
        // Each diff line becomes a span followed by <br>, coloured by kind: hunk header, context,
        // removal or addition. The characters <, > and & are escaped while quotes stay, so &amp;
        // in the input shows as &amp;amp;.
        QTest::newRow("escaped lines and heading")
            << "k\n<a href='x'>&amp;" << "n<1>" << "k\n<b>"
            << pre.arg("n&lt;1&gt;") + "<b>--- Эталон</b><br><b>+++ n&lt;1&gt;</b><br>"
                   "<span style='color: #8be9fd;'>@@ -1,2 +1,2 @@</span><br>"
                   "<span style='color: #cccccc;'> k</span><br>"
                   "<span style='color: #ff5555;'>-&lt;a href='x'&gt;&amp;amp;</span><br>"
                   "<span style='color: #50fa7b;'>+&lt;b&gt;</span><br></pre>";
        // Content lines that start with --- or +++ come out bold like the file headers, so the
        // prefix alone decides the style.
        QTest::newRow("own text like a header is bold")
            << "--gone\nkeep" << "n" << "keep\n++new"
            << pre.arg("n") + "<b>--- Эталон</b><br><b>+++ n</b><br>"
                   "<span style='color: #8be9fd;'>@@ -1,2 +1,2 @@</span><br>"
                   "<b>---gone</b><br><span style='color: #cccccc;'> keep</span><br><b>+++new</b><br></pre>";
        // Texts that differ only in break kinds give an empty diff, leaving the heading and an
        // empty block with no file headers.
        QTest::newRow("line break kinds only") << "a\nb" << "n" << "a\r\nb" << pre.arg("n") + "</pre>";
    }
    void diff_view_html()
    {
        QFETCH(QString, baseline);
        QFETCH(QString, node);
        QFETCH(QString, answer);
        QFETCH(QString, html);
        // The leading :: selects the free function rather than this slot of the same name.
        QCOMPARE(::diff_view_html(baseline, node, answer), html);
    }

    // The raw texts differ only in CR LF, which is enough to mark c red. Its split lines equal the
    // baseline, though, so the view holds just the heading.
    void differing_line_breaks_mark_the_node()
    {
        MultiDiffDialog dialog(map_of({{"a", "x\ny"}, {"b", "x\ny"}, {"c", "x\r\ny"}}));
        QCOMPARE(dialog.diff_list->item(2)->text(), QStringLiteral("c (Отличается)"));
        dialog.diff_list->setCurrentRow(2);
        QCOMPARE(dialog.diff_view->toPlainText().trimmed(), QStringLiteral("Отличия от эталона (Узел: c):"));
    }

    void failures_are_shown_literally()
    {
        MultiDiffDialog dialog(map_of({{"ok", "fine"}, {"h<i>", "[ERROR] <b>boom</b> & more"}}));
        // failures_html escapes both the node name and its text, so the plain text of the error
        // view reads exactly as the originals.
        QCOMPARE(failures_html(dialog.error_results),
                 QStringLiteral("<ul><li style='margin-bottom:8px;'><b>h&lt;i&gt;</b>:<br><span style='color:#e74c3c;'>"
                                "[ERROR] &lt;b&gt;boom&lt;/b&gt; &amp; more</span></li></ul>"));
        QVERIFY(dialog.error_text->toPlainText().contains("[ERROR] <b>boom</b> & more"));
        QVERIFY(dialog.error_text->toPlainText().contains("h<i>"));
        QCOMPARE(dialog.tabs->tabText(1), QStringLiteral("Ошибки (1)"));

        // Row 1 of the raw list is the failed result, and the terminal shows it with no escaping
        // left visible.
        dialog.detail_list->setCurrentRow(1);
        QCOMPARE(dialog.detail_terminal->toPlainText(), QStringLiteral("[ERROR] <b>boom</b> & more"));
    }

    // A row is selected by hand, since the raw list starts with no selection. The plain text must
    // lose the escape codes while the HTML keeps the colour.
    void raw_output_in_colour()
    {
        MultiDiffDialog dialog(map_of({{"a b", "\x1b[31mred\x1b[0m plain"}}));
        dialog.detail_list->setCurrentRow(0);
        QCOMPARE(dialog.detail_terminal->toPlainText(), QStringLiteral("red plain"));
        const QString html = dialog.detail_terminal->toHtml();
        // toHtml writes the span back in its own form, so the match uses no space after the colon
        // and a double quote.
        QVERIFY2(html.contains("color:#ff5555;\">red</span>"), qPrintable(html));
    }

    // A sequence whose first parameter is 0 or empty closes the open span and applies nothing
    // else. Otherwise a new span opens with the last colour code in the list, and 1 alone gives
    // the default foreground. An open span is closed at the end of the text. A sequence without
    // parameters, or one not ending in m, stays in the text untouched.
    void ansi_to_html_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("html");
        QTest::newRow("31 then 0") << "\x1b[31mred\x1b[0m" << "<span style='color: #ff5555;'>red</span>";
        QTest::newRow("0;32 only closes") << "\x1b[31ma\x1b[0;32mb" << "<span style='color: #ff5555;'>a</span>b";
        QTest::newRow("1 alone") << "\x1b[1mb" << "<span style='color: #f8f8f2;'>b</span>";
        QTest::newRow("01;32") << "\x1b[01;32mg" << "<span style='color: #50fa7b;'>g</span>";
        QTest::newRow("last colour wins") << "\x1b[31;1;94mx" << "<span style='color: #bd93f9;'>x</span>";
        QTest::newRow("gray and bright white") << "\x1b[90ma\x1b[97mb" << "<span style='color: gray;'>a</span><span style='color: #ffffff;'>b</span>";
        QTest::newRow("empty first code closes") << "\x1b[32ma\x1b[;31mb" << "<span style='color: #50fa7b;'>a</span>b";
        QTest::newRow("no parameters left as is") << "\x1b[mx\x1b[2Ky" << "\x1b[mx\x1b[2Ky";
        QTest::newRow("close without open") << "\x1b[0mx" << "x";
        QTest::newRow("escaped") << "<a>&amp; \x1b[33m<b>" << "&lt;a&gt;&amp;amp; <span style='color: #f1fa8c;'>&lt;b&gt;</span>";
    }
    void ansi_to_html()
    {
        QFETCH(QString, text);
        QFETCH(QString, html);
        QCOMPARE(MultiDiffDialog::ansi_to_html(text), html);
    }

    // Both rows export three results: one with CR LF, quotes, a backslash, markup and a tab, one
    // failure, and one empty text. In the JSON form, each name maps to its lines from split_lines,
    // so the final break adds no element and the empty text gives [].
    void exports_write_the_formats_data()
    {
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("proposed");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QByteArray>("bytes");
        // Each block is a rule line around the name, then the raw text unchanged with its CR LF,
        // then two LFs; the empty result still gets its header and LFs.
        QTest::newRow("text dump")
            << 0 << "Сохранить полный дамп" << "full_dump.txt" << "Text Files (*.txt)"
            << QByteArray("================ Сервер-1 ================\nстрока 1\r\nline \"2\" \\ <b>\n\tотступ\n\n\n"
                          "================ Узел 2 ================\n[ERROR] Нет связи\n\n"
                          "================ пустой ================\n\n\n");
        // As a standard JSON writer with indent 4 and non-ASCII kept writes it.
        QTest::newRow("json")
            << 1 << "Сохранить JSON" << "results.json" << "JSON Files (*.json)"
            << QByteArray("{\n    \"Сервер-1\": [\n        \"строка 1\",\n        \"line \\\"2\\\" \\\\ <b>\",\n"
                          "        \"\\tотступ\"\n    ],\n    \"Узел 2\": [\n        \"[ERROR] Нет связи\"\n    ],\n"
                          "    \"пустой\": []\n}");
    }
    void exports_write_the_formats()
    {
        QFETCH(int, action);
        QFETCH(QString, caption);
        QFETCH(QString, proposed);
        QFETCH(QString, filter);
        QFETCH(QByteArray, bytes);
        MultiDiffDialog dialog(map_of({{"Сервер-1", "строка 1\r\nline \"2\" \\ <b>\n\tотступ\n"},
                                       {"Узел 2", "[ERROR] Нет связи"},
                                       {"пустой", ""}}));
        QTemporaryDir dir;
        const QString path = dir.filePath("out");  // no extension is added
        // Queued answers serve the prompts in order: the path goes to the first save dialog and
        // the empty string to the second, which must act as a cancel.
        ScriptedPrompts prompts;
        prompts.answers << path << QString();
        // The action runs the export before trigger returns, so the file and the recorded prompt
        // can be checked right after.
        dialog.export_menu->actions().at(action)->trigger();
        QCOMPARE(prompts.last().kind, Prompt::Kind::SaveFile);
        QCOMPARE(prompts.last().title, caption);
        // Only the final part of the proposed path is pinned, leaving its folder free.
        QVERIFY(prompts.last().initial.endsWith('/' + proposed));
        QCOMPARE(prompts.last().filter, filter);
        QCOMPARE(read_all(path), bytes);
        // Exactly one file must be in the folder, so no temporary or extra file may be left beside
        // the output.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"out"});

        // Cancelled: nothing is written.
        QFile::remove(path);
        dialog.export_menu->actions().at(action)->trigger();
        QVERIFY(!QFile::exists(path));
    }

    // The chosen path lies under folders that do not exist, so the write fails, and exactly one
    // error prompt must name the path.
    void export_failure_reaches_the_error_report()
    {
        MultiDiffDialog dialog(map_of({{"a", "x"}}));
        QTemporaryDir dir;
        ScriptedPrompts prompts;
        prompts.answers << dir.filePath("missing/folder/out.json");
        dialog.export_menu->actions().at(1)->trigger();
        QCOMPARE(prompts.count(Prompt::Kind::Error), 1);
        QVERIFY(prompts.last().text.contains("missing/folder/out.json"));
    }
};

// A Q_OBJECT class defined in a .cpp needs its moc output included at the end, as the next line
// does.
KESTRUNE_TEST_MAIN(TestResultCompare)
#include "test_result_compare.moc"
