/*
 * Turns the LLDP neighbour tables read from polled nodes into links between map nodes. NodeIndex
 * resolves each remote entry to at most one node, trying management address, then chassis id, then
 * host name. find_lldp_links then lets a chassis id that was matched anywhere stand for its node
 * in sightings that matched nothing. It files matched sightings under their unordered node pair
 * and passes each pair's two one-sided cable lists to merge_cables. Neighbours that stay unmatched
 * are gathered into search.unknown, merged by neighbour_key. Each resulting link is tied to the
 * map link of the same pair, when there is one, and its ports are sorted naturally.
 */
#include "snmp/lldp_links.h"

#include <QHash>
#include <QStringList>
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

namespace {

using NodeSet = std::set<quint64>;

// Yields a node only when the set holds exactly one. A missing set or an ambiguous key yields
// none, so a shared key never picks a node.
std::optional<quint64> only(const NodeSet* set)
{
    if (set && set->size() == 1)
        return *set->begin();
    return std::nullopt;
}

// IPv4 addresses compare as IPv4 even when one side came in mapped form.
QHostAddress normalised(const QHostAddress& address)
{
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : address;
}

std::optional<QHostAddress> literal_address(const QString& text)
{
    QHostAddress address;
    // Blank text or text that does not parse as an address gives nullopt. The caller then treats
    // the text as a host name.
    if (text.trimmed().isEmpty() || !address.setAddress(text.trimmed()))
        return std::nullopt;
    return normalised(address);
}

// Host names compare without case and without the root's trailing dot.
QString name_key(const QString& name)
{
    // For example, " Core1.Example.NET. " becomes "core1.example.net".
    QString key = name.trimmed().toCaseFolded();
    while (key.endsWith(QLatin1Char('.')))
        key.chop(1);
    return key;
}

bool has_domain(const QString& key)
{
    return key.contains(QLatin1Char('.')) && !literal_address(key);
}

QString first_label(const QString& key)
{
    // "sw1.lan" gives "sw1". A key with no dot comes back whole.
    return key.section(QLatin1Char('.'), 0, 0);
}

bool same_id(const LldpId& x, const LldpId& y)
{
    // An empty value never matches. A subtype of 0 on either side is accepted against any subtype;
    // otherwise both the subtypes and the bytes must match.
    return !x.value.isEmpty() && x.value == y.value && (x.subtype == 0 || y.subtype == 0 || x.subtype == y.subtype);
}

QString id_key(const LldpId& id)
{
    // The key ignores the subtype, so ids with equal bytes share a bucket and same_id sorts out
    // their subtypes.
    return QString::fromLatin1(id.value.toHex());
}

// Port names in the order a person counts them: "ge-0/0/2" before "ge-0/0/10".
bool natural_less(const QString& x, const QString& y)
{
    // Digit runs compare as numbers and everything else compares one case-folded character at a
    // time. For example, "ge-0/0/2" against "ge-0/0/10" reaches the runs "2" and "10", and the
    // shorter run is the smaller number, so the first comes first.
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < x.size() && j < y.size()) {
        if (x[i].isDigit() && y[j].isDigit()) {
            qsizetype ei = i;
            qsizetype ej = j;
            while (ei < x.size() && x[ei].isDigit())
                ++ei;
            while (ej < y.size() && y[ej].isDigit())
                ++ej;
            QStringView dx = QStringView(x).mid(i, ei - i);
            QStringView dy = QStringView(y).mid(j, ej - j);
            // At least one digit is kept, so "000" becomes "0" rather than empty.
            while (dx.size() > 1 && dx.front() == QLatin1Char('0'))
                dx = dx.mid(1);
            while (dy.size() > 1 && dy.front() == QLatin1Char('0'))
                dy = dy.mid(1);
            // Once leading zeros are gone, a longer run is a larger number. Runs of equal length
            // compare digit by digit, so long runs never overflow an integer.
            if (dx.size() != dy.size())
                return dx.size() < dy.size();
            if (const int c = dx.compare(dy); c != 0)
                return c < 0;
            i = ei;
            j = ej;
        } else {
            const QChar cx = x[i].toCaseFolded();
            const QChar cy = y[j].toCaseFolded();
            if (cx != cy)
                return cx < cy;
            ++i;
            ++j;
        }
    }
    // When one name runs out first, it sorts first: "eth1" comes before "eth1.100". The final
    // plain comparison orders "07" against "7", which tie as numbers.
    if ((x.size() - i) != (y.size() - j))
        return (x.size() - i) < (y.size() - j);
    return x < y;
}

