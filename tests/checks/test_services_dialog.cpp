// "Службы…" driven through its widgets.

#include "support/scripted_prompts.h"
#include "support/test_main.h"

#include "checks/services_dialog.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

// Reads and drives the dialog's widget members directly, so each test works the controls a user
// would and then reads the outcome through get_checks after OK.
class TestServicesDialog : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void edits_the_list_of_one_node();
    void refuses_a_check_that_cannot_run_data();
    void refuses_a_check_that_cannot_run();
    void one_check_for_a_selection_data();
    void one_check_for_a_selection();
};

void TestServicesDialog::edits_the_list_of_one_node()
{
    ServiceCheck ssh;
    ssh.port = 22;
    ServiceCheck cert;
    cert.kind = CheckKind::Tls;
    cert.port = 8443;
    cert.warn_days = 30;
    cert.verify_chain = false;
    ServicesDialog d(QStringLiteral("web"), QStringLiteral("10.0.0.5"), 15, {ssh, cert});
    QCOMPARE(d.windowTitle(), QStringLiteral("Службы — web"));
    QCOMPARE(d.check_list->count(), 2);
    QCOMPARE(d.check_list->item(0)->text(), QStringLiteral("TCP-порт — TCP 22"));
    // A check's own interval of 0 is shown with this special text, which names the node's interval
    // instead.
    QCOMPARE(d.interval_spin->specialValueText(), QStringLiteral("как у узла (15 сек)"));

    d.check_list->setCurrentRow(1);
    QCOMPARE(d.kind_combo->currentText(), QStringLiteral("Сертификат TLS"));
    QCOMPARE(d.tls_port_spin->value(), 8443);
    QCOMPARE(d.warn_days_spin->value(), 30);
    // The box is the inverse of verify_chain: cert was built with verify_chain false, so the box
    // starts checked.
    QVERIFY(d.tls_skip_chain_check->isChecked());
    d.tls_port_spin->setValue(443);
    // Editing a field rewrites the selected list row at once, with no separate apply step.
    QCOMPARE(d.check_list->item(1)->text(), QStringLiteral("Сертификат TLS — Сертификат :443"));

    d.add_actions.at(1)->trigger();  // HTTP(S)
    QCOMPARE(d.check_list->currentRow(), 2);
    QCOMPARE(d.url_edit->text(), QStringLiteral("http://{адрес}/"));
    // The list text puts the node's address in place of {адрес}, while url_edit keeps the
    // placeholder as it is stored.
    QCOMPARE(d.check_list->item(2)->text(), QStringLiteral("HTTP(S) — http://10.0.0.5/"));
    d.body_text_edit->setText(QStringLiteral("всё хорошо"));
    d.timeout_spin->setValue(5);

    d.check_list->setCurrentRow(0);
    // Removing ssh moves the TLS check to index 0 and the new HTTP check to index 1, which is the
    // order get_checks returns.
    d.remove_button->click();

    // Created just before OK, so its asked list holds only the prompts raised while accepting.
    ScriptedPrompts prompts;
    d.buttons->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(prompts.asked.size(), 0);
    QCOMPARE(d.result(), int(QDialog::Accepted));
    const std::vector<ServiceCheck> got = d.get_checks();
    QCOMPARE(got.size(), size_t(2));
    QCOMPARE(got[0].kind, CheckKind::Tls);
    QCOMPARE(got[0].port, 443);
    QCOMPARE(got[0].warn_days, 30);
    QVERIFY(!got[0].verify_chain);
    QCOMPARE(got[1].kind, CheckKind::Http);
    QCOMPARE(got[1].body_text, QStringLiteral("всё хорошо"));
    QCOMPARE(got[1].timeout, 5);
    // Fields the test never touched come back as a new check's defaults: interval 0 and two
    // failures.
    QCOMPARE(got[1].interval, 0);
    QCOMPARE(got[1].failures, 2);
}

