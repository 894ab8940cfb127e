/*
 * Builds the mass run options dialog: a command tab whose editable list is filled from the stored
 * history, a script tab listing script files from the profile's scripts folder and the global one,
 * and controls for concurrency, time limit, sudo and skipping offline nodes. The constructor
 * restores the last choices from settings; accept saves every choice, moving the typed command to
 * the front of a history of at most ten, then closes. get_data turns the widgets into
 * MassSshOptions afterwards, reading and decoding the chosen script file at that moment.
 */
#include "mass/mass_ssh_dialog.h"

#include "app/settings_scopes.h"
#include "common/file_util.h"
#include "map/storage_paths.h"
#include "scriptlib/script_files.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFormLayout>
#include <QLabel>
#include <QSettings>
#include <QSpinBox>
#include <QStringDecoder>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace {

// The history's only entry until a history has been stored.
const QString kDefaultCommand = QStringLiteral("/opt/kaspersky/klnagent64/bin/klnagchk");
constexpr int kHistorySize = 10;

// A missing key gives the default, a stored single string gives one entry, and anything else goes
// through toStringList; a stored empty list leaves the command list empty.
QStringList stored_history(const QSettings& s)
{
    const QVariant value = s.value(QStringLiteral("cmd_history"));
    if (!value.isValid())
        return {kDefaultCommand};
    // A single stored string is a history of one entry.
    if (value.typeId() == QMetaType::QString)
        return {value.toString()};
    return value.toStringList();
}

}  // namespace

MassSshDialog::MassSshDialog(const QString& profile_dir, QWidget* parent)
    : QDialog(parent), settings(open_settings_scope(QStringLiteral("MassSsh")))
{
    setWindowTitle(QStringLiteral("Массовый скрипт (SSH)"));
    resize(450, 300);

    auto* layout = new QVBoxLayout(this);
    tabs = new QTabWidget(this);
    layout->addWidget(tabs);

    auto* command_tab = new QWidget(tabs);
    auto* command_layout = new QVBoxLayout(command_tab);
    cmd_edit = new QComboBox(command_tab);
    cmd_edit->setEditable(true);
    // Typing does not add items; the history changes only in accept.
    cmd_edit->setInsertPolicy(QComboBox::NoInsert);
    cmd_edit->addItems(stored_history(*settings));
    command_layout->addWidget(cmd_edit);
    command_layout->addStretch();
    tabs->addTab(command_tab, QStringLiteral("Одиночная команда"));

    auto* script_tab = new QWidget(tabs);
    auto* script_layout = new QVBoxLayout(script_tab);
    script_combo = new QComboBox(script_tab);
    script_combo->setEditable(true);
    script_combo->setInsertPolicy(QComboBox::NoInsert);
    script_layout->addWidget(script_combo);
    script_layout->addStretch();
    tabs->addTab(script_tab, QStringLiteral("Файл скрипта"));

    // mkpath also succeeds when the folder already exists; a failure throws before anything is
    // listed.
    const QString local_dir = QDir(profile_dir).filePath(QStringLiteral("scripts"));
    if (!QDir().mkpath(local_dir))
        throw std::runtime_error(("Cannot create folder " + local_dir).toStdString());
    // Local scripts come first; each item keeps its full path as data, which is what is remembered
    // and later read, while the prefix is only display text.
    _list_scripts(local_dir, QStringLiteral("[Локальный] "));
    _list_scripts(storage_paths().global_scripts_dir, QStringLiteral("[Глобальный] "));

    auto* form = new QFormLayout;
    threads_spin = new QSpinBox(this);
    // The lower bound of 1 means the coordinator's fallback for zero threads never comes from this
    // dialog.
    threads_spin->setRange(1, 1000);
    form->addRow(QStringLiteral("Одновр. подключений:"), threads_spin);
    timeout_spin = new QSpinBox(this);
    timeout_spin->setRange(1, 3600);
    timeout_spin->setSuffix(QStringLiteral(" сек"));
    form->addRow(QStringLiteral("Макс. время выполнения:"), timeout_spin);
    sudo_cb = new QCheckBox(QStringLiteral("Выполнить от имени root/Admin (через sudo)"), this);
    form->addRow(new QLabel(QString(), this), sudo_cb);
    skip_offline_cb = new QCheckBox(QStringLiteral("Пропустить оффлайн узлы (красные на карте)"), this);
    form->addRow(new QLabel(QString(), this), skip_offline_cb);
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &MassSshDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &MassSshDialog::reject);
    layout->addWidget(buttons);

    // Runs last, because restoring the script needs the listed items and every widget must exist.
    _restore_choices();
}

