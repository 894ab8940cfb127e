#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <utility>

// Node name → final output text of one mass run, in the order the results
// were added. A second result under a name replaces the first in place.
class RunResultMap {
public:
    using Entry = std::pair<QString, QString>;

    void insert(const QString& name, const QString& text);
    bool contains(const QString& name) const;
    QString value(const QString& name) const;
    qsizetype size() const { return entries_.size(); }
    bool isEmpty() const { return entries_.isEmpty(); }
    const QList<Entry>& entries() const { return entries_; }

    // A text that begins with "[ERROR]" marks a failed node.
    static bool is_failure(const QString& text);

    // The history's log form: one line, ", " and ": " between members,
    // non-ASCII kept, member order kept.
    QString to_log_json() const;
    // The same log as UTF-8 bytes, as it is stored.
    QByteArray to_log_utf8() const;
    // Reads the log form back in member order; throws std::runtime_error
    // when the text is not a JSON object of strings.
    static RunResultMap from_log_json(const QString& log);
    static RunResultMap from_log_json(const QByteArray& log_utf8);
    // Spare capacity past the end of a log that lets from_log_json read it
    // in place instead of copying it.
    static constexpr qsizetype log_padding = 64;

private:
    qsizetype index_of(const QString& name) const;
    QList<Entry> entries_;
};
