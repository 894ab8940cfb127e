/*
 * Draws one computer on the map and keeps its reachability status. The item shows an SVG icon
 * chosen by model and status, a name label and up to three badges. Ping results go through
 * set_status to update_icon, which repaints the item, tells every attached link and emits
 * status_changed. Links are held in links_ with each link's slot stored on the link, so removal
 * takes constant time. Module-wide atomic counters hand out node ids and are bumped on roster,
 * scene and tracking changes; callers read them through roster_revision and schedule_revision to
 * see that something changed.
 */
#include "map/computer_node.h"

#include "app/guarded.h"
#include "map/default_icons.h"
#include "map/node_editor.h"
#include "map/node_link.h"

#include <QFile>
#include <QFont>
#include <QFontMetricsF>
#include <QGraphicsScene>
#include <QGraphicsSceneMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QPixmapCache>
#include <QStyleOptionGraphicsItem>
#include <QSvgRenderer>
#include <atomic>

namespace {
// fetch_add returns the old value, so the first node gets id 1 and no two nodes share one, even
// across threads.
std::atomic<quint64> g_next_node_id{1};
std::atomic<quint64> g_roster_revision{0};
// Counts entries into a scene; itemChange stores the new count plus one, so the first entry is
// numbered 1.
std::atomic<quint64> g_scene_entries{0};
std::atomic<quint64> g_schedule_revision{0};

// All rectangles are in item coordinates around pos; badges sit at the icon's top corners, the
// SNMP badge at its lower left.
const QRectF kIconRect(-20, -20, 40, 40);
const QRectF kBadgeRect(-32, -20, 14, 14);
const QRectF kRunErrorBadgeRect(18, -20, 14, 14);  // the last mass run failed here
const QRectF kSnmpSilentRect(-32, 6, 14, 14);      // the SNMP agent stopped answering
const QRectF kBaseBounds(-60, -20, 120, 70);

const QFont& label_font()
{
    // Built once, on first use, by the function-local static.
    static const QFont font = [] {
        QFont f(QStringLiteral("Arial"), 9);
        f.setBold(true);
        return f;
    }();
    return font;
}

// Draws the icon from a pixmap rendered once per icon file and on-screen size:
// rendering the SVG on every paint made each repaint of a large map cost a
// full vector rendering (text in the icons included) per visible node.
// Vector devices (map export to SVG or PDF) still get the vector drawing.
bool draw_cached_icon(QPainter* painter, QSvgRenderer& renderer, const QString& key)
{
    // Only raster painters with at most a scaling transform can use the cache; rotation, shear or
    // a vector device return false and the caller draws the vector icon.
    if (painter->paintEngine()->type() != QPaintEngine::Raster
        || painter->worldTransform().type() > QTransform::TxScale)
        return false;
    const qreal ratio = painter->device()->devicePixelRatioF();
    // Device pixels of the icon: at zoom 2 on a 1.5 ratio screen, 40 × 2 × 1.5 gives a 120×120
    // pixmap, larger than 1024 falls back to vector.
    const QSize size = (painter->worldTransform().mapRect(kIconRect).size() * ratio).toSize();
    if (size.isEmpty() || size.width() > 1024 || size.height() > 1024)
        return false;
    // Size is part of the key, so each zoom level keeps its own pixmap.
    const QString cache_key = QStringLiteral("node-icon:%1:%2x%3").arg(key).arg(size.width()).arg(size.height());
    QPixmap pixmap;
    if (!QPixmapCache::find(cache_key, &pixmap)) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter icon(&image);
        icon.setRenderHint(QPainter::Antialiasing);
        renderer.render(&icon);
        icon.end();
        pixmap = QPixmap::fromImage(std::move(image));
        QPixmapCache::insert(cache_key, pixmap);
    }
    painter->drawPixmap(kIconRect, pixmap, QRectF(pixmap.rect()));
    return true;
}

