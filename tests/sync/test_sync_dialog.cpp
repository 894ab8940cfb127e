/*
 * Drives the profile sync dialog, the background push that follows a save, and the versions list
 * against a live sync service taken from the environment, with small HTTPS stub servers for
 * answers the service cannot be made to give. Every test starts from init(), which rewrites the
 * SyncConfig settings scope, resets the profile directory to `original` and empties the token
 * store, so tests share only these three things and the service itself. A dialog is built after
 * the token and settings it should read are in place, and ScriptedPrompts answers are queued
 * before the call that raises the box they answer. Background pushes are observed through the
 * AutoSync child that auto_sync_after_save leaves on the window, by waiting for its push_finished
 * signal.
 */
#include "app/settings_scopes.h"
#include "support/scripted_prompts.h"
#include "support/test_main.h"
#include "sync/auto_sync.h"
#include "sync/sync_config.h"
#include "sync/sync_dialog.h"
#include "sync/sync_token_store.h"
#include "sync/sync_versions_dialog.h"
#include "sync/universal_sync_client.h"
#include "sync_fixture.h"

#include "sync/profile_transfer.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMap>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <optional>
#include <vector>

#include <sys/inotify.h>
#include <unistd.h>

using namespace sync_test;

namespace {

using Tree = QMap<QString, QByteArray>;

// Maps each file under `root`, by its path relative to `root`, to its bytes, so that a whole
// profile can be compared with one QCOMPARE; directories themselves do not appear, so an empty
// directory leaves no trace.
Tree read_tree(const QString& root)
{
    Tree tree;
    // Hidden is needed because most profile files (.data, .key, .data.bak) start with a dot and
    // would otherwise be skipped.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        tree.insert(QDir(root).relativeFilePath(path), f.readAll());
    }
    return tree;
}

// Writes each entry over any existing file and leaves every other file in place, so a partial tree
// edits a profile rather than replacing it.
void write_tree(const QString& root, const Tree& tree)
{
    for (auto it = tree.cbegin(); it != tree.cend(); ++it) {
        const QString path = QDir(root).filePath(it.key());
        // Parent directories are created first so that nested keys such as the script under
        // "scripts/" can be written.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(it.value());
    }
}

// Rounds up to whole 32-bit words and cuts the result back: for size 5, (5 + 3) / 4 = 2 words are
// filled and the first 5 of their 8 bytes are kept. The fixed seed gives the same bytes on every
// run, and random content keeps a zip of it close to its raw size.
QByteArray random_bytes(qsizetype size)
{
    std::vector<quint32> words(std::size_t(size + 3) / 4);
    QRandomGenerator(11).fillRange(words.data(), qsizetype(words.size()));
    return QByteArray(reinterpret_cast<const char*>(words.data()), size);
}

// Lists the dialog's temporary archives in the system temp directory; tests compare the list
// before and after a transfer to see that none is left behind.
QStringList temporary_archives()
{
    return QDir::temp().entryList({QStringLiteral("kestrune-sync-*.zip")}, QDir::Files);
}

}  // namespace

// The fields below persist across test functions; only what init() resets is guaranteed fresh for
// each one.
class TestSyncDialog : public QObject {
    Q_OBJECT

    SyncServer server;
    // Holds every profile directory the tests create and is deleted with the test object.
    QTemporaryDir base;
    QString profile;
    // Reference content written into the profile before each test: a non-ASCII script name in a
    // subdirectory, hidden files and a 5000-byte binary, so a round trip checks names, nesting and
    // binary data together.
    Tree original{{QStringLiteral(".data"), "{\"nodes\": [{\"name\": \"Сервер\"}]}"},
                  {QStringLiteral(".data.bak"), "{\"nodes\": []}"},
                  {QStringLiteral(".key"), "vault"},
                  {QStringLiteral("scripts/Проверка диска.sh"), "df -h\n"},
                  {QStringLiteral("plan.png"), QByteArray(5000, '\x01')}};

    // Clears the whole scope, so keys left by earlier tests (auto_sync_enabled, remote_versions,
    // pins) are gone, then points it at the service and, unless `trust` is false, pins the service
    // certificate for its origin.
    void configure(bool trust = true)
    {
        auto settings = open_settings_scope(QStringLiteral("SyncConfig"));
        settings->clear();
        settings->setValue(QStringLiteral("server_url"), server.url);
        // untrusted_certificate_can_be_trusted_once passes false so that the dialog has to ask
        // about the certificate itself.
        if (trust)
            sync_config::trust_certificate(*settings, server.origin(), certificate_fingerprint(server.cert));
        // Flushed so that the dialog, which opens its own scope, sees these values.
        settings->sync();
    }

    // Waits until neither remote label shows the loading text, i.e. the dialog's info request has
    // ended; acting earlier would race that request. QTRY_VERIFY spins the event loop and fails
    // the test if the condition never holds within its timeout.
    static void settle(SyncDialog& d)
    {
        QTRY_VERIFY(d.lbl_remote_date->text() != QStringLiteral("Загрузка...") &&
                    d.lbl_remote_size->text() != QStringLiteral("Загрузка..."));
    }

    // Pushes the profile from a dialog under a fresh token; returns the token.
    QString push_original(ScriptedPrompts& prompts)
    {
        // The token is stored before the dialog is built so that the dialog starts out with it.
        const QString token = server.fresh_token();
        SyncTokenStore().write(token);
        SyncDialog d(profile);
        settle(d);
        // Queued ahead of the push to acknowledge its success box.
        prompts.answers << int(QMessageBox::Ok);
        d.push_profile();
        // An empty result means no box or a box other than the information one appeared; callers
        // turn that into a failure with QVERIFY(!token.isEmpty()).
        if (prompts.asked.isEmpty() || prompts.last().kind != Prompt::Kind::Information)
            return {};
        return token;
    }

    // A client independent of any dialog, pinned to the service certificate, used to inspect what
    // the service actually holds.
    UniversalSyncClient service_client() const
    {
        UniversalSyncClient client(server.url);
        client.set_pinned_certificates({{server.origin(), certificate_fingerprint(server.cert)}});
        return client;
    }

