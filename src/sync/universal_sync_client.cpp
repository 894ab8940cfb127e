/*
 * Each call to the sync service becomes a SyncRequest aimed at
 * server_url/api/v1/<service_id>/<call>. The request is started and then, except in start_info,
 * waited on with the cancel flag. Its status, body and headers are then turned into a result
 * struct that carries a message for the user. Status 0 means no HTTP answer came back and reports
 * error_text, while any unexpected status reports the body text. Every request gets the client's
 * pins and one of its two timeouts, and watch() attaches the progress callback only to push and
 * pull requests. After a failed upload, push_file may make a second call, get_info, to tell an
 * oversized archive from a plain broken connection.
 */
#include "sync/universal_sync_client.h"

#include "sync/sync_request.h"

#include <QFile>
#include <QHttpMultiPart>
#include <QUrl>
#include <algorithm>

namespace {

// Used both for failures without an HTTP answer and for local file errors, so both kinds reach the
// user as network errors.
QString network_error(const QString& e)
{
    return QStringLiteral("Ошибка сети: ") + e;
}

QString status_error(const SyncRequest& r)
{
    // The body is shown as UTF-8, and an ellipsis marks a body cut at its limit; for example
    // status 503 with a cut body "busy" gives "Ошибка 503: busy…".
    QString text = QString::fromUtf8(r.body);
    if (r.body_cut)
        text += QStringLiteral("…");
    return QStringLiteral("Ошибка %1: %2").arg(r.status).arg(text);
}

qint64 announced_limit(const Json& doc)
{
    // Only an unsigned integer counts as an announced limit; a missing, negative, fractional or
    // string value gives 0, which callers read as "unknown".
    if (!doc.is_object())
        return 0;
    const auto limit = doc.find("max_upload");
    return limit != doc.end() && limit->is_number_unsigned() ? limit->get<qint64>() : 0;
}

// The announced file name as browsers send it: UTF-8, with the characters
// that would end the quoted value percent-encoded.
QByteArray quoted_file_name(const QString& filename)
{
    QByteArray out;
    // This works on UTF-8 bytes, and only the ASCII bytes for quote, CR and LF are replaced, so
    // multi-byte characters pass unchanged; for example a"b.zip becomes a%22b.zip.
    for (char c : filename.toUtf8()) {
        if (c == '"')
            out += "%22";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

}  // namespace

UniversalSyncClient::UniversalSyncClient(const QString& url, const QString& id) : server_url(url), service_id(id)
{
    while (server_url.endsWith(QLatin1Char('/')))
        server_url.chop(1);
}

QString UniversalSyncClient::member_text(const std::optional<Json>& doc, const char* key)
{
    if (!doc || !doc->is_object())
        return {};
    const auto it = doc->find(key);
    if (it == doc->end())
        return {};
    // A non-string member is returned as its JSON text, so the number 3 gives "3" and an object
    // gives its compact JSON.
    return it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString::fromStdString(it->dump());
}

QString UniversalSyncClient::endpoint(const char* call) const
{
    return server_url + QStringLiteral("/api/v1/") + service_id + QLatin1Char('/') + QLatin1String(call);
}

QString UniversalSyncClient::format_size(double bytes)
{
    // The switch to MB happens at exactly 1 MiB, so 1048575 bytes gives "1024.0 KB" and 1048576
    // bytes gives "1.00 MB".
    if (bytes < 1048576.0)
        return QString::asprintf("%.1f KB", bytes / 1024.0);
    return QString::asprintf("%.2f MB", bytes / 1048576.0);
}

QString UniversalSyncClient::too_large_message(qint64 size, qint64 limit)
{
    // When the limit is 0 or negative, the limit in parentheses is left out of the message.
    if (limit <= 0)
        return QStringLiteral("Архив профиля (%1) больше, чем принимает сервер").arg(format_size(double(size)));
    return QStringLiteral("Архив профиля (%1) больше, чем принимает сервер (%2)")
        .arg(format_size(double(size)), format_size(double(limit)));
}

void UniversalSyncClient::watch(SyncRequest& request) const
{
    // The request is the context object of the connection, so the connection ends when the request
    // is destroyed.
    if (progress_)
        QObject::connect(&request, &SyncRequest::progress, &request, progress_);
}

SyncRequest* UniversalSyncClient::start_info(const QString& token, QObject* parent) const
{
    // This request is built like the one in get_info, with the same URL, body bound, timeout and
    // pins, but it is allocated on the heap and not waited on.
    auto* request = new SyncRequest(SyncRequest::Method::Get, QUrl(endpoint("info")), token, info_timeout_ms_,
                                    pins_, parent);
    request->set_max_body(kDocumentLimit);
    request->start();
    return request;
}

SyncInfoResult UniversalSyncClient::info_result(const SyncRequest& r)
{
    SyncInfoResult result;
    result.untrusted_fingerprint = r.untrusted_fingerprint;
    // A 404 counts as success because it means nothing is stored yet; its body may still announce
    // an upload limit.
    if (r.status == 0) {
        result.message = network_error(r.error_text);
    } else if (r.status == 200) {
        // Parsing runs with exceptions turned off, so malformed JSON yields a discarded value
        // instead of throwing.
        Json data = Json::parse(r.body.constBegin(), r.body.constEnd(), nullptr, false);
        if (data.is_discarded()) {
            result.message = network_error(QStringLiteral("ответ сервиса не является JSON"));
        } else {
            result.ok = true;
            result.max_upload = announced_limit(data);
            result.data = std::move(data);
            result.message = QStringLiteral("ОК");
        }
    } else if (r.status == 404) {
        result.ok = true;
        result.message = QStringLiteral("На сервере пока нет сохраненных данных.");
        const Json doc = Json::parse(r.body.constBegin(), r.body.constEnd(), nullptr, false);
        if (!doc.is_discarded())
            result.max_upload = announced_limit(doc);
    } else {
        result.message = status_error(r);
    }
    return result;
}

SyncInfoResult UniversalSyncClient::get_info(const QString& token) const
{
    SyncRequest request(SyncRequest::Method::Get, QUrl(endpoint("info")), token, info_timeout_ms_, pins_);
    request.set_max_body(kDocumentLimit);
    request.start();
    // This blocks until the request finishes or the cancel flag turns true.
    request.wait(cancel_);
    return info_result(request);
}

SyncPushResult UniversalSyncClient::push_file(const QString& token, const QString& file_path,
                                              const QString& filename, const SyncPushCondition& condition,
                                              const QString& profile) const
{
    SyncPushResult result;
    // Opened before anything is sent, so a missing file sends nothing.
    auto* multipart = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    // The multipart is the file's parent, so deleting the multipart on the failure path also
    // closes and deletes the file.
    auto* file = new QFile(file_path, multipart);
    if (!file->open(QIODevice::ReadOnly)) {
        result.message = network_error(QStringLiteral("не удалось открыть файл %1: %2").arg(file_path, file->errorString()));
        delete multipart;
        return result;
    }
    QHttpPart part;
    part.setRawHeader("Content-Disposition",
                      QByteArrayLiteral("form-data; name=\"file\"; filename=\"") + quoted_file_name(filename) + '"');
    part.setRawHeader("Content-Type", "application/zip");
    part.setBodyDevice(file);
    multipart->append(part);

    // The size is read before sending so that it can later be compared with the service's
    // announced limit.
    const qint64 size = file->size();
    SyncRequest request(SyncRequest::Method::Post, QUrl(endpoint("push")), token, transfer_timeout_ms_, pins_);
    request.set_multipart(multipart);
    request.set_max_body(kDocumentLimit);
    watch(request);
    if (!profile.isEmpty())
        request.set_header(kProfileHeader, QUrl::toPercentEncoding(profile));
    // Kind::None sends neither header, so the service replaces whatever it holds.
    if (condition.kind == SyncPushCondition::Kind::Version)
        request.set_header("If-Match", '"' + condition.version.toUtf8() + '"');
    else if (condition.kind == SyncPushCondition::Kind::NothingStored)
        request.set_header("If-None-Match", "*");
    request.start();
    request.wait(cancel_);
    result.untrusted_fingerprint = request.untrusted_fingerprint;
    result.status = request.status;
    // Only the 200 and 412 bodies are parsed; on 412 the body describes what the service currently
    // holds.
    if (request.status == 200 || request.status == 412) {
        Json doc = Json::parse(request.body.constBegin(), request.body.constEnd(), nullptr, false);
        if (!doc.is_discarded())
            result.data = std::move(doc);
    }
    if (request.status == 0) {
        result.message = network_error(request.error_text);
    } else if (request.status == 200) {
        result.ok = true;
        result.message = QStringLiteral("Успешно выгружено.");
        // The version comes from the ETag; when there is none, it falls back to the "version"
        // member of the response document.
        result.version = QString::fromUtf8(request.etag);
        if (result.version.isEmpty() && result.data)
            result.version = member_text(result.data, "version");
    } else {
        result.message = status_error(request);
    }
    // A service refuses an upload too large on its headers, reads on a
    // little and closes; Qt reads no answer while it sends, so the refusal
    // mostly arrives as a cut connection. What the service takes tells.
    if (request.status == 413 || (request.status == 0 && request.cut_by_peer)) {
        // This second call uses the same token and cancel flag. A 413 always stays a 413, even
        // when no limit is known. A cut connection becomes a 413 only when a known limit is
        // exceeded; for example a 5242880-byte archive against a 4194304-byte limit reports "(5.00
        // MB)" and "(4.00 MB)".
        const qint64 limit = get_info(token).max_upload;
        if (request.status == 413 || (limit > 0 && std::max(size, request.upload_total) > limit)) {
            result.status = 413;
            result.message = too_large_message(size, limit);
        }
    }
    return result;
}

SyncPullResult UniversalSyncClient::pull_file(const QString& token) const
{
    SyncPullResult result;
    SyncRequest request(SyncRequest::Method::Get, QUrl(endpoint("pull")), token, transfer_timeout_ms_, pins_);
    // pull_file keeps the whole body in memory, bounded by kDefaultPullLimit.
    request.set_max_body(kDefaultPullLimit);
    watch(request);
    request.start();
    request.wait(cancel_);
    result.untrusted_fingerprint = request.untrusted_fingerprint;
    if (request.status == 0)
        result.message = network_error(request.error_text);
    else if (request.status == 200) {
        result.content = request.body;
        // The result has no ok flag, so a set content marks success; an empty 200 body is
        // therefore stored as an empty array, not as a null one.
        if (result.content->isNull())
            result.content = QByteArray("");
        result.version = QString::fromUtf8(request.etag);
        result.message = QStringLiteral("Успешно скачано.");
    } else
        result.message = status_error(request);
    return result;
}

SyncDownloadResult UniversalSyncClient::pull_to_file(const QString& token, const QString& file_path,
                                                     const QString& version, qint64 max_bytes) const
{
    SyncDownloadResult result;
    QFile file(file_path);
    // The file is created and truncated before anything is sent, so an unwritable path makes no
    // request at all.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        result.message = network_error(QStringLiteral("не удалось создать файл %1: %2").arg(file_path, file.errorString()));
        return result;
    }
    QUrl url(endpoint("pull"));
    if (!version.isEmpty())
        url.setQuery(QStringLiteral("version=") + QString::fromLatin1(QUrl::toPercentEncoding(version)));
    SyncRequest request(SyncRequest::Method::Get, url, token, transfer_timeout_ms_, pins_);
    request.set_download(&file);
    request.set_max_body(max_bytes);
    watch(request);
    request.start();
    request.wait(cancel_);
    // The file is closed before its error state is checked, so a failed final write counts as a
    // failure even after a 200.
    file.close();
    result.untrusted_fingerprint = request.untrusted_fingerprint;
    if (request.status == 200 && file.error() == QFileDevice::NoError) {
        result.ok = true;
        result.size = request.body_bytes;
        result.version = QString::fromUtf8(request.etag);
        result.message = QStringLiteral("Успешно скачано.");
        return result;
    }
    file.remove();  // never leave a partial archive behind
    // From here on the file has been removed; a 200 still lands here when the file itself failed,
    // and then the file's error is reported.
    if (request.status == 0)
        result.message = network_error(request.error_text);
    else if (request.status == 200)
        result.message = network_error(file.errorString());
    else
        result.message = status_error(request);
    return result;
}

SyncVersionsResult UniversalSyncClient::get_versions(const QString& token) const
{
    SyncVersionsResult result;
    SyncRequest request(SyncRequest::Method::Get, QUrl(endpoint("versions")), token, info_timeout_ms_, pins_);
    // The version list gets its own 16 MiB bound instead of kDocumentLimit.
    request.set_max_body(16 * 1024 * 1024);
    request.start();
    request.wait(cancel_);
    result.untrusted_fingerprint = request.untrusted_fingerprint;
    if (request.status == 0) {
        result.message = network_error(request.error_text);
        return result;
    }
    if (request.status != 200) {
        result.message = status_error(request);
        return result;
    }
    const Json doc = Json::parse(request.body.constBegin(), request.body.constEnd(), nullptr, false);
    if (!doc.is_array()) {
        result.message = network_error(QStringLiteral("ответ сервиса не является списком JSON"));
        return result;
    }
    // Items that are not objects, or that have an empty or missing "version", are skipped; a
    // non-numeric "size" becomes 0.
    for (const Json& item : doc) {
        if (!item.is_object())
            continue;
        SyncVersion v;
        v.version = member_text(item, "version");
        v.updated_at = member_text(item, "updated_at");
        v.sha256 = member_text(item, "sha256");
        v.profile = member_text(item, "profile");
        const auto size = item.find("size");
        v.size = size != item.end() && size->is_number() ? size->get<qint64>() : 0;
        if (!v.version.isEmpty())
            result.versions << v;
    }
    result.ok = true;
    result.message = QStringLiteral("ОК");
    return result;
}
