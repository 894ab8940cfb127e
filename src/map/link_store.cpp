/*
 * Reads and writes a profile's `.links` JSON and maps its link ends to node positions in the
 * `.data`. parse_links_document checks the text member by member and throws LinksFormatError
 * naming where the fault lies, such as "link 3 end a". saved_links_data writes the document back
 * out. resolve_links turns records into IndexedLink by trusted position or by a unique (name, ip)
 * pair. links_document goes the other way and stamps the hash of the `.data` bytes.
 * links_comparison_form gives an order-independent form for change detection, and
 * stored_links_comparison_form builds that form from the files on disk.
 */
#include "map/link_store.h"

#include "common/file_util.h"
#include "map/profile_store.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

namespace {

[[noreturn]] void bad_links(const std::string& what)
{
    // Every check below reports through here, so each format failure is a LinksFormatError
    // carrying the location text its caller built.
    throw LinksFormatError(what);
}

QString take_string(const Json& obj, const char* key, const std::string& where, bool required)
{
    const auto it = obj.find(key);
    // A missing optional key yields a null string. A key that is present but not a string throws
    // even when optional, e.g. "label": 5.
    if (it == obj.end()) {
        if (required)
            bad_links(where + ": key \"" + key + "\" is missing");
        return QString();
    }
    if (!it->is_string())
        bad_links(where + ": \"" + key + "\" must be a string");
    return QString::fromStdString(it->get<std::string>());
}

LinkEnd take_end(const Json& link, const char* key, const std::string& where)
{
    const auto it = link.find(key);
    if (it == link.end() || !it->is_object())
        bad_links(where + ": \"" + key + "\" must be an object");
    const std::string end_where = where + " end " + key;
    LinkEnd end;
    const auto index = it->find("index");
    if (index == it->end() || !index->is_number_integer())
        bad_links(end_where + ": \"index\" must be a whole number");
    const auto n = index->get<long long>();
    // An index that is negative or too large for int, e.g. -2, is kept as -1 instead of rejected,
    // so resolve_links falls back to name and address for that end.
    end.index = n >= 0 && n <= INT32_MAX ? static_cast<int>(n) : -1;
    end.name = take_string(*it, "name", end_where, true);
    end.ip = take_string(*it, "ip", end_where, true);
    return end;
}

LinkPorts take_ports(const Json& link, const std::string& where)
{
    LinkPorts ports;
    const auto list = link.find("ports");
    // Without "ports" the function returns at once, so "protocol" is not read either.
    if (list == link.end())
        return ports;
    if (!list->is_array())
        bad_links(where + ": \"ports\" must be an array");
    for (size_t i = 0; i < list->size(); ++i) {
        const Json& cable = (*list)[i];
        const std::string cable_where = where + " port " + std::to_string(i + 1);
        if (!cable.is_object())
            bad_links(cable_where + " is not a JSON object");
        LinkCable c;
        for (const char* key : {"a", "b"}) {
            const auto end = cable.find(key);
            if (end == cable.end() || !end->is_object())
                bad_links(cable_where + ": \"" + key + "\" must be an object");
            // The port name is optional and defaults to a null string.
            const QString name = take_string(*end, "name", cable_where, false);
            int if_index = 0;
            if (const auto n = end->find("if_index"); n != end->end()) {
                if (!n->is_number_integer())
                    bad_links(cable_where + ": \"if_index\" must be a whole number");
                const auto v = n->get<long long>();
                // A missing, zero, negative or oversized if_index becomes 0, the "not known"
                // value, e.g. -1 gives 0; only a non-integer throws.
                if_index = v > 0 && v <= INT32_MAX ? static_cast<int>(v) : 0;
            }
            (key[0] == 'a' ? c.port_a : c.port_b) = name;
            (key[0] == 'a' ? c.if_index_a : c.if_index_b) = if_index;
        }
        ports.cables.push_back(std::move(c));
    }
    // Read after the cables, so a present but empty "ports" array still takes the protocol.
    ports.protocol = take_string(link, "protocol", where, false);
    return ports;
}

Json ports_json(const LinkPorts& ports)
{
    Json list = Json::array();
    for (const LinkCable& c : ports.cables) {
        Json cable = Json::object();
        cable["a"] = Json{{"name", c.port_a.toStdString()}, {"if_index", c.if_index_a}};
        cable["b"] = Json{{"name", c.port_b.toStdString()}, {"if_index", c.if_index_b}};
        list.push_back(std::move(cable));
    }
    return list;
}

Json end_json(const LinkEnd& end)
{
    Json j = Json::object();
    j["index"] = end.index;
    j["name"] = end.name.toStdString();
    j["ip"] = end.ip.toStdString();
    return j;
}

using NodeKey = std::pair<QString, QString>;

}  // namespace

