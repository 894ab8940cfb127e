#pragma once

#include "common/json_text.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <atomic>
#include <functional>
#include <optional>

class QObject;
class SyncRequest;

// The sync service's own address when the user has set none.
inline constexpr const char* kDefaultSyncServerUrl = "https://localhost:8443";

struct SyncInfoResult {
    bool ok = false;
    std::optional<Json> data;
    QString message;
    QString untrusted_fingerprint;  // set when the certificate was the reason
    // The largest upload the service takes, when it announces one (also
    // when nothing is stored); 0 when unknown.
    qint64 max_upload = 0;
};

// What a push expects to replace on the service: anything (as a client
// that knows only the three calls does), exactly the version `version`
// (If-Match), or nothing at all (If-None-Match: *).
struct SyncPushCondition {
    enum class Kind { None, Version, NothingStored } kind = Kind::None;
    QString version;

    static SyncPushCondition replacing(const QString& version)
    {
        return version.isEmpty() ? SyncPushCondition{Kind::NothingStored, {}} : SyncPushCondition{Kind::Version, version};
    }
};

struct SyncPushResult {
    bool ok = false;
    QString message;
    QString untrusted_fingerprint;
    int status = 0;
    // 200: the service's document of the stored version (when it sends one);
    // 412: its information document of what it holds (empty when nothing).
    std::optional<Json> data;
    QString version;  // of the stored version, when the service names it

    bool conflict() const { return status == 412; }
    bool too_large() const { return status == 413; }
};

struct SyncPullResult {
    std::optional<QByteArray> content;
    QString message;
    QString untrusted_fingerprint;
    QString version;  // the service's name for what was pulled, if it gives one
};

// A pull written into a file.
struct SyncDownloadResult {
    bool ok = false;
    QString message;
    QString untrusted_fingerprint;
    QString version;
    qint64 size = 0;
};

// One kept version on the service.
struct SyncVersion {
    QString version;
    QString updated_at;
    qint64 size = 0;
    QString sha256;
    QString profile;  // the profile it holds, when the pushing client named it
};

struct SyncVersionsResult {
    bool ok = false;
    QList<SyncVersion> versions;  // newest first
    QString message;
    QString untrusted_fingerprint;
};

// Client of the sync service: info, push and pull of one ZIP archive per
// token and service id. Every call runs on a network manager of its own,
// blocks until it is over and never throws: each outcome comes back as a
// result with a message for the user.
class UniversalSyncClient {
public:
    explicit UniversalSyncClient(const QString& server_url = QString::fromLatin1(kDefaultSyncServerUrl),
                                 const QString& service_id = QStringLiteral("network_map"));

    SyncInfoResult get_info(const QString& token) const;
    // `profile` (may be empty) names the profile the archive holds; the
    // service keeps the name with the version and shows it in info and
    // versions (header kProfileHeader, percent-encoded UTF-8; a service that
    // does not know it ignores it).
    SyncPushResult push_file(const QString& token, const QString& file_path, const QString& filename,
                             const SyncPushCondition& condition = {}, const QString& profile = {}) const;
    SyncPullResult pull_file(const QString& token) const;

    // The archive (newest, or `version`) streamed into `file_path` as it
    // arrives; more than `max_bytes` ends it as a failure.
    SyncDownloadResult pull_to_file(const QString& token, const QString& file_path, const QString& version = {},
                                    qint64 max_bytes = kDefaultPullLimit) const;
    SyncVersionsResult get_versions(const QString& token) const;

    // The info call without waiting: the request reports `finished` and
    // info_result() reads it. The caller owns the request.
    SyncRequest* start_info(const QString& token, QObject* parent = nullptr) const;
    static SyncInfoResult info_result(const SyncRequest& request);

    // Certificates the user chose to trust, "host:port" → SHA-256 fingerprint.
    void set_pinned_certificates(const QHash<QString, QString>& pins) { pins_ = pins; }
    // Polled during a call; when it turns true the call ends as a network failure.
    void set_cancel_flag(const std::atomic_bool* cancel) { cancel_ = cancel; }
    // Called during push and pull with the bytes moved so far and the total
    // (-1 when unknown).
    void set_progress(std::function<void(qint64 done, qint64 total)> progress) { progress_ = std::move(progress); }
    // Longest pause without a byte moved before a call fails.
    void set_timeouts(int info_ms, int transfer_ms)
    {
        info_timeout_ms_ = info_ms;
        transfer_timeout_ms_ = transfer_ms;
    }

    // The message for an archive larger than the service takes; `limit` 0
    // when the service announced none.
    static QString too_large_message(qint64 size, qint64 limit);
    // "0.0 KB" … "1024.0 KB", then "1.00 MB" ….
    static QString format_size(double bytes);
    // A member of a document from the service as text (a string as it is,
    // anything else as JSON); empty when there is no such member.
    static QString member_text(const std::optional<Json>& doc, const char* key);

    QString server_url;
    QString service_id;

    static constexpr int kInfoTimeoutMs = 10000;
    static constexpr int kTransferTimeoutMs = 30000;
    // Bounds of the service's JSON answers to info and push.
    static constexpr qint64 kDocumentLimit = 64 * 1024;
    static constexpr const char* kProfileHeader = "Kestrune-Profile";
    // Largest archive taken when the service announces no limit of its own.
    static constexpr qint64 kDefaultPullLimit = 1LL << 30;

private:
    QString endpoint(const char* call) const;
    void watch(SyncRequest& request) const;

    QHash<QString, QString> pins_;
    const std::atomic_bool* cancel_ = nullptr;
    std::function<void(qint64, qint64)> progress_;
    int info_timeout_ms_ = kInfoTimeoutMs;
    int transfer_timeout_ms_ = kTransferTimeoutMs;
};
