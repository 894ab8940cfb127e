/*
 * Implements the map's link item: link_state and link_colour turn the two ends' states into a
 * colour, and NodeLink draws a line in that colour between the node centres, with an optional
 * label box at its middle. The ends drive the link through end_moved, end_status_changed and
 * end_visibility_changed, which recompute its geometry, recolour it or hide it. attach and detach
 * add the item to or remove it from the scene and both ends' link lists. attached_ records which
 * side the link is on, so the destructor and end_destroyed know whether the ends must still forget
 * it. A load overlay replaces the state colour with two coloured half-lines and adds its text to
 * the label.
 */
#include "map/node_link.h"

#include "map/computer_node.h"

#include <QFont>
#include <QFontMetricsF>
#include <QGraphicsScene>
#include <QPainter>
#include <QPainterPathStroker>
#include <QStyleOptionGraphicsItem>
#include <algorithm>
#include <optional>

namespace {
// Line width when not hovered and without a load overlay; hovering widens it to kHoverPenWidth.
constexpr qreal kPenWidth = 3.0;
constexpr qreal kHoverPenWidth = 5.0;
// Also the stroke width of shape(), which hover tests use as well, and part of the bounding
// margin.
constexpr qreal kHitWidth = 10.0;  // a right click a few pixels off the line still finds it

// Built once on first use and shared by the measuring in update_geometry and the drawing in paint,
// so both use the same metrics.
const QFont& link_label_font()
{
    static const QFont font(QStringLiteral("Arial"), 8);
    return font;
}

bool is_red(const ComputerNode& n)
{
    // A DNS error counts as red whatever the status string holds.
    return n.dns_error || n.status == QLatin1String("red");
}

bool is_unwatched(const ComputerNode& n)
{
    // Untracked nodes, globally paused nodes and nodes with status black all count as unwatched,
    // which link_state turns into grey.
    return !n.track || n.global_pause || n.status == QLatin1String("black");
}

// Checks run in priority order, so a node with a DNS error and tracking off gets the DNS text; a
// status other than green, red or yellow falls to the last line, the same text as untracked.
QString end_state_text(const ComputerNode& n)
{
    if (n.dns_error)
        return QStringLiteral("не удалось найти сервер");
    if (!n.track)
        return QStringLiteral("не отслеживается");
    if (n.global_pause)
        return QStringLiteral("пинги на паузе");
    if (n.status == QLatin1String("green"))
        return QStringLiteral("в сети");
    if (n.status == QLatin1String("red"))
        return QStringLiteral("нет ответа");
    if (n.status == QLatin1String("yellow"))
        return QStringLiteral("есть потери или ещё не проверен");
    return QStringLiteral("не отслеживается");
}

// The part of `line` inside `rect` (Liang-Barsky), if any.
std::optional<QLineF> clipped(const QLineF& line, const QRectF& rect)
{
    const qreal dx = line.dx(), dy = line.dy();
    qreal t0 = 0, t1 = 1;
    // Each pair (p, q) is one edge of the rectangle: the point at t is inside that edge while p·t
    // ≤ q; p < 0 means the line enters across the edge, p > 0 means it leaves.
    const qreal p[] = {-dx, dx, -dy, dy};
    const qreal q[] = {line.x1() - rect.left(), rect.right() - line.x1(), line.y1() - rect.top(), rect.bottom() - line.y1()};
    for (int i = 0; i < 4; ++i) {
        // A line parallel to this edge (p = 0) lies wholly outside when q < 0; otherwise this edge
        // cannot cut it.
        if (p[i] == 0) {
            if (q[i] < 0)
                return std::nullopt;
            continue;
        }
        const qreal t = q[i] / p[i];
        if (p[i] < 0)
            t0 = std::max(t0, t);
        else
            t1 = std::min(t1, t);
        // Once the entry parameter passes the exit parameter, the line misses the rectangle.
        if (t0 > t1)
            return std::nullopt;
    }
    // Example: (0,0)–(10,0) against the rectangle from (2,-1) to (5,1) gives t0 = -2/-10 = 0.2 and
    // t1 = 5/10 = 0.5, so (2,0)–(5,0) is returned.
    return QLineF(line.pointAt(t0), line.pointAt(t1));
}

QString end_text(const ComputerNode* n)
{
    // A null end gives an empty string.
    return n ? QStringLiteral("%1 (%2): %3").arg(n->name, n->ip, end_state_text(*n)) : QString();
}
}  // namespace

