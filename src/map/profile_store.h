#pragma once

#include "common/json_text.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <stdexcept>
#include <vector>

// One entry of the `nodes` array of `.data`.
struct NodeRecord {
    QString name;
    QString ip;
    QString group;
    QString model;
    bool track = false;
    int interval = 10;
    int retries = 3;
    double x = 0.0;
    double y = 0.0;
};

// The `.data` document of a profile.
struct ProfileDocument {
    std::vector<NodeRecord> nodes;
    QString map_file;  // empty: null (no picture)
    QString bg_color = QStringLiteral("#ffffff");
    bool pings_paused = false;
    bool edit_locked = false;
};

// A `.data` that cannot be taken: not JSON, or a key missing or of the wrong type.
class ProfileFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Checks the whole document before anything is built from it.
ProfileDocument parse_profile_document(const QByteArray& text);

Json profile_document_json(const ProfileDocument& doc);

// `.data` of a new profile: one line, escaped, no final break.
QByteArray new_profile_data();

// `.data` as save writes it: indent 4, UTF-8 kept, no final break.
QByteArray saved_profile_data(const ProfileDocument& doc);

// The comparison form used by the close check: x and y rounded to one
// decimal, nodes sorted by name then ip (code points, stable).
Json comparison_form(const ProfileDocument& doc);

// The stored `.data` in comparison form, as far as it could be brought there:
// null when it cannot be read, else the document with as many node records
// rounded and sorted as succeeded.
Json stored_comparison_form(const QString& data_path);

double round_one_decimal(double v);

// Deep equality of JSON values: object members in any order, numbers by value.
bool json_equal(const Json& a, const Json& b);

// The profile folders of PROFILES_DIR and the files in them.

// `.data` of a profile folder.
QString profile_data_path(const QString& profile_dir);

// The profiles in `profiles_dir`: its folders that hold a `.data`, in the
// order the folder lists them, without the program's own temporary entries.
QStringList profile_names(const QString& profiles_dir);

// What a typed profile name keeps: letters, digits, blanks, '-' and '_',
// without blanks at either end (other white space is not stripped).
QString clean_profile_name(const QString& typed);

// Makes the folder of a new profile with its first `.data`. Throws when the
// folder cannot be made or the file written.
void create_profile_folder(const QString& profile_dir);

// Saves `.data`: an existing one is kept as `.data.bak`, then replaced
// atomically. Gives the bytes written (what `.links` is written beside).
QByteArray write_profile_data(const QString& profile_dir, const ProfileDocument& doc);

// The map picture belongs in its profile's folder: a picture from elsewhere
// is copied there (with its times). Gives the picture's path in the folder.
QString keep_map_picture(const QString& profile_dir, const QString& picture);
