/*
 * Checks the two dialogs of a mass run. MassSshDialog loads its options from the "MassSsh"
 * settings scope when it is built, clamping and defaulting bad values. It lists scripts from the
 * profile's scripts folder and the global scripts folder, and on accept stores the command history
 * and options. get_data reads a chosen script only when it is called. MassProgressDialog lays out
 * node names three to a row, each followed by a coloured status cell. It buffers live output into
 * a console that is flushed after a delay or by _flush_console and keeps only the last 151
 * paragraphs. init resets the storage base, script folders, profile and settings before every
 * test.
 */
#include "app/settings_scopes.h"
#include "map/storage_paths.h"
#include "mass/mass_progress_dialog.h"
#include "mass/mass_ssh_dialog.h"
#include "support/test_main.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextEdit>

#include <algorithm>
#include <stdexcept>

namespace {

// Returns every item text in list order, so the tests compare both the content and the order.
QStringList items_of(const QComboBox* box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out.append(box->itemText(i));
    return out;
}

// Creates missing parent folders and truncates any earlier content. A failed open returns from
// this helper only, after recording the failure.
void touch(const QString& path, const QByteArray& bytes = "echo hi\n")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

}  // namespace

class TestMassDialogs : public QObject {
    Q_OBJECT

    QTemporaryDir base_;
    QString profile_;

    // Each call opens a new settings handle on the "MassSsh" scope.
    std::unique_ptr<QSettings> settings() const { return open_settings_scope(QStringLiteral("MassSsh")); }

private Q_SLOTS:
    void init()
    {
        QVERIFY(base_.isValid());
        // This points storage_paths() into the temporary base, so the global scripts folder lives
        // inside it.
        set_storage_base(base_.path());
        // The base lives as long as the test object, so folders left by the previous test function
        // are removed first.
        QDir(storage_paths().global_scripts_dir).removeRecursively();
        QDir().mkpath(storage_paths().global_scripts_dir);
        profile_ = base_.filePath(QStringLiteral("profiles/p"));
        QDir(profile_).removeRecursively();
        QDir().mkpath(profile_);
        // Clearing the scope makes each data row start from the dialog's defaults.
        settings()->clear();
    }

    // ------------------------------------------------------------ options
    void stored_values_data();
    void stored_values();
    void accept_stores_history_data();
    void accept_stores_history();
    void script_listing_and_fallback();
    void script_payload_and_errors();

    // ------------------------------------------------------------ progress
    void four_names_give_two_rows();
    void status_updates_data();
    void status_updates();
    void console_keeps_last_151_lines();
    void console_takes_joined_lines_data();
    void console_takes_joined_lines();
    void console_cuts_long_lines();
    void console_shows_text_not_markup();
    void closing_only_hides();
};

// Stored value cases, read when the dialog opens.
void TestMassDialogs::stored_values_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QStringList>("history");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<bool>("sudo");
    QTest::addColumn<bool>("skip");
    QTest::addColumn<int>("tab");

    // With no stored history, this single path is the one entry offered.
    const QString klnagchk = QStringLiteral("/opt/kaspersky/klnagent64/bin/klnagchk");
    QTest::newRow("nothing stored") << QVariantMap{} << QStringList{klnagchk} << 10 << 30 << true << true << 0;
    QTest::newRow("history as one string")
        << QVariantMap{{"cmd_history", QStringLiteral("uptime")}} << QStringList{QStringLiteral("uptime")} << 10 << 30
        << true << true << 0;
    // Text that is not a number falls back to 10 threads and a 30 second timeout. A tab index of 7
    // is out of range and gives tab 0.
    QTest::newRow("bad numbers, tab out of range")
        << QVariantMap{{"threads", "many"}, {"timeout", "x"}, {"last_tab", 7}} << QStringList{klnagchk} << 10 << 30
        << true << true << 0;
    // The values are clamped: 5000 threads become 1000 and a timeout of 0 becomes 1.
    QTest::newRow("clamped numbers, script tab")
        << QVariantMap{{"threads", 5000}, {"timeout", 0}, {"last_tab", 1}} << QStringList{klnagchk} << 1000 << 1
        << true << true << 1;
    // sudo is read leniently and case-insensitively, so "TrUe" counts as true, while a stored
    // false turns off skip_offline.
    QTest::newRow("sudo TrUe text") << QVariantMap{{"sudo", "TrUe"}, {"skip_offline", false}} << QStringList{klnagchk}
                                    << 10 << 30 << true << false << 0;
    // The text "1" reads as false for sudo, and the text "false" turns off skip_offline.
    QTest::newRow("sudo text 1") << QVariantMap{{"sudo", "1"}, {"skip_offline", "false"}} << QStringList{klnagchk}
                                 << 10 << 30 << false << false << 0;
}

