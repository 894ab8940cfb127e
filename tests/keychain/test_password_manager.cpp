// The password manager driven through its real widgets, and the
// main-window flows manage_passwords and unlock_keychain_on_demand with
// scripted prompts.
#include "common/file_util.h"
#include "keychain/credential_rules.h"
#include "keychain/keychain.h"
#include "keychain/password_delegate.h"
#include "keychain/password_manager.h"
#include "keychain/passwords_dialog.h"
#include "keychain/protocol_delegate.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <functional>

namespace {

// Json is compared as its text: QCOMPARE cannot take ordered_json itself.
QString js(const Json& j) { return QString::fromStdString(j.dump()); }

using Kind = Prompt::Kind;

// Acts on the password manager once it runs modally, then closes it unless
// the action did. Bound to a context object, so a manager that never opens
// leaves no timer behind.
class ManagerProbe : public QObject {
public:
    // Optional action run on the manager while it is modal. When it is left empty, the probe only
    // records that the manager opened and then closes it.
    std::function<void(PasswordsDialog*)> act;
    // Set only when the timer callback finds a PasswordsDialog as the active modal widget. arm
    // does not clear it, so tests that reuse a probe reset it by hand before the next call.
    bool opened = false;
    // Stays -1 until the callback has run. After that it holds the dialog's final code: Accepted
    // when act pressed save, Rejected when the probe closed the dialog itself.
    int result = -1;

    // Must be called before the call that runs the manager modally. The zero-delay timer only
    // fires once that call's nested event loop processes events. Each call schedules exactly one
    // shot, so a probe is armed again for every flow it should watch.
    void arm()
    {
        QTimer::singleShot(0, this, [this] {
            // When the flow stopped before opening the manager, or another modal box is active,
            // the cast yields null. The callback then does nothing and opened stays false.
            auto* dialog = qobject_cast<PasswordsDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            opened = true;
            if (act)
                act(dialog);
            // When act already closed the dialog, for example by a save that accepts it, reject is
            // skipped. Calling it would overwrite the Accepted result.
            if (dialog->isVisible())
                dialog->reject();
            // Read after the possible reject, so it holds the code the modal call will return.
            result = dialog->result();
        });
    }
};

// The editor widget the table opened for `index`.
template <typename Editor>
Editor* open_editor(QTableWidget* table, int row, int column)
{
    // The cell is made current first so the view treats it as the focused cell. edit() then opens
    // the column delegate's editor, which the view reports through indexWidget.
    const QModelIndex index = table->model()->index(row, column);
    table->setCurrentIndex(index);
    table->edit(index);
    // Null when no editor opened or when it is of another type, so every caller verifies the
    // pointer.
    return qobject_cast<Editor*>(table->indexWidget(index));
}

// Enter in an editor: the delegate commits and closes it on a queued call.
void press_enter(QWidget* editor)
{
    // The delegate commits and closes on Enter. Processing events runs the queued close, so when
    // this returns the editor is gone and the item holds the committed text.
    QTest::keyClick(editor, Qt::Key_Return);
    QCoreApplication::processEvents();
}

// Types text key by key; QTest::keyClicks takes Latin-1 only.
void type_text(QWidget* widget, const QString& text)
{
    // Each character is sent as its own press and release, with Key_unknown and the character as
    // the event text. This lets Cyrillic or emoji text reach the line edit.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

QString text_at(QTableWidget* table, int row, int column)
{
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text() : QStringLiteral("<none>");
}

// Types through the real editor so the delegate's commit path runs, then checks that the editor
// closed. QVERIFY only returns from this helper, so a failure is logged but the calling test
// continues.
void set_cell(QTableWidget* table, int row, int column, const QString& text)
{
    auto* edit = open_editor<QLineEdit>(table, row, column);
    QVERIFY(edit);
    edit->clear();
    type_text(edit, text);
    press_enter(edit);
    QVERIFY(!table->indexWidget(table->model()->index(row, column)));
}

// Four rules covering lenient loading: a Cyrillic user, a numeric user, a rule without protocol
// and password, and a rule holding only a protocol.
Json sample_document()
{
    return Json::parse(R"({"credentials": [
        {"ip": "10.0.0.0/8", "protocol": "SSH", "user": "админ", "password": "пароль"},
        {"ip": "192.168.1.5", "protocol": "FTP", "user": 42, "password": "x"},
        {"ip": "172.16.0.1", "user": "nop"},
        {"protocol": "RDP"}]})");
}

}  // namespace

// QtTest runs each private slot as a test function, calling init before and cleanup after each
// one. Each test therefore starts from an empty profile folder.
class TestPasswordManager : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void window_layout();
    void loads_rules_leniently();
    void protocol_delegate_edits_through_combo_box();
    void password_column_is_masked_and_echo_password();
    void add_row_gives_ssh_only();
    void delete_row_asks_and_touches_table_only();
    void save_normalises_rows_and_accepts();
    void save_refused_for_vault_of_other_form();
    void change_master_password_flow();
    void change_master_password_failure_shows_error();

    void manage_without_profile_warns();
    void manage_creates_vault_after_warning();
    void manage_create_declined_or_cancelled();
    void manage_unlocks_with_one_attempt();
    void manage_opens_at_once_when_unlocked();
    void manage_damaged_vault_throws_to_caller();
    void full_round_add_save_reopen_change_password();

    void rule_tester_data();
    void rule_tester();
    void rule_tester_takes_unsaved_edits();

    void on_demand_unlock_data();
    void on_demand_unlock();
    void on_demand_without_profile_stops();

private:
    // One temporary folder per test function. Resetting it in cleanup deletes the folder and any
    // vault files written into it.
    std::unique_ptr<QTemporaryDir> dir;
    // Path of that folder, used as the profile for Keychain and for the manage and on-demand
    // unlock flows.
    QString profile;
    std::unique_ptr<Keychain> make_vault(const Json& document, const QString& password = QStringLiteral("pw"));
};

void TestPasswordManager::init()
{
    // The XXXXXX template is replaced with a unique suffix, so each test function gets a new,
    // empty profile under test_home.
    dir = std::make_unique<QTemporaryDir>(test_home() + QStringLiteral("/manager-XXXXXX"));
    QVERIFY(dir->isValid());
    profile = dir->path();
}

void TestPasswordManager::cleanup() { dir.reset(); }

