/*
 * Drives the map window through temporary workspaces to check how profiles are created, listed,
 * loaded, saved and switched. Each case builds a fresh Workspace and, where dialogs are expected,
 * a ScriptedPrompts that answers them from a queue and records every title, text and button set.
 * Profile files are planted raw with write_profile and loaded through select or the selector.
 * Bytes read back from disk show the formatting, the backups, and that failed loads or saves leave
 * files as they were. The last case plants sync and staging leftovers and checks that startup
 * cleanup and scans never list them.
 */
#include "archive/zip_io.h"
#include "common/file_util.h"
#include "map/profile_store.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"
#include "sync/profile_transfer.h"
#include "workspace_fixture.h"

#include <QCloseEvent>
#include <QGraphicsScene>
#include <QListWidget>
#include <QScopeGuard>

// Each slot is one Qt Test case; a slot ending in _data supplies the rows that the slot of the
// same name without the suffix runs once per row.
class TestProfileStore : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void first_start_makes_folders_and_placeholder();
    void create_profile_cleans_the_name_data();
    void create_profile_cleans_the_name();
    void create_profile_refuses_existing_name();
    void save_writes_pretty_utf8_and_backup();
    void pretty_and_line_forms_round_trip();
    void bad_data_leaves_no_profile_and_file_untouched_data();
    void bad_data_leaves_no_profile_and_file_untouched();
    void map_picture_is_copied_once_and_not_carried_over();
    void close_check_data();
    void close_check();
    void failed_save_at_close_keeps_window_open();
    void last_profile_restored_only_when_listed();
    void switching_profile_asks_about_unsaved_changes_data();
    void switching_profile_asks_about_unsaved_changes();
    void temporary_folders_are_never_profiles();
};

void TestProfileStore::first_start_makes_folders_and_placeholder()
{
    // A fresh workspace starts the window on an empty base, so the folders, selector and scene
    // checked here come from first start alone.
    Workspace ws;
    QVERIFY(QFileInfo(ws.base.filePath(QStringLiteral("profiles"))).isDir());
    QVERIFY(QFileInfo(ws.base.filePath(QStringLiteral("data/scripts"))).isDir());
    // Only the placeholder entry is listed, since no profile folder exists yet.
    QCOMPARE(ws.window->profile_selector->count(), 1);
    QCOMPARE(ws.window->profile_selector->currentText(), QStringLiteral("--- Выберите профиль ---"));
    // Looks for the hint text that the empty scene shows where a map would be.
    bool placeholder = false;
    for (QGraphicsItem* item : ws.window->scene->items())
        if (auto* text = dynamic_cast<QGraphicsTextItem*>(item))
            placeholder = text->toPlainText() == QStringLiteral("Создай или выбери профиль");
    QVERIFY(placeholder);
    QCOMPARE(ws.window->windowTitle(), QStringLiteral("Kestrune - Редактор карт"));
}

void TestProfileStore::create_profile_cleans_the_name_data()
{
    // Each row pairs what is typed into the name prompt with the folder name the test expects; an
    // empty expected name means nothing may be created.
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("created");
    // Leading and trailing blanks, the slash and the asterisk are dropped, so "  my/prof*  "
    // becomes "myprof".
    QTest::newRow("blanks and punctuation") << QStringLiteral("  my/prof*  ") << QStringLiteral("myprof");
    QTest::newRow("cyrillic, blank, digit") << QStringLiteral("Офис 2") << QStringLiteral("Офис 2");
    QTest::newRow("dash and underscore") << QStringLiteral("a-b_c") << QStringLiteral("a-b_c");
    // Removing every character leaves an empty name, which must behave like an empty answer.
    QTest::newRow("asterisks only") << QStringLiteral("***") << QString();
    QTest::newRow("empty answer") << QString() << QString();
}

