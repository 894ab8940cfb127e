// The `.services` file: written and read back, its nodes found again in a
// changed map, and a damaged file left aside with one message, `.data`
// untouched throughout.

#include "support/test_main.h"

#include "checks/services_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Returns an empty array when the file cannot be opened, so a missing file compares like an empty
// one.
QByteArray read(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Fails the calling test through QVERIFY when the file cannot be opened or the write comes up
// short.
void put(const QString& path, const QByteArray& data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QVERIFY(f.write(data) == data.size());
}

// Content of the .data file that each Profile writes; data_untouched compares against it.
const QByteArray kData = R"({"nodes": [{"name": "gw", "ip": "10.0.0.1"}]})";

// A `.data` whose bytes and time the test compares afterwards.
struct Profile {
    QTemporaryDir dir;
    QDateTime data_time;
    // Writes kData as .data in a fresh temporary folder and sets its modification time a day back.
    // Any rewrite of .data during the test would then move that time to now and show up in
    // data_untouched.
    Profile()
    {
        put(data(), kData);
        QFile f(data());
        f.open(QIODevice::ReadWrite);
        f.setFileTime(QDateTime::currentDateTime().addDays(-1), QFileDevice::FileModificationTime);
        data_time = QFileInfo(data()).lastModified();
    }
    QString path() const { return dir.path(); }
    QString data() const { return dir.filePath(QStringLiteral(".data")); }
    // Both the bytes and the modification time must match, so even a rewrite with the same content
    // fails this.
    bool data_untouched() const { return read(data()) == kData && QFileInfo(data()).lastModified() == data_time; }
};

// Each space-separated "name@address" becomes one entry. Its position in text is the node's index,
// and the address is everything after the first '@'.
NodeNamesAndAddresses map_of(const QString& text)
{
    // "gw@10.0.0.1 web@10.0.0.5"
    NodeNamesAndAddresses out;
    for (const QString& n : text.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        out.emplace_back(n.section(QLatin1Char('@'), 0, 0), n.section(QLatin1Char('@'), 1));
    return out;
}

// Only the port is set; everything else keeps ServiceCheck's defaults, which the dialog tests show
// to be a TCP check.
ServiceCheck tcp(int port)
{
    ServiceCheck c;
    c.port = port;
    return c;
}

}  // namespace

class TestServicesStore : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void round_trip();
    void nodes_found_again_data();
    void nodes_found_again();
    void damaged_file_data();
    void damaged_file();
    void nothing_to_keep_writes_nothing();
};

