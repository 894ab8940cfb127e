/*
 * Shows the progress of a mass run: a grid of node names with coloured statuses, a progress bar,
 * and a live console of output lines. update_status finds each status cell by node name through
 * pc_cells. Output lines wait in pending_lines_ until a single-shot timer lets _flush_console
 * write the whole batch in one edit. The console is kept to at most kConsoleBlocks + 1 paragraphs.
 */
#include "mass/mass_progress_dialog.h"

#include <QColor>
#include <QFont>
#include <QHeaderView>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QStringTokenizer>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString kWaiting = QStringLiteral("Ожидание");

QColor status_colour(const QString& status)
{
    // A status missing from this table yields an invalid colour, and update_status then keeps the
    // cell's current colour.
    static const QHash<QString, QColor> colours{
        {QStringLiteral("Подключение..."), QColor(QStringLiteral("#3498db"))},
        {QStringLiteral("Выполнение"), QColor(QStringLiteral("#9b59b6"))},
        {QStringLiteral("Успешно"), QColor(QStringLiteral("#2ecc71"))},
        {QStringLiteral("Неудачно"), QColor(QStringLiteral("#e74c3c"))},
        {QStringLiteral("Отменено"), QColor(QStringLiteral("#7f8c8d"))},
    };
    return colours.value(status);
}

// Remote output and node names go in as text, never markup, and stay on
// their paragraph: characters the document takes as paragraph or frame
// breaks become spaces.
QString one_paragraph(QString text)
{
    for (QChar& c : text) {
        const char16_t u = c.unicode();
        // U+2029 is the Unicode paragraph separator, and U+FDD0 and U+FDD1 are Qt's frame start
        // and end markers.
        if (u == u'\r' || u == u'\n' || u == 0x2029 || u == 0xFDD0 || u == 0xFDD1)
            c = QLatin1Char(' ');
    }
    return text;
}

const QTextCharFormat& name_format()
{
    static const QTextCharFormat format = [] {
        QTextCharFormat f;
        f.setForeground(QColor(QStringLiteral("#66d9ef")));
        return f;
    }();
    return format;
}

}  // namespace

MassProgressDialog::MassProgressDialog(const QStringList& names, QWidget* parent) : QDialog(parent)
{
    setWindowTitle(QStringLiteral("Выполнение скрипта (%1)").arg(QLatin1String(kSshLibrary)));
    resize(800, 550);

    auto* layout = new QVBoxLayout(this);
    auto* splitter = new QSplitter(Qt::Vertical, this);
    layout->addWidget(splitter);

    auto* top = new QWidget(splitter);
    auto* top_layout = new QVBoxLayout(top);
    top_layout->setContentsMargins(0, 0, 0, 0);
    table = new QTableWidget(top);
    table->setColumnCount(6);
    table->setHorizontalHeaderLabels({QStringLiteral("Узел"), QStringLiteral("Статус"), QStringLiteral("Узел"),
                                      QStringLiteral("Статус"), QStringLiteral("Узел"), QStringLiteral("Статус")});
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->verticalHeader()->setVisible(false);
    top_layout->addWidget(table);
    progress_bar = new QProgressBar(top);
    // The maximum is the node count, so update_progress takes a value from 0 to that count.
    progress_bar->setRange(0, static_cast<int>(names.size()));
    progress_bar->setValue(0);
    top_layout->addWidget(progress_bar);
    splitter->addWidget(top);

    auto* bottom = new QWidget(splitter);
    auto* bottom_layout = new QVBoxLayout(bottom);
    bottom_layout->setContentsMargins(0, 0, 0, 0);
    live_console = new QTextEdit(bottom);
    live_console->setReadOnly(true);
    live_console->setUndoRedoEnabled(false);  // nobody edits it; its history would only grow
    live_console->setStyleSheet(QStringLiteral(
        "background-color: #1e1e1e; color: #a6e22e; font-family: monospace; font-size: 12px;"));
    bottom_layout->addWidget(live_console);
    splitter->addWidget(bottom);
    splitter->setSizes({350, 150});

    btn_close = new QPushButton(QStringLiteral("Отмена"), this);
    layout->addWidget(btn_close);

    console_timer_ = new QTimer(this);
    console_timer_->setSingleShot(true);
    console_timer_->setInterval(kConsoleDelayMs);
    connect(console_timer_, &QTimer::timeout, this, &MassProgressDialog::_flush_console);

    _populate_table(names);
}

