/*
 * Checks how the storage base folder is chosen and prepared from a StorageInputs record. A data
 * table drives choose_storage_base with fixed inputs per platform to pin down which source wins.
 * Another test builds this process's real inputs with current_storage_inputs and checks the
 * KESTRUNE_HOME environment override. The last two tests call prepare_storage_base on a temporary
 * home: one checks that the folder is created and recorded in storage_paths(), the other that an
 * unwritable target throws StorageUnavailable naming the folder it wanted.
 */
#include "map/storage_paths.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using Platform = StorageInputs::Platform;
// Registering Platform lets QTest carry it in a data column and QFETCH it back.
Q_DECLARE_METATYPE(Platform)

class TestStorageBase : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void chosen_base_data()
    {
        QTest::addColumn<Platform>("platform");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<QString>("kestrune_home");
        QTest::addColumn<QString>("xdg_data_home");
        QTest::addColumn<QString>("local_app_data");
        QTest::addColumn<QString>("expected");

        // The rows give the order of precedence. KESTRUNE_HOME comes first, then a writable
        // program folder. After that Unix takes an absolute XDG_DATA_HOME, or else the home's
        // .local/share, and Windows takes LOCALAPPDATA, or else the home's AppData/Local.
        // "Kestrune" is appended in all four of those last cases.
        const Platform nix = Platform::Unix, win = Platform::Windows;
        QTest::newRow("portable folder stays") << nix << true << "" << "/xdg" << "" << "/opt/kestrune";
        QTest::newRow("system install: default data folder") << nix << false << "" << "" << "" << "/home/u/.local/share/Kestrune";
        // The trailing slash of "/xdg/data/" does not double up: the chosen path comes back
        // cleaned as "/xdg/data/Kestrune".
        QTest::newRow("system install: XDG_DATA_HOME") << nix << false << "" << "/xdg/data/" << "" << "/xdg/data/Kestrune";
        // A relative XDG_DATA_HOME is treated as if it were unset, so the home fallback wins.
        QTest::newRow("relative XDG_DATA_HOME is ignored") << nix << false << "" << "rel/data" << "" << "/home/u/.local/share/Kestrune";
        QTest::newRow("KESTRUNE_HOME over the portable folder") << nix << true << "/srv/maps" << "" << "" << "/srv/maps";
        // The override is cleaned too, so "/srv/maps/" is returned without its trailing slash.
        QTest::newRow("KESTRUNE_HOME over the data folder") << nix << false << "/srv/maps/" << "/xdg" << "" << "/srv/maps";
        // On Windows xdg_data_home is ignored even when it is set.
        QTest::newRow("Windows: local application data") << win << false << "" << "/xdg" << "C:/Users/u/AppData/Local" << "C:/Users/u/AppData/Local/Kestrune";
        QTest::newRow("Windows: without LOCALAPPDATA") << win << false << "" << "" << "" << "/home/u/AppData/Local/Kestrune";
        QTest::newRow("Windows: portable folder stays") << win << true << "" << "" << "C:/Users/u/AppData/Local" << "/opt/kestrune";
    }
    void chosen_base()
    {
        QFETCH(Platform, platform);
        QFETCH(bool, writable);
        QFETCH(QString, kestrune_home);
        QFETCH(QString, xdg_data_home);
        QFETCH(QString, local_app_data);
        QFETCH(QString, expected);
        StorageInputs in;
        in.platform = platform;
        // The program folder and home are fixed, so every expected path in the table is a literal
        // string.
        in.program_dir = QStringLiteral("/opt/kestrune");
        in.program_dir_writable = writable;
        in.kestrune_home = kestrune_home;
        in.xdg_data_home = xdg_data_home;
        in.home = QStringLiteral("/home/u");
        in.local_app_data = local_app_data;
        QCOMPARE(choose_storage_base(in), expected);
    }

    // The program entry's real inputs: the portable build in its writable
    // build folder keeps its data there; a system build never does.
    void this_process_inputs()
    {
        // Removing any inherited override lets the first two checks fall through to the program
        // folder and the data folder.
        qunsetenv("KESTRUNE_HOME");
        const StorageInputs portable = current_storage_inputs(false);
        QCOMPARE(portable.program_dir, program_base_dir());
        // Built as a non-system program, the inputs use the test binary's own folder, and the test
        // expects that folder to be writable, so it is chosen.
        QVERIFY(portable.program_dir_writable);
        QCOMPARE(choose_storage_base(portable), QDir::cleanPath(program_base_dir()));

        const StorageInputs system = current_storage_inputs(true);
        QVERIFY(!system.program_dir_writable);
        // The expectation is built from this process's XDG_DATA_HOME, so the check relies on the
        // run environment setting it to an absolute path.
        QCOMPARE(choose_storage_base(system), QDir::cleanPath(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Kestrune")));

        qputenv("KESTRUNE_HOME", "/srv/maps");
        QCOMPARE(choose_storage_base(current_storage_inputs(true)), QStringLiteral("/srv/maps"));
        // The variable is restored so that later tests see no override.
        qunsetenv("KESTRUNE_HOME");
    }

    void data_folder_is_created_and_used()
    {
        QTemporaryDir home;
        StorageInputs in;
        // Only program_dir and home are set, so the choice falls through to the home's default
        // data folder.
        in.program_dir = QStringLiteral("/usr/bin");
        in.home = home.path();
        // Besides returning the base, preparing it must create the folder on disk and publish it
        // through storage_paths().
        const QString base = prepare_storage_base(in);
        QCOMPARE(base, home.filePath(QStringLiteral(".local/share/Kestrune")));
        QVERIFY(QFileInfo(base).isDir());
        QCOMPARE(storage_paths().base_dir, base);
        QCOMPARE(storage_paths().data_dir, base + QStringLiteral("/data"));
    }

    // Neither folder can be written: the failure names the folder it wanted.
    void unwritable_folder_is_named_data()
    {
        QTest::addColumn<bool>("through_kestrune_home");
        QTest::newRow("data folder") << false;
        QTest::newRow("KESTRUNE_HOME") << true;
    }
    void unwritable_folder_is_named()
    {
        QFETCH(bool, through_kestrune_home);
        QTemporaryDir home;
        // A file where a folder must go cannot be written into, not even by root.
        QFile blocker(home.filePath(QStringLiteral("blocked")));
        // A plain file is created here so that any path through it can never become a folder.
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        StorageInputs in;
        in.program_dir = QStringLiteral("/usr/bin");
        in.home = home.path();
        // The unwritable target comes either from KESTRUNE_HOME, as a subfolder of the file, or
        // from XDG_DATA_HOME, as the file itself.
        if (through_kestrune_home)
            in.kestrune_home = blocker.fileName() + QStringLiteral("/maps");
        else
            in.xdg_data_home = blocker.fileName();
        // The expected path is computed first, so the error text can be matched against exactly
        // the folder that was chosen.
        const QString wanted = choose_storage_base(in);
        try {
            prepare_storage_base(in);
            QFAIL("an unwritable data folder was accepted");
        } catch (const StorageUnavailable& e) {
            const QString text = QString::fromStdString(e.what());
            QVERIFY2(text.contains(wanted), qPrintable(text));
            // The program folder appears in the message only when no KESTRUNE_HOME was given.
            QCOMPARE(text.contains(QStringLiteral("/usr/bin")), !through_kestrune_home);
        }
    }
};

KESTRUNE_TEST_MAIN(TestStorageBase)
#include "test_storage_base.moc"
