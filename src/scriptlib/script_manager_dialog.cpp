/*
 * Edits the script files of two folders, the shared global folder and this profile's `scripts`
 * folder, through a tree on the left and a plain-text editor on the right. current_script_path
 * ties the two together: it is set only after a file was read into the editor, and _show_no_script
 * clears it while also emptying and disabling the editor and the save button. Create, delete,
 * switching selection and closing all call _settle_unsaved_edits before they leave the open
 * script. reload_tree blocks the tree's signals so that its own rebuild does not ask again.
 */
#include "scriptlib/script_manager_dialog.h"

#include "app/error_dialog.h"
#include "app/guarded.h"
#include "app/prompts.h"
#include "map/storage_paths.h"
#include "scriptlib/script_files.h"
#include "scriptlib/script_highlighter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSplitter>
#include <QTextEdit>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QVBoxLayout>
#include <stdexcept>

namespace {
// The exception's message is read as UTF-8.
QString error_text(const std::exception& e) { return QString::fromUtf8(e.what()); }
}  // namespace

ScriptManagerDialog::ScriptManagerDialog(const QString& profile_dir, QWidget* parent)
    : QDialog(parent), profile_scripts_dir(QDir(profile_dir).filePath(QStringLiteral("scripts")))
{
    setWindowTitle(QStringLiteral("Редактор скриптов"));
    resize(900, 600);
    // If the folder cannot be made, the constructor throws, so no dialog is shown. manage_scripts
    // does not catch this, so the exception reaches its caller.
    if (!QDir().mkpath(profile_scripts_dir))
        throw std::runtime_error(
            QStringLiteral("Cannot create the folder %1").arg(profile_scripts_dir).toStdString());

    auto* layout = new QVBoxLayout(this);
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    layout->addWidget(splitter);

    auto* left = new QWidget(splitter);
    auto* left_layout = new QVBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 0, 0);
    tree = new QTreeWidget(left);
    tree->setHeaderHidden(true);
    tree->setSelectionMode(QAbstractItemView::SingleSelection);
    left_layout->addWidget(tree);
    auto* buttons = new QHBoxLayout;
    btn_add_global = new QPushButton(QStringLiteral("+ Глобальный"), left);
    btn_add_local = new QPushButton(QStringLiteral("+ Локальный"), left);
    btn_delete = new QPushButton(QStringLiteral("Удалить"), left);
    buttons->addWidget(btn_add_global);
    buttons->addWidget(btn_add_local);
    buttons->addWidget(btn_delete);
    left_layout->addLayout(buttons);

    auto* right = new QWidget(splitter);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(0, 0, 0, 0);
    editor = new QTextEdit(right);
    editor->setAcceptRichText(false);
    editor->setFont(QFont(QStringLiteral("monospace"), 11));
    editor->setStyleSheet(QStringLiteral("background-color: #1e1e1e; color: #d4d4d4;"));
    // The editor and the save button stay disabled until a file is loaded, so no text can be typed
    // or saved without a path to write it to.
    editor->setEnabled(false);
    right_layout->addWidget(editor);
    btn_save = new QPushButton(QStringLiteral("Сохранить скрипт"), right);
    btn_save->setEnabled(false);
    right_layout->addWidget(btn_save);

    splitter->addWidget(left);
    splitter->addWidget(right);
    splitter->setSizes({250, 650});

    // The highlighter is parented to the editor's document, which owns it from then on.
    highlighter = new ScriptHighlighter(editor->document());

    connect(tree, &QTreeWidget::itemSelectionChanged, this, guarded(this, &ScriptManagerDialog::on_script_selected));
    connect(btn_add_global, &QPushButton::clicked, this, guarded([this](bool) { create_script(true); }));
    connect(btn_add_local, &QPushButton::clicked, this, guarded([this](bool) { create_script(false); }));
    connect(btn_delete, &QPushButton::clicked, this, guarded(this, &ScriptManagerDialog::delete_script));
    connect(btn_save, &QPushButton::clicked, this, guarded(this, &ScriptManagerDialog::save_script));

    // reload_tree must come last: it ends in _show_no_script, which touches the editor and the
    // save button, so both have to exist by then.
    reload_tree();
}

