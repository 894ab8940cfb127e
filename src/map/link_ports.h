#pragma once

#include <QString>
#include <vector>

// The ports at both ends of a link, as the devices name them, when a
// discovery found the link (hand-drawn links have none). Several cables
// between the same two nodes (a bundle) are one link with several cables.

// One cable: each end's port name and ifIndex (0: not known), ends in the
// order of the link's own ends.
struct LinkCable {
    QString port_a;
    int if_index_a = 0;
    QString port_b;
    int if_index_b = 0;

    bool operator==(const LinkCable&) const = default;
};

struct LinkPorts {
    std::vector<LinkCable> cables;
    QString protocol;  // what found them, e.g. "LLDP"

    bool empty() const { return cables.empty(); }
    bool operator==(const LinkPorts&) const = default;
    // The same cables seen from the other end.
    LinkPorts reversed() const
    {
        LinkPorts out{{}, protocol};
        for (const LinkCable& c : cables)
            out.cables.push_back({c.port_b, c.if_index_b, c.port_a, c.if_index_a});
        return out;
    }
};
