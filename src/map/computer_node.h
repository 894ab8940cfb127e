#pragma once

#include <QGraphicsItem>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <memory>
#include <vector>

class ComputerNode;
class NodeLink;
class QSvgRenderer;

// Signal carrier of a node: the node is a QGraphicsItem, not a QObject.
class NodeSignals : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
Q_SIGNALS:
    void status_changed(ComputerNode* node);
    void data_changed(ComputerNode* node);
    void deleted(ComputerNode* node);
    void ping_result(ComputerNode* node, int successes, int total, bool dns_error);
};

// The editable data of a node (a node record without its position).
struct NodeData {
    QString name;
    QString ip;
    QString group;
    QString model;
    bool track = false;
    int interval = 10;
    int retries = 3;
};

class ComputerNode : public QGraphicsItem {
public:
    enum { Type = UserType + 1 };

    ComputerNode(double x, double y, const QString& name, const QString& ip, const QString& group,
                 const QString& model, bool track, int interval, int retries);
    ~ComputerNode() override;

    int type() const override { return Type; }

    // Identity: unique among live nodes, fixed for the node's life.
    quint64 node_id() const { return id_; }

    // Changes whenever any node is made, destroyed, renamed, or put into or
    // taken out of a scene: while it stays the same, a list of nodes in name
    // order taken earlier still holds (and its pointers are alive).
    static quint64 roster_revision();

    // Changes whenever a node's tracking, pause or interval is applied
    // (apply_tracking, which pausing and an accepted edit go through).
    static quint64 schedule_revision();

    // Grows with every entry into a scene. Nodes share one stacking level,
    // so of two nodes the one that entered its scene later lies on top.
    quint64 scene_entry() const { return scene_entry_; }

    void set_global_pause(bool paused);
    void apply_tracking();
    void on_ping_result(ComputerNode* node, int successes, int total, bool dns_error);
    void update_icon();

    // Takes an accepted edit: stores the data, brings the status in line and
    // re-picks the icon and label at once.
    void apply_node_data(const NodeData& data);
    NodeData node_data() const;

    // Opens the node dialog for this node (installed by the main window).
    void edit_node();

    // The links on the map that end here, in no particular order; kept by
    // NodeLink::attach/detach. Each link knows its place in both ends' lists,
    // so taking one out costs the same on a hub with thousands of links.
    const QList<NodeLink*>& links() const { return links_; }
    void add_link(NodeLink* link);
    void remove_link(NodeLink* link);

    // What the SNMP status poll learnt: lines for the tooltip, and whether
    // the agent stopped answering (marked while the node is green).
    void set_snmp_view(const QStringList& tooltip_lines, bool silent);
    bool snmp_silent() const { return snmp_silent_; }

    QRectF boundingRect() const override;
    void paint(QPainter* painter, const QStyleOptionGraphicsItem* option, QWidget* widget) override;

    QString name;
    QString ip;
    QString group;
    QString model;
    bool track;
    int interval;
    int retries;
    QString status;
    bool dns_error = false;
    std::shared_ptr<QSvgRenderer> renderer;
    QString icon_key;  // the file `renderer` draws
    bool global_pause = false;
    bool is_pinging = false;
    double last_ping_time = 0.0;
    // Round-trip times (ms) of the answered echoes of the last check; empty
    // when none answered or the check could not measure them (system ping).
    std::vector<double> rtts_ms;
    bool mass_ssh_error = false;
    NodeSignals* signals;  // owned by the node

protected:
    void mousePressEvent(QGraphicsSceneMouseEvent* event) override;
    void mouseDoubleClickEvent(QGraphicsSceneMouseEvent* event) override;
    QVariant itemChange(GraphicsItemChange change, const QVariant& value) override;

private:
    void set_status(const QString& new_status, bool new_dns_error, const QString& tooltip);
    void update_label_geometry();

    quint64 id_;
    quint64 scene_entry_ = 0;
    QRectF bounds_;
    QList<NodeLink*> links_;
    QString status_tooltip_;
    QStringList snmp_lines_;
    bool snmp_silent_ = false;
};

// Finds a node of a scene by identity (nullptr when none).
ComputerNode* node_cast(QGraphicsItem* item);