    // Returns the "version" field of the info reply, or an empty string when the reply has no
    // data, as after the token's folder is wiped in wiped_service_takes_the_next_push.
    static QString newest_version(const UniversalSyncClient& client, const QString& token)
    {
        const SyncInfoResult info = client.get_info(token);
        return info.data ? QString::fromStdString((*info.data)["version"].get<std::string>()) : QString();
    }

    // A fresh token remembered and automatic sync ticked; the token.
    QString auto_sync_on() const
    {
        // Relies on configure() having cleared the scope, so this is the only auto-sync value
        // present.
        const QString token = server.fresh_token();
        SyncTokenStore().write(token);
        open_settings_scope(QStringLiteral("SyncConfig"))->setValue(QStringLiteral("auto_sync_enabled"), true);
        return token;
    }

    // Saves `profile_dir` in `window` and waits for the push it starts.
    static QVariantList pushed_after_save(QMainWindow& window, const QString& profile_dir)
    {
        // Returns an empty list both when the save started no push and when push_finished did not
        // arrive within 30 s; otherwise the first signal's arguments, where callers read at(0) as
        // success and at(1) as the message. The spy is attached after the push has started, which
        // still catches the signal because it is delivered while wait() runs the event loop.
        auto_sync_after_save(&window, profile_dir);
        auto* sync = window.findChild<AutoSync*>();
        if (!sync || !sync->running())
            return {};
        QSignalSpy done(sync, &AutoSync::push_finished);
        if (!done.wait(30000))
            return {};
        return done.first();
    }

private Q_SLOTS:
    // The whole suite is skipped when the service URL or the session bus is missing; the skip
    // messages name the scripts that start each.
    void initTestCase()
    {
        server = SyncServer::from_env();
        if (!server.available())
            QSKIP("KESTRUNE_SYNC_URL is not set: start scripts/services/syncservice.sh");
        if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
            QSKIP("no D-Bus session bus: start scripts/services/keyring.sh");
        QVERIFY(base.isValid());
        // The profile name is non-ASCII on purpose; several expected messages quote it.
        profile = base.filePath(QStringLiteral("profiles/Офис"));
    }

    // Settings first, then the profile tree, then the token: each test writes its own token, so
    // none leaks from the previous one.
    void init()
    {
        configure();
        QDir(profile).removeRecursively();
        write_tree(profile, original);
        SyncTokenStore().remove();
    }

    // The rows show where the unit changes: 1048575 bytes is 1023.999 KB and still rounds to
    // "1024.0 KB" with one decimal, while exactly 1048576 switches to MB with two decimals.
    void sizes_are_formatted_data()
    {
        QTest::addColumn<double>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << 0.0 << QStringLiteral("0.0 KB");
        QTest::newRow("1.5 KB") << 1.5 * 1024 << QStringLiteral("1.5 KB");
        QTest::newRow("just below 1 MB") << 1048575.0 << QStringLiteral("1024.0 KB");
        QTest::newRow("1 MB") << 1048576.0 << QStringLiteral("1.00 MB");
        QTest::newRow("5 MB") << 5.0 * 1048576 << QStringLiteral("5.00 MB");
    }
    void sizes_are_formatted()
    {
        QFETCH(double, bytes);
        QFETCH(QString, text);
        QCOMPARE(SyncDialog::format_size(bytes), text);
    }

    // With no token the dialog asks the service nothing and the labels settle on "—"; QTRY_COMPARE
    // allows for them showing the loading text first.
    void empty_token_sends_nothing()
    {
        SyncDialog d(profile);
        QCOMPARE(d.windowTitle(), QStringLiteral("Синхронизация профиля"));
        QCOMPARE(d.token_edit->text(), QString());
        QCOMPARE(d.token_edit->echoMode(), QLineEdit::Password);
        QTRY_COMPARE(d.lbl_remote_date->text(), QStringLiteral("—"));
        QCOMPARE(d.lbl_remote_size->text(), QStringLiteral("—"));
    }

    // The dark information box shows its labels in a colour that can be read.
    void info_box_text_is_light()
    {
        SyncDialog d(profile);
        d.show();
        QWidget* box = d.lbl_remote_date->parentWidget();
        const QList<QLabel*> labels = box->findChildren<QLabel*>();
        QCOMPARE(labels.size(), 4);
        for (QLabel* label : labels) {
            // Polishing applies the style before the palette is read; without it the colour would
            // be the default one.
            label->ensurePolished();
            const QColor text = label->palette().color(label->foregroundRole());
            // Lightness runs from 0 to 255, so above 180 is a light colour; the failure message
            // names the label and the colour found.
            QVERIFY2(text.lightness() > 180, qPrintable(label->text() + QStringLiteral(": ") + text.name()));
        }
    }

    void nothing_stored_shows_no_backup()
    {
        // A fresh token has nothing stored under it, so the dialog must report no backup and a
        // size of "0 B".
        SyncTokenStore().write(server.fresh_token());
        SyncDialog d(profile);
        QVERIFY(!d.token_edit->text().isEmpty());
        settle(d);
        QCOMPARE(d.lbl_remote_date->text(), QStringLiteral("Нет бэкапа"));
        QCOMPARE(d.lbl_remote_size->text(), QStringLiteral("0 B"));
    }

    // The pull runs in an inner scope so that the checks below see the state after that dialog is
    // gone.
    void unticked_remember_forgets_the_token()
    {
        ScriptedPrompts prompts;
        SyncTokenStore().write(server.fresh_token());
        {
            SyncDialog d(profile);
            settle(d);
            d.cb_remember->setChecked(false);
            d.pull_profile();  // nothing stored: an error, but the choice is kept
            QCOMPARE(prompts.last().kind, Prompt::Kind::Error);
            QCOMPARE(prompts.last().title, QStringLiteral("Ошибка скачивания (404/Сеть)"));
        }
        // The store holds no token at all, and a new dialog shows an empty field with the box
        // still unticked.
        QVERIFY(!SyncTokenStore().read());
        SyncDialog again(profile);
        QCOMPARE(again.token_edit->text(), QString());
        QVERIFY(!again.cb_remember->isChecked());
    }

