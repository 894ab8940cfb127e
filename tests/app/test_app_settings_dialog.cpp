/*
 * Drives AppSettingsDialog through its widgets and checks what it reads from and writes to the
 * AppConfig settings scope. init empties that scope before each test, so every case starts from
 * the dialog's built-in defaults. Data-driven cases seed some keys, open a dialog and compare what
 * the widgets show. They then press OK or reject the dialog and read the whole scope back with
 * stored_app_config. Together they pin the layout, the clamping and fallback of stored values,
 * that OK writes all sixteen keys, and that every way of rejecting leaves the scope untouched.
 */
#include "app/app_settings_dialog.h"
#include "app/settings_scopes.h"
#include "app/snmp_settings.h"
#include "monitor/ping_method.h"
#include "support/test_main.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

namespace {

// Collects every key of the AppConfig scope with its value; an empty map means nothing has been
// written since init cleared it.
QVariantMap stored_app_config()
{
    auto s = open_settings_scope(QStringLiteral("AppConfig"));
    QVariantMap out;
    for (const QString& key : s->allKeys())
        out.insert(key, s->value(key));
    return out;
}

// Lists the items in index order, so comparisons pin the order too, and with it which entry comes
// first, the one the fallback cases expect.
QStringList entries(const QComboBox* combo)
{
    QStringList out;
    for (int i = 0; i < combo->count(); ++i)
        out << combo->itemText(i);
    return out;
}

// Returns the text of the label a QFormLayout pairs with the field, or an empty string when the
// parent's layout is not a form or the row has no QLabel; either way the label comparison then
// fails.
QString row_label(QWidget* field)
{
    auto* form = qobject_cast<QFormLayout*>(field->parentWidget()->layout());
    if (!form)
        return QString();
    auto* label = qobject_cast<QLabel*>(form->labelForField(field));
    return label ? label->text() : QString();
}

// A real mouse click runs the dialog's accept or reject path as a user would; QVERIFY returns only
// from this helper, so a missing button marks the test failed while the caller goes on.
void press(AppSettingsDialog& dialog, QDialogButtonBox::StandardButton which)
{
    QPushButton* b = dialog.buttons->button(which);
    QVERIFY(b);
    QTest::mouseClick(b, Qt::LeftButton);
}

}  // namespace

// QTest runs each name_data slot to supply the rows for the slot of the same name.
class TestAppSettingsDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void layout();
    void defaults_and_ok_write_every_value();
    void stored_values_data();
    void stored_values();
    void ok_writes_edited_values();
    void cancel_writes_nothing_data();
    void cancel_writes_nothing();
    void ping_method_data();
    void ping_method();
    void snmp_tab_data();
    void snmp_tab();
};

// QTest calls init before each test function and before each data row, so clearing and syncing
// here keeps one case's writes out of the next.
void TestAppSettingsDialog::init()
{
    auto s = open_settings_scope(QStringLiteral("AppConfig"));
    s->clear();
    s->sync();
}

