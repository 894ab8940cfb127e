// Which files count as scripts, how their text is read and written, names
// and templates of new scripts.
#include "scriptlib/script_files.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

namespace {
// Opens the file write-only, which truncates it, and writes the bytes. A failed open records a
// test failure and leaves this helper without writing, but the caller carries on.
void put(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
}  // namespace

class TestScriptFiles : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Thirteen files go in and nine come out. Only the lower-case extensions .sh, .py, .bat and
    // .ps1 count, so x.SH and Z.Py are left out along with y.txt and f.ps1.bak. Dot-files are
    // kept. The order puts upper-case A before lower-case b, as raw code points do.
    void listing_picks_four_extensions_in_code_point_order()
    {
        QTemporaryDir dir;
        const QDir d(dir.path());
        const QStringList names{
            QStringLiteral("b.sh"), QStringLiteral("A.sh"), QStringLiteral("x.SH"), QStringLiteral("y.txt"),
            QStringLiteral("c.py"), QStringLiteral("d.bat"), QStringLiteral("e.ps1"), QStringLiteral("f.ps1.bak"),
            QStringLiteral(".hidden.sh"), QStringLiteral("яблоко.sh"), QStringLiteral("Ａ.sh"),
            QStringLiteral("😀.sh"), QStringLiteral("Z.Py")};
        for (const QString& n : names)
            put(d.filePath(n), "x");
        // A folder whose name ends in a script extension must still not be listed, because only
        // regular files qualify.
        QVERIFY(d.mkdir(QStringLiteral("folder.sh")));

        QStringList listed;
        for (const ScriptFileEntry& e : list_script_files(dir.path())) {
            // Each entry's path must be exactly the folder joined with the entry's name.
            QCOMPARE(e.path, d.filePath(e.name));
            listed << e.name;
        }
        // U+FF21 sorts before U+1F600 by code point, after it by UTF-16 unit.
        const QStringList expected{QStringLiteral(".hidden.sh"), QStringLiteral("A.sh"), QStringLiteral("b.sh"),
                                   QStringLiteral("c.py"), QStringLiteral("d.bat"), QStringLiteral("e.ps1"),
                                   QStringLiteral("яблоко.sh"), QStringLiteral("Ａ.sh"), QStringLiteral("😀.sh")};
        QCOMPARE(listed, expected);
        // A folder that does not exist gives an empty list rather than an error.
        QVERIFY(list_script_files(d.filePath(QStringLiteral("missing"))).isEmpty());
    }

    // The same text is encoded for each platform. Windows turns every LF into CRLF, including the
    // LF of the empty line, and Unix keeps LF. No line ending is added after the final c, and the
    // Cyrillic letter passes through as its UTF-8 bytes.
    void line_ending_follows_platform_data()
    {
        QTest::addColumn<int>("platform");
        QTest::addColumn<QByteArray>("bytes");
        QTest::newRow("windows") << int(ScriptPlatform::Windows) << QByteArray("a\r\nб\r\n\r\nc");
        QTest::newRow("unix") << int(ScriptPlatform::Unix) << QByteArray("a\nб\n\nc");
    }
    void line_ending_follows_platform()
    {
        QFETCH(int, platform);
        QFETCH(QByteArray, bytes);
        // The platform is kept as an int in the data table and cast back to the enum here.
        const auto p = static_cast<ScriptPlatform>(platform);
        QCOMPARE(encode_script_text(QStringLiteral("a\nб\n\nc"), p), bytes);
        // Decoding the encoded bytes must give back the LF-only text on both platforms, because
        // decoding folds CRLF into LF.
        QCOMPARE(decode_script_text(encode_script_text(QStringLiteral("a\nб\n\nc"), p)), QStringLiteral("a\nб\n\nc"));
#ifdef Q_OS_WIN
        // The running platform is fixed by the compile-time OS macro, so exactly one of these
        // checks is built.
        QCOMPARE(running_script_platform(), ScriptPlatform::Windows);
#else
        QCOMPARE(running_script_platform(), ScriptPlatform::Unix);
#endif
    }

