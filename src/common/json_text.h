#pragma once

#include <QByteArray>
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

// One line, ", " and ": " between members, every non-ASCII character escaped
// as \uXXXX (lower-case hex, surrogate pairs), no trailing line break.
std::string dump_ascii_line(const Json& value);

// Indent 4, UTF-8 kept, no trailing line break; line breaks are the
// platform's native ones (CR LF on Windows).
QByteArray dump_pretty(const Json& value);

// Parses UTF-8 JSON with LF or CR LF line ends; throws nlohmann::json::parse_error.
Json parse_json(const QByteArray& text);

// The root of a document that must be a JSON object. Text that does not
// parse, or another kind of root, goes to `fail` (which throws) with the
// reason in words.
template <typename Fail>
Json parse_json_object(const QByteArray& text, Fail fail)
{
    Json root;
    try {
        root = parse_json(text);
    } catch (const Json::exception& e) {
        fail(std::string("not valid JSON: ") + e.what());
    }
    if (!root.is_object())
        fail("the document is not a JSON object");
    return root;
}
