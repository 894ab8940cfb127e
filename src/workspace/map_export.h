#pragma once

#include <QRectF>
#include <QString>

class QGraphicsScene;
class QWidget;

// The path with its last extension replaced by the one the chosen save
// filter names ("(*.png)", "(*.jpg)", "(*.svg)", "(*.pdf)", tested in order);
// unchanged when the filter names none of them.
QString export_path_for_filter(const QString& path, const QString& selected_filter);

// The bounding rectangle of every item (hidden ones included) plus 20 units a side.
QRectF export_source_rect(const QGraphicsScene& scene);

// Renders the scene into the file by its extension: PNG (transparent) and
// JPEG (white) at scale 1, SVG at scale 1, PDF at 300 dpi fitted to the page.
// Throws std::runtime_error with the reason when the file cannot be written.
void export_scene(QGraphicsScene& scene, const QString& path);

// "Экспорт карты": asks for the file and its type, exports, and tells how it went.
void export_map_picture(QWidget* parent, QGraphicsScene& scene);
