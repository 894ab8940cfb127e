/*
 * Reads a multipart/form-data body in pieces and streams one named part to a sink.
 * multipart_boundary checks the Content-Type and returns its boundary, which the caller passes to
 * MultipartFileReader. Each feed() appends to pending_, and run() walks the states Preamble,
 * AfterDelimiter, Headers, Body and Done, or Failed. Body bytes go to the sink through emit() only
 * while the first part named field_ is open. Between calls, pending_ keeps only what may still be
 * a delimiter, or a part's unfinished headers. The caller calls finish() once the body ends, so
 * that a cut-off body counts as failed.
 */
#include "syncservice/multipart_form.h"

#include <QList>

namespace {

// Trims the value and strips one pair of surrounding quotes, without handling escapes: ` "file" `
// becomes `file`, and a lone `"` stays as it is.
QByteArray unquote(QByteArray v)
{
    v = v.trimmed();
    if (v.size() >= 2 && v.startsWith('"') && v.endsWith('"'))
        v = v.mid(1, v.size() - 2);
    return v;
}

// Value of a parameter such as `name="file"` in a header value.
QByteArray header_parameter(const QByteArray& value, const QByteArray& key)
{
    // Segment 0 is the main value, such as the media type or "form-data", so the search starts at
    // 1. Names are lower-cased before the compare, so callers pass `key` in lower case, and the
    // first match wins.
    const QList<QByteArray> params = value.split(';');
    for (qsizetype i = 1; i < params.size(); ++i) {
        const QByteArray p = params[i].trimmed();
        const qsizetype eq = p.indexOf('=');
        if (eq > 0 && p.left(eq).trimmed().toLower() == key)
            return unquote(p.mid(eq + 1));
    }
    return {};
}

}  // namespace

QByteArray multipart_boundary(const QByteArray& content_type_header)
{
    // Only the media type is compared, case-insensitively, and its parameters are cut off by the
    // split.
    const QByteArray type = content_type_header.split(';').first().trimmed().toLower();
    if (type != "multipart/form-data")
        return {};
    const QByteArray boundary = header_parameter(content_type_header, "boundary");
    // RFC 2046: 1 to 70 characters.
    if (boundary.isEmpty() || boundary.size() > 70)
        return {};
    return boundary;
}

// With boundary "abc", delimiter_ is "\r\n--abc". The whole delimiter, CRLF included, is searched
// for, so a body line that only starts with "--abc" is not taken as a delimiter.
MultipartFileReader::MultipartFileReader(std::string_view boundary, std::string field, Sink sink)
    : delimiter_("\r\n--" + std::string(boundary)), field_(std::move(field)), sink_(std::move(sink))
{
    // The first delimiter may open the body without a line break before it.
    pending_ = "\r\n";
}

bool MultipartFileReader::feed(const char* data, std::size_t size)
{
    if (state_ == State::Failed)
        return false;
    // After the closing delimiter, further bytes are dropped without being buffered.
    if (state_ == State::Done)
        return true;  // the epilogue is ignored
    pending_.append(data, size);
    run();
    return state_ != State::Failed;
}

bool MultipartFileReader::finish()
{
    // Any state other than Done, such as a body cut off in the middle of a part, becomes Failed.
    // Any later feed() then returns false.
    if (state_ != State::Done)
        state_ = State::Failed;  // cut off before the closing delimiter
    return state_ == State::Done;
}

bool MultipartFileReader::emit(std::string_view bytes)
{
    // Bytes of parts that are not wanted are skipped. A refusal from the sink turns the reader
    // into Failed, and run() then returns without trimming pending_.
    if (!wanted_part_ || bytes.empty())
        return true;
    if (sink_(bytes.data(), bytes.size()))
        return true;
    state_ = State::Failed;
    return false;
}

