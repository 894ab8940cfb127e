/*
 * Builds the results dialog for one mass run. The constructor splits the run's outputs into
 * failures and valid answers, picks the most common valid answer as the baseline, and fills three
 * tabs plus an export button. Selecting a node in the diff list shows either the baseline itself
 * or a unified diff against it. The raw-output tab shows any node's text with its terminal colours
 * turned into HTML by ansi_to_html. Both exports write the whole run, failures included, and
 * offer_retry may be called after construction to add a button that closes the dialog with the
 * Retry result.
 */
#include "mass/multi_diff_dialog.h"

#include "app/guarded.h"
#include "app/prompts.h"
#include "common/file_util.h"
#include "mass/result_views.h"

#include <QDir>
#include <QHash>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

// Maps one SGR foreground code (30–37 or 90–97) to a CSS colour. Any other code, such as "1",
// gives an empty string, which the caller treats as "no colour in this code".
QString sgr_colour(QStringView code)
{
    static const QHash<QString, QString> table = {
        {QStringLiteral("30"), QStringLiteral("gray")},    {QStringLiteral("90"), QStringLiteral("gray")},
        {QStringLiteral("31"), QStringLiteral("#ff5555")}, {QStringLiteral("91"), QStringLiteral("#ff5555")},
        {QStringLiteral("32"), QStringLiteral("#50fa7b")}, {QStringLiteral("92"), QStringLiteral("#50fa7b")},
        {QStringLiteral("33"), QStringLiteral("#f1fa8c")}, {QStringLiteral("93"), QStringLiteral("#f1fa8c")},
        {QStringLiteral("34"), QStringLiteral("#bd93f9")}, {QStringLiteral("94"), QStringLiteral("#bd93f9")},
        {QStringLiteral("35"), QStringLiteral("#ff79c6")}, {QStringLiteral("95"), QStringLiteral("#ff79c6")},
        {QStringLiteral("36"), QStringLiteral("#8be9fd")}, {QStringLiteral("96"), QStringLiteral("#8be9fd")},
        {QStringLiteral("37"), QStringLiteral("#f8f8f2")}, {QStringLiteral("97"), QStringLiteral("#ffffff")},
    };
    return table.value(code.toString());
}

}  // namespace

// Escapes the text first and then matches escape sequences in the escaped copy; this works because
// html_escape leaves the ESC character, digits and semicolons unchanged. At most one span is open
// at a time: each colour sequence closes the previous span before opening its own, and a reset
// closes it without opening another.
QString MultiDiffDialog::ansi_to_html(const QString& text)
{
    static const QRegularExpression sequence(QStringLiteral("\x1b\\[([0-9;]+)m"));
    const QString escaped = html_escape(text);
    QString out;
    out.reserve(escaped.size() + 64);
    bool span_open = false;
    qsizetype pos = 0;
    for (auto it = sequence.globalMatch(escaped); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        // Copies the plain text between the previous sequence and this one; the sequence itself is
        // dropped from the output.
        out += QStringView(escaped).mid(pos, m.capturedStart() - pos);
        pos = m.capturedEnd();
        const QStringList codes = m.captured(1).split(QLatin1Char(';'));
        // A "0" anywhere in the list counts as a reset, and so does an empty first code as in
        // "\x1b[;31m". So "\x1b[0;31m" ends the colour rather than starting red.
        if (codes.contains(QStringLiteral("0")) || codes.first().isEmpty()) {
            if (span_open) out += QStringLiteral("</span>");
            span_open = false;
            continue;
        }
        // Codes without a colour still open a span in the default foreground. For "1;31" the loop
        // keeps the colour of 31, and with several colour codes the last one wins.
        QString colour = QStringLiteral("#f8f8f2");
        for (const QString& code : codes) {
            const QString c = sgr_colour(code);
            if (!c.isEmpty()) colour = c;
        }
        if (span_open) out += QStringLiteral("</span>");
        out += QStringLiteral("<span style='color: ") + colour + QStringLiteral(";'>");
        span_open = true;
    }
    // Appends the text after the last sequence, or the whole text when there is none, then closes
    // any span left open so the markup stays balanced.
    out += QStringView(escaped).mid(pos);
    if (span_open) out += QStringLiteral("</span>");
    return out;
}

