// Writing files: the program's own files are replaced whole or not at all;
// an export the user chose may be overwritten in place when its folder takes
// no temporary file beside it.
#include "common/file_util.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <stdexcept>

namespace {
bool set_immutable(const QString& path, bool on)
{
    QProcess p;
    p.start(QStringLiteral("chattr"), {on ? QStringLiteral("+i") : QStringLiteral("-i"), path});
    return p.waitForFinished() && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QByteArray slurp(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}  // namespace

class TestFileUtil : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void file_in_a_folder_without_new_files_data()
    {
        QTest::addColumn<bool>("is_export");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("export is overwritten in place") << true << QByteArray("new content");
        QTest::newRow("own file stays whole") << false << QByteArray("old");
    }
    void file_in_a_folder_without_new_files()
    {
        QFETCH(bool, is_export);
        QFETCH(QByteArray, expected);
        QTemporaryDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("exports"));
        QVERIFY(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/results.json");
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("old");
        }
        // No file may be created in the folder (not even by root); the file
        // in it may still be written.
        if (!set_immutable(folder, true))
            QSKIP("chattr +i is not available here");
        bool threw = false;
        try {
            if (is_export)
                write_export_file(path, "new content");
            else
                write_file_atomic(path, "new content");
        } catch (const std::runtime_error&) {
            threw = true;
        }
        set_immutable(folder, false);
        QCOMPARE(threw, !is_export);
        QCOMPARE(slurp(path), expected);
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("results.json")});
    }

    void export_to_a_new_file_in_such_a_folder_fails()
    {
        QTemporaryDir tmp;
        const QString folder = tmp.filePath(QStringLiteral("exports"));
        QVERIFY(QDir().mkpath(folder));
        if (!set_immutable(folder, true))
            QSKIP("chattr +i is not available here");
        bool threw = false;
        try {
            write_export_file(folder + QStringLiteral("/new.json"), "x");
        } catch (const std::runtime_error&) {
            threw = true;
        }
        set_immutable(folder, false);
        QVERIFY(threw);
    }
};

KESTRUNE_TEST_MAIN(TestFileUtil)
#include "test_file_util.moc"
