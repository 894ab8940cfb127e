#pragma once

#include "archive/zip_io.h"

#include <QElapsedTimer>
#include <QString>
#include <memory>

class QProgressDialog;
class QWidget;

// The window-modal progress of a long export or import: it appears only when
// the work runs past about a second and shows the files done of the total of
// the current step. Updates are spaced out, so callers may report every file.
class ArchiveProgress {
public:
    ArchiveProgress(QWidget* parent, const QString& title);
    ~ArchiveProgress();
    ArchiveProgress(const ArchiveProgress&) = delete;
    ArchiveProgress& operator=(const ArchiveProgress&) = delete;

    // A reporter for one step, labelled e.g. "Упаковка архива".
    zip_io::Progress step(const QString& label);

private:
    void show(const QString& label, qint64 done, qint64 total);

    std::unique_ptr<QProgressDialog> dialog_;
    QElapsedTimer started_;
    QElapsedTimer since_update_;
};
