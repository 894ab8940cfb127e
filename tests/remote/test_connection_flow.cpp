// The connection flow up to the launch: keychain on demand, the connection
// dialog in both shapes, the checks of the answer and the rule saved from a
// manual entry. Prompts are scripted; the dialog is driven through its
// widgets while it runs modally.
#include "keychain/credential_rules.h"
#include "keychain/keychain.h"
#include "remote/connection_dialog.h"
#include "remote/connection_flow.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>

namespace {

using Kind = Prompt::Kind;
// Master password that make_vault_holding seals every vault with; tests that must unlock the
// keychain queue it as the scripted answer to the master password prompt.
const QString kMaster = QStringLiteral("master-pw");

// Acts on the connection dialog once it runs modally. Bound to a context
// object, so a dialog that never opens leaves no timer behind.
class DialogProbe : public QObject {
public:
    // Called on the dialog the timer finds, with no check that it is set, so a test must assign it
    // before the dialog opens.
    std::function<void(ConnectionDialog*)> act;
    // Set only when the timer finds a ConnectionDialog as the active modal widget, so tests can
    // tell whether the flow reached the dialog at all.
    bool opened = false;

    // The zero-delay timer fires only once an event loop runs; here that is the dialog's own modal
    // loop inside request_connection, so it must be armed before that call and it sees the dialog
    // already active.
    void arm()
    {
        QTimer::singleShot(0, this, [this] {
            auto* dialog = qobject_cast<ConnectionDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            opened = true;
            act(dialog);
            // If act neither accepted nor rejected, rejecting here ends the modal loop, so a
            // failed check inside act cannot leave the test blocked.
            if (dialog->isVisible())
                dialog->reject();
        });
    }
};

// Fills the manual form and accepts.
std::function<void(ConnectionDialog*)> manual(const QString& user, const QString& password, bool save)
{
    // Captures by value so the returned action outlives the call. The last combo entry is the
    // manual-entry item when rules are offered, and the only placeholder item when none are, so
    // both cases reach the form.
    return [=](ConnectionDialog* d) {
        d->combo->setCurrentIndex(d->combo->count() - 1);
        d->user_edit->setText(user);
        d->password_edit->setText(password);
        d->cb_save->setChecked(save);
        d->accept();
    };
}

// Builds one credential entry with the keys ip, protocol, user and password; used both to seed
// vaults and to build the rule a save is expected to write.
Json rule(const char* ip, const char* proto, const char* user, const char* password)
{
    return Json{{"ip", ip}, {"protocol", proto}, {"user", user}, {"password", password}};
}

// Joins title and text as "title|text" for each Warning prompt in the order asked, so one
// comparison checks wording, order and count at once.
QStringList warnings_of(const ScriptedPrompts& prompts)
{
    QStringList out;
    for (const Prompt& p : prompts.asked)
        if (p.kind == Kind::Warning)
            out << p.title + u'|' + p.text;
    return out;
}

}  // namespace

class TestConnectionFlow : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void no_profile_stops_at_once();
    void cancelled_unlock_offers_manual_entry_and_still_connects();
    void two_wrong_master_passwords_warn_once();
    void matching_rule_is_preselected_with_form_hidden();
    void root_box_only_for_ssh_data();
    void root_box_only_for_ssh();
    void checks_of_the_answer_data();
    void checks_of_the_answer();
    void saved_rule_reads_slash_32_and_is_offered_next_time_data();
    void saved_rule_reads_slash_32_and_is_offered_next_time();
    void cancelled_dialog_stops();
    void manual_entry_leaves_vault_of_other_form_data();
    void manual_entry_leaves_vault_of_other_form();

private:
    std::unique_ptr<QTemporaryDir> profile_;
    // Null at the start of each test and handed to request_connection by reference; tests read it
    // after the call, so they expect the flow to fill it.
    std::unique_ptr<Keychain> keychain_;

    // A vault in the profile holding `rules`, left locked in a fresh keychain.
    void make_vault(const Json& rules) { make_vault_holding(Json{{"credentials", rules}}); }

    // Writes the document as given, even in a shape the flow does not expect, through a separate
    // Keychain, then clears keychain_ so the flow must open the vault itself and ask for the
    // master password.
    void make_vault_holding(const Json& document)
    {
        Keychain maker(profile_->path());
        maker.create_vault(kMaster);
        maker.save_data(document);
        keychain_.reset();
    }

    // Arms the probe first, because request_connection does not return until the dialog's modal
    // loop ends.
    std::optional<ConnectionRequest> connect_with(DialogProbe& probe, const QString& ip, const QString& proto)
    {
        probe.arm();
        return request_connection(nullptr, profile_->path(), keychain_, ip, proto);
    }
};

