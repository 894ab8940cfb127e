/*
 * Writes the default SVG icon set to disk and serves icons from one process-wide cache keyed by
 * file path. ensure_default_icons creates the data and global scripts folders, empties the cache,
 * then writes each model/status file missing from the data folder. shared_icon_renderer and
 * shared_icon both go through cached(), which asks the disk about a path at most once per
 * kRecheckMs. It builds a new renderer, icon and version key only when the file's size or
 * modification time has changed, so callers holding the same path share one set of objects.
 */
#include "map/default_icons.h"

#include "common/file_util.h"
#include "map/storage_paths.h"

#include <QDir>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSvgRenderer>
#include <stdexcept>

const QStringList& icon_model_words()
{
    static const QStringList words{QStringLiteral("pc"),     QStringLiteral("server"), QStringLiteral("router"),
                                   QStringLiteral("switch"), QStringLiteral("hub"),    QStringLiteral("generic")};
    return words;
}

const QStringList& icon_status_names()
{
    static const QStringList names{QStringLiteral("red"), QStringLiteral("green"), QStringLiteral("yellow"),
                                   QStringLiteral("black")};
    return names;
}

namespace {
QString status_colour(const QString& status)
{
    if (status == QLatin1String("red"))
        return QStringLiteral("#e74c3c");
    if (status == QLatin1String("green"))
        return QStringLiteral("#2ecc71");
    if (status == QLatin1String("yellow"))
        return QStringLiteral("#f1c40f");
    // Any other status, including "black" and an empty string, gets this last colour.
    return QStringLiteral("#2c3e50");
}
}  // namespace

QString default_icon_markup(const QString& model_word, const QString& status)
{
    const QString colour = status_colour(status);
    QString body;
    // "generic" is drawn as a circle with no text. Every other word is a rounded rectangle
    // labelled with the word in upper case, e.g. "router" gives the text "ROUTER", centred on x
    // 20.
    if (model_word == QLatin1String("generic")) {
        body = QStringLiteral(R"(<circle cx="20" cy="20" r="18" fill="%1" stroke="#fff" stroke-width="2"/>)").arg(colour);
    } else {
        body = QStringLiteral(R"(<rect x="2" y="10" width="36" height="20" rx="3" fill="%1" stroke="#fff" stroke-width="2"/>)")
                   .arg(colour) +
               QStringLiteral(R"(<text x="20" y="24" font-family="Arial" font-size="10" font-weight="bold" fill="#fff" text-anchor="middle">%1</text>)")
                   .arg(model_word.toUpper());
    }
    return QStringLiteral(R"(<svg width="40" height="40" xmlns="http://www.w3.org/2000/svg">)") + body +
           QStringLiteral("</svg>");
}

QString icon_path(const QString& model, const QString& status)
{
    // The model is lower-cased but the status is not, so "PC" with "red" names pc_red.svg, the
    // same file ensure_default_icons writes from its already lower-case words.
    return QDir(storage_paths().data_dir).filePath(model.toLower() + QLatin1Char('_') + status + QStringLiteral(".svg"));
}

void ensure_default_icons()
{
    const StoragePaths& p = storage_paths();
    for (const QString& dir : {p.data_dir, p.global_scripts_dir}) {
        // mkpath also succeeds when the folder already exists, so only a real failure throws,
        // before any icon is written.
        if (!QDir().mkpath(dir))
            throw std::runtime_error(("Cannot create folder " + dir).toStdString());
    }
    // Without this, the next request for an icon could be served from an answer up to kRecheckMs
    // old instead of from the disk.
    clear_icon_cache();
    const QDir data(p.data_dir);
    for (const QString& model : icon_model_words()) {
        for (const QString& status : icon_status_names()) {
            const QString path = data.filePath(model + QLatin1Char('_') + status + QStringLiteral(".svg"));
            if (QFile::exists(path))
                continue;
            // Whole or not at all: a cut-off icon would pass as present at
            // every later start.
            write_file_atomic(path, default_icon_markup(model, status).toUtf8());
        }
    }
}

namespace {
struct CachedIcon {
    QDateTime modified;
    // -1 never equals a real file size, so a freshly inserted entry always loads its file on the
    // first lookup.
    qint64 size = -1;
    qint64 checked_at = -1;
    std::shared_ptr<QSvgRenderer> renderer;
    QIcon icon;
    QString key;  // names this version of the file
};

// A map of thousands of nodes asks for the same two dozen files over and
// over; the disk is asked again only when an answer is older than this.
constexpr qint64 kRecheckMs = 1000;

qint64 now_ms()
{
    // Started once, on first use, so times are milliseconds since then on a monotonic clock.
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

QHash<QString, CachedIcon>& icon_cache()
{
    static QHash<QString, CachedIcon> cache;
    return cache;
}

CachedIcon* cached(const QString& path)
{
    QHash<QString, CachedIcon>& cache = icon_cache();
    const qint64 now = now_ms();
    auto it = cache.find(path);
    // A fresh answer is returned without touching the disk: checked at 5000, a request at 5999 is
    // served from here, one at 6000 checks the file again.
    if (it != cache.end() && now - it->checked_at < kRecheckMs)
        return &*it;
    const QFileInfo info(path);
    if (!info.exists()) {
        // A vanished file loses its entry, so if it reappears later it is loaded as new rather
        // than matched against old size and time.
        cache.remove(path);
        return nullptr;
    }
    CachedIcon& entry = cache[path];
    entry.checked_at = now;
    // The file is re-read only when its size or modification time differs; otherwise the existing
    // renderer, icon and key stay, with only checked_at moved on.
    if (entry.size != info.size() || entry.modified != info.lastModified()) {
        entry.modified = info.lastModified();
        entry.size = info.size();
        // One counter shared by every path and kept across clear_icon_cache, so each reload gets a
        // key never handed out before, e.g. "<path>#7".
        static quint64 versions = 0;
        // Replacing the shared_ptr leaves anyone still holding the previous renderer drawing the
        // old version of the file.
        entry.renderer = std::make_shared<QSvgRenderer>(path);
        entry.key = QStringLiteral("%1#%2").arg(path).arg(++versions);
        entry.icon = QIcon(path);
    }
    // The pointer points into the hash and stays valid only until the cache changes again; both
    // callers copy what they need at once.
    return &entry;
}
}  // namespace

std::shared_ptr<QSvgRenderer> shared_icon_renderer(const QString& path, QString* key)
{
    CachedIcon* entry = cached(path);
    if (!entry)
        return nullptr;
    if (key)
        *key = entry->key;
    return entry->renderer;
}

QIcon shared_icon(const QString& path)
{
    CachedIcon* entry = cached(path);
    return entry ? entry->icon : QIcon();
}

void clear_icon_cache()
{
    icon_cache().clear();
}
