/*
 * Copies folders and reads and writes ZIP archives through libzip and Qt file classes, and turns
 * each failure into a ZipError whose message names the native path. pack_folder adds every file
 * under a root in sorted order, with its modification time and Unix permission bits.
 * extract_safely plans all entries and checks the limits before writing anything, then unpacks
 * only beneath the destination. copy_tree writes each file through copy_file's
 * temporary-then-rename step, and replace_folder swaps a folder in by renames through a hidden
 * holding folder beside the target. The rename used there can be swapped out for tests.
 */
#include "archive/zip_io.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>
#include <zip.h>

namespace zip_io {
namespace {

constexpr zip_uint16_t kExtendedTimestamp = 0x5455;  // "UT": mtime in whole UTC seconds
// Read and write buffer of 1 MiB; copy_file shrinks its buffer for smaller files.
constexpr qint64 kChunk = 1 << 20;
// Octal masks of the Unix file-type field, as stored in the high 16 bits of an entry's external
// attributes: the type bits, a regular file and a symbolic link.
constexpr zip_uint32_t kUnixTypeMask = 0170000;
constexpr zip_uint32_t kUnixRegular = 0100000;
constexpr zip_uint32_t kUnixSymlink = 0120000;

// Every failure in this file goes through here, so callers need to catch only ZipError.
[[noreturn]] void fail(const QString& message)
{
    throw ZipError(message.toStdString());
}

QString native(const QString& path) { return QDir::toNativeSeparators(path); }

// zip_discard frees the handle without writing, so an archive abandoned by an exception is not
// saved; the success path calls zip_close and then releases the handle.
struct ZipCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

QString libzip_error(zip_t* za) { return QString::fromLocal8Bit(zip_strerror(za)); }

// zip_open reports failure as a bare code with no handle, so the text comes from a temporary
// zip_error_t that is released again.
QString open_error(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromLocal8Bit(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// Unix mode bits <-> Qt permissions (owner and "user" alike, as Qt does on Unix).
zip_uint32_t unix_mode(QFileDevice::Permissions p)
{
    zip_uint32_t mode = 0;
    if (p & QFileDevice::ReadOwner) mode |= 0400;
    if (p & QFileDevice::WriteOwner) mode |= 0200;
    if (p & QFileDevice::ExeOwner) mode |= 0100;
    if (p & QFileDevice::ReadGroup) mode |= 040;
    if (p & QFileDevice::WriteGroup) mode |= 020;
    if (p & QFileDevice::ExeGroup) mode |= 010;
    if (p & QFileDevice::ReadOther) mode |= 04;
    if (p & QFileDevice::WriteOther) mode |= 02;
    if (p & QFileDevice::ExeOther) mode |= 01;
    return mode;
}

// Sets the User flags along with the Owner ones; e.g. mode 0644 gives read and write to owner and
// user, and read to group and others.
QFileDevice::Permissions qt_permissions(zip_uint32_t mode)
{
    QFileDevice::Permissions p;
    if (mode & 0400) p |= QFileDevice::ReadOwner | QFileDevice::ReadUser;
    if (mode & 0200) p |= QFileDevice::WriteOwner | QFileDevice::WriteUser;
    if (mode & 0100) p |= QFileDevice::ExeOwner | QFileDevice::ExeUser;
    if (mode & 040) p |= QFileDevice::ReadGroup;
    if (mode & 020) p |= QFileDevice::WriteGroup;
    if (mode & 010) p |= QFileDevice::ExeGroup;
    if (mode & 04) p |= QFileDevice::ReadOther;
    if (mode & 02) p |= QFileDevice::WriteOther;
    if (mode & 01) p |= QFileDevice::ExeOther;
    return p;
}

// A ZIP with no entries: libzip deletes an archive it would leave empty.
void write_empty_archive(const QString& archive_path)
{
    // Written through QSaveFile, so an existing file is replaced only on commit; the 22 bytes are
    // the end-of-central-directory signature and 18 zero bytes, meaning no entries and an empty
    // directory.
    QSaveFile file(archive_path);
    const QByteArray eocd = QByteArray("PK\x05\x06", 4) + QByteArray(18, '\0');
    if (!file.open(QIODevice::WriteOnly) || file.write(eocd) != eocd.size() || !file.commit())
        fail(QStringLiteral("Cannot write %1: %2").arg(native(archive_path), file.errorString()));
}

// Goes through UTF-16 so non-ASCII names reach std::filesystem unchanged.
std::filesystem::path fs_path(const QString& path) { return std::filesystem::path(path.toStdU16String()); }

// Written beside the target and renamed over it, so a reader never sees half
// a file. Not synced to disk one by one: thousands of syncs would make a
// large copy many times slower than the archive tools.
void copy_file(const QString& from, const QString& to)
{
    QFile in(from);
    if (!in.open(QIODevice::ReadOnly))
        fail(QStringLiteral("Cannot read %1: %2").arg(native(from), in.errorString()));
    const QFileInfo info(from);
    // The temporary file sits in the target's folder, so the final rename stays on one file
    // system; auto-remove deletes it on any failure before the rename.
    QTemporaryFile out(to + QStringLiteral(".XXXXXX"));
    if (!out.open())
        fail(QStringLiteral("Cannot write %1: %2").arg(native(to), out.errorString()));
    // At most one chunk and at least one byte: a 300-byte file gets a 300-byte buffer, an empty
    // file a single byte.
    std::vector<char> buffer(size_t(std::min<qint64>(kChunk, std::max<qint64>(info.size(), 1))));
    for (;;) {
        const qint64 n = in.read(buffer.data(), qint64(buffer.size()));
        if (n < 0)
            fail(QStringLiteral("Cannot read %1: %2").arg(native(from), in.errorString()));
        if (n == 0)
            break;
        if (out.write(buffer.data(), n) != n)
            fail(QStringLiteral("Cannot write %1: %2").arg(native(to), out.errorString()));
    }
    // Flushed before the time is set, or the last write would stamp "now".
    if (!out.flush())
        fail(QStringLiteral("Cannot write %1: %2").arg(native(to), out.errorString()));
    // Permissions and modification time are carried over from the source before the rename, so the
    // file appears at the target already stamped.
    out.setPermissions(info.permissions());
    out.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
    out.close();
    std::error_code error;
    // std::filesystem::rename replaces an existing target file, which QFile::rename would refuse
    // to do.
    std::filesystem::rename(fs_path(out.fileName()), fs_path(to), error);
    if (error)
        fail(QStringLiteral("Cannot write %1: %2").arg(native(to), QString::fromStdString(error.message())));
    // The temporary name no longer exists after the rename, so the destructor must not try to
    // remove it.
    out.setAutoRemove(false);
}

// One entry approved by extract_safely's planning pass: its archive index, its cleaned path,
// whether it is a folder, its declared size used as a cap while unpacking, and the time and mode
// bits when the archive has them.
struct PlannedEntry {
    zip_uint64_t index;
    QString path;  // relative, "/"-separated
    bool is_dir;
    zip_uint64_t size;
    std::optional<qint64> mtime;
    std::optional<zip_uint32_t> mode;
};

// Prefers the extended-timestamp field of the central directory: the low bit of its first byte
// flags an mtime, then four little-endian bytes hold signed seconds; bytes 01 00 00 00 80 give
// 0x80000000, read as -2147483648. Otherwise libzip's own time is used when valid.
std::optional<qint64> entry_mtime(zip_t* za, zip_uint64_t index, const zip_stat_t& st)
{
    zip_uint16_t length = 0;
    const zip_uint8_t* ut = zip_file_extra_field_get_by_id(za, index, kExtendedTimestamp, 0, &length, ZIP_FL_CENTRAL);
    if (ut && length >= 5 && (ut[0] & 1)) {
        const quint32 t = quint32(ut[1]) | quint32(ut[2]) << 8 | quint32(ut[3]) << 16 | quint32(ut[4]) << 24;
        return qint64(qint32(t));
    }
    if (st.valid & ZIP_STAT_MTIME)
        return qint64(st.mtime);
    return std::nullopt;
}

// Compares whole path components: with root /a/b, both /a/b and /a/b/c pass but /a/bc does not,
// because a slash is appended before the prefix test.
bool is_within(const QString& path, const QString& root)
{
    return path == root || path.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'));
}

}  // namespace

// Every file below root, hidden ones included, as root-relative paths sorted for a stable order;
// folders are not listed, so empty folders are not carried.
QStringList list_files(const QString& root)
{
    QStringList out;
    const QDir base(root);
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        out.append(base.relativeFilePath(it.filePath()));
    }
    std::sort(out.begin(), out.end());
    return out;
}

void pack_folder(const QString& root, const QString& archive_path, const Progress& progress)
{
    const QStringList files = list_files(root);
    // An empty root still yields a readable archive, and the reporter gets 0 of 0 so the step's
    // label is shown once.
    if (files.isEmpty()) {
        write_empty_archive(archive_path);
        if (progress)
            progress(0, 0);
        return;
    }

    int code = 0;
    // ZIP_TRUNCATE drops whatever the target held; libzip writes nothing to disk until zip_close.
    ZipHandle za(zip_open(QFile::encodeName(archive_path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!za)
        fail(QStringLiteral("Cannot create %1: %2").arg(native(archive_path), open_error(code)));

    const QDir base(root);
    for (const QString& rel : files) {
        const QString path = base.filePath(rel);
        const QFileInfo info(path);
        // Start 0 and length 0 take the whole file, read when the archive is closed; if adding
        // fails, the source still belongs to this code and is freed below.
        zip_source_t* source = zip_source_file(za.get(), QFile::encodeName(path).constData(), 0, 0);
        if (!source)
            fail(QStringLiteral("Cannot read %1: %2").arg(native(path), libzip_error(za.get())));
        const QByteArray name = rel.toUtf8();
        const zip_int64_t index = zip_file_add(za.get(), name.constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            fail(QStringLiteral("Cannot add %1: %2").arg(native(path), libzip_error(za.get())));
        }
        // The time is stored twice: as the DOS time through zip_file_set_mtime and as whole UTC
        // seconds in the extended-timestamp field, flag byte 1 then four little-endian bytes,
        // which entry_mtime reads first.
        const qint64 mtime = info.lastModified().toSecsSinceEpoch();
        const quint32 t = quint32(mtime);
        const zip_uint8_t ut[5] = {1, zip_uint8_t(t), zip_uint8_t(t >> 8), zip_uint8_t(t >> 16), zip_uint8_t(t >> 24)};
        // Each entry is deflated at level 6 and marked as made on Unix, with the regular-file type
        // and permission bits in the high 16 bits; mode 0644 is stored as (0100000|0644)<<16.
        if (zip_set_file_compression(za.get(), zip_uint64_t(index), ZIP_CM_DEFLATE, 6) < 0
            || zip_file_set_mtime(za.get(), zip_uint64_t(index), time_t(mtime), 0) < 0
            || zip_file_extra_field_set(za.get(), zip_uint64_t(index), kExtendedTimestamp, ZIP_EXTRA_FIELD_NEW, ut,
                                        sizeof ut, ZIP_FL_LOCAL | ZIP_FL_CENTRAL) < 0
            || zip_file_set_external_attributes(za.get(), zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                                (kUnixRegular | unix_mode(info.permissions())) << 16) < 0)
            fail(QStringLiteral("Cannot add %1: %2").arg(native(path), libzip_error(za.get())));
    }

    // libzip compresses everything while closing; its fraction maps onto files.
    struct State {
        const Progress* progress;
        qint64 total;
    } state{&progress, qint64(files.size())};
    // The C callback reaches the reporter through `state`, which lives on this stack frame until
    // after zip_close; it fires every 0.1%, and a fraction of 0.5 over 40 files reports 20 of 40.
    if (progress) {
        zip_register_progress_callback_with_state(
            za.get(), 0.001,
            [](zip_t*, double fraction, void* ud) {
                auto* s = static_cast<State*>(ud);
                (*s->progress)(std::min(s->total, qint64(fraction * double(s->total))), s->total);
            },
            nullptr, &state);
    }
    // If closing fails, za still owns the handle and its deleter discards the unfinished archive.
    if (zip_close(za.get()) < 0)
        fail(QStringLiteral("Cannot write %1: %2").arg(native(archive_path), libzip_error(za.get())));
    za.release();  // closed, and so freed, by zip_close
    // A final full report, since the callback may stop short of a fraction of 1.
    if (progress)
        progress(qint64(files.size()), qint64(files.size()));
}

// Makes an entry name relative: backslashes count as separators, a leading ASCII drive letter is
// dropped, and empty, "." and ".." parts are removed, so "C:\x\..\y/./z" becomes "x/y/z". A name
// left empty is skipped by extract_safely.
QString safe_entry_path(const QString& entry_name)
{
    QString name = entry_name;
    name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    QStringList kept;
    const QStringList parts = name.split(QLatin1Char('/'));
    for (qsizetype i = 0; i < parts.size(); ++i) {
        QString part = parts.at(i);
        if (i == 0 && part.size() >= 2 && part.at(1) == QLatin1Char(':') && part.at(0).isLetter() && part.at(0).unicode() < 128)
            part = part.mid(2);
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            continue;
        kept.append(part);
    }
    return kept.join(QLatin1Char('/'));
}

void extract_safely(const QString& archive_path, const QString& dest_dir, const Progress& progress,
                    const ExtractLimits& limits)
{
    int code = 0;
    // ZIP_CHECKCONS asks libzip to check the archive's consistency while opening, so a damaged
    // archive fails here.
    ZipHandle za(zip_open(QFile::encodeName(archive_path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
    if (!za)
        fail(QStringLiteral("Cannot open %1 as a ZIP archive: %2").arg(native(archive_path), open_error(code)));

    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    if (count < 0)
        fail(QStringLiteral("Cannot read %1: %2").arg(native(archive_path), libzip_error(za.get())));
    if (count > limits.max_entries)
        fail(QStringLiteral("Refusing %1: it holds %2 entries, more than %3")
                 .arg(native(archive_path)).arg(count).arg(limits.max_entries));

    // Everything is checked before the first byte is written.
    std::vector<PlannedEntry> plan;
    plan.reserve(size_t(count));
    quint64 total_size = 0;
    for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
        zip_stat_t st;
        if (zip_stat_index(za.get(), i, 0, &st) < 0 || !(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)
            || !(st.valid & ZIP_STAT_COMP_SIZE))
            fail(QStringLiteral("Cannot read entry %1 of %2: %3").arg(i).arg(native(archive_path), libzip_error(za.get())));
        const QString name = QString::fromUtf8(st.name);
        // Declared size against compressed size, with a compressed size of 0 taken as 1; if
        // max_ratio were 100, an entry of 1024 bytes packed to 5 would be refused.
        if (st.size > limits.max_ratio * std::max<zip_uint64_t>(st.comp_size, 1))
            fail(QStringLiteral("Refusing %1: entry \"%2\" expands more than %3 times")
                     .arg(native(archive_path), name).arg(limits.max_ratio));
        // The sum uses declared sizes, including those of skipped entries, and the unpack loop
        // stops any entry that yields more than it declared, so the bytes written stay within the
        // limit too.
        total_size += st.size;
        if (total_size > limits.max_total_size)
            fail(QStringLiteral("Refusing %1: its entries hold more than %2 bytes")
                     .arg(native(archive_path)).arg(limits.max_total_size));

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        std::optional<zip_uint32_t> mode;
        // Only entries made on Unix carry type and mode bits; symbolic links are skipped whole,
        // and a mode of 0 counts as absent.
        if (zip_file_get_external_attributes(za.get(), i, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
            const zip_uint32_t unix_bits = attributes >> 16;
            if ((unix_bits & kUnixTypeMask) == kUnixSymlink)
                continue;
            if (unix_bits & 0777)
                mode = unix_bits & 0777;
        }
        const QString path = safe_entry_path(name);
        if (path.isEmpty())
            continue;
        // A trailing separator in the raw name marks a folder; folders get no time, and a mode is
        // applied only to files.
        const bool is_dir = name.endsWith(QLatin1Char('/')) || name.endsWith(QLatin1Char('\\'));
        plan.push_back({i, path, is_dir, st.size, is_dir ? std::nullopt : entry_mtime(za.get(), i, st), mode});
    }

    // Created first and canonicalized after, so `root` is the real path even when dest_dir passes
    // through a link; every folder made later is checked against it.
    if (!QDir().mkpath(dest_dir))
        fail(QStringLiteral("Cannot create folder %1").arg(native(dest_dir)));
    const QString root = QFileInfo(dest_dir).canonicalFilePath();
    const QDir dest(root);
    QSet<QString> checked_dirs;
    // Folders made here lie beneath the destination even if something in it
    // was a link to elsewhere before we began.
    auto make_dir = [&](const QString& dir) {
        // Each folder is created and checked once; later files in the same folder skip both.
        if (checked_dirs.contains(dir))
            return;
        if (!QDir().mkpath(dir))
            fail(QStringLiteral("Cannot create folder %1").arg(native(dir)));
        // The canonical path of the created folder resolves any link along the way, so a folder
        // that would land outside the destination stops the extraction.
        if (!is_within(QFileInfo(dir).canonicalFilePath(), root))
            fail(QStringLiteral("Refusing to write outside %1: %2").arg(native(root), native(dir)));
        checked_dirs.insert(dir);
    };

    std::vector<char> buffer(static_cast<size_t>(kChunk));
    const qint64 total = qint64(plan.size());
    qint64 done = 0;
    for (const PlannedEntry& entry : plan) {
        const QString target = dest.filePath(entry.path);
        if (entry.is_dir) {
            make_dir(target);
        } else {
            make_dir(QFileInfo(target).absolutePath());
            // A link at the target is removed first, so opening the path writes a new file there
            // rather than through the link.
            if (QFileInfo(target).isSymLink())
                QFile::remove(target);
            std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za.get(), entry.index, 0));
            if (!in)
                fail(QStringLiteral("Cannot unpack \"%1\": %2").arg(entry.path, libzip_error(za.get())));
            QFile out(target);
            if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
                fail(QStringLiteral("Cannot write %1: %2").arg(native(target), out.errorString()));
            zip_uint64_t written = 0;
            for (;;) {
                const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
                if (n < 0)
                    fail(QStringLiteral("Cannot unpack \"%1\": %2")
                             .arg(entry.path, QString::fromLocal8Bit(zip_file_strerror(in.get()))));
                if (n == 0)
                    break;
                written += zip_uint64_t(n);
                // Stops at the first chunk past the declared size, so an entry whose size is
                // understated cannot write beyond the total checked above.
                if (written > entry.size)
                    fail(QStringLiteral("Cannot unpack \"%1\": it is longer than the archive says").arg(entry.path));
                if (out.write(buffer.data(), n) != n)
                    fail(QStringLiteral("Cannot write %1: %2").arg(native(target), out.errorString()));
            }
            if (!out.flush())
                fail(QStringLiteral("Cannot write %1: %2").arg(native(target), out.errorString()));
            // Owner read and write are always added, so a stored mode of 0444 becomes 0644 and a
            // later import can overwrite the file.
            if (entry.mode)
                out.setPermissions(qt_permissions(*entry.mode | 0600));
            // Set after the flush, so the last write does not stamp the file with the current
            // time.
            if (entry.mtime)
                out.setFileTime(QDateTime::fromSecsSinceEpoch(*entry.mtime), QFileDevice::FileModificationTime);
            out.close();
        }
        ++done;
        if (progress)
            progress(done, total);
    }
}

// With `leave_out`, the filter sees only the names directly under `from`: matching files and
// folders are skipped, and top-level folders that are links are not followed; below them
// list_files takes everything. Without it the whole tree is listed.
void copy_tree(const QString& from, const QString& to, const Progress& progress, const NameFilter& leave_out)
{
    QStringList files;
    if (!leave_out) {
        files = list_files(from);
    } else {
        const QDir top(from);
        for (const QFileInfo& entry : top.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot))
            if (!leave_out(entry.fileName()))
                files.append(entry.fileName());
        for (const QFileInfo& entry :
             top.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks)) {
            if (leave_out(entry.fileName()))
                continue;
            for (const QString& rel : list_files(entry.filePath()))
                files.append(entry.fileName() + QLatin1Char('/') + rel);
        }
    }
    const QDir src(from);
    const QDir dst(to);
    // The destination is created even for an empty source, so it always exists afterwards.
    if (!QDir().mkpath(to))
        fail(QStringLiteral("Cannot create folder %1").arg(native(to)));
    // Remembers folders already created, so a folder with many files costs one mkpath.
    QSet<QString> made;
    qint64 done = 0;
    for (const QString& rel : files) {
        const QString target = dst.filePath(rel);
        const QString parent = QFileInfo(target).absolutePath();
        if (!made.contains(parent)) {
            if (!QDir().mkpath(parent))
                fail(QStringLiteral("Cannot create folder %1").arg(native(parent)));
            made.insert(parent);
        }
        // Files of the same name are replaced; files in the destination that the source lacks are
        // kept.
        copy_file(src.filePath(rel), target);
        if (progress)
            progress(++done, qint64(files.size()));
    }
}

namespace {
RenameFunction& rename_function()
{
    // Empty until a test sets one; while empty, folders are renamed through QDir.
    static RenameFunction function;
    return function;
}

bool rename_folder(const QString& from, const QString& to)
{
    const RenameFunction& function = rename_function();
    return function ? function(from, to) : QDir().rename(from, to);
}
}  // namespace

void set_rename_function_for_tests(RenameFunction rename) { rename_function() = std::move(rename); }

// Builds the new content at holding/new, moves the old target to holding/old and renames the new
// one into place; the holding folder and the old copy are deleted when the function returns,
// except in the case kept below.
void replace_folder(const QString& source, const QString& target, Take take)
{
    const QFileInfo target_info(target);
    const QString parent = target_info.absolutePath();
    if (!QDir().mkpath(parent))
        fail(QStringLiteral("Cannot create folder %1").arg(native(parent)));
    // Hidden and without a .data of its own, so never mistaken for a profile;
    // removed with whatever it still holds when this function returns.
    QTemporaryDir holding(QDir(parent).filePath(QStringLiteral(".replace-XXXXXX")));
    if (!holding.isValid())
        fail(QStringLiteral("Cannot create a folder in %1: %2").arg(native(parent), holding.errorString()));
    const QString fresh = holding.filePath(QStringLiteral("new"));
    const QString old = holding.filePath(QStringLiteral("old"));

    // With Move, a failed rename, for instance across file systems, falls back to a copy and
    // leaves the source where it was.
    if (take == Take::Copy || !rename_folder(source, fresh))
        copy_tree(source, fresh);

    // A dangling link counts as an old target too, since exists() follows links and would report
    // false.
    const bool had_old = target_info.exists() || target_info.isSymLink();
    if (had_old && !rename_folder(target, old))
        fail(QStringLiteral("Cannot replace %1: it cannot be moved aside").arg(native(target)));
    // If the new copy cannot be moved in, the old folder is renamed back, so the target ends as
    // before and the new copy goes with the holding folder.
    if (!rename_folder(fresh, target)) {
        const QString message = QStringLiteral("Cannot replace %1: the new copy cannot be moved into place").arg(native(target));
        if (had_old && !rename_folder(old, target)) {
            // The holding folder now keeps the only copy of the old folder:
            // it must outlive this function. The new copy is not needed.
            holding.setAutoRemove(false);
            QDir(fresh).removeRecursively();
            fail(message + QStringLiteral(", nor the old one moved back. Старая копия профиля сохранена в %1").arg(native(old)));
        }
        fail(message);
    }
}

}  // namespace zip_io