// Who a neighbour may be, by each key.
class NodeIndex {
public:
    // Map nodes contribute their ip, as an address or, if it does not parse, as a name, along with
    // their name. Polled nodes add their management addresses, chassis id and system name. A key
    // owned by several nodes collects all of them, and only() later refuses it.
    NodeIndex(const std::vector<LldpPolledNode>& polled, const std::vector<MapNodeRef>& nodes)
    {
        for (const MapNodeRef& node : nodes) {
            if (const auto address = literal_address(node.ip))
                addresses_[*address].insert(node.node_id);
            else
                add_name(node.ip, node.node_id);
            add_name(node.name, node.node_id);
        }
        for (const LldpPolledNode& node : polled) {
            for (const QHostAddress& address : node.tables.management_addresses)
                addresses_[normalised(address)].insert(node.node_id);
            if (!node.tables.chassis_id.empty())
                chassis_[id_key(node.tables.chassis_id)].push_back({node.tables.chassis_id, node.node_id});
            add_name(node.tables.system_name, node.node_id);
        }
    }

    std::optional<quint64> match(const LldpRemote& remote) const
    {
        // The first address that names exactly one node wins. An address shared by several nodes
        // is passed over and the next one tried.
        for (const QHostAddress& address : remote.management_addresses) {
            const auto it = addresses_.constFind(normalised(address));
            if (const auto id = only(it == addresses_.constEnd() ? nullptr : &it.value()))
                return id;
        }
        if (!remote.chassis_id.empty()) {
            // Collects the distinct nodes in the bucket whose id also agrees on subtype. Two of
            // them make the chassis id useless here.
            NodeSet ids;
            if (const auto it = chassis_.constFind(id_key(remote.chassis_id)); it != chassis_.constEnd()) {
                for (const auto& [id, node] : it.value()) {
                    if (same_id(id, remote.chassis_id))
                        ids.insert(node);
                }
            }
            if (const auto id = only(&ids))
                return id;
        }
        // Name fallback, traced: remote "sw1.lan" takes an exact full name if exactly one node has
        // it. Failing that, it tries a node named bare "sw1". A remote named bare "sw1" instead
        // looks for a node whose domain name starts with "sw1".
        const QString key = name_key(remote.system_name);
        if (key.isEmpty())
            return std::nullopt;
        if (const auto id = only(find(full_names_, key)))
            return id;
        // A full name owned by several nodes stops here rather than falling back to the looser
        // lookups.
        if (find(full_names_, key))
            return std::nullopt;  // several nodes bear this very name
        if (has_domain(key))
            return only(find(bare_names_, first_label(key)));
        return only(find(domain_first_labels_, key));
    }

private:
    // Every name goes into full_names_ and into exactly one of bare_names_ or
    // domain_first_labels_.
    void add_name(const QString& name, quint64 node)
    {
        const QString key = name_key(name);
        if (key.isEmpty())
            return;
        full_names_[key].insert(node);
        if (has_domain(key))
            domain_first_labels_[first_label(key)].insert(node);
        else
            bare_names_[key].insert(node);
    }

    static const NodeSet* find(const QHash<QString, NodeSet>& index, const QString& key)
    {
        const auto it = index.constFind(key);
        return it == index.constEnd() ? nullptr : &it.value();
    }

    QHash<QHostAddress, NodeSet> addresses_;
    QHash<QString, std::vector<std::pair<LldpId, quint64>>> chassis_;
    QHash<QString, NodeSet> full_names_;
    QHash<QString, NodeSet> bare_names_;           // names without a domain
    QHash<QString, NodeSet> domain_first_labels_;  // first labels of names with one
};

// One end of a cable as one sighting tells it.
struct CableEnd {
    quint64 node = 0;
    LldpId sent;  // the port id this end announces; empty when not known
    LinkPort port;
};

