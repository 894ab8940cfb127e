#pragma once

#include "checks/service_check.h"

#include <QByteArray>
#include <QString>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

// The service checks and parents of a profile's nodes live in `.services`
// beside `.data`, which keeps its own format. A node is named as in `.links`:
// by its position in the `nodes` array of the `.data` saved with it, with its
// name and address as a check; a position that no longer holds that name and
// address gives way to the one node that has both, else the entry is dropped.

struct ServicesNodeKey {
    int index = -1;
    QString name;
    QString ip;
};

struct NodeServices {
    ServicesNodeKey node;
    std::optional<ServicesNodeKey> parent;
    std::vector<ServiceCheck> checks;
};

struct ServicesDocument {
    std::vector<NodeServices> nodes;
};

// A `.services` that cannot be taken: not JSON, a member of the wrong type,
// a check of a kind this program does not know.
class ServicesFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

QString services_file_path(const QString& profile_dir);

ServicesDocument parse_services_document(const QByteArray& text);
// Indent 4, UTF-8 kept, members in a fixed order.
QByteArray saved_services_data(const ServicesDocument& doc);

// The services of one live node by positions in the saved node order.
struct PlacedServices {
    int node = -1;
    int parent = -1;  // -1: none
    std::vector<ServiceCheck> checks;
};

using NodeNamesAndAddresses = std::vector<std::pair<QString, QString>>;

// `nodes` are the (name, ip) of the map's nodes in saved order. Entries whose
// node cannot be found, or that repeat a node already placed, are left out;
// so is a parent that cannot be found, is the node itself, or would close a
// cycle with the parents placed before it. Nodes with neither checks nor a
// parent are left out.
std::vector<PlacedServices> resolve_services(const ServicesDocument& doc, const NodeNamesAndAddresses& nodes);

// The document for the live services, in node order.
ServicesDocument services_document(std::vector<PlacedServices> services, const NodeNamesAndAddresses& nodes);

// Backs up an existing `.services` to `.services.bak`, then replaces it
// atomically. With nothing to keep and no file yet nothing is written.
void write_services_file(const QString& profile_dir, const ServicesDocument& doc);

// Reading the profile's `.services` against its nodes. A damaged file is put
// aside as `.services.damaged` (so the next save cannot rotate the last good
// backup away); the map then goes on without checks or parents and the user
// is told once, with `problem_title` and `problem`.
struct ServicesLoad {
    std::vector<PlacedServices> services;
    QString problem_title;
    QString problem;  // "" when the file was read or there is none
};
ServicesLoad load_services(const QString& profile_dir, const NodeNamesAndAddresses& nodes);

// Whether the live services differ from the saved ones (for the close
// check). A missing or unreadable file counts as none.
bool services_unsaved(const QString& profile_dir, const ServicesDocument& current);
