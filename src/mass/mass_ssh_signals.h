#pragma once

#include <QMetaMethod>
#include <QObject>
#include <QString>

// Signal carrier of one MassSshWorker. Every signal carries the run id and
// the node name unchanged, so the coordinator can drop signals of an old run.
class MassSshSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether anyone takes the live lines one by one; a node printing a
    // million lines need not emit them singly to nobody.
    bool wants_each_line() const
    {
        return isSignalConnected(QMetaMethod::fromSignal(&MassSshSignals::live_output));
    }

Q_SIGNALS:
    // "Подключение...", "Выполнение", then one final "Успешно" or "Неудачно".
    void status_changed(int run_id, const QString& pc_name, const QString& text);
    // The node's final output, once, right after the final status.
    void finished(int run_id, const QString& pc_name, const QString& text);
    // One line of the remote standard output, without its line end.
    void live_output(int run_id, const QString& pc_name, const QString& text);
    // The same lines, those one read brought in one go, joined with line
    // feeds (a line holds none of its own; an empty text is one empty line):
    // a node that prints a million lines wakes its receiver per read, not per
    // line, and the lines are never made one by one.
    void live_output_lines(int run_id, const QString& pc_name, const QString& joined_lines);
};
