#include "archive/archive_progress.h"

#include <QCoreApplication>
#include <QDialog>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>
#include <limits>

namespace {
constexpr int kShowAfterMs = 1000;
constexpr qint64 kUpdateEveryMs = 50;
}  // namespace

ArchiveProgress::ArchiveProgress(QWidget* parent, const QString& title) : parent_(parent), title_(title)
{
    started_.start();
    since_update_.start();
}

ArchiveProgress::~ArchiveProgress() = default;

void ArchiveProgress::pause()
{
    if (dialog_)
        dialog_->hide();
    started_.restart();
}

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
    if (!dialog_ || !dialog_->isVisible()) {
        if (started_.elapsed() < kShowAfterMs)
            return;
        if (!dialog_) {
            // A plain dialog: QProgressDialog shows itself on a timer of its
            // own, which would pop up over the password prompts.
            dialog_ = std::make_unique<QDialog>(parent_);
            dialog_->setWindowTitle(title_);
            dialog_->setWindowModality(Qt::WindowModal);
            dialog_->setMinimumWidth(360);
            auto* layout = new QVBoxLayout(dialog_.get());
            label_ = new QLabel(dialog_.get());
            bar_ = new QProgressBar(dialog_.get());
            layout->addWidget(label_);
            layout->addWidget(bar_);
        }
        dialog_->show();
    }
    const int max = int(std::min<qint64>(std::max<qint64>(total, 1), std::numeric_limits<int>::max()));
    label_->setText(total > 0 ? QStringLiteral("%1: %2 из %3").arg(label).arg(done).arg(total) : label);
    bar_->setRange(0, max);
    bar_->setValue(int(std::min<qint64>(done, max)));
    // The window stays painted while the work blocks it; the dialog is
    // window-modal, so no input reaches the main window meanwhile.
    QCoreApplication::processEvents();
}
