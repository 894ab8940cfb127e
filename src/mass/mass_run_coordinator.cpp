/*
 * Runs one command or script over SSH on many map nodes: mass_ssh_nodes checks the profile and
 * keychain and asks for options, then _start labels each node, finds its credentials and queues
 * one worker per node on the host's pool. Workers report status, output lines and a final result
 * through signals carrying the run id, and every handler drops reports whose id is not the host's
 * current mass_run_id, so bumping that id (new run, cancel, exit) silences older workers.
 * check_mass_ssh_done finishes the run once mass_results holds mass_expected entries, stores it
 * and switches the button to showing results, from where failed nodes can be retried.
 */
#include "mass/mass_run_coordinator.h"

#include "app/guarded.h"
#include "app/prompts.h"
#include "keychain/credential_rules.h"
#include "keychain/keychain.h"
#include "map/computer_node.h"
#include "mass/history_db.h"
#include "mass/mass_progress_dialog.h"
#include "mass/mass_run_host.h"
#include "mass/mass_ssh_dialog.h"
#include "mass/mass_ssh_worker.h"
#include "mass/multi_diff_dialog.h"

#include <QMainWindow>
#include <QPushButton>
#include <QStatusBar>
#include <QSet>
#include <QThreadPool>

#include <cstdio>
#include <stdexcept>

namespace {
// Stored as the node's result text in place of command output, so these outcomes appear in the
// results and the history like any other.
const QString kNoCredentials = QStringLiteral("[ERROR] Не найден подходящий пароль в связке ключей для этого IP");
const QString kCancelled = QStringLiteral("[ERROR] Отменено пользователем");
}  // namespace

MassRunCoordinator::MassRunCoordinator(MassRunHost& host, QMainWindow& window) : host_(host), window_(window) {}

// Example: ["a", "a", "a #2"] gives ["a", "a #3", "a #2"], because "a #2" belongs to the third
// node; an empty list gives an empty list.
QStringList MassRunCoordinator::unique_labels(const QStringList& names)
{
    // Holds every original name up front, so a generated label never takes the name of a node that
    // comes later in the list.
    QSet<QString> taken(names.begin(), names.end());
    QSet<QString> used;
    QStringList labels;
    labels.reserve(names.size());
    for (const QString& name : names) {
        QString label = name;
        if (used.contains(label)) {
            // The later node of a name gets the next free number; a label
            // that names another node of the run is not free.
            for (int n = 2;; ++n) {
                label = QStringLiteral("%1 #%2").arg(name).arg(n);
                if (!used.contains(label) && !taken.contains(label))
                    break;
            }
        }
        used.insert(label);
        labels.append(label);
    }
    return labels;
}

// Called before the options dialog and again before a retry, since the profile or keychain may
// have changed while the results were open.
bool MassRunCoordinator::_ready_to_run() const
{
    QWidget* window = &window_;
    if (host_.mass_profile_dir().isEmpty()) {
        prompts::warning(window, QStringLiteral("Ошибка"), QStringLiteral("Профиль не выбран!"));
        return false;
    }
    Keychain* keychain = host_.mass_keychain();
    if (!keychain || !keychain->is_unlocked()) {
        prompts::warning(window, QStringLiteral("Ошибка"),
                         QStringLiteral("Для автоматического подключения необходимо настроить и разблокировать "
                                        "связку ключей паролей (кнопка 'Пароли')!"));
        return false;
    }
    return true;
}

void MassRunCoordinator::mass_ssh_nodes(const QList<ComputerNode*>& nodes)
{
    QWidget* window = &window_;
    if (!_ready_to_run())
        return;

    MassSshOptions options;
    {
        // The constructor and get_data can throw (script folder or file unreadable); at that point
        // nothing of the run state has changed yet.
        MassSshDialog dialog(host_.mass_profile_dir(), window);
        if (dialog.exec() != QDialog::Accepted)
            return;
        options = dialog.get_data();
    }
    // A chosen script whose file is missing also arrives here with an empty payload, so it is
    // refused the same way.
    if (options.payload.trimmed().isEmpty()) {
        prompts::warning(window, QStringLiteral("Внимание"), QStringLiteral("Пустая команда или скрипт не найден!"));
        return;
    }
    _start(nodes, options);
}

