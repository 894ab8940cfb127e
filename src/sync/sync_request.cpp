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

void SyncRequest::check_size(qint64 bytes)
{
    if (max_body_ > 0 && bytes > max_body_)
        abort(QStringLiteral("ответ сервиса больше допустимых %1 байт").arg(max_body_));
}

void SyncRequest::on_ready_read()
{
    if (finished_ || !abort_reason_.isEmpty())
        return;
    const int code = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (!sink_ || code != 200)
        return;  // kept in the reply until it ends
    const QByteArray piece = reply_->readAll();
    body_bytes += piece.size();
    check_size(body_bytes);
    if (!abort_reason_.isEmpty())
        return;
    if (sink_->write(piece) != piece.size())
        abort(QStringLiteral("не удалось записать загружаемый файл: ") + sink_->errorString());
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
    connect(reply_, &QNetworkReply::redirected, this, &SyncRequest::on_redirected);
    connect(reply_, &QNetworkReply::finished, this, &SyncRequest::on_reply_finished);
    connect(reply_, &QNetworkReply::readyRead, this, &SyncRequest::on_ready_read);
    connect(reply_, &QNetworkReply::downloadProgress, this, [this](qint64 received, qint64 total) {
        check_size(std::max(received, total));
    });
    if (sink_)
        reply_->setReadBufferSize(256 * 1024);  // the rest waits in the socket, not in memory
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, [this] {
        abort(QStringLiteral("превышено время ожидания ответа (%1 с)").arg(timeout_ms_ / 1000));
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

void SyncRequest::on_redirected(const QUrl& url)
{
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
    if (!abort_reason_.isEmpty()) {
        error_text = abort_reason_;
    } else {
        const QVariant code = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (code.isValid() && code.toInt() > 0 && !transport_failure(reply_->error())) {
            status = code.toInt();
            QByteArray tag = reply_->rawHeader("ETag").trimmed();
            if (tag.startsWith("W/"))
                tag = tag.mid(2);
            if (tag.size() >= 2 && tag.startsWith('"') && tag.endsWith('"'))
                tag = tag.mid(1, tag.size() - 2);
            etag = tag;
            if (sink_ && status == 200) {
                const QByteArray rest = reply_->readAll();
                body_bytes += rest.size();
                if (max_body_ > 0 && body_bytes > max_body_) {
                    status = 0;
                    error_text = QStringLiteral("ответ сервиса больше допустимых %1 байт").arg(max_body_);
                } else if (sink_->write(rest) != rest.size()) {
                    status = 0;
                    error_text = QStringLiteral("не удалось записать загружаемый файл: ") + sink_->errorString();
                }
            } else {
                body = reply_->readAll();
                body_bytes = body.size();
            }
        } else {
            error_text = reply_->errorString();
        }
    }
    finish();
}

void SyncRequest::finish()
{
    if (finished_)
        return;
    if (!abort_reason_.isEmpty() && error_text.isEmpty())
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