void TestProfileStore::create_profile_cleans_the_name()
{
    QFETCH(QString, typed);
    QFETCH(QString, created);
    Workspace ws;
    ScriptedPrompts prompts;
    // The one queued answer feeds the name prompt that create_profile shows.
    prompts.answers << typed;
    ws.window->create_profile();
    QCOMPARE(prompts.asked.size(), 1);  // no message after the prompt
    QCOMPARE(prompts.asked[0].title, QStringLiteral("Новый профиль"));
    QCOMPARE(prompts.asked[0].text, QStringLiteral("Введите название профиля:"));
    // Lists the profile folders actually created on disk, without the dot entries.
    const QStringList made = QDir(ws.base.filePath(QStringLiteral("profiles"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (created.isEmpty()) {
        QVERIFY(made.isEmpty());
        QVERIFY(ws.window->current_profile_dir.isEmpty());
        return;
    }
    // Exactly one folder, with the cleaned name, must exist.
    QCOMPARE(made, QStringList{created});
    // A new profile is written in the single-line form with default values: no nodes, no map,
    // white background, pings running and editing unlocked.
    QCOMPARE(Workspace::read(ws.data_path(created)),
             QByteArray("{\"nodes\": [], \"map_file\": null, \"bg_color\": \"#ffffff\", \"pings_paused\": false, \"edit_locked\": false}"));
    // Creating a profile also selects and loads it, as the selector, current folder and title
    // show.
    QCOMPARE(ws.window->profile_selector->currentText(), created);
    QCOMPARE(ws.window->current_profile_dir, ws.profile_dir(created));
    QCOMPARE(ws.window->windowTitle(), QStringLiteral("Kestrune - Профиль: ") + created);
    // A fresh profile has nothing unsaved.
    QVERIFY(ws.window->close());
    QCOMPARE(prompts.asked.size(), 1);
}

void TestProfileStore::create_profile_refuses_existing_name()
{
    Workspace ws;
    // The existing profile's file holds "{}" so the test can tell whether it was overwritten.
    ws.write_profile(QStringLiteral("lab"), "{}");
    ScriptedPrompts prompts;
    prompts.answers << QStringLiteral("lab");
    ws.window->create_profile();
    // Two prompts: the name question and then the warning about the duplicate.
    QCOMPARE(prompts.asked.size(), 2);
    QCOMPARE(prompts.last().kind, Prompt::Kind::Warning);
    QCOMPARE(prompts.last().title, QStringLiteral("Ошибка"));
    QCOMPARE(prompts.last().text, QStringLiteral("Профиль с таким именем уже существует!"));
    // The existing file keeps its bytes, so the refused name wrote nothing.
    QCOMPARE(Workspace::read(ws.data_path(QStringLiteral("lab"))), QByteArray("{}"));
}

void TestProfileStore::save_writes_pretty_utf8_and_backup()
{
    Workspace ws;
    // The node name is stored as JSON escapes and the colour in upper case, so the saved form must
    // differ from this input in both.
    const QByteArray original = "{\"nodes\": [{\"name\": \"\\u0421\\u0435\\u0440\\u0432\\u0435\\u0440\", \"ip\": \"10.0.0.1\", \"group\": \"Ядро\", \"model\": \"Server\", \"track\": true, \"interval\": 5, \"retries\": 2, \"x\": 100.0, \"y\": -20.25}], \"map_file\": null, \"bg_color\": \"#ABCDEF\", \"pings_paused\": true, \"edit_locked\": true}";
    ws.write_profile(QStringLiteral("net"), original);
    // Loading applies pings_paused and edit_locked to the two check boxes and to each node.
    ws.select(QStringLiteral("net"));
    QVERIFY(ws.window->cb_pause->isChecked());
    QVERIFY(ws.window->cb_lock->isChecked());
    ComputerNode* node = ws.node_named(QStringLiteral("Сервер"));
    QVERIFY(node);
    // A paused profile leaves the node black, and a locked one makes it immovable.
    QCOMPARE(node->status, QStringLiteral("black"));  // paused
    QVERIFY(!(node->flags() & QGraphicsItem::ItemIsMovable));

    ScriptedPrompts prompts;
    // With false, the save reports success in a message box, which the recorded prompt shows.
    ws.window->save_profile(false);
    QCOMPARE(prompts.last().title, QStringLiteral("Успех"));
    QCOMPARE(prompts.last().text, QStringLiteral("Профиль сохранен (создан .bak)!"));
    // The backup holds the file's bytes as they were before this save, not the new form.
    QCOMPARE(Workspace::read(ws.data_path(QStringLiteral("net")) + QStringLiteral(".bak")), original);
    // The saved form uses four-space indents, raw UTF-8 text, a lower-case colour, keys in this
    // order and no final newline; x keeps its ".0".
    const QByteArray expected = QStringLiteral(
        "{\n"
        "    \"nodes\": [\n"
        "        {\n"
        "            \"name\": \"Сервер\",\n"
        "            \"ip\": \"10.0.0.1\",\n"
        "            \"group\": \"Ядро\",\n"
        "            \"model\": \"Server\",\n"
        "            \"track\": true,\n"
        "            \"interval\": 5,\n"
        "            \"retries\": 2,\n"
        "            \"x\": 100.0,\n"
        "            \"y\": -20.25\n"
        "        }\n"
        "    ],\n"
        "    \"map_file\": null,\n"
        "    \"bg_color\": \"#abcdef\",\n"
        "    \"pings_paused\": true,\n"
        "    \"edit_locked\": true\n"
        "}").toUtf8();
    QCOMPARE(Workspace::read(ws.data_path(QStringLiteral("net"))), expected);

    // Autosave saves again, replacing the backup with the pretty form.
    ws.window->autosave();
    QCOMPARE(Workspace::read(ws.data_path(QStringLiteral("net")) + QStringLiteral(".bak")), expected);
}

void TestProfileStore::pretty_and_line_forms_round_trip()
{
    // Builds a document in memory to test the writer and parser without a window.
    ProfileDocument doc;
    doc.nodes.push_back({QStringLiteral("Узел 😀"), QStringLiteral("host"), QString(), QStringLiteral("PC"), true, 10, 3,
                         0.1 + 0.2, 1e-07});
    doc.nodes.push_back({QStringLiteral("b"), QStringLiteral("ip"), QStringLiteral("g"), QStringLiteral("Hub"), false, 1, 1,
                         1.5e16, -0.0});
    doc.map_file = QStringLiteral("план.png");
    const QByteArray pretty = saved_profile_data(doc);
    QVERIFY(pretty.contains("\"Узел 😀\""));
    // 0.1 + 0.2 gives 0.30000000000000004, printed with every digit needed to read back the same
    // double.
    QVERIFY(pretty.contains("\"x\": 0.30000000000000004"));
    // Small and large magnitudes switch to exponent form, with a sign and at least two exponent
    // digits.
    QVERIFY(pretty.contains("\"y\": 1e-07"));
    QVERIFY(pretty.contains("\"x\": 1.5e+16"));
    QVERIFY(!pretty.endsWith('\n'));
    // Parsing the pretty text and saving again must give the same bytes, so nothing is lost or
    // reordered.
    const ProfileDocument back = parse_profile_document(pretty);
    QCOMPARE(saved_profile_data(back), pretty);

    const std::string line = dump_ascii_line(profile_document_json(doc));
    QVERIFY(line.find("\"\\u0423\\u0437\\u0435\\u043b \\ud83d\\ude00\"") != std::string::npos);
    QVERIFY(line.find("\"map_file\": \"\\u043f\\u043b\\u0430\\u043d.png\"") != std::string::npos);
    // The escaped single-line text parses to the same document as the pretty form.
    QCOMPARE(saved_profile_data(parse_profile_document(QByteArray::fromStdString(line))), pretty);

    // CR LF line ends are read too.
    QByteArray crlf = pretty;
    crlf.replace("\n", "\r\n");
    QCOMPARE(saved_profile_data(parse_profile_document(crlf)), pretty);
}

void TestProfileStore::bad_data_leaves_no_profile_and_file_untouched_data()
{
    // Each row holds the bad profile's file contents and a phrase the error message must contain.
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not JSON") << QByteArray("{\"nodes\": [") << QStringLiteral("not valid JSON");
    // Record numbers in the messages count from 1.
    QTest::newRow("no name") << QByteArray("{\"nodes\": [{\"ip\": \"a\", \"model\": \"PC\", \"x\": 1, \"y\": 2}]}")
                             << QStringLiteral("node record 1: key \"name\" is missing");
    QTest::newRow("x is text") << QByteArray("{\"nodes\": [{\"name\": \"n\", \"ip\": \"a\", \"model\": \"PC\", \"x\": \"1\", \"y\": 2}]}")
                               << QStringLiteral("\"x\" must be a number");
    QTest::newRow("track is text") << QByteArray("{\"nodes\": [{\"name\": \"n\", \"ip\": \"a\", \"model\": \"PC\", \"track\": \"yes\", \"x\": 1, \"y\": 2}]}")
                                   << QStringLiteral("\"track\" must be true or false");
    // The first record is valid, so the error must name the second.
    QTest::newRow("second record bad") << "{\"nodes\": [" + node_json("ok", "") + ", {\"name\": 5}]}"
                                       << QStringLiteral("node record 2: \"name\" must be a string");
    QTest::newRow("nodes not an array") << QByteArray("{\"nodes\": {}}") << QStringLiteral("\"nodes\" must be an array");
    QTest::newRow("array document") << QByteArray("[]") << QStringLiteral("not a JSON object");
    // An empty row stands for a file that is deleted after the profile was listed.
    QTest::newRow("vanished") << QByteArray() << QStringLiteral("Файл не найден.");
}

void TestProfileStore::bad_data_leaves_no_profile_and_file_untouched()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, reason);
    Workspace ws;
    ProfileDocument good;  // as saved: leaving it unedited asks nothing
    good.nodes.push_back({QStringLiteral("keep"), QStringLiteral("10.0.0.1"), QString(), QStringLiteral("PC")});
    ws.write_profile(QStringLiteral("good"), saved_profile_data(good));
    ws.write_profile(QStringLiteral("bad"), data);
    ws.select(QStringLiteral("good"));
    // Rescanning lists "bad" in the selector before its file may be removed, so choosing it still
    // tries to load it.
    ws.window->scan_profiles();
    if (data.isEmpty())
        QFile::remove(ws.data_path(QStringLiteral("bad")));

    ScriptedPrompts prompts;
    // Choosing the entry triggers the load; no answer is queued, since only the error box is
    // expected.
    ws.window->profile_selector->setCurrentIndex(ws.window->profile_selector->findText(QStringLiteral("bad")));
    QCOMPARE(prompts.count(Prompt::Kind::Error), 1);
    // The message must name the file by its native path and give the reason.
    QVERIFY2(prompts.last().text.contains(QDir::toNativeSeparators(ws.data_path(QStringLiteral("bad")))),
             qPrintable(prompts.last().text));
    QVERIFY2(prompts.last().text.contains(reason), qPrintable(prompts.last().text));
    // After the failed load no profile is current, and the selector is back on the placeholder at
    // index 0.
    QVERIFY(ws.window->current_profile_dir.isEmpty());
    QCOMPARE(ws.window->profile_selector->currentIndex(), 0);
    QVERIFY(ws.node_named(QStringLiteral("keep")));  // the scene was not touched

    // With no current profile, a save, an autosave and a close all leave the disk alone and ask
    // nothing.
    ws.window->save_profile(true);
    ws.window->autosave();
    QVERIFY(ws.window->close());
    QCOMPARE(prompts.asked.size(), 1);  // the close asked nothing
    if (data.isEmpty())
        QVERIFY(!QFile::exists(ws.data_path(QStringLiteral("bad"))));
    else
        QCOMPARE(Workspace::read(ws.data_path(QStringLiteral("bad"))), data);
    // No backup appears either, so nothing wrote to the bad profile.
    QVERIFY(!QFile::exists(ws.data_path(QStringLiteral("bad")) + QStringLiteral(".bak")));
}

void TestProfileStore::map_picture_is_copied_once_and_not_carried_over()
{
    Workspace ws;
    // The picture lives outside the workspace, as a user would pick it.
    QTemporaryDir elsewhere;
    const QString picture = elsewhere.filePath(QStringLiteral("floor.png"));
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    QVERIFY(image.save(picture));
    // Unusual permissions let the later check tell a preserved mode from the default one a plain
    // copy would get.
    QFile::setPermissions(picture, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);

    ws.write_profile(QStringLiteral("a"), new_profile_data());
    ws.write_profile(QStringLiteral("b"), new_profile_data());
    ws.select(QStringLiteral("a"));
    // Points the map at the outside file directly, without a file dialog.
    ws.window->current_map_file = picture;
    // Saving copies the picture into the profile folder and switches current_map_file to the copy.
    ws.window->save_profile(true);
    const QString copy = ws.profile_dir(QStringLiteral("a")) + QStringLiteral("/floor.png");
    QCOMPARE(ws.window->current_map_file, copy);
    QCOMPARE(Workspace::read(copy), Workspace::read(picture));
    // The copy keeps the original's modification time and permissions as well as its bytes.
    QCOMPARE(QFileInfo(copy).lastModified(), QFileInfo(picture).lastModified());
    QCOMPARE(QFileInfo(copy).permissions(), QFileInfo(picture).permissions());
    // The document records only the file name, relative to the profile folder.
    QVERIFY(Workspace::read(ws.data_path(QStringLiteral("a"))).contains("\"map_file\": \"floor.png\""));

    // Loading shows the picture; saving again copies nothing.
    ws.select(QStringLiteral("b"));
    ws.select(QStringLiteral("a"));
    QCOMPARE(ws.window->current_map_file, copy);
    // Scene items show that the picture was loaded from the copy.
    QVERIFY(!ws.window->scene->items().isEmpty());
    // With the outside original gone, another copy could not be made; the save must still leave
    // the profile's copy in place.
    QFile::remove(picture);
    ws.window->save_profile(true);
    QVERIFY(QFile::exists(copy));

    // B has no picture of its own and gets none of A's.
    ws.select(QStringLiteral("b"));
    // Switching to b clears the map path instead of keeping a's picture.
    QVERIFY(ws.window->current_map_file.isEmpty());
    ws.window->save_profile(true);
    QVERIFY(Workspace::read(ws.data_path(QStringLiteral("b"))).contains("\"map_file\": null"));
    QVERIFY(!QFile::exists(ws.profile_dir(QStringLiteral("b")) + QStringLiteral("/floor.png")));
}

void TestProfileStore::close_check_data()
{
    // Each row gives the profile bytes, how far node b is moved before closing, and whether close
    // must ask about unsaved changes.
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<double>("move");
    QTest::addColumn<bool>("asks");
    // The document is in the saved form, so loading it alone counts as no change.
    const QByteArray saved = "{\"nodes\": [" + node_json("b", "\"group\": \"\", ", 10, 20) + ", " +
                             node_json("a", "\"group\": \"g\", ", 30.04, 40) +
                             "], \"map_file\": null, \"bg_color\": \"#ffffff\", \"pings_paused\": false, \"edit_locked\": false}";
    QTest::newRow("unchanged") << saved << 0.0 << false;
    // A move of 0.04 px, from 10 to 10.04, does not count as a change; 0.1 px, from 10 to 10.1,
    // does.
    QTest::newRow("moved 0.04 px") << saved << 0.04 << false;
    QTest::newRow("moved 0.1 px") << saved << 0.1 << true;
    QByteArray extra = saved;
    extra.replace("\"edit_locked\": false}", "\"edit_locked\": false, \"zoom\": 2}");
    // An extra top-level key counts as an unsaved change.
    QTest::newRow("unknown key") << extra << 0.0 << true;
    // A node record without a group key also counts as changed.
    QTest::newRow("node without group")
        << "{\"nodes\": [" + node_json("a", "") + "], \"map_file\": null, \"bg_color\": \"#ffffff\", \"pings_paused\": false, \"edit_locked\": false}"
        << 0.0 << true;
}

void TestProfileStore::close_check()
{
    QFETCH(QByteArray, data);
    QFETCH(double, move);
    QFETCH(bool, asks);
    Workspace ws;
    ws.write_profile(QStringLiteral("p"), data);
    ws.select(QStringLiteral("p"));
    // Node b is missing in the last row, so the move is skipped there.
    ComputerNode* b = ws.node_named(QStringLiteral("b"));
    if (b)
        b->moveBy(move, 0);

    ScriptedPrompts prompts;
    // Cancel is queued for the question, if one comes, so a first close that asks must be refused.
    prompts.answers << int(QMessageBox::Cancel);
    const bool closed = ws.window->close();
    QCOMPARE(closed, !asks);
    QCOMPARE(prompts.asked.size(), asks ? 1 : 0);
    if (asks) {
        QCOMPARE(prompts.last().title, QStringLiteral("Выход"));
        QCOMPARE(prompts.last().text, QStringLiteral("В профиле есть несохраненные изменения. Сохранить перед выходом?"));
        QCOMPARE(prompts.last().default_button, QMessageBox::Yes);
        QVERIFY(ws.window->ping_coordinator->timer->isActive());  // Cancel: everything goes on
        QCOMPARE(Workspace::read(ws.data_path(QStringLiteral("p"))), data);
        // Yes saves, after which the same map closes without a question.
        prompts.answers << int(QMessageBox::Yes);
        QVERIFY(ws.window->close());
        // After Yes, the file holds the newly saved form.
        QVERIFY(Workspace::read(ws.data_path(QStringLiteral("p"))) != data);
    }
    // Once the window has closed, the ping timer is stopped.
    QVERIFY(!ws.window->ping_coordinator->timer->isActive());
}

void TestProfileStore::failed_save_at_close_keeps_window_open()
{
    Workspace ws;
    ws.write_profile(QStringLiteral("p"), new_profile_data());
    ws.select(QStringLiteral("p"));
    // Adding a node creates an unsaved change, so close asks and Yes tries to save.
    ws.add(QStringLiteral("unsaved"));
    // A folder where the backup must go makes the save fail before `.data` is touched.
    QVERIFY(QDir().mkpath(ws.data_path(QStringLiteral("p")) + QStringLiteral(".bak")));
    ScriptedPrompts prompts;
    prompts.answers << int(QMessageBox::Yes);
    // The failed save reports one error, and the close is refused.
    QVERIFY(!ws.window->close());
    QCOMPARE(prompts.count(Prompt::Kind::Error), 1);
    QCOMPARE(Workspace::read(ws.data_path(QStringLiteral("p"))), new_profile_data());
    // The window stays live, with pinging still running.
    QVERIFY(ws.window->ping_coordinator->timer->isActive());
}

void TestProfileStore::last_profile_restored_only_when_listed()
{
    // Builds the base folder by hand, so each window opened below scans the same single profile.
    QTemporaryDir base;
    QDir().mkpath(base.filePath(QStringLiteral("profiles/Офис")));
    QFile f(base.filePath(QStringLiteral("profiles/Офис/.data")));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(new_profile_data());
    f.close();
    // The last profile name is kept in the Global settings scope under last_profile.
    auto global = open_settings_scope(QStringLiteral("Global"));
    // Only an exact match is restored: a different case, a missing folder and the placeholder text
    // all leave the selector on the placeholder.
    for (const QString& stored : {QStringLiteral("Офис"), QStringLiteral("офис"), QStringLiteral("gone"),
                                  QStringLiteral("--- Выберите профиль ---")}) {
        global->setValue(QStringLiteral("last_profile"), stored);
        global->sync();
        // Each window is built after the value is synced, so it reads the new setting at startup.
        NetworkMapApp window(base.path());
        const bool restored = stored == QStringLiteral("Офис");
        QCOMPARE(window.profile_selector->currentText(), restored ? stored : QStringLiteral("--- Выберите профиль ---"));
        QCOMPARE(window.current_profile_dir.isEmpty(), !restored);
    }
}

void TestProfileStore::switching_profile_asks_about_unsaved_changes_data()
{
    // Columns: whether a is edited, the entry chosen, the queued answer, whether saving is made to
    // fail, and whether the edit must reach disk and the switch happen.
    QTest::addColumn<bool>("edited");
    QTest::addColumn<QString>("target");
    QTest::addColumn<QVariant>("answer");
    QTest::addColumn<bool>("save_fails");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<bool>("switched");
    const QString b = QStringLiteral("b"), none = QStringLiteral("--- Выберите профиль ---");
    const QVariant yes = int(QMessageBox::Yes), no = int(QMessageBox::No), cancel = int(QMessageBox::Cancel);
    // An empty QVariant answer means the box was closed without a button; with no edit there is no
    // question to answer.
    QTest::newRow("nothing changed: no question") << false << b << QVariant() << false << false << true;
    QTest::newRow("Yes saves, then switches") << true << b << yes << false << true << true;
    QTest::newRow("No drops the edits") << true << b << no << false << false << true;
    QTest::newRow("Cancel stays") << true << b << cancel << false << false << false;
    QTest::newRow("box closed: stays") << true << b << QVariant() << false << false << false;
    QTest::newRow("Yes, save fails: stays") << true << b << yes << true << false << false;
    QTest::newRow("placeholder, Cancel stays") << true << none << cancel << false << false << false;
    QTest::newRow("placeholder, Yes saves") << true << none << yes << false << true << true;
    // Choosing a again after a rescan reloads it from disk, and No drops the edit.
    QTest::newRow("reload of the same profile, No") << true << QStringLiteral("a") << no << false << false << true;
}

void TestProfileStore::switching_profile_asks_about_unsaved_changes()
{
    QFETCH(bool, edited);
    QFETCH(QString, target);
    QFETCH(QVariant, answer);
    QFETCH(bool, save_fails);
    QFETCH(bool, saved);
    QFETCH(bool, switched);
    const QString none = QStringLiteral("--- Выберите профиль ---");
    Workspace ws;
    ws.write_profile(QStringLiteral("a"), new_profile_data());
    // Profile b holds a node named "in b", which shows whether b was loaded.
    ws.write_profile(QStringLiteral("b"), "{\"nodes\": [" + node_json("in b", "") + "]}");
    ws.select(QStringLiteral("a"));
    if (edited)
        ws.add(QStringLiteral("unsaved"));
    if (save_fails)  // a folder where the backup must go
        QVERIFY(QDir().mkpath(ws.data_path(QStringLiteral("a")) + QStringLiteral(".bak")));
    const QString a_dir = ws.profile_dir(QStringLiteral("a"));

    ScriptedPrompts prompts;
    prompts.answers << answer;
    if (target == QStringLiteral("a"))
        ws.window->scan_profiles();  // the list read anew selects the placeholder, loading nothing
    // Changing the index starts the switch; the question, the save and the load follow from it.
    ws.window->profile_selector->setCurrentIndex(ws.window->profile_selector->findText(target));

    QCOMPARE(prompts.count(Prompt::Kind::Question), edited ? 1 : 0);
    if (edited) {
        const Prompt& asked = prompts.asked.first();
        QCOMPARE(asked.title, QStringLiteral("Смена профиля"));
        QCOMPARE(asked.text, QStringLiteral("В профиле есть несохраненные изменения. Сохранить перед сменой профиля?"));
        QCOMPARE(asked.buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        QCOMPARE(asked.default_button, QMessageBox::Yes);
    }
    QCOMPARE(prompts.count(Prompt::Kind::Error), save_fails ? 1 : 0);
    // The edit reaches a's file only when Yes saved successfully.
    QCOMPARE(Workspace::read(ws.data_path(QStringLiteral("a"))).contains("unsaved"), saved);
    // Choosing the placeholder unloads the profile, so no folder is current.
    if (switched && target == none) {
        QVERIFY(ws.window->current_profile_dir.isEmpty());
    } else if (switched) {
        QCOMPARE(ws.window->profile_selector->currentText(), target);
        QCOMPARE(ws.window->current_profile_dir, ws.profile_dir(target));
        QCOMPARE(ws.node_named(QStringLiteral("unsaved")), nullptr);
        QCOMPARE(ws.node_named(QStringLiteral("in b")) != nullptr, target == QStringLiteral("b"));
    } else {
        // The current profile stays, selected, with the edits on the map.
        QCOMPARE(ws.window->current_profile_dir, a_dir);
        QCOMPARE(ws.window->profile_selector->currentText(), QStringLiteral("a"));
        QVERIFY(ws.node_named(QStringLiteral("unsaved")));
        QCOMPARE(ws.window->windowTitle(), QStringLiteral("Kestrune - Профиль: a"));
    }
}

void TestProfileStore::temporary_folders_are_never_profiles()
{
    // What a crash left: sync folders of earlier versions inside the
    // profiles, and staging folders of an ended process beside them; one of a
    // process still running (init) is that process's own.
    QTemporaryDir base;
    // Writes a minimal profile file at relative/.data under the base, creating folders as needed.
    const auto put = [&](const QString& relative) {
        const QString path = base.filePath(relative + QStringLiteral("/.data"));
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(new_profile_data());
    };
    bool read = false;
    // Process ids stay below pid_max, so a staging folder named with it belongs to no running
    // process.
    const int ended = read_file(QStringLiteral("/proc/sys/kernel/pid_max")).trimmed().toInt(&read);  // never a pid
    QVERIFY(read);
    put(QStringLiteral("profiles/real"));
    // Names starting with .sync- inside the profiles folder are leftovers that must be removed.
    put(QStringLiteral("profiles/.sync-push-Ab12Cd"));
    put(QStringLiteral("profiles/.sync-pull-Ef34Gh"));
    // Staging names start with a process id; this one's process is not running.
    put(QStringLiteral(".staging/%1-sync-push-Ij56Kl").arg(ended));
    // This one carries the test's own pid, and the listing checked below expects it removed as
    // well.
    put(QStringLiteral(".staging/%1-sync-pull-Mn78Op").arg(QCoreApplication::applicationPid()));
    put(QStringLiteral(".staging/1-sync-push-Qr90St"));

    NetworkMapApp window(base.path());
    // Ping workers are deleted instead of run, so no ping work starts during the test.
    window.ping_coordinator->submit = [](PingWorker* worker) { delete worker; };
    // Startup leaves only the real profile and the staging folder of pid 1.
    QCOMPARE(QDir(base.filePath(QStringLiteral("profiles"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("real")});
    QCOMPARE(QDir(base.filePath(QStringLiteral(".staging"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("1-sync-push-Qr90St")});
    const QStringList only_real{QStringLiteral("--- Выберите профиль ---"), QStringLiteral("real")};
    // Rescans and returns the selector entries in order.
    const auto listed = [&] {
        window.scan_profiles();
        QStringList out;
        for (int i = 0; i < window.profile_selector->count(); ++i)
            out << window.profile_selector->itemText(i);
        return out;
    };
    QCOMPARE(listed(), only_real);

    // While a push runs, its snapshot is outside the profiles.
    const QString profile = base.filePath(QStringLiteral("profiles/real"));
    {
        // The snapshot is a temporary folder under .staging, alive until this block ends.
        const std::unique_ptr<QTemporaryDir> snapshot = profile_transfer::snapshot_profile(profile);
        QVERIFY2(snapshot->path().startsWith(base.filePath(QStringLiteral(".staging/"))), qPrintable(snapshot->path()));
        QVERIFY(QFileInfo::exists(snapshot->filePath(QStringLiteral(".data"))));
        QCOMPARE(listed(), only_real);
    }
    // So is a download being unpacked, up to the moment it takes the profile's place.
    QTemporaryDir tmp;
    const QString zip = tmp.filePath(QStringLiteral("real.zip"));
    profile_transfer::pack_profile(profile, zip);
    QStringList moved_from;
    QList<QStringList> listed_meanwhile;
    // Each rename made while replacing the profile is recorded, with a scan taken just before it
    // is carried out.
    zip_io::set_rename_function_for_tests([&](const QString& from, const QString& to) {
        moved_from << from;
        listed_meanwhile << listed();
        return QDir().rename(from, to);
    });
    // The scope guard restores the default rename even when a later check returns early.
    const auto restore = qScopeGuard([] { zip_io::set_rename_function_for_tests({}); });
    profile_transfer::replace_profile(zip, profile);
    QVERIFY(!moved_from.isEmpty());
    for (const QStringList& meanwhile : std::as_const(listed_meanwhile))  // "real" is away during the swap itself
        for (const QString& name : meanwhile)
            QVERIFY2(only_real.contains(name), qPrintable(name));
    // The first rename comes from inside .staging, so unpacking happened there and not among the
    // profiles.
    QVERIFY2(moved_from.first().startsWith(base.filePath(QStringLiteral(".staging/"))), qPrintable(moved_from.first()));
    QCOMPARE(listed(), only_real);

    // A leftover that appears later (an older copy of the program) is not listed either.
    put(QStringLiteral("profiles/.sync-push-Uv12Wx"));
    QCOMPARE(listed(), only_real);
}

KESTRUNE_TEST_MAIN(TestProfileStore)
#include "test_profile_store.moc"
