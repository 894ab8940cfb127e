#pragma once

#include <QPointF>
#include <QRectF>
#include <QString>
#include <QtGlobal>
#include <optional>
#include <vector>

// Places nodes that have no place yet (or that the user lets move) around
// the ones that stay where they are, with Graphviz's force-directed layout,
// then moves the placed ones only as far as needed to free them from every
// other node. Scene pixels are taken for Graphviz points one to one (the y
// axis turned over), so sizes and gaps keep their meaning.

struct LayoutNode {
    quint64 id = 0;
    std::optional<QPointF> pos;  // the item's scene position; none for a new node
    bool pinned = false;         // never moves; needs a position
    QRectF bounds;               // the item's bounding rectangle, relative to pos
};

struct LayoutEdge {
    quint64 a = 0;
    quint64 b = 0;
};

struct LayoutOptions {
    double gap = 20;          // free space kept between any two nodes, px
    double edge_length = 0;   // preferred length of a link, px; 0: from the node sizes
};

struct PlacedNode {
    quint64 id = 0;
    QPointF pos;
};

struct AutoLayoutResult {
    std::vector<PlacedNode> placed;  // every node that is not pinned, in input order
    QString error;                   // why nothing was placed; empty on success

    bool ok() const { return error.isEmpty(); }
};

// New and unpinned nodes are placed near the nodes they are linked to; nodes
// linked to nothing placed go beside the picture. No two nodes overlap
// afterwards, except pinned ones that overlapped already. Edges naming an
// unknown id or joining a node to itself are ignored.
//
// Graphviz keeps global state and is not thread-safe: calls are serialised
// here, and its messages are caught instead of reaching the standard error.
// Bad input (a pinned node without a position, repeated ids, coordinates that
// are not finite) and a failed layout come back as an error, never a crash.
AutoLayoutResult auto_layout(const std::vector<LayoutNode>& nodes, const std::vector<LayoutEdge>& edges,
                             const LayoutOptions& options = {});
