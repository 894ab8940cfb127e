// The vault file: format, key derivation, the edge cases of the
// Part, atomic replacement and interoperability with Python's cryptography.
#include "common/file_util.h"
#include "keychain/fernet.h"
#include "keychain/keychain.h"
#include "support/test_main.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <csignal>
#include <sys/resource.h>

namespace {

// Json is compared as its text: QCOMPARE cannot take ordered_json itself.
QString js(const Json& j) { return QString::fromStdString(j.dump()); }

// Copies a byte view into a QByteArray so QCOMPARE can print both sides.
QByteArray qbytes(std::string_view s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

// The plaintext inside the vault, decrypted with the key of `password`.
QByteArray plaintext_of(const QString& key_file, const QString& password)
{
    // The vault file is 16 salt bytes followed by the Fernet token text; the salt feeds key
    // derivation and the rest is decrypted.
    const QByteArray content = read_file(key_file);
    // The Keychain exists only to reach _derive_key; its folder is the key file's folder.
    const Keychain k(QFileInfo(key_file).path());
    const Fernet f(k._derive_key(password, content.left(16)).view());
    return qbytes(f.decrypt(content.mid(16).toStdString()).view());
}

// QVERIFY and QCOMPARE inside this helper leave only the helper on failure; the calling test
// records the failure but keeps running.
void write_bytes(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Non-ASCII user and password, one character outside the Basic Multilingual Plane, and an empty
// password in the second rule.
Json cyrillic_document()
{
    return Json::parse(R"({"credentials": [
        {"ip": "10.0.0.0/8", "protocol": "SSH", "user": "админ", "password": "пароль 😀"},
        {"ip": "192.168.1.5", "protocol": "RDP", "user": "bob", "password": ""}]})");
}

// What Python's json.dumps(doc) (ensure_ascii, ", " and ": ") writes for it.
const char kCyrillicPlaintext[] =
    R"({"credentials": [{"ip": "10.0.0.0/8", "protocol": "SSH", "user": "\u0430\u0434\u043c\u0438\u043d", )"
    R"("password": "\u043f\u0430\u0440\u043e\u043b\u044c \ud83d\ude00"}, )"
    R"({"ip": "192.168.1.5", "protocol": "RDP", "user": "bob", "password": ""}]})";

// A vault written by Python's cryptography (Fernet) with the same format:
// salt, then Fernet(urlsafe_b64encode(pbkdf2_hmac(...))).encrypt(json.dumps(doc)).
const char kPythonSaltHex[] = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
// The token text that follows the salt in that file; kPythonPassword opens it.
const char kPythonToken[] =
    "gAAAAABrITJLlmROAHRXlQ8RYRgVwh1F22-j7nhHFLqBKwLNeLvajXJv9sjDUZNqEMLnDC6GHq0sHbOGlRkF2_1FnXo7LDv0swqWTKh6gyodv074"
    "aMlmKPvG057bAczUo2KHC1zMCOk_k50JHonFO0WXS2yPaucoUqpnoYlkLFbQqmErHGTdMKy58D0LBs9xMXsv0f1o7YKnJBInDUSnMbleYzErTjPL"
    "aR3QpX1k4dz2Ce6p5PtNAj41b6w5FnoAPPo3oQl1NaJW7pLkoch1u3bw58ImWuJTn2fktKd-fYUxGOwY3qyYHm3kJQoL4eHBHrzxcN9iPV3KTqEe"
    "J11jwqB3WlExEGd7XGQ8KOFB4fV-iiFm93ndoUytnhPq62iikJOMrZ-FqrYR";
const char kPythonPassword[] = "Мастер-пароль";

// True only if python3 starts, exits normally within 30 seconds and can import
// cryptography.fernet.
bool python_has_cryptography()
{
    QProcess p;
    p.start(QStringLiteral("python3"), {QStringLiteral("-c"), QStringLiteral("import cryptography.fernet")});
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace

// init() gives every test slot a fresh temporary profile folder and cleanup() removes it, so no
// slot sees another's vault.
class TestKeychainVault : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void constructor_touches_nothing();
    void derive_key_matches_python_hashlib();
    void new_vault_is_116_bytes_and_opens_empty();
    void creating_twice_gives_different_files();
    void wrong_password_case_and_blanks_fail();
    void unlocked_vault_keeps_key_after_failed_unlock();
    void short_empty_and_flipped_files_fail_data();
    void short_empty_and_flipped_files_fail();
    void cyrillic_is_escaped_and_reads_back_equal();
    void save_keeps_salt_change_password_replaces_it();
    void change_password_on_locked_vault_fails();
    void change_password_on_damaged_file_fails();
    void failed_change_write_keeps_old_file_and_key();
    void locked_vault_neither_reads_nor_writes();
    void is_initialized_for_any_file();
    void unlock_does_not_parse_but_load_does();
    void damaged_file_after_unlock_throws_on_load_and_save();
    void create_into_missing_folder_throws_and_stays_locked();
    void opens_vault_written_by_python();
    void python_opens_our_vault();

private:
    // Held by pointer so each test can get a new folder and cleanup can delete it early.
    std::unique_ptr<QTemporaryDir> dir;
    QString profile;
    // The vault path the tests expect Keychain to use: the profile folder plus /.key.
    QString key_file;
};

void TestKeychainVault::init()
{
    dir = std::make_unique<QTemporaryDir>(test_home() + QStringLiteral("/vault-XXXXXX"));
    QVERIFY(dir->isValid());
    profile = dir->path();
    key_file = profile + QStringLiteral("/.key");
}

void TestKeychainVault::cleanup() { dir.reset(); }

void TestKeychainVault::constructor_touches_nothing()
{
    const Keychain k(profile);
    // The constructor only computes the path; nothing is written until create_vault.
    QCOMPARE(k.key_file, key_file);
    QVERIFY(!k.is_initialized());
    QVERIFY(!k.is_unlocked());
    QVERIFY(!QFileInfo::exists(key_file));
    // Hidden entries are listed too, so a stray .key or temporary file would be counted.
    QCOMPARE(QDir(profile).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 0);
}

void TestKeychainVault::derive_key_matches_python_hashlib()
{
    // base64.urlsafe_b64encode(hashlib.pbkdf2_hmac('sha256', pw.encode(), bytes(range(16)), 480000, 32))
    QByteArray salt(16, '\0');
    // Salt bytes 0 to 15, as in the Python line above.
    for (int i = 0; i < 16; ++i)
        salt[i] = char(i);
    const Keychain k(profile);
    QCOMPARE(qbytes(k._derive_key(QStringLiteral("Пароль 1"), salt).view()),
             QByteArray("N6i-H4F37offKQAUPo58s9LkkDWFkBlzlTeeTWPgWv4="));
    // An empty password still derives a key.
    QCOMPARE(qbytes(k._derive_key(QString(), salt).view()), QByteArray("H-bKx6gj2b4mT6g4L3mhVTwdvB4s1hLgNX4GPdOKObo="));
}

void TestKeychainVault::new_vault_is_116_bytes_and_opens_empty()
{
    Keychain k(profile);
    k.create_vault(QStringLiteral("secret"));
    QVERIFY(k.is_initialized());
    QVERIFY(k.is_unlocked());
    const QByteArray content = read_file(key_file);
    // 116 is 16 salt bytes plus the 100-character token for "{}".
    QCOMPARE(content.size(), 116);
    QCOMPARE(content.at(16), 'g');  // 0x80 in Base64 starts with "g"
    QCOMPARE(js(k.load_data()), js(Json::object()));

    Keychain again(profile);
    QVERIFY(again.unlock(QStringLiteral("secret")));
    QVERIFY(again.is_unlocked());
    QCOMPARE(js(again.load_data()), js(Json::object()));
    // The plaintext of a new vault is exactly {}.
    QCOMPARE(plaintext_of(key_file, QStringLiteral("secret")), QByteArray("{}"));
    // Nothing but the vault is left in the folder (no temporary files).
    QCOMPARE(QDir(profile).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral(".key")});
}