MassSshDialog::~MassSshDialog() = default;

// A folder that is missing or unreadable throws, the global one included, which fails the whole
// constructor.
void MassSshDialog::_list_scripts(const QString& folder, const QString& prefix)
{
    const QDir dir(folder);
    if (!dir.exists() || !QFileInfo(folder).isReadable())
        throw std::runtime_error(("Cannot list folder " + folder).toStdString());
    // The very scripts the script library shows and edits.
    for (const ScriptFileEntry& script : list_script_files(folder))
        script_combo->addItem(prefix + script.name, script.path);
}

void MassSshDialog::_restore_choices()
{
    bool ok = false;
    const int tab = settings->value(QStringLiteral("last_tab"), 0).toInt(&ok);
    // A value that is not a number or is out of range, e.g. 5 with two tabs, keeps the first tab.
    if (ok && tab >= 0 && tab < tabs->count())
        tabs->setCurrentIndex(tab);

    const QString last_script = settings->value(QStringLiteral("last_script_path"), QString()).toString();
    if (!last_script.isEmpty()) {
        const int index = script_combo->findData(last_script);
        // A remembered script no longer listed leaves the first item selected.
        if (index >= 0)
            script_combo->setCurrentIndex(index);
    }

    // QSpinBox::setValue clamps a stored value outside the range, e.g. a timeout of 5000 becomes
    // 3600.
    threads_spin->setValue(read_int_setting(*settings, QStringLiteral("threads"), 10));
    timeout_spin->setValue(read_int_setting(*settings, QStringLiteral("timeout"), 30));
    sudo_cb->setChecked(read_bool_lenient(*settings, QStringLiteral("sudo"), true));
    skip_offline_cb->setChecked(read_bool_lenient(*settings, QStringLiteral("skip_offline"), true));
}

void MassSshDialog::accept()
{
    // The history is updated from the command field whichever tab is chosen.
    const QString typed = cmd_edit->currentText().trimmed();
    QStringList history;
    for (int i = 0; i < cmd_edit->count(); ++i)
        history.append(cmd_edit->itemText(i));
    // Example: items [a, b, c] with "b" typed give [b, a, c]; a new command is put first and the
    // list is then cut to ten.
    history.removeOne(typed);
    history.prepend(typed);
    settings->setValue(QStringLiteral("cmd_history"), QStringList(history.mid(0, kHistorySize)));
    settings->setValue(QStringLiteral("threads"), threads_spin->value());
    settings->setValue(QStringLiteral("timeout"), timeout_spin->value());
    settings->setValue(QStringLiteral("sudo"), sudo_cb->isChecked());
    settings->setValue(QStringLiteral("skip_offline"), skip_offline_cb->isChecked());
    settings->setValue(QStringLiteral("last_tab"), tabs->currentIndex());
    const QString path = script_combo->currentData().toString();
    // Keeps the previous remembered script when the current entry carries no path, such as when no
    // scripts are listed.
    if (!path.isEmpty())
        settings->setValue(QStringLiteral("last_script_path"), path);
    // Writes the settings out before the dialog closes.
    settings->sync();
    QDialog::accept();
}

MassSshOptions MassSshDialog::get_data() const
{
    MassSshOptions out;
    // Index 1 is the script tab, added second.
    out.is_script = tabs->currentIndex() == 1;
    if (out.is_script) {
        const QString path = script_combo->currentData().toString();
        // No path or a missing file leaves payload and name empty, which the coordinator refuses
        // as an empty command.
        if (!path.isEmpty() && QFileInfo(path).isFile()) {
            const QByteArray bytes = read_file(path);
            // Invalid bytes raise an error instead of being silently replaced, so a broken script
            // is never sent.
            QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            QString text = decode(bytes);
            if (decode.hasError())
                throw std::runtime_error(("Script is not valid UTF-8: " + path).toStdString());
            // CRLF pairs go first; replacing lone CRs first would turn "a\r\nb" into "a\n\nb".
            text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
            out.script_name = QFileInfo(path).fileName();
            out.payload = text;
        }
    } else {
        // Taken untrimmed, unlike the history entry; the coordinator only checks that the trimmed
        // text is not empty.
        out.payload = cmd_edit->currentText();
    }
    out.use_sudo = sudo_cb->isChecked();
    out.threads = threads_spin->value();
    out.timeout = timeout_spin->value();
    out.skip_offline = skip_offline_cb->isChecked();
    return out;
}
