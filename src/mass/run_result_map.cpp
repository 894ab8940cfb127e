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

QByteArray RunResultMap::to_log_utf8() const
{
    // Names and values go through the JSON string dump (escapes quotes,
    // backslashes and controls, keeps UTF-8); only the separators are ours.
    // The dump writes straight into the result: a run's log can be over
    // 100 MiB, and every intermediate copy of it costs.
    qsizetype estimate = 2;
    for (const auto& [name, text] : entries_)
        estimate += name.size() + text.size() + 8;
    QByteArray out;
    out.reserve(estimate + estimate / 4);
    nlohmann::detail::serializer<Json> writer(nlohmann::detail::output_adapter<char, QByteArray>(out), ' ',
                                              Json::error_handler_t::replace);
    out += '{';
    bool first = true;
    for (const auto& [name, text] : entries_) {
        if (!first) out += ", ";
        first = false;
        writer.dump(Json(name.toStdString()), false, false, 0);
        out += ": ";
        writer.dump(Json(text.toStdString()), false, false, 0);
    }
    out += '}';
    return out;
}

QString RunResultMap::to_log_json() const { return QString::fromUtf8(to_log_utf8()); }

namespace {

// Reads the log straight into the map without building a document first:
// a stored run can hold every node's whole output.
class LogReader {
public:
    explicit LogReader(RunResultMap& map) : map_(map) {}

    bool start_object(std::size_t)
    {
        if (depth_ != 0) wrong_value();
        ++depth_;
        return true;
    }
    bool end_object() { return true; }
    bool key(std::string& name)
    {
        key_ = QString::fromStdString(name);
        return true;
    }
    bool string(std::string& text)
    {
        if (depth_ == 0) wrong_value();
        map_.insert(key_, QString::fromStdString(text));
        return true;
    }
    bool null() { return wrong_value(); }
    bool boolean(bool) { return wrong_value(); }
    bool number_integer(Json::number_integer_t) { return wrong_value(); }
    bool number_unsigned(Json::number_unsigned_t) { return wrong_value(); }
    bool number_float(Json::number_float_t, const std::string&) { return wrong_value(); }
    bool binary(Json::binary_t&) { return wrong_value(); }
    bool start_array(std::size_t) { return wrong_value(); }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string&, const Json::exception& e) { throw std::runtime_error(e.what()); }

private:
    [[noreturn]] bool wrong_value()
    {
        if (depth_ == 0) throw std::runtime_error("run log is not a JSON object");
        throw std::runtime_error("run log member \"" + key_.toStdString() + "\" is not a string");
    }
    RunResultMap& map_;
    QString key_;
    int depth_ = 0;
};

}  // namespace

RunResultMap RunResultMap::from_log_json(const QByteArray& log_utf8)
{
    RunResultMap map;
    LogReader reader(map);
    Json::sax_parse(log_utf8.constBegin(), log_utf8.constEnd(), &reader);
    return map;
}

RunResultMap RunResultMap::from_log_json(const QString& log) { return from_log_json(log.toUtf8()); }
