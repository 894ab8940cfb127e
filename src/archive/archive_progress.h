#pragma once

#include "archive/zip_io.h"

#include <QElapsedTimer>
#include <QString>
#include <memory>

class QDialog;
class QLabel;
class QProgressBar;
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
    // Hides the dialog while the user is asked something; the second before
    // it appears starts again afterwards.
    void pause();

private:
    void show(const QString& label, qint64 done, qint64 total);

    QWidget* parent_;
    QString title_;
    std::unique_ptr<QDialog> dialog_;
    QLabel* label_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QElapsedTimer started_;
    QElapsedTimer since_update_;
};
