#pragma once

#include <QApplication>
#include <QString>
#include <exception>

struct FailureReport {
    QString type;     // the failure's kind, e.g. "std::runtime_error"
    QString message;  // what()
    QString trace;    // chain of calls to the throw, innermost last; may be empty
    QString text() const;  // the whole report as shown to the user
};

// Describes a caught failure (call inside a catch block or with a stored
// exception_ptr). The trace is the one recorded when it was thrown.
FailureReport describe_failure(const std::exception_ptr& failure);

// The failure hook: shows "Критический сбой программы" with the report when
// an application object exists, else writes the report to standard error.
void global_exception_handler(const QString& type, const QString& value, const QString& trace);
void global_exception_handler(const std::exception_ptr& failure);

// Starts recording the chain of calls of every thrown exception on the GUI thread.
void install_failure_hook();

// The application object: nothing that escapes an event handler unwinds
// through Qt; it goes to the failure hook and the event loop goes on.
class KestruneApplication : public QApplication {
public:
    KestruneApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