void MassRunCoordinator::_start(const QList<ComputerNode*>& nodes, const MassSshOptions& options)
{
    QWidget* window = &window_;
    // The vault is read and decrypted once for the run, not once per node,
    // and before anything changes: a damaged vault stops the run here.
    const Json rules = rules_of(host_.mass_keychain()->load_data());
    QList<ComputerNode*> taken;
    for (ComputerNode* node : nodes) {
        // With skip_offline set, offline nodes never enter the run and get neither a label nor a
        // result.
        if (options.skip_offline && node->status == QLatin1String("red"))
            continue;
        // Clears the failed mark of an earlier run and repaints before any worker starts, so only
        // this run's outcome will set it again.
        node->mass_ssh_error = false;
        node->update();
        host_.mass_node_marked(node);
        taken.append(node);
    }
    // When nothing is taken, the previous results, run id and progress dialog stay untouched.
    if (taken.isEmpty()) {
        prompts::information(window, QStringLiteral("Инфо"),
                             QStringLiteral("Нет доступных узлов для выполнения (возможно, они оффлайн и включен их "
                                            "пропуск)."));
        return;
    }

    QStringList names;
    for (const ComputerNode* node : taken)
        names.append(node->name);
    // Results are keyed by label; node_ids_ maps each label back to a node identity, so a node
    // removed from the map during the run is found missing later instead of being reached through
    // a stale pointer.
    labels_ = unique_labels(names);
    node_ids_.clear();
    for (qsizetype i = 0; i < taken.size(); ++i)
        node_ids_.insert(labels_[i], taken[i]->node_id());
    // complete_ lets this run finish exactly once; options_ is kept so the results dialog can
    // offer a retry with the same choices.
    complete_ = false;
    options_ = options;

    host_.mass_results = RunResultMap();
    // Counts every taken node, including those that will fail for lack of credentials below, since
    // they also get a result.
    host_.mass_expected = static_cast<int>(taken.size());
    host_.mass_run_type = options.is_script ? QStringLiteral("Скрипт") : QStringLiteral("Команда");
    host_.mass_run_name = options.is_script ? options.script_name : options.payload;

    // The dialog of an abandoned run goes; the run itself is stale from here.
    if (host_.mass_progress)
        host_.mass_progress->deleteLater();
    // Its button cancels the run until check_mass_ssh_done rewires it.
    host_.mass_progress = new MassProgressDialog(labels_, window);
    QObject::connect(host_.mass_progress->btn_close, &QPushButton::clicked, window,
                     guarded([this](bool) { cancel_mass_ssh(); }));
    host_.mass_progress->setWindowModality(Qt::WindowModal);
    host_.mass_progress->show();

    // Bumped before any worker of this run exists; workers get this id, and reports still arriving
    // from an earlier run now fail the handlers' checks.
    ++host_.mass_run_id;
    // The dialog allows 1 to 1000 threads; a value of zero or less falls back to 1000.
    host_.mass_pool->setMaxThreadCount(options.threads > 0 ? options.threads : 1000);

    const int run_id = host_.mass_run_id;
    for (qsizetype i = 0; i < taken.size(); ++i) {
        const QString& label = labels_[i];
        // A node without matching credentials fails at once without a worker, and
        // check_mass_ssh_done runs each time, so a run where no node has credentials completes
        // right here.
        const auto credentials = ssh_cred_from_rules(rules, taken[i]->ip);
        if (!credentials) {
            host_.mass_results.insert(label, kNoCredentials);
            host_.mass_progress->update_status(label, QStringLiteral("Неудачно"));
            _mark_node(label, true);  // failed like any other node, so marked like one
            check_mass_ssh_done();
            continue;
        }
        auto* worker = new MassSshWorker(run_id, label, taken[i]->ip, credentials->first, credentials->second,
                                         options.payload, options.is_script, options.script_name,
                                         options.use_sudo, options.timeout);
        // The number of workers that can run at once: 10 threads over 4 nodes gives 4.
        worker->bulk_threads = std::min<qsizetype>(host_.mass_pool->maxThreadCount(), taken.size());
        // The window is the context object, so these slots run on the window's thread although
        // workers emit from pool threads.
        QObject::connect(worker->signals, &MassSshSignals::status_changed, window,
                         guarded(this, &MassRunCoordinator::on_worker_status_changed));
        // Lines come by the read, not one by one: a chatty node must not wake
        // the window once per line.
        QObject::connect(worker->signals, &MassSshSignals::live_output_lines, window,
                         guarded(this, &MassRunCoordinator::on_worker_live_output_lines));
        QObject::connect(worker->signals, &MassSshSignals::finished, window,
                         guarded(this, &MassRunCoordinator::on_mass_ssh_result));
        host_.mass_pool->start(worker);
    }
}

