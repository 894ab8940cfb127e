#include "archive/archive_progress.h"

#include <QCoreApplication>
#include <QProgressDialog>
#include <limits>

namespace {
constexpr int kShowAfterMs = 1000;
constexpr qint64 kUpdateEveryMs = 50;
}  // namespace

ArchiveProgress::ArchiveProgress(QWidget* parent, const QString& title)
    : dialog_(std::make_unique<QProgressDialog>(parent))
{
    dialog_->setWindowTitle(title);
    dialog_->setWindowModality(Qt::WindowModal);
    // The work cannot stop half-way without leaving a mess, so no Cancel.
    dialog_->setCancelButton(nullptr);
    dialog_->setAutoClose(false);
    dialog_->setAutoReset(false);
    // Shown by us, not by the dialog's own estimate, which restarts per step.
    dialog_->setMinimumDuration(std::numeric_limits<int>::max());
    dialog_->setMinimumWidth(360);
    started_.start();
    since_update_.start();
}

ArchiveProgress::~ArchiveProgress() = default;

zip_io::Progress ArchiveProgress::step(const QString& label)
{
    show(label, 0, 0);
    return [this, label](qint64 done, qint64 total) {
        if (done < total && since_update_.elapsed() < kUpdateEveryMs)
            return;
        show(label, done, total);
    };
}

void ArchiveProgress::show(const QString& label, qint64 done, qint64 total)
{
    since_update_.restart();
    if (!dialog_->isVisible()) {
        if (started_.elapsed() < kShowAfterMs)
            return;
        dialog_->show();
    }
    const int max = int(std::min<qint64>(std::max<qint64>(total, 1), std::numeric_limits<int>::max()));
    dialog_->setLabelText(total > 0 ? QStringLiteral("%1: %2 из %3").arg(label).arg(done).arg(total) : label);
    dialog_->setRange(0, max);
    dialog_->setValue(int(std::min<qint64>(done, max)));
    // The window stays painted while the work blocks it; the dialog is
    // window-modal, so no input reaches the main window meanwhile.
    QCoreApplication::processEvents();
}
