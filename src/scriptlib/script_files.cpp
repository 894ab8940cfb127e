/*
 * Decides which files count as scripts and in what order they are listed. Converts script text
 * between QString with '\n' line breaks and UTF-8 bytes with the platform's line ending. Reading
 * goes through read_file, then decode_script_text, with the path added to any error; writing goes
 * through encode_script_text, then write_file_atomic. clean_script_name and the static
 * script_types table serve the creation of new scripts, and script_type_for_entry maps an offered
 * entry back to its row of that table.
 */
#include "scriptlib/script_files.h"

#include "common/file_util.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <algorithm>
#include <stdexcept>

namespace {
// Matched case-sensitively, so "RUN.SH" does not count as a script.
const QString kExtensions[] = {QStringLiteral(".sh"), QStringLiteral(".ps1"), QStringLiteral(".bat"),
                               QStringLiteral(".py")};
}  // namespace

bool is_script_file_name(const QString& name)
{
    return std::any_of(std::begin(kExtensions), std::end(kExtensions),
                       [&](const QString& ext) { return name.endsWith(ext, Qt::CaseSensitive); });
}

QList<ScriptFileEntry> list_script_files(const QString& dir)
{
    const QDir folder(dir);
    // Hidden files count too: a script is a script whatever its name begins with.
    const QFileInfoList infos =
        folder.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    // Holds the sort key computed once per file instead of in every comparison.
    struct Keyed {
        QByteArray key;
        ScriptFileEntry entry;
    };
    QList<Keyed> found;
    // Names are tested only by their extension; entryInfoList has already limited the list to
    // files.
    for (const QFileInfo& info : infos) {
        const QString name = info.fileName();
        if (is_script_file_name(name))
            found.append({name.toUtf8(), {name, folder.filePath(name)}});
    }
    // UTF-8 bytes sort in code-point order; UTF-16 units would not beyond the BMP.
    std::sort(found.begin(), found.end(), [](const Keyed& a, const Keyed& b) { return a.key < b.key; });
    QList<ScriptFileEntry> result;
    result.reserve(found.size());
    for (Keyed& k : found)
        result.append(std::move(k.entry));
    return result;
}

ScriptPlatform running_script_platform()
{
#ifdef Q_OS_WIN
    return ScriptPlatform::Windows;
#else
    return ScriptPlatform::Unix;
#endif
}

QByteArray script_line_ending(ScriptPlatform platform)
{
    return platform == ScriptPlatform::Windows ? QByteArrayLiteral("\r\n") : QByteArrayLiteral("\n");
}

QByteArray encode_script_text(const QString& text, ScriptPlatform platform)
{
    QByteArray bytes = text.toUtf8();
    const QByteArray eol = script_line_ending(platform);
    // On Unix the bytes are left as they are; on Windows "a\nb" becomes "a\r\nb". The text must
    // break lines with '\n' alone, since a "\r\n" already in it would become "\r\r\n".
    if (eol != "\n")
        bytes.replace('\n', eol);
    return bytes;
}

QString decode_script_text(const QByteArray& bytes)
{
    // Decodes the whole array in one call; hasError then reports any invalid sequence in it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        throw std::runtime_error("the file is not valid UTF-8 text");
    // CR LF is replaced first so it becomes one '\n', not two; for example "a\r\nb\rc" gives
    // "a\nb\nc".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}

QString read_script_file(const QString& path)
{
    const QByteArray bytes = read_file(path);
    try {
        return decode_script_text(bytes);
    } catch (const std::exception& e) {
        // Only decoding errors get the path added here; errors from read_file pass through
        // unchanged.
        throw std::runtime_error(QStringLiteral("%1: %2").arg(path, QString::fromUtf8(e.what())).toStdString());
    }
}

void write_script_file(const QString& path, const QString& text)
{
    write_file_atomic(path, encode_script_text(text, running_script_platform()));
}

QString clean_script_name(const QString& name)
{
    QString kept;
    // Works on code points, so letters outside the BMP are tested whole rather than as surrogate
    // halves.
    for (const char32_t c : name.toUcs4()) {
        if (QChar::isLetterOrNumber(c) || c == U' ' || c == U'-' || c == U'_')
            kept.append(QString::fromUcs4(&c, 1));
    }
    // For example "  my script!  " keeps "  my script  ", and the trim gives "my script".
    qsizetype begin = 0;
    qsizetype end = kept.size();
    while (begin < end && kept.at(begin) == QLatin1Char(' '))
        ++begin;
    while (end > begin && kept.at(end - 1) == QLatin1Char(' '))
        --end;
    return kept.mid(begin, end - begin);
}

const QList<ScriptType>& script_types()
{
    // Built once on the first call; the language initialises a function-local static exactly once,
    // even when first calls run concurrently.
    static const QList<ScriptType> types{
        {QStringLiteral("Bash (.sh)"), QStringLiteral(".sh"),
         QStringLiteral("#!/bin/bash\n# Твой Bash код здесь\n\n# echo \"MSSH_STATUS: SUCCESS\"\n"
                        "# echo \"MSSH_MSG: Краткий отчет\"")},
        {QStringLiteral("PowerShell (.ps1)"), QStringLiteral(".ps1"),
         QStringLiteral("# Твой PowerShell код здесь\n\n# Write-Host \"MSSH_STATUS: SUCCESS\"\n"
                        "# Write-Host \"MSSH_MSG: Краткий отчет\"")},
        {QStringLiteral("Batch (.bat)"), QStringLiteral(".bat"),
         QStringLiteral("@echo off\nREM Твой Batch код здесь\n\nREM echo MSSH_STATUS: SUCCESS\n"
                        "REM echo MSSH_MSG: Краткий отчет")},
        {QStringLiteral("Python (.py)"), QStringLiteral(".py"),
         QStringLiteral("#!/usr/bin/env python3\n# Твой Python код здесь\n\n# print(\"MSSH_STATUS: SUCCESS\")\n"
                        "# print(\"MSSH_MSG: Краткий отчет\")")},
    };
    return types;
}

const ScriptType& script_type_for_entry(const QString& entry)
{
    const QList<ScriptType>& types = script_types();
    // Tested by substring in this order, and the indexes follow the order of script_types. Any
    // entry naming none of the three, the Bash entry included, falls back to index 0.
    if (entry.contains(QStringLiteral("PowerShell")))
        return types.at(1);
    if (entry.contains(QStringLiteral("Batch")))
        return types.at(2);
    if (entry.contains(QStringLiteral("Python")))
        return types.at(3);
    return types.at(0);
}