QRectF label_rect(const QString& name)
{
    // Label sits just below the icon (which ends at y 20), with 4 px of padding on each side and 4
    // px added to the height.
    static const QFontMetricsF fm(label_font());
    const qreal w = fm.horizontalAdvance(name);
    const qreal h = fm.height();
    return QRectF(-w / 2 - 4, 22, w + 8, h + 4);
}
}  // namespace

// A tracked node starts yellow until its first ping result; an untracked one starts black.
ComputerNode::ComputerNode(double x, double y, const QString& name_, const QString& ip_, const QString& group_,
                           const QString& model_, bool track_, int interval_, int retries_)
    : name(name_), ip(ip_), group(group_), model(model_), track(track_), interval(interval_), retries(retries_),
      status(track_ ? QStringLiteral("yellow") : QStringLiteral("black")), signals(new NodeSignals),
      id_(g_next_node_id.fetch_add(1))
{
    g_roster_revision.fetch_add(1, std::memory_order_relaxed);
    setPos(x, y);
    setFlag(ItemIsMovable);
    setFlag(ItemIsSelectable);
    setFlag(ItemSendsGeometryChanges);  // links follow the node
    setZValue(1);
    setAcceptHoverEvents(true);
    // The connection's context is signals itself, which the destructor deletes, so the lambda
    // cannot outlive the node.
    QObject::connect(signals, &NodeSignals::ping_result, signals,
                     [this](ComputerNode* node, int successes, int total, bool dns) {
                         on_ping_result(node, successes, total, dns);
                     });
    // apply_tracking runs last, since it may overwrite the status with black or yellow through
    // set_status.
    update_label_geometry();
    update_icon();
    apply_tracking();
}

ComputerNode::~ComputerNode()
{
    g_roster_revision.fetch_add(1, std::memory_order_relaxed);
    // Links hear of the end leaving before signals is deleted.
    for (NodeLink* link : std::as_const(links_))
        link->end_destroyed(this);
    delete signals;
}

void ComputerNode::add_link(NodeLink* link)
{
    // Keeps the rule links_[link->slot_at(this)] == link.
    link->slot_at(this) = links_.size();
    links_.append(link);
}

void ComputerNode::remove_link(NodeLink* link)
{
    // The last link takes the place of the one leaving.
    const qsizetype slot = link->slot_at(this);
    // A link not held here (slot -1 or stale) is left alone, so removing twice does nothing. With
    // links A, B, C, removing A moves C to slot 0 and sets A's slot to -1.
    if (slot < 0 || slot >= links_.size() || links_[slot] != link)
        return;
    NodeLink* last = links_.takeLast();
    if (last != link) {
        links_[slot] = last;
        last->slot_at(this) = slot;
    }
    link->slot_at(this) = -1;
}

ComputerNode* node_cast(QGraphicsItem* item)
{
    // The type check comes before the static_cast; null or any other item gives nullptr.
    return item && item->type() == ComputerNode::Type ? static_cast<ComputerNode*>(item) : nullptr;
}

void ComputerNode::set_status(const QString& new_status, bool new_dns_error, const QString& tooltip)
{
    // Most checks confirm what the map already shows.
    if (new_status == status && new_dns_error == dns_error && tooltip == status_tooltip_)
        return;
    status = new_status;
    dns_error = new_dns_error;
    status_tooltip_ = tooltip;
    // Rebuilds the tooltip from the new status text plus the kept SNMP lines; the silent flag is
    // unchanged, so this adds no repaint.
    set_snmp_view(snmp_lines_, snmp_silent_);  // the tooltip keeps its SNMP lines
    update_icon();
}

void ComputerNode::set_global_pause(bool paused)
{
    global_pause = paused;
    apply_tracking();
}

void ComputerNode::apply_tracking()
{
    // Bumped on every call, even when the status ends up unchanged.
    g_schedule_revision.fetch_add(1, std::memory_order_relaxed);
    // Untracked or paused shows black with no tooltip; leaving that state shows yellow until the
    // next result, and other colours stay.
    if (!track || global_pause)
        set_status(QStringLiteral("black"), false, QString());
    else if (status == QLatin1String("black"))
        set_status(QStringLiteral("yellow"), false, QString());
}

