// The shared ZIP layer: packing, unpacking hostile archives, and replacing a
// folder so that a failure never leaves it half-copied.
#include "archive/zip_io.h"
#include "support/test_main.h"
#include "archive_fixture.h"

#include <QTemporaryDir>
#include <QTest>

using namespace zip_io;

// Each `_data` slot fills a table and QtTest runs the slot of the same name without `_data` once
// per row. A QFETCH there reads that row's columns, so a slot pair counts as one test per row.
class TestZipIo : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void pack_and_extract_keep_bytes_and_times();
    void packed_archive_reads_with_unzip_and_python();
    void archive_from_zip_command_extracts();
    void safe_entry_path_drops_escapes_data();
    void safe_entry_path_drops_escapes();
    void hostile_entries_stay_beneath_destination();
    void absurd_archives_are_refused_before_writing_data();
    void absurd_archives_are_refused_before_writing();
    void not_a_zip_is_refused_before_writing_data();
    void not_a_zip_is_refused_before_writing();
    void replace_folder_swaps_whole_data();
    void replace_folder_swaps_whole();
    void replace_folder_failure_leaves_old_whole();
    void replace_folder_with_stuck_old_file_leaves_new_whole();
    void replace_folder_keeps_old_copy_when_it_cannot_go_back();

private:
    QString make_sample_tree(const QString& root);
    std::pair<QString, QString> make_new_and_old_profile(const QTemporaryDir& tmp);
};

// Builds four files, each given its own time as the last argument of put_file, so a time that is
// not carried through shows up when tree_of results are compared. The files cover a hidden name, a
// non-ASCII name, a 70000-byte body, a binary file three folders deep, and an empty folder chain.
// Returns `root` so a caller can use the call inline as its source folder.
QString TestZipIo::make_sample_tree(const QString& root)
{
    put_file(root + QStringLiteral("/.data"), "{\"nodes\": []}", 1600000001);
    put_file(root + QStringLiteral("/map.png"), QByteArray(70000, 'x'), 1600000003);
    put_file(root + QStringLiteral("/scripts/проверка.sh"), "echo ok\n", 1500000000);
    put_file(root + QStringLiteral("/deep/a/b/c.bin"), QByteArray::fromHex("00ff10ab"), 1700000005);
    QDir().mkpath(root + QStringLiteral("/empty/inner"));
    return root;
}

void TestZipIo::pack_and_extract_keep_bytes_and_times()
{
    QTemporaryDir tmp;
    const QString src = make_sample_tree(tmp.filePath(QStringLiteral("src")));
    const QString zip = tmp.filePath(QStringLiteral("out.zip"));
    qint64 last_done = -1, last_total = -1;
    // The callback keeps only the last report. After packing it must read 4 of 4, one step per
    // file from make_sample_tree; the empty folders add nothing to either count.
    pack_folder(src, zip, [&](qint64 done, qint64 total) { last_done = done, last_total = total; });
    QCOMPARE(last_total, 4);
    QCOMPARE(last_done, 4);

    const QString dest = tmp.filePath(QStringLiteral("dest"));
    extract_safely(zip, dest);
    QCOMPARE(tree_of(dest), tree_of(src));
    // Only files travel through the archive, so the empty folder chain from make_sample_tree must
    // not appear after extraction.
    QVERIFY(!QFileInfo::exists(dest + QStringLiteral("/empty")));

    // Packing again replaces the archive as a whole.
    QFile::remove(src + QStringLiteral("/map.png"));
    // Packs again onto the same path, this time without a progress callback, after map.png was
    // removed. The fresh extraction must match the smaller tree, so no entry from the first
    // archive may remain.
    pack_folder(src, zip);
    QTemporaryDir again;
    extract_safely(zip, again.path());
    QCOMPARE(tree_of(again.path()), tree_of(src));
}