// A closed progress dialog leaves its QPointer null; status updates are then dropped, while
// results are still recorded.
void MassRunCoordinator::on_worker_status_changed(int run_id, const QString& pc_name, const QString& status)
{
    if (run_id != host_.mass_run_id || !host_.mass_progress)
        return;
    host_.mass_progress->update_status(pc_name, status);
}

void MassRunCoordinator::on_worker_live_output(int run_id, const QString& pc_name, const QString& text)
{
    if (run_id != host_.mass_run_id || !host_.mass_progress)
        return;
    host_.mass_progress->append_live_output(pc_name, text);
}

void MassRunCoordinator::on_worker_live_output_lines(int run_id, const QString& pc_name, const QString& lines)
{
    if (run_id != host_.mass_run_id || !host_.mass_progress)
        return;
    host_.mass_progress->append_live_lines(pc_name, lines);
}

void MassRunCoordinator::on_mass_ssh_result(int run_id, const QString& pc_name, const QString& output)
{
    if (run_id != host_.mass_run_id)
        return;
    host_.mass_results.insert(pc_name, output);
    // Whether the node is marked failed is decided from the output text alone.
    _mark_node(pc_name, RunResultMap::is_failure(output));
    check_mass_ssh_done();
}

void MassRunCoordinator::_mark_node(const QString& label, bool failed)
{
    // A node removed during the run is simply not found.
    ComputerNode* node = host_._get_node_by_id(node_ids_.value(label));
    if (!node)
        return;
    node->mass_ssh_error = failed;
    node->update();
    host_.mass_node_marked(node);
}

// Progress is updated on every call; finishing happens once, e.g. with 5 expected and 3 results
// the bar shows 3 and the function returns.
void MassRunCoordinator::check_mass_ssh_done()
{
    const auto done = static_cast<int>(host_.mass_results.size());
    if (host_.mass_progress)
        host_.mass_progress->update_progress(done);
    if (done < host_.mass_expected || complete_)
        return;
    complete_ = true;

    // The run is stored on the history's writer thread, which reports a
    // failure from there; the window shows it in its status bar.
    QMainWindow* window = &window_;
    // May be called on the history writer thread; it only prints and queues the status bar message
    // onto the window's thread, capturing the window and not this coordinator.
    const auto report = [window](const std::string& error) {
        const QString text = QStringLiteral("Ошибка сохранения истории: ") + QString::fromStdString(error);
        std::printf("%s\n", text.toUtf8().constData());
        std::fflush(stdout);
        QMetaObject::invokeMethod(window, [window, text] { window->statusBar()->showMessage(text); },
                                  Qt::QueuedConnection);
    };
    // A missing history database and a throwing add_record_in_background both end in the same
    // report as a background failure.
    try {
        HistoryDB* history = host_.mass_history();
        if (!history)
            throw std::runtime_error("the history database is not open");
        history->add_record_in_background(host_.mass_run_type, host_.mass_run_name, host_.mass_results, report);
    } catch (const std::exception& e) {
        report(e.what());
    }

    if (host_.mass_progress) {
        QPushButton* button = host_.mass_progress->btn_close;
        button->setText(QStringLiteral("Показать результаты"));
        // Drops the cancel connection first; without it a click would both cancel and open the
        // results.
        QObject::disconnect(button, &QPushButton::clicked, nullptr, nullptr);
        QObject::connect(button, &QPushButton::clicked, &window_, guarded([this](bool) { show_mass_results(); }));
    }
}