// results keeps every entry in its original order. Each entry goes to exactly one of error_results
// and valid_results, by its "[ERROR]" prefix. The baseline is chosen only among the valid ones, so
// it is empty when every node failed.
MultiDiffDialog::MultiDiffDialog(const RunResultMap& results_in, QWidget* parent)
    : QDialog(parent), results(results_in)
{
    setWindowTitle(QStringLiteral("Сравнение вывода (Умный Diff)"));
    resize(950, 650);

    for (const auto& [pc, out] : results.entries())
        (RunResultMap::is_failure(out) ? error_results : valid_results).insert(pc, out);
    baseline_text = pick_baseline(valid_results);

    auto* layout = new QVBoxLayout(this);
    tabs = new QTabWidget(this);
    layout->addWidget(tabs);

    auto* diff_tab = new QWidget(tabs);
    auto* diff_layout = new QHBoxLayout(diff_tab);
    diff_list = new QListWidget(diff_tab);
    diff_list->setFixedWidth(250);
    diff_view = new QTextEdit(diff_tab);
    diff_view->setReadOnly(true);
    diff_view->setStyleSheet(QStringLiteral(
        "background-color: #1e1e1e; color: #d4d4d4; font-family: monospace; font-size: 13px;"));
    diff_layout->addWidget(diff_list);
    diff_layout->addWidget(diff_view);
    tabs->addTab(diff_tab, QStringLiteral("Результаты (Diff)"));

    error_text = new QTextEdit(tabs);
    error_text->setReadOnly(true);
    error_text->setHtml(failures_html(error_results));
    // The tab title carries the failure count, e.g. "Ошибки (3)" for three failed nodes.
    tabs->addTab(error_text, QStringLiteral("Ошибки (%1)").arg(error_results.size()));

    auto* detail_tab = new QWidget(tabs);
    auto* detail_layout = new QHBoxLayout(detail_tab);
    detail_terminal = new QTextEdit(detail_tab);
    detail_terminal->setReadOnly(true);
    detail_terminal->setStyleSheet(QStringLiteral(
        "background-color: #1e1e1e; color: #cccccc; font-family: monospace; font-size: 13px;"));
    detail_list = new QListWidget(detail_tab);
    detail_list->setFixedWidth(200);
    detail_layout->addWidget(detail_terminal, 1);
    detail_layout->addWidget(detail_list);
    tabs->addTab(detail_tab, QStringLiteral("Сырой вывод"));

    // The stretch sits at index 0 of this row and the export button at index 1; offer_retry relies
    // on that index when it inserts its button.
    auto* button_row = new QHBoxLayout;
    button_row->addStretch();
    btn_export = new QPushButton(QStringLiteral("Экспорт..."), this);
    export_menu = new QMenu(btn_export);
    connect(export_menu->addAction(QStringLiteral("Полный дамп (TXT)")), &QAction::triggered, this,
            guarded(this, &MultiDiffDialog::export_full_dump));
    connect(export_menu->addAction(QStringLiteral("Машиночитаемый (JSON)")), &QAction::triggered, this,
            guarded(this, &MultiDiffDialog::export_json));
    btn_export->setMenu(export_menu);
    button_row->addWidget(btn_export);
    layout->addLayout(button_row);
    // Kept so that offer_retry can add its button to this row later.
    button_row_ = button_row;

    // Only valid answers are listed on the diff tab; an answer equal to the baseline is marked
    // green and any other red. The bare node name goes into Qt::UserRole because the shown text
    // carries the suffix.
    for (const auto& [pc, out] : valid_results.entries()) {
        const bool same = out == baseline_text;
        auto* item = new QListWidgetItem(pc + (same ? QStringLiteral(" (Эталон)") : QStringLiteral(" (Отличается)")));
        item->setData(Qt::UserRole, pc);
        item->setForeground(QColor(same ? QStringLiteral("#2ecc71") : QStringLiteral("#e74c3c")));
        diff_list->addItem(item);
    }
    // The raw tab lists every node, failures included, with the bare name as item text, which
    // on_detail_pc_selected uses as the lookup key.
    for (const auto& entry : results.entries())
        detail_list->addItem(entry.first);

    connect(diff_list, &QListWidget::itemSelectionChanged, this, guarded(this, &MultiDiffDialog::on_diff_node_selected));
    connect(detail_list, &QListWidget::itemSelectionChanged, this,
            guarded(this, &MultiDiffDialog::on_detail_pc_selected));
    // Selecting the first row fires itemSelectionChanged, so the diff view is filled on opening.
    // With no valid answers, both the list and the view stay empty.
    if (diff_list->count() > 0)
        diff_list->setCurrentRow(0);
}