void TestZipIo::packed_archive_reads_with_unzip_and_python()
{
    QTemporaryDir tmp;
    const QString src = make_sample_tree(tmp.filePath(QStringLiteral("src")));
    const QString zip = tmp.filePath(QStringLiteral("out.zip"));
    pack_folder(src, zip);

    // `unzip -t` checks every entry's CRC without writing anything. On failure its output becomes
    // the failure message.
    const RunResult test = run_program(QStringLiteral("unzip"), {QStringLiteral("-t"), zip});
    QVERIFY2(test.code == 0, test.out.constData());
    const QString out = tmp.filePath(QStringLiteral("unzipped"));
    const RunResult unzip = run_program(QStringLiteral("unzip"), {QStringLiteral("-q"), zip, QStringLiteral("-d"), out});
    QVERIFY2(unzip.code == 0, unzip.out.constData());
    QCOMPARE(tree_of(out), tree_of(src));  // unzip reads the exact times too

    // Python's zipfile checks the archive independently: testzip() returning None means every CRC
    // matched, and every entry must be deflated. The sorted name list holds only the four files
    // and no folder entries. The Cyrillic name only reads back as written if the entry is flagged
    // as UTF-8; otherwise zipfile decodes it as code page 437.
    const RunResult py = run_python(QStringLiteral(
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist():\n"
        "    assert i.compress_type == zipfile.ZIP_DEFLATED, i.filename\n"
        "print('\\n'.join(sorted(i.filename for i in z.infolist())))\n"), {zip});
    QVERIFY2(py.code == 0, py.out.constData());
    QCOMPARE(QString::fromUtf8(py.out).trimmed().split(QLatin1Char('\n')),
             QStringList({QStringLiteral(".data"), QStringLiteral("deep/a/b/c.bin"), QStringLiteral("map.png"),
                          QStringLiteral("scripts/проверка.sh")}));
}

void TestZipIo::archive_from_zip_command_extracts()
{
    QTemporaryDir tmp;
    const QString src = make_sample_tree(tmp.filePath(QStringLiteral("src")));
    const QString zip = tmp.filePath(QStringLiteral("by_zip.zip"));
    // Runs the zip command with `src` as its working folder, so entries are relative, and `.` also
    // takes in the hidden `.data`. This checks that extract_safely reads archives made by another
    // tool, not only its own.
    const RunResult r = run_program(QStringLiteral("zip"), {QStringLiteral("-qr"), zip, QStringLiteral(".")}, src);
    QVERIFY2(r.code == 0, r.out.constData());
    const QString dest = tmp.filePath(QStringLiteral("dest"));
    extract_safely(zip, dest);
    QCOMPARE(tree_of(dest), tree_of(src));
}

// The rows show that `..` and `.` parts are dropped rather than applied. For example,
// profiles/../../x/./y becomes profiles/x/y, whereas resolving it would climb out to ../x/y.
// Leading slashes, a leading drive letter with either separator, and UNC prefixes are stripped,
// and backslashes become slashes. A name made only of dots yields nothing, and a colon that is not
// part of a leading drive stays.
void TestZipIo::safe_entry_path_drops_escapes_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    QTest::newRow("plain") << "profiles/a/.data" << "profiles/a/.data";
    QTest::newRow("parent parts") << "../../escape" << "escape";
    QTest::newRow("inner parent") << "profiles/../../x/./y" << "profiles/x/y";
    QTest::newRow("absolute") << "/abs/path" << "abs/path";
    QTest::newRow("drive letter") << "C:\\x" << "x";
    QTest::newRow("drive letter slash") << "d:/Windows/y" << "Windows/y";
    QTest::newRow("unc") << "\\\\server\\share\\z" << "server/share/z";
    QTest::newRow("only dots") << "../.." << "";
    QTest::newRow("folder") << "profiles/a/" << "profiles/a";
    QTest::newRow("colon later kept") << "a/b:c" << "a/b:c";
}

void TestZipIo::safe_entry_path_drops_escapes()
{
    QFETCH(QString, name);
    QFETCH(QString, path);
    QCOMPARE(safe_entry_path(name), path);
}