// Pins the title, the size, the settings names, the tab order, which tab holds each widget, the
// form labels, the spin ranges and suffixes, and the fixed client lists.
void TestAppSettingsDialog::layout()
{
    AppSettingsDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Настройки приложения"));
    QCOMPARE(dialog.size(), QSize(450, 300));
    QCOMPARE(dialog.settings->applicationName(), QStringLiteral("AppConfig"));
    QCOMPARE(dialog.settings->organizationName(), QStringLiteral("NetworkMapApp"));

    QCOMPARE(dialog.tabs->count(), 4);
    QCOMPARE(dialog.tabs->tabText(0), QStringLiteral("Общие"));
    QCOMPARE(dialog.tabs->tabText(1), QStringLiteral("Сеть (Ping)"));
    QCOMPARE(dialog.tabs->tabText(2), QStringLiteral("Интеграция"));
    QCOMPARE(dialog.tabs->tabText(3), QStringLiteral("SNMP"));
    QVERIFY(dialog.tabs->widget(0)->isAncestorOf(dialog.spin_autosave));
    QVERIFY(dialog.tabs->widget(0)->isAncestorOf(dialog.spin_scale));
    QVERIFY(dialog.tabs->widget(1)->isAncestorOf(dialog.spin_ping_threads));
    // The initializer list needs one element type, hence each combo is cast to QWidget.
    for (QWidget* w : {static_cast<QWidget*>(dialog.combo_term), static_cast<QWidget*>(dialog.combo_rdp),
                       static_cast<QWidget*>(dialog.combo_vnc)})
        QVERIFY(dialog.tabs->widget(2)->isAncestorOf(w));

    QCOMPARE(row_label(dialog.spin_autosave), QStringLiteral("Интервал автосохранения:"));
    QCOMPARE(row_label(dialog.spin_scale), QStringLiteral("Глобальный размер узлов (Масштаб):"));
    QCOMPARE(row_label(dialog.spin_ping_threads), QStringLiteral("Максимум потоков для Пинга:"));
    QCOMPARE(row_label(dialog.spin_per_tick), QStringLiteral("Проверок за такт:"));
    QVERIFY(dialog.tabs->widget(1)->isAncestorOf(dialog.spin_per_tick));
    QVERIFY(dialog.tabs->widget(1)->isAncestorOf(dialog.cb_alerts));
    QCOMPARE(dialog.spin_per_tick->minimum(), 1);
    QCOMPARE(dialog.spin_per_tick->maximum(), 100);
    QCOMPARE(row_label(dialog.combo_term), QStringLiteral("Эмулятор терминала (SSH Linux):"));
    QCOMPARE(row_label(dialog.combo_rdp), QStringLiteral("Клиент RDP (Linux):"));
    QCOMPARE(row_label(dialog.combo_vnc), QStringLiteral("Клиент VNC (Linux):"));

    QCOMPARE(dialog.spin_autosave->minimum(), 1);
    QCOMPARE(dialog.spin_autosave->maximum(), 60);
    QCOMPARE(dialog.spin_autosave->suffix(), QStringLiteral(" мин"));
    QCOMPARE(dialog.spin_scale->minimum(), 50);
    QCOMPARE(dialog.spin_scale->maximum(), 200);
    QCOMPARE(dialog.spin_scale->suffix(), QStringLiteral(" %"));
    QCOMPARE(dialog.spin_ping_threads->minimum(), 1);
    QCOMPARE(dialog.spin_ping_threads->maximum(), 100);
    QCOMPARE(dialog.spin_ping_threads->suffix(), QString());

    QCOMPARE(entries(dialog.combo_term),
             (QStringList{"konsole", "gnome-terminal", "xfce4-terminal", "kitty", "alacritty", "xterm"}));
    QCOMPARE(entries(dialog.combo_rdp), (QStringList{"xfreerdp", "krdc", "remmina"}));
    QCOMPARE(entries(dialog.combo_vnc), (QStringList{"vncviewer", "krdc", "remmina"}));
    QVERIFY(!dialog.combo_term->isEditable());
    QVERIFY(!dialog.combo_rdp->isEditable());
    QVERIFY(!dialog.combo_vnc->isEditable());
}

// Before any write the dialog shows built-in defaults; OK then writes every key, including the
// ping method and SNMP values this test never touches.
void TestAppSettingsDialog::defaults_and_ok_write_every_value()
{
    AppSettingsDialog dialog;
    QCOMPARE(dialog.spin_autosave->value(), 3);
    // text() includes the suffix, so the value 3 shows with the minutes suffix, and 100 with the
    // percent suffix.
    QCOMPARE(dialog.spin_autosave->text(), QStringLiteral("3 мин"));
    QCOMPARE(dialog.spin_scale->value(), 100);
    QCOMPARE(dialog.spin_scale->text(), QStringLiteral("100 %"));
    QCOMPARE(dialog.spin_ping_threads->value(), 10);
    QCOMPARE(dialog.spin_per_tick->value(), 3);
    QVERIFY(dialog.cb_alerts->isChecked());
    QCOMPARE(dialog.combo_term->currentText(), QStringLiteral("konsole"));
    QCOMPARE(dialog.combo_rdp->currentText(), QStringLiteral("xfreerdp"));
    QCOMPARE(dialog.combo_vnc->currentText(), QStringLiteral("vncviewer"));
    // The defaults above came from code alone, since the scope holds no key yet.
    QVERIFY(stored_app_config().isEmpty());

    // Shown first, so the click reaches a visible button and the check that OK hides the dialog
    // means something.
    dialog.show();
    press(dialog, QDialogButtonBox::Ok);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(stored_app_config(), (QVariantMap{{"autosave_interval", 3},
                                               {"node_scale", 100},
                                               {"ping_method", "auto"},
                                               {"ping_threads", 10},
                                               {"ping_per_tick", 3},
                                               {"change_alerts", true},
                                               {"alert_sound", false},
                                               {"terminal", "konsole"},
                                               {"rdp_client", "xfreerdp"},
                                               {"vnc_client", "vncviewer"},
                                               {"snmp_version", "v2c"},
                                               {"snmp_auth", "SHA"},
                                               {"snmp_priv", "AES-128"},
                                               {"snmp_timeout", 1},
                                               {"snmp_retries", 2},
                                               {"snmp_traffic_interval", 10}}));
}

