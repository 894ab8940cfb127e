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
// service under one token, for one profile: the service's version name
// (empty when the service names none) and the SHA-256 of the profile's
// content at that moment. Kept across runs so that an unchanged profile is
// never pushed again over what someone else pushed meanwhile, and per
// profile so that one profile's memory never lets another replace it.
struct RemoteState {
    QString version;
    QByteArray data_sha256;  // raw bytes; empty when unknown
    bool operator==(const RemoteState&) const = default;
};
// Where a remembered state belongs.
struct RemoteSlot {
    QString url;
    QString service_id;
    QString token;
    QString profile;  // the profile's name (its folder's name)
};
RemoteState remote_state(const QSettings& settings, const RemoteSlot& slot);
void remember_remote_state(QSettings& settings, const RemoteSlot& slot, const RemoteState& state);
// Stores `state` only while the slot still holds `expected`, so that a
// result arriving late never overwrites what was stored meanwhile. True
// when stored.
bool replace_remote_state(QSettings& settings, const RemoteSlot& slot, const RemoteState& expected,
                          const RemoteState& state);

// SHA-256 of a file's bytes; empty when it cannot be read.
QByteArray file_sha256(const QString& path);

// SHA-256 of everything a push of the profile carries (names and bytes of
// every file: map, links, vault, scripts, map picture), except the backups
// each save rewrites from the previous save. Empty when the folder holds no
// saved map (.data) or one of its files cannot be read.
QByteArray profile_content_sha256(const QString& profile_dir);

}  // namespace sync_config
