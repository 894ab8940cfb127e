#include "common/file_util.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <stdexcept>

namespace {
[[noreturn]] void fail(const QString& what, const QString& path, const QString& reason)
{
    throw std::runtime_error(QStringLiteral("%1 %2: %3").arg(what, path, reason).toStdString());
}

// Writes in place; for an export whose folder takes no temporary file.
void write_directly(const QString& path, const QByteArray& data)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size() || !file.flush())
        fail(QStringLiteral("Cannot write"), path, file.errorString());
}

void write_file(const QString& path, const QByteArray& data, bool direct_fallback)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        // Qt's own fallback covers only a refusal by permission bits, not
        // one by the folder's attributes; an existing file is what counts.
        if (direct_fallback && QFileInfo(path).isFile())
            return write_directly(path, data);
        fail(QStringLiteral("Cannot write"), path, file.errorString());
    }
    // The explicit flush matters: QSaveFile::commit() reports success even
    // when flushing its buffer failed (disk full) and would rename a
    // truncated file over the good one.
    if (file.write(data) != data.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        fail(QStringLiteral("Cannot write"), path, reason);
    }
    if (!file.commit())
        fail(QStringLiteral("Cannot write"), path, file.errorString());
}
}  // namespace

void write_file_atomic(const QString& path, const QByteArray& data) { write_file(path, data, false); }

void write_export_file(const QString& path, const QByteArray& data) { write_file(path, data, true); }

void write_beside_data(const QString& path, bool empty, const std::function<QByteArray()>& data)
{
    const bool exists = QFileInfo::exists(path);
    if (!exists && empty)
        return;
    if (exists)
        copy_file_with_times(path, path + QStringLiteral(".bak"));
    write_file_atomic(path, data());
}

void copy_file_with_times(const QString& from, const QString& to)
{
    QFile src(from);
    if (!src.open(QIODevice::ReadOnly))
        fail(QStringLiteral("Cannot read"), from, src.errorString());
    const QByteArray data = src.readAll();
    if (src.error() != QFile::NoError)
        fail(QStringLiteral("Cannot read"), from, src.errorString());
    const QFileInfo info(from);

    write_file_atomic(to, data);

    QFile out(to);
    out.setPermissions(info.permissions());
    if (out.open(QIODevice::ReadWrite))
        out.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        fail(QStringLiteral("Cannot read"), path, file.errorString());
    QByteArray data = file.readAll();
    if (file.error() != QFile::NoError)
        fail(QStringLiteral("Cannot read"), path, file.errorString());
    return data;
}