void TestMassDialogs::stored_values()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QStringList, history);
    QFETCH(int, threads);
    QFETCH(int, timeout);
    QFETCH(bool, sudo);
    QFETCH(bool, skip);
    QFETCH(int, tab);
    {
        auto s = settings();
        // The values are written raw, so text, mixed case and out-of-range numbers reach the
        // dialog exactly as listed in the row.
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            s->setValue(it.key(), it.value());
    }
    MassSshDialog dialog(profile_);
    QCOMPARE(items_of(dialog.cmd_edit), history);
    // The combo's current text is the first history entry, so the newest command is preselected.
    QCOMPARE(dialog.cmd_edit->currentText(), history.first());
    QCOMPARE(dialog.threads_spin->value(), threads);
    QCOMPARE(dialog.timeout_spin->value(), timeout);
    QCOMPARE(dialog.sudo_cb->isChecked(), sudo);
    QCOMPARE(dialog.skip_offline_cb->isChecked(), skip);
    QCOMPARE(dialog.tabs->currentIndex(), tab);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Массовый скрипт (SSH)"));
}

void TestMassDialogs::accept_stores_history_data()
{
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QStringList>("after");

    // Ten entries is the cap. Accepting an eleventh keeps the new entry and the first nine old
    // ones.
    QStringList ten;
    for (int i = 1; i <= 10; ++i)
        ten.append(QStringLiteral("cmd%1").arg(i));
    // An entry typed again moves to the front instead of being added twice.
    QTest::newRow("third moves to front") << QStringList{"a", "b", "c", "d"} << "c" << QStringList{"c", "a", "b", "d"};
    QTest::newRow("eleventh drops the oldest") << ten << "new" << (QStringList{"new"} + ten.mid(0, 9));
    // The history keeps the trimmed text.
    QTest::newRow("stored trimmed") << QStringList{"a"} << "  ls -l \t" << QStringList{"ls -l", "a"};
    // Even an empty command is stored as an entry.
    QTest::newRow("empty text is an entry") << QStringList{"a"} << "" << QStringList{"", "a"};
}

void TestMassDialogs::accept_stores_history()
{
    QFETCH(QStringList, before);
    QFETCH(QString, typed);
    QFETCH(QStringList, after);
    settings()->setValue(QStringLiteral("cmd_history"), before);
    MassSshDialog dialog(profile_);
    dialog.cmd_edit->setEditText(typed);
    dialog.threads_spin->setValue(42);
    dialog.sudo_cb->setChecked(false);
    dialog.accept();
    QCOMPARE(dialog.result(), int(QDialog::Accepted));

    auto s = settings();
    QCOMPARE(s->value(QStringLiteral("cmd_history")).toStringList(), after);
    QCOMPARE(s->value(QStringLiteral("threads")).toInt(), 42);
    // The lenient read defaults to true, so reading false proves the unchecked box was stored.
    QCOMPARE(read_bool_lenient(*s, QStringLiteral("sudo"), true), false);
    QCOMPARE(s->value(QStringLiteral("last_tab")).toInt(), 0);
    QVERIFY(!s->contains(QStringLiteral("last_script_path")));  // no script listed

    // The payload is the text exactly as typed.
    const MassSshOptions o = dialog.get_data();
    QCOMPARE(o.payload, typed);
    QCOMPARE(o.is_script, false);
    QCOMPARE(o.script_name, QString());
    QCOMPARE(o.threads, 42);
    QCOMPARE(o.use_sudo, false);

    // A new dialog offers the newest entry again.
    MassSshDialog again(profile_);
    QCOMPARE(items_of(again.cmd_edit), after);
}

