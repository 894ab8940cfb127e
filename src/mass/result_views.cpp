/*
 * Widget-free helpers for the comparison dialog: choosing the baseline answer, escaping text for
 * HTML, rendering a unified diff and the failure list as HTML, and serialising a run into its two
 * export formats. Node names and outputs pass through html_escape before they are placed into
 * markup.
 */
#include "mass/result_views.h"

#include "common/json_text.h"
#include "common/line_split.h"
#include "mass/unified_diff.h"

#include <QHash>
#include <vector>

QString pick_baseline(const RunResultMap& valid_results)
{
    // Distinct texts in order of first occurrence; a strict "greater"
    // keeps the earliest on a tie.
    QHash<QString, qsizetype> slot;
    // counts holds each distinct text with its tally in first-seen order, and slot maps a text to
    // its index there, so counting costs one hash lookup per entry.
    std::vector<std::pair<QString, int>> counts;
    for (const auto& entry : valid_results.entries()) {
        const auto it = slot.constFind(entry.second);
        if (it != slot.cend()) {
            ++counts[size_t(*it)].second;
        } else {
            slot.insert(entry.second, qsizetype(counts.size()));
            counts.emplace_back(entry.second, 1);
        }
    }
    const std::pair<QString, int>* best = nullptr;
    for (const auto& c : counts)
        if (!best || c.second > best->second) best = &c;
    // No valid results leaves best null, and an empty string is returned.
    return best ? best->first : QString();
}

QString html_escape(const QString& text)
{
    QString out;
    // Reserves about one sixteenth extra room for the longer entity forms.
    out.reserve(text.size() + text.size() / 16);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case u'&': out += QLatin1String("&amp;"); break;
        case u'<': out += QLatin1String("&lt;"); break;
        case u'>': out += QLatin1String("&gt;"); break;
        // Quotes and every other character are copied unchanged.
        default: out += c;
        }
    }
    return out;
}

QString diff_view_html(const QString& baseline, const QString& node, const QString& text)
{
    QString html = QStringLiteral("<h3 style='color: #e74c3c;'>Отличия от эталона (Узел: ") + html_escape(node)
                   + QStringLiteral("):</h3><hr><pre style='font-family: monospace;'>");
    // "Эталон" and the node name become the text of the "---" and "+++" header lines.
    const QStringList lines =
        unified_diff(split_lines(baseline), split_lines(text), QStringLiteral("Эталон"), node);
    for (const QString& line : lines) {
        const QString safe = html_escape(line);
        // Header lines are tested before the single "+" and "-" checks, since "+++" and "---"
        // begin with those characters too and would otherwise be coloured as changed lines.
        if (line.startsWith(QLatin1String("+++")) || line.startsWith(QLatin1String("---")))
            html += QStringLiteral("<b>") + safe + QStringLiteral("</b><br>");
        else if (line.startsWith(QLatin1Char('+')))
            html += QStringLiteral("<span style='color: #50fa7b;'>") + safe + QStringLiteral("</span><br>");
        else if (line.startsWith(QLatin1Char('-')))
            html += QStringLiteral("<span style='color: #ff5555;'>") + safe + QStringLiteral("</span><br>");
        else if (line.startsWith(QLatin1String("@@")))
            html += QStringLiteral("<span style='color: #8be9fd;'>") + safe + QStringLiteral("</span><br>");
        else
            html += QStringLiteral("<span style='color: #cccccc;'>") + safe + QStringLiteral("</span><br>");
    }
    html += QStringLiteral("</pre>");
    return html;
}

QString failures_html(const RunResultMap& error_results)
{
    QString html = QStringLiteral("<ul>");
    for (const auto& [pc, out] : error_results.entries())
        html += QStringLiteral("<li style='margin-bottom:8px;'><b>") + html_escape(pc)
                + QStringLiteral("</b>:<br><span style='color:#e74c3c;'>") + html_escape(out)
                + QStringLiteral("</span></li>");
    html += QStringLiteral("</ul>");
    return html;
}

QByteArray full_dump_bytes(const RunResultMap& results)
{
    // Each node gets a header such as "================ name ================", followed by its
    // output and a blank line.
    const QString bar(16, QLatin1Char('='));
    QString text;
    for (const auto& [pc, out] : results.entries())
        text += bar + QLatin1Char(' ') + pc + QLatin1Char(' ') + bar + QLatin1Char('\n') + out
                + QStringLiteral("\n\n");
#ifdef Q_OS_WIN
    // On Windows every "\n" becomes "\r\n", including those inside the node outputs.
    text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
#endif
    return text.toUtf8();
}

QByteArray results_json_bytes(const RunResultMap& results)
{
    Json doc = Json::object();
    for (const auto& [pc, out] : results.entries()) {
        Json lines = Json::array();
        // Each output is stored as an array of the lines split_lines returns, keyed by node name.
        for (const QString& line : split_lines(out))
            lines.push_back(line.toStdString());
        doc[pc.toStdString()] = std::move(lines);
    }
    return dump_pretty(doc);
}