// The id is bumped first, so results from workers still running are ignored; clear drops the
// workers not yet started.
void MassRunCoordinator::cancel_mass_ssh()
{
    ++host_.mass_run_id;
    host_.mass_pool->clear();
    // Every label still without a result gets the cancel text, so the result count reaches
    // mass_expected and the run completes and is stored with these entries; after completion
    // nothing is left to add and complete_ stops a second finish.
    for (const QString& label : std::as_const(labels_)) {
        if (host_.mass_results.contains(label))
            continue;
        host_.mass_results.insert(label, kCancelled);
        if (host_.mass_progress)
            host_.mass_progress->update_status(label, QStringLiteral("Отменено"));
        _mark_node(label, true);
    }
    check_mass_ssh_done();
}

// accept closes the progress dialog; offer_retry is called only once some run has started and left
// its options.
void MassRunCoordinator::show_mass_results()
{
    if (host_.mass_progress)
        host_.mass_progress->accept();
    if (host_.diff_dialog)
        host_.diff_dialog->deleteLater();
    host_.diff_dialog = new MultiDiffDialog(host_.mass_results, &window_);
    if (options_)
        host_.diff_dialog->offer_retry();
    if (host_.diff_dialog->exec() == MultiDiffDialog::Retry)
        retry_failed();
}

void MassRunCoordinator::retry_failed()
{
    if (!options_)
        return;
    // The node each failed label stood for, while it is still on the map.
    QList<ComputerNode*> nodes;
    QStringList found, gone;
    // Example: three failed labels with one node removed lists two to retry and names the third as
    // skipped.
    for (const auto& [label, text] : host_.mass_results.entries()) {
        if (!RunResultMap::is_failure(text))
            continue;
        if (ComputerNode* node = host_._get_node_by_id(node_ids_.value(label))) {
            nodes << node;
            found << label;
        } else {
            gone << label;
        }
    }
    QWidget* window = &window_;
    if (nodes.isEmpty()) {
        prompts::information(window, QStringLiteral("Повтор"),
                             QStringLiteral("Ни одного из неудачных узлов уже нет на карте."));
        return;
    }
    QString text = QStringLiteral("Повторить «%1» для узлов (%2):\n%3")
                       .arg(host_.mass_run_name.left(200))
                       .arg(found.size())
                       .arg(found.join(QStringLiteral(", ")));
    if (!gone.isEmpty())
        text += QStringLiteral("\n\nНет на карте, пропускаются: %1").arg(gone.join(QStringLiteral(", ")));
    const auto answer = prompts::question(window, QStringLiteral("Повтор для неудачных"), text,
                                          QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
    // The profile and keychain are checked again because they may have changed since the run;
    // _start then re-applies skip_offline and gives the retry its own run id and labels.
    if (answer != QMessageBox::Yes || !_ready_to_run())
        return;
    _start(nodes, *options_);
}

// complete_ is not set, so the abandoned run is never finished or stored; the new id makes any
// late report ignored.
void MassRunCoordinator::stop_for_exit()
{
    ++host_.mass_run_id;
    host_.mass_pool->clear();
    MassSshWorker::stop_all();
}