std::unique_ptr<Keychain> TestPasswordManager::make_vault(const Json& document, const QString& password)
{
    // Creates the vault under the current profile and saves the document into it. The keychain is
    // returned still unlocked; tests that drop the return value only need the files on disk.
    auto k = std::make_unique<Keychain>(profile);
    k->create_vault(password);
    k->save_data(document);
    return k;
}

void TestPasswordManager::window_layout()
{
    // The dialog is built without being shown; titles, headers, delegates and layout are all
    // checked on the unshown widget.
    auto k = make_vault(Json::object());
    PasswordsDialog dialog(k.get());
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Менеджер паролей"));
    QCOMPARE(dialog.size(), QSize(500, 300));
    QVERIFY(dialog.isModal());
    // The dialog keeps the very keychain pointer it was given rather than a copy.
    QCOMPARE(dialog.keychain, k.get());
    QCOMPARE(dialog.table->rowCount(), 0);
    QCOMPARE(dialog.table->columnCount(), 4);
    const QStringList headers{QStringLiteral("IP / Подсеть"), QStringLiteral("Протокол"),
                              QStringLiteral("Пользователь"), QStringLiteral("Пароль")};
    for (int c = 0; c < 4; ++c) {
        QCOMPARE(dialog.table->horizontalHeaderItem(c)->text(), headers[c]);
        QCOMPARE(dialog.table->horizontalHeader()->sectionResizeMode(c), QHeaderView::Stretch);
    }
    QVERIFY(qobject_cast<ProtocolDelegate*>(dialog.table->itemDelegateForColumn(1)));
    QVERIFY(qobject_cast<PasswordDelegate*>(dialog.table->itemDelegateForColumn(3)));
    // The address column has no custom delegate, so it edits with the table's default line edit.
    QVERIFY(!dialog.table->itemDelegateForColumn(0));
    QVERIFY(dialog.table->editTriggers() != QAbstractItemView::NoEditTriggers);

    // Table on top, the (hidden) answer of the address check, then the
    // buttons with a stretch after the first two.
    auto* layout = qobject_cast<QVBoxLayout*>(dialog.layout());
    QVERIFY(layout);
    // Three layout items: the table, the address-check label, and the nested button row.
    QCOMPARE(layout->count(), 3);
    QCOMPARE(layout->itemAt(0)->widget(), dialog.table);
    QCOMPARE(layout->itemAt(1)->widget(), dialog.probe_label);
    QVERIFY(dialog.probe_label->isHidden());
    auto* row = qobject_cast<QHBoxLayout*>(layout->itemAt(2)->layout());
    QVERIFY(row);
    // Six items: two buttons, the spacer, then the add, delete and save buttons.
    QCOMPARE(row->count(), 6);
    QCOMPARE(row->itemAt(0)->widget(), dialog.btn_change_password);
    QCOMPARE(row->itemAt(1)->widget(), dialog.btn_check_address);
    QVERIFY(row->itemAt(2)->spacerItem());
    QCOMPARE(row->itemAt(3)->widget(), dialog.btn_add);
    QCOMPARE(row->itemAt(4)->widget(), dialog.btn_delete);
    QCOMPARE(row->itemAt(5)->widget(), dialog.btn_save);
    QCOMPARE(dialog.btn_check_address->text(), QStringLiteral("Проверить адрес…"));
    QCOMPARE(dialog.btn_change_password->text(), QStringLiteral("Сменить мастер-пароль"));
    QCOMPARE(dialog.btn_add->text(), QStringLiteral("Добавить"));
    QCOMPARE(dialog.btn_delete->text(), QStringLiteral("Удалить"));
    QCOMPARE(dialog.btn_save->text(), QStringLiteral("Сохранить"));

    // The four columns share the width equally.
    dialog.show();
    // Column widths are only settled after the window is shown and exposed. One pixel of slack
    // covers a table width that does not divide by four, such as 497 giving 124 and 125.
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    const int w = dialog.table->columnWidth(0);
    for (int c = 1; c < 4; ++c)
        QVERIFY(qAbs(dialog.table->columnWidth(c) - w) <= 1);
}

void TestPasswordManager::loads_rules_leniently()
{
    // The sample document loads without error despite its odd values, giving one row per rule.
    auto k = make_vault(sample_document());
    PasswordsDialog dialog(k.get());
    QCOMPARE(dialog.table->rowCount(), 4);
    QCOMPARE(text_at(dialog.table, 0, 0), QStringLiteral("10.0.0.0/8"));
    QCOMPARE(text_at(dialog.table, 0, 1), QStringLiteral("SSH"));
    QCOMPARE(text_at(dialog.table, 0, 2), QStringLiteral("админ"));
    QCOMPARE(text_at(dialog.table, 0, 3), QStringLiteral("пароль"));
    QCOMPARE(text_at(dialog.table, 1, 1), QStringLiteral("FTP"));
    // The numeric user 42 is shown as the text "42".
    QCOMPARE(text_at(dialog.table, 1, 2), QStringLiteral("42"));
    // Row 2 has no protocol in the document and shows SSH.
    QCOMPARE(text_at(dialog.table, 2, 1), QStringLiteral("SSH"));
    QCOMPARE(text_at(dialog.table, 2, 3), QString());
    // Row 3 has no ip, and its address cell likewise holds an empty item.
    QCOMPARE(text_at(dialog.table, 3, 0), QString());
    for (int c = 0; c < 4; ++c)
        QVERIFY(dialog.table->item(0, c)->flags() & Qt::ItemIsEditable);

    // load_data empties the table first.
    dialog.load_data();
    QCOMPARE(dialog.table->rowCount(), 4);
}