// Runs before each test function: a new empty profile directory and no keychain, so no test sees
// another's vault.
void TestConnectionFlow::init()
{
    profile_ = std::make_unique<QTemporaryDir>();
    keychain_.reset();
}

void TestConnectionFlow::no_profile_stops_at_once()
{
    ScriptedPrompts prompts;
    DialogProbe probe;
    probe.act = [](ConnectionDialog* d) { d->accept(); };
    // processEvents after the call lets the armed timer fire; opened staying false then shows no
    // dialog ran, rather than the timer simply being still pending.
    probe.arm();
    QVERIFY(!request_connection(nullptr, QString(), keychain_, QStringLiteral("10.0.0.5"), QStringLiteral("SSH")));
    QCoreApplication::processEvents();
    QVERIFY(!probe.opened);
    QCOMPARE(warnings_of(prompts), QStringList{QStringLiteral("Ошибка|Профиль не выбран!")});
}

void TestConnectionFlow::cancelled_unlock_offers_manual_entry_and_still_connects()
{
    make_vault(Json::array({rule("10.0.0.5", "SSH", "saved", "pw")}));
    // With no scripted answers the text prompt is cancelled; the dialog still opens, offering only
    // the placeholder with the form visible, and a manual entry still yields a request while the
    // keychain stays locked.
    ScriptedPrompts prompts;  // the master password prompt is cancelled
    DialogProbe probe;
    probe.act = [](ConnectionDialog* d) {
        QCOMPARE(d->combo->count(), 1);
        QCOMPARE(d->combo->itemText(0), QStringLiteral("--- Нет сохраненных паролей ---"));
        QVERIFY(!d->form->isHidden());
        manual(QStringLiteral("u"), QStringLiteral("p"), true)(d);
    };
    const auto request = connect_with(probe, QStringLiteral("10.0.0.5"), QStringLiteral("SSH"));
    QVERIFY(probe.opened);
    QVERIFY(request);
    QCOMPARE(request->user, QStringLiteral("u"));
    QCOMPARE(request->password, QStringLiteral("p"));
    QCOMPARE(prompts.count(Kind::Text), 1);
    QCOMPARE(prompts.asked[0].title, QStringLiteral("Связка ключей"));
    QCOMPARE(prompts.asked[0].echo, QLineEdit::Password);
    QCOMPARE(warnings_of(prompts),
             QStringList{QStringLiteral("Внимание|Связка ключей не создана или заблокирована. Пароль не будет сохранен.")});
    QVERIFY(!keychain_->is_unlocked());
}

void TestConnectionFlow::two_wrong_master_passwords_warn_once()
{
    make_vault(Json::array({rule("10.0.0.5", "SSH", "saved", "pw")}));
    ScriptedPrompts prompts;
    // Answers are consumed in order; the test expects two master password prompts but only one
    // wrong-password warning, and a dialog that offers no rules.
    prompts.answers << QStringLiteral("wrong-1") << QVariant() << QStringLiteral("wrong-2");
    DialogProbe probe;
    probe.act = [](ConnectionDialog* d) {
        QCOMPARE(d->combo->itemText(0), QStringLiteral("--- Нет сохраненных паролей ---"));
        d->reject();
    };
    QVERIFY(!connect_with(probe, QStringLiteral("10.0.0.5"), QStringLiteral("SSH")));
    QVERIFY(probe.opened);
    QCOMPARE(prompts.count(Kind::Text), 2);
    QCOMPARE(warnings_of(prompts), QStringList{QStringLiteral("Ошибка|Неверный пароль! Попробуйте еще раз.")});
}

