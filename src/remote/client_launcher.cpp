/*
 * Reads the client settings, asks build_launch_plan for the steps of a launch, and carries them
 * out in the plan's order. A step that throws stops the launch, and launch_client shows the error.
 * A watched client runs as a ProcessWatcher on the global pool, and its later errors reach the GUI
 * through a queued signal.
 */
#include "remote/client_launcher.h"

#include "app/error_dialog.h"
#include "app/guarded.h"
#include "app/prompts.h"
#include "app/settings_scopes.h"
#include "common/system_name.h"
#include "remote/process_watcher.h"

#include <QApplication>
#include <QClipboard>
#include <QPointer>
#include <QProcess>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <stdexcept>

namespace {

// cmdkey: the program waits for it; its exit status tells nothing useful.
void run_and_wait(const ClientCommand& cmd)
{
    // Only whether cmdkey started matters; its exit status is not looked at.
    const ClientOutcome outcome = run_client_process(cmd);
    if (!outcome.started)
        throw std::runtime_error(outcome.failure.toStdString());
}

void start_unwatched(const ClientCommand& cmd)
{
    QProcess process;
    // The first element is the program and the rest are its arguments; the shell string is not
    // used here.
    process.setProgram(cmd.arguments.value(0));
    process.setArguments(cmd.arguments.mid(1));
    // startDetached leaves the client running after this QProcess object is destroyed on return.
    if (!process.startDetached())
        throw std::runtime_error(process.errorString().toStdString());
}

void run_plan(QWidget* window, const LaunchPlan& plan, const ConnectionRequest& r)
{
    if (plan.clipboard_text)
        QApplication::clipboard()->setText(*plan.clipboard_text);
    if (plan.ssh_clipboard_notice)
        prompts::information(window, QStringLiteral("Авторизация SSH"),
                             QStringLiteral("В Windows пароль скопирован в буфер обмена.\n\n"
                                            "После открытия консоли нажмите ПРАВУЮ кнопку мыши для вставки пароля "
                                            "и нажмите Enter."));
    // A throw here ends the launch before any client starts.
    if (plan.store_credential)
        run_and_wait(*plan.store_credential);
    if (plan.unwatched) {
        try {
            start_unwatched(*plan.unwatched);
        } catch (...) {
            // The stored credential must not outlive a client that never came.
            if (plan.remove_credential)
                run_client_process(*plan.remove_credential);
            throw;
        }
    }
    if (plan.remove_credential) {
        // Bound to the application, not the window: the credential goes even
        // when the window closes first.
        QTimer::singleShot(5000, qApp, guarded([cmd = *plan.remove_credential] { run_and_wait(cmd); }));
    }
    if (plan.watched) {
        auto* watcher = new ProcessWatcher(*plan.watched, r.proto, r.password);
        // Without a window, the application is the context, so errors are still delivered; with a
        // window, the connection ends when the window is destroyed.
        QObject* context = window ? static_cast<QObject*>(window) : qApp;
        // The QPointer becomes null if the window goes away, and the dialog then shows without a
        // parent.
        QPointer<QWidget> parent = window;
        const QString title = QStringLiteral("Ошибка ") + r.proto;
        QObject::connect(watcher->signals, &ProcessWatcherSignals::error_occurred, context,
                         guarded([parent, title](const QString& text) { show_error(title, text, parent); }),
                         Qt::QueuedConnection);
        QThreadPool::globalInstance()->start(watcher);
    }
}

}  // namespace

ClientSettings read_client_settings()
{
    const auto settings = open_settings_scope(QStringLiteral("AppConfig"));
    ClientSettings s;
    // Stored values are taken as they are, and the struct's defaults fill in missing keys;
    // pick_terminal copes with an unknown terminal.
    s.terminal = settings->value(QStringLiteral("terminal"), s.terminal).toString();
    s.rdp_client = settings->value(QStringLiteral("rdp_client"), s.rdp_client).toString();
    s.vnc_client = settings->value(QStringLiteral("vnc_client"), s.vnc_client).toString();
    return s;
}

void launch_client(QWidget* window, const ConnectionRequest& request)
{
    try {
        // A program counts as installed when findExecutable finds it on the PATH.
        const LaunchPlan plan =
            build_launch_plan(request, current_system_name(), read_client_settings(),
                              [](const QString& program) { return !QStandardPaths::findExecutable(program).isEmpty(); });
        run_plan(window, plan, request);
    } catch (const std::exception& e) {
        show_error(QStringLiteral("Системная ошибка запуска"),
                   QStringLiteral("Не удалось подготовить запуск %1:\n%2").arg(request.proto, QString::fromUtf8(e.what())),
                   window);
    }
}
