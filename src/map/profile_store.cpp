/*
 * Reads and writes a profile's `.data` JSON and manages profile folders. parse_profile_document
 * checks every key through the take_* helpers, which throw ProfileFormatError through bad_profile
 * at the first missing or mistyped value. profile_document_json builds JSON the other way through
 * node_json and document_json; it is dumped as one line for a new profile and pretty-printed for
 * saves. comparison_form and stored_comparison_form bring the in-memory and on-disk documents to
 * the same rounded, sorted shape, so json_equal can tell whether anything changed. The folder
 * functions list profiles, clean typed names, create a folder with its first `.data`, save with a
 * `.bak` copy and copy the map picture in.
 */
#include "map/profile_store.h"

#include "common/file_util.h"
#include "map/storage_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Every format problem goes through here, so callers need only catch ProfileFormatError.
[[noreturn]] void bad_profile(const std::string& what)
{
    throw ProfileFormatError(what);
}

std::string node_label(size_t index)
{
    // One-based for messages: index 0 reads as "node record 1".
    return "node record " + std::to_string(index + 1);
}

const Json* member(const Json& obj, const char* key)
{
    // Returns a pointer into obj, valid only while obj lives; null when the key is absent.
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

QString take_string(const Json& obj, const char* key, const std::string& where, const QString* fallback)
{
    const Json* v = member(obj, key);
    // A missing key takes the fallback if one is given, else it is an error; a key of another type
    // is an error even when a fallback is given.
    if (!v) {
        if (fallback)
            return *fallback;
        bad_profile(where + ": key \"" + key + "\" is missing");
    }
    if (!v->is_string())
        bad_profile(where + ": \"" + key + "\" must be a string");
    return QString::fromStdString(v->get<std::string>());
}

bool take_bool(const Json& obj, const char* key, const std::string& where, bool fallback)
{
    const Json* v = member(obj, key);
    if (!v)
        return fallback;
    if (!v->is_boolean())
        bad_profile(where + ": \"" + key + "\" must be true or false");
    return v->get<bool>();
}

int take_int(const Json& obj, const char* key, const std::string& where, int fallback)
{
    const Json* v = member(obj, key);
    if (!v)
        return fallback;
    // Accepts integers, and floats with no fraction, within 32-bit range: 10 and 10.0 give 10,
    // while 10.5 or 3000000000 reach the error.
    if (v->is_number_integer()) {
        const auto n = v->get<long long>();
        if (n >= INT32_MIN && n <= INT32_MAX)
            return static_cast<int>(n);
    } else if (v->is_number_float()) {
        const double d = v->get<double>();
        if (std::trunc(d) == d && d >= INT32_MIN && d <= INT32_MAX)
            return static_cast<int>(d);
    }
    // Reached for any other type and for out-of-range or fractional values.
    bad_profile(where + ": \"" + key + "\" must be a whole number");
}

double take_number(const Json& obj, const char* key, const std::string& where)
{
    const Json* v = member(obj, key);
    // x and y have no default, so a node without a position is rejected.
    if (!v)
        bad_profile(where + ": key \"" + key + "\" is missing");
    if (!v->is_number())
        bad_profile(where + ": \"" + key + "\" must be a number");
    return v->get<double>();
}

// x and y are passed apart from the record so that comparison_form can put rounded values in their
// place.
Json node_json(const NodeRecord& n, double x, double y)
{
    Json j = Json::object();
    j["name"] = n.name.toStdString();
    j["ip"] = n.ip.toStdString();
    j["group"] = n.group.toStdString();
    j["model"] = n.model.toStdString();
    j["track"] = n.track;
    j["interval"] = n.interval;
    j["retries"] = n.retries;
    j["x"] = x;
    j["y"] = y;
    return j;
}

Json document_json(const ProfileDocument& doc, Json nodes)
{
    Json j = Json::object();
    j["nodes"] = std::move(nodes);
    // An empty map_file is written as null, which the parser reads back as empty.
    j["map_file"] = doc.map_file.isEmpty() ? Json(nullptr) : Json(doc.map_file.toStdString());
    j["bg_color"] = doc.bg_color.toStdString();
    j["pings_paused"] = doc.pings_paused;
    j["edit_locked"] = doc.edit_locked;
    return j;
}

std::string string_or_empty(const Json& record, const char* key)
{
    auto it = record.find(key);
    // A missing or non-string key reads as empty, so such records sort first and nothing throws.
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Sorts node records by name, then ip, by code point (UTF-8 byte order).
void sort_nodes(Json& nodes)
{
    // Stable, so records with equal name and ip keep their relative order; std::string compares
    // bytes, which for UTF-8 follows code points.
    std::stable_sort(nodes.begin(), nodes.end(), [](const Json& a, const Json& b) {
        const std::string an = string_or_empty(a, "name"), bn = string_or_empty(b, "name");
        if (an != bn)
            return an < bn;
        return string_or_empty(a, "ip") < string_or_empty(b, "ip");
    });
}

}  // namespace

ProfileDocument parse_profile_document(const QByteArray& text)
{
    // bad_profile is handed to the parser as its error path.
    const Json root = parse_json_object(text, bad_profile);

    ProfileDocument doc;
    // An absent or null map_file leaves the document with no picture; any other non-string value
    // is rejected.
    if (const Json* map = member(root, "map_file")) {
        if (map->is_string())
            doc.map_file = QString::fromStdString(map->get<std::string>());
        else if (!map->is_null())
            bad_profile("\"map_file\" must be a string or null");
    }
    const QString white = QStringLiteral("#ffffff");
    // Document keys other than nodes are optional and default to the same values as
    // ProfileDocument.
    doc.bg_color = take_string(root, "bg_color", "document", &white);
    doc.pings_paused = take_bool(root, "pings_paused", "document", false);
    doc.edit_locked = take_bool(root, "edit_locked", "document", false);

    const Json* nodes = member(root, "nodes");
    if (nodes && !nodes->is_array())
        bad_profile("\"nodes\" must be an array");
    // A document without a nodes key gives the same result as an empty array: no nodes.
    if (!nodes)
        return doc;

    doc.nodes.reserve(nodes->size());
    const QString empty;
    // The first bad record throws, so a document with even one bad node yields nothing.
    for (size_t i = 0; i < nodes->size(); ++i) {
        const Json& r = (*nodes)[i];
        const std::string where = node_label(i);
        if (!r.is_object())
            bad_profile(where + " is not a JSON object");
        NodeRecord n;
        // name, ip and model are required; group defaults to empty, track to false, interval to 10
        // and retries to 3.
        n.name = take_string(r, "name", where, nullptr);
        n.ip = take_string(r, "ip", where, nullptr);
        n.group = take_string(r, "group", where, &empty);
        n.model = take_string(r, "model", where, nullptr);
        n.track = take_bool(r, "track", where, false);
        n.interval = take_int(r, "interval", where, 10);
        n.retries = take_int(r, "retries", where, 3);
        n.x = take_number(r, "x", where);
        n.y = take_number(r, "y", where);
        doc.nodes.push_back(std::move(n));
    }
    return doc;
}

Json profile_document_json(const ProfileDocument& doc)
{
    Json nodes = Json::array();
    for (const NodeRecord& n : doc.nodes)
        nodes.push_back(node_json(n, n.x, n.y));
    return document_json(doc, std::move(nodes));
}

QByteArray new_profile_data()
{
    // Built from a default ProfileDocument: no nodes, null map_file, white background, neither
    // paused nor locked.
    return QByteArray::fromStdString(dump_ascii_line(profile_document_json(ProfileDocument{})));
}

QByteArray saved_profile_data(const ProfileDocument& doc)
{
    return dump_pretty(profile_document_json(doc));
}

double round_one_decimal(double v)
{
    char buf[64];
    // Rounded through text, so the result equals a one-decimal number read back from a file:
    // 12.345 prints as "12.3" and reads back as 12.3.
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return std::strtod(buf, nullptr);
}

Json comparison_form(const ProfileDocument& doc)
{
    Json nodes = Json::array();
    for (const NodeRecord& n : doc.nodes)
        nodes.push_back(node_json(n, round_one_decimal(n.x), round_one_decimal(n.y)));
    sort_nodes(nodes);
    return document_json(doc, std::move(nodes));
}

Json stored_comparison_form(const QString& data_path)
{
    // Stays null when the file is missing or cannot be parsed; null never equals the object that
    // comparison_form gives, so this reads as changed.
    Json saved;  // null: nothing saved
    try {
        if (!QFile::exists(data_path))
            return saved;
        saved = parse_json(read_file(data_path));
        auto it = saved.find("nodes");
        // A document without nodes is compared as it stands.
        if (it == saved.end())
            return saved;
        for (Json& record : *it) {
            for (const char* key : {"x", "y"}) {
                auto v = record.find(key);
                // A missing coordinate counts as 0; a non-number makes get throw, which ends the
                // work with the earlier records already rounded.
                const double value = v == record.end() ? 0.0 : v->get<double>();
                record[key] = round_one_decimal(value);
            }
        }
        // Sorted the same way as in comparison_form, so node order alone does not count as a
        // change.
        sort_nodes(*it);
    } catch (...) {
        // Whatever was reached stays: an unreadable file counts as changed.
    }
    return saved;
}

bool json_equal(const Json& a, const Json& b)
{
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size())
            return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            auto other = b.find(it.key());
            if (other == b.end() || !json_equal(it.value(), *other))
                return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i]))
                return false;
        return true;
    }
    // Numbers compare as doubles, so 10 stored as an integer equals 10.0 written as a float.
    if (a.is_number() && b.is_number() && !a.is_boolean() && !b.is_boolean())
        return a.get<double>() == b.get<double>();
    // Strings, booleans, nulls and values of different kinds use the library's own equality.
    return a == b;
}

