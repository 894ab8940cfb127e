// Comparison dialog and run history on a large run: 1,000 nodes whose
// answers are 2,000 lines each, half of them differing in a few lines.
// Run: QT_QPA_PLATFORM=offscreen build/release/bench/bench_results
// Reference: GNU diff -u on one differing pair, in the same run.
#include "app/failure_hook.h"
#include "common/line_split.h"
#include "mass/history_db.h"
#include "mass/history_dialog.h"
#include "mass/multi_diff_dialog.h"
#include "mass/run_result_map.h"
#include "mass/unified_diff.h"
#include "bench_support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QListWidget>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextEdit>
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <vector>

using bench::thread_cpu_ms;
using bench::median;
using bench::peak_rss_kb;

namespace {

// Size of the generated run: 1,000 answers of 2,000 lines each, so the dialog and the history
// store see about two million lines in all.
constexpr int kNodes = 1000;
constexpr int kLines = 2000;

// Prints one figure per line as "name: value unit" with one decimal, flushing at once so the
// figures already printed survive if a later step hangs or crashes.
void figure(const char* name, double value, const char* unit)
{
    std::printf("%s: %.1f %s\n", name, value, unit);
    std::fflush(stdout);
}

// Even-numbered nodes get exactly the shared text; odd ones get a copy with random lines replaced
// and one line inserted. The fixed seed 42 gives the same run, and the same differing lines, on
// every invocation.
RunResultMap generate_run()
{
    QStringList lines;
    for (int i = 0; i < kLines; ++i)
        lines << QStringLiteral("%1 drwxr-xr-x 2 root root 4096 Dec 15 21:%2 entry-%1")
                     .arg(i, 5, 10, QLatin1Char('0'))
                     .arg(i % 60, 2, 10, QLatin1Char('0'));
    const QString common = lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
    QRandomGenerator rng(42);
    RunResultMap run;
    for (int n = 0; n < kNodes; ++n) {
        const QString name = QStringLiteral("узел-%1").arg(n);
        if (n % 2 == 0) {
            run.insert(name, common);
            continue;
        }
        QStringList changed = lines;
        // Three draws may hit the same index, so one to three lines are replaced. Each replacement
        // is wrapped in terminal colour escape sequences.
        for (int k = 0; k < 3; ++k)
            changed[int(rng.bounded(kLines))] = QStringLiteral("\x1b[31mchanged on %1\x1b[0m").arg(name);
        // Inserted after the replacements, so it shifts every later line by one and the answer has
        // kLines + 1 lines.
        changed.insert(int(rng.bounded(kLines)), QStringLiteral("extra line of %1").arg(name));
        run.insert(name, changed.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    }
    return run;
}

}  // namespace

int main(int argc, char** argv)
{
    // Keeps a platform the caller already chose and falls back to offscreen only when none is set.
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QTemporaryDir home;
    // HOME points into a temporary directory, so files the application places under the home
    // directory go there and are removed when home is destroyed at the end of main.
    qputenv("HOME", home.path().toUtf8());
    install_failure_hook();
    KestruneApplication app(argc, argv);

    const RunResultMap run = generate_run();
    std::printf("nodes: %d\nlines_per_answer: %d\n", kNodes, kLines);

    // Open: build the dialog (split, baseline, lists, failure tab, first
    // answer rendered) and get it on screen.
    QElapsedTimer t;
    t.start();
    double cpu = thread_cpu_ms();
    // Timed from construction through show to the processed events, so the figure covers
    // everything until the dialog is on screen; wall time and this thread's CPU time are reported
    // separately.
    auto dialog = std::make_unique<MultiDiffDialog>(run);
    dialog->show();
    QApplication::processEvents();
    figure("dialog_open_ms", t.nsecsElapsed() / 1e6, "ms");
    figure("dialog_open_cpu_ms", thread_cpu_ms() - cpu, "ms");

    // Selecting differing answers (odd rows), then the baseline again.
    std::vector<double> select_ms, select_cpu;
    // Twenty selections (rows 1, 11, ..., 191), each timed until its queued events are processed.
    for (int row = 1; row < 200; row += 10) {
        t.restart();
        cpu = thread_cpu_ms();
        dialog->diff_list->setCurrentRow(row);
        QApplication::processEvents();
        select_ms.push_back(t.nsecsElapsed() / 1e6);
        select_cpu.push_back(thread_cpu_ms() - cpu);
    }
    figure("select_differing_median_ms", median(select_ms), "ms");
    figure("select_differing_max_ms", *std::max_element(select_ms.begin(), select_ms.end()), "ms");
    figure("select_differing_cpu_median_ms", median(select_cpu), "ms");
    t.restart();
    cpu = thread_cpu_ms();
    dialog->diff_list->setCurrentRow(0);
    QApplication::processEvents();
    figure("select_baseline_ms", t.nsecsElapsed() / 1e6, "ms");
    figure("select_baseline_cpu_ms", thread_cpu_ms() - cpu, "ms");
    t.restart();
    cpu = thread_cpu_ms();
    dialog->detail_list->setCurrentRow(1);
    QApplication::processEvents();
    figure("select_raw_output_ms", t.nsecsElapsed() / 1e6, "ms");
    figure("select_raw_output_cpu_ms", thread_cpu_ms() - cpu, "ms");
    // The dialog is destroyed here, so it is no longer alive while the remaining measurements run.
    dialog.reset();

    // The diff alone against GNU diff -u on the same pair (the reference
    // includes starting the process and reading the files).
    const QString base = run.entries().at(0).second, other = run.entries().at(1).second;
    std::vector<double> ours;
    // Nine runs, and the median is reported, so one slow run does not set the figure.
    for (int i = 0; i < 9; ++i) {
        t.restart();
        const QStringList d = unified_diff(split_lines(base), split_lines(other), QStringLiteral("Эталон"),
                                           QStringLiteral("n"));
        ours.push_back(t.nsecsElapsed() / 1e6);
    }
    figure("unified_diff_pair_ms", median(ours), "ms");
    QTemporaryDir work;
    for (const auto& [file, text] : {std::pair{QStringLiteral("a.txt"), base}, std::pair{QStringLiteral("b.txt"), other}}) {
        QFile f(work.filePath(file));
        if (f.open(QIODevice::WriteOnly)) f.write(text.toUtf8());
    }
    std::vector<double> gnu;
    for (int i = 0; i < 9; ++i) {
        QProcess diff;
        diff.setWorkingDirectory(work.path());
        t.restart();
        diff.start(QStringLiteral("diff"), {QStringLiteral("-u"), QStringLiteral("a.txt"), QStringLiteral("b.txt")});
        // Waits up to 10 s. The output is read inside the timed span, so the figure includes
        // draining it.
        diff.waitForFinished(10000);
        diff.readAllStandardOutput();
        gnu.push_back(t.nsecsElapsed() / 1e6);
    }
    figure("gnu_diff_u_pair_ms", median(gnu), "ms");

    // History: store the run, then reopen it the way the history dialog does.
    HistoryDB db(work.filePath(QStringLiteral("ssh_history.db")));
    // Fifty small records labelled warm-up are stored before anything is timed, so the timed
    // writes do not go into an empty database.
    for (int i = 0; i < 50; ++i)
        db.add_record(QStringLiteral("Команда"), QStringLiteral("warm-up"), QStringLiteral("{}"));
    t.restart();
    const QString log = run.to_log_json();
    figure("log_json_ms", t.nsecsElapsed() / 1e6, "ms");
    figure("log_json_size", log.toUtf8().size() / 1048576.0, "MiB");
    t.restart();
    cpu = thread_cpu_ms();
    const QByteArray log_utf8 = run.to_log_utf8();
    figure("log_utf8_ms", t.nsecsElapsed() / 1e6, "ms");
    figure("log_utf8_cpu_ms", thread_cpu_ms() - cpu, "ms");

    // As a completed run is stored: handed to the writer thread. The GUI
    // thread's pause is the hand-over; "done" is until the row is committed.
    std::vector<double> gui, gui_cpu, done;
    bool failed = false;
    // Each of the five writes is waited for before the next starts. gui stops right after the
    // hand-over returns; done stops after wait_for_writes, so it includes the commit.
    for (int i = 0; i < 5; ++i) {
        t.restart();
        cpu = thread_cpu_ms();
        db.add_record_in_background(QStringLiteral("Команда"), QStringLiteral("ls -l /srv"), run,
                                    [&failed](const std::string& e) {
                                        std::printf("write failed: %s\n", e.c_str());
                                        failed = true;
                                    });
        gui.push_back(t.nsecsElapsed() / 1e6);
        gui_cpu.push_back(thread_cpu_ms() - cpu);
        db.wait_for_writes();
        done.push_back(t.nsecsElapsed() / 1e6);
    }
    figure("history_write_gui_median_ms", median(gui), "ms");
    figure("history_write_gui_max_ms", *std::max_element(gui.begin(), gui.end()), "ms");
    figure("history_write_gui_cpu_median_ms", median(gui_cpu), "ms");
    figure("history_write_done_median_ms", median(done), "ms");

    // The blocking write of a ready log, on the calling thread.
    std::vector<double> writes, write_cpu;
    for (int i = 0; i < 3; ++i) {
        t.restart();
        cpu = thread_cpu_ms();
        // Stores the JSON log built above, synchronously; the three rows added here join the five
        // from the background writes.
        db.add_record(QStringLiteral("Команда"), QStringLiteral("ls -l /srv"), log);
        writes.push_back(t.nsecsElapsed() / 1e6);
        write_cpu.push_back(thread_cpu_ms() - cpu);
    }
    figure("history_add_record_median_ms", median(writes), "ms");
    figure("history_add_record_max_ms", *std::max_element(writes.begin(), writes.end()), "ms");
    figure("history_add_record_cpu_median_ms", median(write_cpu), "ms");

    t.restart();
    // Times only the construction; the dialog is never shown.
    HistoryDialog history(&db);
    figure("history_dialog_open_ms", t.nsecsElapsed() / 1e6, "ms");

    // Reopen as view_result does: read the log, parse it, open the dialog.
    std::vector<double> reopen, reopen_cpu, read_ms, parse_ms, build_ms, read_cpu, parse_cpu;
    qsizetype reopened_size = 0;
    for (int i = 0; i < 3; ++i) {
        t.restart();
        cpu = thread_cpu_ms();
        // Reads the log of the first record in get_all_records' order; read_ms is the time up to
        // here.
        const QByteArray stored = db.get_log_utf8(db.get_all_records().first().id);
        read_ms.push_back(t.nsecsElapsed() / 1e6);
        read_cpu.push_back(thread_cpu_ms() - cpu);
        const RunResultMap reopened = RunResultMap::from_log_json(stored);
        // t is not restarted between phases, so each phase is the running total minus the earlier
        // phases: a read of 12 ms and a total of 30 ms after parsing give a parse time of 18 ms.
        parse_ms.push_back(t.nsecsElapsed() / 1e6 - read_ms.back());
        parse_cpu.push_back(thread_cpu_ms() - cpu - read_cpu.back());
        auto again = std::make_unique<MultiDiffDialog>(reopened);
        again->show();
        QApplication::processEvents();
        reopen.push_back(t.nsecsElapsed() / 1e6);
        reopen_cpu.push_back(thread_cpu_ms() - cpu);
        // Dialog time is what remains of the total after read and parse.
        build_ms.push_back(reopen.back() - read_ms.back() - parse_ms.back());
        reopened_size = reopened.size();
        // A round trip that changes any entry counts as a failure, like a failed write.
        failed = failed || reopened.entries() != run.entries();
    }
    figure("history_reopen_read_median_ms", median(read_ms), "ms");
    figure("history_reopen_parse_median_ms", median(parse_ms), "ms");
    figure("history_reopen_read_cpu_median_ms", median(read_cpu), "ms");
    figure("history_reopen_parse_cpu_median_ms", median(parse_cpu), "ms");
    figure("history_reopen_dialog_median_ms", median(build_ms), "ms");
    figure("history_reopen_run_median_ms", median(reopen), "ms");
    figure("history_reopen_run_cpu_median_ms", median(reopen_cpu), "ms");

    figure("peak_rss", peak_rss_kb() / 1024.0, "MiB");
    // Exit status is 0 only when no background write failed, every reopened run equalled the
    // original, and the last reopened run had as many entries as the generated one.
    return !failed && reopened_size == run.size() ? 0 : 1;
}