void TestPasswordManager::protocol_delegate_edits_through_combo_box()
{
    auto k = make_vault(sample_document());
    PasswordsDialog dialog(k.get());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // The combo's choices, in this order; later steps pick by index from it.
    QCOMPARE(dialog.protocol_delegate->protocols, (QStringList{QStringLiteral("SSH"), QStringLiteral("RDP"),
                                                               QStringLiteral("VNC"), QStringLiteral("SNMP")}));

    // FTP is not in the list: the editor shows SSH, and closing it writes SSH.
    auto* combo = open_editor<QComboBox>(dialog.table, 1, 1);
    QVERIFY(combo);
    QCOMPARE(combo->count(), 4);
    QCOMPARE(combo->itemText(0), QStringLiteral("SSH"));
    QCOMPARE(combo->itemText(1), QStringLiteral("RDP"));
    QCOMPARE(combo->itemText(2), QStringLiteral("VNC"));
    QCOMPARE(combo->itemText(3), QStringLiteral("SNMP"));
    QCOMPARE(combo->currentText(), QStringLiteral("SSH"));
    // Committing the combo unchanged writes its current text, so FTP becomes SSH.
    press_enter(combo);
    QCOMPARE(text_at(dialog.table, 1, 1), QStringLiteral("SSH"));

    // A known protocol is preselected; a choice is written back.
    dialog.table->item(0, 1)->setText(QStringLiteral("RDP"));
    combo = open_editor<QComboBox>(dialog.table, 0, 1);
    QVERIFY(combo);
    QCOMPARE(combo->currentText(), QStringLiteral("RDP"));
    // Index 2 is VNC in the order checked above.
    combo->setCurrentIndex(2);
    press_enter(combo);
    QCOMPARE(text_at(dialog.table, 0, 1), QStringLiteral("VNC"));
    combo = open_editor<QComboBox>(dialog.table, 0, 1);
    QVERIFY(combo);
    combo->setCurrentIndex(3);
    press_enter(combo);
    QCOMPARE(text_at(dialog.table, 0, 1), QStringLiteral("SNMP"));
    // Reopening preselects the value just written.
    combo = open_editor<QComboBox>(dialog.table, 0, 1);
    QVERIFY(combo);
    QCOMPARE(combo->currentText(), QStringLiteral("SNMP"));
    press_enter(combo);

    // Lower case in the cell is not in the list either.
    dialog.table->item(0, 1)->setText(QStringLiteral("vnc"));
    combo = open_editor<QComboBox>(dialog.table, 0, 1);
    QVERIFY(combo);
    QCOMPARE(combo->currentText(), QStringLiteral("SSH"));
    // Escape closes the editor without committing, so the cell keeps "vnc" even though the combo
    // showed SSH.
    QTest::keyClick(combo, Qt::Key_Escape);
    QCoreApplication::processEvents();
    QCOMPARE(text_at(dialog.table, 0, 1), QStringLiteral("vnc"));
}

void TestPasswordManager::password_column_is_masked_and_echo_password()
{
    auto k = make_vault(sample_document());
    PasswordsDialog dialog(k.get());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    auto* delegate = qobject_cast<QStyledItemDelegate*>(dialog.table->itemDelegateForColumn(3));
    QVERIFY(delegate);
    // One bullet per character: the six Cyrillic letters give six bullets.
    QCOMPARE(delegate->displayText(QStringLiteral("пароль"), QLocale()), QStringLiteral("••••••"));
    // "a", a space and the emoji give three bullets. The emoji counts once although it takes two
    // UTF-16 units.
    QCOMPARE(delegate->displayText(QStringLiteral("a 😀"), QLocale()), QStringLiteral("•••"));
    QCOMPARE(delegate->displayText(QString(), QLocale()), QString());
    // What is painted is the bullets, not the password.
    struct Exposed : PasswordDelegate {
        using PasswordDelegate::initStyleOption;
    } exposed;
    QStyleOptionViewItem option;
    exposed.initStyleOption(&option, dialog.table->model()->index(0, 3));
    QCOMPARE(option.text, QStringLiteral("••••••"));

    // The editor shows the real password behind password echo, while the cell's display uses
    // bullets.
    auto* edit = open_editor<QLineEdit>(dialog.table, 0, 3);
    QVERIFY(edit);
    QCOMPARE(edit->echoMode(), QLineEdit::Password);
    QCOMPARE(edit->text(), QStringLiteral("пароль"));
    edit->clear();
    // Leading and trailing blanks are kept by editing; only saving trims them.
    type_text(edit, QStringLiteral("  новый  "));
    press_enter(edit);
    QCOMPARE(text_at(dialog.table, 0, 3), QStringLiteral("  новый  "));
    // Two spaces, five letters and two spaces give nine bullets.
    QCOMPARE(delegate->displayText(dialog.table->item(0, 3)->text(), QLocale()), QString(9, QChar(0x2022)));
}

void TestPasswordManager::add_row_gives_ssh_only()
{
    auto k = make_vault(Json::object());
    PasswordsDialog dialog(k.get());
    QTest::mouseClick(dialog.btn_add, Qt::LeftButton);
    QCOMPARE(dialog.table->rowCount(), 1);
    // Only the protocol cell of a new row gets an item; the other three have none.
    QVERIFY(!dialog.table->item(0, 0));
    QCOMPARE(text_at(dialog.table, 0, 1), QStringLiteral("SSH"));
    QVERIFY(!dialog.table->item(0, 2));
    QVERIFY(!dialog.table->item(0, 3));
    QTest::mouseClick(dialog.btn_add, Qt::LeftButton);
    QCOMPARE(dialog.table->rowCount(), 2);
    // The vault is not written by adding.
    QCOMPARE(js(k->load_data()), js(Json::object()));
}

