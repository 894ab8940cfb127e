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
// arrives. The lines a piece ends go on as blocks: one or more cleaned lines
// joined with line feeds (a cleaned line never holds one), decoded in one go
// rather than line by line. Markers apart, the lines are kept for the final
// text as they come, joined once.
// A line still open is decoded as far as its last ASCII byte at each piece
// (the UTF-8 decoder starts afresh after such a byte), so a line of a hundred
// megabytes is never held as raw bytes and as text at once.
class MassSshOutput {
public:
    // The bytes of one read; the blocks of the lines they end are appended
    // to `blocks` (at most two a read).
    void feed(QByteArrayView bytes, QStringList& blocks);
    // The stream ended: a last line without a line end is appended to `blocks`.
    void finish(QStringList& blocks);
    // One cleaned line for the final text, as feed and finish take theirs.
    void take(const QString& line);
    // Status decision and final text; `err_output` is already trimmed.
    // Leaves the collected text behind.
    MassSshOutcome outcome(const QString& err_output, int exit_status);

private:
    // The open line goes on with `bytes`; their bytes after the last ASCII
    // one are held back undecoded.
    void append_open(QByteArrayView bytes);
    // The held bytes and `piece` decoded onto the open line.
    void decode_onto_open(QByteArrayView piece);
    // The open line ends with `last_piece`: it is taken and appended to `blocks`.
    void close_open(QByteArrayView last_piece, QStringList& blocks);
    void take_block(const QString& block, bool may_hold_marker);
    void keep(const QString& text);

    QString open_text_;   // decoded part of the open line
    QByteArray open_raw_; // its bytes after the last ASCII byte seen
    bool open_ = false;
    QString custom_status_;
    QString custom_msg_;
    QString cleaned_;     // the lines that are no marker, joined with line feeds
    bool any_cleaned_ = false;
};