    // Three spaces count as no token: exactly one warning is raised, yet the store ends up holding
    // an empty string (an engaged optional), not nothing.
    void empty_token_push_stores_it_and_warns()
    {
        ScriptedPrompts prompts;
        SyncDialog d(profile);
        d.token_edit->setText(QStringLiteral("   "));
        d.push_profile();
        QCOMPARE(prompts.asked.size(), 1);
        QCOMPARE(prompts.last().kind, Prompt::Kind::Warning);
        QCOMPARE(prompts.last().text, QStringLiteral("Введите токен доступа!"));
        QCOMPARE(SyncTokenStore().read(), std::optional<QString>(QString()));
    }

    // A token left in plain settings is taken over by the store and removed from settings.
    void token_in_settings_moves_to_the_store()
    {
        {
            auto settings = open_settings_scope(QStringLiteral("SyncConfig"));
            settings->setValue(QStringLiteral("sync_token"), QStringLiteral("ks_из_настроек"));
        }
        SyncDialog d(profile);
        QCOMPARE(d.token_edit->text(), QStringLiteral("ks_из_настроек"));
        QCOMPARE(SyncTokenStore().read(), std::optional<QString>(QStringLiteral("ks_из_настроек")));
        // Reading the settings file as text checks that no copy of the token survives anywhere in
        // it, not just under the old key.
        QVERIFY(!open_settings_scope(QStringLiteral("SyncConfig"))->contains(QStringLiteral("sync_token")));
        QFile config(open_settings_scope(QStringLiteral("SyncConfig"))->fileName());
        QVERIFY(config.open(QIODevice::ReadOnly));
        QVERIFY(!QString::fromUtf8(config.readAll()).contains(QStringLiteral("ks_из_настроек")));
    }

    // reject() closes without accepting, so the value can only have been written when the box was
    // ticked.
    void auto_sync_box_is_stored_at_once()
    {
        SyncDialog d(profile);
        QVERIFY(!d.cb_auto_sync->isChecked());
        d.cb_auto_sync->setChecked(true);
        d.reject();
        QVERIFY(open_settings_scope(QStringLiteral("SyncConfig"))->value(QStringLiteral("auto_sync_enabled")).toBool());
    }

    // A non-https address is refused at once: the status says so, no remote info is shown, and the
    // saved server_url keeps the service address.
    void only_https_addresses_are_used()
    {
        SyncTokenStore().write(QStringLiteral("ks_x"));
        SyncDialog d(profile);
        settle(d);
        d.url_edit->setText(QStringLiteral("http://127.0.0.1:1"));
        QTRY_COMPARE(d.lbl_status->text(), QStringLiteral("Разрешены только адреса https://"));
        QCOMPARE(d.lbl_remote_date->text(), QStringLiteral("—"));
        QCOMPARE(open_settings_scope(QStringLiteral("SyncConfig"))->value(QStringLiteral("server_url")).toString(), server.url);
    }

    // configure(false) leaves no pin, so the dialog must ask; the single Yes queued answers that
    // question, whose text has to carry the certificate fingerprint.
    void untrusted_certificate_can_be_trusted_once()
    {
        configure(false);
        ScriptedPrompts prompts;
        prompts.answers << int(QMessageBox::Yes);
        SyncTokenStore().write(server.fresh_token());
        SyncDialog d(profile);
        settle(d);
        QCOMPARE(prompts.asked.size(), 1);
        QCOMPARE(prompts.last().kind, Prompt::Kind::Question);
        QVERIFY(prompts.last().text.contains(certificate_fingerprint(server.cert)));
        // After the answer the info request goes through, and the pin is saved for the service
        // origin.
        QCOMPARE(d.lbl_remote_date->text(), QStringLiteral("Нет бэкапа"));
        QCOMPARE(sync_config::certificate_pins(*open_settings_scope(QStringLiteral("SyncConfig"))).value(server.origin()),
                 certificate_fingerprint(server.cert));
    }