void TestPasswordManager::delete_row_asks_and_touches_table_only()
{
    auto k = make_vault(sample_document());
    PasswordsDialog dialog(k.get());
    ScriptedPrompts prompts;

    // With no current cell, delete asks nothing and removes nothing.
    dialog.table->setCurrentCell(-1, -1);
    QTest::mouseClick(dialog.btn_delete, Qt::LeftButton);
    QCOMPARE(prompts.asked.size(), 0);
    QCOMPARE(dialog.table->rowCount(), 4);

    dialog.table->setCurrentCell(1, 0);
    // The scripted No is queued before the click, and the confirmation consumes it.
    prompts.answers << int(QMessageBox::No);
    QTest::mouseClick(dialog.btn_delete, Qt::LeftButton);
    QCOMPARE(prompts.asked.size(), 1);
    QCOMPARE(prompts.last().kind, Kind::Question);
    QCOMPARE(prompts.last().title, QStringLiteral("Подтверждение"));
    QCOMPARE(prompts.last().text, QStringLiteral("Вы уверены, что хотите удалить эту запись?"));
    QCOMPARE(prompts.last().buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(dialog.table->rowCount(), 4);

    prompts.answers << int(QMessageBox::Yes);
    QTest::mouseClick(dialog.btn_delete, Qt::LeftButton);
    QCOMPARE(dialog.table->rowCount(), 3);
    QCOMPARE(text_at(dialog.table, 1, 0), QStringLiteral("172.16.0.1"));
    // Deleting changes only the table; the vault keeps the full sample until a save.
    QCOMPARE(js(k->load_data()), js(sample_document()));
}

void TestPasswordManager::save_normalises_rows_and_accepts()
{
    auto k = make_vault(sample_document());
    PasswordsDialog dialog(k.get());
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Row 0: typed with blanks and a lower-case protocol.
    set_cell(dialog.table, 0, 0, QStringLiteral("  10.0.0.1 "));
    // Set on the item directly, since the combo cannot produce this text. Saving trims it and
    // upper-cases it to RDP.
    dialog.table->item(0, 1)->setText(QStringLiteral(" rdp "));
    set_cell(dialog.table, 0, 2, QStringLiteral(" user "));
    set_cell(dialog.table, 0, 3, QStringLiteral(" pass word "));
    // Row 3 has an empty address and is dropped.
    // A new row with only an address, another never filled.
    QTest::mouseClick(dialog.btn_add, Qt::LeftButton);
    set_cell(dialog.table, 4, 0, QStringLiteral("10.9.9.9"));
    QTest::mouseClick(dialog.btn_add, Qt::LeftButton);
    // A row whose protocol cell was emptied keeps it empty.
    dialog.table->item(2, 1)->setText(QString());
    // An address of only blanks counts as empty, so row 1 is dropped like row 3. Together with the
    // unfilled row 5, three of the six rows remain.
    dialog.table->item(1, 0)->setText(QStringLiteral("   "));

    QTest::mouseClick(dialog.btn_save, Qt::LeftButton);
    // Saving accepts and hides the dialog.
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());

    const Json expected = Json::parse(R"({"credentials": [
        {"ip": "10.0.0.1", "protocol": "RDP", "user": "user", "password": "pass word"},
        {"ip": "172.16.0.1", "protocol": "", "user": "nop", "password": ""},
        {"ip": "10.9.9.9", "protocol": "SSH", "user": "", "password": ""}]})");
    // A separate Keychain reads the files on disk, proving the document was written and not only
    // held in memory.
    Keychain fresh(profile);
    QVERIFY(fresh.unlock(QStringLiteral("pw")));
    const Json stored = fresh.load_data();
    QCOMPARE(js(stored), js(expected));
    // Only the "credentials" key is stored.
    QCOMPARE(stored.size(), std::size_t(1));
    // Keys in the documented order.
    QCOMPARE(QString::fromStdString(dump_ascii_line(stored["credentials"][0])),
             QStringLiteral(R"({"ip": "10.0.0.1", "protocol": "RDP", "user": "user", "password": "pass word"})"));
}

void TestPasswordManager::save_refused_for_vault_of_other_form()
{
    // "credentials" is not a list and there is an extra key, so the dialog has nothing it can load
    // or merge into.
    const Json held = Json::parse(R"({"credentials": "not a list", "note": 1})");
    auto k = make_vault(held);
    PasswordsDialog dialog(k.get());
    // Nothing loads from a non-list credentials value.
    QCOMPARE(dialog.table->rowCount(), 0);
    dialog.btn_add->click();
    // Gives the added row an address so that the save has a row to write.
    dialog.table->setItem(0, 0, new QTableWidgetItem(QStringLiteral("10.0.0.1")));
    ScriptedPrompts prompts;
    dialog.btn_save->click();
    QCOMPARE(prompts.asked.size(), 1);
    QCOMPARE(prompts.asked.first().kind, Prompt::Kind::Critical);
    QVERIFY(prompts.asked.first().text.contains(QStringLiteral("не в ожидаемом формате")));
    // The dialog is not accepted after the refusal.
    QVERIFY(dialog.result() != QDialog::Accepted);
    Keychain fresh(profile);
    QVERIFY(fresh.unlock(QStringLiteral("pw")));
    // The vault still holds the odd document, including "note", unchanged.
    QCOMPARE(js(fresh.load_data()), js(held));
}

void TestPasswordManager::change_master_password_flow()
{
    auto k = make_vault(sample_document(), QStringLiteral("old"));
    PasswordsDialog dialog(k.get());
    // An unsaved edit, to show that changing the password neither saves nor reloads the table.
    dialog.table->item(0, 2)->setText(QStringLiteral("unsaved"));
    // Key file bytes are taken before the failed attempts, to prove those attempts leave the file
    // untouched.
    const QByteArray before = read_file(k->key_file);
    ScriptedPrompts prompts;

    // Cancel, then empty: nothing more is asked.
    QTest::mouseClick(dialog.btn_change_password, Qt::LeftButton);
    QCOMPARE(prompts.asked.size(), 1);
    QCOMPARE(prompts.last().kind, Kind::Text);
    QCOMPARE(prompts.last().title, QStringLiteral("Смена пароля"));
    QCOMPARE(prompts.last().text, QStringLiteral("Введите новый мастер-пароль:"));
    QCOMPARE(prompts.last().echo, QLineEdit::Password);
    // An empty password also ends after the first prompt, making two prompts in total.
    prompts.answers << QString();
    QTest::mouseClick(dialog.btn_change_password, Qt::LeftButton);
    QCOMPARE(prompts.asked.size(), 2);

    // Mismatch, then a cancelled confirmation: the same warning.
    prompts.asked.clear();
    // "new" and "New" differ by case, so the confirmation fails. This records three prompts: the
    // new password, the confirmation and the warning.
    prompts.answers << QStringLiteral("new") << QStringLiteral("New");
    QTest::mouseClick(dialog.btn_change_password, Qt::LeftButton);
    QCOMPARE(prompts.asked.size(), 3);
    QCOMPARE(prompts.asked[1].title, QStringLiteral("Подтверждение"));
    QCOMPARE(prompts.asked[1].text, QStringLiteral("Повторите новый пароль:"));
    QCOMPARE(prompts.asked[1].echo, QLineEdit::Password);
    QCOMPARE(prompts.last().kind, Kind::Warning);
    QCOMPARE(prompts.last().title, QStringLiteral("Отмена"));
    QCOMPARE(prompts.last().text, QStringLiteral("Пароли не совпадают или отмена ввода."));
    // Only the first answer is queued, so the confirmation is cancelled and the same warning
    // follows.
    prompts.answers << QStringLiteral("new");
    QTest::mouseClick(dialog.btn_change_password, Qt::LeftButton);
    QCOMPARE(prompts.last().kind, Kind::Warning);
    QCOMPARE(prompts.last().title, QStringLiteral("Отмена"));
    // Neither failed attempt rewrote the key file.
    QCOMPARE(read_file(k->key_file), before);

    // Matching: the stored document moves under the new password.
    prompts.asked.clear();
    // A Cyrillic password, given twice so the confirmation matches.
    prompts.answers << QStringLiteral("новый") << QStringLiteral("новый");
    QTest::mouseClick(dialog.btn_change_password, Qt::LeftButton);
    QCOMPARE(prompts.asked.size(), 3);
    QCOMPARE(prompts.last().kind, Kind::Information);
    QCOMPARE(prompts.last().title, QStringLiteral("Успех"));
    QCOMPARE(prompts.last().text, QStringLiteral("Мастер-пароль успешно изменен!"));
    // A fresh keychain on the same profile no longer opens with the old password.
    QVERIFY(!Keychain(profile).unlock(QStringLiteral("old")));
    Keychain fresh(profile);
    QVERIFY(fresh.unlock(QStringLiteral("новый")));
    QCOMPARE(js(fresh.load_data()), js(sample_document()));
    // Unsaved edits stay in the table and are saved under the new password.
    QCOMPARE(text_at(dialog.table, 0, 2), QStringLiteral("unsaved"));
    QTest::mouseClick(dialog.btn_save, Qt::LeftButton);
    // The dialog's keychain saved under the new password, so the fresh keychain opens with it and
    // reads the edit.
    QVERIFY(fresh.unlock(QStringLiteral("новый")));
    QCOMPARE(QString::fromStdString(fresh.load_data()["credentials"][0]["user"].get<std::string>()),
             QStringLiteral("unsaved"));
}

