/*
 * Turns an escaped exception into a readable report and shows it. describe_failure takes the
 * frames recorded at the latest throw on this thread and names each one through dladdr and the
 * demangler. It then rethrows the stored exception to learn its type and its what() text.
 * global_exception_handler shows the report in the error dialog when an application object exists,
 * and otherwise prints it to standard error. KestruneApplication::notify and guarded both send
 * escaped exceptions here. Traces appear only after install_failure_hook has switched recording
 * on.
 */
#include "app/failure_hook.h"

#include "app/error_dialog.h"
#include "app/throw_trace.h"

#include <QCoreApplication>
#include <cstdio>
#include <cxxabi.h>
#include <dlfcn.h>
#include <memory>
#include <typeinfo>

namespace {

QString demangle(const char* name)
{
    int status = 0;
    // __cxa_demangle allocates its result with malloc, so the unique_ptr frees it with std::free.
    // When status is nonzero, the raw mangled name is returned instead.
    std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && out ? QString::fromUtf8(out.get()) : QString::fromUtf8(name);
}

QString format_frame(void* address)
{
    Dl_info info{};
    // A frame with a symbol name shows the demangled name. A frame inside a known object file but
    // without a symbol shows the file and its hex address. Anything else shows the bare hex
    // address.
    if (dladdr(address, &info) && info.dli_sname)
        return demangle(info.dli_sname);
    if (info.dli_fname)
        return QStringLiteral("%1 [%2]").arg(QString::fromUtf8(info.dli_fname),
                                             QString::number(reinterpret_cast<quintptr>(address), 16));
    return QStringLiteral("0x") + QString::number(reinterpret_cast<quintptr>(address), 16);
}

QString format_trace()
{
    int count = 0;
    // These are the frames of the latest throw recorded on the calling thread. With a count of 0
    // or 1 the loop adds nothing, so the result is empty and text() omits the traceback header.
    void* const* frames = last_throw_frames(&count);
    QStringList lines;
    // frames[0] is the recorder itself; innermost first, so walk backwards.
    for (int i = count - 1; i >= 1; --i)
        lines << QStringLiteral("  ") + format_frame(frames[i]);
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

QString FailureReport::text() const
{
    QString out;
    if (!trace.isEmpty())
        out += QStringLiteral("Traceback (most recent call last):\n") + trace + QLatin1Char('\n');
    out += type + QStringLiteral(": ") + message;
    return out;
}

FailureReport describe_failure(const std::exception_ptr& failure)
{
    FailureReport report;
    report.trace = format_trace();
    try {
        // Rethrowing is how the stored exception is reached. A std::exception yields its dynamic
        // type and what(); anything else yields the runtime's current type name, or "unknown" when
        // there is none.
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        report.type = demangle(typeid(e).name());
        report.message = QString::fromUtf8(e.what());
    } catch (...) {
        const std::type_info* t = abi::__cxa_current_exception_type();
        report.type = t ? demangle(t->name()) : QStringLiteral("unknown");
        report.message = QStringLiteral("(no message)");
    }
    return report;
}

void global_exception_handler(const QString& type, const QString& value, const QString& trace)
{
    FailureReport report{type, value, trace};
    // Without an application object no dialog can be built, so the report goes to standard error
    // instead.
    if (QCoreApplication::instance()) {
        show_error(QStringLiteral("Критический сбой программы"), report.text(), nullptr);
        return;
    }
    std::fprintf(stderr, "%s\n", report.text().toLocal8Bit().constData());
}

void global_exception_handler(const std::exception_ptr& failure)
{
    const FailureReport r = describe_failure(failure);
    global_exception_handler(r.type, r.message, r.trace);
}

void install_failure_hook()
{
    set_throw_recording(true);
}

KestruneApplication::KestruneApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool KestruneApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        global_exception_handler(std::current_exception());
        // Returning false reports the event as not handled, and the event loop carries on.
        return false;
    }
}