    void push_then_pull_restores_the_profile()
    {
        ScriptedPrompts prompts;
        // Taken before the push so that leftover temporary archives from this test can be told
        // apart from any already there.
        const QStringList archives_before = temporary_archives();
        const QString token = push_original(prompts);
        QVERIFY(!token.isEmpty());
        QCOMPARE(prompts.last().text, QStringLiteral("Профиль 'Офис' успешно выгружен на сервер!"));

        // The map changes locally, then the stored copy is pulled back.
        QFile::remove(QDir(profile).filePath(QStringLiteral("scripts/Проверка диска.sh")));
        // Only .data is overwritten and new.txt added; the other files of `original` stay as they
        // are.
        write_tree(profile, {{QStringLiteral(".data"), "{\"nodes\": []}"}, {QStringLiteral("new.txt"), "x"}});

        // Recorded so that the pull can be checked to keep the directory's permissions.
        const QFile::Permissions mode = QFile::permissions(profile);
        SyncDialog d(profile);
        settle(d);
        // The small profile archive is below 1 MB, so its size is shown in KB; the date is
        // expected to contain a 'T'.
        QVERIFY(d.lbl_remote_size->text().endsWith(QStringLiteral(" KB")));
        QVERIFY(d.lbl_remote_date->text().contains(QLatin1Char('T')));
        // Yes answers the overwrite question, Ok the success box that follows it.
        prompts.answers << int(QMessageBox::Yes) << int(QMessageBox::Ok);
        d.pull_profile();
        // The overwrite question is the second-to-last prompt, just before the success box.
        QCOMPARE(prompts.asked.at(prompts.asked.size() - 2).title, QStringLiteral("Перезапись профиля"));
        QCOMPARE(prompts.last().text, QStringLiteral("Профиль 'Офис' успешно обновлен с сервера!"));
        QCOMPARE(d.result(), int(QDialog::Accepted));
        // Equality with `original` means the deleted script came back, .data was restored and
        // new.txt is gone.
        QCOMPARE(read_tree(profile), original);
        QCOMPARE(QFile::permissions(profile), mode);
        // Nothing but the profile is left beside it in "profiles": no temporary or backup
        // directory survives the pull.
        QCOMPARE(QDir(base.filePath(QStringLiteral("profiles"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("Офис")});
        QCOMPARE(temporary_archives(), archives_before);
    }

    void no_at_the_question_keeps_the_profile()
    {
        ScriptedPrompts prompts;
        const QStringList archives_before = temporary_archives();
        QVERIFY(!push_original(prompts).isEmpty());
        // .data is replaced and plan.png removed, so any unasked pull would be visible in the
        // comparison below.
        const Tree changed{{QStringLiteral(".data"), "{\"nodes\": [1]}"}};
        QFile::remove(QDir(profile).filePath(QStringLiteral("plan.png")));
        write_tree(profile, changed);
        const Tree before = read_tree(profile);

        SyncDialog d(profile);
        settle(d);
        // No to the overwrite question: the profile stays byte for byte, the status keeps the text
        // set before the question, and the dialog ends rejected.
        prompts.answers << int(QMessageBox::No);
        d.pull_profile();
        QCOMPARE(prompts.last().kind, Prompt::Kind::Question);
        QCOMPARE(read_tree(profile), before);
        QCOMPARE(d.lbl_status->text(), QStringLiteral("Загрузка данных с сервера..."));
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QCOMPARE(temporary_archives(), archives_before);
    }

    void failed_pull_leaves_the_profile_as_it_was()
    {
        // A stored archive whose directory reads well but whose last entry is
        // damaged: unpacking fails after the first files were written.
        ScriptedPrompts prompts;
        QVERIFY(!push_original(prompts).isEmpty());
        // The token push_original left in the store.
        const QString token = *SyncTokenStore().read();
        UniversalSyncClient client(server.url);
        client.set_pinned_certificates({{server.origin(), certificate_fingerprint(server.cert)}});
        QByteArray zip = *client.pull_file(token).content;
        // The CRC-32 of plan.png in the central directory (46-byte record
        // header, CRC at offset 16, then the name).
        const qsizetype name = zip.lastIndexOf("plan.png");
        QVERIFY(name > zip.indexOf("plan.png"));
        // With the name at offset 46 of its record and the CRC at offset 16, the CRC starts 46 -
        // 16 = 30 bytes before the name, so i runs over name - 30 to name - 27. Flipping every bit
        // guarantees the stored CRC no longer matches.
        for (qsizetype i = name - 30; i < name - 26; ++i)
            zip[i] = char(~zip[i]);
        QTemporaryDir tmp;
        QFile damaged(tmp.filePath(QStringLiteral("d.zip")));
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        damaged.write(zip);
        damaged.close();
        // The damaged archive becomes the newest version stored under the token.
        QVERIFY(client.push_file(token, damaged.fileName(), QStringLiteral("d.zip")).ok);

        const Tree before = read_tree(profile);
        SyncDialog d(profile);
        settle(d);
        // Yes lets the pull go ahead, so the failure happens during unpacking, after the question.
        prompts.answers << int(QMessageBox::Yes);
        d.pull_profile();
        QCOMPARE(prompts.last().kind, Prompt::Kind::Error);
        QCOMPARE(prompts.last().title, QStringLiteral("Ошибка связи"));
        QVERIFY(prompts.last().text.startsWith(QStringLiteral("Не удалось скачать профиль:\n")));
        QCOMPARE(d.lbl_status->text(), QStringLiteral("Ошибка скачивания."));
        // The profile and its parent directory look exactly as before the pull, so partly written
        // files were undone.
        QCOMPARE(read_tree(profile), before);
        QCOMPARE(QDir(base.filePath(QStringLiteral("profiles"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("Офис")});
    }

    void save_pushes_in_the_background()
    {
        const QString token = server.fresh_token();
        SyncTokenStore().write(token);
        open_settings_scope(QStringLiteral("SyncConfig"))->setValue(QStringLiteral("auto_sync_enabled"), true);
        QMainWindow window;
        // The save starts the push; the spy below is attached while it runs.
        auto_sync_after_save(&window, profile);
        auto* sync = window.findChild<AutoSync*>();
        QVERIFY(sync);
        QSignalSpy done(sync, &AutoSync::push_finished);
        QVERIFY(sync->running());
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 1, 30000);
        // On failure the message is the signal's second argument.
        QVERIFY2(done.first().at(0).toBool(), qPrintable(done.first().at(1).toString()));

        UniversalSyncClient client(server.url);
        client.set_pinned_certificates({{server.origin(), certificate_fingerprint(server.cert)}});
        // Data in the info reply shows that the push stored something for the token.
        const SyncInfoResult info = client.get_info(token);
        QVERIFY(info.data);

        // The same .data again sends nothing; a changed one is pushed.
        auto_sync_after_save(&window, profile);
        // Checked right after the call: an unchanged .data starts no push at all.
        QVERIFY(!sync->running());
        write_tree(profile, {{QStringLiteral(".data"), "{\"nodes\": [2]}"}});
        auto_sync_after_save(&window, profile);
        QVERIFY(sync->running());
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 2, 30000);
        QVERIFY(done.last().at(0).toBool());

        // A failing push is reported in the status bar, not in a box.
        ScriptedPrompts prompts;
        // The service refuses this token, which the push reports as error 401 in the status bar
        // without any box.
        SyncTokenStore().write(QStringLiteral("ks_not-accepted"));
        write_tree(profile, {{QStringLiteral(".data"), "{\"nodes\": [3]}"}});
        auto_sync_after_save(&window, profile);
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 3, 30000);
        QVERIFY(!done.last().at(0).toBool());
        QVERIFY(window.statusBar()->currentMessage().contains(QStringLiteral("Ошибка 401")));
        QVERIFY(prompts.asked.isEmpty());
    }

    void typing_sends_one_request_once_it_pauses()
    {
        StubServer stub(server.cert, server.key);
        // The stub gives every request the same info reply, so only the number of requests tells
        // how often the dialog asked.
        stub.answer = [](const QHttpServerRequest&, QHttpServerResponder& r) {
            r.write(QByteArray("{\"updated_at\": \"2026-01-02T03:04:05Z\", \"size\": 1536}"), "application/json");
        };
        {
            auto settings = open_settings_scope(QStringLiteral("SyncConfig"));
            settings->setValue(QStringLiteral("server_url"), stub.url());
            // The stub serves the same certificate and key as the service, so the service
            // fingerprint is pinned for the stub's own origin.
            sync_config::trust_certificate(*settings, SyncRequest::origin_key(QUrl(stub.url())),
                                           certificate_fingerprint(server.cert));
        }
        SyncDialog d(profile);
        QTRY_COMPARE(d.lbl_remote_date->text(), QStringLiteral("—"));
        // One key click per character, each of which changes the field.
        for (const QChar c : QStringLiteral("ks_abcdef"))
            QTest::keyClick(d.token_edit, c.toLatin1());
        // Right after typing nothing has been asked yet: the request waits for a pause in typing.
        QCOMPARE(d.lbl_remote_date->text(), QStringLiteral("—"));
        QTRY_COMPARE(d.lbl_remote_date->text(), QStringLiteral("2026-01-02T03:04:05Z"));
        // 1536 bytes is 1536 / 1024 = 1.5 KB.
        QCOMPARE(d.lbl_remote_size->text(), QStringLiteral("1.5 KB"));
        // Exactly one info request for the whole typed token.
        QCOMPARE(stub.paths, QStringList{QStringLiteral("/api/v1/network_map/info")});
    }

    void closing_waits_for_a_push_only_so_long()
    {
        // No answer handler is set here.
        StubServer stub(server.cert, server.key);  // takes the upload, never answers
        {
            auto settings = open_settings_scope(QStringLiteral("SyncConfig"));
            settings->setValue(QStringLiteral("server_url"), stub.url());
            settings->setValue(QStringLiteral("auto_sync_enabled"), true);
            sync_config::trust_certificate(*settings, SyncRequest::origin_key(QUrl(stub.url())),
                                           certificate_fingerprint(server.cert));
        }
        SyncTokenStore().write(QStringLiteral("ks_x"));
        QMainWindow window;
        auto_sync_after_save(&window, profile);
        auto* sync = window.findChild<AutoSync*>();
        QVERIFY(sync && sync->running());
        // Waits until the upload has reached the stub, so finish() has a push in flight to deal
        // with.
        QTRY_VERIFY(!stub.paths.isEmpty());
        QElapsedTimer clock;
        clock.start();
        // The check allows up to 5 s for a 500 ms limit, and the push must be over afterwards.
        sync->finish(500);
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!sync->running());
    }