// The first matching rule wins: a red end and an untracked end give Red, not Grey; a green end and
// a yellow end give Yellow.
LinkState link_state(const ComputerNode& a, const ComputerNode& b)
{
    if (is_red(a) || is_red(b))
        return LinkState::Red;
    if (is_unwatched(a) || is_unwatched(b))
        return LinkState::Grey;
    if (a.status == QLatin1String("green") && b.status == QLatin1String("green"))
        return LinkState::Green;
    return LinkState::Yellow;
}

QColor link_colour(LinkState state)
{
    switch (state) {
    case LinkState::Green:
        return QColor(0x27, 0xae, 0x60);
    case LinkState::Yellow:
        return QColor(0xf1, 0xc4, 0x0f);
    case LinkState::Red:
        return QColor(0xe7, 0x4c, 0x3c);
    case LinkState::Grey:
        break;
    }
    // Grey, and any value outside the four cases, falls through to this last colour.
    return QColor(0x95, 0xa5, 0xa6);
}

NodeLink* link_cast(QGraphicsItem* item)
{
    // type() is checked before the static_cast, so null or any other kind of item gives nullptr.
    return item && item->type() == NodeLink::Type ? static_cast<NodeLink*>(item) : nullptr;
}

// Both ends are dereferenced here, so neither may be null; the link starts detached, outside the
// scene and both link lists, until attach().
NodeLink::NodeLink(ComputerNode* a, ComputerNode* b, const QString& label) : a_(a), b_(b), label_(label)
{
    // Above the map picture, below every node.
    setZValue(0.5);
    setAcceptHoverEvents(true);
    // Presses fall through to the view: a drag that starts on a link draws a
    // rubber band; the view itself answers right and double clicks on links.
    setAcceptedMouseButtons(Qt::NoButton);
    // For the exposed rectangle in paint().
    setFlag(ItemUsesExtendedStyleOption);
    // Computed now so that a link that is built but not yet attached already has its colour and
    // size.
    state_ = link_state(*a_, *b_);
    update_geometry();
}

NodeLink::~NodeLink()
{
    // Only an attached link is in its ends' lists; end_destroyed clears attached_ and both
    // pointers, so a link that outlives its end touches nothing.
    if (attached_) {
        if (a_)
            a_->remove_link(this);
        if (b_)
            b_->remove_link(this);
    }
}

void NodeLink::attach()
{
    // Does nothing when the link is already attached, when an end is missing or when a_ has no
    // scene; the link joins a_'s scene, which b_ is required to share.
    if (attached_ || !a_ || !b_ || !a_->scene())
        return;
    a_->scene()->addItem(this);
    a_->add_link(this);
    b_->add_link(this);
    attached_ = true;
    // While detached the link received no notifications, so its colour, geometry and visibility
    // are brought up to date with the ends as they are now.
    state_ = link_state(*a_, *b_);
    update_geometry();
    end_visibility_changed();
}

void NodeLink::detach()
{
    if (!attached_)
        return;
    // attached_ is set only after attach has checked both ends, and end_destroyed clears it, so
    // both ends are non-null here.
    if (scene())
        scene()->removeItem(this);
    a_->remove_link(this);
    b_->remove_link(this);
    attached_ = false;
    // Reset so the link starts unhovered when it is attached again.
    hovered_ = false;
}

void NodeLink::set_label(const QString& label)
{
    // An unchanged label skips prepareGeometryChange and the repaint.
    if (label_ == label)
        return;
    label_ = label;
    update_geometry();
}

void NodeLink::set_load(const std::optional<LinkLoad>& load)
{
    if (load_ == load)
        return;
    // Only text and width change the label box and the bounds, so only they need update_geometry;
    // a change of colour alone just repaints. A missing load compares as empty text and width 0.
    const bool text_changed = (load_ ? load_->text : QString()) != (load ? load->text : QString());
    const bool width_changed = (load_ ? load_->width : 0) != (load ? load->width : 0);
    load_ = load;
    if (text_changed || width_changed)
        update_geometry();
    else
        update();
    // The tooltip is refreshed only while the pointer is on the link; otherwise hoverEnterEvent
    // builds it.
    if (hovered_)
        setToolTip(tooltip_text());
}