void ScriptManagerDialog::reload_tree()
{
    {
        // The callers have settled unsaved edits already; the selection
        // changes made here must not ask again.
        const QSignalBlocker blocker(tree);
        tree->clear();
        auto add_root = [this](const QString& title, const QString& dir) {
            auto* root = new QTreeWidgetItem(tree, {title});
            for (const ScriptFileEntry& entry : list_script_files(dir)) {
                auto* item = new QTreeWidgetItem(root, {entry.name});
                // Only leaf items carry a file path. Selecting a root item therefore reads an
                // empty path, which on_script_selected treats like having nothing selected.
                item->setData(0, Qt::UserRole, entry.path);
            }
            root->setExpanded(true);
        };
        add_root(QStringLiteral("Глобальные скрипты (Все профили)"), storage_paths().global_scripts_dir);
        add_root(QStringLiteral("Локальные скрипты (Этот профиль)"), profile_scripts_dir);
    }
    // This runs outside the blocker. Rebuilding the tree removed the item of any open script, so
    // the editor is emptied to match.
    _show_no_script();
}

void ScriptManagerDialog::on_script_selected()
{
    const QList<QTreeWidgetItem*> selected = tree->selectedItems();
    const QString path = selected.isEmpty() ? QString() : selected.first()->data(0, Qt::UserRole).toString();
    // Selecting the already open script again does nothing. An empty path still goes on to settle
    // edits and then clear the editor.
    if (!path.isEmpty() && path == current_script_path)
        return;
    // The tree's selection has already moved by now. If the user cancels or the save fails, the
    // selection is put back on the open script, and the signals are blocked so this slot is not
    // re-entered.
    if (!_settle_unsaved_edits()) {
        _select_current_path();
        return;
    }
    if (path.isEmpty()) {
        _show_no_script();
        return;
    }
    QString text;
    try {
        text = read_script_file(path);
    } catch (const std::exception& e) {
        // Nothing stays editable, so nothing can be saved over the unread file.
        _show_no_script();
        show_error(QStringLiteral("Ошибка чтения"), QStringLiteral("Не удалось прочитать файл:\n") + error_text(e),
                   this);
        return;
    }
    current_script_path = path;
    editor->setPlainText(text);
    // The freshly loaded text counts as unmodified, so leaving it straight away asks nothing.
    editor->document()->setModified(false);
    editor->setEnabled(true);
    btn_save->setEnabled(true);
}

void ScriptManagerDialog::create_script(bool is_global)
{
    QStringList entries;
    for (const ScriptType& type : script_types())
        entries << type.entry;
    const std::optional<QString> entry = prompts::get_item(
        this, QStringLiteral("Тип скрипта"), QStringLiteral("Выберите язык скрипта:"), entries, 0);
    if (!entry)
        return;
    const std::optional<QString> raw_name = prompts::get_text(
        this, QStringLiteral("Новый скрипт"), QStringLiteral("Введите название скрипта (без расширения):"));
    // A cancelled or blank name stops quietly. clean_script_name may still strip a name down to
    // nothing, which is why the result is checked again below.
    if (!raw_name || raw_name->trimmed().isEmpty())
        return;
    const QString name = clean_script_name(*raw_name);
    if (name.isEmpty())
        return;

    const ScriptType& type = script_type_for_entry(*entry);
    const QString dir = is_global ? storage_paths().global_scripts_dir : profile_scripts_dir;
    const QString path = QDir(dir).filePath(name + type.extension);
    const QFileInfo existing(path);
    // isSymLink is checked as well because exists() follows links and reports false for a link
    // whose target is missing.
    if (existing.exists() || existing.isSymLink()) {
        prompts::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Скрипт с таким именем уже существует!"));
        return;
    }
    // The rebuilt tree below drops the open script.
    if (!_settle_unsaved_edits())
        return;

    // The global folder may not exist yet; the profile folder was made in the constructor. If the
    // folder still cannot be made, the open below fails and throws.
    QDir().mkpath(dir);
    const QByteArray bytes = encode_script_text(type.content, running_script_platform());
    QFile file(path);
    // NewOnly: a file that appeared since the check above is still never touched.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw std::runtime_error(QStringLiteral("Cannot create %1: %2").arg(path, file.errorString()).toStdString());
    // A short write or a failed flush removes the partial file. Otherwise a retry with the same
    // name would be refused by the existence check above.
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        const QString reason = file.errorString();
        file.close();
        file.remove();
        throw std::runtime_error(QStringLiteral("Cannot write %1: %2").arg(path, reason).toStdString());
    }
    file.close();
    // The rebuilt tree shows the new file but does not select it.
    reload_tree();
}