// Each row seeds some keys and gives what the widgets must show. Numbers are clamped into the spin
// ranges, text is parsed after trimming (" 80 " gives 80), and non-integers such as "1.5" or ""
// give the default. A client name must equal an entry exactly, case included, or the first entry
// is shown.
void TestAppSettingsDialog::stored_values_data()
{
    QTest::addColumn<QVariantMap>("settings");
    QTest::addColumn<int>("autosave");
    QTest::addColumn<int>("scale");
    QTest::addColumn<int>("threads");
    QTest::addColumn<QString>("term");
    QTest::addColumn<QString>("rdp");
    QTest::addColumn<QString>("vnc");

    QTest::newRow("known values") << QVariantMap{{"autosave_interval", 15}, {"node_scale", 150},
                                                 {"ping_threads", 4}, {"terminal", "kitty"},
                                                 {"rdp_client", "remmina"}, {"vnc_client", "krdc"}}
                                  << 15 << 150 << 4 << "kitty" << "remmina" << "krdc";
    QTest::newRow("numbers as text") << QVariantMap{{"autosave_interval", "7"}, {"node_scale", " 80 "},
                                                    {"ping_threads", "25"}}
                                     << 7 << 80 << 25 << "konsole" << "xfreerdp" << "vncviewer";
    // 500 exceeds the scale maximum, so 200 is shown; the unseeded keys keep their defaults of 3
    // and 10.
    QTest::newRow("node_scale 500 clamped to 200") << QVariantMap{{"node_scale", 500}} << 3 << 200 << 10
                                                   << "konsole" << "xfreerdp" << "vncviewer";
    // Each value lies below its minimum: 0 becomes 1, 10 becomes 50 and -5 becomes 1.
    QTest::newRow("lower bounds") << QVariantMap{{"autosave_interval", 0}, {"node_scale", 10},
                                                 {"ping_threads", -5}}
                                  << 1 << 50 << 1 << "konsole" << "xfreerdp" << "vncviewer";
    // 61, 201 and 1000 land on the maxima 60, 200 and 100.
    QTest::newRow("upper bounds") << QVariantMap{{"autosave_interval", 61}, {"node_scale", 201},
                                                 {"ping_threads", 1000}}
                                  << 60 << 200 << 100 << "konsole" << "xfreerdp" << "vncviewer";
    QTest::newRow("non-integer values fall back") << QVariantMap{{"autosave_interval", "abc"},
                                                                 {"node_scale", "1.5"},
                                                                 {"ping_threads", ""}}
                                                  << 3 << 100 << 10 << "konsole" << "xfreerdp" << "vncviewer";
    QTest::newRow("unknown client names") << QVariantMap{{"terminal", "tilix"}, {"rdp_client", "mstsc"},
                                                         {"vnc_client", "tigervnc"}}
                                          << 3 << 100 << 10 << "konsole" << "xfreerdp" << "vncviewer";
    // "Kitty" differs from "kitty" only by case, yet the terminal still falls back to "konsole".
    QTest::newRow("client names compared by case") << QVariantMap{{"terminal", "Kitty"}, {"rdp_client", "KRDC"},
                                                                  {"vnc_client", "Remmina"}}
                                                   << 3 << 100 << 10 << "konsole" << "xfreerdp" << "vncviewer";
    // Names at the end of each list must be found as well, not only those near the front.
    QTest::newRow("last entries") << QVariantMap{{"terminal", "xterm"}, {"rdp_client", "remmina"},
                                                 {"vnc_client", "remmina"}}
                                  << 3 << 100 << 10 << "xterm" << "remmina" << "remmina";
}

