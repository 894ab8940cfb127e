#pragma once

#include "common/json_text.h"
#include "map/link_ports.h"

#include <QByteArray>
#include <QString>
#include <stdexcept>
#include <utility>
#include <vector>

// The links of a profile live in `.links` beside `.data`, written at the same
// moment and with its own backup `.links.bak`.
//
// An end names its node by the node's position in the `nodes` array of the
// `.data` written with it; its name and address are stored too, as a check:
// a `.data` that changed without its `.links` (an old backup put back, an
// edit by hand, a copy from a program that knows no links) must never hang a
// link on the wrong node. An end whose position no longer holds that name and
// address goes to the one node that has both, else the link is dropped.
//
// `.data` and `.links` are replaced one after the other, so a crash between
// the two renames pairs a new `.data` with the old `.links`. The `.links`
// therefore names the `.data` it was written with by its SHA-256; when the
// `.data` beside it is another one, positions are not trusted at all and ends
// are found by name and address alone. Files from before the hash are read as
// they always were.
//
// A link a discovery found also keeps its ports ("ports", one entry per
// cable, and "protocol"); both are written only for such links, so a map
// without them writes the file it always did, and a reader that knows no
// ports passes over the two members (and drops them at its next save).

struct LinkEnd {
    int index = -1;
    QString name;
    QString ip;
};

struct LinkRecord {
    LinkEnd a;
    LinkEnd b;
    QString label;
    LinkPorts ports;
};

struct LinksDocument {
    std::vector<LinkRecord> links;
    // Lower-case hex SHA-256 of the `.data` written with these links; empty
    // in a file from before it was kept.
    QByteArray data_sha256;
};

// A `.links` that cannot be taken: not JSON, or a member of the wrong type.
class LinksFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

QString links_file_path(const QString& profile_dir);

LinksDocument parse_links_document(const QByteArray& text);
// Indent 4, UTF-8 kept, like `.data`.
QByteArray saved_links_data(const LinksDocument& doc);

// A link of the live map by the positions of its ends in the saved node order.
struct IndexedLink {
    int a = -1;
    int b = -1;
    QString label;
    LinkPorts ports;
};

QByteArray data_sha256(const QByteArray& data);

// `nodes` are the (name, ip) of the map's nodes in the order of `data`, the
// bytes of the `.data` they were read from. Links whose ends cannot be found,
// that join a node to itself, or repeat a pair already taken are left out
// without complaint.
std::vector<IndexedLink> resolve_links(const LinksDocument& doc,
                                       const std::vector<std::pair<QString, QString>>& nodes,
                                       const QByteArray& data);

// The document for the live links, `nodes` as in resolve_links, written
// beside the `.data` whose bytes are `data` (null: no hash is stored).
LinksDocument links_document(const std::vector<IndexedLink>& links,
                             const std::vector<std::pair<QString, QString>>& nodes,
                             const QByteArray& data = QByteArray());

// Backs up an existing `.links` to `.links.bak`, then replaces it atomically.
// With no links and no file yet nothing is written, so a profile without
// links keeps the files it always had.
void write_links_file(const QString& profile_dir, const LinksDocument& doc);

// What the unsaved-changes check compares: each link as its two positions
// (smaller first), label and ports, sorted.
Json links_comparison_form(const std::vector<IndexedLink>& links);
// The stored links as a load would draw them on the stored `.data`: a
// missing or unreadable `.links` counts as no links (the map was loaded
// without them), and links a load leaves out count as absent.
Json stored_links_comparison_form(const QString& profile_dir);