void ScriptManagerDialog::save_script()
{
    if (current_script_path.isEmpty())
        return;
    try {
        _write_current_script();
    } catch (const std::exception& e) {
        show_error(QStringLiteral("Ошибка сохранения"),
                   QStringLiteral("Не удалось сохранить скрипт:\n") + error_text(e), this);
        return;
    }
    prompts::information(this, QStringLiteral("Успех"), QStringLiteral("Скрипт сохранен!"));
}

void ScriptManagerDialog::delete_script()
{
    if (current_script_path.isEmpty())
        return;
    if (!_settle_unsaved_edits())
        return;
    if (prompts::question(this, QStringLiteral("Подтверждение"), QStringLiteral("Удалить выбранный скрипт?"),
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton)
        != QMessageBox::Yes)
        return;
    // Deletion always targets the open script, not whatever the tree currently shows as selected.
    QFile file(current_script_path);
    if (!file.remove()) {
        show_error(QStringLiteral("Ошибка удаления"),
                   QStringLiteral("Не удалось удалить скрипт:\n") + file.errorString(), this);
        return;
    }
    // The rebuilt tree no longer has the deleted file, and reload_tree clears current_script_path.
    reload_tree();
}

void ScriptManagerDialog::reject()
{
    if (!_settle_unsaved_edits())
        return;
    // Escape and the window's close button both come through reject. If settling fails, the dialog
    // stays open.
    QDialog::reject();
}

bool ScriptManagerDialog::_settle_unsaved_edits()
{
    if (current_script_path.isEmpty() || !editor->document()->isModified())
        return true;
    const QMessageBox::StandardButton answer =
        prompts::question(this, QStringLiteral("Подтверждение"),
                          QStringLiteral("Сохранить изменения в скрипте?"),
                          QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::Yes);
    // "No" discards the edits. They stay in the editor and stay marked modified until another
    // script is loaded or the editor is cleared.
    if (answer == QMessageBox::No)
        return true;
    // Any answer other than Yes or No, such as Cancel, keeps the current script open.
    if (answer != QMessageBox::Yes)
        return false;
    try {
        _write_current_script();
    } catch (const std::exception& e) {
        show_error(QStringLiteral("Ошибка сохранения"),
                   QStringLiteral("Не удалось сохранить скрипт:\n") + error_text(e), this);
        return false;
    }
    return true;
}

void ScriptManagerDialog::_write_current_script()
{
    write_script_file(current_script_path, _editor_text());
    // This line is reached only when write_script_file returns normally. A thrown failure
    // therefore leaves the edits marked as unsaved.
    editor->document()->setModified(false);
}

void ScriptManagerDialog::_show_no_script()
{
    current_script_path.clear();
    editor->clear();
    editor->document()->setModified(false);
    editor->setEnabled(false);
    btn_save->setEnabled(false);
}

void ScriptManagerDialog::_select_current_path()
{
    const QSignalBlocker blocker(tree);
    // With no open script, the selection is simply left empty.
    tree->clearSelection();
    for (QTreeWidgetItemIterator it(tree); *it; ++it) {
        if (!current_script_path.isEmpty() && (*it)->data(0, Qt::UserRole).toString() == current_script_path) {
            tree->setCurrentItem(*it);
            return;
        }
    }
}

QString ScriptManagerDialog::_editor_text() const
{
    // The raw text keeps non-breaking spaces, which the plain-text view of
    // the document would turn into blanks.
    QString text = editor->document()->toRawText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

void manage_scripts(QWidget* window, const QString& current_profile_dir)
{
    if (current_profile_dir.isEmpty()) {
        prompts::warning(window, QStringLiteral("Ошибка"),
                         QStringLiteral("Сначала выберите профиль! Локальные скрипты привязываются к нему."));
        return;
    }
    // The dialog lives on the stack, and exec blocks until it closes.
    ScriptManagerDialog dialog(current_profile_dir, window);
    dialog.exec();
}
