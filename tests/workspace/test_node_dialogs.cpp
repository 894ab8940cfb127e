/*
 * Tests NodeDialog and MassEditDialog directly, without a map window: their widgets, ranges and
 * defaults, how stored settings prefill them, what get_data returns, and what OK and cancel write
 * back. init runs before each test and each data row, emptying the NodeSettings and MassEdit
 * settings scopes so every case starts with nothing remembered. The helpers store, stored and
 * clear_scope read and write those scopes through open_settings_scope and sync after writing, so a
 * dialog built next sees the values. Data-driven cases pair a _data slot that fills rows with the
 * slot of the same name.
 */
#include "app/settings_scopes.h"
#include "support/test_main.h"
#include "workspace/mass_edit_dialog.h"
#include "workspace/node_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

namespace {

// The name the add-node path passes; a dialog takes its values from NodeSettings only when the
// name equals this exactly.
const QString kNewNode = QStringLiteral("Новый узел");

// Removes every key in the scope and writes that out.
void clear_scope(const char* scope)
{
    auto s = open_settings_scope(QString::fromLatin1(scope));
    s->clear();
    s->sync();
}

// Writes each key of values into the scope; keys not in values are left as they were, which is why
// init clears first.
void store(const char* scope, const QVariantMap& values)
{
    auto s = open_settings_scope(QString::fromLatin1(scope));
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        s->setValue(it.key(), it.value());
    s->sync();
}

// Snapshot of every key in the scope, used to compare exactly what a dialog wrote.
QVariantMap stored(const char* scope)
{
    auto s = open_settings_scope(QString::fromLatin1(scope));
    QVariantMap out;
    for (const QString& key : s->allKeys())
        out.insert(key, s->value(key));
    return out;
}

// Clicks a standard button with a real mouse press. QVERIFY here returns only from this helper, so
// after a missing button the calling test runs on, already marked failed.
void click(QDialogButtonBox* box, QDialogButtonBox::StandardButton which)
{
    QPushButton* b = box->button(which);
    QVERIFY(b);
    QTest::mouseClick(b, Qt::LeftButton);
}

}  // namespace

class TestNodeDialogs : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();

    void node_dialog_layout();
    void node_dialog_shown_values_data();
    void node_dialog_shown_values();
    void node_dialog_spins_follow_check_data();
    void node_dialog_spins_follow_check();
    void node_dialog_get_data_as_typed();
    void node_dialog_groups_data();
    void node_dialog_groups();
    void node_dialog_accept_remembers_for_next_new_node();
    void node_dialog_cancel_writes_nothing_data();
    void node_dialog_cancel_writes_nothing();

    void mass_dialog_defaults();
    void mass_dialog_stored_values_data();
    void mass_dialog_stored_values();
    void mass_dialog_spins_start_enabled_then_follow_check();
    void mass_dialog_group_box_enables_combo();
    void mass_dialog_group_choice_data();
    void mass_dialog_group_choice();
    void mass_dialog_accept_writes_three_keys();
    void mass_dialog_cancel_writes_nothing();
};

void TestNodeDialogs::init()
{
    clear_scope("NodeSettings");
    clear_scope("MassEdit");
}