void TestConnectionFlow::matching_rule_is_preselected_with_form_hidden()
{
    // Three rules: a /8 network for SSH, the exact address for RDP and the exact address with
    // lowercase "ssh". The RDP rule is left out and the lowercase one is offered, so the protocol
    // match ignores case; the offered rules keep vault order and the first is preselected.
    make_vault(Json::array({rule("10.0.0.0/8", "SSH", "wide", "pw-wide"), rule("10.0.0.5", "RDP", "rdp", "x"),
                            rule("10.0.0.5", "ssh", "exact", "pw-exact")}));
    ScriptedPrompts prompts;
    prompts.answers << kMaster;
    DialogProbe probe;
    probe.act = [](ConnectionDialog* d) {
        QCOMPARE(d->windowTitle(), QStringLiteral("Подключение к 10.0.0.5 (SSH)"));
        QCOMPARE(d->combo->count(), 3);
        QCOMPARE(d->combo->itemText(0), QStringLiteral("wide (Правило: 10.0.0.0/8)"));
        QCOMPARE(d->combo->itemText(1), QStringLiteral("exact (Правило: 10.0.0.5)"));
        QCOMPARE(d->combo->itemText(2), QStringLiteral("--- Ввести другие данные ---"));
        QCOMPARE(d->combo->currentIndex(), 0);
        QVERIFY(d->form->isHidden());
        // For SSH the root box exists, is visible and starts unchecked.
        QVERIFY(d->cb_root && !d->cb_root->isHidden() && !d->cb_root->isChecked());
        d->combo->setCurrentIndex(2);
        QVERIFY(!d->form->isHidden());
        d->combo->setCurrentIndex(1);
        QVERIFY(d->form->isHidden());
        d->cb_save->setChecked(true);  // ignored for a rule
        d->cb_root->setChecked(true);
        d->accept();
    };
    const auto request = connect_with(probe, QStringLiteral("10.0.0.5"), QStringLiteral("SSH"));
    QVERIFY(request);
    QCOMPARE(request->user, QStringLiteral("exact"));
    QCOMPARE(request->password, QStringLiteral("pw-exact"));
    QVERIFY(request->as_root);
    QVERIFY(keychain_->is_unlocked());
    // Still three rules: ticking save while a rule is selected writes nothing, and the request
    // carries the rule's user and password with the root flag.
    QCOMPARE(rules_of(keychain_->load_data()).size(), 3u);
    QVERIFY(warnings_of(prompts).isEmpty());
}

void TestConnectionFlow::root_box_only_for_ssh_data()
{
    QTest::addColumn<QString>("proto");
    QTest::addColumn<bool>("has_root");
    QTest::newRow("SSH") << "SSH" << true;
    QTest::newRow("RDP") << "RDP" << false;
    QTest::newRow("VNC") << "VNC" << false;
}

void TestConnectionFlow::root_box_only_for_ssh()
{
    QFETCH(QString, proto);
    QFETCH(bool, has_root);
    // Built directly, without the flow, to check that only SSH gets a root box and that
    // get_credentials reports as_root exactly when that box exists and is ticked.
    ConnectionDialog dialog(QStringLiteral("10.0.0.5"), proto, nullptr);
    QCOMPARE(dialog.cb_root != nullptr, has_root);
    if (dialog.cb_root)
        dialog.cb_root->setChecked(true);
    QCOMPARE(dialog.get_credentials().as_root, has_root);
}

void TestConnectionFlow::checks_of_the_answer_data()
{
    QTest::addColumn<QString>("proto");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    // Non-empty means exactly one Error warning with that text and no request.
    QTest::addColumn<QString>("warning");  // empty: the connection goes ahead

    QTest::newRow("vnc without user") << "VNC" << "" << "pw" << "";
    QTest::newRow("ssh without user") << "SSH" << "" << "pw" << "Пользователь не может быть пустым для SSH!";
    QTest::newRow("rdp without user") << "RDP" << "" << "pw" << "Пользователь не может быть пустым для RDP!";
    // With both fields empty the password warning is the one shown, so the password check runs
    // before the user check.
    QTest::newRow("empty password first") << "SSH" << "" << "" << "Пароль не может быть пустым!";
    // Fields holding only spaces count as filled and are passed on unchanged.
    QTest::newRow("blanks are not trimmed") << "SSH" << " " << " " << "";
}

void TestConnectionFlow::checks_of_the_answer()
{
    QFETCH(QString, proto);
    QFETCH(QString, user);
    QFETCH(QString, password);
    QFETCH(QString, warning);
    ScriptedPrompts prompts;
    DialogProbe probe;
    probe.act = manual(user, password, false);
    const auto request = connect_with(probe, QStringLiteral("10.0.0.5"), proto);
    QCOMPARE(bool(request), warning.isEmpty());
    QCOMPARE(warnings_of(prompts), warning.isEmpty() ? QStringList() : QStringList{QStringLiteral("Ошибка|") + warning});
    if (request) {
        QCOMPARE(request->user, user);
        QCOMPARE(request->password, password);
        QCOMPARE(request->proto, proto);
    }
}