    // CRLF and a lone CR each become one LF. In the mixed row, "a\r\n\rb\n" gives a, a CRLF break,
    // a lone CR break, then b with LF, so "a\n\nb\n". A leading UTF-8 byte-order mark is removed.
    // The three rows marked invalid are byte sequences that UTF-8 rejects.
    void decoding_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("lf") << QByteArray("a\nb\n") << QStringLiteral("a\nb\n") << true;
        QTest::newRow("crlf") << QByteArray("a\r\nb\r\n") << QStringLiteral("a\nb\n") << true;
        QTest::newRow("cr") << QByteArray("a\rb\r") << QStringLiteral("a\nb\n") << true;
        QTest::newRow("mixed") << QByteArray("a\r\n\rb\n") << QStringLiteral("a\n\nb\n") << true;
        QTest::newRow("bom dropped") << QByteArray("\xef\xbb\xbfok") << QStringLiteral("ok") << true;
        QTest::newRow("latin-1 byte") << QByteArray("caf\xe9") << QString() << false;
        QTest::newRow("cut sequence") << QByteArray("ab\xd0") << QString() << false;
        QTest::newRow("surrogate") << QByteArray("\xed\xa0\x80") << QString() << false;
    }
    // For invalid rows the text column is unused. Decoding must throw std::runtime_error rather
    // than return partial or replaced text.
    void decoding()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QFETCH(bool, valid);
        if (valid)
            QCOMPARE(decode_script_text(bytes), text);
        else
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, decode_script_text(bytes));
    }

    // The old content is longer than the new one. Comparing the whole file proves that the write
    // truncates instead of overwriting in place and leaving a tail.
    void writing_replaces_whole_file()
    {
        QTemporaryDir dir;
        const QString path = QDir(dir.path()).filePath(QStringLiteral("s.sh"));
        put(path, "a much longer old content that must not survive");
        write_script_file(path, QStringLiteral("echo ок\n"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // The text's trailing "\n" must come out as the running platform's line ending, and the
        // Cyrillic word as its UTF-8 bytes.
        QCOMPARE(f.readAll(), QByteArray("echo \xd0\xbe\xd0\xba") + script_line_ending(running_script_platform()));
        // Hidden files are listed too, so no temporary or backup file may remain beside the script
        // after the write.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("s.sh")});
    }

    // The cleaning rules are these. Letters of any script, digits, "-", "_" and inner spaces are
    // kept. Punctuation, dots, slashes and tabs are dropped, and the ends are trimmed. For
    // example, "../../etc/passwd" loses its dots and slashes and becomes "etcpasswd". A name with
    // nothing left, such as "  ! ", becomes an empty string.
    void cleaning_names_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("clean");
        QTest::newRow("punctuation dropped") << QStringLiteral("my script!") << QStringLiteral("my script");
        QTest::newRow("cyrillic kept") << QStringLiteral(" Проверка-1_x ") << QStringLiteral("Проверка-1_x");
        QTest::newRow("path parts dropped") << QStringLiteral("../../etc/passwd") << QStringLiteral("etcpasswd");
        QTest::newRow("only punctuation") << QStringLiteral("!?./\\") << QString();
        QTest::newRow("blank after cleaning") << QStringLiteral("  ! ") << QString();
        QTest::newRow("tab dropped") << QStringLiteral("a\tb") << QStringLiteral("ab");
        QTest::newRow("other scripts") << QStringLiteral("日本語 ٣") << QStringLiteral("日本語 ٣");
    }
    void cleaning_names()
    {
        QFETCH(QString, raw);
        QFETCH(QString, clean);
        QCOMPARE(clean_script_name(raw), clean);
    }

    // Each row gives a type's menu label, its extension and its template. Every template ends
    // without a final line break, and its sample lines are commented out in the language's own
    // comment syntax.
    void types_and_templates_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("bash") << QStringLiteral("Bash (.sh)") << QStringLiteral(".sh")
                              << QByteArray("#!/bin/bash\n# Твой Bash код здесь\n\n# echo \"MSSH_STATUS: SUCCESS\"\n"
                                            "# echo \"MSSH_MSG: Краткий отчет\"");
        QTest::newRow("powershell") << QStringLiteral("PowerShell (.ps1)") << QStringLiteral(".ps1")
                                    << QByteArray("# Твой PowerShell код здесь\n\n# Write-Host \"MSSH_STATUS: SUCCESS\"\n"
                                                  "# Write-Host \"MSSH_MSG: Краткий отчет\"");
        QTest::newRow("batch") << QStringLiteral("Batch (.bat)") << QStringLiteral(".bat")
                               << QByteArray("@echo off\nREM Твой Batch код здесь\n\nREM echo MSSH_STATUS: SUCCESS\n"
                                             "REM echo MSSH_MSG: Краткий отчет");
        QTest::newRow("python") << QStringLiteral("Python (.py)") << QStringLiteral(".py")
                                << QByteArray("#!/usr/bin/env python3\n# Твой Python код здесь\n\n"
                                              "# print(\"MSSH_STATUS: SUCCESS\")\n# print(\"MSSH_MSG: Краткий отчет\")");
    }
    void types_and_templates()
    {
        QFETCH(QString, entry);
        QFETCH(QString, extension);
        QFETCH(QByteArray, content);
        // Offered in the table's order.
        const QByteArray tags[] = {"bash", "powershell", "batch", "python"};
        // The row's data tag is looked up in tags to find its position. script_types() must
        // therefore offer the types in exactly this order. An unknown tag gives index 4, and
        // value(4) then yields a default entry that fails the comparison.
        const int index = int(std::find(std::begin(tags), std::end(tags), QTest::currentDataTag()) - std::begin(tags));
        QCOMPARE(script_types().size(), 4);
        QCOMPARE(script_types().value(index).entry, entry);
        const ScriptType& type = script_type_for_entry(entry);
        QCOMPARE(type.extension, extension);
        // The template is compared as UTF-8 bytes, so the Cyrillic comment text must match byte
        // for byte.
        QCOMPARE(type.content.toUtf8(), content);
        // Any label not in the table falls back to the Bash type and its ".sh" extension.
        QCOMPARE(script_type_for_entry(QStringLiteral("anything")).extension, QStringLiteral(".sh"));
    }
};

KESTRUNE_TEST_MAIN(TestScriptFiles)
#include "test_script_files.moc"