void TestServicesStore::round_trip()
{
    Profile p;
    // Indexes follow positions: gw 0, web 1, dns 2. The dns node has a name rather than an
    // address.
    const NodeNamesAndAddresses nodes = map_of(QStringLiteral("gw@10.0.0.1 web@10.0.0.5 dns@ns.lan"));
    ServiceCheck web;
    web.kind = CheckKind::Http;
    web.label = QStringLiteral("сайт");
    web.url = QStringLiteral("https://{адрес}/health");
    web.expected_status = QStringLiteral("200, 301-302");
    web.body_text = QStringLiteral("всё хорошо");
    web.verify_chain = false;
    web.interval = 30;
    web.timeout = 5;
    web.failures = 3;
    ServiceCheck cert;
    cert.kind = CheckKind::Tls;
    cert.port = 443;
    cert.server_name = QStringLiteral("www.example.lan");
    cert.warn_days = 21;
    ServiceCheck name;
    name.kind = CheckKind::Dns;
    name.dns_name = QStringLiteral("files.lan");
    name.expected_address = QStringLiteral("10.0.0.9");
    // Node 2 is given before node 1, yet the saved text and the loaded list both come out ordered
    // by node index, with web first.
    std::vector<PlacedServices> placed{{2, 0, {name}}, {1, 0, {tcp(22), web, cert}}};

    write_services_file(p.path(), services_document(placed, nodes));
    const QByteArray saved = read(services_file_path(p.path()));
    // Members in their fixed order, UTF-8 as it is.
    QVERIFY(saved.startsWith("{\n    \"version\": 1,\n    \"nodes\": [\n        {\n            \"node\": {\n"
                             "                \"index\": 1,\n                \"name\": \"web\",\n"));
    // The body text is stored under "text", and the Cyrillic stays as UTF-8 bytes rather than
    // escapes.
    QVERIFY(saved.contains("\"text\": \"всё хорошо\""));

    const ServicesLoad load = load_services(p.path(), nodes);
    QVERIFY(load.problem.isEmpty());
    QCOMPARE(load.services.size(), size_t(2));
    QCOMPARE(load.services[0].node, 1);
    QCOMPARE(load.services[0].parent, 0);
    QVERIFY(load.services[0].checks == placed[1].checks);
    QCOMPARE(load.services[1].node, 2);
    QVERIFY(load.services[1].checks == placed[0].checks);
    // A document built from what was loaded equals the file, so nothing counts as unsaved, while
    // any different document does. A parent of -1 means no parent.
    QVERIFY(!services_unsaved(p.path(), services_document(load.services, nodes)));
    QVERIFY(services_unsaved(p.path(), services_document({{1, -1, {tcp(22)}}}, nodes)));

    // A second save keeps the first as the backup.
    write_services_file(p.path(), services_document({{1, -1, {tcp(80)}}}, nodes));
    // The backup holds the first file byte for byte.
    QCOMPARE(read(services_file_path(p.path()) + QStringLiteral(".bak")), saved);
    QVERIFY(p.data_untouched());
}

void TestServicesStore::nodes_found_again_data()
{
    QTest::addColumn<QString>("saved_map");  // the map the file was written for
    QTest::addColumn<QString>("map");        // the map it is read against
    QTest::addColumn<QString>("expected");   // "node>parent:checks" per entry; "-" for no parent

    // The addresses are single digits; they only need to match between the two maps. Here web (1)
    // keeps parent gw (0) and db (2) keeps parent web (1).
    QTest::newRow("same map") << "gw@1 web@5 db@6" << "gw@1 web@5 db@6" << "1>0:1 2>1:1";
    // web is found at 2 with gw at 1, and db at 0 with parent web at 2. Entries keep their saved
    // order, not the map's.
    QTest::newRow("moved: found by name and address") << "gw@1 web@5 db@6" << "db@6 gw@1 web@5" << "2>1:1 0>2:1";
    QTest::newRow("renamed node dropped, its child keeps its checks") << "gw@1 web@5 db@6" << "gw@1 site@5 db@6"
                                                                     << "2>-:1";
    // The two web@5 nodes match equally, so the one at the saved index 1 wins, and db, now at 3,
    // keeps it as parent.
    QTest::newRow("two nodes alike: position decides") << "gw@1 web@5 db@6" << "gw@1 web@5 web@5 db@6" << "1>0:1 3>1:1";
    // Index 1 now holds db, so the two web copies cannot be told apart. web's entry is dropped and
    // db loses its parent.
    QTest::newRow("two nodes alike, position gone: dropped") << "gw@1 web@5 db@6" << "gw@1 db@6 web@5 web@5"
                                                             << "1>-:1";
}

void TestServicesStore::nodes_found_again()
{
    QFETCH(QString, saved_map);
    QFETCH(QString, map);
    QFETCH(QString, expected);
    // web depends on gw, db on web; each has one check.
    const NodeNamesAndAddresses before = map_of(saved_map);
    // Parents are given as node indexes in before; the document records each node and parent by
    // index, name and address.
    const ServicesDocument doc = services_document({{1, 0, {tcp(80)}}, {2, 1, {tcp(5432)}}}, before);
    QStringList got;
    // Goes through the saved bytes and parse_services_document, so matching works on exactly what
    // a file would hold.
    for (const PlacedServices& s : resolve_services(parse_services_document(saved_services_data(doc)), map_of(map)))
        got << QStringLiteral("%1>%2:%3")
                   .arg(s.node)
                   .arg(s.parent < 0 ? QStringLiteral("-") : QString::number(s.parent))
                   .arg(s.checks.size());
    QCOMPARE(got.join(QLatin1Char(' ')), expected);
}