void TestConnectionFlow::saved_rule_reads_slash_32_and_is_offered_next_time_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("stored");
    QTest::newRow("address") << "10.0.0.5" << "10.0.0.5/32";
    QTest::newRow("host name: its address") << "localhost" << "127.0.0.1/32";
    QTest::newRow("unresolvable: as typed") << "nowhere.invalid" << "nowhere.invalid/32";
}

void TestConnectionFlow::saved_rule_reads_slash_32_and_is_offered_next_time()
{
    QFETCH(QString, target);
    QFETCH(QString, stored);
    make_vault(Json::array());
    ScriptedPrompts prompts;
    prompts.answers << kMaster;
    DialogProbe probe;
    probe.act = manual(QStringLiteral("adm"), QStringLiteral(" pw "), true);
    QVERIFY(connect_with(probe, target, QStringLiteral("RDP")));
    // The same act runs again because each connect_with re-arms the probe; saving twice yields two
    // identical rules, and the password's surrounding spaces are kept.
    QVERIFY(connect_with(probe, target, QStringLiteral("RDP")));  // saved twice: two rules

    const Json expected = rule(stored.toUtf8().constData(), "RDP", "adm", " pw ");
    // Comparing the serialized documents checks entry order and every field of both rules, not
    // just that some rule exists.
    QCOMPARE(QString::fromStdString(keychain_->load_data().dump()),
             QString::fromStdString(Json{{"credentials", Json::array({expected, expected})}}.dump()));

    const bool matchable = !target.endsWith(QLatin1String(".invalid"));
    // Captures by reference; stored and matchable outlive the call, which returns before this
    // scope ends.
    probe.act = [&](ConnectionDialog* d) {
        QCOMPARE(d->combo->itemText(0), matchable ? QStringLiteral("adm (Правило: %1)").arg(stored)
                                                  : QStringLiteral("--- Нет сохраненных паролей ---"));
        d->accept();
    };
    const auto request = connect_with(probe, target, QStringLiteral("RDP"));
    // When the saved rule is not offered, accepting the empty manual form is refused with one
    // warning and no request.
    QCOMPARE(bool(request), matchable);  // unmatched: the empty manual form is refused
    QVERIFY(warnings_of(prompts).size() == (matchable ? 0 : 1));
}

void TestConnectionFlow::cancelled_dialog_stops()
{
    ScriptedPrompts prompts;
    DialogProbe probe;
    probe.act = [](ConnectionDialog* d) { d->reject(); };
    // With an empty profile nothing at all is asked before the dialog, and rejecting it ends the
    // flow without a request.
    QVERIFY(!connect_with(probe, QStringLiteral("10.0.0.5"), QStringLiteral("VNC")));
    QVERIFY(probe.opened);
    QVERIFY(prompts.asked.isEmpty());
}

void TestConnectionFlow::manual_entry_leaves_vault_of_other_form_data()
{
    QTest::addColumn<QString>("document");
    // Each row is valid JSON in a shape other than an object whose credentials is a list: a
    // top-level list, a bare string, and credentials as an object.
    QTest::newRow("a list") << QStringLiteral(R"([{"ip": "10.0.0.1/32"}])");
    QTest::newRow("a text") << QStringLiteral(R"("rules")");
    QTest::newRow("credentials not a list") << QStringLiteral(R"({"credentials": {"ip": "10.0.0.1/32"}})");
}

void TestConnectionFlow::manual_entry_leaves_vault_of_other_form()
{
    QFETCH(QString, document);
    // Parsed once and compared with the vault's contents afterwards, to show the manual save left
    // the stored document unchanged.
    const Json held = Json::parse(document.toStdString());
    make_vault_holding(held);
    ScriptedPrompts prompts;
    prompts.answers << kMaster;
    DialogProbe probe;
    probe.act = manual(QStringLiteral("adm"), QStringLiteral("pw"), true);
    // The session goes ahead; only the rule is not written.
    QVERIFY(connect_with(probe, QStringLiteral("10.0.0.7"), QStringLiteral("SSH")));
    QCOMPARE(QString::fromStdString(keychain_->load_data().dump()), QString::fromStdString(held.dump()));
    const QStringList warned = warnings_of(prompts);
    QCOMPARE(warned.size(), 1);
    // Only a fragment of the warning is checked; on failure QVERIFY2 prints the whole text.
    QVERIFY2(warned.first().contains(QStringLiteral("не в ожидаемом формате")), qPrintable(warned.first()));
}

KESTRUNE_TEST_MAIN(TestConnectionFlow)
#include "test_connection_flow.moc"
