/*
 * Produces a unified diff of two line lists in three stages. opcodes finds matching and changed
 * ranges, grouped cuts them into hunks with limited context, and unified_diff prints the headers,
 * hunk ranges and prefixed lines. Identical head and tail lines are matched directly, and only the
 * middle is handed to the dtl library as integer ids. Each Opcode describes the half-open ranges
 * [i1, i2) of a and [j1, j2) of b.
 */
#include "mass/unified_diff.h"

#include <QHash>
#include <algorithm>
#include <dtl/dtl.hpp>
#include <vector>

namespace {

enum class Tag { Equal, Replace, Delete, Insert };

struct Opcode {
    Tag tag;
    // The i fields index a and the j fields index b; an Insert has i1 == i2 and a Delete has j1 ==
    // j2.
    qsizetype i1, i2, j1, j2;
};

// Consecutive changes without a common line between them form one opcode, so
// a changed block always lists its removed lines before its added ones.
class OpcodeBuilder {
public:
    // A run of common lines first emits any pending change. It then extends a preceding Equal
    // opcode rather than adding a second one, so adjacent common runs form one opcode.
    void common(qsizetype count)
    {
        if (count <= 0) return;
        flush_change();
        if (!ops.empty() && ops.back().tag == Tag::Equal) {
            ops.back().i2 += count;
            ops.back().j2 += count;
        } else {
            ops.push_back({Tag::Equal, i, i + count, j, j + count});
        }
        i += count;
        j += count;
    }
    // Removals and additions only accumulate here; they become an opcode at the next common run or
    // at finish.
    void removed(qsizetype count) { dels += count; }
    void added(qsizetype count) { adds += count; }
    std::vector<Opcode> finish()
    {
        flush_change();
        return std::move(ops);
    }

private:
    void flush_change()
    {
        if (dels == 0 && adds == 0) return;
        // Both counts give Replace, only removals give Delete, and only additions give Insert. For
        // example, two removed lines and one added line at i=4, j=4 give Replace(4,6,4,5).
        const Tag tag = dels && adds ? Tag::Replace : dels ? Tag::Delete : Tag::Insert;
        ops.push_back({tag, i, i + dels, j, j + adds});
        i += dels;
        j += adds;
        dels = adds = 0;
    }
    std::vector<Opcode> ops;
    // i and j are the next unconsumed positions in a and b.
    qsizetype i = 0, j = 0, dels = 0, adds = 0;
};

std::vector<Opcode> opcodes(const QStringList& a, const QStringList& b)
{
    // The library compares small integers instead of strings; the common
    // head and tail never reach it.
    qsizetype head = 0;
    while (head < a.size() && head < b.size() && a.at(head) == b.at(head))
        ++head;
    qsizetype tail = 0;
    // The tail bound excludes lines already counted in the head. With a = [x] and b = [x, x], the
    // head is 1 and the tail 0, so the two never overlap.
    while (tail < a.size() - head && tail < b.size() - head
           && a.at(a.size() - 1 - tail) == b.at(b.size() - 1 - tail))
        ++tail;

    OpcodeBuilder builder;
    builder.common(head);
    const qsizetype na = a.size() - head - tail, nb = b.size() - head - tail;
    // When one middle is empty the change is a pure insertion or deletion, and the library is not
    // called. When both are empty, nothing is recorded.
    if (na == 0 || nb == 0) {
        builder.removed(na);
        builder.added(nb);
    } else {
        // Both lists share one table, so equal lines get equal ids; ids are assigned in the order
        // lines are first seen.
        QHash<QString, int> ids;
        auto intern = [&ids](const QString& line) {
            auto it = ids.constFind(line);
            if (it == ids.cend()) it = ids.insert(line, int(ids.size()));
            return *it;
        };
        std::vector<int> va, vb;
        va.reserve(size_t(na));
        vb.reserve(size_t(nb));
        for (qsizetype k = 0; k < na; ++k) va.push_back(intern(a.at(head + k)));
        for (qsizetype k = 0; k < nb; ++k) vb.push_back(intern(b.at(head + k)));
        dtl::Diff<int, std::vector<int>> diff(va, vb);
        diff.compose();
        // Each step of the edit script advances the builder by one line. Example: a = [x, y, z]
        // and b = [x, q, z] trim to head 1 and tail 1, and the middles y and q become ids 0 and 1.
        // The script deletes one line and adds one, giving Equal(0,1,0,1), Replace(1,2,1,2),
        // Equal(2,3,2,3).
        for (const auto& [elem, info] : diff.getSes().getSequence()) {
            (void)elem;
            if (info.type == dtl::SES_COMMON) builder.common(1);
            else if (info.type == dtl::SES_DELETE) builder.removed(1);
            else builder.added(1);
        }
    }
    builder.common(tail);
    return builder.finish();
}

// Groups of opcodes, each one hunk, with at most `n` lines of context on
// either side of a change.
std::vector<std::vector<Opcode>> grouped(std::vector<Opcode> codes, qsizetype n)
{
    std::vector<std::vector<Opcode>> groups;
    if (codes.empty()) return groups;
    // The leading common run is cut to its last n lines and the trailing one to its first n, since
    // context beyond that is never printed.
    if (codes.front().tag == Tag::Equal) {
        Opcode& c = codes.front();
        c.i1 = std::max(c.i1, c.i2 - n);
        c.j1 = std::max(c.j1, c.j2 - n);
    }
    if (codes.back().tag == Tag::Equal) {
        Opcode& c = codes.back();
        c.i2 = std::min(c.i2, c.i1 + n);
        c.j2 = std::min(c.j2, c.j1 + n);
    }
    std::vector<Opcode> group;
    for (Opcode c : codes) {
        // A common run longer than 2n ends the hunk with its first n lines and starts the next
        // hunk with its last n. A run of 2n lines or fewer stays inside one hunk: with n = 3, an
        // Equal of 10 lines splits and one of 6 does not.
        if (c.tag == Tag::Equal && c.i2 - c.i1 > 2 * n) {
            group.push_back({Tag::Equal, c.i1, std::min(c.i2, c.i1 + n), c.j1, std::min(c.j2, c.j1 + n)});
            groups.push_back(std::move(group));
            group.clear();
            c.i1 = std::max(c.i1, c.i2 - n);
            c.j1 = std::max(c.j1, c.j2 - n);
        }
        group.push_back(c);
    }
    // A group holding a single Equal has no change. This happens when the lists are equal, so
    // equal lists give no hunks at all.
    if (!group.empty() && !(group.size() == 1 && group.front().tag == Tag::Equal))
        groups.push_back(std::move(group));
    return groups;
}

// "start,count" of one side; the count is left out when it is 1, and an
// empty side names the line before it.
QString range(qsizetype start, qsizetype stop)
{
    // Converts a 0-based half-open range to the 1-based form. Start 4, stop 7 gives "5,3"; start
    // 4, stop 5 gives "5"; an empty range at 4 gives "4,0".
    qsizetype beginning = start + 1;
    const qsizetype length = stop - start;
    if (length == 1) return QString::number(beginning);
    if (length == 0) --beginning;
    return QStringLiteral("%1,%2").arg(beginning).arg(length);
}

}  // namespace

