/*
 * Splits one worker's remote standard output into lines as read pieces arrive, pulls out the
 * MSSH_STATUS and MSSH_MSG marker lines, and joins all other lines into one text. feed passes each
 * piece's finished lines on as blocks through take_block. A trailing partial line waits in
 * open_text_ and open_raw_ until a later feed or finish closes it through close_open. Marker
 * values and the kept text persist across calls, so the last open line reaches the final text only
 * if finish runs before outcome, which then clears the kept text.
 */
#include "mass/mass_ssh_output.h"

#include "common/large_text.h"
#include "mass/mass_ssh_worker.h"

#include <QStringTokenizer>

#include <cstring>
#include <utility>

namespace {

constexpr QLatin1StringView kStatusMarker("MSSH_STATUS:");
constexpr QLatin1StringView kMsgMarker("MSSH_MSG:");
constexpr QByteArrayView kMarkerStart("MSSH_");

bool starts_with(const QString& line, QLatin1StringView marker)
{
    // Nearly every line fails on its first character.
    return !line.isEmpty() && line.front() == QLatin1Char('M') && line.startsWith(marker);
}

// Whether a line of `lines` (joined with line feeds) may be a marker line.
bool may_hold_marker(QByteArrayView lines)
{
    // A cheap byte test: a block in which no line starts with MSSH_ is kept whole instead of being
    // split line by line, and a false hit only costs the split.
    return lines.startsWith(kMarkerStart) || lines.contains(QByteArrayView("\nMSSH_"));
}

// Drops the carriage returns that end each line of `lines` (joined with line
// feeds), in place. Only the byte CR decodes to a CR and every CR stands for
// itself, so this equals cutting them from the bytes of each line.
void drop_line_end_crs(QString& lines)
{
    QChar* d = lines.data();
    const qsizetype n = lines.size();
    qsizetype out = 0;
    qsizetype at = 0;
    // The loop runs once past the last line feed so the final line is handled too; e.g. "a\r\nb\r"
    // compacts to "a\nb".
    while (at <= n) {
        qsizetype end = at;
        while (end < n && d[end] != QLatin1Char('\n'))
            ++end;
        qsizetype kept = end;
        while (kept > at && d[kept - 1] == QLatin1Char('\r'))
            --kept;
        if (out != at)
            std::memmove(d + out, d + at, static_cast<size_t>(kept - at) * sizeof(QChar));
        out += kept - at;
        if (end < n)
            d[out++] = QLatin1Char('\n');
        at = end + 1;
    }
    lines.truncate(out);
}

}  // namespace

void MassSshOutput::feed(QByteArrayView bytes, QStringList& blocks)
{
    const void* first_found = std::memchr(bytes.data(), '\n', static_cast<size_t>(bytes.size()));
    if (!first_found) {
        append_open(bytes);
        return;
    }
    qsizetype start = 0;
    // Only an open line needs the bytes up to the first line feed handed over separately, which is
    // why a read yields at most two blocks.
    if (open_) {
        const qsizetype end = static_cast<const char*>(first_found) - bytes.data();
        close_open(bytes.first(end), blocks);
        start = end + 1;
    }
    // Every line this piece ends after that, decoded as one text.
    const qsizetype last = bytes.lastIndexOf('\n');
    // Fails when the only line feed was the one that closed the open line: with an open line, a
    // piece "x\ny" gives start 2 and last 1, and "y" stays open.
    if (last >= start) {
        const QByteArrayView whole = bytes.sliced(start, last - start);
        QString lines = QString::fromUtf8(whole);
        if (whole.contains('\r'))
            drop_line_end_crs(lines);
        take_block(lines, may_hold_marker(whole));
        blocks.append(std::move(lines));
        start = last + 1;
    }
    if (start < bytes.size())
        append_open(bytes.sliced(start));
}

void MassSshOutput::finish(QStringList& blocks)
{
    if (open_)
        close_open(QByteArrayView(), blocks);
}

void MassSshOutput::append_open(QByteArrayView bytes)
{
    open_ = true;
    qsizetype cut = bytes.size();
    // Backs up over trailing non-ASCII bytes, which may be an unfinished UTF-8 sequence that the
    // next read completes; a piece made only of such bytes is held whole.
    while (cut > 0 && static_cast<unsigned char>(bytes[cut - 1]) >= 0x80)
        --cut;
    if (cut > 0)
        decode_onto_open(bytes.first(cut));
    open_raw_.append(bytes.sliced(cut));
}

