#pragma once

#include <QDialog>
#include <QHash>
#include <QString>
#include <QStringList>
#include <utility>

class QProgressBar;
class QPushButton;
class QTableWidget;
class QTextEdit;
class QTimer;

// Progress of one mass run: a status cell per node (three node/status pairs a
// row), a progress bar of finished nodes and a live console of every output
// line. Its one button belongs to the coordinator. Closing it only hides it.
class MassProgressDialog : public QDialog {
    Q_OBJECT
public:
    // The SSH library the workers use, named in the title.
    static constexpr const char* kSshLibrary = "libssh";
    // The console keeps this many lines and one more.
    static constexpr int kConsoleBlocks = 150;
    // A longer line shows this many characters and an ellipsis: the console
    // is a glimpse, the whole line is in the results.
    static constexpr int kConsoleLineChars = 10000;

    MassProgressDialog(const QStringList& names, QWidget* parent = nullptr);

    void update_status(const QString& pc, const QString& status);
    void update_progress(int value);
    // The line reaches the console within kConsoleDelayMs (lines come in
    // bursts; the console takes them in one edit).
    void append_live_output(const QString& pc, const QString& text);
    // The same for each line of `joined_lines` (lines joined with line
    // feeds; an empty text is one empty line), in order.
    void append_live_lines(const QString& pc, const QString& joined_lines);
    // Puts the waiting lines into the console now.
    void _flush_console();

    static constexpr int kConsoleDelayMs = 50;

    QTableWidget* table;
    QProgressBar* progress_bar;
    QTextEdit* live_console;
    QPushButton* btn_close;
    QHash<QString, std::pair<int, int>> pc_cells;  // node → (row, column) of its status cell

private:
    void _populate_table(const QStringList& names);

    QList<std::pair<QString, QString>> pending_lines_;  // (node, line) not shown yet
    QTimer* console_timer_;
};
