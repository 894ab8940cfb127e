/*
 * Exports the scene to PNG, JPG, SVG or PDF. export_map_picture asks for a path, fixes its
 * extension from the chosen filter, and export_scene picks the format by suffix and renders the
 * items' bounds plus a margin, with an optional overlay drawn on top. Failures are thrown as
 * std::runtime_error and shown in an error dialog.
 */
#include "workspace/map_export.h"

#include "app/error_dialog.h"
#include "app/prompts.h"

#include <QFileInfo>
#include <QGraphicsScene>
#include <QImage>
#include <QImageWriter>
#include <QPainter>
#include <QPdfWriter>
#include <QSvgGenerator>
#include <stdexcept>

QString export_path_for_filter(const QString& path, const QString& selected_filter)
{
    static const char* const kExtensions[] = {".png", ".jpg", ".svg", ".pdf"};
    // Example: path "map.txt" with filter "PNG Изображение (*.png)" gives "map.png"; only the file
    // name is searched for a dot, so ".hidden" stays whole and becomes ".hidden.png". No matching
    // filter leaves the path as typed.
    for (const char* ext : kExtensions) {
        const QString e = QString::fromLatin1(ext);
        if (!selected_filter.contains(QStringLiteral("(*") + e + QLatin1Char(')')))
            continue;
        const QFileInfo info(path);
        QString base = path;
        const QString name = info.fileName();
        const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
        if (dot > 0)
            base.chop(name.size() - dot);
        return base + e;
    }
    return path;
}

QRectF export_source_rect(const QGraphicsScene& scene)
{
    // Example: items covering (0,0)–(100,50) give (-20,-20) with size 140×90.
    return scene.itemsBoundingRect().adjusted(-20, -20, 20, 20);
}

namespace {
// `target` null: the whole device.
void render(QGraphicsScene& scene, QPaintDevice& device, const ExportOverlay& overlay, const QRectF& source,
            const QRectF& target = QRectF())
{
    QPainter painter(&device);
    if (!painter.isActive())
        throw std::runtime_error("cannot paint on the target");
    painter.setRenderHint(QPainter::Antialiasing);
    scene.render(&painter, target, source);
    // The overlay gets the target rectangle, or the whole viewport when none was given.
    if (overlay)
        overlay(painter, target.isNull() ? QRectF(painter.viewport()) : target);
    painter.end();
}
}  // namespace

void export_scene(QGraphicsScene& scene, const QString& path, const ExportOverlay& overlay)
{
    const QRectF source = export_source_rect(scene);
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == QLatin1String("png") || ext == QLatin1String("jpg")) {
        QImage image(source.size().toSize(), QImage::Format_ARGB32_Premultiplied);
        // A null image means the size could not be allocated.
        if (image.isNull())
            throw std::runtime_error("the map is too large for an image");
        // JPEG has no alpha, so it gets a white ground; PNG stays transparent.
        image.fill(ext == QLatin1String("jpg") ? Qt::white : Qt::transparent);
        render(scene, image, overlay, source);
        QImageWriter writer(path, ext == QLatin1String("jpg") ? "jpg" : "png");
        if (!writer.write(image))
            throw std::runtime_error(writer.errorString().toStdString());
    } else if (ext == QLatin1String("svg")) {
        QSvgGenerator generator;
        generator.setFileName(path);
        generator.setSize(source.size().toSize());
        generator.setViewBox(source);
        // The view box is in scene units, so the map is drawn at its scene
        // place; drawn at the device origin it would come out shifted.
        render(scene, generator, overlay, source, source);
        // The generator itself reports no error here, so the file's existence is the check made.
        if (!QFileInfo::exists(path))
            throw std::runtime_error("the SVG file could not be written");
    } else if (ext == QLatin1String("pdf")) {
        QPdfWriter writer(path);
        // At 300 dpi; with no target the scene is fitted to the whole page.
        writer.setResolution(300);
        render(scene, writer, overlay, source);
    } else {
        throw std::runtime_error(("unknown export format: " + path).toStdString());
    }
}

void export_map_picture(QWidget* parent, QGraphicsScene& scene, const ExportOverlay& overlay)
{
    if (scene.items().isEmpty()) {
        prompts::warning(parent, QStringLiteral("Ошибка"), QStringLiteral("Карта пуста, нечего экспортировать!"));
        return;
    }
    QString filter;
    const QString typed = prompts::get_save_file_name(
        parent, QStringLiteral("Экспорт картинки карты"), QString(),
        QStringLiteral("PNG Изображение (*.png);;JPEG Изображение (*.jpg);;SVG Вектор (*.svg);;PDF Документ (*.pdf)"),
        &filter);
    // An empty path means the dialog was cancelled.
    if (typed.isEmpty())
        return;
    const QString path = export_path_for_filter(typed, filter);
    try {
        export_scene(scene, path, overlay);
    } catch (const std::exception& e) {
        show_error(QStringLiteral("Ошибка экспорта"),
                   QStringLiteral("Не удалось экспортировать карту:\n") + QString::fromUtf8(e.what()), parent);
        return;
    }
    prompts::information(parent, QStringLiteral("Успех"), QStringLiteral("Карта успешно сохранена в:\n") + path);
}
