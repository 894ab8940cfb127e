#include "syncservice/multipart_form.h"

#include <QList>

namespace {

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
    const QByteArray type = content_type_header.split(';').first().trimmed().toLower();
    if (type != "multipart/form-data")
        return {};
    const QByteArray boundary = header_parameter(content_type_header, "boundary");
    // RFC 2046: 1 to 70 characters.
    if (boundary.isEmpty() || boundary.size() > 70)
        return {};
    return boundary;
}

std::optional<FormFile> find_form_file(const QByteArray& content_type_header, const QByteArray& body,
                                       const QByteArray& field)
{
    const QByteArray boundary = multipart_boundary(content_type_header);
    if (boundary.isEmpty())
        return std::nullopt;
    const QByteArray dash = "--" + boundary;
    const QByteArray delimiter = "\r\n" + dash;

    // The first delimiter may be preceded by a preamble.
    qsizetype pos = body.startsWith(dash) ? 0 : body.indexOf(delimiter);
    if (pos < 0)
        return std::nullopt;
    pos += body.startsWith(dash) && pos == 0 ? dash.size() : delimiter.size();

    std::optional<FormFile> found;
    for (;;) {
        if (body.mid(pos, 2) == "--")
            return found;  // closing delimiter
        // Transport padding, then CRLF.
        while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t'))
            ++pos;
        if (body.mid(pos, 2) != "\r\n")
            return std::nullopt;
        pos += 2;
        const qsizetype headers_end = body.indexOf("\r\n\r\n", pos);
        const qsizetype next = body.indexOf(delimiter, pos);
        if (next < 0)
            return std::nullopt;  // no closing delimiter: truncated
        FormFile part;
        qsizetype content_start;
        if (body.mid(pos, 2) == "\r\n") {
            content_start = pos + 2;  // a part without headers
        } else {
            if (headers_end < 0 || headers_end > next)
                return std::nullopt;
            content_start = headers_end + 4;
            QByteArray disposition;
            for (const QByteArray& line : body.mid(pos, headers_end - pos).split('\n')) {
                const QByteArray l = line.endsWith('\r') ? line.chopped(1) : line;
                const qsizetype colon = l.indexOf(':');
                if (colon <= 0)
                    return std::nullopt;
                const QByteArray name = l.left(colon).trimmed().toLower();
                const QByteArray value = l.mid(colon + 1).trimmed();
                if (name == "content-disposition")
                    disposition = value;
                else if (name == "content-type")
                    part.content_type = value;
            }
            if (disposition.split(';').first().trimmed().toLower() != "form-data")
                return std::nullopt;
            part.field_name = header_parameter(disposition, "name");
            part.file_name = header_parameter(disposition, "filename");
        }
        if (content_start > next)
            return std::nullopt;
        if (!found && part.field_name == field) {
            part.content = body.mid(content_start, next - content_start);
            found = std::move(part);
        }
        pos = next + delimiter.size();
    }
}