void TestPasswordManager::change_master_password_failure_shows_error()
{
    auto k = make_vault(sample_document());
    PasswordsDialog dialog(k.get());
    // The key file is overwritten with junk after the dialog loaded, so the password change fails.
    QFile f(k->key_file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("damaged");
    f.close();
    ScriptedPrompts prompts;
    prompts.answers << QStringLiteral("x") << QStringLiteral("x");
    QTest::mouseClick(dialog.btn_change_password, Qt::LeftButton);
    // Exactly one error box is shown, and no success box.
    QCOMPARE(prompts.count(Kind::Error), 1);
    QCOMPARE(prompts.last().title, QStringLiteral("Ошибка"));
    QCOMPARE(prompts.last().text, QStringLiteral("Не удалось сменить пароль. Возможно файл поврежден."));
    // The failed change did not rewrite the key file.
    QCOMPARE(read_file(k->key_file), QByteArray("damaged"));
}

void TestPasswordManager::manage_without_profile_warns()
{
    std::unique_ptr<Keychain> keychain;
    QWidget window;
    ScriptedPrompts prompts;
    // An empty profile stops the flow with one warning, and the keychain is never created.
    manage_passwords(&window, QString(), keychain);
    QCOMPARE(prompts.asked.size(), 1);
    QCOMPARE(prompts.last().kind, Kind::Warning);
    QCOMPARE(prompts.last().title, QStringLiteral("Ошибка"));
    QCOMPARE(prompts.last().text, QStringLiteral("Сначала выберите профиль!"));
    QVERIFY(!keychain);
}

void TestPasswordManager::manage_creates_vault_after_warning()
{
    std::unique_ptr<Keychain> keychain;
    QWidget window;
    ScriptedPrompts prompts;
    // Yes to create the vault, the master password, then Ok for the success box.
    prompts.answers << int(QMessageBox::Yes) << QStringLiteral("мастер") << int(QMessageBox::Ok);
    ManagerProbe probe;
    // Runs inside the modal manager: a new vault shows no rows, and the manager is parented to the
    // given window.
    probe.act = [&](PasswordsDialog* d) {
        QCOMPARE(d->table->rowCount(), 0);
        QCOMPARE(d->parentWidget(), &window);
    };
    // Armed before the call, because manage_passwords blocks in the manager's modal loop.
    probe.arm();
    manage_passwords(&window, profile, keychain);

    QVERIFY(keychain);
    // The key file lives directly in the profile folder as ".key".
    QCOMPARE(keychain->key_file, profile + QStringLiteral("/.key"));
    QCOMPARE(prompts.asked.size(), 3);
    QCOMPARE(prompts.asked[0].title, QStringLiteral("Создание связки ключей"));
    QCOMPARE(prompts.asked[0].text,
             QStringLiteral("Файл паролей не найден. Хотите создать его?\n\n"
                            "ВНИМАНИЕ: Восстановить пароль будет НЕВОЗМОЖНО при утере!"));
    QCOMPARE(prompts.asked[0].buttons, QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(prompts.asked[0].kind, Prompt::Kind::Warning);
    QCOMPARE(prompts.asked[1].kind, Kind::Text);
    QCOMPARE(prompts.asked[1].title, QStringLiteral("Мастер-пароль"));
    QCOMPARE(prompts.asked[1].text, QStringLiteral("Придумайте мастер-пароль:"));
    QCOMPARE(prompts.asked[1].echo, QLineEdit::Password);
    QCOMPARE(prompts.asked[2].kind, Kind::Information);
    QCOMPARE(prompts.asked[2].title, QStringLiteral("Успех"));
    QCOMPARE(prompts.asked[2].text, QStringLiteral("Связка ключей создана и разблокирована на текущую сессию."));
    QVERIFY(probe.opened);
    // act did not close the manager, so the probe rejected it.
    QCOMPARE(probe.result, int(QDialog::Rejected));
    // Cancelled manager: the vault holds the empty object and stays unlocked.
    QVERIFY(keychain->is_unlocked());
    QCOMPARE(read_file(keychain->key_file).size(), 116);
    Keychain fresh(profile);
    QVERIFY(fresh.unlock(QStringLiteral("мастер")));
    // A cancelled manager still leaves a vault that opens with the chosen password and holds the
    // empty object.
    QCOMPARE(js(fresh.load_data()), js(Json::object()));
}

void TestPasswordManager::manage_create_declined_or_cancelled()
{
    std::unique_ptr<Keychain> keychain;
    QWidget window;
    ScriptedPrompts prompts;
    ManagerProbe probe;
    // Four ways out: No; the box closed without an answer; Yes and a cancelled password; Yes and
    // an empty password.
    const QList<QList<QVariant>> scripts{
        {int(QMessageBox::No)},
        {QVariant()},  // box closed
        {int(QMessageBox::Yes), QVariant()},
        {int(QMessageBox::Yes), QString()},
    };
    // The same keychain variable is reused across all scripts. It exists after the first call but
    // is never initialized or unlocked by any of them.
    for (const auto& script : scripts) {
        prompts.asked.clear();
        prompts.answers = script;
        probe.arm();
        manage_passwords(&window, profile, keychain);
        // Where no modal loop ran, this lets the armed timer fire now and find nothing. Without
        // it, the timer would stay pending and could act during a later flow's dialog.
        QCoreApplication::processEvents();
        // Each queued answer was consumed and nothing more was asked.
        QCOMPARE(prompts.asked.size(), script.size());
        QVERIFY(!probe.opened);
        QVERIFY(keychain);
        QVERIFY(!keychain->is_initialized());
        QVERIFY(!keychain->is_unlocked());
    }
}

void TestPasswordManager::manage_unlocks_with_one_attempt()
{
    // Only the files on disk matter here; the keychain handed to manage_passwords starts null.
    make_vault(sample_document(), QStringLiteral("right"));
    std::unique_ptr<Keychain> keychain;
    QWidget window;
    ScriptedPrompts prompts;
    ManagerProbe probe;

    // Cancel and empty: nothing.
    for (const QVariant& answer : {QVariant(), QVariant(QString())}) {
        prompts.asked.clear();
        prompts.answers = {answer};
        probe.arm();
        manage_passwords(&window, profile, keychain);
        QCoreApplication::processEvents();
        QCOMPARE(prompts.asked.size(), 1);
        QCOMPARE(prompts.last().title, QStringLiteral("Мастер-пароль"));
        QCOMPARE(prompts.last().text, QStringLiteral("Введите мастер-пароль:"));
        QCOMPARE(prompts.last().echo, QLineEdit::Password);
        QVERIFY(!probe.opened);
        // The first call already stored a Keychain in the variable, and this line relies on that.
        QVERIFY(!keychain->is_unlocked());
    }

    // Wrong: the error dialog, no second attempt.
    prompts.asked.clear();
    // "right" is queued second but never used: one wrong password ends the flow with an error box.
    // Two prompts are recorded, the password prompt and the error.
    prompts.answers = {QStringLiteral("wrong"), QStringLiteral("right")};
    probe.arm();
    manage_passwords(&window, profile, keychain);
    QCoreApplication::processEvents();
    QCOMPARE(prompts.asked.size(), 2);
    QCOMPARE(prompts.last().kind, Kind::Error);
    QCOMPARE(prompts.last().title, QStringLiteral("Ошибка доступа"));
    QCOMPARE(prompts.last().text, QStringLiteral("Неверный пароль к связке ключей!"));
    QVERIFY(!probe.opened);
    QVERIFY(!keychain->is_unlocked());

    // Right: the manager opens on the rules.
    prompts.asked.clear();
    // Assigning replaces the queue, dropping the unused "right" left from the previous step.
    prompts.answers = {QStringLiteral("right")};
    int rows = -1;
    // The row count is read inside act, while the dialog is alive and loaded.
    probe.act = [&](PasswordsDialog* d) { rows = d->table->rowCount(); };
    probe.arm();
    manage_passwords(&window, profile, keychain);
    QVERIFY(probe.opened);
    QCOMPARE(rows, 4);
    QVERIFY(keychain->is_unlocked());
}

void TestPasswordManager::manage_opens_at_once_when_unlocked()
{
    // make_vault returns an unlocked keychain, so the manager opens with no prompt.
    std::unique_ptr<Keychain> keychain = make_vault(sample_document());
    QWidget window;
    ScriptedPrompts prompts;
    ManagerProbe probe;
    probe.arm();
    manage_passwords(&window, profile, keychain);
    QVERIFY(probe.opened);
    QCOMPARE(prompts.asked.size(), 0);
}

void TestPasswordManager::manage_damaged_vault_throws_to_caller()
{
    std::unique_ptr<Keychain> keychain = make_vault(sample_document());
    QFile f(keychain->key_file);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The key file is replaced with filler bytes while the keychain object stays as make_vault
    // left it. The call is expected to let an exception escape and never open the manager.
    f.write(QByteArray(120, 'A'));
    f.close();
    QWidget window;
    ScriptedPrompts prompts;
    ManagerProbe probe;
    probe.arm();
    QVERIFY_THROWS_EXCEPTION(std::exception, manage_passwords(&window, profile, keychain));
    // Flushes the armed timer, which finds no dialog.
    QCoreApplication::processEvents();
    QVERIFY(!probe.opened);
}

void TestPasswordManager::full_round_add_save_reopen_change_password()
{
    std::unique_ptr<Keychain> keychain;
    QWidget window;
    ScriptedPrompts prompts;
    ManagerProbe probe;

    prompts.answers << int(QMessageBox::Yes) << QStringLiteral("первый") << int(QMessageBox::Ok);
    // Adds two rows. Row 0 keeps the default SSH and gets user and password. Row 1 gets an address
    // and RDP, which is index 1 in the combo. Save then accepts the manager.
    probe.act = [&](PasswordsDialog* d) {
        QTest::mouseClick(d->btn_add, Qt::LeftButton);
        set_cell(d->table, 0, 0, QStringLiteral("10.0.0.0/24"));
        set_cell(d->table, 0, 2, QStringLiteral("root"));
        set_cell(d->table, 0, 3, QStringLiteral("топсекрет"));
        QTest::mouseClick(d->btn_add, Qt::LeftButton);
        set_cell(d->table, 1, 0, QStringLiteral("10.0.0.7"));
        auto* combo = open_editor<QComboBox>(d->table, 1, 1);
        QVERIFY(combo);
        combo->setCurrentIndex(1);
        press_enter(combo);
        QTest::mouseClick(d->btn_save, Qt::LeftButton);
    };
    probe.arm();
    manage_passwords(&window, profile, keychain);
    QVERIFY(probe.opened);
    // Accepted shows that save closed the manager; otherwise the probe would have rejected it.
    QCOMPARE(probe.result, int(QDialog::Accepted));

    // Reopen: no prompt, the rules are there; change the master password.
    probe.opened = false;
    prompts.asked.clear();
    // The new password and its confirmation, for the change clicked inside act.
    prompts.answers << QStringLiteral("второй") << QStringLiteral("второй");
    QStringList seen;
    probe.act = [&](PasswordsDialog* d) {
        for (int r = 0; r < d->table->rowCount(); ++r)
            seen << text_at(d->table, r, 0) + u' ' + text_at(d->table, r, 1);
        QTest::mouseClick(d->btn_change_password, Qt::LeftButton);
    };
    probe.arm();
    manage_passwords(&window, profile, keychain);
    QVERIFY(probe.opened);
    // The two rules come back from the vault with their protocols.
    QCOMPARE(seen, (QStringList{QStringLiteral("10.0.0.0/24 SSH"), QStringLiteral("10.0.0.7 RDP")}));
    QCOMPARE(prompts.last().text, QStringLiteral("Мастер-пароль успешно изменен!"));
    const auto ssh = resolve_ssh_cred_silently(keychain.get(), QStringLiteral("10.0.0.7"));
    QVERIFY(ssh);
    QCOMPARE(ssh->first, QStringLiteral("root"));
    QCOMPARE(ssh->second, QStringLiteral("топсекрет"));

    // A profile switch drops the keychain: asked again, the new password opens.
    keychain.reset();
    probe.opened = false;
    prompts.asked.clear();
    // The first password no longer opens, so the access error is shown and the manager stays
    // closed.
    prompts.answers << QStringLiteral("первый");
    probe.act = nullptr;
    probe.arm();
    manage_passwords(&window, profile, keychain);
    QCoreApplication::processEvents();
    QVERIFY(!probe.opened);
    QCOMPARE(prompts.last().title, QStringLiteral("Ошибка доступа"));
    // Drops the locked keychain left by the failed attempt before trying the new password.
    keychain.reset();
    prompts.answers << QStringLiteral("второй");
    probe.arm();
    manage_passwords(&window, profile, keychain);
    QVERIFY(probe.opened);
}

namespace {

// Six rules with overlapping 127 rules. They mix a lower-case "rdp", the mask form of /8, an exact
// host and empty users; some protocols have several rules and VNC covers only 127.0.0.2.
Json tester_rules()
{
    return Json::parse(R"({"credentials": [
        {"ip": "10.0.0.0/8", "protocol": "SSH", "user": "ten", "password": "p0"},
        {"ip": "127.0.0.0/8", "protocol": "rdp", "user": "whole", "password": "p1"},
        {"ip": "127.0.0.1", "protocol": "SSH", "user": "одна", "password": "p2"},
        {"ip": "127.0.0.0/255.0.0.0", "protocol": "SSH", "user": "later", "password": "p3"},
        {"ip": "127.0.0.2", "protocol": "VNC", "user": "", "password": "p4"},
        {"ip": "127.0.0.0/8", "protocol": "SNMP", "user": "", "password": "p5"}]})");
}

// Rows whose cells carry the highlight of the address check.
QList<int> highlighted_rows(const QTableWidget* table)
{
    QList<int> rows;
    for (int r = 0; r < table->rowCount(); ++r)
        if (table->item(r, 0) && table->item(r, 0)->data(Qt::BackgroundRole).isValid())
            rows << r;
    return rows;
}

}  // namespace