QString profile_data_path(const QString& profile_dir)
{
    return QDir(profile_dir).filePath(QStringLiteral(".data"));
}

QStringList profile_names(const QString& profiles_dir)
{
    QStringList names;
    // Hidden folders are listed too, so a profile whose folder name starts with a dot still
    // counts.
    const QFileInfoList entries =
        QDir(profiles_dir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        // Temporary entries are skipped before the `.data` check.
        if (is_temporary_profiles_entry(entry.fileName()))
            continue;
        if (QFileInfo::exists(profile_data_path(entry.absoluteFilePath())))
            names.append(entry.fileName());
    }
    return names;
}

QString clean_profile_name(const QString& typed)
{
    QString out;
    for (const QChar c : typed) {
        // A character outside the kept set is dropped, not replaced: "  my/prof  " becomes "
        // myprof  " here and "myprof" after trimming.
        if (c.isLetterOrNumber() || c == QLatin1Char(' ') || c == QLatin1Char('-') || c == QLatin1Char('_'))
            out += c;
    }
    qsizetype start = 0, end = out.size();
    // Only spaces are trimmed, and only after filtering, so a name made only of symbols becomes
    // empty.
    while (start < end && out.at(start) == QLatin1Char(' '))
        ++start;
    while (end > start && out.at(end - 1) == QLatin1Char(' '))
        --end;
    return out.mid(start, end - start);
}

void create_profile_folder(const QString& profile_dir)
{
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(profile_dir))
        throw std::runtime_error(("Cannot create folder " + profile_dir).toStdString());
    // profile_names lists the folder only once this file exists.
    write_file_atomic(profile_data_path(profile_dir), new_profile_data());
}

QByteArray write_profile_data(const QString& profile_dir, const ProfileDocument& doc)
{
    const QString data_path = profile_data_path(profile_dir);
    // The previous `.data` is copied aside before the new one is written, so `.data.bak` holds the
    // state before this save.
    if (QFileInfo::exists(data_path))
        copy_file_with_times(data_path, QDir(profile_dir).filePath(QStringLiteral(".data.bak")));
    // The same bytes are written and returned, so `.links` can be tied to exactly this content.
    const QByteArray data = saved_profile_data(doc);
    write_file_atomic(data_path, data);
    return data;
}

QString keep_map_picture(const QString& profile_dir, const QString& picture)
{
    // The picture keeps its file name, so a file of the same name already in the folder is the
    // target.
    const QString target = QDir(profile_dir).filePath(QFileInfo(picture).fileName());
    // A picture already at that path is used in place; the paths are compared as strings.
    if (picture != target)
        copy_file_with_times(picture, target);
    return target;
}
