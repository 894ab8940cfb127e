// The cipher against the published Fernet vectors (copied from
// ../shared/testdata/fernet into data/fernet).
#include "keychain/fernet.h"
#include "support/test_main.h"

#include <QDateTime>
#include <QFile>
#include <QTest>
#include <nlohmann/json.hpp>

namespace {

// Loads one vector file as JSON; a missing file throws, so the test fails instead of passing with
// zero cases.
nlohmann::json vectors(const char* name)
{
    QFile file(QStringLiteral(KEYCHAIN_TEST_DATA "/fernet/") + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("missing test vectors: " + file.fileName().toStdString());
    const QByteArray text = file.readAll();
    // Parsed from the raw bytes, so the JSON is read as UTF-8 with no QString step.
    return nlohmann::json::parse(text.constBegin(), text.constEnd());
}

// Turns the vector's ISO 8601 "now" field into Unix seconds for encrypt_at_time.
std::int64_t epoch_of(const nlohmann::json& c)
{
    const QDateTime t = QDateTime::fromString(QString::fromStdString(c["now"].get<std::string>()), Qt::ISODate);
    return t.toSecsSinceEpoch();
}

// Copies a byte view into a QByteArray so QCOMPARE can print both sides on failure.
QByteArray qbytes(std::string_view s) { return QByteArray(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace

class TestFernet : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void generate_vectors_come_out_exactly();
    void verify_vectors_decrypt();
    void invalid_vectors_are_rejected_except_time_checks_data();
    void invalid_vectors_are_rejected_except_time_checks();
    void round_trip_and_fresh_iv();
    void token_length_follows_plaintext();
    void bad_keys_are_refused_data();
    void bad_keys_are_refused();
    void base64_is_strict_data();
    void base64_is_strict();
};

void TestFernet::generate_vectors_come_out_exactly()
{
    const auto cases = vectors("generate.json");
    QVERIFY(!cases.empty());
    for (const auto& c : cases) {
        // The IV comes from the vector, which makes encryption deterministic, so the token must
        // match byte for byte.
        unsigned char iv[16];
        for (int i = 0; i < 16; ++i)
            iv[i] = static_cast<unsigned char>(c["iv"][i].get<int>());
        const Fernet f(c["secret"].get<std::string>());
        const QByteArray token = f.encrypt_at_time(c["src"].get<std::string>(), epoch_of(c), iv);
        QCOMPARE(token, QByteArray::fromStdString(c["token"].get<std::string>()));
    }
}

void TestFernet::verify_vectors_decrypt()
{
    const auto cases = vectors("verify.json");
    QVERIFY(!cases.empty());
    for (const auto& c : cases) {
        const Fernet f(c["secret"].get<std::string>());
        // decrypt returns secret bytes; their view is copied out for the comparison.
        QCOMPARE(qbytes(f.decrypt(c["token"].get<std::string>()).view()),
                 QByteArray::fromStdString(c["src"].get<std::string>()));
    }
}

void TestFernet::invalid_vectors_are_rejected_except_time_checks_data()
{
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("accepted");
    const auto cases = vectors("invalid.json");
    // Exactly eight vectors are expected, so a changed file fails here rather than silently losing
    // rows.
    QCOMPARE(cases.size(), std::size_t(8));
    for (const auto& c : cases) {
        const std::string desc = c["desc"].get<std::string>();
        // This vault never checks the timestamp, so only these two open.
        const bool time_only = desc.rfind("far-future TS", 0) == 0 || desc == "expired TTL";
        // Each vector becomes a named row, so a failure reports its description.
        QTest::newRow(desc.c_str()) << QString::fromStdString(c["secret"].get<std::string>())
                                    << QString::fromStdString(c["token"].get<std::string>()) << time_only;
    }
}

void TestFernet::invalid_vectors_are_rejected_except_time_checks()
{
    QFETCH(QString, secret);
    QFETCH(QString, token);
    QFETCH(bool, accepted);
    const Fernet f(secret.toStdString());
    if (accepted) {
        // These vectors decrypt to an empty plaintext, so acceptance is checked as a size of zero.
        QCOMPARE(f.decrypt(token.toStdString()).size(), std::size_t(0));
    } else {
        // Every other invalid vector must throw InvalidToken rather than return anything.
        QVERIFY_THROWS_EXCEPTION(InvalidToken, f.decrypt(token.toStdString()));
    }
}

void TestFernet::round_trip_and_fresh_iv()
{
    const Fernet f("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
    const std::string text = "{\"a\": \"\\u0430\"}";
    const QByteArray t1 = f.encrypt(text);
    const QByteArray t2 = f.encrypt(text);
    // Each encryption draws a fresh IV, so two tokens of one text differ.
    QVERIFY(t1 != t2);
    QCOMPARE(qbytes(f.decrypt(t1.toStdString()).view()), qbytes(text));
    QCOMPARE(qbytes(f.decrypt(t2.toStdString()).view()), qbytes(text));
    // Timestamp within a minute of now, big-endian after the version byte.
    SecretBytes raw;
    QVERIFY(urlsafe_b64decode(t1.toStdString(), raw));
    QCOMPARE(int(raw.data()[0]), 0x80);
    std::int64_t ts = 0;
    // Bytes 1 to 8 are folded most significant first; e.g. 00 00 00 00 65 00 00 00 gives
    // 0x65000000.
    for (int i = 1; i <= 8; ++i)
        ts = (ts << 8) | raw.data()[i];
    // Sixty seconds leaves room for a slow machine between encrypt and this check.
    QVERIFY(qAbs(ts - QDateTime::currentSecsSinceEpoch()) < 60);

    const Fernet other("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
    // A token made under another key is refused with InvalidToken.
    QVERIFY_THROWS_EXCEPTION(InvalidToken, other.decrypt(t1.toStdString()));
}

void TestFernet::token_length_follows_plaintext()
{
    const Fernet f("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=");
    // "{}" is one block: 57 + 16 bytes -> 100 characters (the new-vault token).
    QCOMPARE(f.encrypt("{}").size(), 100);
    // Padding always adds at least one byte, so an empty plaintext also fills one block and gives
    // the same length.
    QCOMPARE(f.encrypt("").size(), 100);
    // Sixteen bytes need a second block: 57 + 32 = 89 bytes, which Base64 writes as 30 groups of
    // 4, 120 characters.
    QCOMPARE(f.encrypt(std::string(16, 'x')).size(), 120);
    // An empty plaintext round-trips to an empty result, not an error.
    QCOMPARE(qbytes(f.decrypt(f.encrypt("").toStdString()).view()), QByteArray());
}

void TestFernet::bad_keys_are_refused_data()
{
    QTest::addColumn<QString>("key");
    // The key must be padded URL-safe Base64 that decodes to exactly 32 bytes; every row here must
    // make the constructor throw std::invalid_argument.
    QTest::newRow("empty") << QString();
    QTest::newRow("31 bytes") << QStringLiteral("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4");
    QTest::newRow("standard alphabet") << QStringLiteral("cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=");
    QTest::newRow("no padding") << QStringLiteral("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4");
    QTest::newRow("48 bytes") << QStringLiteral("cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4cw_0x689RpI-jtRR7oE8h_e");
}

void TestFernet::bad_keys_are_refused()
{
    QFETCH(QString, key);
    // The object is declared inside the macro so construction itself is what must throw.
    QVERIFY_THROWS_EXCEPTION(std::invalid_argument, Fernet f(key.toStdString()));
}

void TestFernet::base64_is_strict_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QByteArray>("bytes");
    // Decoding accepts only the URL-safe alphabet with - and _, whole four-character groups with =
    // padding, and nothing else, not even a trailing newline.
    QTest::newRow("empty") << QByteArray() << true << QByteArray();
    // _ is 63 and w is 48, giving bits 111111 110000, whose first eight are 0xff.
    QTest::newRow("one byte") << QByteArray("_w==") << true << QByteArray("\xff");
    QTest::newRow("two bytes") << QByteArray("-_8=") << true << QByteArray("\xfb\xff");
    QTest::newRow("three bytes") << QByteArray("YWJj") << true << QByteArray("abc");
    QTest::newRow("missing padding") << QByteArray("_w") << false << QByteArray();
    // No valid group ends in three pad characters.
    QTest::newRow("three pads") << QByteArray("Y===") << false << QByteArray();
    QTest::newRow("pad inside") << QByteArray("Y=Jj") << false << QByteArray();
    QTest::newRow("plus") << QByteArray("+w==") << false << QByteArray();
    QTest::newRow("slash") << QByteArray("/w==") << false << QByteArray();
    QTest::newRow("newline") << QByteArray("YWJj\n") << false << QByteArray();
    QTest::newRow("percent") << QByteArray("%%%%") << false << QByteArray();
}

void TestFernet::base64_is_strict()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, ok);
    QFETCH(QByteArray, bytes);
    SecretBytes out;
    QCOMPARE(urlsafe_b64decode(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), out), ok);
    if (ok) {
        QCOMPARE(qbytes(out.view()), bytes);
        // Encoding back must give the same text, so each accepted form is also the one the encoder
        // writes.
        QCOMPARE(urlsafe_b64encode(out.data(), out.size()), text);
    }
}

KESTRUNE_TEST_MAIN(TestFernet)
#include "test_fernet.moc"