void TestPasswordManager::rule_tester_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QList<int>>("rows");
    // Labels name rows from 1 and highlights count from 0, so "строка 3" is row 2. SSH is covered
    // by rows 3 and 4, and the answer names row 3. RDP matches through the lower-case "rdp" rule.
    // VNC's only rule is for .2, so there is no VNC match.
    QTest::newRow("address") << QStringLiteral("127.0.0.1")
                             << QStringList{QStringLiteral("«127.0.0.1» → 127.0.0.1"),
                                            QStringLiteral("SSH: строка 3 — 127.0.0.1, пользователь «одна»"),
                                            QStringLiteral("RDP: строка 2 — 127.0.0.0/8, пользователь «whole»"),
                                            QStringLiteral("VNC: нет подходящего правила"),
                                            QStringLiteral("SNMP: строка 6 — 127.0.0.0/8, пользователь «»")}
                             << QList<int>{1, 2, 5};
    QTest::newRow("host name") << QStringLiteral("localhost")
                               << QStringList{QStringLiteral("«localhost» → 127.0.0.1"),
                                              QStringLiteral("SSH: строка 3 — 127.0.0.1, пользователь «одна»"),
                                              QStringLiteral("RDP: строка 2 — 127.0.0.0/8, пользователь «whole»"),
                                              QStringLiteral("VNC: нет подходящего правила"),
                                              QStringLiteral("SNMP: строка 6 — 127.0.0.0/8, пользователь «»")}
                               << QList<int>{1, 2, 5};
    // For .2 the exact SSH rule no longer fits, so SSH falls to row 4's mask form, and VNC now
    // matches row 5.
    QTest::newRow("other address") << QStringLiteral("127.0.0.2")
                                   << QStringList{QStringLiteral("«127.0.0.2» → 127.0.0.2"),
                                                  QStringLiteral("SSH: строка 4 — 127.0.0.0/255.0.0.0, пользователь «later»"),
                                                  QStringLiteral("RDP: строка 2 — 127.0.0.0/8, пользователь «whole»"),
                                                  QStringLiteral("VNC: строка 5 — 127.0.0.2, пользователь «»"),
                                                  QStringLiteral("SNMP: строка 6 — 127.0.0.0/8, пользователь «»")}
                                   << QList<int>{1, 3, 4, 5};
    // The .invalid domain is reserved and never resolves, so only the one message line is shown
    // and no row is highlighted.
    QTest::newRow("unresolvable") << QStringLiteral("nohost.invalid")
                                  << QStringList{QStringLiteral("«nohost.invalid»: не удалось определить IPv4-адрес, "
                                                                "ни одно правило не подойдёт.")}
                                  << QList<int>{};
}

