#pragma once

#include "checks/service_check.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

class QPainter;
class QRectF;

// What a node's mark and tooltip show of its checks.
struct CheckView {
    QString title;                    // check_title
    std::optional<CheckResult> last;  // empty before the first result
};

struct NodeCheckSummary {
    int total = 0;
    int down = 0;
    int warning = 0;
    int unknown = 0;
    bool certificate_warning = false;  // a certificate about to expire
    bool needs_mark() const { return down > 0 || warning > 0; }
};

NodeCheckSummary summarize_checks(const std::vector<CheckView>& checks);

// One line per check: "TCP 22: в норме, 0,4 мс — порт открыт",
// "https://srv/: не отвечает, 12 мс — HTTP 503".
QStringList check_tooltip_lines(const std::vector<CheckView>& checks);

// "0,4 мс", "12 мс".
QString response_time_text(double ms);

// Marks drawn over the corner of a node's icon (`icon` in the painter's
// coordinates): a red disc counting the checks down, else an amber one with
// a padlock for a certificate about to expire or "!" for another warning.
// Nothing when the checks are well.
void paint_check_mark(QPainter* painter, const QRectF& icon, const NodeCheckSummary& summary);

// The mark of a node down behind a down ancestor: a grey disc with an
// arrow up, at the other corner.
void paint_behind_mark(QPainter* painter, const QRectF& icon);