void TestMassDialogs::script_listing_and_fallback()
{
    // Local scripts live under the profile's scripts folder and global ones under the global
    // scripts folder.
    const QString local = profile_ + QStringLiteral("/scripts/");
    const QString global = storage_paths().global_scripts_dir + QLatin1Char('/');
    // Only regular files ending in .sh, .py, .ps1 or .bat are listed, and the extension match is
    // case-sensitive, which drops x.SH. Names sort case-sensitively, so Z.ps1 comes before a.py.
    // Local scripts come before global ones, and a name found in both places is listed twice.
    for (const char* name : {"b.sh", "a.py", "Z.ps1", "run.bat", "notes.txt", "x.SH", "same.sh"})
        touch(local + QLatin1String(name));
    QDir().mkpath(local + QStringLiteral("folder.sh"));  // a folder is no script
    for (const char* name : {"same.sh", "g.py"})
        touch(global + QLatin1String(name));

    {
        MassSshDialog dialog(profile_);
        QCOMPARE(items_of(dialog.script_combo),
                 (QStringList{"[Локальный] Z.ps1", "[Локальный] a.py", "[Локальный] b.sh", "[Локальный] run.bat",
                              "[Локальный] same.sh", "[Глобальный] g.py", "[Глобальный] same.sh"}));
        // Each item's data holds the full path of its file.
        QCOMPARE(dialog.script_combo->itemData(6).toString(), global + QStringLiteral("same.sh"));
        dialog.tabs->setCurrentIndex(1);
        // Index 5 is the global g.py. Accepting stores its full path as last_script_path and
        // remembers the script tab.
        dialog.script_combo->setCurrentIndex(5);
        dialog.accept();
    }
    QCOMPARE(settings()->value(QStringLiteral("last_script_path")).toString(), global + QStringLiteral("g.py"));
    {
        MassSshDialog dialog(profile_);
        // A new dialog restores both the tab and the remembered script.
        QCOMPARE(dialog.tabs->currentIndex(), 1);
        QCOMPARE(dialog.script_combo->currentText(), QStringLiteral("[Глобальный] g.py"));
    }
    // A remembered script that has gone: the first listed one is current.
    QFile::remove(global + QStringLiteral("g.py"));
    MassSshDialog dialog(profile_);
    QCOMPARE(dialog.script_combo->currentIndex(), 0);
}

void TestMassDialogs::script_payload_and_errors()
{
    const QString path = profile_ + QStringLiteral("/scripts/job.sh");
    // A CR LF pair and a lone CR both become LF in the payload.
    touch(path, "echo 1\r\necho 2\recho 3\n");
    MassSshDialog dialog(profile_);
    dialog.tabs->setCurrentIndex(1);
    MassSshOptions o = dialog.get_data();
    // Tab 1 selects script mode, and script_name is just the file name.
    QCOMPARE(o.is_script, true);
    QCOMPARE(o.script_name, QStringLiteral("job.sh"));
    QCOMPARE(o.payload, QStringLiteral("echo 1\necho 2\necho 3\n"));

    // Read only now: a file that is not UTF-8 fails, one that went is empty.
    touch(path, "echo \xff\xfe\n");
    // Invalid UTF-8 throws from get_data, not from the constructor.
    QVERIFY_THROWS_EXCEPTION(std::exception, dialog.get_data());
    QFile::remove(path);
    // A script removed after listing gives an empty payload and an empty name, without throwing.
    o = dialog.get_data();
    QCOMPARE(o.payload, QString());
    QCOMPARE(o.script_name, QString());

    // A global folder that cannot be listed stops the dialog.
    QDir(storage_paths().global_scripts_dir).removeRecursively();
    // The braces build a temporary dialog inside the macro, so the throw comes from the
    // constructor.
    QVERIFY_THROWS_EXCEPTION(std::exception, MassSshDialog{profile_});
}

// ---------------------------------------------------------------- progress

void TestMassDialogs::four_names_give_two_rows()
{
    // The names go three per row as name and status pairs: row 0 holds a, b and c in columns 0, 2
    // and 4, and row 1 holds d in column 0 with columns 2 to 5 left empty.
    MassProgressDialog dialog({"a", "b", "c", "d"});
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Выполнение скрипта (libssh)"));
    QCOMPARE(dialog.table->rowCount(), 2);
    QCOMPARE(dialog.table->columnCount(), 6);
    QCOMPARE(dialog.table->item(0, 4)->text(), QStringLiteral("c"));
    QCOMPARE(dialog.table->item(0, 5)->text(), QStringLiteral("Ожидание"));
    QCOMPARE(dialog.table->item(0, 5)->foreground().color(), QColor(QStringLiteral("#808080")));
    QCOMPARE(dialog.table->item(1, 0)->text(), QStringLiteral("d"));
    for (int column = 2; column < 6; ++column)
        QVERIFY(!dialog.table->item(1, column));
    // pc_cells maps each name to its row and status column, so d maps to (1, 1).
    QCOMPARE(dialog.pc_cells.value(QStringLiteral("d")), std::make_pair(1, 1));
    // The progress maximum is the number of names.
    QCOMPARE(dialog.progress_bar->maximum(), 4);
    QCOMPARE(dialog.progress_bar->value(), 0);
    QCOMPARE(dialog.btn_close->text(), QStringLiteral("Отмена"));

    // Seven names need ceil(7 / 3) = 3 rows.
    MassProgressDialog seven({"1", "2", "3", "4", "5", "6", "7"});
    QCOMPARE(seven.table->rowCount(), 3);
    QCOMPARE(seven.progress_bar->maximum(), 7);
    // update_progress sets the bar to the given count directly.
    seven.update_progress(5);
    QCOMPARE(seven.progress_bar->value(), 5);
}

