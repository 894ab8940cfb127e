#pragma once

#include <QHash>
#include <QString>

class QSettings;

// Readers and writers of the SyncConfig settings shared by the sync dialog
// and the automatic sync.
namespace sync_config {

QString server_url(const QSettings& settings);
bool is_https(const QString& url);

// Certificates the user chose to trust: "host:port" → SHA-256 fingerprint.
QHash<QString, QString> certificate_pins(const QSettings& settings);
void trust_certificate(QSettings& settings, const QString& origin, const QString& fingerprint);

// The temporary archive of a push, named after the profile.
QString temporary_archive_template();

}  // namespace sync_config
