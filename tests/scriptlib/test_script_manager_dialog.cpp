// The script library dialog driven through its widgets, with scripted
// prompts and real files in a private base folder.
#include "map/storage_paths.h"
#include "scriptlib/script_files.h"
#include "scriptlib/script_manager_dialog.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <QTextEdit>
#include <QTreeWidget>

namespace {
using Kind = Prompt::Kind;

// An unreadable or missing file gives the "<missing>" marker, so a comparison shows absence
// distinctly from empty content.
QByteArray bytes_of(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Opens the file write-only, which truncates it, then writes the bytes. A failed open records a
// test failure.
void put(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

// Collects the visible labels of a root item's children, in tree order.
QStringList child_names(const QTreeWidgetItem* root)
{
    QStringList names;
    for (int i = 0; i < root->childCount(); ++i)
        names << root->child(i)->text(0);
    return names;
}

// Searches only the children of the top-level items, by the full path stored under Qt::UserRole.
// It returns null when no script item has that path.
QTreeWidgetItem* item_for(QTreeWidget* tree, const QString& path)
{
    for (int r = 0; r < tree->topLevelItemCount(); ++r)
        for (int i = 0; i < tree->topLevelItem(r)->childCount(); ++i)
            if (tree->topLevelItem(r)->child(i)->data(0, Qt::UserRole).toString() == path)
                return tree->topLevelItem(r)->child(i);
    return nullptr;
}

// Appends at the end of the document through a cursor, as typing would, so the document becomes
// modified.
void type_into(QTextEdit* editor, const QString& text)
{
    QTextCursor cursor(editor->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
}

// The host platform's line-ending bytes, computed once and used for every expected file content
// below.
const QByteArray eol = script_line_ending(running_script_platform());
}  // namespace

class TestScriptManagerDialog : public QObject {
    Q_OBJECT

    QString global_dir;
    // The profile folder deliberately has a Cyrillic name, so every path below it carries
    // non-ASCII text.
    QString profile_dir;
    // The profile's scripts subfolder. init() does not create it, so the dialog must make it
    // itself.
    QString local_dir;

private Q_SLOTS:
    // This runs once. All storage is redirected under the test home before any path is read, and
    // the folders are derived from that base.
    void initTestCase()
    {
        set_storage_base(QDir(test_home()).filePath(QStringLiteral("base")));
        global_dir = storage_paths().global_scripts_dir;
        profile_dir = QDir(storage_paths().profiles_dir).filePath(QStringLiteral("Офис"));
        local_dir = QDir(profile_dir).filePath(QStringLiteral("scripts"));
    }

    // This runs before every test. The whole base is wiped and only the global scripts folder and
    // the profile folder are recreated, so files from one test never reach the next.
    void init()
    {
        QDir(storage_paths().base_dir).removeRecursively();
        QVERIFY(QDir().mkpath(global_dir));
        QVERIFY(QDir().mkpath(profile_dir));
    }

    // With an empty profile, exactly one warning is shown and nothing else is asked.
    void no_profile_warns()
    {
        ScriptedPrompts prompts;
        manage_scripts(nullptr, QString());
        QCOMPARE(prompts.asked.size(), 1);
        QCOMPARE(prompts.last().kind, Kind::Warning);
        QCOMPARE(prompts.last().title, QStringLiteral("Ошибка"));
        QCOMPARE(prompts.last().text, QStringLiteral("Сначала выберите профиль! Локальные скрипты привязываются к нему."));
    }

    // The global folder holds files of mixed case and extension plus a folder named like a script.
    // Only b.sh, B.sh and a.py must be listed, in code-point order.
    void tree_lists_both_roots()
    {
        for (const char* name : {"b.sh", "B.sh", "x.SH", "y.txt", "a.py"})
            put(QDir(global_dir).filePath(QLatin1String(name)), "x");
        QVERIFY(QDir(global_dir).mkdir(QStringLiteral("folder.bat")));
        ScriptManagerDialog dialog(profile_dir);
        // Building the dialog must create the profile's missing scripts folder.
        QVERIFY(QFileInfo(local_dir).isDir());
        // These files appear after construction, so only reload_tree() can bring them into the
        // tree.
        put(QDir(local_dir).filePath(QStringLiteral("z.bat")), "x");
        put(QDir(local_dir).filePath(QStringLiteral("Z.ps1")), "x");
        dialog.reload_tree();

        QCOMPARE(dialog.windowTitle(), QStringLiteral("Редактор скриптов"));
        QCOMPARE(dialog.tree->topLevelItemCount(), 2);
        QTreeWidgetItem* global = dialog.tree->topLevelItem(0);
        QTreeWidgetItem* local = dialog.tree->topLevelItem(1);
        QCOMPARE(global->text(0), QStringLiteral("Глобальные скрипты (Все профили)"));
        QCOMPARE(local->text(0), QStringLiteral("Локальные скрипты (Этот профиль)"));
        QVERIFY(global->isExpanded() && local->isExpanded());
        QCOMPARE(child_names(global), (QStringList{QStringLiteral("B.sh"), QStringLiteral("a.py"), QStringLiteral("b.sh")}));
        QCOMPARE(child_names(local), (QStringList{QStringLiteral("Z.ps1"), QStringLiteral("z.bat")}));
        // Script items store their full path under Qt::UserRole, while the root items store
        // nothing there.
        QCOMPARE(local->child(1)->data(0, Qt::UserRole).toString(), QDir(local_dir).filePath(QStringLiteral("z.bat")));
        QVERIFY(!global->data(0, Qt::UserRole).isValid());

        // A top-level item leaves nothing open, and "Удалить" then does nothing.
        ScriptedPrompts prompts;
        // A script is opened first, so that selecting a root item afterwards has something to
        // close.
        dialog.tree->setCurrentItem(global->child(0));
        QVERIFY(dialog.editor->isEnabled());
        dialog.tree->setCurrentItem(local);
        QVERIFY(!dialog.editor->isEnabled());
        QVERIFY(!dialog.btn_save->isEnabled());
        QVERIFY(dialog.editor->toPlainText().isEmpty());
        // With no script open, delete asks no question and does nothing.
        dialog.btn_delete->click();
        QVERIFY(prompts.asked.isEmpty());
    }

    // The prompt answers are QVariants so that an invalid value can stand for a cancelled prompt.
    // An empty file column means no file may appear in either folder. template_index is the
    // matching position in script_types().
    void creating_data()
    {
        QTest::addColumn<QVariant>("type");
        QTest::addColumn<QVariant>("name");
        QTest::addColumn<bool>("global");
        QTest::addColumn<QString>("file");  // empty: nothing created
        QTest::addColumn<int>("template_index");
        QTest::newRow("bash, punctuation dropped")
            << QVariant(QStringLiteral("Bash (.sh)")) << QVariant(QStringLiteral("my script!")) << true
            << QStringLiteral("my script.sh") << 0;
        QTest::newRow("powershell local")
            << QVariant(QStringLiteral("PowerShell (.ps1)")) << QVariant(QStringLiteral(" Сеть-1 ")) << false
            << QStringLiteral("Сеть-1.ps1") << 1;
        QTest::newRow("batch") << QVariant(QStringLiteral("Batch (.bat)")) << QVariant(QStringLiteral("b_2"))
                               << false << QStringLiteral("b_2.bat") << 2;
        QTest::newRow("python") << QVariant(QStringLiteral("Python (.py)")) << QVariant(QStringLiteral("py"))
                                << true << QStringLiteral("py.py") << 3;
        QTest::newRow("punctuation only") << QVariant(QStringLiteral("Bash (.sh)")) << QVariant(QStringLiteral("?!/."))
                                          << true << QString() << 0;
        QTest::newRow("blanks only") << QVariant(QStringLiteral("Bash (.sh)")) << QVariant(QStringLiteral("   "))
                                     << true << QString() << 0;
        QTest::newRow("name cancelled") << QVariant(QStringLiteral("Bash (.sh)")) << QVariant() << true << QString()
                                        << 0;
        QTest::newRow("type cancelled") << QVariant() << QVariant() << true << QString() << 0;
    }
    // The scripted answers are consumed in order: first the type, then the name.
    void creating()
    {
        QFETCH(QVariant, type);
        QFETCH(QVariant, name);
        QFETCH(bool, global);
        QFETCH(QString, file);
        QFETCH(int, template_index);
        ScriptManagerDialog dialog(profile_dir);
        ScriptedPrompts prompts;
        prompts.answers << type << name;
        (global ? dialog.btn_add_global : dialog.btn_add_local)->click();

        // The type prompt always comes first, with all four labels and Bash preselected.
        QCOMPARE(prompts.asked.first().kind, Kind::Item);
        QCOMPARE(prompts.asked.first().title, QStringLiteral("Тип скрипта"));
        QCOMPARE(prompts.asked.first().text, QStringLiteral("Выберите язык скрипта:"));
        QCOMPARE(prompts.asked.first().items.size(), 4);
        QCOMPARE(prompts.asked.first().initial, QStringLiteral("Bash (.sh)"));
        // Cancelling the type skips the name prompt. A name that cleans to nothing is dropped
        // without any warning.
        QCOMPARE(prompts.asked.size(), type.isValid() ? 2 : 1);  // never a message

        // Both folders are listed, so a file landing in the wrong one also fails the test.
        const QStringList made = QDir(global_dir).entryList(QDir::Files) + QDir(local_dir).entryList(QDir::Files);
        if (file.isEmpty()) {
            QVERIFY(made.isEmpty());
            return;
        }
        QCOMPARE(prompts.asked.at(1).title, QStringLiteral("Новый скрипт"));
        QCOMPARE(prompts.asked.at(1).text, QStringLiteral("Введите название скрипта (без расширения):"));
        QCOMPARE(made, QStringList{file});
        const QString path = QDir(global ? global_dir : local_dir).filePath(file);
        // The new file holds the chosen template encoded for the running platform.
        QCOMPARE(bytes_of(path), encode_script_text(script_types().at(template_index).content, running_script_platform()));
        QVERIFY(item_for(dialog.tree, path));
        // The new script shows up in the tree but is neither selected nor opened.
        QVERIFY(dialog.tree->selectedItems().isEmpty());
        QVERIFY(!dialog.editor->isEnabled());
    }

    // create_script(false) targets the local folder. Every LF in the template becomes the host
    // line ending, and nothing is added after the last line.
    void bash_template_bytes()
    {
        ScriptManagerDialog dialog(profile_dir);
        ScriptedPrompts prompts;
        prompts.answers << QStringLiteral("Bash (.sh)") << QStringLiteral("t");
        dialog.create_script(false);
        QCOMPARE(bytes_of(QDir(local_dir).filePath(QStringLiteral("t.sh"))),
                 QByteArray("#!/bin/bash\n# Твой Bash код здесь\n\n# echo \"MSSH_STATUS: SUCCESS\"\n"
                            "# echo \"MSSH_MSG: Краткий отчет\"")
                     .replace("\n", eol));
    }

    // A clash with an existing file must warn and leave that file's bytes untouched.
    void existing_name_is_kept()
    {
        const QString path = QDir(global_dir).filePath(QStringLiteral("dup.py"));
        put(path, "keep me");
        ScriptManagerDialog dialog(profile_dir);
        ScriptedPrompts prompts;
        prompts.answers << QStringLiteral("Python (.py)") << QStringLiteral("dup");
        dialog.create_script(true);
        QCOMPARE(prompts.last().kind, Kind::Warning);
        QCOMPARE(prompts.last().title, QStringLiteral("Ошибка"));
        QCOMPARE(prompts.last().text, QStringLiteral("Скрипт с таким именем уже существует!"));
        QCOMPARE(bytes_of(path), QByteArray("keep me"));
    }

    // The null text in the "not utf-8" row marks the case where reading must fail.
    void reading_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("lf") << QByteArray("a\nb\nc") << QStringLiteral("a\nb\nc");
        QTest::newRow("crlf") << QByteArray("a\r\nb\r\nc") << QStringLiteral("a\nb\nc");
        QTest::newRow("cr") << QByteArray("a\rb\rc") << QStringLiteral("a\nb\nc");
        QTest::newRow("not utf-8") << QByteArray("echo \xff\xfe") << QString();
    }
    // good.sh is opened first, so a failed read must also close it rather than leave the previous
    // script open.
    void reading()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        const QString good = QDir(global_dir).filePath(QStringLiteral("good.sh"));
        const QString path = QDir(global_dir).filePath(QStringLiteral("s.sh"));
        put(good, "ok");
        put(path, bytes);
        ScriptManagerDialog dialog(profile_dir);
        ScriptedPrompts prompts;
        dialog.tree->setCurrentItem(item_for(dialog.tree, good));
        dialog.tree->setCurrentItem(item_for(dialog.tree, path));
        if (text.isNull()) {
            QCOMPARE(prompts.asked.size(), 1);
            QCOMPARE(prompts.last().kind, Kind::Error);
            QCOMPARE(prompts.last().title, QStringLiteral("Ошибка чтения"));
            QVERIFY(prompts.last().text.startsWith(QStringLiteral("Не удалось прочитать файл:\n")));
            QVERIFY(!dialog.editor->isEnabled());
            QVERIFY(!dialog.btn_save->isEnabled());
            QVERIFY(dialog.editor->toPlainText().isEmpty());
            QVERIFY(dialog.current_script_path.isEmpty());
            // With nothing open, saving writes nothing and leaves the bad file's bytes as they
            // were.
            dialog.save_script();
            QCOMPARE(bytes_of(path), bytes);
            return;
        }
        QVERIFY(prompts.asked.isEmpty());
        QCOMPARE(dialog.editor->toPlainText(), text);
        QVERIFY(dialog.editor->isEnabled() && dialog.btn_save->isEnabled());
        dialog.save_script();
        QCOMPARE(prompts.last().kind, Kind::Information);
        QCOMPARE(prompts.last().title, QStringLiteral("Успех"));
        QCOMPARE(prompts.last().text, QStringLiteral("Скрипт сохранен!"));
        // Saving rewrites the file with the host line ending, whatever ending it had when read.
        // For example, "a\rb\rc" is saved as a, eol, b, eol, c.
        QCOMPARE(bytes_of(path), QByteArray("a") + eol + "b" + eol + "c");
    }

    void saving_keeps_text_exactly()
    {
        // Non-breaking spaces, blank lines and the final line break survive a save.
        const QString path = QDir(local_dir).filePath(QStringLiteral("n.sh"));
        ScriptManagerDialog dialog(profile_dir);
        // The file is written after the dialog is built, so reload_tree() is needed before it can
        // be selected.
        put(path, "a\xc2\xa0" "b\n\n");
        dialog.reload_tree();
        ScriptedPrompts prompts;
        dialog.tree->setCurrentItem(item_for(dialog.tree, path));
        type_into(dialog.editor, QStringLiteral("c"));
        dialog.btn_save->click();
        // The non-breaking space keeps its two UTF-8 bytes. Both line breaks remain, and c follows
        // them directly.
        QCOMPARE(bytes_of(path), QByteArray("a\xc2\xa0" "b") + eol + eol + "c");
    }

    void failed_save_reports_and_keeps_edits()
    {
        const QString path = QDir(global_dir).filePath(QStringLiteral("gone.sh"));
        put(path, "old");
        ScriptManagerDialog dialog(profile_dir);
        ScriptedPrompts prompts;
        dialog.tree->setCurrentItem(item_for(dialog.tree, path));
        type_into(dialog.editor, QStringLiteral(" new"));
        // Removing the whole global folder makes the write fail, because the target folder is
        // gone.
        QVERIFY(QDir(global_dir).removeRecursively());
        dialog.save_script();
        QCOMPARE(prompts.last().kind, Kind::Error);
        QCOMPARE(prompts.last().title, QStringLiteral("Ошибка сохранения"));
        QVERIFY(prompts.last().text.startsWith(QStringLiteral("Не удалось сохранить скрипт:\n")));
        // The typed edits stay in the editor after the failure, and no file is recreated.
        QCOMPARE(dialog.editor->toPlainText(), QStringLiteral("old new"));
        QVERIFY(!QFileInfo::exists(path));

        // Asked to save while leaving, a failed save keeps the user where they were.
        prompts.answers << int(QMessageBox::Yes);
        // The dialog must be visible for isVisible() to show whether reject() closed it.
        dialog.show();
        dialog.reject();
        QVERIFY(dialog.isVisible());
        QCOMPARE(prompts.last().kind, Kind::Error);
        QCOMPARE(dialog.editor->toPlainText(), QStringLiteral("old new"));
    }

    // Answering No keeps the file. Only Yes removes the file, its tree item and the open editor
    // state.
    void deleting()
    {
        const QString path = QDir(local_dir).filePath(QStringLiteral("d.sh"));
        ScriptManagerDialog dialog(profile_dir);
        put(path, "x");
        dialog.reload_tree();
        ScriptedPrompts prompts;
        dialog.tree->setCurrentItem(item_for(dialog.tree, path));
        prompts.answers << int(QMessageBox::No);
        dialog.btn_delete->click();
        QCOMPARE(prompts.last().kind, Kind::Question);
        QCOMPARE(prompts.last().title, QStringLiteral("Подтверждение"));
        QCOMPARE(prompts.last().text, QStringLiteral("Удалить выбранный скрипт?"));
        QCOMPARE(prompts.last().buttons, QMessageBox::Yes | QMessageBox::No);
        QVERIFY(QFileInfo::exists(path));
        prompts.answers << int(QMessageBox::Yes);
        dialog.btn_delete->click();
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!item_for(dialog.tree, path));
        QVERIFY(!dialog.editor->isEnabled());
        QVERIFY(dialog.current_script_path.isEmpty());
    }