    void auto_sync_off_pushes_nothing()
    {
        // configure() left auto_sync_enabled unset, so a stored token alone does not start a push.
        SyncTokenStore().write(server.fresh_token());
        QMainWindow window;
        auto_sync_after_save(&window, profile);
        auto* sync = window.findChild<AutoSync*>();
        QVERIFY(sync && !sync->running());
    }
    // Two profiles of one machine under one token: neither replaces the
    // other unasked.
    void another_profile_is_never_replaced_unasked()
    {
        const QString token = auto_sync_on();
        const UniversalSyncClient client = service_client();
        QMainWindow window;
        QVariantList done = pushed_after_save(window, profile);
        QVERIFY(!done.isEmpty() && done.at(0).toBool());
        // The version stored by the first profile's push.
        const QString office = newest_version(client, token);

        const QString store = base.filePath(QStringLiteral("profiles/Склад"));
        write_tree(store, {{QStringLiteral(".data"), "{\"nodes\": [\"склад\"]}"}});
        // A second profile name under the same token is refused, and the status message names the
        // stored profile first and the new one second.
        done = pushed_after_save(window, store);
        QVERIFY(!done.isEmpty());
        QVERIFY(!done.at(0).toBool());
        QCOMPARE(window.statusBar()->currentMessage(),
                 AutoSync::other_profile_message(QStringLiteral("Офис"), QStringLiteral("Склад")));
        QCOMPARE(newest_version(client, token), office);
        // The service still holds only the first profile's single version.
        QCOMPARE(client.get_versions(token).versions.size(), 1);

        ScriptedPrompts prompts;
        {
            SyncDialog d(store);
            settle(d);
            // No to replacing the other profile leaves the service unchanged; the second call then
            // answers Yes and acknowledges the success box.
            prompts.answers << int(QMessageBox::No);
            d.push_profile();
            QCOMPARE(prompts.last().kind, Prompt::Kind::Question);
            QCOMPARE(prompts.last().text, QStringLiteral("На сервере хранится профиль «Офис». Заменить его профилем «Склад»?"));
            QCOMPARE(newest_version(client, token), office);
            prompts.answers << int(QMessageBox::Yes) << int(QMessageBox::Ok);
            d.push_profile();
            QCOMPARE(prompts.last().text, QStringLiteral("Профиль 'Склад' успешно выгружен на сервер!"));
        }
        const SyncVersionsResult list = client.get_versions(token);
        // The empty second argument marks no version as this machine's.
        SyncVersionsDialog versions(list.versions, {});
        QCOMPARE(versions.list->topLevelItemCount(), 2);
        // The newest version comes first in the list, with its profile name shown.
        QCOMPARE(versions.list->topLevelItem(0)->text(SyncVersionsDialog::kProfileColumn), QStringLiteral("Склад"));
        QCOMPARE(versions.list->topLevelItem(1)->text(SyncVersionsDialog::kProfileColumn), QStringLiteral("Офис"));

        // From now on the first profile's saves wait for the user.
        write_tree(profile, {{QStringLiteral(".data"), "{\"nodes\": [\"офис\"]}"}});
        // After the replacement, the roles swap: the first profile's save is now the one refused.
        done = pushed_after_save(window, profile);
        QVERIFY(!done.isEmpty());
        QVERIFY(!done.at(0).toBool());
        QCOMPARE(window.statusBar()->currentMessage(),
                 AutoSync::other_profile_message(QStringLiteral("Склад"), QStringLiteral("Офис")));
        QCOMPARE(client.get_versions(token).versions.size(), 2);
    }