bool MultipartFileReader::start_part(std::string_view headers)
{
    QByteArray disposition;
    QByteArray name;
    std::size_t pos = 0;
    // Each header line must have a name before a colon, or the part is refused. A repeated
    // Content-Disposition overwrites the earlier one.
    while (pos < headers.size()) {
        std::size_t end = headers.find('\n', pos);
        if (end == std::string_view::npos)
            end = headers.size();
        std::string_view line = headers.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        const std::size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos)
            return false;
        const QByteArray key = QByteArray(line.data(), qsizetype(colon)).trimmed().toLower();
        if (key == "content-disposition")
            disposition = QByteArray(line.data() + colon + 1, qsizetype(line.size() - colon - 1)).trimmed();
    }
    // A part without headers keeps an empty name, so it is wanted only when field_ is empty.
    if (!headers.empty()) {
        if (disposition.split(';').first().trimmed().toLower() != "form-data")
            return false;
        name = header_parameter(disposition, "name");
    }
    // Only the first part named field_ is streamed. Later parts with the same name are parsed but
    // their bytes go nowhere.
    wanted_part_ = !found_ && name == QByteArray::fromStdString(field_);
    found_ = found_ || wanted_part_;
    return true;
}

void MultipartFileReader::run()
{
    std::size_t pos = 0;
    const std::string_view text(pending_);
    for (;;) {
        const std::string_view rest = text.substr(pos);
        if (state_ == State::Preamble || state_ == State::Body) {
            const std::size_t hit = rest.find(delimiter_);
            if (hit == std::string_view::npos) {
                // Keep what could still be the start of a delimiter.
                const std::size_t keep = std::min(rest.size(), delimiter_.size() - 1);
                if (state_ == State::Body && !emit(rest.substr(0, rest.size() - keep)))
                    return;
                pos += rest.size() - keep;
                break;
            }
            if (state_ == State::Body && !emit(rest.substr(0, hit)))
                return;
            // Cleared at every delimiter, so that nothing reaches the sink until start_part()
            // judges the next part.
            wanted_part_ = false;
            pos += hit + delimiter_.size();
            state_ = State::AfterDelimiter;
        } else if (state_ == State::AfterDelimiter) {
            // "--" closes the body; otherwise transport padding, then CRLF.
            std::size_t i = 0;
            if (rest.size() < 2)
                break;
            // "--" straight after a delimiter closes the body. The rest, the epilogue included, is
            // dropped.
            if (rest.substr(0, 2) == "--") {
                state_ = State::Done;
                pos = text.size();
                break;
            }
            while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
                ++i;
            // Transport padding is bounded at 256 spaces or tabs, so whitespace alone cannot grow
            // pending_ without limit.
            if (i > 256) {
                state_ = State::Failed;
                return;
            }
            // The CRLF after the padding has not arrived yet, so the reader waits for more data.
            if (rest.size() < i + 2)
                break;
            if (rest.substr(i, 2) != "\r\n") {
                state_ = State::Failed;
                return;
            }
            pos += i + 2;
            state_ = State::Headers;
        } else if (state_ == State::Headers) {
            std::size_t content = std::string_view::npos;
            std::string_view headers;
            if (rest.substr(0, 2) == "\r\n") {
                content = 2;  // a part without headers
            } else if (const std::size_t end = rest.find("\r\n\r\n"); end != std::string_view::npos) {
                headers = rest.substr(0, end);
                content = end + 4;
            }
            if (content == std::string_view::npos) {
                // Incomplete headers are waited for. Once more than kMaxPartHeaders bytes are
                // buffered without the blank line, the body fails, which bounds memory.
                if (rest.size() > kMaxPartHeaders)
                    state_ = State::Failed;
                break;
            }
            // A delimiter inside the headers means the part never had a body.
            if (headers.find(delimiter_) != std::string_view::npos || !start_part(headers)) {
                state_ = State::Failed;
                return;
            }
            pos += content;
            state_ = State::Body;
        } else {
            pos = text.size();
            break;
        }
    }
    // Only the consumed prefix is dropped. The views into pending_ are not used after this point.
    pending_.erase(0, pos);
}
