// "Сведения SNMP…" against the lab's agents: it shows at once, fills in as
// answers come, measures rates, and says why when there is nothing to show.
#include "snmp/snmp_info_dialog.h"
#include "snmp_lab.h"
#include "support/test_main.h"

#include <QLabel>
#include <QTableWidget>
#include <QTest>

namespace {

// Looks up one table cell and returns an empty string when no item is there, so a check on a blank
// cell reads as a plain comparison with QString() and does not dereference null.
QString cell(const SnmpInfoDialog& d, int row, int column)
{
    const QTableWidgetItem* item = d.interfaces->item(row, column);
    return item ? item->text() : QString();
}

// Scans the Name column from the top and returns the first row that matches, or -1 when no row
// does, so callers test for a non-negative row before using it.
int row_named(const SnmpInfoDialog& d, const QString& name)
{
    for (int row = 0; row < d.interfaces->rowCount(); ++row) {
        if (cell(d, row, SnmpInfoDialog::ColName) == name)
            return row;
    }
    return -1;
}

}  // namespace

class TestSnmpInfoDialog : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void switch_facts_and_rates_data();
    void switch_facts_and_rates();
    void says_why_data();
    void says_why();
};

void TestSnmpInfoDialog::switch_facts_and_rates_data()
{
    // Each row picks a protocol; a v2c target goes to sw1 and a v3 target is expected to answer as
    // sw2.
    QTest::addColumn<bool>("v3");
    QTest::newRow("v2c switch") << false;
    QTest::newRow("v3 switch") << true;
}

void TestSnmpInfoDialog::switch_facts_and_rates()
{
    QFETCH(bool, v3);
    REQUIRE_SNMP_LAB(lab);
    const SnmpLabDevice& device = v3 ? lab.sw2 : lab.sw1;
    SnmpInfoDialog dialog(v3 ? lab.v3() : lab.v2c(lab.sw1));
    // Sets how far apart the readings that rates come from are taken, so several readings fit
    // inside the 30 s wait for the mgmt0 rate below.
    dialog.rate_interval_ms = 2000;
    // Built without waiting for any answer: they come later, as events.
    QVERIFY(!dialog.system_known());
    QCOMPARE(dialog.status_label->text(), QStringLiteral("Опрос %1…").arg(device.ip));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Сведения SNMP — %1").arg(device.ip));
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));

    // QTRY keeps the event loop running and re-checks, for up to 30 s, until both the system group
    // and the interface table have arrived.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.system_known() && dialog.interfaces_known(), 30000);
    QVERIFY2(dialog.error_text().isEmpty(), qPrintable(dialog.error_text()));
    QCOMPARE(dialog.name_value->text(), device.name);
    // The uptime must be shown with a days part, " дн. ", whatever the count of days.
    QVERIFY2(dialog.uptime_value->text().contains(QStringLiteral(" дн. ")), qPrintable(dialog.uptime_value->text()));
    QVERIFY(dialog.location_value->text().startsWith(QLatin1String("Kestrune lab")));

    // The cables, as the device names them, with their state.
    for (const QString& port : {QStringLiteral("swp1"), QStringLiteral("swp2"), QStringLiteral("swp3")}) {
        const int row = row_named(dialog, port);
        QVERIFY2(row >= 0, qPrintable(port));
        QCOMPARE(cell(dialog, row, SnmpInfoDialog::ColAdmin), QStringLiteral("up"));
        QCOMPARE(cell(dialog, row, SnmpInfoDialog::ColOper), QStringLiteral("up"));
        // A MAC shown as six two-digit hex octets with five separators is 6 × 2 + 5 = 17
        // characters.
        QCOMPARE(cell(dialog, row, SnmpInfoDialog::ColMac).size(), 17);
    }
    // The loopback has no hardware address, so its MAC cell must stay empty.
    QCOMPARE(cell(dialog, row_named(dialog, QStringLiteral("lo")), SnmpInfoDialog::ColMac), QString());

    // The management cable carries this very polling: its rate shows up
    // within a few readings.
    const int mgmt = row_named(dialog, QStringLiteral("mgmt0"));
    QVERIFY(mgmt >= 0);
    // A rate of "0 …" would not show that the counters moved between readings, so the test waits
    // for a non-zero bit rate.
    QTRY_VERIFY_WITH_TIMEOUT(cell(dialog, mgmt, SnmpInfoDialog::ColIn).endsWith(QStringLiteral("бит/с")) &&
                                 !cell(dialog, mgmt, SnmpInfoDialog::ColIn).startsWith(QLatin1String("0 ")),
                             30000);
    QVERIFY(dialog.rates_known());
    QVERIFY(dialog.error_text().isEmpty());
}

void TestSnmpInfoDialog::says_why_data()
{
    // text is a fragment of the expected status line; system_shown says whether the system facts
    // still appear despite the error.
    QTest::addColumn<QString>("case_name");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("system_shown");
    QTest::newRow("no agent") << "no agent" << "Нет ответа SNMP от " << false;
    QTest::newRow("wrong v3 passphrase") << "wrong passphrase" << "usmStatsWrongDigests" << false;
    QTest::newRow("wrong community") << "wrong community" << "не принимает community" << false;
    // The hostile agent answers its system group but sends interface counters as text, so an error
    // shows while the name still fills in.
    QTest::newRow("hostile: counters as text") << "hostile" << "OCTET STRING вместо Counter64" << true;
}

void TestSnmpInfoDialog::says_why()
{
    QFETCH(QString, case_name);
    QFETCH(QString, text);
    QFETCH(bool, system_shown);
    REQUIRE_SNMP_LAB(lab);
    SnmpTarget target;
    if (case_name == QLatin1String("no agent")) {
        target = lab.v2c(lab.srv1);
        // Nothing listens on port 1161 of srv1, so the request goes unanswered.
        target.port = 1161;
    } else if (case_name == QLatin1String("wrong passphrase")) {
        target = lab.v3("not-the-passphrase");
    } else if (case_name == QLatin1String("wrong community")) {
        target = lab.v2c(lab.srv2, "kst-not-the-community");
    } else {
        target = lab.v2c(lab.hostile);
    }
    // With a 500 ms timeout and one retry, a silent agent is given up after (1 + 1) × 500 = 1000
    // ms.
    target.timeout_ms = 500;
    target.retries = 1;
    SnmpInfoDialog dialog(target);
    dialog.show();
    QTRY_VERIFY_WITH_TIMEOUT(!dialog.error_text().isEmpty(), 30000);
    QVERIFY2(dialog.status_label->text().contains(text), qPrintable(dialog.status_label->text()));
    if (case_name == QLatin1String("no agent"))
        QCOMPARE(dialog.status_label->text(), QStringLiteral("Нет ответа SNMP от %1").arg(target.address));
    // Only the hostile agent gets far enough for the name to show; every refusal must leave the
    // interface table empty.
    if (system_shown)
        QTRY_COMPARE_WITH_TIMEOUT(dialog.name_value->text(), lab.hostile.name, 30000);
    else
        QCOMPARE(dialog.interfaces->rowCount(), 0);
}

KESTRUNE_TEST_MAIN(TestSnmpInfoDialog)
#include "test_snmp_info_dialog.moc"
