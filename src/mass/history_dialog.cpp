/*
 * Lists the stored runs of a HistoryDB in a read-only table, with one row per run and a button
 * that opens that run's log in MultiDiffDialog. load_data refills the table from get_all_records,
 * and view_result fetches a single log as UTF-8 bytes and parses it.
 */
#include "mass/history_dialog.h"

#include "app/error_dialog.h"
#include "app/guarded.h"
#include "app/prompts.h"
#include "mass/history_db.h"
#include "mass/multi_diff_dialog.h"
#include "mass/run_result_map.h"

#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <memory>

HistoryDialog::HistoryDialog(HistoryDB* db, QWidget* parent) : QDialog(parent), db_(db)
{
    setWindowTitle(QStringLiteral("История Mass SSH"));
    setFixedSize(900, 500);

    auto* layout = new QVBoxLayout(this);
    table = new QTableWidget(0, 4, this);
    table->setHorizontalHeaderLabels({QStringLiteral("Дата"), QStringLiteral("Тип"),
                                      QStringLiteral("Команда / Скрипт"), QStringLiteral("Действие")});
    table->setColumnWidth(0, 130);
    table->setColumnWidth(1, 130);
    table->setColumnWidth(2, 470);
    table->horizontalHeader()->setStretchLastSection(true);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    layout->addWidget(table);

    load_data();
}

void HistoryDialog::load_data()
{
    // The table is cleared first so that a repeated call replaces the rows instead of adding to
    // them, and the old cell buttons go with their rows.
    table->setRowCount(0);
    // get_all_records first waits for pending background writes and throws on a read error, which
    // leaves this call uncaught.
    const QList<HistoryRecord> records = db_->get_all_records();
    table->setRowCount(int(records.size()));
    for (int row = 0; row < records.size(); ++row) {
        const HistoryRecord& record = records.at(row);
        table->setItem(row, 0, new QTableWidgetItem(record.run_date));
        table->setItem(row, 1, new QTableWidgetItem(record.run_type));
        table->setItem(row, 2, new QTableWidgetItem(record.command_or_script));
        auto* button = new QPushButton(QStringLiteral("Посмотреть результат"), table);
        // The lambda captures only the id, so the log is read when the button is clicked, not held
        // for every row.
        const qint64 id = record.id;
        connect(button, &QPushButton::clicked, this, guarded([this, id](bool) { view_result(id); }));
        table->setCellWidget(row, 3, button);
    }
}

void HistoryDialog::view_result(qint64 record_id)
{
    const QByteArray log = db_->get_log_utf8(record_id);
    // An empty result covers a missing row, a NULL log and a failed read alike.
    if (log.isEmpty()) {
        prompts::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Лог пуст или не найден в базе данных."));
        return;
    }
    std::unique_ptr<MultiDiffDialog> dialog;
    try {
        // Only parsing and construction are inside the try, so errors raised while the dialog runs
        // are not reported as parse errors.
        dialog = std::make_unique<MultiDiffDialog>(RunResultMap::from_log_json(log), this);
    } catch (const std::exception& e) {
        show_error(QStringLiteral("Ошибка парсинга"),
                   QStringLiteral("Не удалось разобрать лог:\n") + QString::fromUtf8(e.what()), this);
        return;
    }
    dialog->exec();
}
