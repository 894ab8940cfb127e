#pragma once

#include "map/link_store.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>
#include <vector>

class ComputerNode;
class NodeLink;

// The links among the nodes of a map: finding and joining pairs, and the
// profile's `.links` file read onto the nodes and written from them. The
// window's drawing, menus and undo steps go through these.

NodeLink* link_between(const ComputerNode* a, const ComputerNode* b);
// Two different nodes on the same scene, not joined yet.
bool can_connect(const ComputerNode* a, const ComputerNode* b);

// The links among `nodes` (in saved order) by their positions.
std::vector<IndexedLink> indexed_links(const QList<ComputerNode*>& nodes);

// A `.links` that could not be read: the map stays without links.
struct DamagedLinks {
    QString path;
    QString error;
    bool put_aside = false;  // renamed to `.links.damaged`
};

// Draws the links of the profile's `.links` between `nodes` (in the order of
// `data`, the bytes of the `.data` they came from). A damaged file is put
// aside as `.links.damaged`, so the next save cannot rotate the last good
// backup away, and returned for the caller to report.
std::optional<DamagedLinks> load_links(const QString& profile_dir, const QList<ComputerNode*>& nodes,
                                      const QByteArray& data);
// Writes `.links` for the `.data` just written as `data`.
void save_links(const QString& profile_dir, const QList<ComputerNode*>& nodes, const QByteArray& data);
// Whether the links differ from the saved ones (for the close check).
bool links_unsaved(const QString& profile_dir, const QList<ComputerNode*>& nodes);