void TestNodeDialogs::node_dialog_layout()
{
    // Only a name and an address are given, so the other constructor arguments take their
    // defaults, which get_data reads back below.
    NodeDialog dialog(QStringLiteral("n"), QStringLiteral("10.0.0.1"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Свойства узла"));
    // Group is free text, while the model can only be picked from the fixed list.
    QVERIFY(dialog.group_combo->isEditable());
    QVERIFY(!dialog.model_combo->isEditable());
    QStringList models;
    for (int i = 0; i < dialog.model_combo->count(); ++i)
        models << dialog.model_combo->itemText(i);
    // The six models, in this order.
    QCOMPARE(models, (QStringList{"PC", "Server", "Router", "Switch", "Hub", "Generic"}));
    QCOMPARE(dialog.track_check->text(), QStringLiteral("Отслеживать состояние (Ping)"));
    QCOMPARE(dialog.interval_spin->minimum(), 1);
    QCOMPARE(dialog.interval_spin->maximum(), 3600);
    QCOMPARE(dialog.interval_spin->suffix(), QStringLiteral(" сек"));
    QCOMPARE(dialog.retries_spin->minimum(), 1);
    QCOMPARE(dialog.retries_spin->maximum(), 10);
    QCOMPARE(dialog.retries_spin->suffix(), QString());
    QVERIFY(dialog.buttons->button(QDialogButtonBox::Ok));
    QVERIFY(dialog.buttons->button(QDialogButtonBox::Cancel));

    // Defaults of the arguments: model PC, no tracking, 10 s, 3 probes, no group.
    const NodeData d = dialog.get_data();
    QCOMPARE(d.model, QStringLiteral("PC"));
    QCOMPARE(d.track, false);
    QCOMPARE(d.interval, 10);
    QCOMPARE(d.retries, 3);
    QCOMPARE(d.group, QString());
}

void TestNodeDialogs::node_dialog_shown_values_data()
{
    // Each row gives the name and constructor arguments, what is stored in NodeSettings first, and
    // the values the dialog must show. Stored values replace the arguments only when the name
    // equals kNewNode exactly; unknown models fall back to PC, and numbers are clamped to the spin
    // ranges.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("track");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("retries");
    QTest::addColumn<QString>("shown_model");
    QTest::addColumn<bool>("shown_track");
    QTest::addColumn<int>("shown_interval");
    QTest::addColumn<int>("shown_retries");

    // A stored set used by several rows; each value differs from the arguments, so a row shows
    // which source won.
    const QVariantMap remembered{{"model", "Router"}, {"track", false}, {"interval", 30}, {"retries", 5}};

    // add_node's call: name "Новый узел", track true, the rest default.
    QTest::newRow("new node, nothing stored") << kNewNode << QVariantMap{} << "PC" << true << 10 << 3
                                              << "PC" << true << 10 << 3;
    QTest::newRow("new node, all stored") << kNewNode << remembered << "PC" << true << 10 << 3
                                          << "Router" << false << 30 << 5;
    // The rule goes by name, not by whether the node is new: an existing node that carries this
    // name is shown the stored values.
    QTest::newRow("editing a node named Новый узел") << kNewNode << remembered << "Server" << true << 60 << 7
                                                     << "Router" << false << 30 << 5;
    QTest::newRow("other name ignores stored") << "Сервер 1" << remembered << "Server" << true << 60 << 7
                                               << "Server" << true << 60 << 7;
    // A trailing space is enough to miss the match.
    QTest::newRow("name must match exactly") << kNewNode + " " << remembered << "Hub" << true << 60 << 7
                                             << "Hub" << true << 60 << 7;
    QTest::newRow("node model outside the list") << "n" << QVariantMap{} << "Printer" << false << 10 << 3
                                                 << "PC" << false << 10 << 3;
    // router in lower case is not Router, so the combo falls back to PC.
    QTest::newRow("model compared by case") << "n" << QVariantMap{} << "router" << false << 10 << 3
                                            << "PC" << false << 10 << 3;
    QTest::newRow("stored model outside the list") << kNewNode << QVariantMap{{"model", "Toaster"}} << "Server"
                                                   << true << 10 << 3 << "PC" << true << 10 << 3;
    // 0 rises to the interval minimum of 1, and 20 falls to the retries maximum of 10.
    QTest::newRow("node interval 0, retries 20 clamped") << "n" << QVariantMap{} << "PC" << true << 0 << 20
                                                         << "PC" << true << 1 << 10;
    QTest::newRow("node interval 9999 clamped") << "n" << QVariantMap{} << "PC" << true << 9999 << 0
                                                << "PC" << true << 3600 << 1;
    QTest::newRow("stored interval 0, retries 20 clamped")
        << kNewNode << QVariantMap{{"interval", 0}, {"retries", 20}} << "PC" << true << 10 << 3
        << "PC" << true << 1 << 10;
    // Stored text is parsed as a number, spaces around it allowed: " 4 " gives 4.
    QTest::newRow("stored numbers as text") << kNewNode << QVariantMap{{"interval", "25"}, {"retries", " 4 "}}
                                            << "PC" << true << 10 << 3 << "PC" << true << 25 << 4;
    // If the stored interval is not an integer, neither stored number is used: both shown values
    // come from the arguments, 10 and 3, though retries 7 is valid.
    QTest::newRow("non-integer interval keeps both arguments")
        << kNewNode << QVariantMap{{"interval", "abc"}, {"retries", 7}} << "PC" << true << 10 << 3
        << "PC" << true << 10 << 3;
    // "12.5" counts as not an integer, with the same result.
    QTest::newRow("fractional interval text does not convert")
        << kNewNode << QVariantMap{{"interval", "12.5"}, {"retries", 7}} << "PC" << true << 10 << 3
        << "PC" << true << 10 << 3;
    // A bad retries value is dropped on its own: interval 25 is still taken, and retries stays 3.
    QTest::newRow("non-integer retries keeps the stored interval")
        << kNewNode << QVariantMap{{"interval", 25}, {"retries", "x"}} << "PC" << true << 10 << 3
        << "PC" << true << 25 << 3;
    // An absent interval does not block the stored retries, unlike a non-integer one.
    QTest::newRow("absent interval, stored retries")
        << kNewNode << QVariantMap{{"retries", 6}} << "PC" << true << 10 << 3 << "PC" << true << 10 << 6;
    // Stored track is read leniently: the text TRUE counts as true regardless of case, while the
    // text yes and the number 1 both count as false.
    QTest::newRow("track text TRUE is true") << kNewNode << QVariantMap{{"track", "TRUE"}} << "PC" << false << 10
                                             << 3 << "PC" << true << 10 << 3;
    QTest::newRow("track text yes is false") << kNewNode << QVariantMap{{"track", "yes"}} << "PC" << true << 10
                                             << 3 << "PC" << false << 10 << 3;
    QTest::newRow("track number 1 is false") << kNewNode << QVariantMap{{"track", 1}} << "PC" << true << 10 << 3
                                             << "PC" << false << 10 << 3;
}

void TestNodeDialogs::node_dialog_shown_values()
{
    QFETCH(QString, name);
    QFETCH(QVariantMap, settings);
    QFETCH(QString, model);
    QFETCH(bool, track);
    QFETCH(int, interval);
    QFETCH(int, retries);
    QFETCH(QString, shown_model);
    QFETCH(bool, shown_track);
    QFETCH(int, shown_interval);
    QFETCH(int, shown_retries);

    // Stored before construction, since the values are checked right after the dialog is built.
    store("NodeSettings", settings);
    NodeDialog dialog(name, QStringLiteral("10.0.0.9"), model, track, interval, retries);
    QCOMPARE(dialog.name_edit->text(), name);
    QCOMPARE(dialog.model_combo->currentText(), shown_model);
    QCOMPARE(dialog.track_check->isChecked(), shown_track);
    QCOMPARE(dialog.interval_spin->value(), shown_interval);
    QCOMPARE(dialog.retries_spin->value(), shown_retries);

    // OK hands back and remembers what was shown (clamped values included).
    dialog.show();
    click(dialog.buttons, QDialogButtonBox::Ok);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
    const NodeData d = dialog.get_data();
    QCOMPARE(d.name, name);
    QCOMPARE(d.model, shown_model);
    QCOMPARE(d.track, shown_track);
    QCOMPARE(d.interval, shown_interval);
    QCOMPARE(d.retries, shown_retries);
    auto s = open_settings_scope(QStringLiteral("NodeSettings"));
    QCOMPARE(s->value("model").toString(), shown_model);
    // The default passed is the opposite of the expected value, so a missing or unreadable key
    // fails the check; this proves track was written.
    QCOMPARE(read_bool_lenient(*s, "track", !shown_track), shown_track);
    QCOMPARE(s->value("interval").toInt(), shown_interval);
    QCOMPARE(s->value("retries").toInt(), shown_retries);
}

void TestNodeDialogs::node_dialog_spins_follow_check_data()
{
    QTest::addColumn<bool>("track");
    QTest::newRow("tracked") << true;
    QTest::newRow("not tracked") << false;
}

void TestNodeDialogs::node_dialog_spins_follow_check()
{
    QFETCH(bool, track);
    // The spins' enabled state follows the tracking box when the dialog is built and again on each
    // toggle.
    NodeDialog dialog(QStringLiteral("n"), QStringLiteral("h"), QStringLiteral("PC"), track);
    dialog.show();
    QCOMPARE(dialog.interval_spin->isEnabled(), track);
    QCOMPARE(dialog.retries_spin->isEnabled(), track);
    // A real click toggles the box and emits the signal that updates the spins.
    QTest::mouseClick(dialog.track_check, Qt::LeftButton);
    QCOMPARE(dialog.track_check->isChecked(), !track);
    QCOMPARE(dialog.interval_spin->isEnabled(), !track);
    QCOMPARE(dialog.retries_spin->isEnabled(), !track);
    QTest::mouseClick(dialog.track_check, Qt::LeftButton);
    QCOMPARE(dialog.interval_spin->isEnabled(), track);
    QCOMPARE(dialog.retries_spin->isEnabled(), track);
}

void TestNodeDialogs::node_dialog_get_data_as_typed()
{
    // Empty name and address, with two groups offered.
    NodeDialog dialog(QString(), QString(), QStringLiteral("PC"), false, 10, 3, QString(),
                      QStringList{QStringLiteral("Офис"), QStringLiteral("Склад")});
    dialog.show();
    // QTest types ASCII only; Cyrillic text goes in as an edit would leave it.
    QTest::keyClicks(dialog.name_edit, QStringLiteral("  Node 1 "));
    // insert adds at the cursor, after the typed text.
    dialog.name_edit->insert(QStringLiteral("узел"));
    QTest::keyClicks(dialog.ip_edit, QStringLiteral(" 10.0.0.1 "));
    dialog.group_combo->lineEdit()->setText(QStringLiteral("  Новая группа  "));
    dialog.model_combo->setCurrentIndex(dialog.model_combo->findText(QStringLiteral("Switch")));
    // Tracking starts off, so one click turns it on.
    QTest::mouseClick(dialog.track_check, Qt::LeftButton);
    dialog.interval_spin->setValue(45);
    dialog.retries_spin->setValue(2);
    click(dialog.buttons, QDialogButtonBox::Ok);

    const NodeData d = dialog.get_data();
    // Name and address come back untouched, spaces included; only the group text is trimmed.
    QCOMPARE(d.name, QStringLiteral("  Node 1 узел"));
    QCOMPARE(d.ip, QStringLiteral(" 10.0.0.1 "));
    QCOMPARE(d.group, QStringLiteral("Новая группа"));
    QCOMPARE(d.model, QStringLiteral("Switch"));
    QCOMPARE(d.track, true);
    QCOMPARE(d.interval, 45);
    QCOMPARE(d.retries, 2);
}

void TestNodeDialogs::node_dialog_groups_data()
{
    QTest::addColumn<QString>("group");
    QTest::addColumn<QStringList>("all_groups");
    // items are the combo entries and text its current text. A node's own group is shown as the
    // text even when it is not in all_groups, and it is not added to the list.
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<QString>("text");

    const QStringList groups{QStringLiteral("Офис"), QStringLiteral("Склад")};
    QTest::newRow("no list, no group") << QString() << QStringList() << QStringList() << QString();
    QTest::newRow("no list, a group") << "Склад" << QStringList() << QStringList() << "Склад";
    QTest::newRow("list, own group listed") << "Склад" << groups << groups << "Склад";
    QTest::newRow("list, group not listed") << "Лаборатория" << groups << groups << "Лаборатория";
    QTest::newRow("list, no group") << QString() << groups << groups << QString();
}

void TestNodeDialogs::node_dialog_groups()
{
    QFETCH(QString, group);
    QFETCH(QStringList, all_groups);
    QFETCH(QStringList, items);
    QFETCH(QString, text);

    NodeDialog dialog(QStringLiteral("n"), QStringLiteral("h"), QStringLiteral("PC"), false, 10, 3, group, all_groups);
    QStringList shown;
    for (int i = 0; i < dialog.group_combo->count(); ++i)
        shown << dialog.group_combo->itemText(i);
    QCOMPARE(shown, items);
    QCOMPARE(dialog.group_combo->currentText(), text);
    QCOMPARE(dialog.get_data().group, text);
}

void TestNodeDialogs::node_dialog_accept_remembers_for_next_new_node()
{
    {
        NodeDialog edit(QStringLiteral("Сервер"), QStringLiteral("10.0.0.2"), QStringLiteral("Server"), false, 10, 3,
                        QStringLiteral("Офис"));
        edit.show();
        // The Server node starts untracked, so the click turns tracking on.
        QTest::mouseClick(edit.track_check, Qt::LeftButton);
        edit.interval_spin->setValue(120);
        edit.retries_spin->setValue(6);
        click(edit.buttons, QDialogButtonBox::Ok);
    }
    // Only the monitoring values are remembered, never name, address or group.
    QCOMPARE(stored("NodeSettings"),
             (QVariantMap{{"model", "Server"}, {"track", true}, {"interval", 120}, {"retries", 6}}));

    // A new-node dialog built next shows the remembered model and monitoring values, while the
    // address and group stay as passed in.
    NodeDialog next(kNewNode, QStringLiteral("192.168.1.1"), QStringLiteral("PC"), true);
    QCOMPARE(next.model_combo->currentText(), QStringLiteral("Server"));
    QVERIFY(next.track_check->isChecked());
    QCOMPARE(next.interval_spin->value(), 120);
    QCOMPARE(next.retries_spin->value(), 6);
    QCOMPARE(next.ip_edit->text(), QStringLiteral("192.168.1.1"));
    QCOMPARE(next.group_combo->currentText(), QString());
}

void TestNodeDialogs::node_dialog_cancel_writes_nothing_data()
{
    // how: 0 clicks Cancel, 1 presses Escape, 2 closes the window.
    QTest::addColumn<int>("how");
    QTest::newRow("Cancel button") << 0;
    QTest::newRow("Escape") << 1;
    QTest::newRow("window closed") << 2;
}

void TestNodeDialogs::node_dialog_cancel_writes_nothing()
{
    QFETCH(int, how);
    const QVariantMap before{{"model", "Hub"}, {"track", false}, {"interval", 50}, {"retries", 2}};
    // Known values stored first; after any kind of cancel the scope must hold exactly these.
    store("NodeSettings", before);

    NodeDialog dialog(kNewNode, QStringLiteral("192.168.1.1"), QStringLiteral("PC"), true);
    dialog.show();
    // Every field is changed, so any write on cancel would show up in the final comparison.
    dialog.model_combo->setCurrentIndex(1);
    QTest::mouseClick(dialog.track_check, Qt::LeftButton);
    dialog.interval_spin->setValue(99);
    dialog.retries_spin->setValue(9);
    if (how == 0)
        click(dialog.buttons, QDialogButtonBox::Cancel);
    else if (how == 1)
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        dialog.close();
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(stored("NodeSettings"), before);
}

void TestNodeDialogs::mass_dialog_defaults()
{
    // With nothing stored, name and address are disabled and empty, the group box is unticked with
    // its editable combo disabled, tracking is on, and interval and retries are 10 and 3, with the
    // same ranges as NodeDialog.
    MassEditDialog dialog(QStringList{QStringLiteral("A"), QStringLiteral("B")});
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Массовое редактирование"));
    QVERIFY(!dialog.name_edit->isEnabled());
    QVERIFY(dialog.name_edit->text().isEmpty());
    QVERIFY(!dialog.ip_edit->isEnabled());
    QVERIFY(dialog.ip_edit->text().isEmpty());
    QCOMPARE(dialog.group_check->text(), QStringLiteral("Изменить группу:"));
    QVERIFY(!dialog.group_check->isChecked());
    QVERIFY(dialog.group_combo->isEditable());
    QVERIFY(!dialog.group_combo->isEnabled());
    QVERIFY(dialog.track_check->isChecked());
    QCOMPARE(dialog.interval_spin->value(), 10);
    QCOMPARE(dialog.interval_spin->minimum(), 1);
    QCOMPARE(dialog.interval_spin->maximum(), 3600);
    QCOMPARE(dialog.interval_spin->suffix(), QStringLiteral(" сек"));
    QCOMPARE(dialog.retries_spin->value(), 3);
    QCOMPARE(dialog.retries_spin->minimum(), 1);
    QCOMPARE(dialog.retries_spin->maximum(), 10);
    QVERIFY(dialog.interval_spin->isEnabled());
    QVERIFY(dialog.retries_spin->isEnabled());
}

void TestNodeDialogs::mass_dialog_stored_values_data()
{
    // Unlike NodeDialog, each stored number is taken or dropped on its own, so a bad interval does
    // not block retries; stored track text is read regardless of case.
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<bool>("track");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("retries");

    QTest::newRow("nothing stored") << QVariantMap{} << true << 10 << 3;
    QTest::newRow("track false") << QVariantMap{{"track", false}} << false << 10 << 3;
    QTest::newRow("track text false") << QVariantMap{{"track", "false"}} << false << 10 << 3;
    QTest::newRow("track text True") << QVariantMap{{"track", "True"}} << true << 10 << 3;
    QTest::newRow("stored numbers") << QVariantMap{{"interval", 60}, {"retries", 5}} << true << 60 << 5;
    QTest::newRow("numbers as text") << QVariantMap{{"interval", "60"}, {"retries", "5"}} << true << 60 << 5;
    QTest::newRow("non-integer interval") << QVariantMap{{"interval", "abc"}, {"retries", 5}} << true << 10 << 5;
    QTest::newRow("non-integer retries") << QVariantMap{{"interval", 60}, {"retries", "x"}} << true << 60 << 3;
    // 5000 clamps to 3600, and 0 rises to 1.
    QTest::newRow("clamped") << QVariantMap{{"interval", 5000}, {"retries", 0}} << true << 3600 << 1;
}

void TestNodeDialogs::mass_dialog_stored_values()
{
    QFETCH(QVariantMap, settings);
    QFETCH(bool, track);
    QFETCH(int, interval);
    QFETCH(int, retries);

    store("MassEdit", settings);
    MassEditDialog dialog(QStringList{});
    QCOMPARE(dialog.track_check->isChecked(), track);
    QCOMPARE(dialog.interval_spin->value(), interval);
    QCOMPARE(dialog.retries_spin->value(), retries);
    // Enabled at first whatever the tracking box shows.
    QVERIFY(dialog.interval_spin->isEnabled());
    QVERIFY(dialog.retries_spin->isEnabled());
}

void TestNodeDialogs::mass_dialog_spins_start_enabled_then_follow_check()
{
    // Track stored as false, yet the spins start enabled; they only follow the box once it is
    // toggled.
    store("MassEdit", {{"track", false}});
    MassEditDialog dialog(QStringList{QStringLiteral("A")});
    dialog.show();
    QVERIFY(!dialog.track_check->isChecked());
    QVERIFY(dialog.interval_spin->isEnabled());
    QVERIFY(dialog.retries_spin->isEnabled());

    // Ticking the box keeps both spins enabled.
    QTest::mouseClick(dialog.track_check, Qt::LeftButton);
    QVERIFY(dialog.track_check->isChecked());
    QVERIFY(dialog.interval_spin->isEnabled());
    QVERIFY(dialog.retries_spin->isEnabled());

    // Unticking it now disables both.
    QTest::mouseClick(dialog.track_check, Qt::LeftButton);
    QVERIFY(!dialog.track_check->isChecked());
    QVERIFY(!dialog.interval_spin->isEnabled());
    QVERIFY(!dialog.retries_spin->isEnabled());
}

void TestNodeDialogs::mass_dialog_group_box_enables_combo()
{
    MassEditDialog dialog(QStringList{QStringLiteral("A")});
    dialog.show();
    QVERIFY(!dialog.group_combo->isEnabled());
    QTest::mouseClick(dialog.group_check, Qt::LeftButton);
    QVERIFY(dialog.group_combo->isEnabled());
    // change_group follows the box at once, before the dialog is accepted.
    QVERIFY(dialog.get_data().change_group);
    QTest::mouseClick(dialog.group_check, Qt::LeftButton);
    QVERIFY(!dialog.group_combo->isEnabled());
    QVERIFY(!dialog.get_data().change_group);
}

void TestNodeDialogs::mass_dialog_group_choice_data()
{
    // With the box ticked and nothing typed, the first offered group is preselected. Typed text is
    // trimmed, and spaces alone give an empty group. With the box unticked, get_data still reports
    // the combo's first entry while change_group is false.
    QTest::addColumn<QStringList>("all_groups");
    QTest::addColumn<bool>("tick");
    QTest::addColumn<bool>("type");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("group");

    const QStringList groups{QStringLiteral("Бухгалтерия"), QStringLiteral("Офис")};
    QTest::newRow("first group preselected") << groups << true << false << QString() << "Бухгалтерия";
    QTest::newRow("no groups: empty text") << QStringList() << true << false << QString() << QString();
    QTest::newRow("typed text is trimmed") << groups << true << true << "  Склад 2  " << "Склад 2";
    QTest::newRow("emptied text clears") << groups << true << true << "   " << QString();
    QTest::newRow("box unticked") << groups << false << false << QString() << "Бухгалтерия";
}

void TestNodeDialogs::mass_dialog_group_choice()
{
    QFETCH(QStringList, all_groups);
    QFETCH(bool, tick);
    QFETCH(bool, type);
    QFETCH(QString, typed);
    QFETCH(QString, group);

    MassEditDialog dialog(all_groups);
    dialog.show();
    QStringList items;
    for (int i = 0; i < dialog.group_combo->count(); ++i)
        items << dialog.group_combo->itemText(i);
    QCOMPARE(items, all_groups);
    if (tick)
        QTest::mouseClick(dialog.group_check, Qt::LeftButton);
    if (type)
        dialog.group_combo->lineEdit()->setText(typed);
    click(dialog.buttons, QDialogButtonBox::Ok);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));

    const MassEditData d = dialog.get_data();
    QCOMPARE(d.change_group, tick);
    QCOMPARE(d.group, group);
    // The untouched monitoring fields keep the defaults, since init cleared MassEdit.
    QCOMPARE(d.track, true);
    QCOMPARE(d.interval, 10);
    QCOMPARE(d.retries, 3);
}

