/*
 * Shows the service's stored profile versions as a table of date, profile, size and a mark, in the
 * order they are given. The row matching the version this computer last knew is marked and set in
 * bold. Restore is enabled only while a row is current. Double-clicking a row accepts the dialog
 * just as Restore does, and selected_version() then reads the version id kept in that row.
 */
#include "sync/sync_versions_dialog.h"

#include "sync/sync_dialog.h"

#include <QDateTime>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

SyncVersionsDialog::SyncVersionsDialog(const QList<SyncVersion>& versions, const QString& known_version, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Версии профиля на сервере"));
    resize(520, 360);
    auto* layout = new QVBoxLayout(this);
    list = new QTreeWidget(this);
    list->setRootIsDecorated(false);
    list->setHeaderLabels({QStringLiteral("Дата"), QStringLiteral("Профиль"), QStringLiteral("Размер"), QString()});
    list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    for (const SyncVersion& v : versions) {
        auto* item = new QTreeWidgetItem(list);
        item->setText(0, display_time(v.updated_at));
        // Versions pushed by a client that names no profile show none.
        item->setText(kProfileColumn, v.profile.isEmpty() ? QStringLiteral("—") : v.profile);
        item->setText(kSizeColumn, SyncDialog::format_size(double(v.size)));
        // An empty known version marks no row, so a computer with no remembered version highlights
        // nothing.
        if (!known_version.isEmpty() && v.version == known_version) {
            item->setText(kMarkColumn, QStringLiteral("● последняя на этом компьютере"));
            QFont bold = item->font(0);
            bold.setBold(true);
            for (int column = 0; column <= kMarkColumn; ++column)
                item->setFont(column, bold);
        }
        // The version id lives in column 0's UserRole, where selected_version() reads it.
        item->setData(0, Qt::UserRole, v.version);
        item->setToolTip(0, QStringLiteral("Версия %1\nSHA-256 %2").arg(v.version, v.sha256));
    }
    layout->addWidget(list);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    btn_restore = buttons->addButton(QStringLiteral("Восстановить"), QDialogButtonBox::AcceptRole);
    btn_restore->setEnabled(false);
    connect(list, &QTreeWidget::currentItemChanged, this,
            [this](QTreeWidgetItem* current) { btn_restore->setEnabled(current != nullptr); });
    connect(list, &QTreeWidget::itemDoubleClicked, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
    // Preselecting the first row enables Restore at once. An empty list leaves it disabled.
    if (list->topLevelItemCount() > 0)
        list->setCurrentItem(list->topLevelItem(0));
}

QString SyncVersionsDialog::selected_version() const
{
    const QTreeWidgetItem* item = list->currentItem();
    // Returns an empty string when no row is current.
    return item ? item->data(0, Qt::UserRole).toString() : QString();
}

QString SyncVersionsDialog::display_time(const QString& updated_at)
{
    // Text that does not parse as ISO 8601 is shown exactly as the service sent it.
    const QDateTime when = QDateTime::fromString(updated_at, Qt::ISODate);
    if (!when.isValid())
        return updated_at;
    return when.toLocalTime().toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}
