#include "sync/sync_config.h"

#include "sync/universal_sync_client.h"

#include <QDir>
#include <QSettings>
#include <QStringList>
#include <QUrl>

namespace sync_config {

namespace {
const QString kPins = QStringLiteral("trusted_certificates");
}

QString server_url(const QSettings& settings)
{
    return settings.value(QStringLiteral("server_url"), QString::fromLatin1(kDefaultSyncServerUrl)).toString();
}

bool is_https(const QString& url)
{
    const QUrl u(url.trimmed());
    return u.isValid() && u.scheme() == QLatin1String("https") && !u.host().isEmpty();
}

// Stored as "host:port=FINGERPRINT" lines: host names and ports are plain
// text, and QSettings keys must not hold ':'.
QHash<QString, QString> certificate_pins(const QSettings& settings)
{
    QHash<QString, QString> pins;
    for (const QString& line : settings.value(kPins).toStringList()) {
        const qsizetype eq = line.lastIndexOf(QLatin1Char('='));
        if (eq > 0)
            pins.insert(line.left(eq), line.mid(eq + 1));
    }
    return pins;
}

void trust_certificate(QSettings& settings, const QString& origin, const QString& fingerprint)
{
    QHash<QString, QString> pins = certificate_pins(settings);
    pins.insert(origin, fingerprint);
    QStringList lines;
    for (auto it = pins.cbegin(); it != pins.cend(); ++it)
        lines << it.key() + QLatin1Char('=') + it.value();
    lines.sort();
    settings.setValue(kPins, lines);
}

QString temporary_archive_template()
{
    return QDir::temp().filePath(QStringLiteral("kestrune-sync-XXXXXX.zip"));
}

}  // namespace sync_config
