#pragma once

#include "mass/run_result_map.h"

#include <QByteArray>
#include <QString>

// The pieces of the comparison dialog that do not need a widget.

// The answer that occurs most often; on a tie the one that occurs first.
// Empty when there is no answer.
QString pick_baseline(const RunResultMap& valid_results);

// Escapes "&", "<" and ">", so text from a remote host is never markup.
QString html_escape(const QString& text);

// The diff tab's HTML for one answer that differs from the baseline.
QString diff_view_html(const QString& baseline, const QString& node, const QString& text);

// The failure tab's HTML.
QString failures_html(const RunResultMap& error_results);

// The two export formats, with the platform's line ends.
QByteArray full_dump_bytes(const RunResultMap& results);
QByteArray results_json_bytes(const RunResultMap& results);