// The tuples are (name, data, mode). Mode 0o100644 marks a regular file and 0o120777 a symbolic
// link whose data is the link target. The destination sits two folders below `a`, so an entry
// escaping by `../../` would land inside the tree listed below.
void TestZipIo::hostile_entries_stay_beneath_destination()
{
    QTemporaryDir tmp;
    const QString zip = tmp.filePath(QStringLiteral("hostile.zip"));
    python_zip(zip, QStringLiteral(
        "[('../../escape', b'e', 0o100644), ('/abs/path', b'a', 0o100644), ('C:\\\\x', b'c', 0o100644),"
        " ('link', '/etc/passwd', 0o120777), ('sub/../../link2', '../../../outside', 0o120777),"
        " ('ok/file.txt', b'fine', 0o100600)]"));
    const QString dest = tmp.filePath(QStringLiteral("a/b/stage"));
    extract_safely(zip, dest);

    // The listing of `a` proves three things. Nothing was written beside `stage`. Neither link
    // entry was created under any name. The drive-letter entry became `x`.
    QCOMPARE(everything_below(tmp.filePath(QStringLiteral("a"))),
             QStringList({QStringLiteral("b"), QStringLiteral("b/stage"), QStringLiteral("b/stage/abs"),
                          QStringLiteral("b/stage/abs/path"), QStringLiteral("b/stage/escape"),
                          QStringLiteral("b/stage/ok"), QStringLiteral("b/stage/ok/file.txt"),
                          QStringLiteral("b/stage/x")}));
    QCOMPARE(slurp(dest + QStringLiteral("/escape")), QByteArray("e"));
    QCOMPARE(slurp(dest + QStringLiteral("/x")), QByteArray("c"));
    // The extracted file carries the time stored in its archive entry, not the moment of
    // extraction.
    QCOMPARE(QFileInfo(dest + QStringLiteral("/ok/file.txt")).lastModified(),
             QDateTime(QDate(2020, 1, 2), QTime(3, 4, 6)));
    // The absolute entry must not have reached the real root of the file system.
    QVERIFY(!QFileInfo::exists(QStringLiteral("/abs/path")));
}

// Row numbers: the bomb entry is 20 << 20 = 20971520 zero bytes, which deflate to a small fraction
// of that, so the expansion check trips under the default limits. In the total-size row each entry
// is 256 * 400 = 102400 bytes. Either entry alone fits under 150000, but together they make
// 204800, so only the sum trips. In the entry-count row, 30 entries meet a limit of 29.
void TestZipIo::absurd_archives_are_refused_before_writing_data()
{
    QTest::addColumn<QString>("entries");
    QTest::addColumn<quint64>("max_total");
    QTest::addColumn<qint64>("max_entries");
    QTest::addColumn<QString>("reason");
    // The default limits themselves are only reachable with a huge file; the
    // ratio bomb uses them, the others scale them down.
    QTest::newRow("ratio bomb") << "[('ok.txt', b'x', 0o100644), ('bomb', b'\\0' * (20 << 20), 0o100644)]"
                                << ExtractLimits{}.max_total_size << ExtractLimits{}.max_entries << "expands";
    QTest::newRow("total size") << "[('a', bytes(range(256)) * 400, 0o100644), ('b', bytes(range(256)) * 400, 0o100644)]"
                                << quint64(150000) << ExtractLimits{}.max_entries << "bytes";
    QTest::newRow("entry count") << "[('f%d' % i, b'x', 0o100644) for i in range(30)]"
                                 << ExtractLimits{}.max_total_size << qint64(29) << "entries";
}

// A successful extraction fails the test, and the message of the ZipError must contain the row's
// reason word. The destination must not exist afterwards, which shows the limits are checked
// before anything is created.
void TestZipIo::absurd_archives_are_refused_before_writing()
{
    QFETCH(QString, entries);
    QFETCH(quint64, max_total);
    QFETCH(qint64, max_entries);
    QFETCH(QString, reason);
    QTemporaryDir tmp;
    const QString zip = tmp.filePath(QStringLiteral("absurd.zip"));
    python_zip(zip, entries);
    const QString dest = tmp.filePath(QStringLiteral("dest"));
    ExtractLimits limits;
    limits.max_total_size = max_total;
    limits.max_entries = max_entries;
    try {
        extract_safely(zip, dest, {}, limits);
        QFAIL("accepted");
    } catch (const ZipError& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(reason), e.what());
    }
    QVERIFY(!QFileInfo::exists(dest));
}

void TestZipIo::not_a_zip_is_refused_before_writing_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("text") << QByteArray("just some text, no archive");
    QTest::newRow("empty") << QByteArray();
    // The empty value here is only a placeholder. The test body recognises this row by its tag and
    // builds the bytes itself.
    QTest::newRow("cut short") << QByteArray();  // filled in below from a real archive
}