    // A save that changed nothing neither pushes nor copies the profile (a
    // snapshot hard-links every file, which the watch on .data sees).
    void unchanged_save_touches_nothing()
    {
        auto_sync_on();
        QMainWindow window;
        const QVariantList first = pushed_after_save(window, profile);
        QVERIFY(!first.isEmpty() && first.at(0).toBool());

        // Non-blocking, so read() returns -1 at once when no event is queued instead of waiting.
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        // Closes the descriptor on every exit, including a failed check that returns early.
        const auto close_watch = qScopeGuard([watch] { ::close(watch); });
        // IN_ATTRIB reports a change in link count, which a hard link to .data causes.
        QVERIFY(::inotify_add_watch(watch, QFile::encodeName(QDir(profile).filePath(QStringLiteral(".data"))).constData(),
                                    IN_ATTRIB) >= 0);
        char events[4096];
        auto_sync_after_save(&window, profile);
        QVERIFY(!window.findChild<AutoSync*>()->running());
        // -1 means no attribute event: the unchanged save made no snapshot.
        QCOMPARE(::read(watch, events, sizeof events), ssize_t(-1));
        // The watch does see a snapshot: after a real change.
        write_tree(profile, {{QStringLiteral(".key"), "another vault"}});
        const QVariantList second = pushed_after_save(window, profile);
        QVERIFY(!second.isEmpty() && second.at(0).toBool());
        QVERIFY(::read(watch, events, sizeof events) > 0);
    }

