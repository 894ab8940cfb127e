#pragma once

#include <QRectF>
#include <QString>
#include <functional>

class QGraphicsScene;
class QPainter;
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
// `overlay`, when given, draws what stands over the map on screen (a legend)
// into the area the map was drawn in.
using ExportOverlay = std::function<void(QPainter& painter, const QRectF& area)>;
void export_scene(QGraphicsScene& scene, const QString& path, const ExportOverlay& overlay = {});

// "Экспорт карты": asks for the file and its type, exports, and tells how it went.
void export_map_picture(QWidget* parent, QGraphicsScene& scene, const ExportOverlay& overlay = {});