void TestKeychainVault::creating_twice_gives_different_files()
{
    Keychain k(profile);
    k.create_vault(QStringLiteral("same"));
    const QByteArray first = read_file(key_file);
    k.create_vault(QStringLiteral("same"));
    const QByteArray second = read_file(key_file);
    // The salt differs each time, and so does a 16-character slice of the token text nine
    // characters in, so the token changes too and not just the salt.
    QVERIFY(first.left(16) != second.left(16));
    QVERIFY(first.mid(16 + 9, 16) != second.mid(16 + 9, 16));
    QVERIFY(first != second);

    // Each file carries its own salt, so both open with the same password.
    write_bytes(key_file, first);
    QVERIFY(Keychain(profile).unlock(QStringLiteral("same")));
    write_bytes(key_file, second);
    QVERIFY(Keychain(profile).unlock(QStringLiteral("same")));
}

void TestKeychainVault::wrong_password_case_and_blanks_fail()
{
    Keychain(profile).create_vault(QStringLiteral("Secret"));
    const QByteArray before = read_file(key_file);
    // Passwords are compared exactly: case and leading or trailing blanks all matter.
    for (const QString& wrong : {QStringLiteral("other"), QStringLiteral("secret"), QStringLiteral(" Secret"),
                                 QStringLiteral("Secret ")}) {
        Keychain k(profile);
        QVERIFY2(!k.unlock(wrong), qPrintable(wrong));
        QVERIFY(!k.is_unlocked());
        // A locked load returns an empty object instead of throwing.
        QCOMPARE(js(k.load_data()), js(Json::object()));
    }
    // Failed unlocks never write the file.
    QCOMPARE(read_file(key_file), before);
}

