#pragma once

#include <QColor>
#include <QGraphicsItem>
#include <QLineF>
#include <QString>
#include <optional>

#include "map/link_ports.h"

class ComputerNode;

// A link's load as the traffic overlay shows it: each half of the line in
// the colour of the traffic leaving its end, a width for the link's speed
// and the rates as text.
struct LinkLoad {
    QColor from_a;  // a → b, drawn on a's half
    QColor from_b;  // b → a, drawn on b's half
    qreal width = 2;
    QString text;
    bool operator==(const LinkLoad&) const = default;
};

// What a link's colour says about the connection.
enum class LinkState { Green, Yellow, Red, Grey };

// Red when either end is red or carries the DNS mark, else grey when either
// end is not watched (untracked or pings paused), else green when both ends
// are green, else yellow.
LinkState link_state(const ComputerNode& a, const ComputerNode& b);
QColor link_colour(LinkState state);

// A line between the centres of two nodes, drawn under the nodes, with an
// optional short label at its middle. The ends tell the link when they move,
// change status or are shown or hidden (see ComputerNode::links()).
//
// On the map ("attached") the link is in the scene and in both ends' link
// lists; taken off it (deleted, or its node deleted) it is kept alive by an
// undo command and touches neither end until attached again.
class NodeLink : public QGraphicsItem {
public:
    enum { Type = UserType + 2 };

    NodeLink(ComputerNode* a, ComputerNode* b, const QString& label = QString());
    ~NodeLink() override;

    int type() const override { return Type; }

    ComputerNode* end_a() const { return a_; }
    ComputerNode* end_b() const { return b_; }
    bool joins(const ComputerNode* x, const ComputerNode* y) const
    {
        return (a_ == x && b_ == y) || (a_ == y && b_ == x);
    }

    const QString& label() const { return label_; }
    void set_label(const QString& label);
    LinkState state() const { return state_; }

    // The load overlay; none draws the link by its ends' states.
    const std::optional<LinkLoad>& load() const { return load_; }
    void set_load(const std::optional<LinkLoad>& load);

    // The ports a discovery found at each end (empty for a hand-drawn link).
    const LinkPorts& ports() const { return ports_; }
    void set_ports(const LinkPorts& ports) { ports_ = ports; }
    // Each end's port name and ifIndex (0: not known) on the link's first
    // cable, for the traffic of the link; `end` is end_a() or end_b().
    QString port_name(const ComputerNode* end) const;
    int if_index(const ComputerNode* end) const;

    // Both ends must be on the same scene.
    void attach();
    void detach();
    bool attached() const { return attached_; }

    // Notifications from the ends.
    void end_moved();
    void end_status_changed();
    void end_visibility_changed();
    void end_destroyed(ComputerNode* end);

    // Both ends by name and address with their states, and the label.
    QString tooltip_text() const;

    QRectF boundingRect() const override;
    QPainterPath shape() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

protected:
    void hoverEnterEvent(QGraphicsSceneHoverEvent* event) override;
    void hoverLeaveEvent(QGraphicsSceneHoverEvent* event) override;

private:
    friend class ComputerNode;
    // This link's place in the end's link list (ComputerNode::links()).
    qsizetype& slot_at(const ComputerNode* end) { return end == a_ ? slot_a_ : slot_b_; }

    void update_geometry();
    // The label as drawn: the link's own, then its load's.
    QString shown_label() const;

    ComputerNode* a_;
    ComputerNode* b_;
    qsizetype slot_a_ = -1;
    qsizetype slot_b_ = -1;
    QString label_;
    LinkPorts ports_;
    LinkState state_ = LinkState::Grey;
    std::optional<LinkLoad> load_;
    QLineF line_;
    QRectF label_rect_;  // scene coordinates, empty without a label
    QRectF bounds_;
    bool attached_ = false;
    bool hovered_ = false;
};

// The link a scene item is, or nullptr.
NodeLink* link_cast(QGraphicsItem* item);