    // Changes to the vault, scripts, the map picture and the service checks are pushed; changes to
    // either .bak file alone are not.
    void everything_a_push_carries_counts_as_a_change_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("pushed");
        QTest::newRow("vault") << QStringLiteral(".key") << true;
        QTest::newRow("new script") << QStringLiteral("scripts/Новый.sh") << true;
        QTest::newRow("map picture") << QStringLiteral("plan.png") << true;
        QTest::newRow("service checks") << QStringLiteral(".services") << true;
        QTest::newRow("backup of the last save") << QStringLiteral(".data.bak") << false;
        QTest::newRow("backup of the last save's checks") << QStringLiteral(".services.bak") << false;
    }
    void everything_a_push_carries_counts_as_a_change()
    {
        QFETCH(QString, file);
        QFETCH(bool, pushed);
        auto_sync_on();
        QMainWindow window;
        const QVariantList first = pushed_after_save(window, profile);
        QVERIFY(!first.isEmpty() && first.at(0).toBool());
        write_tree(profile, {{file, "changed"}});
        const QVariantList second = pushed_after_save(window, profile);
        // A push took place exactly when `pushed` is true.
        QCOMPARE(!second.isEmpty(), pushed);
        if (pushed)
            QVERIFY2(second.at(0).toBool(), qPrintable(second.at(1).toString()));
    }

    void wiped_service_takes_the_next_push()
    {
        const QString token = auto_sync_on();
        QMainWindow window;
        const QVariantList first = pushed_after_save(window, profile);
        QVERIFY(!first.isEmpty() && first.at(0).toBool());
        // The service keeps each token's data in a folder named by the hex SHA-256 of the token,
        // so removing it wipes everything stored under that token.
        const QString token_folder =
            QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
        QVERIFY(QDir(server.data_dir + QLatin1Char('/') + token_folder).removeRecursively());
        QVERIFY(newest_version(service_client(), token).isEmpty());

        write_tree(profile, {{QStringLiteral(".data"), "{\"nodes\": [\"после очистки\"]}"}});
        // The next push succeeds even though the version it remembers is gone from the service.
        const QVariantList second = pushed_after_save(window, profile);
        QVERIFY(!second.isEmpty());
        QVERIFY2(second.at(0).toBool(), qPrintable(second.at(1).toString()));
        QVERIFY(!newest_version(service_client(), token).isEmpty());
    }

    // A background push that ends while the dialog restores an older
    // version leaves the dialog's record standing, so the restored profile
    // is never pushed over the newer one unasked.
    void late_background_push_keeps_what_the_dialog_stored()
    {
        QTemporaryDir tmp;
        write_tree(tmp.filePath(QStringLiteral("old")), original);
        // The archive the stub serves for any pull, standing for an older stored version.
        profile_transfer::pack_profile(tmp.filePath(QStringLiteral("old")), tmp.filePath(QStringLiteral("old.zip")));
        QFile zip(tmp.filePath(QStringLiteral("old.zip")));
        QVERIFY(zip.open(QIODevice::ReadOnly));
        const QByteArray old_archive = zip.readAll();

        StubServer stub(server.cert, server.key);
        std::optional<QHttpServerResponder> held;
        // A push is held unanswered by moving its responder into `held`; a pull gets the old
        // archive tagged V0; anything else is answered 404.
        stub.answer = [&](const QHttpServerRequest& request, QHttpServerResponder& r) {
            const QString path = request.url().path();
            if (path.endsWith(QLatin1String("/push")))
                held.emplace(std::move(r));  // answered later
            else if (path.endsWith(QLatin1String("/pull")))
                r.write(old_archive, {{"Content-Type", "application/zip"}, {"ETag", "\"V0\""}});
            else
                r.write(QHttpServerResponder::StatusCode::NotFound);
        };
        const sync_config::RemoteSlot slot{stub.url(), sync_config::profile_service_id(), QStringLiteral("ks_x"),
                                           QStringLiteral("Офис")};
        {
            auto settings = open_settings_scope(QStringLiteral("SyncConfig"));
            settings->setValue(QStringLiteral("server_url"), stub.url());
            settings->setValue(QStringLiteral("auto_sync_enabled"), true);
            sync_config::trust_certificate(*settings, SyncRequest::origin_key(QUrl(stub.url())),
                                           certificate_fingerprint(server.cert));
            // Records V1 as the version last seen for this slot before anything runs.
            sync_config::remember_remote_state(*settings, slot, {QStringLiteral("V1"), "earlier"});
        }
        SyncTokenStore().write(slot.token);
        QMainWindow window;
        auto_sync_after_save(&window, profile);
        auto* sync = window.findChild<AutoSync*>();
        QVERIFY(sync && sync->running());
        QSignalSpy done(sync, &AutoSync::push_finished);
        // The background push has reached the stub and waits there.
        QTRY_VERIFY_WITH_TIMEOUT(held.has_value(), 15000);

        // A local change, so that restoring V0 has something to overwrite.
        write_tree(profile, {{QStringLiteral(".data"), "{\"nodes\": [\"новее\"]}"}});
        {
            ScriptedPrompts prompts;
            // Yes answers the overwrite question, Ok the success box.
            prompts.answers << int(QMessageBox::Yes) << int(QMessageBox::Ok);
            SyncDialog d(profile);
            d.restore_version(QStringLiteral("V0"));
            QCOMPARE(d.result(), int(QDialog::Accepted));
        }
        const sync_config::RemoteState restored =
            sync_config::remote_state(*open_settings_scope(QStringLiteral("SyncConfig")), slot);
        // After the restore the record for the slot holds V0.
        QCOMPARE(restored.version, QStringLiteral("V0"));

        // Only now does the held push finish, reporting V2.
        held->write(QByteArray("{\"version\": \"V2\"}"), {{"Content-Type", "application/json"}, {"ETag", "\"V2\""}});
        QVERIFY(done.wait(15000));
        QVERIFY(done.first().at(0).toBool());
        // The late push succeeds, yet the record still holds V0 and not V2.
        QCOMPARE(sync_config::remote_state(*open_settings_scope(QStringLiteral("SyncConfig")), slot), restored);
    }

    void transfer_shows_its_progress()
    {
        // A 3 MB random file keeps the archive near 3 MB, so the transfer goes through many
        // progress steps.
        write_tree(profile, {{QStringLiteral("plan.png"), random_bytes(3 * 1024 * 1024)}});
        SyncTokenStore().write(server.fresh_token());
        ScriptedPrompts prompts;
        SyncDialog d(profile);
        settle(d);
        QList<int> shown;
        // Only values set while the bar is visible are counted.
        connect(d.progress_bar, &QProgressBar::valueChanged, &d, [&d, &shown](int value) {
            if (!d.progress_bar->isHidden())
                shown << value;
        });
        prompts.answers << int(QMessageBox::Ok);
        d.push_profile();
        QCOMPARE(prompts.last().text, QStringLiteral("Профиль 'Офис' успешно выгружен на сервер!"));
        QVERIFY(!shown.isEmpty());
        // The last visible value is the maximum, so the bar reached the end before it was hidden.
        QCOMPARE(shown.last(), d.progress_bar->maximum());
        // The text names the total as 3.00 MB, formatted like format_size.
        QVERIFY2(d.progress_bar->format().endsWith(QStringLiteral(" из 3.00 MB")), qPrintable(d.progress_bar->format()));
        QVERIFY(d.progress_bar->isHidden());
    }

    // Checked against what the service announces before anything is sent
    // (this one would take it all the same).
    void archive_larger_than_the_service_takes_is_not_sent()
    {
        StubServer stub(server.cert, server.key);
        stub.answer = [](const QHttpServerRequest& request, QHttpServerResponder& r) {
            if (request.url().path().endsWith(QLatin1String("/info")))
                r.write(QByteArray("{\"max_upload\": 65536}"), "application/json", QHttpServerResponder::StatusCode::NotFound);
            else
                r.write(QByteArray("{\"version\": \"1\"}"), "application/json");
        };
        {
            auto settings = open_settings_scope(QStringLiteral("SyncConfig"));
            settings->setValue(QStringLiteral("server_url"), stub.url());
            sync_config::trust_certificate(*settings, SyncRequest::origin_key(QUrl(stub.url())),
                                           certificate_fingerprint(server.cert));
        }
        // About 200 KB of random data makes the archive larger than the limit, hence the warning's
        // size starting with "2".
        write_tree(profile, {{QStringLiteral("plan.png"), random_bytes(200 * 1024)}});
        SyncTokenStore().write(QStringLiteral("ks_x"));
        ScriptedPrompts prompts;
        SyncDialog d(profile);
        settle(d);
        d.push_profile();
        QCOMPARE(prompts.last().kind, Prompt::Kind::Warning);
        QVERIFY2(prompts.last().text.startsWith(QStringLiteral("Архив профиля (2")), qPrintable(prompts.last().text));
        QVERIFY2(prompts.last().text.endsWith(QStringLiteral(" KB) больше, чем принимает сервер (64.0 KB)")),
                 qPrintable(prompts.last().text));
        QCOMPARE(d.lbl_status->text(), QStringLiteral("Ошибка выгрузки."));
        // The limit is enforced locally: no push request reached the stub.
        QVERIFY(!stub.paths.contains(QStringLiteral("/api/v1/network_map/push")));
    }

    // Two machines share one token; each keeps its own memory of what it
    // last pushed or pulled (swapped in and out of the settings here).
    void second_machine_never_overwrites_what_it_has_not_seen()
    {
        const QString token = server.fresh_token();
        SyncTokenStore().write(token);
        open_settings_scope(QStringLiteral("SyncConfig"))->setValue(QStringLiteral("auto_sync_enabled"), true);
        // Each machine's copy of the remote_versions setting.
        struct Machine {
            QVariant memory;
        } first, second;
        // Saves the current setting into `from` and puts `to`'s copy in its place, or removes the
        // key when `to` has none yet, as if switching computers.
        const auto become = [](Machine& from, Machine& to) {
            auto settings = open_settings_scope(QStringLiteral("SyncConfig"));
            from.memory = settings->value(QStringLiteral("remote_versions"));
            if (to.memory.isValid())
                settings->setValue(QStringLiteral("remote_versions"), to.memory);
            else
                settings->remove(QStringLiteral("remote_versions"));
            settings->sync();
        };
        UniversalSyncClient client(server.url);
        client.set_pinned_certificates({{server.origin(), certificate_fingerprint(server.cert)}});

        // Both start from the same pushed profile.
        QMainWindow window_one;
        auto_sync_after_save(&window_one, profile);
        auto* sync_one = window_one.findChild<AutoSync*>();
        QSignalSpy one_done(sync_one, &AutoSync::push_finished);
        QTRY_COMPARE_WITH_TIMEOUT(one_done.size(), 1, 30000);
        QVERIFY2(one_done.last().at(0).toBool(), qPrintable(one_done.last().at(1).toString()));
        // The version both machines start from.
        const QString common = client.pull_file(token).version;
        // The second machine starts with the same memory the first had after the initial push.
        second.memory = open_settings_scope(QStringLiteral("SyncConfig"))->value(QStringLiteral("remote_versions"));

        // An unchanged save, even in a later run, pushes nothing.
        {
            // A new window stands for a later run of the program.
            QMainWindow later;
            auto_sync_after_save(&later, profile);
            QVERIFY(!later.findChild<AutoSync*>()->running());
        }

        // The first machine changes the map and pushes it.
        write_tree(profile, {{QStringLiteral(".data"), "{\"nodes\": [\"first\"]}"}});
        auto_sync_after_save(&window_one, profile);
        QTRY_COMPARE_WITH_TIMEOUT(one_done.size(), 2, 30000);
        QVERIFY(one_done.last().at(0).toBool());
        const SyncInfoResult after_first = client.get_info(token);
        // The first machine's push is now the newest version on the service.
        const QString newest = QString::fromStdString((*after_first.data)["version"].get<std::string>());
        QVERIFY(newest != common);

        // The second machine saves its own change: refused, nothing changes.
        become(first, second);
        // The same profile, on the other machine.
        const QString second_profile = base.filePath(QStringLiteral("второй компьютер/profiles/Офис"));
        // The full tree first, then the changed .data, so only .data differs from `original`.
        write_tree(second_profile, original);
        write_tree(second_profile, {{QStringLiteral(".data"), "{\"nodes\": [\"second\"]}"}});
        QMainWindow window_two;
        auto_sync_after_save(&window_two, second_profile);
        auto* sync_two = window_two.findChild<AutoSync*>();
        QSignalSpy two_done(sync_two, &AutoSync::push_finished);
        QTRY_COMPARE_WITH_TIMEOUT(two_done.size(), 1, 30000);
        // The second machine has not seen the newest version, so its push is refused and the
        // status bar sends the user to the sync dialog.
        QVERIFY(!two_done.last().at(0).toBool());
        QCOMPARE(window_two.statusBar()->currentMessage(),
                 QStringLiteral("На сервере более новая версия профиля — откройте «Синхронизация»"));
        QCOMPARE(QString::fromStdString((*client.get_info(token).data)["version"].get<std::string>()), newest);
        // The service still holds the same two versions.
        QCOMPARE(client.get_versions(token).versions.size(), 2);
        // It stays stopped: the next save sends nothing.
        write_tree(second_profile, {{QStringLiteral(".data"), "{\"nodes\": [\"second\", 2]}"}});
        // Once refused, later saves on this machine push nothing either.
        auto_sync_after_save(&window_two, second_profile);
        QVERIFY(!sync_two->running());

        // A manual push asks first; "No" keeps the service as it is.
        ScriptedPrompts prompts;
        {
            SyncDialog d(second_profile);
            settle(d);
            // No keeps the newer version on the service.
            prompts.answers << int(QMessageBox::No);
            d.push_profile();
            QCOMPARE(prompts.last().kind, Prompt::Kind::Question);
            QVERIFY2(prompts.last().text.startsWith(QStringLiteral("На сервере версия от ")), qPrintable(prompts.last().text));
            QVERIFY(prompts.last().text.endsWith(QStringLiteral(", которую вы не скачивали. Перезаписать её?")));
            QCOMPARE(QString::fromStdString((*client.get_info(token).data)["version"].get<std::string>()), newest);
        }

        // "Версии…" lists both, this machine's one marked; restoring the
        // older one brings its map back.
        {
            const SyncVersionsResult list = client.get_versions(token);
            // `common` is this machine's version; only the older, second row carries the mark.
            SyncVersionsDialog versions(list.versions, common);
            QCOMPARE(versions.list->topLevelItemCount(), 2);
            QVERIFY(versions.list->topLevelItem(0)->text(SyncVersionsDialog::kMarkColumn).isEmpty());
            QVERIFY(!versions.list->topLevelItem(1)->text(SyncVersionsDialog::kMarkColumn).isEmpty());
            // The size column uses the same formatting as the dialog.
            QCOMPARE(versions.list->topLevelItem(1)->text(SyncVersionsDialog::kSizeColumn),
                     SyncDialog::format_size(double(list.versions[1].size)));

            SyncDialog d(second_profile);
            settle(d);
            prompts.answers << int(QMessageBox::Yes) << int(QMessageBox::Ok);
            // Restoring `common` brings back the `original` tree on this machine.
            d.restore_version(common);
            QCOMPARE(prompts.last().text, QStringLiteral("Профиль 'Офис' успешно обновлен с сервера!"));
            QCOMPARE(d.result(), int(QDialog::Accepted));
            QCOMPARE(read_tree(second_profile), original);
        }
        // Answering "Yes" to the question then pushes over the newer version.
        {
            SyncDialog d(second_profile);
            settle(d);
            // Yes to the overwrite question, Ok to the success box; the push adds a third version.
            prompts.answers << int(QMessageBox::Yes) << int(QMessageBox::Ok);
            d.push_profile();
            QCOMPARE(prompts.last().text, QStringLiteral("Профиль 'Офис' успешно выгружен на сервер!"));
            QCOMPARE(client.get_versions(token).versions.size(), 3);
        }
    }
};

KESTRUNE_TEST_MAIN(TestSyncDialog)
#include "test_sync_dialog.moc"
