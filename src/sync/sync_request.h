#pragma once

#include <QByteArray>
#include <QHash>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QUrl>
#include <atomic>
#include <memory>

class QHttpMultiPart;
class QIODevice;
class QNetworkAccessManager;
class QNetworkReply;
class QSslCertificate;
class QSslError;
class QTimer;
template <typename T> class QList;

// One HTTPS exchange with the sync service on a network manager of its own:
// a time limit on the whole exchange, redirects only within the same origin
// (the bearer token must never reach another host), and certificates checked
// by the system's trust store or an exact per-origin pin.
class SyncRequest : public QObject {
    Q_OBJECT
public:
    enum class Method { Get, Post };

    SyncRequest(Method method, const QUrl& url, const QString& token, int timeout_ms,
                QHash<QString, QString> pinned_certificates, QObject* parent = nullptr);
    ~SyncRequest() override;

    // Takes ownership of the body; must be called before start().
    void set_multipart(QHttpMultiPart* body);
    // An extra request header (If-Match and the like); before start().
    void set_header(const QByteArray& name, const QByteArray& value);
    // A body of status 200 goes to `sink` as it arrives instead of `body`.
    // Before start().
    void set_download(QIODevice* sink) { sink_ = sink; }
    // A reply body (announced or received) beyond this ends the exchange as
    // a failure; 0 for no limit. Before start().
    void set_max_body(qint64 bytes) { max_body_ = bytes; }
    void start();
    // Ends the exchange now as a failure with the given text.
    void abort(const QString& reason);
    bool is_finished() const { return finished_; }

    // Blocks until the exchange is over, painting but not taking user input.
    // `cancel` (may be null) is polled and aborts the exchange when set.
    void wait(const std::atomic_bool* cancel = nullptr);

    // Outcome: an HTTP status (0 when none arrived) with its body, or an error text.
    int status = 0;
    QByteArray body;
    QByteArray etag;          // the reply's ETag, quotes removed
    qint64 body_bytes = 0;    // bytes of the body received (also when sent to the sink)
    QString error_text;
    // SHA-256 of a certificate that was refused as untrusted, "AB:CD:..."; empty otherwise.
    QString untrusted_fingerprint;

    // "host:port" of a URL, the key for certificate pins.
    static QString origin_key(const QUrl& url);
    static QString fingerprint(const QSslCertificate& certificate);

Q_SIGNALS:
    void finished();

private:
    void on_ssl_errors(const QList<QSslError>& errors);
    void on_redirected(const QUrl& url);
    void on_reply_finished();
    void on_ready_read();
    void check_size(qint64 announced_or_received);
    void finish();

    Method method_;
    QNetworkRequest request_;
    QUrl url_;
    QHash<QString, QString> pins_;
    int timeout_ms_;
    std::unique_ptr<QNetworkAccessManager> manager_;
    QHttpMultiPart* multipart_ = nullptr;
    QNetworkReply* reply_ = nullptr;
    QTimer* timer_ = nullptr;
    QString abort_reason_;
    QIODevice* sink_ = nullptr;
    qint64 max_body_ = 0;
    bool finished_ = false;
};
