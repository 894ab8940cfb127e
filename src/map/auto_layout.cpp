#include "map/auto_layout.h"

#include <gvc.h>
#include <gvplugin.h>

#include <QHash>
#include <algorithm>
#include <cmath>
#include <deque>
#include <dlfcn.h>
#include <limits>
#include <mutex>
#include <array>
#include <unordered_map>

namespace {

// Coordinates past this are a broken map, not a big one.
constexpr double kMaxCoordinate = 1e7;
constexpr double kGoldenAngle = 2.399963229728653;

std::mutex g_graphviz;
QByteArray* g_messages = nullptr;  // what Graphviz said during the current layout

int keep_message(char* text)
{
    if (g_messages && text && g_messages->size() < 2000)
        g_messages->append(text);
    return 0;
}

// The layout engines come from Graphviz's own plugin, loaded once by path:
// the plugin set of a plain gvContext() also brings the text-layout plugin,
// whose font set-up costs tens of milliseconds per context and more on first
// use, for labels this layout never has.
gvplugin_library_t* layout_plugin()
{
    static gvplugin_library_t* const library = []() -> gvplugin_library_t* {
        void* handle = dlopen(KESTRUNE_GRAPHVIZ_LAYOUT_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return nullptr;
        return static_cast<gvplugin_library_t*>(dlsym(handle, "gvplugin_neato_layout_LTX_library"));
    }();
    return library;
}

struct Context {
    GVC_t* gvc = nullptr;
    Context()
    {
        if (gvplugin_library_t* library = layout_plugin()) {
            static lt_symlist_t no_builtins[] = {{nullptr, nullptr}};
            gvc = gvContextPlugins(no_builtins, 0);
            if (gvc)
                gvAddLibrary(gvc, library);
        } else {
            gvc = gvContext();  // the plugins Graphviz's configuration names
        }
    }
    ~Context()
    {
        if (gvc)
            gvFreeContext(gvc);
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
};

struct Graph {
    Agraph_t* g = nullptr;
    GVC_t* gvc = nullptr;
    bool laid_out = false;
    explicit Graph(GVC_t* context) : gvc(context)
    {
        char name[] = "layout";
        g = agopen(name, Agstrictundirected, nullptr);
    }
    ~Graph()
    {
        if (laid_out)
            gvFreeLayout(gvc, g);
        if (g)
            agclose(g);
    }
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;
};

void set_attr(Agraph_t* g, int kind, const char* name, const char* fallback)
{
    agattr(g, kind, const_cast<char*>(name), const_cast<char*>(fallback));
}

void set(void* object, const char* name, const QByteArray& value)
{
    agsafeset(object, const_cast<char*>(name), const_cast<char*>(value.constData()), const_cast<char*>(""));
}

QByteArray number(double v)
{
    return QByteArray::number(v, 'f', 4);
}

struct Item {
    quint64 id = 0;
    bool pinned = false;
    std::optional<QPointF> start;  // centre, scene coordinates
    QPointF centre;                // the answer
    QPointF offset;                // bounds.center(): from the position to the centre
    QSizeF size;                   // with the gap
    std::vector<size_t> links;
};

struct LayoutFailure {
    QString message;
};

// fdp over `members` (indexes into items): pinned members stay, the others
// start where `start` says (or where fdp likes). Writes their centres;
// pinned members come back in fdp's frame too, so the caller can undo the
// shift fdp applies to the whole picture. `gentle`: every movable node
// starts near its place already.
void run_fdp(GVC_t* gvc, std::vector<Item>& items, const std::vector<size_t>& members, double edge_length,
             bool gentle, std::vector<QPointF>& result)
{
    Graph graph(gvc);
    if (!graph.g)
        throw LayoutFailure{QStringLiteral("Graphviz не создал граф")};
    Agraph_t* g = graph.g;
    // Node positions given in points; the layout keeps its own overlaps (they
    // are removed afterwards without moving pinned nodes, which Graphviz's
    // own removal does not promise).
    set_attr(g, AGRAPH, "inputscale", "72");
    set_attr(g, AGRAPH, "notranslate", "true");
    set_attr(g, AGRAPH, "overlap", "true");
    set_attr(g, AGRAPH, "splines", "false");
    set_attr(g, AGRAPH, "start", "35");
    set_attr(g, AGRAPH, "K", number(edge_length / 72).constData());
    if (gentle) {
        // Nodes that start beside the nodes they hang on need only be
        // spread: fdp's first steps, sized for a random start, would throw
        // them across the map and stretch their links two or three times.
        set_attr(g, AGRAPH, "T0", number(edge_length / 72 / 3).constData());
        set_attr(g, AGRAPH, "maxiter", "100");
    }
    set_attr(g, AGNODE, "shape", "box");
    set_attr(g, AGNODE, "fixedsize", "true");
    set_attr(g, AGNODE, "label", "");
    set_attr(g, AGNODE, "width", "1");
    set_attr(g, AGNODE, "height", "1");
    set_attr(g, AGNODE, "pos", "");
    set_attr(g, AGNODE, "pin", "false");

    std::unordered_map<size_t, Agnode_t*> gv_nodes;
    gv_nodes.reserve(members.size());
    for (const size_t i : members) {
        const Item& item = items[i];
        QByteArray name = "n" + QByteArray::number(qulonglong(i));
        Agnode_t* n = agnode(g, name.data(), 1);
        if (!n)
            throw LayoutFailure{QStringLiteral("Graphviz не создал узел")};
        set(n, "width", number(item.size.width() / 72));
        set(n, "height", number(item.size.height() / 72));
        if (item.start) {
            // Graphviz's y axis points up, the scene's down.
            QByteArray pos = number(item.start->x()) + ',' + number(-item.start->y());
            if (item.pinned) {
                pos += '!';
                set(n, "pin", "true");
            }
            set(n, "pos", pos);
        }
        gv_nodes.emplace(i, n);
    }
    for (const size_t i : members) {
        for (const size_t j : items[i].links) {
            if (j <= i)
                continue;
            const auto other = gv_nodes.find(j);
            if (other != gv_nodes.end())
                agedge(g, gv_nodes[i], other->second, nullptr, 1);
        }
    }

    if (gvLayout(gvc, g, "fdp") != 0)
        throw LayoutFailure{QStringLiteral("Graphviz не смог расположить узлы")};
    graph.laid_out = true;
    result.clear();
    result.reserve(members.size());
    for (const size_t i : members) {
        const pointf c = ND_coord(gv_nodes[i]);
        if (!std::isfinite(c.x) || !std::isfinite(c.y))
            throw LayoutFailure{QStringLiteral("Graphviz вернул неверные координаты")};
        result.emplace_back(c.x, -c.y);
    }
}

// Spreads nodes without a start around the nodes they are linked to, in
// breadth-first order from `sources` (a sunflower spiral per anchor, so
// siblings do not start on one point).
void seed_starts(std::vector<Item>& items, const std::vector<size_t>& sources, double edge_length)
{
    std::deque<size_t> queue(sources.begin(), sources.end());
    std::unordered_map<size_t, int> children;
    while (!queue.empty()) {
        const size_t u = queue.front();
        queue.pop_front();
        for (const size_t v : items[u].links) {
            if (items[v].start)
                continue;
            const int k = children[u]++;
            const double r = edge_length * 0.7 * std::sqrt(double(k) + 1);
            const double a = k * kGoldenAngle;
            items[v].start = *items[u].start + QPointF(r * std::cos(a), r * std::sin(a));
            queue.push_back(v);
        }
    }
}

// Uniform grid of occupied rectangles, for the overlap removal. Rectangles
// much larger than a cell (a floor-sized node) are kept aside and checked
// at every query instead of filling thousands of cells.
class Occupancy {
public:
    explicit Occupancy(double cell) : cell_(std::max(cell, 1.0)) {}

    bool free(const QRectF& r) const
    {
        for (const QRectF& big : big_) {
            if (big.intersects(r))
                return false;
        }
        const auto [x0, y0, x1, y1] = cells(r);
        for (qint64 x = x0; x <= x1; ++x) {
            for (qint64 y = y0; y <= y1; ++y) {
                const auto it = grid_.constFind(key(x, y));
                if (it == grid_.constEnd())
                    continue;
                for (const size_t k : it.value()) {
                    if (rects_[k].intersects(r))
                        return false;
                }
            }
        }
        return true;
    }

    void add(const QRectF& r)
    {
        const auto [x0, y0, x1, y1] = cells(r);
        if ((x1 - x0 + 1) * (y1 - y0 + 1) > 64) {
            big_.push_back(r);
            return;
        }
        for (qint64 x = x0; x <= x1; ++x) {
            for (qint64 y = y0; y <= y1; ++y)
                grid_[key(x, y)].push_back(rects_.size());
        }
        rects_.push_back(r);
    }

private:
    std::array<qint64, 4> cells(const QRectF& r) const
    {
        return {qint64(std::floor(r.left() / cell_)), qint64(std::floor(r.top() / cell_)),
                qint64(std::floor(r.right() / cell_)), qint64(std::floor(r.bottom() / cell_))};
    }
    static quint64 key(qint64 x, qint64 y) { return (quint64(x) << 32) ^ quint64(quint32(y)); }

    double cell_;
    QHash<quint64, std::vector<size_t>> grid_;
    std::vector<QRectF> rects_;
    std::vector<QRectF> big_;
};

QRectF rect_at(const QPointF& centre, const QSizeF& size)
{
    return QRectF(centre.x() - size.width() / 2, centre.y() - size.height() / 2, size.width(), size.height());
}

// Puts each movable node at the free spot nearest to where the layout put
// it, in the order given; pinned nodes are obstacles and never move. Sizes
// already hold the gap, so touching rectangles keep it. Rectangles are
// half-open: two that only share an edge do not overlap.
void remove_overlaps(std::vector<Item>& items, const std::vector<size_t>& order)
{
    std::vector<double> sides;
    double step = std::numeric_limits<double>::max();
    for (const Item& item : items) {
        sides.push_back(std::max(item.size.width(), item.size.height()));
        step = std::min(step, std::max(4.0, std::min(item.size.width(), item.size.height()) / 4));
    }
    std::nth_element(sides.begin(), sides.begin() + qsizetype(sides.size() / 2), sides.end());
    Occupancy occupied(2 * sides[sides.size() / 2]);
    for (const Item& item : items) {
        if (item.pinned)
            occupied.add(rect_at(item.centre, item.size));
    }
    for (const size_t i : order) {
        Item& item = items[i];
        const QPointF wanted = item.centre;
        if (!occupied.free(rect_at(wanted, item.size))) {
            // Square rings of candidates around the wanted spot, the nearest
            // free one of the first ring that has any; past 16 rings the
            // spacing doubles, so a crowded map is crossed in few steps.
            bool found = false;
            double spacing = step;
            double reach = 0;  // distance the finished rings covered
            for (int ring = 1; !found; ++ring) {
                if (ring > 16) {
                    ring = 1;
                    spacing *= 2;
                }
                const double radius = reach + spacing;
                double best = std::numeric_limits<double>::max();
                QPointF best_spot;
                const int count = std::max(1, int(std::ceil(radius / spacing)));
                for (int side = 0; side < 4; ++side) {
                    for (int t = -count; t < count; ++t) {
                        const double u = radius * double(t) / count;
                        QPointF d;
                        switch (side) {
                        case 0: d = QPointF(u, -radius); break;
                        case 1: d = QPointF(radius, u); break;
                        case 2: d = QPointF(-u, radius); break;
                        default: d = QPointF(-radius, -u); break;
                        }
                        const double dist = std::hypot(d.x(), d.y());
                        if (dist < best && occupied.free(rect_at(wanted + d, item.size))) {
                            best = dist;
                            best_spot = wanted + d;
                        }
                    }
                }
                reach = radius;
                if (best < std::numeric_limits<double>::max()) {
                    item.centre = best_spot;
                    found = true;
                }
            }
        }
        occupied.add(rect_at(item.centre, item.size));
    }
}

QRectF bounding_box(const std::vector<Item>& items, const std::vector<size_t>& which)
{
    QRectF box;
    for (const size_t i : which) {
        const QRectF r = rect_at(items[i].centre, items[i].size);
        box = box.isNull() ? r : box.united(r);
    }
    return box;
}

std::vector<std::vector<size_t>> components(const std::vector<Item>& items)
{
    std::vector<std::vector<size_t>> result;
    std::vector<bool> seen(items.size(), false);
    for (size_t s = 0; s < items.size(); ++s) {
        if (seen[s])
            continue;
        std::vector<size_t>& component = result.emplace_back();
        std::vector<size_t> stack{s};
        seen[s] = true;
        while (!stack.empty()) {
            const size_t u = stack.back();
            stack.pop_back();
            component.push_back(u);
            for (const size_t v : items[u].links) {
                if (!seen[v]) {
                    seen[v] = true;
                    stack.push_back(v);
                }
            }
        }
        std::sort(component.begin(), component.end());
    }
    return result;
}

QPointF mean(const std::vector<QPointF>& points)
{
    QPointF sum;
    for (const QPointF& p : points)
        sum += p;
    return points.empty() ? sum : sum / double(points.size());
}

AutoLayoutResult layout_locked(const std::vector<LayoutNode>& nodes, const std::vector<LayoutEdge>& edges,
                               const LayoutOptions& options)
{
    std::vector<Item> items;
    items.reserve(nodes.size());
    std::unordered_map<quint64, size_t> by_id;
    std::vector<double> widths;
    const double gap = std::isfinite(options.gap) ? std::clamp(options.gap, 0.0, 1000.0) : 0.0;
    for (const LayoutNode& node : nodes) {
        const QRectF& b = node.bounds;
        if (!std::isfinite(b.x()) || !std::isfinite(b.y()) || !std::isfinite(b.width()) || !std::isfinite(b.height())
            || b.width() < 0 || b.height() < 0 || b.width() > kMaxCoordinate || b.height() > kMaxCoordinate
            || std::abs(b.x()) > kMaxCoordinate || std::abs(b.y()) > kMaxCoordinate)
            return {{}, QStringLiteral("Неверный размер узла")};
        if (node.pos && (!std::isfinite(node.pos->x()) || !std::isfinite(node.pos->y())
                         || std::abs(node.pos->x()) > kMaxCoordinate || std::abs(node.pos->y()) > kMaxCoordinate))
            return {{}, QStringLiteral("Неверное положение узла")};
        if (node.pinned && !node.pos)
            return {{}, QStringLiteral("Закреплённый узел без положения")};
        if (!by_id.emplace(node.id, items.size()).second)
            return {{}, QStringLiteral("Узел указан дважды")};
        Item item;
        item.id = node.id;
        item.pinned = node.pinned;
        item.offset = b.center();
        // Graphviz wants a node of some size; a point still keeps the gap.
        item.size = QSizeF(std::max(b.width(), 1.0) + gap, std::max(b.height(), 1.0) + gap);
        if (node.pos)
            item.start = *node.pos + item.offset;
        item.centre = item.start.value_or(QPointF());
        widths.push_back(item.size.width());
        widths.push_back(item.size.height());
        items.push_back(item);
    }
    for (const LayoutEdge& edge : edges) {
        const auto a = by_id.find(edge.a);
        const auto b = by_id.find(edge.b);
        if (a == by_id.end() || b == by_id.end() || a->second == b->second)
            continue;
        items[a->second].links.push_back(b->second);
        items[b->second].links.push_back(a->second);
    }
    for (Item& item : items) {
        std::sort(item.links.begin(), item.links.end());
        item.links.erase(std::unique(item.links.begin(), item.links.end()), item.links.end());
    }

    AutoLayoutResult result;
    if (std::none_of(items.begin(), items.end(), [](const Item& i) { return !i.pinned; }))
        return result;

    double edge_length = options.edge_length;
    if (!std::isfinite(edge_length) || edge_length <= 0) {
        std::nth_element(widths.begin(), widths.begin() + qsizetype(widths.size() / 2), widths.end());
        edge_length = 1.5 * widths[widths.size() / 2];
    }
    edge_length = std::clamp(edge_length, 1.0, kMaxCoordinate);

    // Components that hold a pinned node are laid out together with every
    // pinned node (the ones linked to nothing new stand in the way); those
    // with only movable nodes that have places are laid out where they are;
    // those with no place at all go beside the map.
    std::vector<size_t> anchored;
    std::vector<size_t> anchored_sources;
    std::vector<std::vector<size_t>> floating;
    std::vector<size_t> homeless;
    bool anchored_moves = false;
    for (std::vector<size_t>& component : components(items)) {
        const bool pinned = std::any_of(component.begin(), component.end(), [&](size_t i) { return items[i].pinned; });
        const bool movable = std::any_of(component.begin(), component.end(), [&](size_t i) { return !items[i].pinned; });
        const bool placed = std::any_of(component.begin(), component.end(), [&](size_t i) { return items[i].start.has_value(); });
        if (pinned) {
            anchored.insert(anchored.end(), component.begin(), component.end());
            anchored_moves = anchored_moves || movable;
        } else if (placed) {
            floating.push_back(std::move(component));
        } else {
            homeless.insert(homeless.end(), component.begin(), component.end());
        }
    }
    std::sort(anchored.begin(), anchored.end());
    for (const size_t i : anchored) {
        if (items[i].start)
            anchored_sources.push_back(i);
    }

    Context context;
    if (!context.gvc)
        throw LayoutFailure{QStringLiteral("Graphviz недоступен")};
    std::vector<QPointF> out;

    if (anchored_moves) {
        // Movable nodes that came with a place are laid out afresh; new ones
        // only settle around where they were seeded.
        const bool gentle = std::none_of(anchored.begin(), anchored.end(),
                                         [&](size_t i) { return !items[i].pinned && items[i].start; });
        seed_starts(items, anchored_sources, edge_length);
        // fdp weighs only nodes near each other: of the pinned nodes it needs
        // those linked to a movable node and those around where the movable
        // ones start, not the whole of a large map.
        size_t movable = 0;
        for (const size_t i : anchored)
            movable += items[i].pinned ? 0 : 1;
        const double reach = edge_length * (3 + std::sqrt(double(movable)));
        QHash<quint64, int> starts;  // movable starts per square of side `reach`
        auto square = [&](QPointF p, int dx, int dy) {
            return (quint64(qint64(std::floor(p.x() / reach)) + dx) << 32)
                   ^ quint64(quint32(qint64(std::floor(p.y() / reach)) + dy));
        };
        for (const size_t i : anchored) {
            if (!items[i].pinned)
                ++starts[square(*items[i].start, 0, 0)];
        }
        auto near_start = [&](const Item& item) {
            for (int dx = -1; dx <= 1; ++dx) {
                for (int dy = -1; dy <= 1; ++dy) {
                    if (starts.contains(square(*item.start, dx, dy)))
                        return true;
                }
            }
            return false;
        };
        std::vector<size_t> members;
        for (const size_t i : anchored) {
            const Item& item = items[i];
            if (!item.pinned || near_start(item)
                || std::any_of(item.links.begin(), item.links.end(), [&](size_t j) { return !items[j].pinned; }))
                members.push_back(i);
        }
        run_fdp(context.gvc, items, members, edge_length, gentle, out);
        // fdp moves the whole picture to its own origin (it ignores
        // notranslate): the pinned nodes tell by how much.
        std::vector<double> dx, dy;
        for (size_t k = 0; k < members.size(); ++k) {
            if (items[members[k]].pinned) {
                dx.push_back(items[members[k]].start->x() - out[k].x());
                dy.push_back(items[members[k]].start->y() - out[k].y());
            }
        }
        std::nth_element(dx.begin(), dx.begin() + qsizetype(dx.size() / 2), dx.end());
        std::nth_element(dy.begin(), dy.begin() + qsizetype(dy.size() / 2), dy.end());
        const QPointF shift(dx[dx.size() / 2], dy[dy.size() / 2]);
        for (size_t k = 0; k < members.size(); ++k) {
            if (!items[members[k]].pinned)
                items[members[k]].centre = out[k] + shift;
        }
    }

    for (const std::vector<size_t>& component : floating) {
        std::vector<size_t> sources;
        std::vector<QPointF> before;
        for (const size_t i : component) {
            if (items[i].start) {
                sources.push_back(i);
                before.push_back(*items[i].start);
            }
        }
        seed_starts(items, sources, edge_length);
        run_fdp(context.gvc, items, component, edge_length, false, out);
        std::vector<QPointF> after;
        for (size_t k = 0; k < component.size(); ++k) {
            if (std::find(sources.begin(), sources.end(), component[k]) != sources.end())
                after.push_back(out[k]);
        }
        const QPointF shift = mean(before) - mean(after);
        for (size_t k = 0; k < component.size(); ++k)
            items[component[k]].centre = out[k] + shift;
    }

    if (!homeless.empty()) {
        run_fdp(context.gvc, items, homeless, edge_length, false, out);
        std::vector<size_t> others;
        for (size_t i = 0; i < items.size(); ++i) {
            if (items[i].start)
                others.push_back(i);
        }
        const QRectF map = bounding_box(items, others);
        QRectF group;
        for (size_t k = 0; k < homeless.size(); ++k) {
            const QRectF r = rect_at(out[k], items[homeless[k]].size);
            group = group.isNull() ? r : group.united(r);
        }
        const QPointF corner = map.isNull() ? QPointF(0, 0) : QPointF(map.right() + edge_length, map.top());
        for (size_t k = 0; k < homeless.size(); ++k)
            items[homeless[k]].centre = out[k] - group.topLeft() + corner;
    }

    // Nodes nearest their anchors claim their spots first.
    std::vector<size_t> order;
    for (const size_t i : anchored) {
        if (!items[i].pinned)
            order.push_back(i);
    }
    for (const auto& component : floating)
        order.insert(order.end(), component.begin(), component.end());
    order.insert(order.end(), homeless.begin(), homeless.end());
    remove_overlaps(items, order);

    for (const Item& item : items) {
        if (!item.pinned)
            result.placed.push_back({item.id, item.centre - item.offset});
    }
    return result;
}

}  // namespace

AutoLayoutResult auto_layout(const std::vector<LayoutNode>& nodes, const std::vector<LayoutEdge>& edges,
                             const LayoutOptions& options)
{
    const std::lock_guard lock(g_graphviz);
    QByteArray messages;
    g_messages = &messages;
    const agusererrf previous_writer = agseterrf(keep_message);
    const agerrlevel_t previous_level = agseterr(AGWARN);
    AutoLayoutResult result;
    try {
        result = layout_locked(nodes, edges, options);
    } catch (const LayoutFailure& failure) {
        result = {};
        result.error = failure.message;
        const QString said = QString::fromUtf8(messages).trimmed();
        if (!said.isEmpty())
            result.error += QStringLiteral(": ") + said;
    } catch (const std::bad_alloc&) {
        result = {};
        result.error = QStringLiteral("Не хватило памяти для расположения узлов");
    }
    agseterr(previous_level);
    agseterrf(previous_writer);
    g_messages = nullptr;
    return result;
}
