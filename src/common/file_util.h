#pragma once

#include <QByteArray>
#include <QString>

// Writes the bytes to a temporary file beside `path`, then renames it over
// `path`, so a failure mid-write leaves the old file whole. Throws
// std::runtime_error naming the file and the reason.
void write_file_atomic(const QString& path, const QByteArray& data);

// The same for a file the user chose to export to: where no temporary file
// can be made beside it (a folder the user may not create files in) but the
// file itself may be written, it is overwritten in place instead. Never for
// the program's own files, which must stay whole.
void write_export_file(const QString& path, const QByteArray& data);

// Copies content, modification time and permission bits; an existing target
// is replaced. Throws std::runtime_error on failure.
void copy_file_with_times(const QString& from, const QString& to);

// Reads a whole file; throws std::runtime_error naming it on failure.
QByteArray read_file(const QString& path);
