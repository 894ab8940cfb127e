#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

// The decision of one run: final status word and final output text.
struct MassSshOutcome {
    QString status;  // "Успешно" or "Неудачно"
    QString text;
};

// The remote standard output of one worker, taken in piece by piece as it
// arrives. It is cut into cleaned lines for the live signals and kept for the
// final text only once: markers apart, every other line joined as it comes.
// A line still open is decoded as far as its last ASCII byte at each piece
// (the UTF-8 decoder starts afresh after such a byte), so a line of a hundred
// megabytes is never held as raw bytes and as text at once.
class MassSshOutput {
public:
    // The bytes of one read; the lines they end are appended to `lines`.
    void feed(QByteArrayView bytes, QStringList& lines);
    // The stream ended: a last line without a line end is appended to `lines`.
    void finish(QStringList& lines);
    // One cleaned line for the final text, as feed and finish take theirs.
    void take(const QString& line);
    // Status decision and final text; `err_output` is already trimmed.
    // Leaves the collected text behind.
    MassSshOutcome outcome(const QString& err_output, int exit_status);

private:
    void complete(QByteArrayView last_piece, QStringList& lines);

    QString open_text_;   // decoded part of the open line
    QByteArray open_raw_; // its bytes after the last ASCII byte seen
    bool open_ = false;
    QString custom_status_;
    QString custom_msg_;
    QString cleaned_;     // the lines that are no marker, joined with line feeds
    bool any_cleaned_ = false;
};