// The seeding happens inside a block, so that handle is synced and released before the dialog
// reads the scope.
void TestAppSettingsDialog::stored_values()
{
    QFETCH(QVariantMap, settings);
    QFETCH(int, autosave);
    QFETCH(int, scale);
    QFETCH(int, threads);
    QFETCH(QString, term);
    QFETCH(QString, rdp);
    QFETCH(QString, vnc);

    {
        auto s = open_settings_scope(QStringLiteral("AppConfig"));
        for (auto it = settings.cbegin(); it != settings.cend(); ++it)
            s->setValue(it.key(), it.value());
        s->sync();
    }

    AppSettingsDialog dialog;
    QCOMPARE(dialog.spin_autosave->value(), autosave);
    QCOMPARE(dialog.spin_scale->value(), scale);
    QCOMPARE(dialog.spin_ping_threads->value(), threads);
    QCOMPARE(dialog.combo_term->currentText(), term);
    QCOMPARE(dialog.combo_rdp->currentText(), rdp);
    QCOMPARE(dialog.combo_vnc->currentText(), vnc);

    // OK writes what is shown: bounds, fallbacks and first entries included.
    press(dialog, QDialogButtonBox::Ok);
    // Keys the row never seeded are written with their defaults, so after OK the scope always
    // holds the same sixteen keys.
    QCOMPARE(stored_app_config(), (QVariantMap{{"autosave_interval", autosave},
                                               {"node_scale", scale},
                                               {"ping_method", "auto"},
                                               {"ping_threads", threads},
                                               {"ping_per_tick", 3},
                                               {"change_alerts", true},
                                               {"alert_sound", false},
                                               {"terminal", term},
                                               {"rdp_client", rdp},
                                               {"vnc_client", vnc},
                                               {"snmp_version", "v2c"},
                                               {"snmp_auth", "SHA"},
                                               {"snmp_priv", "AES-128"},
                                               {"snmp_timeout", 1},
                                               {"snmp_retries", 2},
                                               {"snmp_traffic_interval", 10}}));
}

// Edits the widgets directly, presses OK, checks the stored keys, then opens a second dialog to
// see the edits come back.
void TestAppSettingsDialog::ok_writes_edited_values()
{
    AppSettingsDialog dialog;
    dialog.show();
    dialog.spin_autosave->setValue(10);
    dialog.spin_scale->setValue(150);
    dialog.spin_ping_threads->setValue(1);
    // Index 2 is the third ping method entry, which is stored as "ping".
    dialog.combo_ping_method->setCurrentIndex(2);
    dialog.combo_term->setCurrentIndex(dialog.combo_term->findText(QStringLiteral("alacritty")));
    dialog.combo_rdp->setCurrentIndex(dialog.combo_rdp->findText(QStringLiteral("krdc")));
    dialog.combo_vnc->setCurrentIndex(dialog.combo_vnc->findText(QStringLiteral("remmina")));
    dialog.cb_alert_sound->setChecked(true);
    press(dialog, QDialogButtonBox::Ok);

    auto s = open_settings_scope(QStringLiteral("AppConfig"));
    // All sixteen keys are written, not only the edited ones.
    QCOMPARE(s->allKeys().size(), 16);
    QCOMPARE(s->value(QStringLiteral("alert_sound")).toBool(), true);
    QCOMPARE(s->value(QStringLiteral("ping_method")).toString(), QStringLiteral("ping"));
    // A default of 0 is outside every range checked here, so a missing key would fail the
    // comparison.
    QCOMPARE(read_int_setting(*s, QStringLiteral("autosave_interval"), 0), 10);
    QCOMPARE(read_int_setting(*s, QStringLiteral("node_scale"), 0), 150);
    QCOMPARE(read_int_setting(*s, QStringLiteral("ping_threads"), 0), 1);
    QCOMPARE(s->value(QStringLiteral("terminal")).toString(), QStringLiteral("alacritty"));
    QCOMPARE(s->value(QStringLiteral("rdp_client")).toString(), QStringLiteral("krdc"));
    QCOMPARE(s->value(QStringLiteral("vnc_client")).toString(), QStringLiteral("remmina"));

    // The next dialog opens with them.
    AppSettingsDialog next;
    QCOMPARE(next.spin_autosave->value(), 10);
    QCOMPARE(next.spin_scale->value(), 150);
    QCOMPARE(next.spin_ping_threads->value(), 1);
    QCOMPARE(next.combo_ping_method->currentText(), QStringLiteral("Системная утилита ping"));
    QCOMPARE(next.combo_term->currentText(), QStringLiteral("alacritty"));
    QCOMPARE(next.combo_rdp->currentText(), QStringLiteral("krdc"));
    QCOMPARE(next.combo_vnc->currentText(), QStringLiteral("remmina"));
}