void TestServicesStore::damaged_file_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("reason");

    QTest::newRow("not JSON") << QByteArray("{\"nodes\": [") << "not valid JSON";
    QTest::newRow("nodes not a list") << QByteArray(R"({"nodes": {}})") << "\"nodes\" must be an array";
    QTest::newRow("unknown kind")
        << QByteArray(R"({"nodes": [{"node": {"index": 0, "name": "gw", "ip": "1"}, "checks": [{"type": "smtp"}]}]})")
        << "unknown type \"smtp\"";
    QTest::newRow("port as text")
        << QByteArray(R"({"nodes": [{"node": {"index": 0, "name": "gw", "ip": "1"}, "checks": [{"type": "tcp", "port": "22"}]}]})")
        << "\"port\" must be a whole number";
    // Neither entry has checks. The first link, gw under sw, is kept, and the second, which would
    // close the cycle, is dropped.
    QTest::newRow("a cycle of parents is no damage: the second is dropped")
        << QByteArray(R"({"nodes": [{"node": {"index": 0, "name": "gw", "ip": "1"}, "parent": {"index": 1, "name": "sw", "ip": "2"}},
                                     {"node": {"index": 1, "name": "sw", "ip": "2"}, "parent": {"index": 0, "name": "gw", "ip": "1"}}]})")
        << "";
}

void TestServicesStore::damaged_file()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, reason);
    Profile p;
    const QString path = services_file_path(p.path());
    put(path, text);
    // The node ips "1" and "2" in the rows match gw and sw in this map.
    const ServicesLoad load = load_services(p.path(), map_of(QStringLiteral("gw@1 sw@2")));
    if (reason.isEmpty()) {
        QVERIFY(load.problem.isEmpty());
        QCOMPARE(load.services.size(), size_t(1));
        // gw (0) keeps its parent sw (1).
        QCOMPARE(load.services[0].parent, 1);
        return;
    }
    QVERIFY(load.services.empty());
    QCOMPARE(load.problem_title, QStringLiteral("Службы не загружены"));
    QVERIFY2(load.problem.contains(reason), qPrintable(load.problem));
    QVERIFY(load.problem.contains(QStringLiteral("Карта загружена без проверок служб и зависимостей.")));
    QVERIFY(load.problem.contains(QStringLiteral(".services.damaged")));
    // The damaged file is moved aside to .services.damaged with its content unchanged, rather than
    // deleted or left in place.
    QVERIFY(!QFileInfo::exists(path));
    QCOMPARE(read(path + QStringLiteral(".damaged")), text);
    // Told once: the next load finds no file and says nothing.
    QVERIFY(load_services(p.path(), map_of(QStringLiteral("gw@1 sw@2"))).problem.isEmpty());
    QVERIFY(p.data_untouched());
}

void TestServicesStore::nothing_to_keep_writes_nothing()
{
    Profile p;
    // An empty document with no file on disk creates no file and counts as saved.
    write_services_file(p.path(), {});
    QVERIFY(!QFileInfo::exists(services_file_path(p.path())));
    QVERIFY(!services_unsaved(p.path(), {}));
    // Once there is a file, emptying it is written too.
    const NodeNamesAndAddresses nodes = map_of(QStringLiteral("gw@1"));
    write_services_file(p.path(), services_document({{0, -1, {tcp(22)}}}, nodes));
    // The written empty document still parses, and it resolves to no entries.
    write_services_file(p.path(), services_document({}, nodes));
    QVERIFY(resolve_services(parse_services_document(read(services_file_path(p.path()))), nodes).empty());
    QVERIFY(p.data_untouched());
}

KESTRUNE_TEST_MAIN(TestServicesStore)

#include "test_services_store.moc"