void MassSshOutput::decode_onto_open(QByteArrayView piece)
{
    // A byte never decodes to more than one UTF-16 unit.
    reserve_text_for_append(open_text_, open_raw_.size() + piece.size());
    // Held bytes are decoded together with the new piece so that a sequence they began is
    // completed by it.
    if (open_raw_.isEmpty()) {
        open_text_.append(QString::fromUtf8(piece));
    } else {
        open_raw_.append(piece);
        open_text_.append(QString::fromUtf8(open_raw_));
        open_raw_.truncate(0);
    }
}

void MassSshOutput::close_open(QByteArrayView last_piece, QStringList& blocks)
{
    decode_onto_open(last_piece);
    qsizetype n = open_text_.size();
    while (n > 0 && open_text_.at(n - 1) == QLatin1Char('\r'))
        --n;
    open_text_.truncate(n);
    QString line = std::exchange(open_text_, QString());
    open_ = false;
    take(line);
    blocks.append(std::move(line));
}

void MassSshOutput::take_block(const QString& block, bool may_hold_marker)
{
    if (!may_hold_marker) {
        keep(block);
        return;
    }
    for (const QStringView line : QStringTokenizer(block, QLatin1Char('\n')))
        take(line.toString());
}

void MassSshOutput::take(const QString& line)
{
    // A later marker line replaces the value of an earlier one of the same kind; the status is
    // uppercased so that outcome's word lists match it in any case.
    if (starts_with(line, kStatusMarker))
        custom_status_ = MassSshWorker::_strip(line.mid(kStatusMarker.size())).toUpper();
    else if (starts_with(line, kMsgMarker))
        custom_msg_ = MassSshWorker::_strip(line.mid(kMsgMarker.size()));
    else
        keep(line);
}

void MassSshOutput::keep(const QString& text)
{
    // any_cleaned_, not cleaned_.isEmpty(), tells whether a line came yet, so an empty first line
    // still gets its separator: keep("") then keep("x") gives "\nx".
    if (!any_cleaned_) {
        // Shared, not copied: the only line may be of many megabytes.
        cleaned_ = text;
        any_cleaned_ = true;
        return;
    }
    reserve_text_for_append(cleaned_, text.size() + 1);
    cleaned_.append(QLatin1Char('\n'));
    cleaned_.append(text);
}

MassSshOutcome MassSshOutput::outcome(const QString& err_output, int exit_status)
{
    bool success = exit_status == 0;
    static const QStringList failure_words{QStringLiteral("FAILURE"), QStringLiteral("ERROR"),
                                           QStringLiteral("FAIL"), QStringLiteral("FALSE")};
    static const QStringList success_words{QStringLiteral("SUCCESS"), QStringLiteral("OK"),
                                           QStringLiteral("TRUE")};
    // A listed status word overrides the exit status: exit 0 with status "fail" fails, and a word
    // in neither list leaves the exit status to decide.
    if (failure_words.contains(custom_status_))
        success = false;
    else if (success_words.contains(custom_status_))
        success = true;
    const QString status = success ? QStringLiteral("Успешно") : QStringLiteral("Неудачно");

    if (!err_output.isEmpty())
        keep(QStringLiteral("[STDERR]\n") + err_output);
    QString text = std::move(cleaned_);
    cleaned_ = QString();
    any_cleaned_ = false;
    MassSshWorker::_strip_in_place(text);
    if (!custom_msg_.isEmpty()) {
        const QString message = (success ? QStringLiteral("[ОТВЕТ] ") : QStringLiteral("[ПРОВАЛ] ")) + custom_msg_;
        text = text.isEmpty() ? message : message + QLatin1Char('\n') + text;
        MassSshWorker::_strip_in_place(text);
    }
    // With nothing left after stripping, e.g. exit 2 with no output and no message, the text
    // becomes "Неудачно (код 2, без вывода)".
    if (text.isEmpty())
        text = QStringLiteral("%1 (код %2, без вывода)").arg(status).arg(exit_status);
    return {status, text};
}
