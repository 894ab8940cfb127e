#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

class QSettings;

// Readers and writers of the SyncConfig settings shared by the sync dialog
// and the automatic sync.
namespace sync_config {

// The data set under which the program keeps its profile on the service.
inline QString profile_service_id() { return QStringLiteral("network_map"); }

QString server_url(const QSettings& settings);
bool is_https(const QString& url);

// Certificates the user chose to trust: "host:port" → SHA-256 fingerprint.
QHash<QString, QString> certificate_pins(const QSettings& settings);
void trust_certificate(QSettings& settings, const QString& origin, const QString& fingerprint);

// The temporary archive of a push, named after the profile.
QString temporary_archive_template();

// What this machine last pushed to or pulled from one data set on one
// service under one token: the service's version name (empty when the
// service names none) and the SHA-256 of the profile's .data at that moment.
// Kept across runs so that an unchanged profile is never pushed again over
// what someone else pushed meanwhile.
struct RemoteState {
    QString version;
    QByteArray data_sha256;  // raw bytes; empty when unknown
    bool operator==(const RemoteState&) const = default;
};
RemoteState remote_state(const QSettings& settings, const QString& url, const QString& service_id, const QString& token);
void remember_remote_state(QSettings& settings, const QString& url, const QString& service_id, const QString& token,
                           const RemoteState& state);

// SHA-256 of a file's bytes; empty when it cannot be read.
QByteArray file_sha256(const QString& path);

// SHA-256 of a profile's saved map: `.data` followed by the links saved
// beside it, so that a save that changed only links counts as a change.
// Empty when `.data` cannot be read.
QByteArray saved_map_sha256(const QString& profile_dir);

}  // namespace sync_config