QString NodeLink::shown_label() const
{
    // Example: label "uplink" with load text "10 Mbit/s" shows two lines, the label above the
    // rate; an empty label shows the rate alone; no load, or empty load text, shows the label
    // alone.
    if (!load_ || load_->text.isEmpty())
        return label_;
    return label_.isEmpty() ? load_->text : label_ + QLatin1Char('\n') + load_->text;
}

QString NodeLink::port_name(const ComputerNode* end) const
{
    // Only the first cable counts; a node that is neither end, or a link with no cables, gives an
    // empty name.
    if (ports_.cables.empty() || (end != a_ && end != b_))
        return QString();
    return end == a_ ? ports_.cables.front().port_a : ports_.cables.front().port_b;
}

int NodeLink::if_index(const ComputerNode* end) const
{
    // Same lookup as port_name, giving 0 in the cases where it gives an empty name.
    if (ports_.cables.empty() || (end != a_ && end != b_))
        return 0;
    return end == a_ ? ports_.cables.front().if_index_a : ports_.cables.front().if_index_b;
}

void NodeLink::end_moved()
{
    update_geometry();
}

void NodeLink::end_status_changed()
{
    // Ends are null only after end_destroyed, and then the link must not read them.
    if (!a_ || !b_)
        return;
    const LinkState now = link_state(*a_, *b_);
    // Refreshed before the state check, because the state text can change while the colour stays
    // the same.
    if (hovered_)
        setToolTip(tooltip_text());
    // Repaints only when the colour actually changes.
    if (now == state_)
        return;
    state_ = now;
    update();
}

void NodeLink::end_visibility_changed()
{
    // Hidden when either end is hidden; shown only when both ends are visible.
    if (a_ && b_)
        setVisible(a_->isVisible() && b_->isVisible());
}

void NodeLink::end_destroyed(ComputerNode* end)
{
    // Only while the scene is torn down: the link goes with it and must no
    // longer reach either end.
    ComputerNode* other = end == a_ ? b_ : a_;
    if (attached_ && other)
        other->remove_link(this);
    attached_ = false;
    // With attached_ false and both ends null, the destructor and every method that checks the
    // ends leave the nodes alone.
    a_ = b_ = nullptr;
}

QString NodeLink::tooltip_text() const
{
    if (!a_ || !b_)
        return QString();
    // The first line names the two ends, then one line per end gives its name, address and state
    // text.
    QString text = QStringLiteral("Связь: %1 — %2\n%3\n%4").arg(a_->name, b_->name, end_text(a_), end_text(b_));
    if (!label_.isEmpty())
        text += QStringLiteral("\nПодпись: ") + label_;
    if (load_ && !load_->text.isEmpty())
        text += QStringLiteral("\nЗагрузка: ") + load_->text;
    if (!ports_.empty()) {
        // An empty protocol is shown as "?".
        text += QStringLiteral("\nПорты (найдены по %1):").arg(ports_.protocol.isEmpty() ? QStringLiteral("?") : ports_.protocol);
        auto port = [](const QString& name, int if_index) {
            const QString shown = name.isEmpty() ? QStringLiteral("?") : name;
            // Example: port "ge-0/1" with ifIndex 12 shows as "ge-0/1 (ifIndex 12)"; an empty name
            // with ifIndex 0 shows as "?".
            return if_index > 0 ? QStringLiteral("%1 (ifIndex %2)").arg(shown).arg(if_index) : shown;
        };
        // One line per cable, a's port first.
        for (const LinkCable& c : ports_.cables)
            text += QStringLiteral("\n  %1: %2 — %3: %4")
                        .arg(a_->name, port(c.port_a, c.if_index_a), b_->name, port(c.port_b, c.if_index_b));
    }
    return text;
}

