#include "sync/sync_request.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QHttpMultiPart>
#include <QIODevice>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslError>
#include <QTimer>
#include <algorithm>

namespace {

// Errors that only say "nobody vouches for this certificate": an exact pin
// answers them. Expiry and revocation stay errors even for a pinned one.
bool answered_by_pin(QSslError::SslError e)
{
    switch (e) {
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::CertificateUntrusted:
    case QSslError::HostNameMismatch:
        return true;
    default:
        return false;
    }
}

}  // namespace

SyncRequest::SyncRequest(Method method, const QUrl& url, const QString& token, int timeout_ms,
                         QHash<QString, QString> pinned_certificates, QObject* parent)
    : QObject(parent), method_(method), url_(url), pins_(std::move(pinned_certificates)), timeout_ms_(timeout_ms)
{
    request_.setUrl(url);
    request_.setRawHeader("Authorization", QByteArrayLiteral("Bearer ") + token.toUtf8());
    request_.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    request_.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request_.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request_.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
}

SyncRequest::~SyncRequest()
{
    if (reply_) {
        reply_->disconnect(this);
        reply_->abort();
    }
    delete reply_;
    delete multipart_;
}

void SyncRequest::set_multipart(QHttpMultiPart* body)
{
    multipart_ = body;
}

void SyncRequest::set_header(const QByteArray& name, const QByteArray& value)
{
    request_.setRawHeader(name, value);
}

int SyncRequest::reply_status() const
{
    const QVariant code = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    return code.isValid() ? code.toInt() : 0;
}

namespace {

QString too_large_text(qint64 limit)
{
    return QStringLiteral("ответ сервиса больше допустимых %1 байт").arg(limit);
}

}  // namespace

void SyncRequest::moved()
{
    if (timer_ && !finished_)
        timer_->start(timeout_ms_);
}

// Bytes handed to the connection leave through buffers (the TLS socket's and
// the kernel's, a few MiB at most); the last of them cross the link after
// the upload reads as complete, and the answer can only follow then. At the
// rate the upload went, they take at most this share of its time.
namespace {
constexpr double kBufferedBytes = 8.0 * 1024 * 1024;
}

void SyncRequest::on_upload_progress(qint64 sent, qint64 total)
{
    if (total <= 0)
        return;  // Qt's closing (0, 0)
    if (!upload_clock_.isValid())
        upload_clock_.start();
    upload_total = total;
    if (method_ == Method::Post)
        Q_EMIT progress(sent, total);
    if (sent < total || !timer_ || finished_) {
        moved();
        return;
    }
    const double share = std::min(1.0, kBufferedBytes / double(total));
    timer_->start(timeout_ms_ + int(std::min(double(upload_clock_.elapsed()) * share, 3600000.0)));
}

void SyncRequest::on_headers()
{
    moved();
    const int code = reply_status();
    if (code < 200 || code >= 300 || max_body_ <= 0)
        return;
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > max_body_)
        abort(too_large_text(max_body_));
}

// Moves what the reply holds into `body` or the sink, within the bounds.
// May end the exchange.
void SyncRequest::take_body()
{
    if (!reply_->isOpen())
        return;  // aborted: nothing more to read
    const int code = reply_status();
    if (code >= 300 && code < 400) {
        reply_->readAll();  // a redirect's own body: never shown
        return;
    }
    if (code >= 400) {
        // Enough to show; the rest of a long error body is not waited for.
        body += reply_->read(std::max<qint64>(0, kErrorBodyBytes - body.size()));
        if (reply_->bytesAvailable() > 0 && reply_->isRunning()) {
            body_cut = true;
            abort(QStringLiteral("ответ об ошибке обрезан"));
        } else if (reply_->bytesAvailable() > 0) {
            body_cut = true;
        }
        return;
    }
    const QByteArray piece = reply_->readAll();
    if (piece.isEmpty())
        return;
    body_bytes += piece.size();
    if (max_body_ > 0 && body_bytes > max_body_) {
        abort(too_large_text(max_body_));
        return;
    }
    if (sink_ && code == 200) {
        if (sink_->write(piece) != piece.size())
            abort(QStringLiteral("не удалось записать загружаемый файл: ") + sink_->errorString());
    } else {
        body += piece;
    }
}

void SyncRequest::on_ready_read()
{
    moved();
    if (finished_ || !abort_reason_.isEmpty())
        return;
    take_body();
}

QString SyncRequest::origin_key(const QUrl& url)
{
    return url.host().toLower() + QLatin1Char(':') + QString::number(url.port(443));
}

QString SyncRequest::fingerprint(const QSslCertificate& certificate)
{
    return QString::fromLatin1(certificate.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
}

void SyncRequest::start()
{
    if (url_.scheme() != QLatin1String("https")) {
        // Reported from the event loop, so a caller that connects to
        // finished() after start() still hears it.
        QMetaObject::invokeMethod(
            this, [this] { abort(QStringLiteral("Разрешены только адреса https://")); }, Qt::QueuedConnection);
        return;
    }
    manager_ = std::make_unique<QNetworkAccessManager>();
    manager_->setAutoDeleteReplies(false);
    reply_ = method_ == Method::Post ? manager_->post(request_, multipart_) : manager_->get(request_);
    connect(reply_, &QNetworkReply::sslErrors, this, &SyncRequest::on_ssl_errors);
    connect(reply_, &QNetworkReply::encrypted, this, &SyncRequest::on_encrypted);
    connect(reply_, &QNetworkReply::redirected, this, &SyncRequest::on_redirected);
    connect(reply_, &QNetworkReply::finished, this, &SyncRequest::on_reply_finished);
    connect(reply_, &QNetworkReply::metaDataChanged, this, &SyncRequest::on_headers);
    connect(reply_, &QNetworkReply::readyRead, this, &SyncRequest::on_ready_read);
    connect(reply_, &QNetworkReply::uploadProgress, this, &SyncRequest::on_upload_progress);
    connect(reply_, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        moved();
        if (method_ == Method::Get && (received > 0 || total > 0))
            Q_EMIT progress(received, total);
    });
    // What is not yet taken waits in the socket, not in memory.
    reply_->setReadBufferSize(256 * 1024);
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] {
        abort(QStringLiteral("сервис не отвечает: %1 с без обмена данными").arg(timeout_ms_ / 1000));
    });
    timer_->start(timeout_ms_);
}