// A cable as the node at `from` saw it.
struct Cable {
    CableEnd from;
    CableEnd to;
};

// Prefers the interface the tables resolve the id to, taking its ifIndex and name. It falls back
// to lldp_port_name when there is no interface or its name is empty.
LinkPort own_port(const LldpTables& tables, const LldpId& id, const QString& description)
{
    LinkPort port;
    if (const auto if_index = lldp_port_if_index(tables, id, description)) {
        port.if_index = *if_index;
        port.name = tables.interfaces.at(*if_index).name;
    }
    if (port.name.isEmpty())
        port.name = lldp_port_name(id, description);
    return port;
}

// The port of the node that saw the neighbour, from its lldpLocPortTable.
CableEnd seeing_end(quint64 node, const LldpTables& tables, quint32 local_port_num)
{
    CableEnd end;
    end.node = node;
    // If the local port number is missing from the table, the end carries only its node. An empty
    // id and port then neither agree nor contradict in agreement.
    const auto it = tables.local_ports.find(local_port_num);
    if (it == tables.local_ports.end())
        return end;
    end.sent = it->second.id;
    end.port = own_port(tables, it->second.id, it->second.description);
    return end;
}

// The neighbour's port: as the neighbour itself names it when it was read
// too, else as it announced it.
CableEnd seen_end(quint64 node, const LldpTables* tables, const LldpRemote& remote)
{
    CableEnd end;
    end.node = node;
    end.sent = remote.port_id;
    if (tables) {
        // Looks for the announced id among the neighbour's own local ports, so that port's own
        // description is used.
        for (const auto& [num, local] : tables->local_ports) {
            if (same_id(local.id, remote.port_id)) {
                end.port = own_port(*tables, local.id, local.description);
                return end;
            }
        }
        // If no local port matched, the announced id is still resolved against the neighbour's
        // interfaces.
        end.port = own_port(*tables, remote.port_id, remote.port_description);
        return end;
    }
    // For a neighbour that was not polled, only a name is known and if_index keeps its default.
    end.port.name = lldp_port_name(remote.port_id, remote.port_description);
    return end;
}

// How well two sightings of one end agree: -1 when they contradict each
// other, else the weight of what they share.
int agreement(const CableEnd& x, const CableEnd& y)
{
    // Traced: equal sent ids give +2, equal ifIndexes +2 and equal names +1, for 5 in total.
    // Differing ifIndexes give -1 whatever else matches. Two empty ends give 0, which means
    // compatible but with no evidence.
    int score = 0;
    if (!x.sent.empty() && !y.sent.empty()) {
        if (!same_id(x.sent, y.sent))
            return -1;
        score += 2;
    }
    // An if_index of 0 or below counts as unknown here and is neither compared nor scored.
    if (x.port.if_index > 0 && y.port.if_index > 0) {
        if (x.port.if_index != y.port.if_index)
            return -1;
        score += 2;
    }
    if (!x.port.name.isEmpty() && x.port.name == y.port.name)
        score += 1;
    return score;
}

LinkPort combined(const LinkPort& own, const LinkPort& other)
{
    // The end's own view wins; the other side's view only fills in fields it left blank.
    LinkPort port = own;
    if (port.name.isEmpty())
        port.name = other.name;
    if (port.if_index == 0)
        port.if_index = other.if_index;
    return port;
}