    // This builds twelve rows: each of the four ways to leave an edited script, with each of the
    // three answers.
    void unsaved_edits_data()
    {
        QTest::addColumn<QString>("way");
        QTest::addColumn<int>("answer");
        for (const char* way : {"select", "create", "delete", "close"}) {
            QTest::addRow("%s, yes", way) << QString::fromLatin1(way) << int(QMessageBox::Yes);
            QTest::addRow("%s, no", way) << QString::fromLatin1(way) << int(QMessageBox::No);
            QTest::addRow("%s, cancel", way) << QString::fromLatin1(way) << int(QMessageBox::Cancel);
        }
    }
    // Script a is opened and edited, then left in one of four ways. The save question must come up
    // before the action takes effect.
    void unsaved_edits()
    {
        QFETCH(QString, way);
        QFETCH(int, answer);
        const QString a = QDir(global_dir).filePath(QStringLiteral("a.sh"));
        const QString b = QDir(global_dir).filePath(QStringLiteral("b.sh"));
        put(a, "one");
        put(b, "two");
        ScriptManagerDialog dialog(profile_dir);
        dialog.show();
        ScriptedPrompts prompts;
        dialog.tree->setCurrentItem(item_for(dialog.tree, a));
        type_into(dialog.editor, QStringLiteral(" edited"));

        if (way == QLatin1String("select")) {
            prompts.answers << answer;
            dialog.tree->setCurrentItem(item_for(dialog.tree, b));
        } else if (way == QLatin1String("create")) {
            prompts.answers << QStringLiteral("Bash (.sh)") << QStringLiteral("new") << answer;
            dialog.btn_add_local->click();
        } else if (way == QLatin1String("delete")) {
            // Declining the deletion afterwards shows what the first answer did to the file.
            prompts.answers << answer << int(QMessageBox::No);
            dialog.btn_delete->click();
        } else {
            prompts.answers << answer;
            dialog.reject();
        }

        // When creating, the type and name prompts come first, so the save question is the third
        // prompt.
        const int question_at = way == QLatin1String("create") ? 2 : 0;
        QVERIFY(prompts.asked.size() > question_at);
        const Prompt& asked = prompts.asked.at(question_at);
        QCOMPARE(asked.kind, Kind::Question);
        QCOMPARE(asked.text, QStringLiteral("Сохранить изменения в скрипте?"));
        QCOMPARE(asked.buttons, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        // Only Yes writes the edits. No and Cancel both leave a's bytes as they were.
        QCOMPARE(bytes_of(a), answer == QMessageBox::Yes ? QByteArray("one edited") : QByteArray("one"));
        // All answers are used except in the delete-and-cancel case. There, cancelling stops
        // before the delete confirmation, so its queued No is never consumed.
        QVERIFY(prompts.answers.isEmpty() == (answer != QMessageBox::Cancel || way != QLatin1String("delete")));

        // Cancel keeps the user on a with the edits still in place and the document still
        // modified.
        const bool stayed = answer == QMessageBox::Cancel;
        if (way == QLatin1String("select")) {
            QCOMPARE(dialog.current_script_path, stayed ? a : b);
            QCOMPARE(dialog.tree->selectedItems().value(0), item_for(dialog.tree, stayed ? a : b));
        } else if (way == QLatin1String("create")) {
            QCOMPARE(QFileInfo::exists(QDir(local_dir).filePath(QStringLiteral("new.sh"))), !stayed);
            // After a new script is created, nothing is left open.
            QCOMPARE(dialog.current_script_path, stayed ? a : QString());
        } else if (way == QLatin1String("delete")) {
            QCOMPARE(prompts.asked.size(), stayed ? 1 : 2);
            // The deletion is either cancelled or declined, so a stays the open script in every
            // delete row.
            QCOMPARE(dialog.current_script_path, a);
        } else {
            QCOMPARE(dialog.isVisible(), stayed);
        }
        if (stayed) {
            QCOMPARE(dialog.editor->toPlainText(), QStringLiteral("one edited"));
            QVERIFY(dialog.editor->document()->isModified());
        }
    }

    // Moving between scripts without edits and then closing must ask nothing and close the dialog.
    void unchanged_script_is_left_without_question()
    {
        put(QDir(global_dir).filePath(QStringLiteral("a.sh")), "one");
        put(QDir(global_dir).filePath(QStringLiteral("b.sh")), "two");
        ScriptManagerDialog dialog(profile_dir);
        dialog.show();
        ScriptedPrompts prompts;
        dialog.tree->setCurrentItem(item_for(dialog.tree, QDir(global_dir).filePath(QStringLiteral("a.sh"))));
        dialog.tree->setCurrentItem(item_for(dialog.tree, QDir(global_dir).filePath(QStringLiteral("b.sh"))));
        QCOMPARE(dialog.editor->toPlainText(), QStringLiteral("two"));
        dialog.reject();
        QVERIFY(!dialog.isVisible());
        QVERIFY(prompts.asked.isEmpty());
    }
};

KESTRUNE_TEST_MAIN(TestScriptManagerDialog)
#include "test_script_manager_dialog.moc"
