#include "support/test_main.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Every entry under a folder, with its size for files.
QStringList tree(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        out << QDir(root).relativeFilePath(path) + (info.isFile() ? QStringLiteral(" %1").arg(info.size()) : QString());
    }
    out.sort();
    return out;
}

}  // namespace

// The program as the package installs it: unpacked into a private root, run
// from a program folder it may not write to, with a fresh home folder.
class TestPackageInstall : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    QString program_;

    QProcessEnvironment environment(const QString& home) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"KESTRUNE_HOME", "XDG_DATA_HOME", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString dir = qEnvironmentVariable("KESTRUNE_PACKAGE_DIR", QStringLiteral(KESTRUNE_PACKAGE_DIR));
        const QStringList debs = QDir(dir).entryList({QStringLiteral("kestrune_*_amd64.deb")}, QDir::Files, QDir::Time);
        if (debs.isEmpty())
            QSKIP("no package built: run scripts/package.sh");
        if (QStandardPaths::findExecutable(QStringLiteral("dpkg-deb")).isEmpty())
            QSKIP("dpkg-deb is not installed");
        QVERIFY(root_.isValid());
        QProcess unpack;
        unpack.start(QStringLiteral("dpkg-deb"), {QStringLiteral("-x"), QDir(dir).filePath(debs.first()), root_.path()});
        QVERIFY(unpack.waitForFinished(60000));
        QVERIFY2(unpack.exitCode() == 0, unpack.readAllStandardError().constData());
        program_ = root_.filePath(QStringLiteral("usr/bin/kestrune"));
        QVERIFY(QFileInfo(program_).isExecutable());
        QVERIFY(QFile::setPermissions(QFileInfo(program_).absolutePath(),
                                      QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                                          QFile::ReadOther | QFile::ExeOther));
    }

    void cleanupTestCase()
    {
        if (!program_.isEmpty())
            QFile::setPermissions(QFileInfo(program_).absolutePath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    // --version and --help answer without any window system.
    void console_options_need_no_display_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("expected");
        QTest::newRow("version") << QStringLiteral("--version") << QStringLiteral("Kestrune 0.");
        QTest::newRow("help") << QStringLiteral("--help") << QStringLiteral("--version");
    }
    void console_options_need_no_display()
    {
        QFETCH(QString, option);
        QFETCH(QString, expected);
        QTemporaryDir home;
        QProcessEnvironment env = environment(home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));  // a window would fail here
        QProcess p;
        p.setProcessEnvironment(env);
        p.start(program_, {option});
        QVERIFY(p.waitForFinished(30000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 0);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        QVERIFY2(out.contains(expected), qPrintable(out));
        QCOMPARE(tree(home.path()), QStringList());
    }

    void data_go_to_the_user_data_folder()
    {
        QTemporaryDir home;
        const QStringList installed = tree(root_.path());
        const QDir data(home.filePath(QStringLiteral(".local/share/Kestrune")));

        QProcess p;
        p.setProcessEnvironment(environment(home.path()));
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program_, {});
        QVERIFY(p.waitForStarted());
        // The main window has made its folders, icons and history store once
        // all are there; then the program is no longer needed.
        const auto started = [&] {
            return QDir(data.filePath(QStringLiteral("data"))).entryList({QStringLiteral("*.svg")}).size() == 24 &&
                   QFileInfo(data.filePath(QStringLiteral("profiles"))).isDir() &&
                   QFileInfo::exists(data.filePath(QStringLiteral("ssh_history.db")));
        };
        QTRY_VERIFY2_WITH_TIMEOUT(started() || p.state() == QProcess::NotRunning,
                                  "the program made no data folder", 30000);
        QVERIFY2(p.state() == QProcess::Running, p.readAll().constData());
        p.terminate();
        QVERIFY(p.waitForFinished(10000));

        QVERIFY(started());
        QVERIFY(QFileInfo(data.filePath(QStringLiteral("data/scripts"))).isDir());
        QCOMPARE(tree(root_.path()), installed);
    }
};

KESTRUNE_TEST_MAIN(TestPackageInstall)
#include "test_package_install.moc"