void TestMassDialogs::status_updates_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("colour");
    // Each known status has its own colour. An unknown status changes only the text and keeps the
    // colour already set, here the connecting blue set first.
    QTest::newRow("connecting") << "Подключение..." << "#3498db";
    QTest::newRow("running") << "Выполнение" << "#9b59b6";
    QTest::newRow("ok") << "Успешно" << "#2ecc71";
    QTest::newRow("failed") << "Неудачно" << "#e74c3c";
    QTest::newRow("cancelled") << "Отменено" << "#7f8c8d";
    QTest::newRow("unknown keeps colour") << "Что-то" << "#3498db";
}

void TestMassDialogs::status_updates()
{
    QFETCH(QString, status);
    QFETCH(QString, colour);
    MassProgressDialog dialog({"a", "b"});
    dialog.update_status(QStringLiteral("b"), QStringLiteral("Подключение..."));
    dialog.update_status(QStringLiteral("b"), status);
    // b is the second name of row 0, so its status sits in column 3.
    QCOMPARE(dialog.table->item(0, 3)->text(), status);
    QCOMPARE(dialog.table->item(0, 3)->foreground().color(), QColor(colour));
    // An unknown name changes nothing.
    dialog.update_status(QStringLiteral("zz"), QStringLiteral("Успешно"));
    // Updating an unknown name leaves a's waiting status in column 1 untouched.
    QCOMPARE(dialog.table->item(0, 1)->text(), QStringLiteral("Ожидание"));
}

void TestMassDialogs::console_keeps_last_151_lines()
{
    MassProgressDialog dialog({"a"});
    const QTextDocument* doc = dialog.live_console->document();
    // In bursts of every size, and the lines are there within the delay.
    int line = 0;
    for (int burst : {1, 3, 100, 1, 200, 40, 7, 160}) {
        for (int i = 0; i < burst; ++i, ++line)
            dialog.append_live_output(QStringLiteral("a"), QStringLiteral("line %1").arg(line + 1));
        // After the 3-line burst, 4 lines are waiting. They must appear through the dialog's own
        // delayed flush, with no _flush_console call.
        if (burst == 3) {
            QTRY_COMPARE_WITH_TIMEOUT(doc->blockCount(), 4, 2 * MassProgressDialog::kConsoleDelayMs + 1000);
            QCOMPARE(doc->firstBlock().text(), QStringLiteral("[a] line 1"));
        }
        dialog._flush_console();
        // For example, after bursts of 1, 3, 100, 1 and 200 the count is 305. The last 151 are
        // kept, so the first shown line is 305 - 151 + 1 = 155.
        const int expected = std::min(line, 151);
        QCOMPARE(doc->blockCount(), expected);
        QCOMPARE(doc->firstBlock().text(), QStringLiteral("[a] line %1").arg(line - expected + 1));
        QCOMPARE(doc->lastBlock().text(), QStringLiteral("[a] line %1").arg(line));
    }
    // The 200 new lines renumber from 1, so the kept ones start at 200 - 151 + 1 = 50.
    for (int i = 1; i <= 200; ++i)
        dialog.append_live_output(QStringLiteral("a"), QStringLiteral("line %1").arg(i));
    dialog._flush_console();
    QCOMPARE(doc->blockCount(), 151);
    QCOMPARE(doc->firstBlock().text(), QStringLiteral("[a] line 50"));
    QCOMPARE(doc->lastBlock().text(), QStringLiteral("[a] line 200"));
}