void TestKeychainVault::unlocked_vault_keeps_key_after_failed_unlock()
{
    Keychain k(profile);
    k.create_vault(QStringLiteral("right"));
    k.save_data(Json::parse(R"({"credentials": []})"));
    // A failed unlock on an unlocked keychain keeps the old key rather than locking it.
    QVERIFY(!k.unlock(QStringLiteral("wrong")));
    QVERIFY(k.is_unlocked());
    QCOMPARE(js(k.load_data()), js(Json::parse(R"({"credentials": []})")));
}

void TestKeychainVault::short_empty_and_flipped_files_fail_data()
{
    QTest::addColumn<int>("cut");      // keep this many bytes (-1: all)
    QTest::addColumn<int>("flip_at");  // xor one byte here (-1: none)
    QTest::newRow("empty") << 0 << -1;
    QTest::newRow("15 bytes") << 15 << -1;
    // Sixteen bytes are a salt with an empty token.
    QTest::newRow("salt only") << 16 << -1;
    QTest::newRow("token cut short") << 80 << -1;
    // A changed salt derives a different key, so the intact token no longer opens.
    QTest::newRow("salt byte changed") << -1 << 3;
    // Offset 16 is the token's first character, which encodes the version byte.
    QTest::newRow("version changed") << -1 << 16;
    QTest::newRow("ciphertext changed") << -1 << 70;
    // The 73-byte token ends in two = signs at file offsets 114 and 115; offset 110 falls inside
    // the tag.
    QTest::newRow("tag changed") << -1 << 110;
    QTest::newRow("padding changed") << -1 << 115;
}

void TestKeychainVault::short_empty_and_flipped_files_fail()
{
    QFETCH(int, cut);
    QFETCH(int, flip_at);
    Keychain(profile).create_vault(QStringLiteral("pw"));
    QByteArray content = read_file(key_file);
    if (cut >= 0)
        content.truncate(cut);
    if (flip_at >= 0) {
        // Stay inside the Base64 alphabet past the salt, so the change is a
        // different token rather than just bad Base64.
        content[flip_at] = flip_at < 16 ? char(content[flip_at] ^ 0x01)
                                        : (content[flip_at] == 'A' ? 'B' : 'A');
    }
    write_bytes(key_file, content);
    Keychain k(profile);
    // Any file at .key counts as initialized, even a damaged one.
    QVERIFY(k.is_initialized());
    QVERIFY(!k.unlock(QStringLiteral("pw")));
    QVERIFY(!k.is_unlocked());
}

void TestKeychainVault::cyrillic_is_escaped_and_reads_back_equal()
{
    Keychain k(profile);
    k.create_vault(QStringLiteral("ключ"));
    k.save_data(cyrillic_document());
    // plaintext_of derives the key anew from the file, so this checks the bytes on disk rather
    // than the object's state.
    const QByteArray plain = plaintext_of(key_file, QStringLiteral("ключ"));
    QCOMPARE(plain, QByteArray(kCyrillicPlaintext));
    for (char c : plain)
        QVERIFY(static_cast<unsigned char>(c) < 0x80);
    QCOMPARE(js(k.load_data()), js(cyrillic_document()));
    QCOMPARE(QString::fromStdString(k.load_data()["credentials"][0]["user"].get<std::string>()),
             QStringLiteral("админ"));
}

