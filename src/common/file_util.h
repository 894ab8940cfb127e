#pragma once

#include <QByteArray>
#include <QString>
#include <functional>

// Writes the bytes to a temporary file beside `path`, then renames it over
// `path`, so a failure mid-write leaves the old file whole. Throws
// std::runtime_error naming the file and the reason.
void write_file_atomic(const QString& path, const QByteArray& data);

// The same for a file the user chose to export to: where no temporary file
// can be made beside it (a folder the user may not create files in) but the
// file itself may be written, it is overwritten in place instead. Never for
// the program's own files, which must stay whole.
void write_export_file(const QString& path, const QByteArray& data);

// A file kept beside a profile's `.data`: the version it replaces stays as
// `<path>.bak`, and no file is made when there is none and `empty` says there
// is nothing to keep. `data` is asked for only when the file is written.
void write_beside_data(const QString& path, bool empty, const std::function<QByteArray()>& data);

// Copies content, modification time and permission bits; an existing target
// is replaced. Throws std::runtime_error on failure.
void copy_file_with_times(const QString& from, const QString& to);

// Reads a whole file; throws std::runtime_error naming it on failure.
QByteArray read_file(const QString& path);
