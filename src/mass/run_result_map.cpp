#include "mass/run_result_map.h"

#include "common/json_text.h"

#include <stdexcept>

qsizetype RunResultMap::index_of(const QString& name) const
{
    for (qsizetype i = 0; i < entries_.size(); ++i)
        if (entries_[i].first == name) return i;
    return -1;
}

void RunResultMap::insert(const QString& name, const QString& text)
{
    const qsizetype i = index_of(name);
    if (i >= 0)
        entries_[i].second = text;
    else
        entries_.append({name, text});
}

bool RunResultMap::contains(const QString& name) const { return index_of(name) >= 0; }

QString RunResultMap::value(const QString& name) const
{
    const qsizetype i = index_of(name);
    return i >= 0 ? entries_[i].second : QString();
}

bool RunResultMap::is_failure(const QString& text) { return text.startsWith(QStringLiteral("[ERROR]")); }

QString RunResultMap::to_log_json() const
{
    // Names and values go through the JSON string dump (escapes quotes,
    // backslashes and controls, keeps UTF-8); only the separators are ours.
    std::string out = "{";
    bool first = true;
    for (const auto& [name, text] : entries_) {
        if (!first) out += ", ";
        first = false;
        out += Json(name.toStdString()).dump(-1, ' ', false, Json::error_handler_t::replace);
        out += ": ";
        out += Json(text.toStdString()).dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out += "}";
    return QString::fromStdString(out);
}

RunResultMap RunResultMap::from_log_json(const QString& log)
{
    Json doc;
    try {
        doc = Json::parse(log.toStdString());
    } catch (const Json::exception& e) {
        throw std::runtime_error(e.what());
    }
    if (!doc.is_object()) throw std::runtime_error("run log is not a JSON object");
    RunResultMap map;
    for (const auto& [name, value] : doc.items()) {
        if (!value.is_string())
            throw std::runtime_error("run log member \"" + name + "\" is not a string");
        map.insert(QString::fromStdString(name), QString::fromStdString(value.get<std::string>()));
    }
    return map;
}