void TestZipIo::not_a_zip_is_refused_before_writing()
{
    QFETCH(QByteArray, bytes);
    QTemporaryDir tmp;
    const QString zip = tmp.filePath(QStringLiteral("bad.zip"));
    // Removing the last 30 bytes of a real archive cuts off its end-of-central-directory record,
    // which is at least 22 bytes long. What remains is mostly valid ZIP data that can no longer be
    // opened as an archive.
    if (QByteArray(QTest::currentDataTag()) == "cut short") {
        pack_folder(make_sample_tree(tmp.filePath(QStringLiteral("src"))), zip);
        bytes = slurp(zip);
        bytes.chop(30);
    }
    put_file(zip, bytes);
    const QString dest = tmp.filePath(QStringLiteral("dest"));
    // All three inputs must be refused with ZipError, and `dest` must not be created.
    QVERIFY_THROWS_EXCEPTION(ZipError, extract_safely(zip, dest));
    QVERIFY(!QFileInfo::exists(dest));
}

namespace {
// Sets or clears the immutable attribute, which stops even root from renaming, removing or
// changing the path. Returns false when chattr fails, which happens without the needed privilege
// or on a file system without the attribute; the callers then skip their test.
bool set_immutable(const QString& path, bool on)
{
    return run_program(QStringLiteral("chattr"), {on ? QStringLiteral("+i") : QStringLiteral("-i"), path}).code == 0;
}

}  // namespace

// A new profile staged in `tmp` and the old one it is to replace: (new, old).
std::pair<QString, QString> TestZipIo::make_new_and_old_profile(const QTemporaryDir& tmp)
{
    // The old profile differs from the new one in `.data` and has scripts/s.sh, which the new tree
    // lacks. Copying that leaves old files behind is therefore visible.
    const QString src = make_sample_tree(tmp.filePath(QStringLiteral("stage/P")));
    const QString target = tmp.filePath(QStringLiteral("profiles/P"));
    put_file(target + QStringLiteral("/.data"), "old");
    put_file(target + QStringLiteral("/scripts/s.sh"), "old script");
    return {src, target};
}

void TestZipIo::replace_folder_swaps_whole_data()
{
    QTest::addColumn<bool>("move");
    QTest::addColumn<bool>("target_exists");
    QTest::newRow("copy over old") << false << true;
    QTest::newRow("move over old") << true << true;
    QTest::newRow("copy, no old") << false << false;
}