void MassProgressDialog::_populate_table(const QStringList& names)
{
    // The row count rounds up: for example, 7 names give (7 + 2) / 3 = 3 rows, and the last row
    // holds one node.
    table->setRowCount(static_cast<int>((names.size() + 2) / 3));
    QFont name_font(QStringLiteral("Arial"), 9);
    name_font.setBold(true);
    for (int i = 0; i < names.size(); ++i) {
        const int row = i / 3;
        // Node i goes to row i / 3, name column 2 * (i % 3); for example, node 4 lands in row 1,
        // columns 2 and 3.
        const int column = 2 * (i % 3);
        auto* name_item = new QTableWidgetItem(names[i]);
        name_item->setFont(name_font);
        table->setItem(row, column, name_item);
        auto* status_item = new QTableWidgetItem(kWaiting);
        status_item->setForeground(QColor(QStringLiteral("gray")));
        table->setItem(row, column + 1, status_item);
        // Names that repeat share one key, so the cell of the later node replaces the earlier one,
        // which is then never updated.
        pc_cells.insert(names[i], {row, column + 1});
    }
}

void MassProgressDialog::update_status(const QString& pc, const QString& status)
{
    const auto it = pc_cells.constFind(pc);
    if (it == pc_cells.constEnd())
        return;
    QTableWidgetItem* item = table->item(it->first, it->second);
    item->setText(status);
    const QColor colour = status_colour(status);
    if (colour.isValid())
        item->setForeground(colour);
}

void MassProgressDialog::update_progress(int value) { progress_bar->setValue(value); }

void MassProgressDialog::append_live_output(const QString& pc, const QString& text)
{
    // A long line is cut to kConsoleLineChars plus an ellipsis before it is queued, so one huge
    // line cannot dominate the layout.
    if (text.size() > kConsoleLineChars)
        pending_lines_.append({pc, text.first(kConsoleLineChars) + QStringLiteral(" …")});
    else
        pending_lines_.append({pc, text});
    // Lines the console would drop at once are never laid out.
    if (pending_lines_.size() > kConsoleBlocks + 1)
        pending_lines_.removeFirst();
    // The timer starts only when it is idle, so a burst is flushed kConsoleDelayMs after its first
    // line and is not postponed by each new line.
    if (!console_timer_->isActive())
        console_timer_->start();
}

void MassProgressDialog::append_live_lines(const QString& pc, const QString& joined_lines)
{
    // Lines the console would drop at once are not even cut out: only the
    // last kConsoleBlocks + 1 are looked for, from the end.
    qsizetype start = joined_lines.size() + 1;  // just after the line feed that would end the text
    for (int found = 0; found < kConsoleBlocks + 1 && start > 0; ++found)
        start = (start >= 2 ? joined_lines.lastIndexOf(QLatin1Char('\n'), start - 2) : -1) + 1;
    // The tokenizer keeps empty parts, so a trailing line feed adds one empty line.
    for (const QStringView line : QStringTokenizer(QStringView(joined_lines).sliced(start), QLatin1Char('\n')))
        append_live_output(pc, line.toString());
}

// Same outcome as adding each line as its own paragraph after dropping the
// first paragraph of a console that holds more than kConsoleBlocks, but one
// edit and one layout for the whole burst.
void MassProgressDialog::_flush_console()
{
    console_timer_->stop();
    if (pending_lines_.isEmpty())
        return;
    QTextDocument* doc = live_console->document();
    QTextCursor cursor(doc);
    cursor.beginEditBlock();
    // An empty document still has one block, so it is counted as holding none.
    const int held = doc->isEmpty() ? 0 : doc->blockCount();
    // excess is the number of old paragraphs that must go: with a cap of 501, 500 held and 3
    // pending, excess is 2.
    const int excess = held + static_cast<int>(pending_lines_.size()) - (kConsoleBlocks + 1);
    // When every held paragraph must go, the whole document is cleared instead of selecting up to
    // a block number that would not exist.
    if (excess >= held) {
        cursor.select(QTextCursor::Document);
        cursor.removeSelectedText();
    } else if (excess > 0) {
        cursor.movePosition(QTextCursor::Start);
        // Selecting from the start up to the first block that is kept removes the dropped
        // paragraphs together with their separators.
        cursor.setPosition(doc->findBlockByNumber(excess).position(), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    cursor.movePosition(QTextCursor::End);
    // Plain text with two formats: no markup to parse for every line.
    const QTextCharFormat plain;
    for (const auto& [pc, text] : std::as_const(pending_lines_)) {
        // The first line written into an empty document fills its existing empty block instead of
        // adding a new one.
        if (!doc->isEmpty())
            cursor.insertBlock(QTextBlockFormat(), plain);
        cursor.insertText(QLatin1Char('[') + one_paragraph(pc) + QLatin1Char(']'), name_format());
        cursor.insertText(QLatin1Char(' ') + one_paragraph(text), plain);
    }
    cursor.endEditBlock();
    pending_lines_.clear();
    // Moving the view's cursor to the end keeps the newest output scrolled into view.
    live_console->moveCursor(QTextCursor::End);
}
