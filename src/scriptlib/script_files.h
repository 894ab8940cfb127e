#pragma once

// Script files as both the script library and the mass run dialog see them:
// which files of a folder count as scripts and in what order, how a script's
// text is read and written, and the templates of new scripts.

#include <QByteArray>
#include <QList>
#include <QString>

struct ScriptFileEntry {
    QString name;  // file name with its extension
    QString path;  // full path
};

// The scripts directly inside `dir`: regular files (or links to them) whose
// names end in ".sh", ".ps1", ".bat" or ".py", compared case-sensitively,
// sorted by the code points of their names (upper case before lower case).
// A folder that is missing or cannot be read lists nothing.
QList<ScriptFileEntry> list_script_files(const QString& dir);

// True when the name ends in one of the four script extensions.
bool is_script_file_name(const QString& name);

enum class ScriptPlatform { Windows, Unix };

// The system this program runs on.
ScriptPlatform running_script_platform();

// "\r\n" on Windows, "\n" elsewhere.
QByteArray script_line_ending(ScriptPlatform platform);

// UTF-8 without a byte-order mark, every line break written as the
// platform's line ending. `text` separates lines with '\n'.
QByteArray encode_script_text(const QString& text, ScriptPlatform platform);

// Decodes strict UTF-8 (a leading byte-order mark is dropped) and turns
// CR LF and lone CR into '\n'. Throws std::runtime_error when the bytes are
// not valid UTF-8.
QString decode_script_text(const QByteArray& bytes);

// Reads a script file as text; throws std::runtime_error naming the file
// when it cannot be read or is not valid UTF-8.
QString read_script_file(const QString& path);

// Replaces the file's content atomically with the text in the running
// system's line ending; throws std::runtime_error on failure.
void write_script_file(const QString& path, const QString& text);

// Keeps letters and digits of any script, blanks, "-" and "_", then trims
// blanks at both ends. An empty result means there is no usable name.
QString clean_script_name(const QString& name);

struct ScriptType {
    QString entry;      // as offered to the user
    QString extension;  // with its dot
    QString content;    // the new file's text, lines separated by '\n'
};

// The four types in the order they are offered: Bash, PowerShell, Batch, Python.
const QList<ScriptType>& script_types();

// The type for a chosen entry: PowerShell, Batch or Python when the entry
// names it, Bash otherwise.
const ScriptType& script_type_for_entry(const QString& entry);
