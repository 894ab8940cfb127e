#pragma once

#include <QDialog>

class HistoryDB;
class QTableWidget;

// Lists the stored mass runs, newest first, and reopens any of them in the
// comparison dialog.
class HistoryDialog : public QDialog {
    Q_OBJECT
public:
    HistoryDialog(HistoryDB* db, QWidget* parent = nullptr);

    void load_data();
    void view_result(qint64 record_id);

    QTableWidget* table;

private:
    HistoryDB* db_;
};
