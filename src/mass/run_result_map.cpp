#include "mass/run_result_map.h"

#include "common/json_text.h"

#include <simdjson.h>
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

RunResultMap RunResultMap::from_log_json(const QByteArray& log_utf8)
{
    // A stored run can hold every node's whole output (100 MiB and more);
    // the parser checks the whole text at once (UTF-8 included) and keeps
    // the members in document order.
    static_assert(log_padding >= qsizetype(simdjson::SIMDJSON_PADDING));
    // The parser reads in blocks past the end of the text: a log read with
    // spare room is parsed where it is, anything else is copied first.
    const std::size_t size = std::size_t(log_utf8.size());
    simdjson::padded_string copy;
    simdjson::padded_string_view text(log_utf8.constData(), size, size);
    // Only the room after the data counts: capacity() also counts what lies
    // before it, which a removal at the front leaves there. (data_ptr() only
    // hands out the array's header; nothing is changed through it.)
    if (const_cast<QByteArray&>(log_utf8).data_ptr().freeSpaceAtEnd() >= log_padding)
        text = simdjson::padded_string_view(log_utf8.constData(), size, size + std::size_t(log_padding));
    else
        text = copy = simdjson::padded_string(log_utf8.constData(), size);
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (const auto error = parser.parse(text).get(root))
        throw std::runtime_error(std::string("run log is not valid JSON: ") + simdjson::error_message(error));
    simdjson::dom::object object;
    if (root.get(object))
        throw std::runtime_error("run log is not a JSON object");
    RunResultMap map;
    for (const simdjson::dom::key_value_pair member : object) {
        std::string_view value;
        if (member.value.get(value))
            throw std::runtime_error("run log member \"" + std::string(member.key) + "\" is not a string");
        map.insert(QString::fromUtf8(member.key.data(), qsizetype(member.key.size())),
                   QString::fromUtf8(value.data(), qsizetype(value.size())));
    }
    return map;
}

RunResultMap RunResultMap::from_log_json(const QString& log) { return from_log_json(log.toUtf8()); }
