// Export and import of data archives through the main window: the options
// window, the vault cases, round trips, interop with zip/unzip/Python and
// hostile archives.
#include "archive/export_dialog.h"
#include "archive_fixture.h"
#include "keychain/keychain.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"
#include "workspace/workspace_fixture.h"

#include <QApplication>
#include <QCheckBox>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

namespace {

// The two documents differ in every field, so each vault's content can be identified by its JSON.
// kDocA holds Cyrillic text, so the comparisons also cover non-ASCII characters.
const Json kDocA = Json::parse(R"({"credentials": [{"ip": "10.0.0.0/8", "protocol": "SSH", "user": "админ", "password": "пароль"}]})");
const Json kDocB = Json::parse(R"({"credentials": [{"ip": "192.168.1.5", "protocol": "RDP", "user": "bob", "password": "x"}]})");

// Converts a document to compact JSON text so documents can be compared as strings, and a failing
// QCOMPARE prints readable values.
QString js(const Json& j) { return QString::fromStdString(j.dump()); }

// Gives a profile folder a vault that holds `doc` under `password`, using the same Keychain class
// the program uses.
void make_vault(const QString& profile_dir, const QString& password, const Json& doc)
{
    Keychain k(profile_dir);
    k.create_vault(password);
    k.save_data(doc);
}

// The document a vault holds under `password`, or "locked".
QString vault_content(const QString& profile_dir, const QString& password)
{
    Keychain k(profile_dir);
    // A wrong password yields "locked" instead of a document, so one QCOMPARE can check either the
    // content or that a password no longer opens the vault.
    return k.unlock(password) ? js(k.load_data()) : QStringLiteral("locked");
}

// Answers the next ExportDialog with these options.
void answer_export_dialog(const QString& mode, bool passwords, bool change)
{
    // The answer is posted with a zero-delay timer because export_data opens the dialog modally
    // and waits inside its own event loop. The timer fires inside that loop, finds the dialog as
    // the active modal widget, sets it and accepts it.
    QTimer::singleShot(0, [=] {
        auto* dialog = qobject_cast<ExportDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        // Any mode other than "current" or "all_profiles" selects the full export.
        if (mode == QLatin1String("current"))
            dialog->rb_current->setChecked(true);
        else if (mode == QLatin1String("all_profiles"))
            dialog->rb_all_profiles->setChecked(true);
        else
            dialog->rb_full->setChecked(true);
        dialog->cb_export_passwords->setChecked(passwords);
        // The change box keeps its checked state even when the passwords box is off and disables
        // it (see options_window).
        dialog->cb_change_password->setChecked(change);
        dialog->accept();
    });
}

// Lists the names stored in a ZIP using Python's zipfile. testzip first checks every member, so
// the listing also shows that an independent implementation can read the archive.
QStringList archive_names(const QString& zip)
{
    const RunResult r = run_python(QStringLiteral("import sys, zipfile\n"
                                                  "z = zipfile.ZipFile(sys.argv[1])\n"
                                                  "assert z.testzip() is None\n"
                                                  "print('\\n'.join(sorted(z.namelist())))\n"),
                                   {zip});
    // On failure the result is a one-element list that carries Python's output, so a comparison
    // against the expected names fails and shows why.
    if (r.code != 0)
        return {QStringLiteral("python failed: ") + QString::fromUtf8(r.out)};
    // SkipEmptyParts drops the trailing newline added by print, and an empty archive gives an
    // empty list.
    return QString::fromUtf8(r.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace

// Each test runs against a fresh Workspace and a private TMPDIR. cleanup then requires that TMPDIR
// be empty, so every export and import is also checked for leftover staging files.
class TestDataArchive : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void options_window_data();
    void options_window();
    void export_without_passwords_carries_no_vault();
    void export_leaves_out_temporary_folders();
    void export_rekeys_vaults_under_archive_password();
    void export_stops_on_cancel_or_mismatch_data();
    void export_stops_on_cancel_or_mismatch();
    void full_round_trip_restores_files_and_times();
    void import_replaces_profiles_whole_and_merges_data();
    void archive_made_by_zip_command_imports();
    void hostile_archive_writes_only_into_staging();
    void absurd_archive_changes_nothing();
    void import_over_open_profile_leaves_no_profile_current();
    void failed_replacement_keeps_old_profile();

private:
    // Created in init and destroyed first in cleanup, before the leftover check runs.
    std::unique_ptr<Workspace> ws;
    std::unique_ptr<QTemporaryDir> tmp;  // TMPDIR of the program: staging lands here
    // Holds TMPDIR as it was before init. A null value means the variable was unset, and cleanup
    // unsets it again.
    QByteArray saved_tmpdir;

    QString base() const { return ws->base.path(); }
    QString export_archive(const QString& mode, bool passwords, bool change, const QList<QVariant>& answers,
                           ScriptedPrompts& prompts);
    void import_archive(const QString& zip, ScriptedPrompts& prompts);
    void make_sample_data();
};

void TestDataArchive::init()
{
    ws = std::make_unique<Workspace>();
    tmp = std::make_unique<QTemporaryDir>();
    saved_tmpdir = qgetenv("TMPDIR");
    // TMPDIR points at the tmp subfolder, not at tmp itself. Output archives such as out.zip are
    // written beside that subfolder, so they do not count as leftover staging.
    qputenv("TMPDIR", QFile::encodeName(tmp->filePath(QStringLiteral("tmp"))));
    // The folder must exist before the program creates staging folders below it.
    QDir().mkpath(tmp->filePath(QStringLiteral("tmp")));
}

void TestDataArchive::cleanup()
{
    ws.reset();
    // Every operation removes its staging folder, after success and failure.
    QCOMPARE(everything_below(tmp->filePath(QStringLiteral("tmp"))), QStringList());
    // Restores the environment exactly, so later tests see TMPDIR as it was.
    if (saved_tmpdir.isNull())
        qunsetenv("TMPDIR");
    else
        qputenv("TMPDIR", saved_tmpdir);
    // Removing the temporary dir last also deletes out.zip and any unpacked copies the tests made.
    tmp.reset();
}

// Runs one export. The options dialog is answered by timer, and `answers` feed the prompts in
// order. "SAVE" marks where the save-file prompt falls in that order and is replaced by the output
// path; when "SAVE" is absent, the path is appended as the last answer. Example:
// {"arch","arch","SAVE"} becomes {"arch","arch",<tmp>/out.zip}.
QString TestDataArchive::export_archive(const QString& mode, bool passwords, bool change,
                                        const QList<QVariant>& answers, ScriptedPrompts& prompts)
{
    const QString zip = tmp->filePath(QStringLiteral("out.zip"));
    answer_export_dialog(mode, passwords, change);
    prompts.answers = answers;
    if (!answers.contains(QVariant(QStringLiteral("SAVE"))))
        prompts.answers << zip;
    for (QVariant& a : prompts.answers)
        if (a == QVariant(QStringLiteral("SAVE")))
            a = zip;
    // By the time export_data returns, the archive, if any, has been written and the final prompt
    // has been recorded, so callers can check both at once.
    ws->window->export_data();
    return zip;
}

// Appends two answers: the file chosen in the open prompt, then Yes to the confirmation question.
void TestDataArchive::import_archive(const QString& zip, ScriptedPrompts& prompts)
{
    prompts.answers << zip << int(QMessageBox::Yes);
    ws->window->import_data();
}

// Builds two profiles and one shared data file, each with its own fixed modification time, so
// round trips can check both content and time per file.
void TestDataArchive::make_sample_data()
{
    ws->write_profile(QStringLiteral("Офис"), new_profile_data());
    put_file(ws->profile_dir(QStringLiteral("Офис")) + QStringLiteral("/map.png"), QByteArray(5000, 'm'), 1600000011);
    put_file(ws->profile_dir(QStringLiteral("Офис")) + QStringLiteral("/scripts/run.sh"), "echo 1\n", 1600000013);
    put_file(ws->profile_dir(QStringLiteral("Склад")) + QStringLiteral("/.data"), new_profile_data(), 1600000015);
    QDir().mkpath(ws->profile_dir(QStringLiteral("Склад")) + QStringLiteral("/scripts"));  // empty: not carried
    put_file(base() + QStringLiteral("/data/scripts/global.py"), "print(1)\n", 1600000017);
}

void TestDataArchive::options_window_data()
{
    QTest::addColumn<bool>("has_current");
    QTest::newRow("with current profile") << true;
    QTest::newRow("without current profile") << false;
}

// Runs once per data row, with and without a current profile.
void TestDataArchive::options_window()
{
    QFETCH(bool, has_current);
    ExportDialog dialog(has_current);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Настройки экспорта"));
    QCOMPARE(dialog.size(), QSize(380, 220));
    QCOMPARE(dialog.rb_current->isEnabled(), has_current);
    // The default mode follows the constructor flag: "current" when a profile is open, otherwise
    // "all_profiles".
    QCOMPARE(std::get<0>(dialog.get_options()), has_current ? QStringLiteral("current") : QStringLiteral("all_profiles"));
    // The defaults are: export passwords on, change password off.
    QCOMPARE(dialog.get_options(), std::make_tuple(std::get<0>(dialog.get_options()), true, false));

    dialog.cb_change_password->setChecked(true);
    dialog.cb_export_passwords->setChecked(false);
    // Unticking the passwords box disables the change box.
    QVERIFY(!dialog.cb_change_password->isEnabled());
    QVERIFY(dialog.cb_change_password->isChecked());  // kept, and ignored by the export
    dialog.cb_export_passwords->setChecked(true);
    QVERIFY(dialog.cb_change_password->isEnabled());

    dialog.rb_full->setChecked(true);
    QCOMPARE(std::get<0>(dialog.get_options()), QStringLiteral("full"));
    // Choosing full unticks all_profiles, because the modes behave as one radio group.
    QVERIFY(!dialog.rb_all_profiles->isChecked());
}

void TestDataArchive::export_without_passwords_carries_no_vault()
{
    make_sample_data();
    make_vault(ws->profile_dir(QStringLiteral("Офис")), QStringLiteral("a"), kDocA);
    ScriptedPrompts prompts;
    // The change box ticked but passwords off: nothing is asked.
    const QString zip = export_archive(QStringLiteral("all_profiles"), false, true, {}, prompts);
    // No text prompt was raised at all, so neither an archive password nor an unlock password was
    // asked for.
    QCOMPARE(prompts.count(Prompt::Kind::Text), 0);
    QCOMPARE(prompts.last().title, QStringLiteral("Успех"));
    QCOMPARE(prompts.last().text, QStringLiteral("Данные успешно экспортированы!"));
    // all_profiles mode carries no data/ folder. With passwords off, the .key file of Офис is left
    // out, and the empty Склад/scripts folder is absent.
    QCOMPARE(archive_names(zip),
             QStringList({QStringLiteral("profiles/Офис/.data"), QStringLiteral("profiles/Офис/map.png"),
                          QStringLiteral("profiles/Офис/scripts/run.sh"), QStringLiteral("profiles/Склад/.data")}));
    QVERIFY(QFileInfo::exists(ws->profile_dir(QStringLiteral("Офис")) + QStringLiteral("/.key")));  // live vault kept
}

void TestDataArchive::export_leaves_out_temporary_folders()
{
    // Folders the program keeps among the profiles only for a moment (an
    // earlier version's sync folders, a profile being swapped in) are no profiles.
    make_sample_data();
    // These hidden folders contain .data and .key files just like real profiles, so only their
    // names mark them as temporary.
    put_file(base() + QStringLiteral("/profiles/.sync-push-Ab12Cd/.data"), new_profile_data());
    put_file(base() + QStringLiteral("/profiles/.sync-push-Ab12Cd/.key"), "vault");
    put_file(base() + QStringLiteral("/profiles/.sync-pull-Ef34Gh/.data"), new_profile_data());
    put_file(base() + QStringLiteral("/profiles/.replace-Ij56Kl/new/.data"), new_profile_data());
    ScriptedPrompts prompts;
    const QString zip = export_archive(QStringLiteral("all_profiles"), true, false, {}, prompts);
    QCOMPARE(prompts.last().title, QStringLiteral("Успех"));
    // The result is the same four names as without those folders, even with passwords on.
    QCOMPARE(archive_names(zip),
             QStringList({QStringLiteral("profiles/Офис/.data"), QStringLiteral("profiles/Офис/map.png"),
                          QStringLiteral("profiles/Офис/scripts/run.sh"), QStringLiteral("profiles/Склад/.data")}));
}

void TestDataArchive::export_rekeys_vaults_under_archive_password()
{
    // There are four cases. cur is open and unlocked, asked has a vault whose password is prompted
    // for, plain has no vault, and cancelled has a vault whose prompt gets cancelled.
    for (const char* name : {"cur", "asked", "plain", "cancelled"})
        ws->write_profile(QString::fromLatin1(name), new_profile_data());
    make_vault(ws->profile_dir(QStringLiteral("cur")), QStringLiteral("pc"), kDocA);
    make_vault(ws->profile_dir(QStringLiteral("asked")), QStringLiteral("pa"), kDocB);
    make_vault(ws->profile_dir(QStringLiteral("cancelled")), QStringLiteral("px"), kDocB);
    ws->select(QStringLiteral("cur"));
    // cur's keychain is unlocked here, so the export already holds its password and no unlock
    // prompt is expected for cur.
    ws->window->keychain = std::make_unique<Keychain>(ws->profile_dir(QStringLiteral("cur")));
    QVERIFY(ws->window->keychain->unlock(QStringLiteral("pc")));

    ScriptedPrompts prompts;
    int asked_tries = 0;
    // The scripted answers cover the archive password pair and the save path, and every other
    // prompt falls back here. The first answer for 'asked' is wrong and the second is right, so
    // the export must ask again after a failed unlock.
    prompts.fallback = [&](const Prompt& p) -> QVariant {
        if (p.kind == Prompt::Kind::Warning)
            return int(QMessageBox::Ok);
        if (p.text.contains(QLatin1String("'asked'")))
            return ++asked_tries == 1 ? QStringLiteral("wrong") : QStringLiteral("pa");
        return {};  // 'cancelled' and anything unexpected: Cancel
    };
    const QString zip = export_archive(QStringLiteral("all_profiles"), true, true,
                                       {QStringLiteral("arch"), QStringLiteral("arch"), QStringLiteral("SAVE")}, prompts);

    // Only unlock prompts are collected, and they are sorted so the check does not depend on
    // profile order. The expected result is two prompts for 'asked' (wrong, then right), one for
    // 'cancelled', and none for cur or plain.
    QStringList unlock_labels;
    for (const Prompt& p : prompts.asked)
        if (p.title == QStringLiteral("Разблокировка")) {
            QCOMPARE(p.echo, QLineEdit::Password);
            unlock_labels << p.text;
        }
    unlock_labels.sort();
    QCOMPARE(unlock_labels, QStringList({QStringLiteral("Архив: Введите текущий пароль от профиля 'asked':"),
                                         QStringLiteral("Архив: Введите текущий пароль от профиля 'asked':"),
                                         QStringLiteral("Архив: Введите текущий пароль от профиля 'cancelled':")}));
    // Exactly one warning appears during the whole export, and the export still ends in success.
    QCOMPARE(prompts.count(Prompt::Kind::Warning), 1);
    QCOMPARE(prompts.last().title, QStringLiteral("Успех"));

    const QString out = tmp->filePath(QStringLiteral("unpacked"));
    zip_io::extract_safely(zip, out);
    // For cur and asked, the archived vault opens only with the archive password "arch". The live
    // vault still opens with the old password, so re-keying changed only the archived copies.
    for (const auto& [name, old_password, doc] : {std::tuple{"cur", "pc", kDocA}, std::tuple{"asked", "pa", kDocB}}) {
        const QString staged = out + QStringLiteral("/profiles/") + QString::fromLatin1(name);
        QCOMPARE(vault_content(staged, QStringLiteral("arch")), js(doc));
        QCOMPARE(vault_content(staged, QString::fromLatin1(old_password)), QStringLiteral("locked"));
        QCOMPARE(vault_content(ws->profile_dir(QString::fromLatin1(name)), QString::fromLatin1(old_password)), js(doc));
    }
    // cancelled is carried with its .data but without its vault; plain never had a vault.
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/profiles/cancelled/.key")));
    QVERIFY(!QFileInfo::exists(out + QStringLiteral("/profiles/plain/.key")));
    QVERIFY(QFileInfo::exists(out + QStringLiteral("/profiles/cancelled/.data")));
    // The open keychain is still unlocked after the export.
    QVERIFY(ws->window->keychain->is_unlocked());
}

void TestDataArchive::export_stops_on_cancel_or_mismatch_data()
{
    QTest::addColumn<QList<QVariant>>("answers");
    QTest::addColumn<QString>("warning");
    // Each row stops the export before the save prompt. A cancel (null QVariant) or an empty first
    // entry stops silently; a differing second entry shows the mismatch warning.
    QTest::newRow("first cancelled") << QList<QVariant>{QVariant()} << QString();
    QTest::newRow("first empty") << QList<QVariant>{QString()} << QString();
    QTest::newRow("mismatch") << QList<QVariant>{QStringLiteral("a"), QStringLiteral("b")} << QStringLiteral("Пароли не совпадают!");
    // A cancelled confirmation counts as a mismatch, not as a silent cancel.
    QTest::newRow("second cancelled") << QList<QVariant>{QStringLiteral("a"), QVariant()} << QStringLiteral("Пароли не совпадают!");
}

void TestDataArchive::export_stops_on_cancel_or_mismatch()
{
    QFETCH(QList<QVariant>, answers);
    QFETCH(QString, warning);
    make_sample_data();
    ScriptedPrompts prompts;
    answer_export_dialog(QStringLiteral("full"), true, true);
    prompts.answers = answers;
    ws->window->export_data();
    // No save prompt was raised, so the export stopped at the password step.
    QCOMPARE(prompts.count(Prompt::Kind::SaveFile), 0);
    QCOMPARE(prompts.count(Prompt::Kind::Warning), warning.isEmpty() ? 0 : 1);
    if (!warning.isEmpty())
        QCOMPARE(prompts.last().text, warning);
    QVERIFY(!QFileInfo::exists(tmp->filePath(QStringLiteral("out.zip"))));
}

void TestDataArchive::full_round_trip_restores_files_and_times()
{
    make_sample_data();
    make_vault(ws->profile_dir(QStringLiteral("Офис")), QStringLiteral("a"), kDocA);
    // Snapshots SHA-1 hashes and whole-second times, so the comparison after import proves that
    // times are restored as well as content.
    const QMap<QString, QString> profiles_before = tree_of(base() + QStringLiteral("/profiles"));
    const QMap<QString, QString> data_before = tree_of(base() + QStringLiteral("/data"));
    ScriptedPrompts prompts;
    const QString zip = export_archive(QStringLiteral("full"), true, false, {}, prompts);
    QCOMPARE(prompts.last().title, QStringLiteral("Успех"));

    // unzip -t tests the archive with a second, independent implementation.
    const RunResult test = run_program(QStringLiteral("unzip"), {QStringLiteral("-t"), zip});
    QVERIFY2(test.code == 0, test.out.constData());
    QVERIFY(archive_names(zip).contains(QStringLiteral("data/scripts/global.py")));
    QVERIFY(archive_names(zip).contains(QStringLiteral("profiles/Офис/.key")));

    // Both trees are deleted and an empty profiles folder recreated, so everything present after
    // the import comes from the archive.
    QVERIFY(QDir(base() + QStringLiteral("/profiles")).removeRecursively());
    QVERIFY(QDir(base() + QStringLiteral("/data")).removeRecursively());
    QDir().mkpath(base() + QStringLiteral("/profiles"));
    import_archive(zip, prompts);
    QCOMPARE(prompts.last().text, QStringLiteral("Данные успешно импортированы! Выберите нужный профиль из списка."));
    QCOMPARE(tree_of(base() + QStringLiteral("/profiles")), profiles_before);
    QCOMPARE(tree_of(base() + QStringLiteral("/data")), data_before);
    // The empty scripts folder was never archived, so it is not recreated.
    QVERIFY(!QFileInfo::exists(ws->profile_dir(QStringLiteral("Склад")) + QStringLiteral("/scripts")));
    QCOMPARE(vault_content(ws->profile_dir(QStringLiteral("Офис")), QStringLiteral("a")), js(kDocA));
    // The count is three: index 0, which is no profile (see
    // import_over_open_profile_leaves_no_profile_current), plus the two restored profiles.
    QCOMPARE(ws->window->profile_selector->count(), 3);
}

void TestDataArchive::import_replaces_profiles_whole_and_merges_data()
{
    make_sample_data();
    ScriptedPrompts prompts;
    const QString zip = export_archive(QStringLiteral("full"), true, false, {}, prompts);
    // Changes made after the export: an extra file and an edited file in Офис, an edited shared
    // file, a new shared file, and a profile the archive lacks.
    put_file(ws->profile_dir(QStringLiteral("Офис")) + QStringLiteral("/not_in_archive.txt"), "gone");
    put_file(ws->profile_dir(QStringLiteral("Офис")) + QStringLiteral("/map.png"), "changed");
    put_file(base() + QStringLiteral("/data/scripts/global.py"), "changed");
    put_file(base() + QStringLiteral("/data/scripts/mine.sh"), "kept");
    ws->write_profile(QStringLiteral("Чужой"), new_profile_data());

    import_archive(zip, prompts);
    // A profile in the archive replaces the whole folder: the extra file is gone and map.png is
    // back.
    QVERIFY(!QFileInfo::exists(ws->profile_dir(QStringLiteral("Офис")) + QStringLiteral("/not_in_archive.txt")));
    QCOMPARE(slurp(ws->profile_dir(QStringLiteral("Офис")) + QStringLiteral("/map.png")), QByteArray(5000, 'm'));
    QCOMPARE(slurp(base() + QStringLiteral("/data/scripts/global.py")), QByteArray("print(1)\n"));
    // Shared data is merged: archived files overwrite existing ones, and other files stay.
    QCOMPARE(slurp(base() + QStringLiteral("/data/scripts/mine.sh")), QByteArray("kept"));
    QVERIFY(QFileInfo::exists(ws->data_path(QStringLiteral("Чужой"))));
    // The three entries are Офис, Склад and Чужой. A profile missing from the archive is kept, and
    // no hidden temporary folder remains.
    QCOMPARE(QDir(base() + QStringLiteral("/profiles")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 3);

    // No to the question: nothing happens.
    put_file(ws->profile_dir(QStringLiteral("Офис")) + QStringLiteral("/map.png"), "changed");
    // Answering No to the confirmation must leave the edited file as it is.
    prompts.answers << zip << int(QMessageBox::No);
    ws->window->import_data();
    QCOMPARE(slurp(ws->profile_dir(QStringLiteral("Офис")) + QStringLiteral("/map.png")), QByteArray("changed"));
}

void TestDataArchive::archive_made_by_zip_command_imports()
{
    const QString src = tmp->filePath(QStringLiteral("by_hand"));
    put_file(src + QStringLiteral("/profiles/Ручной/.data"), new_profile_data(), 1600000021);
    put_file(src + QStringLiteral("/profiles/Ручной/scripts/a.sh"), "echo a\n", 1600000023);
    put_file(src + QStringLiteral("/data/pc_green.svg"), "<svg/>", 1600000025);
    put_file(src + QStringLiteral("/README.txt"), "dropped with staging");
    const QString zip = tmp->filePath(QStringLiteral("by_hand.zip"));
    // The archive is packed from inside src, so entry names are relative to that folder.
    const RunResult r = run_program(QStringLiteral("zip"), {QStringLiteral("-qr"), zip, QStringLiteral(".")}, src);
    QVERIFY2(r.code == 0, r.out.constData());

    ScriptedPrompts prompts;
    import_archive(zip, prompts);
    QCOMPARE(prompts.last().title, QStringLiteral("Успех"));
    // The profile's files and modification times match the source tree.
    QCOMPARE(tree_of(ws->profile_dir(QStringLiteral("Ручной"))), tree_of(src + QStringLiteral("/profiles/Ручной")));
    QCOMPARE(slurp(base() + QStringLiteral("/data/pc_green.svg")), QByteArray("<svg/>"));
    // A top-level file outside profiles/ and data/ is not installed.
    QVERIFY(!QFileInfo::exists(base() + QStringLiteral("/README.txt")));
    // The new profile appears in the selector at an index above 0.
    QVERIFY(ws->window->profile_selector->findText(QStringLiteral("Ручной")) > 0);
}

void TestDataArchive::hostile_archive_writes_only_into_staging()
{
    ws->write_profile(QStringLiteral("Офис"), new_profile_data());
    const QString zip = tmp->filePath(QStringLiteral("hostile.zip"));
    // The entries are: parent-dir escapes, an absolute path, a drive-letter path, a link to an
    // absolute target, an escape hidden inside profiles/, and one valid new profile.
    python_zip(zip, QStringLiteral(
        "[('../../escape', b'e', 0o100644), ('/abs/path', b'a', 0o100644), ('C:\\\\x', b'c', 0o100644),"
        " ('profiles/Офис/link', '/etc/passwd', 0o120777), ('profiles/../../../up', b'u', 0o100644),"
        " ('profiles/Новый/.data', b'{\"nodes\": []}', 0o100644)]"));
    // Snapshots the whole temporary dir, including the program's TMPDIR, so any file written
    // outside staging and left behind shows up.
    const QStringList outside_before = everything_below(tmp->path());
    ScriptedPrompts prompts;
    import_archive(zip, prompts);
    QCOMPARE(prompts.last().title, QStringLiteral("Успех"));
    // Nothing new remains in the temporary dir after the import.
    QCOMPARE(everything_below(tmp->path()), outside_before);
    // Офис keeps only its own .data and gains no link, and Новый arrives with its .data.
    QCOMPARE(everything_below(base() + QStringLiteral("/profiles")),
             QStringList({QStringLiteral("Новый"), QStringLiteral("Новый/.data"), QStringLiteral("Офис"),
                          QStringLiteral("Офис/.data")}));
    // "profiles/../../../up" became "profiles/up": a file, not a profile folder.
    QVERIFY(!QFileInfo::exists(base() + QStringLiteral("/up")));
    // This checks that the absolute-path entry was not written to its literal location.
    QVERIFY(!QFileInfo::exists(QStringLiteral("/abs/path")));
}

void TestDataArchive::absurd_archive_changes_nothing()
{
    make_sample_data();
    ws->select(QStringLiteral("Офис"));
    const QMap<QString, QString> before = tree_of(base());
    const QString zip = tmp->filePath(QStringLiteral("bomb.zip"));
    // The second member is 30 << 20 = 31457280 zero bytes, which deflates to a small entry. The
    // checks below expect the import to fail on this archive.
    python_zip(zip, QStringLiteral("[('profiles/Офис/.data', b'{}', 0o100644), ('profiles/Офис/bomb', b'\\0' * (30 << 20), 0o100644)]"));
    ScriptedPrompts prompts;
    import_archive(zip, prompts);
    QCOMPARE(prompts.last().kind, Prompt::Kind::Error);
    QCOMPARE(prompts.last().title, QStringLiteral("Ошибка импорта"));
    QVERIFY2(prompts.last().text.startsWith(QStringLiteral("Не удалось импортировать данные:\n")), qPrintable(prompts.last().text));
    // A failed import changes nothing: the whole base tree is identical, and Офис stays current.
    QCOMPARE(tree_of(base()), before);
    QCOMPARE(ws->window->current_profile_dir, ws->profile_dir(QStringLiteral("Офис")));

    // The same path is overwritten with bytes that are not a ZIP, giving a second failure case
    // with the same expected outcome.
    put_file(zip, "not a zip at all");
    import_archive(zip, prompts);
    QCOMPARE(prompts.last().title, QStringLiteral("Ошибка импорта"));
    QCOMPARE(tree_of(base()), before);
}

void TestDataArchive::import_over_open_profile_leaves_no_profile_current()
{
    make_sample_data();
    make_vault(ws->profile_dir(QStringLiteral("Офис")), QStringLiteral("a"), kDocA);
    ws->select(QStringLiteral("Офис"));
    ScriptedPrompts prompts;
    const QString zip = export_archive(QStringLiteral("current"), true, false, {}, prompts);
    // The four names are Офис's .data, map.png, scripts/run.sh and .key.
    QCOMPARE(archive_names(zip).size(), 4);
    ws->window->keychain = std::make_unique<Keychain>(ws->profile_dir(QStringLiteral("Офис")));
    QVERIFY(ws->window->keychain->unlock(QStringLiteral("a")));
    // Adds an unsaved node to the open profile; it must not reach disk after the import.
    ws->add(QStringLiteral("unsaved"));
    // Holds the file as it was archived. After the import, an autosave and an explicit save must
    // leave it byte-for-byte equal.
    const QByteArray archived = slurp(ws->data_path(QStringLiteral("Офис")));

    import_archive(zip, prompts);
    QCOMPARE(prompts.last().title, QStringLiteral("Успех"));
    // Nothing is current and the keychain is gone, so the saves below have no profile to write the
    // stale node into.
    QVERIFY(ws->window->current_profile_dir.isEmpty());
    QVERIFY(!ws->window->keychain);
    QCOMPARE(ws->window->profile_selector->currentIndex(), 0);
    ws->window->autosave();
    ws->window->save_profile(true);
    QCOMPARE(slurp(ws->data_path(QStringLiteral("Офис"))), archived);
    ws->select(QStringLiteral("Офис"));
    // After the profile is reopened, it shows only what the archive held.
    QVERIFY(!ws->node_named(QStringLiteral("unsaved")));
}

void TestDataArchive::failed_replacement_keeps_old_profile()
{
    make_sample_data();
    ScriptedPrompts prompts;
    const QString zip = export_archive(QStringLiteral("all_profiles"), true, false, {}, prompts);
    put_file(ws->profile_dir(QStringLiteral("Офис")) + QStringLiteral("/only_old.txt"), "old");
    const QMap<QString, QString> before = tree_of(ws->profile_dir(QStringLiteral("Офис")));
    ws->select(QStringLiteral("Офис"));
    // A profile folder that cannot be moved, not even by root.
    if (run_program(QStringLiteral("chattr"), {QStringLiteral("+i"), ws->profile_dir(QStringLiteral("Офис"))}).code != 0)
        QSKIP("chattr +i is not available here");
    import_archive(zip, prompts);
    // The immutable flag is cleared right after the import, before any check can return early, so
    // cleanup can still remove the folder.
    run_program(QStringLiteral("chattr"), {QStringLiteral("-i"), ws->profile_dir(QStringLiteral("Офис"))});
    QCOMPARE(prompts.last().title, QStringLiteral("Ошибка импорта"));
    // Офис keeps its old files, including one the archive lacks.
    QCOMPARE(tree_of(ws->profile_dir(QStringLiteral("Офис"))), before);
    // There are still exactly two profiles, and no temporary folder is left beside them.
    QCOMPARE(QDir(base() + QStringLiteral("/profiles")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2);
    // Another profile may already have been replaced: nothing is current.
    QVERIFY(ws->window->current_profile_dir.isEmpty());
}

KESTRUNE_TEST_MAIN(TestDataArchive)
#include "test_data_archive.moc"
