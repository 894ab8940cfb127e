#include "sync/sync_config.h"

#include "sync/universal_sync_client.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QUrl>

namespace sync_config {

namespace {
const QString kPins = QStringLiteral("trusted_certificates");
const QString kRemote = QStringLiteral("remote_versions");

// "address id token-hash" — the token only as a short hash: different tokens
// are different stores on the service, and the settings file must never hold
// a token.
QString remote_key(QString url, const QString& service_id, const QString& token)
{
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    const QByteArray token_hash = QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return url + QLatin1Char(' ') + service_id + QLatin1Char(' ') + QString::fromLatin1(token_hash);
}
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

// Stored as "key<TAB>version<TAB>sha256-hex" lines, like the pins.
RemoteState remote_state(const QSettings& settings, const QString& url, const QString& service_id, const QString& token)
{
    const QString key = remote_key(url, service_id, token);
    for (const QString& line : settings.value(kRemote).toStringList()) {
        const QStringList parts = line.split(QLatin1Char('\t'));
        if (parts.size() == 3 && parts[0] == key)
            return {parts[1], QByteArray::fromHex(parts[2].toLatin1())};
    }
    return {};
}

void remember_remote_state(QSettings& settings, const QString& url, const QString& service_id, const QString& token,
                           const RemoteState& state)
{
    const QString key = remote_key(url, service_id, token);
    QStringList lines;
    for (const QString& line : settings.value(kRemote).toStringList())
        if (!line.startsWith(key + QLatin1Char('\t')))
            lines << line;
    lines << key + QLatin1Char('\t') + state.version + QLatin1Char('\t') + QString::fromLatin1(state.data_sha256.toHex());
    lines.sort();
    settings.setValue(kRemote, lines);
    settings.sync();
}

QByteArray file_sha256(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&f);
    return hash.result();
}

QByteArray saved_map_sha256(const QString& profile_dir)
{
    QFile data(QDir(profile_dir).filePath(QStringLiteral(".data")));
    if (!data.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&data);
    QFile links(QDir(profile_dir).filePath(QStringLiteral(".links")));
    if (links.open(QIODevice::ReadOnly))
        hash.addData(&links);
    return hash.result();
}

QString temporary_archive_template()
{
    return QDir::temp().filePath(QStringLiteral("kestrune-sync-XXXXXX.zip"));
}

}  // namespace sync_config
