#include "mass/mass_ssh_output.h"

#include "mass/mass_ssh_worker.h"

#include <cstring>

namespace {

constexpr QLatin1StringView kStatusMarker("MSSH_STATUS:");
constexpr QLatin1StringView kMsgMarker("MSSH_MSG:");

bool starts_with(const QString& line, QLatin1StringView marker)
{
    // Nearly every line fails on its first character.
    return !line.isEmpty() && line.front() == QLatin1Char('M') && line.startsWith(marker);
}

}  // namespace

void MassSshOutput::feed(QByteArrayView bytes, QStringList& lines)
{
    qsizetype start = 0;
    while (const void* found = std::memchr(bytes.data() + start, '\n', static_cast<size_t>(bytes.size() - start))) {
        const qsizetype end = static_cast<const char*>(found) - bytes.data();
        complete(bytes.sliced(start, end - start), lines);
        start = end + 1;
    }
    const QByteArrayView rest = bytes.sliced(start);
    if (rest.isEmpty())
        return;
    open_ = true;
    qsizetype cut = rest.size();
    while (cut > 0 && static_cast<unsigned char>(rest[cut - 1]) >= 0x80)
        --cut;
    if (cut > 0) {
        if (open_raw_.isEmpty()) {
            open_text_.append(QString::fromUtf8(rest.first(cut)));
        } else {
            open_raw_.append(rest.first(cut));
            open_text_.append(QString::fromUtf8(open_raw_));
            open_raw_.truncate(0);
        }
    }
    open_raw_.append(rest.sliced(cut));
}

void MassSshOutput::complete(QByteArrayView last_piece, QStringList& lines)
{
    QString line;
    if (!open_) {
        line = MassSshWorker::_clean_line(last_piece);
    } else {
        if (open_raw_.isEmpty()) {
            open_text_.append(QString::fromUtf8(last_piece));
        } else {
            open_raw_.append(last_piece);
            open_text_.append(QString::fromUtf8(open_raw_));
            open_raw_.truncate(0);
        }
        // Only the byte CR decodes to a CR, and it always stands for itself:
        // cutting the decoded text equals decoding the cut bytes.
        qsizetype n = open_text_.size();
        while (n > 0 && open_text_[n - 1] == QLatin1Char('\r'))
            --n;
        open_text_.truncate(n);
        line = std::move(open_text_);
        open_text_ = QString();
        open_ = false;
    }
    take(line);
    lines.append(std::move(line));
}

void MassSshOutput::finish(QStringList& lines)
{
    if (open_)
        complete(QByteArrayView(), lines);
}

void MassSshOutput::take(const QString& line)
{
    if (starts_with(line, kStatusMarker)) {
        custom_status_ = MassSshWorker::_strip(line.mid(kStatusMarker.size())).toUpper();
    } else if (starts_with(line, kMsgMarker)) {
        custom_msg_ = MassSshWorker::_strip(line.mid(kMsgMarker.size()));
    } else if (!any_cleaned_) {
        // Shared, not copied: the only line may be of many megabytes.
        cleaned_ = line;
        any_cleaned_ = true;
    } else {
        cleaned_.append(QLatin1Char('\n'));
        cleaned_.append(line);
    }
}

MassSshOutcome MassSshOutput::outcome(const QString& err_output, int exit_status)
{
    bool success = exit_status == 0;
    static const QStringList failure_words{QStringLiteral("FAILURE"), QStringLiteral("ERROR"),
                                           QStringLiteral("FAIL"), QStringLiteral("FALSE")};
    static const QStringList success_words{QStringLiteral("SUCCESS"), QStringLiteral("OK"),
                                           QStringLiteral("TRUE")};
    if (failure_words.contains(custom_status_))
        success = false;
    else if (success_words.contains(custom_status_))
        success = true;
    const QString status = success ? QStringLiteral("Успешно") : QStringLiteral("Неудачно");

    if (!err_output.isEmpty()) {
        const QString err_part = QStringLiteral("[STDERR]\n") + err_output;
        if (any_cleaned_)
            cleaned_.append(QLatin1Char('\n')).append(err_part);
        else
            cleaned_ = err_part;
        any_cleaned_ = true;
    }
    QString text = std::move(cleaned_);
    cleaned_ = QString();
    any_cleaned_ = false;
    MassSshWorker::_strip_in_place(text);
    if (!custom_msg_.isEmpty()) {
        const QString message = (success ? QStringLiteral("[ОТВЕТ] ") : QStringLiteral("[ПРОВАЛ] ")) + custom_msg_;
        text = text.isEmpty() ? message : message + QLatin1Char('\n') + text;
        MassSshWorker::_strip_in_place(text);
    }
    if (text.isEmpty())
        text = QStringLiteral("%1 (код %2, без вывода)").arg(status).arg(exit_status);
    return {status, text};
}
