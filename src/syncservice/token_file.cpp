/*
 * Checks presented tokens against a file of SHA-256 hex digests and appends new ones. accepts()
 * calls reload_if_changed(), which rereads the whole file only when its modification time or size
 * differ from the last read. add_token() appends to the same file, and that check lets the next
 * accepts() pick the new digest up.
 */
#include "syncservice/token_file.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <stdexcept>

QByteArray TokenFile::token_hash(const QString& token)
{
    return QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex();
}

void TokenFile::reload_if_changed()
{
    const QFileInfo info(path_);
    // A missing file gives -2, unlike the initial -1, so the first call still loads (an empty set)
    // and later calls skip until the file appears.
    const qint64 mtime = info.exists() ? info.lastModified().toMSecsSinceEpoch() : -2;
    const qint64 size = info.exists() ? info.size() : -2;
    if (mtime == loaded_mtime_ && size == loaded_size_)
        return;
    QSet<QByteArray> hashes;
    QFile f(path_);
    // A file that cannot be opened leaves the set empty, so every token is refused until the file
    // changes.
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray& raw : f.readAll().split('\n')) {
            const QByteArray line = raw.trimmed().toLower();
            // Only 64-character lines count, the length of a SHA-256 hex digest; lowering the case
            // first lets upper-case digests match token_hash().
            if (line.size() == 64 && !line.startsWith('#'))
                hashes.insert(line);
        }
    }
    hashes_ = std::move(hashes);
    loaded_mtime_ = mtime;
    loaded_size_ = size;
}

bool TokenFile::accepts(const QString& token)
{
    if (token.isEmpty())
        return false;
    reload_if_changed();
    return hashes_.contains(token_hash(token));
}

QString TokenFile::add_token()
{
    quint32 words[8];
    // 32 random bytes, which base64url without padding turns into 43 characters after the prefix.
    QRandomGenerator::system()->fillRange(words);
    const QByteArray raw(reinterpret_cast<const char*>(words), sizeof words);
    const QString token = QStringLiteral("ks_") +
                          QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    const QString folder = QFileInfo(path_).absolutePath();
    if (!QFileInfo::exists(folder)) {
        QDir().mkpath(folder);
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QFile f(path_);
    if (!f.open(QIODevice::Append))
        throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(path_, f.errorString()).toStdString());
    // Also a list an older version left readable by others.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (f.write(token_hash(token) + '\n') < 0 || !f.flush())
        throw std::runtime_error(QStringLiteral("cannot write %1: %2").arg(path_, f.errorString()).toStdString());
    return token;
}