// The cables between two nodes: each cable seen by `low` is paired with the
// one seen by `high` that agrees with it best on both ends. Sightings that
// share nothing (neither device told its own port) are paired only when each
// is the other's one possible partner: a single cable, not a bundle.
std::vector<std::pair<LinkPort, LinkPort>> merge_cables(const std::vector<Cable>& from_low,
                                                        const std::vector<Cable>& from_high)
{
    const size_t nl = from_low.size();
    const size_t nh = from_high.size();
    // This is a row per low sighting and a column per high sighting, with -1 where either end
    // contradicts. low's `from` is compared with high's `to` because both describe low's port.
    std::vector<int> score(nl * nh, -1);
    for (size_t i = 0; i < nl; ++i) {
        for (size_t k = 0; k < nh; ++k) {
            const int low_end = agreement(from_low[i].from, from_high[k].to);
            const int high_end = agreement(from_low[i].to, from_high[k].from);
            if (low_end >= 0 && high_end >= 0)
                score[i * nh + k] = low_end + high_end;
        }
    }
    std::vector<int> partner_of_low(nl, -1);
    std::vector<int> partner_of_high(nh, -1);
    // Greedy pairing: each low sighting in turn takes the free high sighting with the highest
    // positive score. With strict `>`, a tie keeps the lower index, and a score of 0 is never
    // enough here.
    for (size_t i = 0; i < nl; ++i) {
        int best = -1;
        for (size_t k = 0; k < nh; ++k) {
            if (partner_of_high[k] < 0 && score[i * nh + k] > 0 && (best < 0 || score[i * nh + k] > score[i * nh + size_t(best)]))
                best = int(k);
        }
        if (best >= 0) {
            partner_of_low[i] = best;
            partner_of_high[size_t(best)] = int(i);
        }
    }
    // Returns the only free high sighting that does not contradict sighting i, zero scores
    // included. It returns -1 when there is none or there are several.
    auto sole_partner = [&](size_t i) -> int {
        int found = -1;
        for (size_t k = 0; k < nh; ++k) {
            if (partner_of_high[k] < 0 && score[i * nh + k] >= 0) {
                if (found >= 0)
                    return -1;
                found = int(k);
            }
        }
        return found;
    };
    for (size_t i = 0; i < nl; ++i) {
        if (partner_of_low[i] >= 0)
            continue;
        const int k = sole_partner(i);
        if (k < 0)
            continue;
        // The pairing must also be unique from the high side. For example, two unpaired lows that
        // both fit one free high leave all three unpaired.
        int lows = 0;
        for (size_t other = 0; other < nl; ++other)
            lows += partner_of_low[other] < 0 && score[other * nh + size_t(k)] >= 0 ? 1 : 0;
        if (lows == 1) {
            partner_of_low[i] = k;
            partner_of_high[size_t(k)] = int(i);
        }
    }

    std::vector<std::pair<LinkPort, LinkPort>> cables;  // (low's port, high's port)
    for (size_t i = 0; i < nl; ++i) {
        const Cable& c = from_low[i];
        if (partner_of_low[i] >= 0) {
            const Cable& other = from_high[size_t(partner_of_low[i])];
            // Both ports merge the two views, each led by the view of the node that owns the port.
            cables.emplace_back(combined(c.from.port, other.to.port), combined(other.from.port, c.to.port));
        } else {
            cables.emplace_back(c.from.port, c.to.port);
        }
    }
    for (size_t k = 0; k < nh; ++k) {
        if (partner_of_high[k] < 0)
            cables.emplace_back(from_high[k].to.port, from_high[k].from.port);
    }
    return cables;
}

QString neighbour_key(const LldpRemote& remote)
{
    // The prefixes keep chassis, address and name keys apart. The subtype is part of a chassis
    // key, so equal bytes with different subtypes stay separate devices.
    if (!remote.chassis_id.empty())
        return QStringLiteral("c%1:%2").arg(remote.chassis_id.subtype).arg(id_key(remote.chassis_id));
    if (!remote.management_addresses.empty())
        return QStringLiteral("a:") + normalised(remote.management_addresses.front()).toString();
    if (!remote.system_name.isEmpty())
        return QStringLiteral("n:") + name_key(remote.system_name);
    return {};
}

bool is_ipv4(const QString& text)
{
    const auto address = literal_address(text);
    return address && address->protocol() == QAbstractSocket::IPv4Protocol;
}

QString shown_address(const std::vector<QHostAddress>& addresses)
{
    // The first address that is IPv4, including mapped form, is preferred. Otherwise the first
    // address is shown as given.
    for (const QHostAddress& address : addresses) {
        if (normalised(address).protocol() == QAbstractSocket::IPv4Protocol)
            return normalised(address).toString();
    }
    return addresses.empty() ? QString() : addresses.front().toString();
}

