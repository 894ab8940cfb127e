#pragma once

#include "mass/run_result_map.h"

#include <QDialog>
#include <QString>

class QHBoxLayout;
class QListWidget;
class QMenu;
class QPushButton;
class QTabWidget;
class QTextEdit;

// The outcome of one mass run: every answer against the most common one as
// a unified diff, the failed nodes, and each node's raw output in colour;
// exports the whole run as a text dump or as JSON.
class MultiDiffDialog : public QDialog {
    Q_OBJECT
public:
    explicit MultiDiffDialog(const RunResultMap& results, QWidget* parent = nullptr);

    // The dialog's result when "Повторить для неудачных" closed it.
    enum { Retry = 2 };
    // Offers "Повторить для неудачных" (enabled when some node failed).
    void offer_retry();

    // Terminal colour sequences to HTML spans; the text itself is escaped.
    static QString ansi_to_html(const QString& text);

    void on_diff_node_selected();
    void on_detail_pc_selected();
    void export_full_dump();
    void export_json();

    RunResultMap results;
    RunResultMap error_results;
    RunResultMap valid_results;
    QString baseline_text;

    QTabWidget* tabs;
    QListWidget* diff_list;
    QTextEdit* diff_view;
    QTextEdit* error_text;
    QTextEdit* detail_terminal;
    QListWidget* detail_list;
    QPushButton* btn_export;
    QPushButton* btn_retry = nullptr;
    QMenu* export_menu;

private:
    QHBoxLayout* button_row_ = nullptr;
};
