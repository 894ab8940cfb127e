#include "syncservice/sync_service.h"

#include "syncservice/multipart_form.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QRegularExpression>
#include <QSaveFile>

namespace {

using Status = QHttpServerResponder::StatusCode;

void reply_text(QHttpServerResponder& responder, Status status, const QByteArray& text)
{
    responder.write(text, "text/plain; charset=utf-8", status);
}

QByteArray json_string(const QString& s)
{
    // Only ISO dates and digits go through here; no escaping is needed.
    return '"' + s.toUtf8() + '"';
}

}  // namespace

SyncService::SyncService(const QString& data_dir, const QString& token_file, qint64 max_upload_bytes, QObject* parent)
    : QAbstractHttpServer(parent), data_dir_(QDir(data_dir).absolutePath()), tokens_(token_file),
      max_upload_(max_upload_bytes)
{
}

bool SyncService::valid_service_id(const QString& id)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    return re.match(id).hasMatch();
}

void SyncService::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    QHttpServerResponder responder = makeResponder(request, socket);
    reply_text(responder, Status::NotFound, "not found\n");
}

bool SyncService::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // Encoded slashes and dots stay encoded here, so "..%2F" cannot become a
    // path component; the id check below refuses them anyway.
    const QString path = request.url().path(QUrl::FullyEncoded);
    static const QRegularExpression route(QStringLiteral("^/api/v1/([^/]*)/(info|push|pull)$"));
    const QRegularExpressionMatch m = route.match(path);
    if (!m.hasMatch())
        return false;
    QHttpServerResponder responder = makeResponder(request, socket);
    const QString id = m.captured(1);
    const QString call = m.captured(2);

    const QByteArray auth = request.value("authorization");
    const QString token = auth.startsWith("Bearer ") ? QString::fromUtf8(auth.mid(7)) : QString();
    if (!tokens_.accepts(token)) {
        reply_text(responder, Status::Unauthorized, "invalid or missing token\n");
        return true;
    }
    if (!valid_service_id(id)) {
        reply_text(responder, Status::BadRequest, "invalid service id\n");
        return true;
    }
    const bool is_push = call == QLatin1String("push");
    const auto wanted = is_push ? QHttpServerRequest::Method::Post : QHttpServerRequest::Method::Get;
    if (request.method() != wanted) {
        reply_text(responder, Status::MethodNotAllowed, "method not allowed\n");
        return true;
    }

    const QString folder = data_dir_ + QLatin1Char('/') + QString::fromLatin1(TokenFile::token_hash(token));
    const QString archive = folder + QLatin1Char('/') + id + QStringLiteral(".zip");

    if (call == QLatin1String("info")) {
        const QFileInfo info(archive);
        if (!info.isFile()) {
            reply_text(responder, Status::NotFound, "nothing stored yet\n");
            return true;
        }
        const QString when = info.lastModified().toUTC().toString(Qt::ISODate);
        responder.write("{\"updated_at\": " + json_string(when) + ", \"size\": " + QByteArray::number(info.size()) + "}",
                        "application/json", Status::Ok);
        return true;
    }

    if (call == QLatin1String("pull")) {
        QFile f(archive);
        if (!f.open(QIODevice::ReadOnly)) {
            reply_text(responder, Status::NotFound, "nothing stored yet\n");
            return true;
        }
        responder.write(f.readAll(), "application/zip", Status::Ok);
        return true;
    }

    // push: the whole body has been read by now; the limit keeps what is kept.
    const QByteArray body = request.body();
    if (body.size() > max_upload_) {
        reply_text(responder, Status::PayloadTooLarge, "upload too large\n");
        return true;
    }
    const std::optional<FormFile> file = find_form_file(request.value("content-type"), body, "file");
    if (!file) {
        reply_text(responder, Status::BadRequest, "expected multipart/form-data with a part named \"file\"\n");
        return true;
    }
    if (file->content.size() > max_upload_) {
        reply_text(responder, Status::PayloadTooLarge, "upload too large\n");
        return true;
    }
    QDir().mkpath(folder);
    // Written beside the archive and renamed over it: a reader sees the old
    // archive or the new one, never a mix.
    QSaveFile out(archive);
    if (!out.open(QIODevice::WriteOnly) || out.write(file->content) != file->content.size() || !out.commit()) {
        reply_text(responder, Status::InternalServerError, "cannot store the archive\n");
        return true;
    }
    responder.write("{\"status\": \"ok\", \"size\": " + QByteArray::number(file->content.size()) + "}", "application/json",
                    Status::Ok);
    return true;
}