// Adds a sighting of a neighbour that is on no node of the map, to the
// entry of the same device when another node saw it too.
void note_unknown(LldpLinkSearch& search, QHash<QString, size_t>& by_key, const LldpRemote& remote,
                  const NeighbourSighting& sighting)
{
    const QString key = neighbour_key(remote);
    if (key.isEmpty())
        return;  // nothing to know it by
    auto it = by_key.constFind(key);
    if (it == by_key.constEnd()) {
        // Entries are found by index rather than by pointer, so they stay valid as emplace_back
        // grows the vector.
        it = by_key.insert(key, search.unknown.size());
        search.unknown.emplace_back();
    }
    UnknownNeighbour& unknown = search.unknown[*it];
    if (unknown.system_name.isEmpty())
        unknown.system_name = remote.system_name;
    const QString address = shown_address(remote.management_addresses);
    // An address is taken when none is stored yet, or when the stored one is not IPv4 and the new
    // one is.
    if (!address.isEmpty()
        && (unknown.management_address.isEmpty() || (!is_ipv4(unknown.management_address) && is_ipv4(address))))
        unknown.management_address = address;
    if (unknown.chassis_id.isEmpty())
        unknown.chassis_id = lldp_chassis_id_text(remote.chassis_id);
    // The model is set when it is still empty or still "Generic", so a later sighting can refine
    // it.
    if (unknown.model.isEmpty() || unknown.model == QLatin1String("Generic"))
        unknown.model = lldp_model(remote.capabilities_supported, remote.capabilities_enabled);
    // One device listed twice on one port (an entry not yet aged out).
    const bool repeated = std::any_of(unknown.seen_by.begin(), unknown.seen_by.end(), [&](const NeighbourSighting& s) {
        return s.node_id == sighting.node_id && s.local_port.name == sighting.local_port.name
               && s.remote_port == sighting.remote_port;
    });
    if (!repeated)
        unknown.seen_by.push_back(sighting);
}

}  // namespace

QString UnknownNeighbour::node_name() const
{
    // Falls back from system name to address to chassis id text, and may return an empty string.
    if (!system_name.isEmpty())
        return system_name;
    if (!management_address.isEmpty())
        return management_address;
    return chassis_id;
}

QString lldp_link_label(const std::vector<LinkPortPair>& ports)
{
    QStringList parts;
    auto shown = [](const QString& name) { return name.isEmpty() ? QStringLiteral("?") : name; };
    // For example, pairs (ge-0/0/1, eth0) and (unnamed, eth1) give "ge-0/0/1 — eth0, ? — eth1".
    for (const LinkPortPair& pair : ports)
        parts.append(shown(pair.a.name) + QStringLiteral(" — ") + shown(pair.b.name));
    return parts.join(QStringLiteral(", "));
}

