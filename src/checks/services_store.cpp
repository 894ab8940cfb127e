/*
 * Stores each node's service checks and parent as JSON, and translates between the saved node keys
 * and positions in the live node list. `parse_services_document` turns the text into a
 * `ServicesDocument` and throws `ServicesFormatError` through `bad` at the first malformed member.
 * `resolve_services` maps those keys to live positions, and `services_document` with
 * `saved_services_data` runs the other way for saving. `load_services` puts an unreadable file
 * aside, and `services_unsaved` compares the stored and live documents in their serialized form.
 */
#include "checks/services_store.h"

#include "common/file_util.h"
#include "common/json_text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <algorithm>
#include <string>

namespace {

// Marked noreturn so the `take_*` helpers need no value after a failed check.
[[noreturn]] void bad(const std::string& what)
{
    throw ServicesFormatError(what);
}

const Json* member(const Json& obj, const char* key)
{
    const auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A missing optional key gives an empty string, but a present key of another type throws even when
// optional.
QString take_string(const Json& obj, const char* key, const std::string& where, bool required = false)
{
    const Json* v = member(obj, key);
    if (!v) {
        if (required)
            bad(where + ": key \"" + key + "\" is missing");
        return QString();
    }
    if (!v->is_string())
        bad(where + ": \"" + key + "\" must be a string");
    return QString::fromStdString(v->get<std::string>());
}

// A missing key returns `fallback` unclamped; a present one is clamped into [low, high]. For
// example, a port of 70000 becomes 65535 and -5 becomes 0. A non-integer such as 22.5 or "22"
// throws.
int take_int(const Json& obj, const char* key, const std::string& where, int fallback, int low, int high)
{
    const Json* v = member(obj, key);
    if (!v)
        return fallback;
    if (!v->is_number_integer())
        bad(where + ": \"" + key + "\" must be a whole number");
    return int(std::clamp<long long>(v->get<long long>(), low, high));
}

bool take_bool(const Json& obj, const char* key, const std::string& where, bool fallback)
{
    const Json* v = member(obj, key);
    if (!v)
        return fallback;
    if (!v->is_boolean())
        bad(where + ": \"" + key + "\" must be true or false");
    return v->get<bool>();
}

ServicesNodeKey take_key(const Json& v, const std::string& where)
{
    if (!v.is_object())
        bad(where + " must be an object");
    ServicesNodeKey key;
    const Json* index = member(v, "index");
    if (!index || !index->is_number_integer())
        bad(where + ": \"index\" must be a whole number");
    const auto n = index->get<long long>();
    // An index outside int range becomes -1, so `resolve_services` finds the node by name and
    // address alone.
    key.index = n >= 0 && n <= INT32_MAX ? int(n) : -1;
    key.name = take_string(v, "name", where, true);
    key.ip = take_string(v, "ip", where, true);
    return key;
}

Json key_json(const ServicesNodeKey& key)
{
    Json j = Json::object();
    j["index"] = key.index;
    j["name"] = key.name.toStdString();
    j["ip"] = key.ip.toStdString();
    return j;
}

const char* kind_word(CheckKind kind)
{
    switch (kind) {
    case CheckKind::Tcp:
        return "tcp";
    case CheckKind::Http:
        return "http";
    case CheckKind::Tls:
        return "tls";
    case CheckKind::Dns:
        return "dns";
    }
    // Reached only by a value outside the four enumerators.
    return "tcp";
}

ServiceCheck take_check(const Json& v, const std::string& where)
{
    if (!v.is_object())
        bad(where + " is not a JSON object");
    ServiceCheck c;
    // The type key is required, and a type it does not know stops the whole load rather than
    // skipping the entry.
    const QString type = take_string(v, "type", where, true);
    if (type == QLatin1String("tcp"))
        c.kind = CheckKind::Tcp;
    else if (type == QLatin1String("http"))
        c.kind = CheckKind::Http;
    else if (type == QLatin1String("tls"))
        c.kind = CheckKind::Tls;
    else if (type == QLatin1String("dns"))
        c.kind = CheckKind::Dns;
    else
        bad(where + ": unknown type \"" + type.toStdString() + "\"");
    c.label = take_string(v, "label", where);
    switch (c.kind) {
    case CheckKind::Tcp:
        c.port = take_int(v, "port", where, 0, 0, 65535);
        break;
    case CheckKind::Http:
        // HTTP is the only kind with a required member, the URL.
        c.url = take_string(v, "url", where, true);
        c.expected_status = take_string(v, "status", where);
        c.body_text = take_string(v, "text", where);
        c.verify_chain = take_bool(v, "verify_chain", where, true);
        break;
    case CheckKind::Tls:
        c.port = take_int(v, "port", where, 0, 0, 65535);
        c.server_name = take_string(v, "server_name", where);
        c.warn_days = take_int(v, "warn_days", where, ServiceCheck::kDefaultWarnDays, 0, 3650);
        c.verify_chain = take_bool(v, "verify_chain", where, true);
        break;
    case CheckKind::Dns:
        // This "name" belongs to the check object, not to the node key, which has its own "name".
        c.dns_name = take_string(v, "name", where);
        c.expected_address = take_string(v, "address", where);
        break;
    }
    c.interval = take_int(v, "interval", where, 0, 0, 86400);
    c.timeout = take_int(v, "timeout", where, ServiceCheck::kDefaultTimeout, 1, 60);
    c.failures = take_int(v, "failures", where, ServiceCheck::kDefaultFailures, 1, 100);
    return c;
}

// Writes exactly the keys `take_check` reads for each kind, so a saved check parses back to the
// same values.
Json check_json(const ServiceCheck& c)
{
    Json j = Json::object();
    j["type"] = kind_word(c.kind);
    j["label"] = c.label.toStdString();
    switch (c.kind) {
    case CheckKind::Tcp:
        j["port"] = c.port;
        break;
    case CheckKind::Http:
        j["url"] = c.url.toStdString();
        j["status"] = c.expected_status.toStdString();
        j["text"] = c.body_text.toStdString();
        j["verify_chain"] = c.verify_chain;
        break;
    case CheckKind::Tls:
        j["port"] = c.port;
        j["server_name"] = c.server_name.toStdString();
        j["warn_days"] = c.warn_days;
        j["verify_chain"] = c.verify_chain;
        break;
    case CheckKind::Dns:
        j["name"] = c.dns_name.toStdString();
        j["address"] = c.expected_address.toStdString();
        break;
    }
    j["interval"] = c.interval;
    j["timeout"] = c.timeout;
    j["failures"] = c.failures;
    return j;
}

}  // namespace

QString services_file_path(const QString& profile_dir)
{
    return QDir(profile_dir).filePath(QStringLiteral(".services"));
}

ServicesDocument parse_services_document(const QByteArray& text)
{
    const Json root = parse_json_object(text, bad);
    ServicesDocument doc;
    const Json* nodes = member(root, "nodes");
    // A document without "nodes" is valid and yields no entries.
    if (!nodes)
        return doc;
    if (!nodes->is_array())
        bad("\"nodes\" must be an array");
    doc.nodes.reserve(nodes->size());
    for (size_t i = 0; i < nodes->size(); ++i) {
        const Json& n = (*nodes)[i];
        // The entry numbers are 1-based for the messages, for example "node entry 2 check 3:
        // unknown type".
        const std::string where = "node entry " + std::to_string(i + 1);
        if (!n.is_object())
            bad(where + " is not a JSON object");
        NodeServices entry;
        const Json* node = member(n, "node");
        if (!node)
            bad(where + ": key \"node\" is missing");
        entry.node = take_key(*node, where + " node");
        // A parent that is missing or null both mean no parent.
        if (const Json* parent = member(n, "parent"); parent && !parent->is_null())
            entry.parent = take_key(*parent, where + " parent");
        if (const Json* checks = member(n, "checks")) {
            if (!checks->is_array())
                bad(where + ": \"checks\" must be an array");
            for (size_t k = 0; k < checks->size(); ++k)
                entry.checks.push_back(take_check((*checks)[k], where + " check " + std::to_string(k + 1)));
        }
        doc.nodes.push_back(std::move(entry));
    }
    return doc;
}

QByteArray saved_services_data(const ServicesDocument& doc)
{
    Json nodes = Json::array();
    for (const NodeServices& n : doc.nodes) {
        Json j = Json::object();
        j["node"] = key_json(n.node);
        // No parent is written as an explicit null, so every entry has the same set of members.
        j["parent"] = n.parent ? key_json(*n.parent) : Json(nullptr);
        Json checks = Json::array();
        for (const ServiceCheck& c : n.checks)
            checks.push_back(check_json(c));
        j["checks"] = std::move(checks);
        nodes.push_back(std::move(j));
    }
    Json root = Json::object();
    root["version"] = 1;
    root["nodes"] = std::move(nodes);
    return dump_pretty(root);
}

std::vector<PlacedServices> resolve_services(const ServicesDocument& doc, const NodeNamesAndAddresses& nodes)
{
    // (name, ip) -> position, or -1 when several nodes share it.
    QHash<std::pair<QString, QString>, int> by_key;
    // With nodes (a,1), (b,2), (a,1), the key (a,1) ends at -1: an ambiguous pair matches no node
    // unless its saved index still holds it.
    by_key.reserve(qsizetype(nodes.size()));
    for (size_t i = 0; i < nodes.size(); ++i) {
        const auto it = by_key.find(nodes[i]);
        if (it == by_key.end())
            by_key.insert(nodes[i], int(i));
        else
            it.value() = -1;
    }
    // The saved index wins while that position still holds the same name and address; otherwise
    // the unique (name, ip) match is used, or -1.
    const auto find = [&](const ServicesNodeKey& key) {
        if (key.index >= 0 && size_t(key.index) < nodes.size() && nodes[size_t(key.index)].first == key.name &&
            nodes[size_t(key.index)].second == key.ip)
            return key.index;
        return by_key.value({key.name, key.ip}, -1);
    };

    std::vector<int> parent_of(nodes.size(), -1);
    std::vector<bool> placed(nodes.size(), false);
    // Whether `parent` is `node` or already depends on it.
    const auto closes_cycle = [&](int node, int parent) {
        // The walk stops at a node with no parent or after nodes.size()+1 steps. For example, with
        // A already placed under B, giving B the parent A walks A, then parent_of[A] = B, which
        // equals B, so that parent is dropped.
        for (int p = parent, steps = 0; p >= 0 && steps <= int(nodes.size()); p = parent_of[size_t(p)], ++steps)
            if (p == node)
                return true;
        return false;
    };
    std::vector<PlacedServices> out;
    for (const NodeServices& entry : doc.nodes) {
        const int node = find(entry.node);
        // `placed` keeps only the first entry that resolves to a node; later entries for the same
        // node are skipped whole.
        if (node < 0 || placed[size_t(node)])
            continue;
        placed[size_t(node)] = true;
        PlacedServices p;
        p.node = node;
        p.checks = entry.checks;
        if (entry.parent) {
            const int parent = find(*entry.parent);
            if (parent >= 0 && !closes_cycle(node, parent)) {
                p.parent = parent;
                parent_of[size_t(node)] = parent;
            }
        }
        if (p.parent >= 0 || !p.checks.empty())
            out.push_back(std::move(p));
    }
    return out;
}

ServicesDocument services_document(std::vector<PlacedServices> services, const NodeNamesAndAddresses& nodes)
{
    // Sorting by position gives the file node order; the sort is stable, so equal positions keep
    // their incoming order.
    std::stable_sort(services.begin(), services.end(),
                     [](const PlacedServices& a, const PlacedServices& b) { return a.node < b.node; });
    ServicesDocument doc;
    for (PlacedServices& s : services) {
        if (s.parent < 0 && s.checks.empty())
            continue;
        // `at` throws `std::out_of_range` when a position is beyond `nodes`.
        const auto& [name, ip] = nodes.at(size_t(s.node));
        NodeServices n;
        n.node = {s.node, name, ip};
        if (s.parent >= 0) {
            const auto& [pname, pip] = nodes.at(size_t(s.parent));
            n.parent = ServicesNodeKey{s.parent, pname, pip};
        }
        n.checks = std::move(s.checks);
        doc.nodes.push_back(std::move(n));
    }
    return doc;
}

void write_services_file(const QString& profile_dir, const ServicesDocument& doc)
{
    write_beside_data(services_file_path(profile_dir), doc.nodes.empty(), [&doc] { return saved_services_data(doc); });
}

ServicesLoad load_services(const QString& profile_dir, const NodeNamesAndAddresses& nodes)
{
    ServicesLoad load;
    const QString path = services_file_path(profile_dir);
    if (!QFileInfo::exists(path))
        return load;
    try {
        load.services = resolve_services(parse_services_document(read_file(path)), nodes);
    } catch (const std::exception& e) {
        // `QFile::rename` does not overwrite an existing file, so an older `.damaged` is removed
        // first. `moved` decides whether the message mentions the copy.
        const QString aside = path + QStringLiteral(".damaged");
        QFile::remove(aside);
        const bool moved = QFile::rename(path, aside);
        load.services.clear();
        load.problem_title = QStringLiteral("Службы не загружены");
        load.problem = QStringLiteral("Не удалось прочитать проверки служб и зависимости узлов из файла:\n%1\n\n%2\n\n"
                                      "Карта загружена без проверок служб и зависимостей.%3")
                           .arg(QDir::toNativeSeparators(path), QString::fromUtf8(e.what()),
                                moved ? QStringLiteral(" Повреждённый файл сохранён как .services.damaged.") : QString());
    }
    return load;
}

bool services_unsaved(const QString& profile_dir, const ServicesDocument& current)
{
    ServicesDocument stored;
    const QString path = services_file_path(profile_dir);
    if (QFileInfo::exists(path)) {
        try {
            stored = parse_services_document(read_file(path));
        } catch (const std::exception&) {
            stored = {};
        }
    }
    // Both sides pass through the same serializer, so only content counts: layout and key order in
    // the file do not. A value clamped on reading, such as port 70000, makes the file count as
    // unsaved.
    return saved_services_data(stored) != saved_services_data(current);
}