void MultiDiffDialog::on_diff_node_selected()
{
    // Handles only the first selected item; an empty selection leaves the view as it was.
    const QList<QListWidgetItem*> selected = diff_list->selectedItems();
    if (selected.isEmpty()) return;
    const QString pc = selected.first()->data(Qt::UserRole).toString();
    const QString text = valid_results.value(pc);
    // An answer equal to the baseline is shown whole, in colour. A differing one goes through
    // diff_view_html, which escapes it but does not turn its colour sequences into spans.
    if (text == baseline_text)
        diff_view->setHtml(QStringLiteral("<h3 style='color: #2ecc71;'>Эталонный ответ:</h3><hr><pre style='font-family: monospace;'>")
                           + ansi_to_html(text) + QStringLiteral("</pre>"));
    else
        diff_view->setHtml(diff_view_html(baseline_text, pc, text));
}

void MultiDiffDialog::on_detail_pc_selected()
{
    const QList<QListWidgetItem*> selected = detail_list->selectedItems();
    if (selected.isEmpty()) return;
    const QString text = results.value(selected.first()->text());
    detail_terminal->setHtml(QStringLiteral("<pre style='margin:0; font-family: monospace;'>") + ansi_to_html(text)
                             + QStringLiteral("</pre>"));
}

void MultiDiffDialog::export_full_dump()
{
    const QString path = prompts::get_save_file_name(this, QStringLiteral("Сохранить полный дамп"),
                                                     QDir::home().filePath(QStringLiteral("full_dump.txt")),
                                                     QStringLiteral("Text Files (*.txt)"));
    // An empty path returns without writing anything; export_json does the same.
    if (path.isEmpty()) return;
    write_export_file(path, full_dump_bytes(results));
}

void MultiDiffDialog::export_json()
{
    const QString path = prompts::get_save_file_name(this, QStringLiteral("Сохранить JSON"),
                                                     QDir::home().filePath(QStringLiteral("results.json")),
                                                     QStringLiteral("JSON Files (*.json)"));
    if (path.isEmpty()) return;
    write_export_file(path, results_json_bytes(results));
}

void MultiDiffDialog::offer_retry()
{
    // Runs at most once per dialog, since a second call returns here. The button is disabled when
    // no entry in results failed, and a click closes the dialog through done with the Retry code.
    if (btn_retry)
        return;
    btn_retry = new QPushButton(QStringLiteral("Повторить для неудачных"), this);
    bool any_failed = false;
    for (const auto& entry : results.entries())
        any_failed = any_failed || RunResultMap::is_failure(entry.second);
    btn_retry->setEnabled(any_failed);
    // Index 1 places the button after the stretch and before the export button.
    button_row_->insertWidget(1, btn_retry);
    connect(btn_retry, &QPushButton::clicked, this, [this] { done(Retry); });
}