// Lines joined with line feeds come apart into one paragraph each; of a
// batch longer than the console only the lines it keeps are cut out.
void TestMassDialogs::console_takes_joined_lines_data()
{
    QTest::addColumn<QString>("joined");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("one line") << QStringLiteral("x") << QStringList{"x"};
    // A null string still produces one empty paragraph, and "\na\n" splits into three.
    QTest::newRow("one empty line") << QString() << QStringList{""};
    QTest::newRow("empty lines around") << QStringLiteral("\na\n") << QStringList{"", "a", ""};
    QStringList many;
    for (int i = 1; i <= 400; ++i)
        many.append(QStringLiteral("line %1").arg(i));
    QTest::newRow("more than the console holds") << many.join(QLatin1Char('\n')) << many.mid(400 - 151);
    many.prepend(QString());
    // With a leading empty line there are 401 lines, so the empty line falls among those dropped.
    QTest::newRow("first line empty") << many.join(QLatin1Char('\n')) << many.mid(401 - 151);
}

void TestMassDialogs::console_takes_joined_lines()
{
    QFETCH(QString, joined);
    QFETCH(QStringList, shown);
    MassProgressDialog dialog({"a"});
    dialog.append_live_lines(QStringLiteral("a"), joined);
    dialog._flush_console();
    QStringList blocks;
    for (QTextBlock b = dialog.live_console->document()->firstBlock(); b.isValid(); b = b.next())
        blocks.append(b.text());
    // Every paragraph gets the "[a] " prefix, empty ones included.
    for (QString& line : shown)
        line.prepend(QStringLiteral("[a] "));
    QCOMPARE(blocks, shown);
}

// A line of megabytes shows its beginning: the console stays a glimpse.
void TestMassDialogs::console_cuts_long_lines()
{
    MassProgressDialog dialog({"a"});
    // A line exactly kConsoleLineChars long is kept whole. A line two characters longer is cut to
    // that length and gets " …" appended.
    const QString longest(MassProgressDialog::kConsoleLineChars, QLatin1Char('x'));
    dialog.append_live_lines(QStringLiteral("a"), longest + QLatin1Char('\n') + longest + QStringLiteral("yz"));
    dialog._flush_console();
    const QTextDocument* doc = dialog.live_console->document();
    QCOMPARE(doc->firstBlock().text(), QStringLiteral("[a] ") + longest);
    QCOMPARE(doc->lastBlock().text(), QStringLiteral("[a] ") + longest + QStringLiteral(" …"));
}

void TestMassDialogs::console_shows_text_not_markup()
{
    // Both the name and the line contain tag-like text and entities, and both must appear
    // literally.
    MassProgressDialog dialog({"<b>x</b> & 'y'"});
    dialog.append_live_output(QStringLiteral("<b>x</b> & 'y'"),
                              QStringLiteral("<i>tag</i> &lt; \"q\"   spaced <img src=x>"));
    dialog._flush_console();
    const QTextBlock block = dialog.live_console->document()->firstBlock();
    QCOMPARE(block.text(), QStringLiteral("[<b>x</b> & 'y'] <i>tag</i> &lt; \"q\"   spaced <img src=x>"));
    // The name is coloured, the line in the console's own colour, nothing bold or italic.
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextCharFormat f = it.fragment().charFormat();
        QVERIFY(!f.fontItalic());
        QVERIFY(f.fontWeight() <= QFont::Normal);
        QVERIFY(!f.isImageFormat());
    }
    // The first fragment, the name prefix, carries the name colour.
    QCOMPARE(block.begin().fragment().charFormat().foreground().color(), QColor(QStringLiteral("#66d9ef")));

    // A carriage return or a paragraph separator inside a line does not
    // start a paragraph of its own (the console counts lines by paragraph).
    dialog.append_live_output(QStringLiteral("n"), QStringLiteral("a\rb\u2029c\nd"));
    dialog._flush_console();
    QCOMPARE(dialog.live_console->document()->blockCount(), 2);
    QCOMPARE(dialog.live_console->document()->lastBlock().text(), QStringLiteral("[n] a b c d"));
}

void TestMassDialogs::closing_only_hides()
{
    QWidget parent;
    // The dialog is created on the heap with a parent. The QPointer turns null if it gets deleted.
    auto* dialog = new MassProgressDialog({"a"}, &parent);
    QPointer<MassProgressDialog> alive(dialog);
    dialog->show();
    // Escape hides the dialog as well.
    QTest::keyClick(dialog, Qt::Key_Escape);
    QVERIFY(!dialog->isVisible());
    dialog->show();
    dialog->close();
    // Delivering deferred deletes would apply any deleteLater queued by close. The pointer staying
    // set shows close only hid the dialog.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(alive);
    QVERIFY(!dialog->isVisible());
}

KESTRUNE_TEST_MAIN(TestMassDialogs)
#include "test_mass_dialogs.moc"