// The three ways a user can reject the dialog: the Cancel button, the Escape key and closing the
// window.
void TestAppSettingsDialog::cancel_writes_nothing_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("Cancel button") << 0;
    QTest::newRow("Escape") << 1;
    QTest::newRow("window closed") << 2;
}

// Seeds an out-of-range scale and an unknown terminal; if anything were written on reject, these
// would turn into 200 and the first terminal entry.
void TestAppSettingsDialog::cancel_writes_nothing()
{
    QFETCH(int, how);
    {
        auto s = open_settings_scope(QStringLiteral("AppConfig"));
        s->setValue(QStringLiteral("node_scale"), 500);
        s->setValue(QStringLiteral("terminal"), QStringLiteral("tilix"));
        s->sync();
    }
    AppSettingsDialog dialog;
    dialog.show();
    dialog.spin_autosave->setValue(20);
    dialog.combo_vnc->setCurrentIndex(2);
    if (how == 0)
        press(dialog, QDialogButtonBox::Cancel);
    else if (how == 1)
        QTest::keyClick(&dialog, Qt::Key_Escape);
    else
        dialog.close();
    // Every path must end in Rejected and hide the dialog, and the scope must still hold only the
    // two raw seeded values, without the edited autosave, the VNC choice or the clamped scale.
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(stored_app_config(), (QVariantMap{{"node_scale", 500}, {"terminal", "tilix"}}));
}

// Only the exact lowercase names select an entry; an absent key, another case ("ICMP") or a number
// falls back to the first entry.
void TestAppSettingsDialog::ping_method_data()
{
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("absent") << QVariant() << "Автоматически";
    QTest::newRow("auto") << QVariant("auto") << "Автоматически";
    QTest::newRow("icmp") << QVariant("icmp") << "Встроенный (ICMP)";
    QTest::newRow("ping") << QVariant("ping") << "Системная утилита ping";
    QTest::newRow("unknown") << QVariant("ICMP") << "Автоматически";
    QTest::newRow("number") << QVariant(2) << "Автоматически";
}

// The choice sits on "Сеть (Ping)" with a line telling what it comes to on
// this machine; which socket opens here is the monitor's own test.
void TestAppSettingsDialog::ping_method()
{
    // An invalid QVariant marks the "absent" row, so no key is written and the dialog finds none.
    QFETCH(QVariant, stored);
    QFETCH(QString, shown);
    if (stored.isValid())
        open_settings_scope(QStringLiteral("AppConfig"))->setValue(QStringLiteral("ping_method"), stored);
    // describe_ping_setting builds the line under the choice; for the stored choice only its
    // prefix is checked.
    AppSettingsDialog dialog(describe_ping_setting);
    QVERIFY(dialog.tabs->widget(1)->isAncestorOf(dialog.combo_ping_method));
    QVERIFY(dialog.tabs->widget(1)->isAncestorOf(dialog.label_ping_method));
    QCOMPARE(row_label(dialog.combo_ping_method), QStringLiteral("Способ проверки:"));
    QCOMPARE(entries(dialog.combo_ping_method),
             (QStringList{"Автоматически", "Встроенный (ICMP)", "Системная утилита ping"}));
    QVERIFY(!dialog.combo_ping_method->isEditable());
    QCOMPARE(dialog.combo_ping_method->currentText(), shown);
    QVERIFY(dialog.label_ping_method->text().startsWith(QStringLiteral("Используется ")));

    // Changing the index updates the line at once: index 2 gives one fixed sentence, while index 1
    // is only checked for a phrase inside a longer text.
    dialog.combo_ping_method->setCurrentIndex(2);
    QCOMPARE(dialog.label_ping_method->text(), QStringLiteral("Используется системная утилита ping."));
    dialog.combo_ping_method->setCurrentIndex(1);
    QVERIFY(dialog.label_ping_method->text().contains(QStringLiteral("встроенная проверка")));
}