LldpLinkSearch find_lldp_links(const std::vector<LldpPolledNode>& polled, const std::vector<MapNodeRef>& nodes,
                               const std::vector<MapLinkRef>& links)
{
    const NodeIndex index(polled, nodes);
    // These pointers point into `polled`, which outlives this call.
    std::unordered_map<quint64, const LldpTables*> tables_of;
    for (const LldpPolledNode& node : polled)
        tables_of.emplace(node.node_id, &node.tables);

    // Cables by the pair of nodes (lower id first), as each end saw them.
    struct PairCables {
        std::vector<Cable> from_low;
        std::vector<Cable> from_high;
    };
    // Being ordered, the map emits links in ascending order of their node pair.
    std::map<std::pair<quint64, quint64>, PairCables> pairs;
    LldpLinkSearch search;
    QHash<QString, size_t> unknown_by_key;

    // Each neighbour's node. A chassis id then stands for the node that any
    // sighting of it was matched to: a device announces one chassis id on
    // every port, but its other keys (an address, its name) may reach only
    // some of its neighbours.
    std::vector<std::vector<std::optional<quint64>>> matches;
    QHash<QString, NodeSet> chassis_nodes;
    // First pass: match every remote entry, and for each matched one with a chassis id, record
    // which nodes that chassis key reached.
    for (const LldpPolledNode& node : polled) {
        auto& node_matches = matches.emplace_back();
        for (const LldpRemote& remote : node.tables.remotes) {
            node_matches.push_back(index.match(remote));
            if (node_matches.back() && !remote.chassis_id.empty())
                chassis_nodes[neighbour_key(remote)].insert(*node_matches.back());
        }
    }
    for (size_t n = 0; n < polled.size(); ++n) {
        for (size_t r = 0; r < polled[n].tables.remotes.size(); ++r) {
            const LldpRemote& remote = polled[n].tables.remotes[r];
            // Second pass: an unmatched sighting takes the node its chassis key reached elsewhere.
            // A key that reached two nodes stays unmatched through only().
            if (!matches[n][r] && !remote.chassis_id.empty()) {
                const auto it = chassis_nodes.constFind(neighbour_key(remote));
                if (it != chassis_nodes.constEnd())
                    matches[n][r] = only(&it.value());
            }
        }
    }

    for (size_t n = 0; n < polled.size(); ++n) {
        const LldpPolledNode& node = polled[n];
        const quint64 seer = node.node_id;
        // An agent may list one neighbour on one port more than once (an
        // old entry not yet aged out beside the new one).
        std::set<std::tuple<quint32, quint64, QByteArray>> seen;
        for (size_t r = 0; r < node.tables.remotes.size(); ++r) {
            const LldpRemote& remote = node.tables.remotes[r];
            const std::optional<quint64> match = matches[n][r];
            if (!match) {
                note_unknown(search, unknown_by_key, remote,
                             {seer, seeing_end(seer, node.tables, remote.local_port_num).port,
                              lldp_port_name(remote.port_id, remote.port_description)});
                continue;
            }
            const quint64 other = *match;
            // A node that sees itself, for example over a loop, adds no link.
            if (other == seer)
                continue;
            // The key is (local port, neighbour node, announced port id bytes), and repeats of it
            // are dropped.
            if (!seen.insert({remote.local_port_num, other, remote.port_id.value}).second)
                continue;
            const auto tables = tables_of.find(other);
            Cable cable{seeing_end(seer, node.tables, remote.local_port_num),
                        seen_end(other, tables == tables_of.end() ? nullptr : tables->second, remote)};
            PairCables& pair = pairs[{std::min(seer, other), std::max(seer, other)}];
            (seer < other ? pair.from_low : pair.from_high).push_back(std::move(cable));
        }
    }

    // The map's links by their pair of ends, lower id first; the first of
    // any repeats.
    std::map<std::pair<quint64, quint64>, size_t> existing;
    // emplace keeps the first index when a pair repeats.
    for (size_t i = 0; i < links.size(); ++i)
        existing.emplace(std::pair{std::min(links[i].a, links[i].b), std::max(links[i].a, links[i].b)}, i);

    for (const auto& [ends, cables] : pairs) {
        const auto [low, high] = ends;
        FoundLink link;
        link.a = low;
        link.b = high;
        link.protocol = QStringLiteral("LLDP");
        // A link tied to an existing map link takes that link's a/b orientation, so ports are
        // turned round below when a is the higher id.
        if (const auto it = existing.find({low, high}); it != existing.end()) {
            link.existing = int(it->second);
            link.a = links[it->second].a;
            link.b = links[it->second].b;
        }
        for (const auto& [low_port, high_port] : merge_cables(cables.from_low, cables.from_high)) {
            if (link.a == low)
                link.ports.push_back({low_port, high_port});
            else
                link.ports.push_back({high_port, low_port});
        }
        // Sorted by a's port name, then b's, then a's ifIndex.
        std::sort(link.ports.begin(), link.ports.end(), [](const LinkPortPair& x, const LinkPortPair& y) {
            if (x.a.name != y.a.name)
                return natural_less(x.a.name, y.a.name);
            if (x.b.name != y.b.name)
                return natural_less(x.b.name, y.b.name);
            return x.a.if_index < y.a.if_index;
        });
        link.label = lldp_link_label(link.ports);
        // present counts the links for which present() holds; added is the rest.
        search.present += link.present() ? 1 : 0;
        search.links.push_back(std::move(link));
    }
    search.found = int(search.links.size());
    search.added = search.found - search.present;
    return search;
}
