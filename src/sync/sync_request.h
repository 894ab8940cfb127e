#pragma once

#include <QByteArray>
#include <QElapsedTimer>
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
// a time limit on inactivity (no byte sent or received for that long), so a
// large transfer over a slow link is never cut while it moves (once an upload
// is handed over whole, what the buffers on the way still hold gets time to
// cross as well); redirects only within the same origin (the bearer token
// must never reach another host); certificates checked by the system's trust
// store, and a pinned origin accepts only its pinned certificate, whoever
// else vouches for another. Reply bodies are bounded: a success body by
// set_max_body(), an error body to its first kErrorBodyBytes.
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
    // A success body (announced or received) beyond this ends the exchange
    // as a failure; 0 for no limit. Before start().
    void set_max_body(qint64 bytes) { max_body_ = bytes; }
    void start();
    // Ends the exchange now as a failure with the given text.
    void abort(const QString& reason);
    bool is_finished() const { return finished_; }

    // Blocks until the exchange is over, painting but not taking user input.
    // `cancel` (may be null) is polled and aborts the exchange when set.
    void wait(const std::atomic_bool* cancel = nullptr);

    // Outcome: an HTTP status (0 when none arrived) with its body, or an error
    // text. An error status (400 and up), once read, stands even when the
    // connection is cut afterwards; its body is then what arrived. (Qt reads
    // no answer while it is still sending a body: a refusal that comes before
    // the upload ends shows as cut_by_peer.)
    int status = 0;
    QByteArray body;
    bool body_cut = false;    // an error body longer than kErrorBodyBytes, cut there
    QByteArray etag;          // the reply's ETag, quotes removed
    qint64 body_bytes = 0;    // bytes of the body received (also when sent to the sink)
    QString error_text;
    bool cut_by_peer = false;  // the other side closed the connection before answering
    qint64 upload_total = 0;   // bytes of the request body, once sending began
    // SHA-256 of a certificate that was refused as untrusted, "AB:CD:..."; empty otherwise.
    QString untrusted_fingerprint;

    // "host:port" of a URL, the key for certificate pins.
    static QString origin_key(const QUrl& url);
    static QString fingerprint(const QSslCertificate& certificate);

    static constexpr qint64 kErrorBodyBytes = 4096;

Q_SIGNALS:
    void finished();
    // Bytes of the request body sent (a POST) or of the reply body received
    // (a GET) so far, and the total (-1 when unknown).
    void progress(qint64 done, qint64 total);

private:
    void on_ssl_errors(const QList<QSslError>& errors);
    void on_encrypted();
    void on_redirected(const QUrl& url);
    void on_reply_finished();
    void on_ready_read();
    void on_headers();
    void take_body();
    void moved();  // some bytes went either way: the inactivity limit starts over
    void on_upload_progress(qint64 sent, qint64 total);
    void finish();
    int reply_status() const;

    Method method_;
    QNetworkRequest request_;
    QUrl url_;
    QHash<QString, QString> pins_;
    int timeout_ms_;
    std::unique_ptr<QNetworkAccessManager> manager_;
    QHttpMultiPart* multipart_ = nullptr;
    QNetworkReply* reply_ = nullptr;
    QTimer* timer_ = nullptr;
    QElapsedTimer upload_clock_;
    QString abort_reason_;
    QIODevice* sink_ = nullptr;
    qint64 max_body_ = 0;
    bool finished_ = false;
};
