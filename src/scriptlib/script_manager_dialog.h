#pragma once

#include <QDialog>
#include <QString>

class QPushButton;
class QTextEdit;
class QTreeWidget;
class ScriptHighlighter;

// The script library: the global scripts and those of one profile in a
// tree beside a highlighting editor. Edits that are not saved are never
// dropped without asking: leaving the script (another selection, a rebuilt
// tree, closing) first offers to save them.
class ScriptManagerDialog : public QDialog {
    Q_OBJECT
public:
    ScriptManagerDialog(const QString& profile_dir, QWidget* parent = nullptr);

    void reload_tree();
    void on_script_selected();
    void create_script(bool is_global);
    void save_script();
    void delete_script();

    // Closing asks about unsaved edits first and may stay open.
    void reject() override;

    QString profile_scripts_dir;
    QString current_script_path;

    QTreeWidget* tree;
    QTextEdit* editor;
    QPushButton* btn_add_global;
    QPushButton* btn_add_local;
    QPushButton* btn_delete;
    QPushButton* btn_save;
    ScriptHighlighter* highlighter;

private:
    // True when the current script may be left: nothing unsaved, or the user
    // saved or dropped the edits. False when the user cancelled or the save failed.
    bool _settle_unsaved_edits();
    void _write_current_script();
    void _show_no_script();
    void _select_current_path();
    QString _editor_text() const;
};

// The main window's "Скрипты" button: the library for the current profile,
// or a warning when no profile is loaded.
void manage_scripts(QWidget* window, const QString& current_profile_dir);