void TestServicesDialog::refuses_a_check_that_cannot_run_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("text");  // what is typed: URL, expected status or DNS name
    QTest::addColumn<QString>("message");

    QTest::newRow("URL of another scheme") << "10.0.0.5" << int(CheckKind::Http) << "ftp://files/"
                                           << "Проверка «ftp://files/»: неверный URL: ftp://files/.";
    QTest::newRow("expected status not a code") << "10.0.0.5" << int(CheckKind::Http) << "двести"
                                                << "Проверка «http://10.0.0.5/»: неверный ожидаемый код: двести.";
    QTest::newRow("DNS of an address") << "10.0.0.5" << int(CheckKind::Dns) << ""
                                       << "Проверка «DNS 10.0.0.5»: укажите имя: адрес узла не имя.";
    QTest::newRow("node without address") << "" << int(CheckKind::Tcp) << ""
                                          << "Проверка «TCP 22»: у узла нет адреса.";
}

void TestServicesDialog::refuses_a_check_that_cannot_run()
{
    QFETCH(QString, host);
    QFETCH(int, kind);
    QFETCH(QString, text);
    QFETCH(QString, message);
    // With an empty check list nothing is selected, so the editor starts disabled.
    ServicesDialog d(QStringLiteral("web"), host, 10, {});
    QVERIFY(!d.editor->isEnabled());
    // add_actions is indexed by CheckKind value, so the row's kind picks the matching add action.
    d.add_actions.at(kind)->trigger();
    // For HTTP a colon marks the text as a URL, and any other HTTP text goes to the expected
    // status. DNS and TCP rows type nothing and depend on the host alone.
    if (kind == int(CheckKind::Http) && text.contains(QLatin1Char(':')))
        d.url_edit->setText(text);
    else if (kind == int(CheckKind::Http))
        d.status_edit->setText(text);
    ScriptedPrompts prompts;
    d.buttons->button(QDialogButtonBox::Ok)->click();
    // There is exactly one message, and its text opens with the check's list label, e.g. «TCP 22»
    // for a default TCP check.
    QCOMPARE(prompts.asked.size(), 1);
    QCOMPARE(prompts.last().title, QStringLiteral("Службы"));
    QCOMPARE(prompts.last().text, message);
    // The refused OK leaves the dialog open rather than accepted.
    QVERIFY(d.result() != int(QDialog::Accepted));
}

void TestServicesDialog::one_check_for_a_selection_data()
{
    QTest::addColumn<int>("nodes");
    QTest::addColumn<QString>("title");
    // The rows cover the Russian count forms: 1 and 21 take "узла", 5 and 11 take "узлов".
    QTest::newRow("1") << 1 << "Службы — для 1 узла";
    QTest::newRow("5") << 5 << "Службы — для 5 узлов";
    QTest::newRow("11") << 11 << "Службы — для 11 узлов";
    QTest::newRow("21") << 21 << "Службы — для 21 узла";
}

void TestServicesDialog::one_check_for_a_selection()
{
    QFETCH(int, nodes);
    QFETCH(QString, title);
    // Built from a node count, the dialog edits one check for all the nodes and has no list, so
    // check_list stays null.
    ServicesDialog d(nodes);
    QCOMPARE(d.windowTitle(), title);
    QVERIFY(!d.check_list);
    // kind_combo's entries follow CheckKind order, so the enum value serves as the index.
    d.kind_combo->setCurrentIndex(int(CheckKind::Http));
    d.url_edit->setText(QStringLiteral("https://{адрес}:8443/health"));
    d.status_edit->setText(QStringLiteral("200"));
    d.http_skip_chain_check->setChecked(true);
    ScriptedPrompts prompts;
    d.buttons->button(QDialogButtonBox::Ok)->click();
    QCOMPARE(prompts.asked.size(), 0);
    const std::vector<ServiceCheck> got = d.get_checks();
    QCOMPARE(got.size(), size_t(1));
    QCOMPARE(got[0].kind, CheckKind::Http);
    // With no single node, the {адрес} placeholder is kept in the result and not substituted.
    QCOMPARE(got[0].url, QStringLiteral("https://{адрес}:8443/health"));
    QCOMPARE(got[0].expected_status, QStringLiteral("200"));
    QVERIFY(!got[0].verify_chain);
}

KESTRUNE_TEST_MAIN(TestServicesDialog)

#include "test_services_dialog.moc"
