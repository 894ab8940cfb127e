#pragma once

#include "common/json_text.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <atomic>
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
};

struct SyncPushResult {
    bool ok = false;
    QString message;
    QString untrusted_fingerprint;
};

struct SyncPullResult {
    std::optional<QByteArray> content;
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
    SyncPushResult push_file(const QString& token, const QString& file_path, const QString& filename) const;
    SyncPullResult pull_file(const QString& token) const;

    // The info call without waiting: the request reports `finished` and
    // info_result() reads it. The caller owns the request.
    SyncRequest* start_info(const QString& token, QObject* parent = nullptr) const;
    static SyncInfoResult info_result(const SyncRequest& request);

    // Certificates the user chose to trust, "host:port" → SHA-256 fingerprint.
    void set_pinned_certificates(const QHash<QString, QString>& pins) { pins_ = pins; }
    // Polled during a call; when it turns true the call ends as a network failure.
    void set_cancel_flag(const std::atomic_bool* cancel) { cancel_ = cancel; }

    QString server_url;
    QString service_id;

    static constexpr int kInfoTimeoutMs = 10000;
    static constexpr int kTransferTimeoutMs = 30000;

private:
    QString endpoint(const char* call) const;

    QHash<QString, QString> pins_;
    const std::atomic_bool* cancel_ = nullptr;
};