void TestKeychainVault::save_keeps_salt_change_password_replaces_it()
{
    Keychain k(profile);
    k.create_vault(QStringLiteral("old"));
    const QByteArray created = read_file(key_file);
    k.save_data(cyrillic_document());
    const QByteArray saved = read_file(key_file);
    // save_data reuses the stored salt and so the same key; only the token changes.
    QCOMPARE(saved.left(16), created.left(16));
    k.save_data(cyrillic_document());
    const QByteArray saved_again = read_file(key_file);
    QCOMPARE(saved_again.left(16), created.left(16));
    QVERIFY(saved_again.mid(16) != saved.mid(16));  // fresh IV each save

    // change_password writes a new salt, hence a new key, and keeps the object unlocked with it.
    QVERIFY(k.change_password(QStringLiteral("new")));
    QVERIFY(k.is_unlocked());
    const QByteArray changed = read_file(key_file);
    QVERIFY(changed.left(16) != created.left(16));
    QCOMPARE(js(k.load_data()), js(cyrillic_document()));

    // The old password no longer opens the file.
    QVERIFY(!Keychain(profile).unlock(QStringLiteral("old")));
    Keychain fresh(profile);
    QVERIFY(fresh.unlock(QStringLiteral("new")));
    QCOMPARE(js(fresh.load_data()), js(cyrillic_document()));
}

void TestKeychainVault::change_password_on_locked_vault_fails()
{
    Keychain(profile).create_vault(QStringLiteral("pw"));
    const QByteArray before = read_file(key_file);
    Keychain locked(profile);
    // Without a key there is nothing to re-encrypt, so the call fails and the file stays as it
    // was.
    QVERIFY(!locked.change_password(QStringLiteral("x")));
    QVERIFY(!locked.is_unlocked());
    QCOMPARE(read_file(key_file), before);
}

void TestKeychainVault::change_password_on_damaged_file_fails()
{
    Keychain k(profile);
    k.create_vault(QStringLiteral("pw"));
    // 116 'A' characters keep a vault's length, but the current key cannot open them, so the
    // change must fail and leave the file alone.
    write_bytes(key_file, QByteArray(116, 'A'));
    QVERIFY(!k.change_password(QStringLiteral("new")));
    QCOMPARE(read_file(key_file), QByteArray(116, 'A'));
}

void TestKeychainVault::failed_change_write_keeps_old_file_and_key()
{
    Keychain k(profile);
    k.create_vault(QStringLiteral("old"));
    k.save_data(cyrillic_document());
    const QByteArray before = read_file(key_file);

    // A file size limit makes every write of the vault fail, even for root.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // 64 bytes is below the size of any vault, so every write of one fails.
    small.rlim_cur = 64;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool changed = k.change_password(QStringLiteral("new"));
    bool save_threw = false;
    try {
        k.save_data(Json::object());
    } catch (const std::exception&) {
        save_threw = true;
    }
    // The limit is restored before any check can leave the slot early.
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);

    QVERIFY(!changed);
    QVERIFY(save_threw);
    QCOMPARE(read_file(key_file), before);
    // The failed writes left no temporary file behind.
    QCOMPARE(QDir(profile).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral(".key")});
    // The object still holds the key that opens the file as it stands.
    QVERIFY(k.is_unlocked());
    QCOMPARE(js(k.load_data()), js(cyrillic_document()));
    // With the limit lifted, saving still uses the old key, so the old password opens the result.
    k.save_data(Json::parse(R"({"credentials": []})"));
    QVERIFY(Keychain(profile).unlock(QStringLiteral("old")));
}

void TestKeychainVault::locked_vault_neither_reads_nor_writes()
{
    // A folder named .key cannot be read: a locked load must not try.
    QVERIFY(QDir(profile).mkdir(QStringLiteral(".key")));
    Keychain k(profile);
    QVERIFY(k.is_initialized());
    // A locked keychain loads an empty object and its save does nothing, so .key stays a folder.
    QCOMPARE(js(k.load_data()), js(Json::object()));
    k.save_data(cyrillic_document());
    QVERIFY(QFileInfo(key_file).isDir());
    QVERIFY(!k.unlock(QStringLiteral("pw")));

    QVERIFY(QDir(profile).rmdir(QStringLiteral(".key")));
    // A readable but invalid file is not overwritten by a locked save either.
    write_bytes(key_file, "not a vault");
    Keychain other(profile);
    other.save_data(cyrillic_document());
    QCOMPARE(read_file(key_file), QByteArray("not a vault"));
}

void TestKeychainVault::is_initialized_for_any_file()
{
    Keychain k(profile);
    QVERIFY(!k.is_initialized());
    // Even an empty file counts as initialized, yet it cannot be unlocked, not even with an empty
    // password.
    write_bytes(key_file, QByteArray());
    QVERIFY(k.is_initialized());
    QVERIFY(!k.unlock(QString()));
}

