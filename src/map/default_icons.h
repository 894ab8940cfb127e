#pragma once

#include <QString>
#include <QIcon>
#include <QStringList>
#include <memory>

class QSvgRenderer;

// Model words and status names in the order the icon set is generated.
const QStringList& icon_model_words();
const QStringList& icon_status_names();

// The markup of one default icon (one line, no declaration, no final break).
QString default_icon_markup(const QString& model_word, const QString& status);

// Path of the icon for a node model ("PC", "Server", ...) and status.
QString icon_path(const QString& model, const QString& status);

// Creates DATA_DIR and GLOBAL_SCRIPTS_DIR and writes every missing default
// icon; existing files are left as they are. Throws on a write failure.
void ensure_default_icons();

// Icons are read from disk at most once per file version: nodes and list rows
// that show the same file share one renderer / icon. Null or empty when the
// file does not exist.
// `key`, when given, receives a name that differs for every version of the
// file read, so drawings made from this renderer can be cached under it.
std::shared_ptr<QSvgRenderer> shared_icon_renderer(const QString& path, QString* key = nullptr);
QIcon shared_icon(const QString& path);

// Forgets every cached icon, so the next request reads the disk.
void clear_icon_cache();