QString links_file_path(const QString& profile_dir)
{
    return QDir(profile_dir).filePath(QStringLiteral(".links"));
}

LinksDocument parse_links_document(const QByteArray& text)
{
    const Json root = parse_json_object(text, bad_links);
    LinksDocument doc;
    if (const auto hash = root.find("data_sha256"); hash != root.end()) {
        if (!hash->is_string())
            bad_links("\"data_sha256\" must be a string");
        // Lower-cased so upper-case hex in a hand-edited file still matches data_sha256(), whose
        // toHex output is lower case.
        doc.data_sha256 = QByteArray::fromStdString(hash->get<std::string>()).toLower();
    }
    const auto links = root.find("links");
    // A file without "links" is an empty document, not an error; "version" is never checked.
    if (links == root.end())
        return doc;
    if (!links->is_array())
        bad_links("\"links\" must be an array");
    doc.links.reserve(links->size());
    for (size_t i = 0; i < links->size(); ++i) {
        const Json& r = (*links)[i];
        const std::string where = "link " + std::to_string(i + 1);
        if (!r.is_object())
            bad_links(where + " is not a JSON object");
        LinkRecord record;
        record.a = take_end(r, "a", where);
        record.b = take_end(r, "b", where);
        record.label = take_string(r, "label", where, false);
        record.ports = take_ports(r, where);
        doc.links.push_back(std::move(record));
    }
    return doc;
}

QByteArray saved_links_data(const LinksDocument& doc)
{
    Json links = Json::array();
    for (const LinkRecord& r : doc.links) {
        Json j = Json::object();
        j["a"] = end_json(r.a);
        j["b"] = end_json(r.b);
        j["label"] = r.label.toStdString();
        // A record with no cables writes neither member, so its protocol text is dropped on save.
        if (!r.ports.empty()) {
            j["ports"] = ports_json(r.ports);
            j["protocol"] = r.ports.protocol.toStdString();
        }
        links.push_back(std::move(j));
    }
    Json root = Json::object();
    root["version"] = 1;
    // Left out when empty, so a document without a hash is saved without one.
    if (!doc.data_sha256.isEmpty())
        root["data_sha256"] = doc.data_sha256.toStdString();
    root["links"] = std::move(links);
    return dump_pretty(root);
}

QByteArray data_sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

std::vector<IndexedLink> resolve_links(const LinksDocument& doc, const std::vector<std::pair<QString, QString>>& nodes,
                                       const QByteArray& data)
{
    // Positions are trusted only when no hash was stored or the stored hash matches these exact
    // bytes.
    const bool positions_hold = doc.data_sha256.isEmpty() || doc.data_sha256 == data_sha256(data);
    // (name, ip) -> position, or -1 when several nodes share it.
    QHash<NodeKey, int> by_key;
    by_key.reserve(qsizetype(nodes.size()));
    for (size_t i = 0; i < nodes.size(); ++i) {
        const auto it = by_key.find(nodes[i]);
        if (it == by_key.end())
            by_key.insert(nodes[i], int(i));
        else
            it.value() = -1;
    }
    const auto find = [&](const LinkEnd& end) {
        // A position counts only if trusted, in range, and the node there still has the end's name
        // and ip; otherwise the unique-key lookup decides, giving -1 when the key is missing or
        // shared.
        if (positions_hold && end.index >= 0 && size_t(end.index) < nodes.size()
            && nodes[size_t(end.index)].first == end.name && nodes[size_t(end.index)].second == end.ip)
            return end.index;
        return by_key.value(NodeKey(end.name, end.ip), -1);
    };

    std::vector<IndexedLink> out;
    out.reserve(doc.links.size());
    QSet<quint64> pairs;
    pairs.reserve(qsizetype(doc.links.size()));
    for (const LinkRecord& r : doc.links) {
        const int a = find(r.a);
        const int b = find(r.b);
        if (a < 0 || b < 0 || a == b)
            continue;
        // The pair key ignores direction: (7, 3) and (3, 7) both become 3<<32 | 7, so the first
        // record wins and a reversed repeat is dropped with its label and ports.
        const quint64 pair = (quint64(std::min(a, b)) << 32) | quint64(std::max(a, b));
        if (pairs.contains(pair))
            continue;
        pairs.insert(pair);
        out.push_back({a, b, r.label, r.ports});
    }
    return out;
}

