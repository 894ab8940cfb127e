#include "sync/sync_config.h"

#include "archive/zip_io.h"
#include "sync/universal_sync_client.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <QSettings>
#include <QStringList>
#include <QUrl>

namespace sync_config {

namespace {
const QString kPins = QStringLiteral("trusted_certificates");
const QString kRemote = QStringLiteral("remote_versions");

// "address id token-hash profile" — the token only as a short hash:
// different tokens are different stores on the service, and the settings
// file must never hold a token; the profile name percent-encoded, so it holds
// neither the separators nor line breaks.
QString slot_key(const RemoteSlot& slot)
{
    QString url = slot.url;
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    const QByteArray token_hash =
        QCryptographicHash::hash(slot.token.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return url + QLatin1Char(' ') + slot.service_id + QLatin1Char(' ') + QString::fromLatin1(token_hash) +
           QLatin1Char(' ') + QString::fromLatin1(QUrl::toPercentEncoding(slot.profile));
}

// Lines of the older form "address id token-hash", kept for no profile in
// particular: never read (any profile could have written them), dropped when
// the slot is written.
QString legacy_key(const RemoteSlot& slot)
{
    return slot_key(slot).section(QLatin1Char(' '), 0, -2);
}

// Backups each save makes of the previous save's files.
bool is_save_backup(const QString& relative)
{
    return relative == QLatin1String(".data.bak") || relative == QLatin1String(".links.bak") ||
           relative == QLatin1String(".services.bak");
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
RemoteState remote_state(const QSettings& settings, const RemoteSlot& slot)
{
    const QString key = slot_key(slot);
    for (const QString& line : settings.value(kRemote).toStringList()) {
        const QStringList parts = line.split(QLatin1Char('\t'));
        if (parts.size() == 3 && parts[0] == key)
            return {parts[1], QByteArray::fromHex(parts[2].toLatin1())};
    }
    return {};
}

void remember_remote_state(QSettings& settings, const RemoteSlot& slot, const RemoteState& state)
{
    const QString key = slot_key(slot) + QLatin1Char('\t');
    const QString legacy = legacy_key(slot) + QLatin1Char('\t');
    QStringList lines;
    for (const QString& line : settings.value(kRemote).toStringList())
        if (!line.startsWith(key) && !line.startsWith(legacy))
            lines << line;
    lines << key + state.version + QLatin1Char('\t') + QString::fromLatin1(state.data_sha256.toHex());
    lines.sort();
    settings.setValue(kRemote, lines);
    settings.sync();
}

bool replace_remote_state(QSettings& settings, const RemoteSlot& slot, const RemoteState& expected,
                          const RemoteState& state)
{
    settings.sync();  // what another settings object stored meanwhile
    if (remote_state(settings, slot) != expected)
        return false;
    remember_remote_state(settings, slot, state);
    return true;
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

QByteArray profile_content_sha256(const QString& profile_dir)
{
    const QDir root(profile_dir);
    if (!QFileInfo::exists(root.filePath(QStringLiteral(".data"))))
        return {};  // not a saved profile
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Each file as its name, a NUL, its length and its bytes: a renamed,
    // added or removed file changes the sum as much as changed bytes do.
    for (const QString& relative : zip_io::list_files(profile_dir)) {
        if (is_save_backup(relative))
            continue;
        QFile file(root.filePath(relative));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        hash.addData(relative.toUtf8());
        hash.addData(QByteArrayView("\0", 1));
        const quint64 size = qToLittleEndian(quint64(file.size()));
        hash.addData(QByteArrayView(reinterpret_cast<const char*>(&size), sizeof size));
        if (!hash.addData(&file))
            return {};
    }
    return hash.result();
}

QString temporary_archive_template()
{
    return QDir::temp().filePath(QStringLiteral("kestrune-sync-XXXXXX.zip"));
}

}  // namespace sync_config
