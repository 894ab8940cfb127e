/*
 * Turns Json values into text and back: a one-line form with non-ASCII escaped, a four-space
 * indented form with platform line ends, and a parse from UTF-8 bytes. The one-line writer
 * recurses by hand through objects and arrays and leaves only scalars to nlohmann's dump.
 */
#include "common/json_text.h"

namespace {

void write_ascii(const Json& v, std::string& out)
{
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first)
                out += ", ";
            first = false;
            // The key is wrapped in a string Json so that it is quoted and escaped exactly as a
            // string value would be.
            out += Json(it.key()).dump(-1, ' ', true);
            out += ": ";
            write_ascii(it.value(), out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& e : v) {
            if (!first)
                out += ", ";
            first = false;
            write_ascii(e, out);
        }
        out += ']';
    } else {
        out += v.dump(-1, ' ', true);
    }
}

}  // namespace

std::string dump_ascii_line(const Json& value)
{
    std::string out;
    write_ascii(value, out);
    return out;
}

QByteArray dump_pretty(const Json& value)
{
    const std::string text = value.dump(4);
    QByteArray out = QByteArray::fromStdString(text);
#ifdef Q_OS_WIN
    // nlohmann writes bare LF, so on Windows each one becomes CR LF here.
    out.replace("\n", "\r\n");
#endif
    return out;
}

Json parse_json(const QByteArray& text)
{
    return Json::parse(text.constBegin(), text.constEnd());
}