LinksDocument links_document(const std::vector<IndexedLink>& links, const std::vector<std::pair<QString, QString>>& nodes,
                             const QByteArray& data)
{
    LinksDocument doc;
    // Only a null array skips the hash; an empty but non-null one is hashed like any other bytes.
    if (!data.isNull())
        doc.data_sha256 = data_sha256(data);
    doc.links.reserve(links.size());
    for (const IndexedLink& l : links) {
        // at() throws std::out_of_range when a link position falls outside `nodes`.
        const NodeKey& a = nodes.at(size_t(l.a));
        const NodeKey& b = nodes.at(size_t(l.b));
        doc.links.push_back({{l.a, a.first, a.second}, {l.b, b.first, b.second}, l.label, l.ports});
    }
    return doc;
}

void write_links_file(const QString& profile_dir, const LinksDocument& doc)
{
    // The empty flag and the deferred serialiser let write_beside_data decide whether to write
    // anything before the bytes are built.
    write_beside_data(links_file_path(profile_dir), doc.links.empty(), [&doc] { return saved_links_data(doc); });
}

Json links_comparison_form(const std::vector<IndexedLink>& links)
{
    std::vector<std::tuple<int, int, std::string, std::string>> rows;
    rows.reserve(links.size());
    for (const IndexedLink& l : links) {
        // Ports are seen from the smaller position, so a link stored 5→2 and the same link stored
        // 2→5 give identical rows.
        const LinkPorts ports = l.a <= l.b ? l.ports : l.ports.reversed();
        // Ports are flattened to JSON text plus protocol so each row is a plain tuple that
        // std::sort can order.
        const std::string ports_text = ports.empty() ? std::string() : ports_json(ports).dump() + ports.protocol.toStdString();
        rows.emplace_back(std::min(l.a, l.b), std::max(l.a, l.b), l.label.toStdString(), ports_text);
    }
    // Sorting makes the order of the links irrelevant to the comparison.
    std::sort(rows.begin(), rows.end());
    Json out = Json::array();
    for (const auto& [a, b, label, ports] : rows) {
        Json row = Json::array({a, b, label});
        // A row without ports stays [a, b, label], so portless maps compare in that shorter form.
        if (!ports.empty())
            row.push_back(ports);
        out.push_back(std::move(row));
    }
    return out;
}

Json stored_links_comparison_form(const QString& profile_dir)
{
    const QString path = links_file_path(profile_dir);
    if (!QFileInfo::exists(path))
        return links_comparison_form({});
    // The links are resolved against the same `.data` bytes a load would read, so hash and
    // position checks drop the same links a load would drop.
    try {
        const LinksDocument doc = parse_links_document(read_file(path));
        const QByteArray data = read_file(QDir(profile_dir).filePath(QStringLiteral(".data")));
        const ProfileDocument saved = parse_profile_document(data);
        std::vector<std::pair<QString, QString>> nodes;
        nodes.reserve(saved.nodes.size());
        for (const NodeRecord& n : saved.nodes)
            nodes.emplace_back(n.name, n.ip);
        return links_comparison_form(resolve_links(doc, nodes, data));
    } catch (const std::exception&) {
        // A `.data` that cannot be read already counts as changed.
        return links_comparison_form({});
    }
}