void TestPasswordManager::rule_tester()
{
    QFETCH(QString, target);
    QFETCH(QStringList, lines);
    QFETCH(QList<int>, rows);
    auto k = make_vault(tester_rules());
    PasswordsDialog dialog(k.get());
    ScriptedPrompts scripted;
    // The answer is padded with spaces; the label shows the target without them, so the entered
    // text is trimmed before the lookup.
    scripted.answers << QStringLiteral("  %1 ").arg(target);
    dialog.btn_check_address->click();
    QCOMPARE(scripted.asked.size(), 1);
    QCOMPARE(scripted.last().kind, Kind::Text);
    QCOMPARE(scripted.last().title, QStringLiteral("Проверка адреса"));
    QVERIFY(!dialog.probe_label->isHidden());
    QCOMPARE(dialog.probe_label->text().split(u'\n'), lines);
    QCOMPARE(highlighted_rows(dialog.table), rows);
    // No password is ever shown.
    QVERIFY(!dialog.probe_label->text().contains(QStringLiteral("p2")));

    // Cancelling the question leaves the answer as it was.
    dialog.btn_check_address->click();
    QCOMPARE(dialog.probe_label->text().split(u'\n'), lines);
}

void TestPasswordManager::rule_tester_takes_unsaved_edits()
{
    auto k = make_vault(tester_rules());
    PasswordsDialog dialog(k.get());
    // Called directly, skipping the question box.
    dialog.show_rule_probe(QStringLiteral("127.0.0.1"));
    QCOMPARE(highlighted_rows(dialog.table), (QList<int>{1, 2, 5}));

    // Editing a rule drops the stale answer; the next check sees the edit.
    set_cell(dialog.table, 0, 0, QStringLiteral("127.0.0.1/32"));
    QVERIFY(dialog.probe_label->isHidden());
    QVERIFY(highlighted_rows(dialog.table).isEmpty());
    // A seventh rule is added only in the table: an exact-address VNC rule.
    dialog.add_row();
    set_cell(dialog.table, 6, 0, QStringLiteral("127.0.0.1"));
    dialog.table->item(6, 1)->setText(QStringLiteral("VNC"));
    dialog.show_rule_probe(QStringLiteral("127.0.0.1"));
    // mid(1) skips the first line, which shows the resolved target.
    QCOMPARE(dialog.probe_label->text().split(u'\n').mid(1),
             (QStringList{QStringLiteral("SSH: строка 1 — 127.0.0.1/32, пользователь «ten»"),
                          QStringLiteral("RDP: строка 2 — 127.0.0.0/8, пользователь «whole»"),
                          QStringLiteral("VNC: строка 7 — 127.0.0.1, пользователь «»"),
                          QStringLiteral("SNMP: строка 6 — 127.0.0.0/8, пользователь «»")}));
    // Row 0 now answers SSH ahead of row 2, and row 6 answers VNC.
    QCOMPARE(highlighted_rows(dialog.table), (QList<int>{0, 1, 5, 6}));
    // Nothing was saved.
    QCOMPARE(js(k->load_data()), js(tester_rules()));
}

