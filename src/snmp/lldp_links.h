#pragma once

#include "snmp/lldp_tables.h"

#include <QString>
#include <QtGlobal>
#include <vector>

// Links of the map found in the LLDP neighbour tables of the nodes that were
// read. Pure logic: the tables come from the SNMP poller, the nodes and links
// from the map, and the caller turns the answer into links and nodes.

// A node whose agent answered, with what it told.
struct LldpPolledNode {
    quint64 node_id = 0;
    LldpTables tables;
};

// A node of the map: its identity, name and the text of its address field
// (an IPv4 address, or a host name).
struct MapNodeRef {
    quint64 node_id = 0;
    QString name;
    QString ip;
};

// A link already on the map, with its ends in its own order.
struct MapLinkRef {
    quint64 a = 0;
    quint64 b = 0;
};

// One end of a cable. if_index 0: not found in the device's interface table.
struct LinkPort {
    QString name;
    int if_index = 0;
};

// One cable, its ends in the order of the link it belongs to.
struct LinkPortPair {
    LinkPort a;
    LinkPort b;
};

// The cables between two nodes: one link, however many cables (a bundle) and
// whichever ends saw them.
struct FoundLink {
    quint64 a = 0;  // the existing link's end a, else the node with the lower id
    quint64 b = 0;
    std::vector<LinkPortPair> ports;  // by end a's port name in natural order
    QString label;                    // see lldp_link_label
    QString protocol;                 // "LLDP"
    // The position in the links given to find_lldp_links of the link already
    // joining the two nodes (it gets the ports instead of a new link), or -1.
    int existing = -1;

    bool present() const { return existing >= 0; }
};

// A neighbour that matched no node of the map, as one node saw it.
struct NeighbourSighting {
    quint64 node_id = 0;     // the node that saw it
    LinkPort local_port;     // the port of that node it was seen on
    QString remote_port;     // the neighbour's port, as it announced it
};

// A device that is not on the map, once however many nodes saw it.
struct UnknownNeighbour {
    QString system_name;
    QString management_address;  // an IPv4 address when it announced one
    QString chassis_id;          // as lldp_chassis_id_text shows it
    QString model;               // see lldp_model
    std::vector<NeighbourSighting> seen_by;

    // The name a new node for it gets: the system name, else the address,
    // else the chassis id.
    QString node_name() const;
};

struct LldpLinkSearch {
    std::vector<FoundLink> links;  // by the ids of their ends
    std::vector<UnknownNeighbour> unknown;  // in the order first seen
    int found = 0;    // links found
    int added = 0;    // of them, new
    int present = 0;  // of them, already on the map
};

// Matches every neighbour in `polled` to a node of `nodes`: by a management
// address equal to a node's address (or to an address a read node announces
// as its own), else by a chassis id equal to a read node's own, else by the
// system name (a node answers to its name on the map, to its address field
// when that holds a host name, and to the system name it gave when it was
// read). Names compare without regard to case or a trailing dot; a
// name with a domain ("sw1.example.org") also matches a name without one
// ("sw1") by its first label, but two names with different domains never
// match. A key that fits several nodes is passed over for the next key. A
// neighbour matched by no key but announcing the chassis id of a neighbour
// that was matched is that neighbour's node. A neighbour that is the node
// which saw it is left out.
//
// A cable seen from both ends is one cable; cables between the same two
// nodes make one link. After the caller adds nodes for unknown neighbours
// (named by node_name, at their management address), calling this again with
// the same tables finds the links to them.
LldpLinkSearch find_lldp_links(const std::vector<LldpPolledNode>& polled, const std::vector<MapNodeRef>& nodes,
                               const std::vector<MapLinkRef>& links);

// "ge-0/0/1 — Gi1/0/24" for each cable, end a first, joined by ", "; a port
// whose name is unknown shows as "?".
QString lldp_link_label(const std::vector<LinkPortPair>& ports);