void TestNodeDialogs::mass_dialog_accept_writes_three_keys()
{
    MassEditDialog dialog(QStringList{QStringLiteral("A")});
    dialog.show();
    // Tracking starts on with nothing stored, so this click turns it off.
    QTest::mouseClick(dialog.track_check, Qt::LeftButton);
    dialog.interval_spin->setValue(300);
    dialog.retries_spin->setValue(8);
    QTest::mouseClick(dialog.group_check, Qt::LeftButton);
    click(dialog.buttons, QDialogButtonBox::Ok);

    // The group choice is not remembered, nor does NodeSettings change.
    QCOMPARE(stored("MassEdit"), (QVariantMap{{"track", false}, {"interval", 300}, {"retries", 8}}));
    QVERIFY(stored("NodeSettings").isEmpty());

    const MassEditData d = dialog.get_data();
    QCOMPARE(d.track, false);
    QCOMPARE(d.interval, 300);
    QCOMPARE(d.retries, 8);
    QCOMPARE(d.change_group, true);
    // Ticking the group box without typing picks the first offered group, A.
    QCOMPARE(d.group, QStringLiteral("A"));

    // A new dialog, with no groups offered, shows the remembered values.
    MassEditDialog again(QStringList{});
    QVERIFY(!again.track_check->isChecked());
    QCOMPARE(again.interval_spin->value(), 300);
    QCOMPARE(again.retries_spin->value(), 8);
}

void TestNodeDialogs::mass_dialog_cancel_writes_nothing()
{
    MassEditDialog dialog(QStringList{QStringLiteral("A")});
    dialog.show();
    QTest::mouseClick(dialog.track_check, Qt::LeftButton);
    dialog.interval_spin->setValue(300);
    click(dialog.buttons, QDialogButtonBox::Cancel);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    // Cancel leaves MassEdit without any keys, as init left it.
    QVERIFY(stored("MassEdit").isEmpty());
}

KESTRUNE_TEST_MAIN(TestNodeDialogs)
#include "test_node_dialogs.moc"