void NodeLink::update_geometry()
{
    if (!a_ || !b_)
        return;
    // Must come before bounds_ changes, so the scene updates its index for the old area.
    prepareGeometryChange();
    line_ = QLineF(a_->pos(), b_->pos());
    // The margin covers the widest stroke the link can draw or hit-test. Without a load it is
    // max(5, 10, 0)/2 + 1 = 6; with a load of width 12 it is max(5, 10, 14)/2 + 1 = 8.
    const qreal margin = std::max({kHoverPenWidth, kHitWidth, load_ ? load_->width + 2 : 0.0}) / 2 + 1;
    // normalized() because p1 may lie right of or below p2.
    bounds_ = QRectF(line_.p1(), line_.p2()).normalized().adjusted(-margin, -margin, margin, margin);
    const QString text = shown_label();
    if (text.isEmpty()) {
        label_rect_ = QRectF();
    } else {
        static const QFontMetricsF fm(link_label_font());
        qreal width = 0;
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (const QString& line : lines)
            width = std::max(width, fm.horizontalAdvance(line));
        // The box is the widest line plus 8 of padding, and one font height per line plus 2; two
        // lines, for example, give 2·height + 2.
        const QSizeF size(width + 8, fm.height() * lines.size() + 2);
        // Centred on the line's midpoint, in the same coordinates as line_.
        label_rect_ = QRectF(line_.center() - QPointF(size.width() / 2, size.height() / 2), size);
        // On a short or steep link the label box, with its 1-wide frame, can reach past the line's
        // box, so it is added to the bounds.
        bounds_ = bounds_.united(label_rect_.adjusted(-1, -1, 1, 1));
    }
}

QRectF NodeLink::boundingRect() const
{
    return bounds_;
}

// The hit area is a 10-wide band along the line plus the label box, so hovering over or
// right-clicking the label also finds the link.
QPainterPath NodeLink::shape() const
{
    QPainterPath path;
    path.moveTo(line_.p1());
    path.lineTo(line_.p2());
    QPainterPathStroker stroker;
    stroker.setWidth(kHitWidth);
    QPainterPath hit = stroker.createStroke(path);
    if (!label_rect_.isEmpty())
        hit.addRect(label_rect_);
    return hit;
}

void NodeLink::paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget*)
{
    // The ends were cleared by end_destroyed, so there is nothing to draw.
    if (!a_ || !b_)
        return;
    const QColor colour = link_colour(state_);
    painter->setRenderHint(QPainter::Antialiasing);
    // With a load the width is the load's own, plus 2 while hovered; without a load it is 5 while
    // hovered and 3 otherwise.
    const qreal width = load_ ? load_->width + (hovered_ ? 2 : 0) : hovered_ ? kHoverPenWidth : kPenWidth;
    // A flat cap keeps the raster engine on its fast line path (a round cap
    // sends every line through the general stroker, ten times slower); only
    // the exposed part is drawn, so a long link dragged across a zoomed-in map
    // does not cost its full length at every repaint.
    const QRectF visible = option->exposedRect.adjusted(-width, -width, width, width);
    const auto draw = [&](const QLineF& line, const QColor& c) {
        painter->setPen(QPen(c, width, Qt::SolidLine, Qt::FlatCap));
        if (const std::optional<QLineF> part = clipped(line, visible))
            painter->drawLine(*part);
    };
    // Under a load each half takes the colour of the traffic leaving its end, and the halves meet
    // at the midpoint; the state colour is not drawn.
    if (load_) {
        const QPointF middle = line_.center();
        draw(QLineF(line_.p1(), middle), load_->from_a);
        draw(QLineF(middle, line_.p2()), load_->from_b);
    } else {
        draw(line_, colour);
    }
    if (label_rect_.isEmpty())
        return;
    // The frame is dark grey under a load, since the state colour is not on the line then;
    // otherwise it takes the link's colour.
    painter->setPen(QPen(load_ ? QColor(Qt::darkGray) : colour, 1));
    painter->setBrush(QColor(255, 255, 255, 230));
    painter->drawRoundedRect(label_rect_, 3, 3);
    painter->setFont(link_label_font());
    painter->setPen(Qt::black);
    // shown_label() is the same text that update_geometry measured, so it fits label_rect_.
    painter->drawText(label_rect_, Qt::AlignCenter, shown_label());
}

void NodeLink::hoverEnterEvent(QGraphicsSceneHoverEvent*)
{
    // Built on demand: rebuilding every link's text at each status change of
    // a large map would cost more than the recolouring itself.
    hovered_ = true;
    setToolTip(tooltip_text());
    // Repaints with the wider hover pen.
    update();
}

void NodeLink::hoverLeaveEvent(QGraphicsSceneHoverEvent*)
{
    hovered_ = false;
    // Back to the normal width; the tooltip text stays until the next hover rebuilds it.
    update();
}
