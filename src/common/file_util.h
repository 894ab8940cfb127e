#pragma once

#include <QByteArray>
#include <QString>

// Writes the bytes to a temporary file beside `path`, then renames it over
// `path`, so a failure mid-write leaves the old file whole. Throws
// std::runtime_error naming the file and the reason.
void write_file_atomic(const QString& path, const QByteArray& data);

// Copies content, modification time and permission bits; an existing target
// is replaced. Throws std::runtime_error on failure.
void copy_file_with_times(const QString& from, const QString& to);

// Reads a whole file; throws std::runtime_error naming it on failure.
QByteArray read_file(const QString& path);
