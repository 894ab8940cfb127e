#pragma once

// The program's one ZIP layer, shared by the data archives and the profile
// sync: packing a folder, unpacking an archive that may be hostile, and
// swapping a folder in without a moment where neither copy is whole.

#include <QString>
#include <QStringList>
#include <functional>
#include <stdexcept>

namespace zip_io {

// Every failure of this layer; what() is a readable message naming the file.
class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reports (files done, files in all) while long work runs. May be empty.
using Progress = std::function<void(qint64 done, qint64 total)>;

// Paths ("/"-separated, sorted) of every file below `root` at any depth,
// hidden ones included. Symbolic links to folders are not followed.
QStringList list_files(const QString& root);

// Writes a ZIP of every file below `root`: one deflate entry per file, named
// by its path relative to `root`, with its modification time (to the second)
// and permission bits; folders get no entries, so empty ones are not carried.
// `archive_path` is created or replaced only once the archive is complete.
void pack_folder(const QString& root, const QString& archive_path, const Progress& progress = {});

// Refusal thresholds for archives from outside.
struct ExtractLimits {
    quint64 max_total_size = 10ull << 30;  // uncompressed bytes of all entries
    qint64 max_entries = 100000;
    quint64 max_ratio = 1000;  // uncompressed : compressed, per entry
};

// The place of an entry below a destination: the entry name with absolute
// roots, a drive letter and every "", "." and ".." part dropped ("/" and "\"
// both separate parts). Empty when nothing is left.
QString safe_entry_path(const QString& entry_name);

// Unpacks `archive_path` beneath `dest_dir` (created when missing), every
// entry at its safe_entry_path. The whole directory is read and checked
// first: a file that is not a readable ZIP, or an absurd one (see
// ExtractLimits), throws before anything is written. Entries that are
// symbolic links are skipped, never created as links. Modification times are
// restored. A failure half-way leaves what was written so far, so unpack into
// a fresh folder and move it into place with replace_folder.
void extract_safely(const QString& archive_path, const QString& dest_dir, const Progress& progress = {},
                    const ExtractLimits& limits = {});

// Copies every file below `from` to the same path below `to`, keeping
// modification times; files already there are replaced (each atomically),
// all others kept. Empty folders are not carried. Entries directly below
// `from` for whose name `leave_out` says true are not looked into.
using NameFilter = std::function<bool(const QString& name)>;
void copy_tree(const QString& from, const QString& to, const Progress& progress = {},
               const NameFilter& leave_out = {});

enum class Take { Copy, Move };

// Makes `target` a folder holding exactly what `source` holds. The new
// content is first built beside it, in a hidden holding folder in the same
// parent (copied, or with Take::Move renamed when on the same file system,
// `source` then being used up), and only then swapped in by renames; the old
// folder is removed last. A failure at any point leaves `target` either as it
// was or fully replaced, never half-copied, and throws ZipError. Should the old
// folder not go back into place either, it stays in the holding folder and the
// error names where.
void replace_folder(const QString& source, const QString& target, Take take = Take::Copy);

// The folder renames of replace_folder go through this function (from, to) ->
// done; an empty function restores the plain rename. Lets a test make one
// particular rename fail, which the file system cannot be told to do.
using RenameFunction = std::function<bool(const QString& from, const QString& to)>;
void set_rename_function_for_tests(RenameFunction rename);

}  // namespace zip_io