// Unknown names fall back to the first entry. Timeout 0 rises to 1, retries 50 drops to 10, the
// text "60" parses as 60, and "soon" gives the default of 10.
void TestAppSettingsDialog::snmp_tab_data()
{
    QTest::addColumn<QVariantMap>("stored");
    QTest::addColumn<QStringList>("shown");  // version, auth, priv, timeout, retries, interval
    QTest::newRow("defaults") << QVariantMap{} << QStringList{"v2c", "SHA", "AES-128", "1", "2", "10"};
    QTest::newRow("v3 with SHA-256")
        << QVariantMap{{"snmp_version", "v3"}, {"snmp_auth", "SHA-256"}, {"snmp_timeout", 5},
                       {"snmp_retries", 0}, {"snmp_traffic_interval", "60"}}
        << QStringList{"v3", "SHA-256", "AES-128", "5", "0", "60"};
    QTest::newRow("unknown names and numbers out of range")
        << QVariantMap{{"snmp_version", "v1"}, {"snmp_auth", "MD5"}, {"snmp_priv", "DES"}, {"snmp_timeout", 0},
                       {"snmp_retries", 50}, {"snmp_traffic_interval", "soon"}}
        << QStringList{"v2c", "SHA", "AES-128", "1", "10", "10"};
}

// Seeds the scope, checks the tab, the labels and the lists, switches to v3, edits, presses OK and
// reads the result back with read_snmp_settings, so the dialog must write in the form that reader
// accepts.
void TestAppSettingsDialog::snmp_tab()
{
    QFETCH(QVariantMap, stored);
    QFETCH(QStringList, shown);
    {
        auto s = open_settings_scope(QStringLiteral("AppConfig"));
        for (auto it = stored.cbegin(); it != stored.cend(); ++it)
            s->setValue(it.key(), it.value());
        s->sync();
    }
    AppSettingsDialog dialog;
    QVERIFY(dialog.tabs->widget(3)->isAncestorOf(dialog.spin_traffic_interval));
    QCOMPARE(row_label(dialog.spin_traffic_interval), QStringLiteral("Интервал опроса трафика:"));
    QCOMPARE(row_label(dialog.combo_snmp_version), QStringLiteral("Версия SNMP:"));
    QCOMPARE(entries(dialog.combo_snmp_version), (QStringList{"v2c", "v3"}));
    QCOMPARE(entries(dialog.combo_snmp_auth), (QStringList{"SHA", "SHA-256"}));
    QCOMPARE(entries(dialog.combo_snmp_priv), (QStringList{"AES-128"}));
    // The shown values are gathered as text so one comparison covers combos and spin boxes alike.
    const QStringList now{dialog.combo_snmp_version->currentText(), dialog.combo_snmp_auth->currentText(),
                          dialog.combo_snmp_priv->currentText(), QString::number(dialog.spin_snmp_timeout->value()),
                          QString::number(dialog.spin_snmp_retries->value()),
                          QString::number(dialog.spin_traffic_interval->value())};
    QCOMPARE(now, shown);
    // The algorithms are for SNMPv3 only.
    QCOMPARE(dialog.combo_snmp_auth->isEnabled(), shown[0] == QLatin1String("v3"));
    // Choosing v3 must enable both algorithm combos, whatever version was stored.
    dialog.combo_snmp_version->setCurrentText(QStringLiteral("v3"));
    QVERIFY(dialog.combo_snmp_auth->isEnabled());
    QVERIFY(dialog.combo_snmp_priv->isEnabled());
    dialog.combo_snmp_auth->setCurrentText(QStringLiteral("SHA-256"));
    dialog.spin_snmp_timeout->setValue(3);
    press(dialog, QDialogButtonBox::Ok);

    // What the SNMP room reads afterwards.
    auto s = open_settings_scope(QStringLiteral("AppConfig"));
    const SnmpSettings read = read_snmp_settings(*s);
    QCOMPARE(read.version, QStringLiteral("v3"));
    QCOMPARE(read.auth, QStringLiteral("SHA-256"));
    QCOMPARE(read.priv, QStringLiteral("AES-128"));
    QCOMPARE(read.timeout_s, 3);
    // Retries and the interval were not edited, so they read back as the values shown after
    // clamping or fallback, for example 10 for the seeded 50.
    QCOMPARE(read.retries, shown[4].toInt());
    QCOMPARE(read.traffic_interval_s, shown[5].toInt());
}

KESTRUNE_TEST_MAIN(TestAppSettingsDialog)
#include "test_app_settings_dialog.moc"
