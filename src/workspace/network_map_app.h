#pragma once

#include "map/node_editor.h"
#include "map/profile_store.h"
#include "mass/mass_run_host.h"

#include <QMainWindow>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class ComputerNode;
class HistoryDB;
class Keychain;
class MapChecks;
class MapLinks;
class MapView;
class MassRunCoordinator;
class MonitorServices;
class NodeListPanel;
class PingCoordinator;
class QCheckBox;
class QColor;
class QComboBox;
class QGraphicsScene;
class QListWidget;
class QListWidgetItem;
class QMenu;
class QPushButton;
class QSettings;
class QTimer;
class QPainter;
class QRectF;
class QUndoStack;
class SnmpStatusWatch;
class LinkTraffic;
class LoadLegend;
class NodeLink;
class TrafficHistory;
struct NodeData;
class QToolBar;

// The main window: the hub that owns the map, the current profile and the
// background machinery, and hands every toolbar action to its subsystem.
// Its side of the monitor, service checks, mass runs, sync and the data archive is in
// network_map_app_<room>.cpp.
class NetworkMapApp : public QMainWindow, public NodeEditor, public MassRunHost {
    Q_OBJECT
public:
    explicit NetworkMapApp(const QString& base_dir = QString(), QWidget* parent = nullptr);
    ~NetworkMapApp() override;

    // Profile store.
    void scan_profiles();
    void create_profile();
    void load_profile();
    void save_profile(bool silent = false);
    void autosave();
    void apply_global_settings();
    Json _get_current_state() const;

    // Node list, group filter and selection sync (the side bar does the work).
    void _register_node(ComputerNode* node);
    QStringList get_all_groups() const;
    void update_group_filter_list();
    ComputerNode* _get_node_by_id(quint64 node_id) const override;

    // Node dialogs, bulk operations and the node menu.
    void on_sidebar_double_click(QListWidgetItem* item);
    void mass_edit_nodes(const QList<ComputerNode*>& nodes);
    void mass_delete_nodes(const QList<ComputerNode*>& nodes);
    void handle_nodes_context_menu(const QList<ComputerNode*>& nodes, const QPoint& global_pos);
    void on_sidebar_context_menu(const QPoint& pos);
    void initiate_connection(const QString& ip, const QString& proto);
    void mass_ssh_nodes(const QList<ComputerNode*>& nodes);
    void discover_nodes();
    // SNMP (network_map_app_snmp.cpp).
    void show_snmp_info(ComputerNode* node);
    void discover_links(const QList<ComputerNode*>& scope);
    void arrange_nodes(const QList<ComputerNode*>& chosen);
    SnmpStatusWatch* snmp_watch = nullptr;
    // Link traffic (network_map_app_traffic.cpp).
    void show_link_load(bool on);
    void edit_link_interfaces(NodeLink* link);
    void show_traffic_graph(NodeLink* link);
    // The legend in exports of the map while "Загрузка связей" is on.
    std::function<void(QPainter&, const QRectF&)> link_load_export() const;
    LinkTraffic* link_traffic = nullptr;
    TrafficHistory* traffic_history = nullptr;
    LoadLegend* load_legend = nullptr;
    QCheckBox* cb_link_load = nullptr;

    // Mass runs (mass/mass_run_coordinator); the run state is MassRunHost's.
    void cancel_mass_ssh();
    void show_mass_results();
    void on_worker_status_changed(int run_id, const QString& pc_name, const QString& status);
    void on_worker_live_output(int run_id, const QString& pc_name, const QString& text);
    void on_mass_ssh_result(int run_id, const QString& pc_name, const QString& output);
    void check_mass_ssh_done();
    std::optional<std::pair<QString, QString>> resolve_ssh_cred_silently(const QString& ip_str) const;

    // Map state switches.
    void toggle_pause(int state = 0);
    void toggle_lock(int state = 0);

    // Handlers of toolbar buttons and menu entries built elsewhere.
    void load_map_file();
    void change_bg_color();
    void add_node();
    void manage_passwords();
    void manage_scripts();
    void show_ssh_history();
    void export_map();
    void open_sync_dialog();
    void import_data();
    void export_data();
    void open_settings();

    void edit_node(ComputerNode* node) override;

    // Every node on the map, in the order they were made (the saved order).
    QList<ComputerNode*> nodes() const;

    // Undoable edits (see map_commands.h): what a command does or takes back.
    void apply_node_edit(ComputerNode* node, const NodeData& data);
    void set_background_color(const QColor& colour);
    void set_map_picture(const QString& path);
    QUndoStack* undo_stack;

    QString current_profile_dir;
    QString current_map_file;
    std::unique_ptr<Keychain> keychain;
    std::unique_ptr<HistoryDB> history_db;

    QGraphicsScene* scene;
    MapView* view;
    MapLinks* map_links;  // links between nodes, stored in `.links`
    MapChecks* map_checks;  // service checks and parents, stored in `.services`
    QComboBox* profile_selector;
    QPushButton* btn_new_profile;
    QPushButton* btn_save_profile;
    QPushButton* btn_load_map;
    QPushButton* btn_bg_color;
    QPushButton* btn_add_pc;
    QPushButton* btn_passwords;
    QPushButton* btn_scripts;
    QPushButton* btn_ssh_history;
    QPushButton* btn_export;
    QCheckBox* cb_pause;
    QCheckBox* cb_lock;
    QPushButton* btn_sync;
    QPushButton* btn_import_data;
    QPushButton* btn_export_data;
    QPushButton* btn_settings;
    QToolBar* toolbar;
    NodeListPanel* node_list;
    QComboBox* group_combo;  // the side bar's widgets
    QPushButton* btn_select_all;
    QListWidget* sidebar;

    PingCoordinator* ping_coordinator;
    MonitorServices* monitor_services;
    std::unique_ptr<MassRunCoordinator> mass_run;
    QTimer* autosave_timer;
    std::unique_ptr<QSettings> app_settings;

    // MassRunHost.
    QString mass_profile_dir() const override;
    Keychain* mass_keychain() const override;
    HistoryDB* mass_history() const override;
    void mass_node_marked(ComputerNode* node) override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void wire_monitor();
    void wire_mass_runs();
    void wire_snmp();
    void wire_traffic();
    void traffic_profile_loaded();
    void wire_checks();
    // The node menu's entries for checks and parents; the handler takes the
    // chosen action and tells whether it was one of them.
    std::function<bool(QAction*)> add_checks_entries(QMenu& menu, const QList<ComputerNode*>& list);
    // The selector's choice: loads it once the map on screen may go.
    void profile_chosen();
    bool has_unsaved_changes() const;
    // Whether the map on screen may be given up: nothing unsaved, or the user
    // had it saved (and the save succeeded) or dropped; false keeps it.
    bool may_leave_map(const QString& title, const QString& text);
    void stop_background_tasks();
    void delete_node(ComputerNode* node);
    void delete_node_with_question(ComputerNode* node);
    ProfileDocument current_document() const;
    void clear_workspace();
    void fail_load(const QString& data_path, const QString& reason);
};
