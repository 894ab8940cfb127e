#pragma once

#include "archive/zip_io.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTest>

// Writes a file (making its folders) and stamps it with a fixed time.
inline void put_file(const QString& path, const QByteArray& bytes, qint64 mtime = 1600000000)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(f.write(bytes), bytes.size());
    QVERIFY(f.flush());
    QVERIFY(f.setFileTime(QDateTime::fromSecsSinceEpoch(mtime), QFileDevice::FileModificationTime));
}

inline QByteArray slurp(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Every file below `root`: relative path → "sha1 mtime" (whole seconds).
inline QMap<QString, QString> tree_of(const QString& root)
{
    QMap<QString, QString> out;
    for (const QString& rel : zip_io::list_files(root)) {
        const QString path = QDir(root).filePath(rel);
        out.insert(rel, QString::fromLatin1(QCryptographicHash::hash(slurp(path), QCryptographicHash::Sha1).toHex())
                            + QLatin1Char(' ') + QString::number(QFileInfo(path).lastModified().toSecsSinceEpoch()));
    }
    return out;
}

// Every entry, folders and dangling links included, for "nothing else was written".
inline QStringList everything_below(const QString& root)
{
    QStringList out;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(root).relativeFilePath(it.next()));
    out.sort();
    return out;
}

struct RunResult {
    int code = -1;
    QByteArray out;
};

inline RunResult run_program(const QString& program, const QStringList& args, const QString& cwd = QString())
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    p.start(program, args);
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit)
        return {-1, p.readAll()};
    return {p.exitCode(), p.readAll()};
}

inline RunResult run_python(const QString& script, const QStringList& args = {})
{
    return run_program(QStringLiteral("python3"), QStringList{QStringLiteral("-c"), script} + args);
}

// Writes a ZIP with Python's zipfile. `entries` is Python source for a list of
// (name, data, unix_mode) tuples; an entry whose mode is a link type is a link.
inline void python_zip(const QString& path, const QString& entries)
{
    const QString script = QStringLiteral(
        "import sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    for name, data, mode in %1:\n"
        "        info = zipfile.ZipInfo(name, date_time=(2020, 1, 2, 3, 4, 6))\n"
        "        info.compress_type = zipfile.ZIP_DEFLATED\n"
        "        info.create_system = 3\n"
        "        info.external_attr = mode << 16\n"
        "        z.writestr(info, data)\n").arg(entries);
    const RunResult r = run_python(script, {path});
    QVERIFY2(r.code == 0, r.out.constData());
}