QStringList unified_diff(const QStringList& a, const QStringList& b, const QString& from_label,
                         const QString& to_label, int context)
{
    QStringList out;
    // A negative context is treated as 0.
    const auto groups = grouped(opcodes(a, b), std::max(context, 0));
    // No hunks means no header lines either.
    if (groups.empty()) return out;
    out << QStringLiteral("--- ") + from_label << QStringLiteral("+++ ") + to_label;
    for (const auto& group : groups) {
        // Each side of the hunk header spans from the first opcode's start to the last opcode's
        // end.
        out << QStringLiteral("@@ -%1 +%2 @@")
                   .arg(range(group.front().i1, group.back().i2), range(group.front().j1, group.back().j2));
        for (const Opcode& c : group) {
            if (c.tag == Tag::Equal) {
                for (qsizetype k = c.i1; k < c.i2; ++k) out << QLatin1Char(' ') + a.at(k);
                continue;
            }
            // Replace, Delete and Insert all print their removed lines before their added ones; an
            // empty side prints nothing.
            for (qsizetype k = c.i1; k < c.i2; ++k) out << QLatin1Char('-') + a.at(k);
            for (qsizetype k = c.j1; k < c.j2; ++k) out << QLatin1Char('+') + b.at(k);
        }
    }
    return out;
}