void TestPasswordManager::on_demand_unlock_data()
{
    QTest::addColumn<bool>("vault");
    QTest::addColumn<QList<QVariant>>("answers");
    QTest::addColumn<int>("prompts");
    QTest::addColumn<int>("warnings");
    QTest::addColumn<bool>("unlocked");
    using L = QList<QVariant>;
    // Without a vault nothing is asked, yet the call still succeeds with a locked keychain.
    QTest::newRow("no vault: no prompt") << false << L{} << 0 << 0 << false;
    QTest::newRow("first cancelled") << true << L{QVariant()} << 1 << 0 << false;
    QTest::newRow("first empty") << true << L{QString()} << 1 << 0 << false;
    QTest::newRow("right at once") << true << L{QStringLiteral("pw")} << 1 << 0 << true;
    const QVariant ok = int(QMessageBox::Ok);  // the warning box takes an answer too
    // A wrong password brings one warning and a second prompt; the right one then unlocks.
    QTest::newRow("wrong, then right") << true << L{QStringLiteral("x"), ok, QStringLiteral("pw")} << 2 << 1 << true;
    // Only two attempts: the second wrong password ends the flow with no second warning. The
    // queued Ok and "pw" are never used.
    QTest::newRow("wrong twice") << true << L{QStringLiteral("x"), ok, QStringLiteral("y"), ok, QStringLiteral("pw")}
                                 << 2 << 1 << false;
    // Cancelling the second prompt ends the flow after one warning.
    QTest::newRow("wrong, then cancelled") << true << L{QStringLiteral("x"), ok, QVariant()} << 2 << 1 << false;
}

void TestPasswordManager::on_demand_unlock()
{
    QFETCH(bool, vault);
    QFETCH(QList<QVariant>, answers);
    QFETCH(int, prompts);
    QFETCH(int, warnings);
    QFETCH(bool, unlocked);
    // The vault exists on disk only in rows that ask for one.
    if (vault)
        make_vault(sample_document());
    std::unique_ptr<Keychain> keychain;
    QWidget window;
    ScriptedPrompts scripted;
    scripted.answers = answers;
    // Succeeds in every row, including no vault and a failed unlock; a Keychain exists in each
    // case.
    QVERIFY(unlock_keychain_on_demand(&window, profile, keychain));
    QVERIFY(keychain);
    QCOMPARE(keychain->is_unlocked(), unlocked);
    QCOMPARE(scripted.count(Kind::Text), prompts);
    QCOMPARE(scripted.count(Kind::Warning), warnings);
    // Nothing besides the password prompts and warnings was asked.
    QCOMPARE(scripted.asked.size(), prompts + warnings);
    for (const Prompt& p : scripted.asked) {
        if (p.kind == Kind::Text) {
            QCOMPARE(p.title, QStringLiteral("Связка ключей"));
            QCOMPARE(p.text, QStringLiteral("Введите мастер-пароль для доступа к сохраненным данным:"));
            QCOMPARE(p.echo, QLineEdit::Password);
        } else {
            QCOMPARE(p.title, QStringLiteral("Ошибка"));
            QCOMPARE(p.text, QStringLiteral("Неверный пароль! Попробуйте еще раз."));
        }
    }
    // Once unlocked, later connections are not asked again.
    if (unlocked) {
        scripted.asked.clear();
        // An unlocked keychain is reused with no prompt.
        QVERIFY(unlock_keychain_on_demand(&window, profile, keychain));
        QCOMPARE(scripted.asked.size(), 0);
    }
}

void TestPasswordManager::on_demand_without_profile_stops()
{
    std::unique_ptr<Keychain> keychain;
    QWidget window;
    ScriptedPrompts prompts;
    // An empty profile fails the call, shows one warning and creates no keychain.
    QVERIFY(!unlock_keychain_on_demand(&window, QString(), keychain));
    QVERIFY(!keychain);
    QCOMPARE(prompts.asked.size(), 1);
    QCOMPARE(prompts.last().kind, Kind::Warning);
    QCOMPARE(prompts.last().title, QStringLiteral("Ошибка"));
    QCOMPARE(prompts.last().text, QStringLiteral("Профиль не выбран!"));
}

KESTRUNE_TEST_MAIN(TestPasswordManager)
#include "test_password_manager.moc"