void ComputerNode::on_ping_result(ComputerNode*, int successes, int total, bool dns)
{
    // Results arriving while untracked or paused only clear is_pinging.
    is_pinging = false;
    if (!track || global_pause)
        return;
    // DNS failure wins; otherwise all answers give green, none red, some yellow: 2 of 4 gives
    // yellow.
    if (dns)
        set_status(QStringLiteral("red"), true, QStringLiteral("Не удалось найти сервер"));
    else if (successes == total)
        set_status(QStringLiteral("green"), false, QString());
    else if (successes == 0)
        set_status(QStringLiteral("red"), false, QString());
    else
        set_status(QStringLiteral("yellow"), false, QString());
}

void ComputerNode::update_icon()
{
    const QString path = icon_path(model, status);
    QString key;
    // If no renderer is found for the path, the previous renderer and key stay in use.
    if (auto found = shared_icon_renderer(path, &key)) {
        renderer = std::move(found);
        icon_key = std::move(key);
    }
    // The bounds do not depend on the icon: a repaint is all it takes.
    update();
    for (NodeLink* link : std::as_const(links_))
        link->end_status_changed();
    Q_EMIT signals->status_changed(this);
}

quint64 ComputerNode::roster_revision()
{
    return g_roster_revision.load(std::memory_order_relaxed);
}

quint64 ComputerNode::schedule_revision()
{
    return g_schedule_revision.load(std::memory_order_relaxed);
}

void ComputerNode::apply_node_data(const NodeData& d)
{
    // Only a rename bumps the roster revision.
    if (d.name != name)
        g_roster_revision.fetch_add(1, std::memory_order_relaxed);
    name = d.name;
    ip = d.ip;
    group = d.group;
    model = d.model;
    track = d.track;
    interval = d.interval;
    retries = d.retries;
    // The label geometry follows the new name; tracking may change the status; update_icon then
    // picks the icon for the new model.
    update_label_geometry();
    apply_tracking();
    update_icon();
}

NodeData ComputerNode::node_data() const
{
    return NodeData{name, ip, group, model, track, interval, retries};
}

void ComputerNode::edit_node()
{
    if (NodeEditor* editor = node_editor())
        editor->edit_node(this);
}

void ComputerNode::set_snmp_view(const QStringList& lines, bool silent)
{
    snmp_lines_ = lines;
    QString tip = status_tooltip_;
    if (!lines.isEmpty())
        tip += (tip.isEmpty() ? QString() : QStringLiteral("\n")) + lines.join(QLatin1Char('\n'));
    setToolTip(tip);
    // The SNMP badge depends on the silent flag, so only its change needs a repaint.
    if (silent != snmp_silent_) {
        snmp_silent_ = silent;
        update();
    }
}

void ComputerNode::update_label_geometry()
{
    // Must come before bounds_ changes so the scene drops the old extent.
    prepareGeometryChange();
    // Bounds hold every badge whether shown or not, so badges never change the geometry.
    bounds_ = kBaseBounds.united(label_rect(name)).united(kBadgeRect).united(kRunErrorBadgeRect).united(kSnmpSilentRect);
}

QRectF ComputerNode::boundingRect() const
{
    return bounds_;
}