void SyncRequest::abort(const QString& reason)
{
    if (finished_)
        return;
    abort_reason_ = reason;
    if (reply_ && reply_->isRunning())
        reply_->abort();  // finished() follows and carries the reason
    else
        finish();
}

void SyncRequest::on_ssl_errors(const QList<QSslError>& errors)
{
    const QSslCertificate peer = reply_->sslConfiguration().peerCertificate();
    const QString fp = fingerprint(peer);
    const QString pinned = pins_.value(origin_key(reply_->url()));
    bool pin_answers = !peer.isNull() && !pinned.isEmpty() && pinned.compare(fp, Qt::CaseInsensitive) == 0;
    for (const QSslError& e : errors)
        pin_answers = pin_answers && answered_by_pin(e.error());
    if (pin_answers) {
        reply_->ignoreSslErrors(errors);
        return;
    }
    QStringList texts;
    for (const QSslError& e : errors)
        texts << e.errorString();
    if (!peer.isNull())
        untrusted_fingerprint = fp;
    if (!pinned.isEmpty() && pinned.compare(fp, Qt::CaseInsensitive) != 0) {
        abort(QStringLiteral("сертификат сервиса изменился: доверенный SHA-256 %1, предъявлен SHA-256 %2")
                  .arg(pinned, fp));
        return;
    }
    abort(QStringLiteral("сертификат сервиса не принят (%1); SHA-256 сертификата: %2")
              .arg(texts.join(QStringLiteral("; ")), fp));
}

// A pinned origin takes its pinned certificate only, also when the system
// trusts another one (on_ssl_errors is never called then). Run once each
// connection's handshake is done, before the request goes out on it.
void SyncRequest::on_encrypted()
{
    moved();
    const QString pinned = pins_.value(origin_key(reply_->url()));
    if (pinned.isEmpty())
        return;
    const QSslCertificate peer = reply_->sslConfiguration().peerCertificate();
    const QString fp = peer.isNull() ? QString() : fingerprint(peer);
    if (!fp.isEmpty() && fp.compare(pinned, Qt::CaseInsensitive) == 0)
        return;
    untrusted_fingerprint = fp;
    abort(QStringLiteral("сертификат сервиса изменился: доверенный SHA-256 %1, предъявлен SHA-256 %2").arg(pinned, fp));
}

void SyncRequest::on_redirected(const QUrl& url)
{
    body.clear();
    body_cut = false;
    if (url.scheme() == url_.scheme() && origin_key(url) == origin_key(url_)) {
        Q_EMIT reply_->redirectAllowed();
        return;
    }
    abort(QStringLiteral("перенаправление на другой адрес отклонено: ") + url.toDisplayString());
}

namespace {

// Errors of the connection itself, as opposed to the codes Qt derives from an
// HTTP status: a reply cut off after its status line is one of these, and
// must not pass for a complete answer.
bool transport_failure(QNetworkReply::NetworkError e)
{
    const int code = int(e);
    return (code > 0 && code < 200) || e == QNetworkReply::ProtocolUnknownError ||
           e == QNetworkReply::ProtocolFailure;
}

}  // namespace

void SyncRequest::on_reply_finished()
{
    const int code = reply_status();
    if (code >= 400) {
        // The service's refusal stands, whatever became of the connection
        // after it: a service stops reading a refused upload and closes.
        take_body();  // the reply has ended: this only reads what is left
        status = code;
    } else if (abort_reason_.isEmpty() && code > 0 && !transport_failure(reply_->error())) {
        take_body();  // what is left; may end the exchange as a failure
        if (finished_)
            return;
        status = code;
    } else {
        error_text = abort_reason_.isEmpty() ? reply_->errorString() : abort_reason_;
        cut_by_peer = abort_reason_.isEmpty() && reply_->error() == QNetworkReply::RemoteHostClosedError;
    }
    if (status != 0) {
        QByteArray tag = reply_->rawHeader("ETag").trimmed();
        if (tag.startsWith("W/"))
            tag = tag.mid(2);
        if (tag.size() >= 2 && tag.startsWith('"') && tag.endsWith('"'))
            tag = tag.mid(1, tag.size() - 2);
        etag = tag;
        if (!(sink_ && status == 200))
            body_bytes = body.size();
    }
    finish();
}

void SyncRequest::finish()
{
    if (finished_)
        return;
    if (status == 0 && !abort_reason_.isEmpty() && error_text.isEmpty())
        error_text = abort_reason_;
    finished_ = true;
    if (timer_)
        timer_->stop();
    Q_EMIT finished();
}

void SyncRequest::wait(const std::atomic_bool* cancel)
{
    if (finished_)
        return;
    QEventLoop loop;
    connect(this, &SyncRequest::finished, &loop, &QEventLoop::quit);
    QTimer poll;
    if (cancel) {
        connect(&poll, &QTimer::timeout, this, [this, cancel] {
            if (cancel->load())
                abort(QStringLiteral("прервано"));
        });
        poll.start(50);
    }
    if (!finished_)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
}