void TestKeychainVault::unlock_does_not_parse_but_load_does()
{
    // The file is built by hand: a fixed salt followed by a valid token whose plaintext is not
    // JSON.
    const QByteArray salt(16, '\x07');
    const Keychain helper(profile);
    const Fernet f(helper._derive_key(QStringLiteral("pw"), salt).view());
    write_bytes(key_file, salt + f.encrypt("not json"));
    Keychain k(profile);
    // unlock succeeds once the token decrypts; only load_data parses the JSON and throws
    // parse_error.
    QVERIFY(k.unlock(QStringLiteral("pw")));
    QVERIFY_THROWS_EXCEPTION(nlohmann::json::parse_error, k.load_data());
    // The password change re-reads the document, so it fails as well.
    QVERIFY(!k.change_password(QStringLiteral("new")));
}

void TestKeychainVault::damaged_file_after_unlock_throws_on_load_and_save()
{
    Keychain k(profile);
    k.create_vault(QStringLiteral("pw"));
    QByteArray content = read_file(key_file);
    // Offset 50 lies inside the token, so decryption fails with InvalidToken while the length
    // stays right.
    content[50] = content[50] == 'A' ? 'B' : 'A';
    write_bytes(key_file, content);
    QVERIFY_THROWS_EXCEPTION(InvalidToken, k.load_data());
    // A file shorter than the salt ends in runtime_error for both load and save.
    write_bytes(key_file, "short");
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, k.load_data());
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, k.save_data(Json::object()));
    QFile::remove(key_file);
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, k.load_data());
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, k.save_data(Json::object()));
    // save_data did not recreate the removed file.
    QVERIFY(!QFileInfo::exists(key_file));
}

void TestKeychainVault::create_into_missing_folder_throws_and_stays_locked()
{
    // The profile folder does not exist, so writing the vault throws and no key is kept.
    Keychain k(profile + QStringLiteral("/missing"));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, k.create_vault(QStringLiteral("pw")));
    QVERIFY(!k.is_unlocked());
    QVERIFY(!k.is_initialized());
}

void TestKeychainVault::opens_vault_written_by_python()
{
    // Salt from hex followed by the token text, the same layout as our vaults.
    write_bytes(key_file, QByteArray::fromHex(kPythonSaltHex) + QByteArray(kPythonToken));
    Keychain k(profile);
    // A lowercase first letter must fail.
    QVERIFY(!k.unlock(QStringLiteral("мастер-пароль")));
    QVERIFY(k.unlock(QString::fromUtf8(kPythonPassword)));
    QCOMPARE(js(k.load_data()), js(cyrillic_document()));
    // Saving keeps Python's salt; the new token is ours.
    k.save_data(k.load_data());
    QCOMPARE(read_file(key_file).left(16), QByteArray::fromHex(kPythonSaltHex));
    // The re-encrypted plaintext is byte for byte what Python's json.dumps wrote.
    QCOMPARE(plaintext_of(key_file, QString::fromUtf8(kPythonPassword)), QByteArray(kCyrillicPlaintext));
}

void TestKeychainVault::python_opens_our_vault()
{
    // Skipped, not failed, where python3 or its cryptography package is missing.
    if (QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty() || !python_has_cryptography())
        QSKIP("python3 with the cryptography package is not installed (apt: python3-cryptography)");
    Keychain k(profile);
    k.create_vault(QStringLiteral("Мастер пароль"));
    k.save_data(cyrillic_document());

    // The script derives the key with hashlib's PBKDF2-HMAC-SHA256 at 480000 iterations from the
    // first 16 bytes, decrypts the rest, and prints the plaintext and Python's own re-dump of it
    // on two lines.
    const char* script = R"(
import base64, hashlib, json, sys
from cryptography.fernet import Fernet
data = open(sys.argv[1], 'rb').read()
key = base64.urlsafe_b64encode(hashlib.pbkdf2_hmac('sha256', sys.argv[2].encode('utf-8'), data[:16], 480000, 32))
plain = Fernet(key).decrypt(data[16:])
sys.stdout.write(plain.decode('ascii') + '\n' + json.dumps(json.loads(plain), ensure_ascii=True))
)";
    QProcess p;
    p.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromUtf8(script), key_file,
                                        QStringLiteral("Мастер пароль")});
    // Sixty seconds covers Python start-up and the key derivation.
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.exitCode(), 0);
    const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
    // No trailing newline is written, so split gives exactly two parts.
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QByteArray(kCyrillicPlaintext));
    // Python's own dump equals our plaintext, so both sides write the same text.
    QCOMPARE(lines[1], QByteArray(kCyrillicPlaintext));
}

KESTRUNE_TEST_MAIN(TestKeychainVault)
#include "test_keychain_vault.moc"