void ComputerNode::paint(QPainter* painter, const QStyleOptionGraphicsItem*, QWidget*)
{
    painter->setRenderHint(QPainter::Antialiasing);
    if (renderer) {
        if (!draw_cached_icon(painter, *renderer, icon_key))
            renderer->render(painter, kIconRect);
    } else {
        // Without a renderer, a circle in the status colour; black and any other status draw gray.
        QString colour = QStringLiteral("gray");
        if (status == QLatin1String("yellow") || status == QLatin1String("green") || status == QLatin1String("red"))
            colour = status;
        painter->setBrush(QColor(colour));
        painter->drawEllipse(kIconRect);
    }

    if (isSelected()) {
        painter->setPen(QPen(QColor(0, 120, 215), 1, Qt::SolidLine));
        painter->setBrush(Qt::NoBrush);
        painter->drawRect(kIconRect);
    }

    if (dns_error) {
        painter->setPen(Qt::NoPen);
        painter->setBrush(QColor(QStringLiteral("#e74c3c")));
        painter->drawEllipse(kBadgeRect);
        QFont badge(QStringLiteral("Arial"), 9);
        badge.setBold(true);
        painter->setFont(badge);
        painter->setPen(Qt::white);
        painter->drawText(kBadgeRect, Qt::AlignCenter, QStringLiteral("!"));
    }

    if (mass_ssh_error) {
        painter->setPen(QPen(Qt::white, 1));
        painter->setBrush(QColor(QStringLiteral("#c0392b")));
        painter->drawEllipse(kRunErrorBadgeRect);
        QFont badge(QStringLiteral("Arial"), 9);
        badge.setBold(true);
        painter->setFont(badge);
        painter->drawText(kRunErrorBadgeRect, Qt::AlignCenter, QStringLiteral("✕"));
    }

    // The S badge shows only on green nodes.
    if (snmp_silent_ && status == QLatin1String("green")) {
        // Violet, a colour no reachability state uses: ping answers, the agent not.
        painter->setPen(QPen(Qt::white, 1));
        painter->setBrush(QColor(QStringLiteral("#8e44ad")));
        painter->drawEllipse(kSnmpSilentRect);
        QFont badge(QStringLiteral("Arial"), 8);
        badge.setBold(true);
        painter->setFont(badge);
        painter->drawText(kSnmpSilentRect, Qt::AlignCenter, QStringLiteral("S"));
    }

    painter->setFont(label_font());
    const QRectF rect = label_rect(name);
    painter->setPen(Qt::NoPen);
    if (isSelected()) {
        painter->setBrush(QColor(0, 120, 215, 200));
        painter->drawRoundedRect(rect, 4, 4);
        painter->setPen(Qt::white);
    } else {
        painter->setBrush(QColor(255, 255, 255, 200));
        painter->drawRoundedRect(rect, 4, 4);
        painter->setPen(Qt::black);
    }
    painter->drawText(rect, Qt::AlignCenter, name);
}

void ComputerNode::mousePressEvent(QGraphicsSceneMouseEvent* event)
{
    // A right press is accepted without reaching the base class, so it neither selects nor starts
    // a drag.
    if (event->button() == Qt::RightButton) {
        event->accept();
        return;
    }
    // A left press on a node that cannot move is ignored and goes on to whatever lies beneath.
    if (event->button() == Qt::LeftButton && !(flags() & ItemIsMovable)) {
        event->ignore();
        return;
    }
    QGraphicsItem::mousePressEvent(event);
}

void ComputerNode::mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event)
{
    event->accept();
    // The dialog's failures end here, not in Qt's event dispatch.
    guarded([this] { edit_node(); })();
}

QVariant ComputerNode::itemChange(GraphicsItemChange change, const QVariant& value)
{
    if (change == ItemPositionHasChanged) {
        // Fires because ItemSendsGeometryChanges is set in the constructor.
        for (NodeLink* link : std::as_const(links_))
            link->end_moved();
    } else if (change == ItemVisibleHasChanged) {
        for (NodeLink* link : std::as_const(links_))
            link->end_visibility_changed();
    } else if (change == ItemSceneHasChanged) {
        g_roster_revision.fetch_add(1, std::memory_order_relaxed);
        // Only entering a scene takes a new number; leaving keeps the old one, though both bump
        // the roster revision.
        if (value.value<QGraphicsScene*>())
            scene_entry_ = g_scene_entries.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return QGraphicsItem::itemChange(change, value);
}
