/*
 * Tests the credential-store fallback with the session bus pointed at a socket that does not
 * exist, so no password store can be reached. With no store, a written token stays in memory only
 * and is shared by every SyncTokenStore instance. SyncDialog shows that token and a warning, and
 * the token never reaches the settings file. A plain token already in settings stays there.
 * Unticking "remember" deletes it whether the dialog ends by push or pull or by being closed.
 * initTestCase must run first: it sets the bus address and creates the profile directory that
 * every dialog opens.
 */
#include "app/settings_scopes.h"
#include "support/test_main.h"
#include "sync/sync_dialog.h"
#include "sync/sync_token_store.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

// A machine whose credential store cannot be reached: the token is kept for
// this run only, the dialog says so, and nothing lands in the settings file.
class TestSyncTokenFallback : public QObject {
    Q_OBJECT

    QTemporaryDir base;

    // Reads the settings file as raw bytes, so a token is caught wherever it sits, not only under
    // its key; an unreadable or missing file yields empty bytes, so a "does not contain" check
    // passes.
    static QByteArray settings_text()
    {
        QFile f(open_settings_scope(QStringLiteral("SyncConfig"))->fileName());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private Q_SLOTS:
    void initTestCase()
    {
        // No Secret Service, no KWallet: a bus that does not exist.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(base.filePath(QStringLiteral("no-bus"))));
        // The profile directory that each SyncDialog below is opened on.
        QDir().mkpath(base.filePath(QStringLiteral("profiles/p")));
    }

    void token_is_kept_for_this_run_only()
    {
        SyncTokenStore store;
        store.write(QStringLiteral("ks_only-in-memory"));
        QVERIFY(!SyncTokenStore::unavailable_reason().isEmpty());
        // A fresh instance reads what another wrote, so the in-memory copy is shared, not held per
        // object.
        QCOMPARE(SyncTokenStore().read(), std::optional<QString>(QStringLiteral("ks_only-in-memory")));

        SyncDialog d(base.filePath(QStringLiteral("profiles/p")));
        QCOMPARE(d.token_edit->text(), QStringLiteral("ks_only-in-memory"));
        QVERIFY(d.lbl_status->text().startsWith(QStringLiteral("Системное хранилище паролей недоступно")));
        // Running the dialog's token step must still leave the token out of the settings file.
        d._get_token();
        QVERIFY(!settings_text().contains("ks_only-in-memory"));

        // Clearing the shared copy keeps this token from leaking into the later tests.
        SyncTokenStore().remove();
        QVERIFY(!SyncTokenStore().read());
    }

    void token_in_settings_stays_until_a_store_can_take_it()
    {
        open_settings_scope(QStringLiteral("SyncConfig"))->setValue(QStringLiteral("sync_token"), QStringLiteral("ks_old"));
        SyncDialog d(base.filePath(QStringLiteral("profiles/p")));
        QCOMPARE(d.token_edit->text(), QStringLiteral("ks_old"));
        // No store can take the old token, so it is kept in settings.
        QVERIFY(open_settings_scope(QStringLiteral("SyncConfig"))->contains(QStringLiteral("sync_token")));
    }

    void unticking_remember_removes_the_plain_token_data()
    {
        // One row for each way the dialog can end.
        QTest::addColumn<bool>("closed");
        QTest::newRow("push or pull") << false;
        QTest::newRow("closed without either") << true;
    }
    void unticking_remember_removes_the_plain_token()
    {
        QFETCH(bool, closed);
        open_settings_scope(QStringLiteral("SyncConfig"))->setValue(QStringLiteral("sync_token"), QStringLiteral("ks_old"));
        SyncDialog d(base.filePath(QStringLiteral("profiles/p")));
        d.cb_remember->setChecked(false);
        if (closed)
            d.reject();
        else
            d._get_token();
        QVERIFY(!open_settings_scope(QStringLiteral("SyncConfig"))->contains(QStringLiteral("sync_token")));
        // Checks the raw bytes as well as the key.
        QVERIFY(!settings_text().contains("ks_old"));
    }
};

KESTRUNE_TEST_MAIN(TestSyncTokenFallback)
#include "test_sync_token_fallback.moc"
