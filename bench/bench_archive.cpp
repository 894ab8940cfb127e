// Export "full" and import of 200 profiles (5,000 files, about 200 MB)
// through the main window, against `zip -r -6` and `unzip` on the same tree in
// the same run. Usage: bench_archive [rounds]   (median of the rounds)
#include "app/prompts.h"
#include "archive/export_dialog.h"
#include "archive/zip_io.h"
#include "map/storage_paths.h"
#include "workspace/network_map_app.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs f once and returns its wall time in seconds on the steady clock, so a change of the system
// clock during a round does not bend the figure.
template <typename F>
double time_s(F&& f)
{
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Takes the samples by value, so the caller's vector keeps its order; an even count averages the
// two middle values, e.g. {1, 4, 2, 3} sorts to {1, 2, 3, 4} and gives 2.5.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void write(const QString& path, const QByteArray& bytes)
{
    // QFile does not create folders, so the parents are made first; a failed open or a short write
    // ends the benchmark with exit code 1 rather than timing an incomplete tree.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
}

// Text an administrator keeps: words from a small vocabulary, compressing
// about as well as scripts and map documents do.
QByteArray text(QRandomGenerator& rng, int size)
{
    // Each word is followed by a number 0 to 255 and a space until the buffer reaches size, then
    // the overshoot is cut off; the longest piece, a Cyrillic word of 20 UTF-8 bytes plus three
    // digits and a space, fits in the 32 spare bytes reserved.
    static const char* words[] = {"ping", "host", "10.0.0.", "server", "router", "echo", "if", "then", "fi",
                                  "\"name\": ", "\"ip\": ", "sudo", "systemctl", "restart", "nginx", "$HOST",
                                  "for", "in", "do", "done", "\n", "    ", "Сервер", "коммутатор", "{", "}"};
    QByteArray out;
    out.reserve(size + 32);
    while (out.size() < size) {
        out += words[rng.bounded(int(std::size(words)))];
        out += QByteArray::number(rng.bounded(256));
        out += ' ';
    }
    out.truncate(size);
    return out;
}

QByteArray noise(QRandomGenerator& rng, int size)
{
    // The buffer is left uninitialized because fillRange overwrites it in 32-bit words; for 500 *
    // 1024 bytes that is 128,000 words covering every byte.
    QByteArray out(size, Qt::Uninitialized);
    rng.fillRange(reinterpret_cast<quint32*>(out.data()), size / 4);
    return out;
}

// 200 profiles of 25 files: a map picture (incompressible, 500 KB), the map
// document (50 KB) and 23 scripts (20 KB each); plus DATA_DIR's icons.
qint64 make_tree(const QString& base)
{
    // The fixed seed makes the tree the same in every run. The returned count covers only the
    // profile files: 200 * (512,000 + 51,200 + 23 * 20,480) = 206,848,000 bytes, printed as 206.8
    // MB.
    QRandomGenerator rng(42);
    qint64 bytes = 0;
    for (int p = 0; p < 200; ++p) {
        const QString dir = base + QStringLiteral("/profiles/profile_%1").arg(p);
        const QByteArray map = noise(rng, 500 * 1024), data = text(rng, 50 * 1024);
        write(dir + QStringLiteral("/map.png"), map);
        write(dir + QStringLiteral("/.data"), data);
        bytes += map.size() + data.size();
        for (int s = 0; s < 23; ++s) {
            const QByteArray script = text(rng, 20 * 1024);
            write(dir + QStringLiteral("/scripts/script_%1.sh").arg(s), script);
            bytes += script.size();
        }
    }
    return bytes;
}

// Blocks with no timeout; a process that crashes returns -1, which callers treat like any non-zero
// exit code.
int run(const QString& program, const QStringList& args, const QString& cwd)
{
    QProcess p;
    p.setWorkingDirectory(cwd);
    p.start(program, args);
    p.waitForFinished(-1);
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    // HOME and XDG_CONFIG_HOME point into a temporary folder before QApplication is built, so the
    // window's settings come from there and not from the user's.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/.config")));
    QApplication app(argc, argv);
    // A missing, zero or non-numeric argument gives at least one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    QTemporaryDir work;
    const QString source_base = work.filePath(QStringLiteral("source"));
    const qint64 bytes = make_tree(source_base);
    NetworkMapApp source(source_base);  // also writes the default icons into data
    const QString archive = work.filePath(QStringLiteral("export.zip"));
    const QString reference = work.filePath(QStringLiteral("reference.zip"));

    std::vector<double> ours_export, zip_export, ours_import, unzip_import, copy_step, pack_step;
    for (int r = 0; r < rounds; ++r) {
        // Without the old reference removed, zip would update last round's archive instead of
        // building a new one.
        QFile::remove(reference);
        zip_export.push_back(time_s([&] {
            if (run(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-r"), QStringLiteral("-6"), reference,
                                            QStringLiteral("profiles"), QStringLiteral("data")},
                    source_base) != 0)
                std::exit(1);
        }));

        // Must be set before export_data, which asks for the save path during the call; every
        // other prompt is answered Ok.
        set_prompt_responder([&](const Prompt& p) -> QVariant {
            return p.kind == Prompt::Kind::SaveFile ? QVariant(archive) : QVariant(int(QMessageBox::Ok));
        });
        // A zero-delay timer fires only once export_data's modal dialog runs its own event loop,
        // where it picks the full export and accepts.
        QTimer::singleShot(0, [] {
            auto* dialog = qobject_cast<ExportDialog*>(QApplication::activeModalWidget());
            dialog->rb_full->setChecked(true);
            dialog->accept();
        });
        set_storage_base(source_base);  // the import window of the last round moved it
        ours_export.push_back(time_s([&] { source.export_data(); }));

        // The two halves of an export on their own: the staging copy and the packing.
        const QString staged = work.filePath(QStringLiteral("staged"));
        // The copy and the packing are timed apart on a fresh staging folder, which is removed
        // afterwards so the next round starts from nothing.
        copy_step.push_back(time_s([&] { zip_io::copy_tree(source_base, staged); }));
        pack_step.push_back(time_s([&] { zip_io::pack_folder(staged, work.filePath(QStringLiteral("pack_only.zip"))); }));
        QDir(staged).removeRecursively();
        QFile::remove(work.filePath(QStringLiteral("pack_only.zip")));

        // Each round unzips into its own folder, so unzip never meets files from an earlier round.
        const QString unzip_dir = work.filePath(QStringLiteral("unzipped_%1").arg(r));
        unzip_import.push_back(time_s([&] {
            if (run(QStringLiteral("unzip"), {QStringLiteral("-q"), reference, QStringLiteral("-d"), unzip_dir}, work.path()) != 0)
                std::exit(1);
        }));

        const QString target_base = work.filePath(QStringLiteral("target_%1").arg(r));
        NetworkMapApp target(target_base);
        // The import asks for the archive to open and confirms with Yes; clearing the responder
        // afterwards leaves later prompts unanswered by it.
        set_prompt_responder([&](const Prompt& p) -> QVariant {
            return p.kind == Prompt::Kind::OpenFile ? QVariant(archive) : QVariant(int(QMessageBox::Yes));
        });
        ours_import.push_back(time_s([&] { target.import_data(); }));
        set_prompt_responder({});
        // profile_199 and script_22 are the last indices of make_tree's loops, so their presence
        // shows the import reached the end of the tree.
        if (!QFileInfo::exists(target_base + QStringLiteral("/profiles/profile_199/scripts/script_22.sh"))) {
            std::fprintf(stderr, "import incomplete\n");
            return 1;
        }
        QDir(unzip_dir).removeRecursively();
        QDir(target_base).removeRecursively();
    }

    // Ratios above 1 mean the application is slower than the reference tool; the archive sizes
    // printed below come from the last round.
    const double ex = median(ours_export), zx = median(zip_export), im = median(ours_import), uz = median(unzip_import);
    // 5000 is 200 profiles of 25 files; the icons written into data are not counted here or in
    // bytes.
    std::printf("tree_files: 5000 files\n");
    std::printf("tree_size: %.1f MB\n", double(bytes) / 1e6);
    std::printf("export_full: %.3f s\n", ex);
    std::printf("zip_r_6: %.3f s\n", zx);
    std::printf("export_vs_zip: %.2f x\n", ex / zx);
    std::printf("export_copy_step: %.3f s\n", median(copy_step));
    std::printf("export_pack_step: %.3f s\n", median(pack_step));
    std::printf("archive_size: %.1f MB\n", double(QFileInfo(archive).size()) / 1e6);
    std::printf("reference_archive_size: %.1f MB\n", double(QFileInfo(reference).size()) / 1e6);
    std::printf("import: %.3f s\n", im);
    std::printf("unzip: %.3f s\n", uz);
    std::printf("import_vs_unzip: %.2f x\n", im / uz);
    return 0;
}