// Afterwards the target must be exactly the new tree, so only_in_old.txt must be gone. `profiles`
// must hold only Other and P, so no temporary folder is left behind. Moving consumes the staged
// source, while copying leaves it in place.
void TestZipIo::replace_folder_swaps_whole()
{
    QFETCH(bool, move);
    QFETCH(bool, target_exists);
    QTemporaryDir tmp;
    const QString src = make_sample_tree(tmp.filePath(QStringLiteral("stage/P")));
    const QMap<QString, QString> wanted = tree_of(src);
    const QString target = tmp.filePath(QStringLiteral("profiles/P"));
    if (target_exists) {
        put_file(target + QStringLiteral("/.data"), "old");
        put_file(target + QStringLiteral("/only_in_old.txt"), "old");
    }
    put_file(tmp.filePath(QStringLiteral("profiles/Other/.data")), "other");

    replace_folder(src, target, move ? Take::Move : Take::Copy);

    QCOMPARE(tree_of(target), wanted);
    QCOMPARE(QDir(tmp.filePath(QStringLiteral("profiles"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList({QStringLiteral("Other"), QStringLiteral("P")}));
    QCOMPARE(QFileInfo::exists(src), !move);
}

// With the old folder immutable it can be neither renamed nor changed, so replace_folder must
// throw. It must also leave the old tree and the `profiles` listing exactly as they were, with no
// staging or holding folder left over.
void TestZipIo::replace_folder_failure_leaves_old_whole()
{
    QTemporaryDir tmp;
    const auto [src, target] = make_new_and_old_profile(tmp);
    const QMap<QString, QString> before = tree_of(target);
    // A folder that cannot be moved, even by root.
    if (!set_immutable(target, true))
        QSKIP("chattr +i is not available here");
    bool threw = false;
    try {
        replace_folder(src, target);
    } catch (const ZipError&) {
        threw = true;
    }
    // The attribute is cleared before any check, because a failing QVERIFY returns at once and the
    // temporary folder could then not be deleted.
    set_immutable(target, false);
    QVERIFY(threw);
    QCOMPARE(tree_of(target), before);
    QCOMPARE(everything_below(tmp.filePath(QStringLiteral("profiles"))),
             QStringList({QStringLiteral("P"), QStringLiteral("P/.data"), QStringLiteral("P/scripts"),
                          QStringLiteral("P/scripts/s.sh")}));
}

// Here only one file of the old profile is immutable, yet the replacement must succeed. The old
// folder is moved aside whole rather than emptied file by file.
void TestZipIo::replace_folder_with_stuck_old_file_leaves_new_whole()
{
    QTemporaryDir tmp;
    const QString src = make_sample_tree(tmp.filePath(QStringLiteral("stage/P")));
    const QMap<QString, QString> wanted = tree_of(src);
    const QString target = tmp.filePath(QStringLiteral("profiles/P"));
    const QString stuck = target + QStringLiteral("/stuck.txt");
    put_file(target + QStringLiteral("/.data"), "old");
    put_file(stuck, "cannot be removed");
    // A file nobody may remove: deleting the old profile first would stop half-way.
    if (!set_immutable(stuck, true))
        QSKIP("chattr +i is not available here");
    replace_folder(src, target);
    QCOMPARE(tree_of(target), wanted);
    // What could not be removed waits in a hidden holding folder that is not a profile.
    const QStringList left = QDir(tmp.filePath(QStringLiteral("profiles"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    // `profiles` then holds P and one holding folder. The holding folder's name starts with a dot,
    // so it sorts before P.
    QCOMPARE(left.size(), 2);
    const QString holding = left.at(0);
    QVERIFY2(holding.startsWith(QLatin1String(".replace-")), qPrintable(holding));
    const QString moved = tmp.filePath(QStringLiteral("profiles/") + holding + QStringLiteral("/old/stuck.txt"));
    // Clearing the attribute confirms the stuck file sits under `old` in the holding folder, and
    // it lets the temporary folder be deleted.
    QVERIFY(set_immutable(moved, false));
    QVERIFY(!QFileInfo::exists(tmp.filePath(QStringLiteral("profiles/") + holding + QStringLiteral("/.data"))));
}

// The hook lets every rename through except one onto the target's own name. The new copy therefore
// cannot be moved in, and the old folder cannot be moved back. replace_folder must then throw, and
// its message must say where the old copy was kept.
void TestZipIo::replace_folder_keeps_old_copy_when_it_cannot_go_back()
{
    QTemporaryDir tmp;
    const auto [src, target] = make_new_and_old_profile(tmp);
    const QMap<QString, QString> before = tree_of(target);
    // Nothing may be moved onto the target's name: neither the new copy nor,
    // afterwards, the old folder back.
    set_rename_function_for_tests([refused = target](const QString& from, const QString& to) {
        return to != refused && QDir().rename(from, to);
    });
    QString message;
    try {
        replace_folder(src, target);
    } catch (const ZipError& e) {
        message = QString::fromStdString(e.what());
    }
    // The hook is reset before any check, so a failing QVERIFY cannot leave it active for the
    // tests that follow.
    set_rename_function_for_tests({});

    const QString marker = QStringLiteral("Старая копия профиля сохранена в ");
    const qsizetype at = message.indexOf(marker);
    QVERIFY2(at >= 0, qPrintable(message));
    // The kept path is everything after the marker up to the end of the message, turned from
    // native separators into slashes.
    const QString kept = QDir::fromNativeSeparators(message.mid(at + marker.size()));
    QCOMPARE(tree_of(kept), before);
    QVERIFY(!QFileInfo::exists(target));
    // Only the old copy is kept, not the new one beside it.
    QCOMPARE(QDir(QFileInfo(kept).absolutePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList({QStringLiteral("old")}));
}

KESTRUNE_TEST_MAIN(TestZipIo)
#include "test_zip_io.moc"
