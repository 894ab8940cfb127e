/*
 * Main window of the map editor: it builds the tool bar, the map view and the node list, then ties
 * them to profile folders on disk. load_profile fills the scene from a profile, edits go through
 * commands on one undo stack, and save_profile writes the profile with its links and checks.
 * current_profile_dir is the shared switch: when it is empty nothing is saved, autosaved or
 * counted as unsaved. has_unsaved_changes compares the stored files with the live map, and
 * may_leave_map asks before a profile change or exit would discard changes. Node edits pass
 * through apply_node_edit so listeners hear of each one.
 */
#include "workspace/network_map_app.h"

#include "app/app_settings_dialog.h"
#include "app/error_dialog.h"
#include "app/guarded.h"
#include "app/prompts.h"
#include "app/settings_scopes.h"
#include "app/snmp_settings.h"
#include "common/file_util.h"
#include "keychain/keychain.h"
#include "keychain/password_manager.h"
#include "map/computer_node.h"
#include "map/default_icons.h"
#include "map/node_link.h"
#include "map/scene_nodes.h"
#include "map/storage_paths.h"
#include "mass/history_db.h"
#include "mass/mass_run_coordinator.h"
#include "monitor/monitor_services.h"
#include "monitor/ping_coordinator.h"
#include "monitor/ping_method.h"
#include "remote/client_launcher.h"
#include "remote/connection_flow.h"
#include "scriptlib/script_manager_dialog.h"
#include "sync/auto_sync.h"
#include "traffic/link_traffic.h"
#include "workspace/map_checks.h"
#include "workspace/map_commands.h"
#include "workspace/map_export.h"
#include "workspace/map_links.h"
#include "workspace/map_view.h"
#include "workspace/mass_edit_dialog.h"
#include "workspace/node_dialog.h"
#include "workspace/node_list_panel.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QGraphicsSvgItem>
#include <QGraphicsTextItem>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSet>
#include <QThreadPool>
#include <QToolBar>
#include <QTimer>
#include <QUndoStack>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

namespace {
// The first selector entry, meaning no profile. It also marks a stored last profile as none, and
// load_profile loads nothing for it.
const QString kNoProfile = QStringLiteral("--- Выберите профиль ---");
}  // namespace

NetworkMapApp::NetworkMapApp(const QString& base_dir, QWidget* parent) : QMainWindow(parent)
{
    // An empty base_dir means the program's own folder. It must be set before the first
    // storage_paths() call below.
    set_storage_base(base_dir.isEmpty() ? program_base_dir() : base_dir);
    setWindowTitle(QStringLiteral("Kestrune - Редактор карт"));

    ensure_default_icons();
    // A failed mkpath throws out of the constructor, so the window never opens without a profiles
    // folder.
    if (!QDir().mkpath(storage_paths().profiles_dir))
        throw std::runtime_error(("Cannot create folder " + storage_paths().profiles_dir).toStdString());
    remove_stale_staging(storage_paths());

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    setCentralWidget(central);

    // A tool bar rather than a plain row: what does not fit a narrow screen
    // goes into its extension menu instead of pushing the window wider.
    toolbar = addToolBar(QStringLiteral("Профиль"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    // The bar cannot be moved, floated, hidden from its menu or given a context menu, so it always
    // stays at the top.
    toolbar->toggleViewAction()->setEnabled(false);
    toolbar->setContextMenuPolicy(Qt::PreventContextMenu);
    // Each handler is wrapped by guarded before it is connected. Buttons appear on the bar in the
    // order they are created.
    auto button = [&](const QString& text, auto handler) {
        auto* b = new QPushButton(text, toolbar);
        connect(b, &QPushButton::clicked, this, guarded(handler));
        toolbar->addWidget(b);
        return b;
    };
    btn_new_profile = button(QStringLiteral("Создать профиль"), [this] { create_profile(); });
    btn_save_profile = button(QStringLiteral("Сохранить"), [this] { save_profile(false); });
    profile_selector = new QComboBox(toolbar);
    // currentIndexChanged also fires on programmatic changes, which is why scan_profiles,
    // fail_load and profile_chosen block the selector's signals while they set it.
    connect(profile_selector, &QComboBox::currentIndexChanged, this, guarded([this] { profile_chosen(); }));
    toolbar->addWidget(profile_selector);
    btn_load_map = button(QStringLiteral("Загрузить карту"), [this] { load_map_file(); });
    btn_bg_color = button(QStringLiteral("Цвет фона"), [this] { change_bg_color(); });
    btn_add_pc = button(QStringLiteral("Добавить узел"), [this] { add_node(); });
    btn_passwords = button(QStringLiteral("Пароли"), [this] { manage_passwords(); });
    btn_scripts = button(QStringLiteral("Скрипты"), [this] { manage_scripts(); });
    btn_ssh_history = button(QStringLiteral("История Mass SSH"), [this] { show_ssh_history(); });
    btn_export = button(QStringLiteral("Экспорт карты"), [this] { export_map(); });
    cb_pause = new QCheckBox(QStringLiteral("Пауза пингов"), toolbar);
    // The int from stateChanged is ignored; toggle_pause and toggle_lock read isChecked
    // themselves.
    connect(cb_pause, &QCheckBox::stateChanged, this, guarded(this, &NetworkMapApp::toggle_pause));
    toolbar->addWidget(cb_pause);
    cb_lock = new QCheckBox(QStringLiteral("Блокировка ред."), toolbar);
    connect(cb_lock, &QCheckBox::stateChanged, this, guarded(this, &NetworkMapApp::toggle_lock));
    toolbar->addWidget(cb_lock);
    // The expanding spacer pushes the sync, import, export and settings buttons to the right edge.
    auto* stretch = new QWidget(toolbar);
    stretch->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(stretch);
    btn_sync = button(QStringLiteral("☁️ Синхронизация"), [this] { open_sync_dialog(); });
    btn_import_data = button(QStringLiteral("Импорт"), [this] { import_data(); });
    btn_export_data = button(QStringLiteral("Экспорт..."), [this] { export_data(); });
    btn_settings = button(QStringLiteral("⚙️ Настройки"), [this] { open_settings(); });

    auto* row = new QHBoxLayout;
    scene = new QGraphicsScene(this);
    scene->setBackgroundBrush(QColor(QStringLiteral("#ffffff")));
    view = new MapView(scene, central);
    row->addWidget(view, 4);
    undo_stack = new QUndoStack(this);
    install_undo_actions(this, undo_stack);
    map_links = new MapLinks(view, undo_stack, this);
    // By the time the view reports, the nodes are already at their new places; the command gets
    // the nodes and their starting positions.
    connect(view, &MapView::nodes_moved, this, [this](const QList<ComputerNode*>& moved, const QList<QPointF>& from) {
        undo_stack->push(new MoveNodesCommand(moved, from));
    });
    node_list = new NodeListPanel(scene, central);
    // These are the panel's own widgets, kept under the names the rest of the window uses.
    group_combo = node_list->group_combo;
    btn_select_all = node_list->btn_select_all;
    sidebar = node_list->sidebar;
    row->addWidget(node_list, 1);
    layout->addLayout(row, 1);
    connect(node_list, &NodeListPanel::node_chosen, this, [this](ComputerNode* node) { view->centerOn(node); });

    connect(sidebar, &QListWidget::itemDoubleClicked, this, guarded(this, &NetworkMapApp::on_sidebar_double_click));
    connect(sidebar, &QListWidget::customContextMenuRequested, this,
            guarded(this, &NetworkMapApp::on_sidebar_context_menu));
    connect(view, &MapView::nodes_context_menu_requested, this,
            guarded(this, &NetworkMapApp::handle_nodes_context_menu));

    // Wide enough for the whole top bar where the screen allows, never wider
    // than the screen: on a laptop the bar's overflow menu takes the rest.
    QSize size(std::max(1400, sizeHint().width()), 800);
    if (const QScreen* shown_on = screen())
        size = size.boundedTo(shown_on->availableGeometry().size());
    resize(size);

    QFont placeholder_font(QStringLiteral("Arial"), 14);
    // This hint is a plain top-level scene item: clear_workspace and set_map_picture both remove
    // it with the rest.
    scene->addText(QStringLiteral("Создай или выбери профиль"), placeholder_font);

    wire_monitor();
    wire_mass_runs();
    wire_snmp();
    wire_traffic();
    wire_checks();

    autosave_timer = new QTimer(this);
    connect(autosave_timer, &QTimer::timeout, this, guarded(this, &NetworkMapApp::autosave));
    // 180000 ms is three minutes. apply_global_settings restarts the timer with the configured
    // interval at the end of the constructor.
    autosave_timer->start(180000);

    // The destructor resets the node editor only if it still points at this window.
    set_node_editor(this);
    scan_profiles();

    app_settings = open_settings_scope(QStringLiteral("Global"));
    const QByteArray geometry = app_settings->value(QStringLiteral("window_geometry")).toByteArray();
    if (!geometry.isEmpty())
        restoreGeometry(geometry);
    // Choosing the stored profile by index fires currentIndexChanged, which runs profile_chosen.
    // Since no profile is current yet, nothing counts as unsaved and the profile loads without a
    // question.
    const QString last = app_settings->value(QStringLiteral("last_profile"), QString()).toString();
    if (!last.isEmpty() && last != kNoProfile) {
        const int index = profile_selector->findText(last, Qt::MatchExactly | Qt::MatchCaseSensitive);
        if (index >= 0)
            profile_selector->setCurrentIndex(index);
    }

    // This runs after the last profile may have loaded, so the configured node scale also reaches
    // the loaded nodes.
    apply_global_settings();
}

NetworkMapApp::~NetworkMapApp()
{
    if (node_editor() == this)
        set_node_editor(nullptr);
    // The scene and its nodes go first, while the widgets they report to
    // still exist, and without reporting to this half-destroyed window.
    node_list->clear();
    for (ComputerNode* node : nodes())
        QObject::disconnect(node->signals, nullptr, this, nullptr);
    QObject::disconnect(scene, nullptr, this, nullptr);
    QObject::disconnect(scene, nullptr, node_list, nullptr);
    // The scene is deleted by hand rather than left to its parent, so it goes while the view and
    // the panel still exist.
    delete scene;
    scene = nullptr;
}

QList<ComputerNode*> NetworkMapApp::nodes() const { return scene_nodes(*scene); }

// ---------------------------------------------------------------- profiles

void NetworkMapApp::scan_profiles()
{
    // Refilling would otherwise fire currentIndexChanged and load or leave profiles. Afterwards
    // the selector shows the placeholder at index 0.
    const QSignalBlocker blocker(profile_selector);
    profile_selector->clear();
    profile_selector->addItem(kNoProfile);
    profile_selector->addItems(profile_names(storage_paths().profiles_dir));
}

void NetworkMapApp::create_profile()
{
    const std::optional<QString> typed =
        prompts::get_text(this, QStringLiteral("Новый профиль"), QStringLiteral("Введите название профиля:"));
    if (!typed || typed->isEmpty())
        return;
    // An empty typed text or one that cleans to nothing is dropped without a message.
    const QString name = clean_profile_name(*typed);
    if (name.isEmpty())
        return;
    const QString profile_dir = QDir(storage_paths().profiles_dir).filePath(name);
    // QFileInfo::exists is true for a file as well as a folder, so either one blocks the name.
    if (QFileInfo::exists(profile_dir)) {
        prompts::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Профиль с таким именем уже существует!"));
        return;
    }
    create_profile_folder(profile_dir);
    scan_profiles();
    // Selecting the new name loads it through profile_chosen, which may first ask about unsaved
    // changes. If that question is cancelled, the selector returns to the current profile, and the
    // new folder stays created.
    profile_selector->setCurrentIndex(profile_selector->findText(name, Qt::MatchExactly | Qt::MatchCaseSensitive));
}

void NetworkMapApp::clear_workspace()
{
    // Edits of the previous map cannot be undone on this one; removed nodes
    // kept for undo go with their commands.
    undo_stack->clear();
    // Rows and lookups first: the nodes are destroyed with the scene's items.
    for (ComputerNode* node : nodes())
        QObject::disconnect(node->signals, nullptr, this, nullptr);
    // Checks and list rows go before scene->clear() destroys the nodes they point to.
    map_checks->clear();
    node_list->clear();
    scene->clear();
    current_map_file.clear();
}

void NetworkMapApp::fail_load(const QString& data_path, const QString& reason)
{
    // Nothing may write over a file that did not load: no profile is current.
    current_profile_dir.clear();
    {
        const QSignalBlocker blocker(profile_selector);
        profile_selector->setCurrentIndex(0);
    }
    setWindowTitle(QStringLiteral("Kestrune - Редактор карт"));
    show_error(QStringLiteral("Ошибка загрузки профиля"),
               QStringLiteral("Не удалось загрузить профиль из файла:\n%1\n\n%2").arg(QDir::toNativeSeparators(data_path), reason),
               this);
}

void NetworkMapApp::load_profile()
{
    // The keychain is dropped on every selection, the placeholder included.
    keychain.reset();
    const QString name = profile_selector->currentText();
    // The placeholder loads nothing. The scene already shown stays on screen, attached to no
    // profile.
    if (name.isEmpty() || name == kNoProfile) {
        current_profile_dir.clear();
        return;
    }
    const QString profile_dir = QDir(storage_paths().profiles_dir).filePath(name);
    const QString data_path = profile_data_path(profile_dir);
    if (!QFileInfo::exists(data_path)) {
        fail_load(data_path, QStringLiteral("Файл не найден."));
        return;
    }

    ProfileDocument doc;
    QByteArray data;
    // Reading and parsing come before the workspace is cleared, so a broken file leaves the
    // previous map in place.
    try {
        data = read_file(data_path);
        doc = parse_profile_document(data);
    } catch (const std::exception& e) {
        fail_load(data_path, QString::fromUtf8(e.what()));
        return;
    }
    current_profile_dir = profile_dir;

    const NodeListPanel::Bulk bulk(*node_list);
    clear_workspace();
    scene->setBackgroundBrush(QColor(doc.bg_color));
    {
        // The switches are set without signals, so toggle_pause and toggle_lock do not run over
        // nodes about to be cleared. The new nodes get both values in the loop below.
        const QSignalBlocker pause_blocker(cb_pause);
        const QSignalBlocker lock_blocker(cb_lock);
        cb_pause->setChecked(doc.pings_paused);
        cb_lock->setChecked(doc.edit_locked);
    }

    if (!doc.map_file.isEmpty()) {
        current_map_file = QDir(profile_dir).filePath(doc.map_file);
        if (QFileInfo::exists(current_map_file)) {
            // The extension test is case-insensitive, so "MAP.SVG" also loads as vector.
            if (current_map_file.toLower().endsWith(QLatin1String(".svg")))
                scene->addItem(new QGraphicsSvgItem(current_map_file));
            else
                scene->addPixmap(QPixmap(current_map_file));
            // A missing picture file leaves current_map_file set but adds nothing and keeps the
            // scene rect.
            view->setSceneRect(scene->itemsBoundingRect());
        }
    }

    const bool paused = cb_pause->isChecked();
    const bool locked = cb_lock->isChecked();
    // Rows are sorted once at the end instead of at every insertion.
    sidebar->setSortingEnabled(false);
    QList<ComputerNode*> loaded;
    for (const NodeRecord& r : doc.nodes) {
        ComputerNode* node = make_node(r);
        node->set_global_pause(paused);
        node->setFlag(QGraphicsItem::ItemIsMovable, !locked);
        _register_node(node);
        loaded << node;
    }
    sidebar->setSortingEnabled(true);
    // The links get the same node list and the raw profile bytes read above, so the profile file
    // is not read a second time.
    map_links->load(profile_dir, loaded, data);
    traffic_profile_loaded();
    map_checks->load(profile_dir, loaded);
    update_group_filter_list();
    setWindowTitle(QStringLiteral("Kestrune - Профиль: %1").arg(name));
}

void NetworkMapApp::profile_chosen()
{
    if (may_leave_map(QStringLiteral("Смена профиля"),
                      QStringLiteral("В профиле есть несохраненные изменения. Сохранить перед сменой профиля?"))) {
        load_profile();
        return;
    }
    // The map stays, and so does the profile it belongs to.
    const QSignalBlocker blocker(profile_selector);
    // The selector goes back to the current profile's folder name. findText gives -1 when no
    // profile is current or the name is not listed, and that becomes the placeholder at index 0.
    const int current = profile_selector->findText(QFileInfo(current_profile_dir).fileName(),
                                                   Qt::MatchExactly | Qt::MatchCaseSensitive);
    profile_selector->setCurrentIndex(std::max(current, 0));
}

bool NetworkMapApp::has_unsaved_changes() const
{
    // With no profile current nothing counts as unsaved, so leaving or switching never asks.
    if (current_profile_dir.isEmpty())
        return false;
    const Json saved = stored_comparison_form(profile_data_path(current_profile_dir));
    // Node data, links and checks are each compared with what is on disk; any one that differs
    // makes the map unsaved.
    return !json_equal(saved, _get_current_state()) || map_links->unsaved(current_profile_dir, nodes()) ||
           map_checks->unsaved(current_profile_dir, nodes());
}

bool NetworkMapApp::may_leave_map(const QString& title, const QString& text)
{
    if (!has_unsaved_changes())
        return true;
    const auto answer = prompts::question(this, title, text, QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                                          QMessageBox::Yes);
    // No discards the changes; only Yes goes on to save, and Cancel or closing the box keeps the
    // map.
    if (answer == QMessageBox::No)
        return true;
    if (answer != QMessageBox::Yes)
        return false;
    try {
        // The save is silent so that the success message does not interrupt a profile change or an
        // exit.
        save_profile(true);
    } catch (const std::exception& e) {
        // Unsaved work must not be lost: report and keep the map.
        show_error(QStringLiteral("Ошибка сохранения"),
                   QStringLiteral("Не удалось сохранить профиль:\n") + QString::fromUtf8(e.what()), this);
        return false;
    }
    return true;
}

ProfileDocument NetworkMapApp::current_document() const
{
    ProfileDocument doc;
    doc.bg_color = scene->backgroundBrush().color().name();
    doc.pings_paused = cb_pause->isChecked();
    doc.edit_locked = cb_lock->isChecked();
    if (!current_map_file.isEmpty())
        doc.map_file = QFileInfo(current_map_file).fileName();
    const QList<ComputerNode*> all = nodes();
    doc.nodes.reserve(all.size());
    for (const ComputerNode* n : all)
        doc.nodes.push_back(node_record(*n));
    return doc;
}

void NetworkMapApp::save_profile(bool silent)
{
    // With no profile current there is nowhere to write, so this does nothing and shows no
    // message.
    if (current_profile_dir.isEmpty())
        return;
    if (!current_map_file.isEmpty())
        current_map_file = keep_map_picture(current_profile_dir, current_map_file);
    // The bytes just written are handed to the link save along with the same node list.
    const QByteArray data = write_profile_data(current_profile_dir, current_document());
    map_links->save(current_profile_dir, nodes(), data);
    map_checks->save(current_profile_dir, nodes());
    // Sync runs only after the profile, links and checks have all been written.
    auto_sync_after_save(this, current_profile_dir);
    if (!silent)
        prompts::information(this, QStringLiteral("Успех"), QStringLiteral("Профиль сохранен (создан .bak)!"));
}

void NetworkMapApp::autosave()
{
    if (!current_profile_dir.isEmpty())
        save_profile(true);
}

void NetworkMapApp::apply_global_settings()
{
    const auto config = open_settings_scope(QStringLiteral("AppConfig"));
    const int minutes = read_int_setting(*config, QStringLiteral("autosave_interval"), 3, 1, 60);
    // The value is in minutes: 3 minutes gives 180000 ms.
    autosave_timer->start(minutes * 60 * 1000);
    const int threads = read_int_setting(*config, QStringLiteral("ping_threads"), 10, 1, 100);
    // Either the coordinator or its pool may be absent; the thread limit is then not applied.
    if (ping_coordinator && ping_coordinator->pool)
        ping_coordinator->pool->setMaxThreadCount(threads);
    monitor_services->apply_settings(*config);
    link_traffic->set_interval_ms(read_snmp_settings(*config).traffic_interval_s * 1000);
    // The stored value is a percentage: 150 becomes a scale factor of 1.5.
    const double scale = read_int_setting(*config, QStringLiteral("node_scale"), 100, 50, 200) / 100.0;
    for (ComputerNode* node : std::as_const(node_list->live_nodes()))
        node->setScale(scale);
}

Json NetworkMapApp::_get_current_state() const
{
    return comparison_form(current_document());
}

void NetworkMapApp::stop_background_tasks()
{
    if (ping_coordinator)
        ping_coordinator->stop();
    // This drops queued tasks that have not started yet; tasks already running are not stopped by
    // this call.
    QThreadPool::globalInstance()->clear();
    mass_run->stop_for_exit();
    wait_for_auto_sync(this);
}

void NetworkMapApp::closeEvent(QCloseEvent* event)
{
    // Geometry and the selected profile are stored before the unsaved-changes question, so they
    // are written even when the close is then cancelled.
    if (app_settings) {
        app_settings->setValue(QStringLiteral("window_geometry"), saveGeometry());
        app_settings->setValue(QStringLiteral("last_profile"), profile_selector->currentText());
        app_settings->sync();
    }
    if (!may_leave_map(QStringLiteral("Выход"),
                       QStringLiteral("В профиле есть несохраненные изменения. Сохранить перед выходом?"))) {
        event->ignore();
        return;
    }
    // Background work stops only after leaving is confirmed, so a cancelled close keeps pings and
    // runs going.
    stop_background_tasks();
    event->accept();
}

// ---------------------------------------------------------------- node list

void NetworkMapApp::_register_node(ComputerNode* node) { node_list->_register_node(node); map_checks->node_added(node); }
QStringList NetworkMapApp::get_all_groups() const { return node_list->get_all_groups(); }
void NetworkMapApp::update_group_filter_list() { node_list->update_group_filter_list(); }
ComputerNode* NetworkMapApp::_get_node_by_id(quint64 node_id) const { return node_list->_get_node_by_id(node_id); }

// ---------------------------------------------------------------- switches

void NetworkMapApp::toggle_pause(int)
{
    // Every node on the scene gets the same pause, whatever the int argument says.
    const bool paused = cb_pause->isChecked();
    for (ComputerNode* node : nodes())
        node->set_global_pause(paused);
}

void NetworkMapApp::toggle_lock(int)
{
    // The lock clears ItemIsMovable, which also stops MapView from starting a link drag from these
    // nodes.
    const bool locked = cb_lock->isChecked();
    for (ComputerNode* node : nodes())
        node->setFlag(QGraphicsItem::ItemIsMovable, !locked);
}

// ---------------------------------------------------------------- nodes

void NetworkMapApp::add_node()
{
    // A node cannot be added without a profile, because it could never be saved.
    if (current_profile_dir.isEmpty()) {
        prompts::warning(this, QStringLiteral("Ошибка"), QStringLiteral("Сначала выберите профиль!"));
        return;
    }
    NodeDialog dialog(QStringLiteral("Новый узел"), QStringLiteral("192.168.1.1"), QStringLiteral("PC"), true, 10, 3,
                      QString(), get_all_groups());
    if (dialog.exec() != QDialog::Accepted)
        return;
    const NodeData d = dialog.get_data();
    if (!view->viewport())
        return;
    // The new node is placed at the scene point shown in the middle of the view.
    const QPointF at = view->mapToScene(view->viewport()->rect().center());
    auto* node = new ComputerNode(at.x(), at.y(), d.name, d.ip, d.group, d.model, d.track, d.interval, d.retries);
    // The node is attached before its Add command is pushed.
    attach_nodes(*this, {node});
    undo_stack->push(new NodePresenceCommand(this, {node}, NodePresenceCommand::Kind::Add,
                                             QStringLiteral("Добавление узла")));
}

void NetworkMapApp::edit_node(ComputerNode* node)
{
    NodeDialog dialog(node->name, node->ip, node->model, node->track, node->interval, node->retries, node->group,
                      get_all_groups());
    if (dialog.exec() != QDialog::Accepted)
        return;
    // The old data is captured before the edit, so the command has both states to switch between.
    const NodeData before = node->node_data();
    apply_node_edit(node, dialog.get_data());
    undo_stack->push(new EditNodesCommand(this, {node}, {before}, {node->node_data()},
                                          QStringLiteral("Изменение узла")));
}

void NetworkMapApp::on_sidebar_double_click(QListWidgetItem* item)
{
    // The row keeps the node's id under Qt::UserRole. An id with no live node is ignored.
    if (ComputerNode* node = _get_node_by_id(item->data(Qt::UserRole).toULongLong()))
        node->edit_node();
}

void NetworkMapApp::mass_edit_nodes(const QList<ComputerNode*>& list)
{
    MassEditDialog dialog(get_all_groups(), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const MassEditData d = dialog.get_data();
    QList<NodeData> before, after;
    for (ComputerNode* node : list) {
        before << node->node_data();
        // before.last() is the snapshot just taken, so only the monitoring fields, and the group
        // when asked, differ from this node's current data.
        NodeData changed = before.last();
        changed.track = d.track;
        changed.interval = d.interval;
        changed.retries = d.retries;
        if (d.change_group)
            changed.group = d.group;
        apply_node_edit(node, changed);
        after << changed;
    }
    // A changed group may add or remove a name, so the filter list is rebuilt.
    if (d.change_group)
        update_group_filter_list();
    undo_stack->push(new EditNodesCommand(this, list, before, after, QStringLiteral("Массовое редактирование")));
}

void NetworkMapApp::delete_node(ComputerNode* node)
{
    undo_stack->push(new NodePresenceCommand(this, {node}, NodePresenceCommand::Kind::Remove,
                                             QStringLiteral("Удаление узла")));
}

void NetworkMapApp::mass_delete_nodes(const QList<ComputerNode*>& list)
{
    const auto answer = prompts::question(this, QStringLiteral("Подтверждение"),
                                          QStringLiteral("Вы уверены, что хотите удалить %1 узлов?").arg(list.size()),
                                          QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (answer != QMessageBox::Yes)
        return;
    // Nodes already gone are skipped: only pointers to live nodes are ever
    // dereferenced, and each at most once.
    QSet<ComputerNode*> live(node_list->live_nodes().cbegin(), node_list->live_nodes().cend());
    QList<ComputerNode*> removed;
    for (ComputerNode* node : list) {
        if (live.remove(node))
            removed << node;
    }
    undo_stack->push(new NodePresenceCommand(this, removed, NodePresenceCommand::Kind::Remove,
                                             QStringLiteral("Удаление узлов")));
}

// ---------------------------------------------------------------- context menu

void NetworkMapApp::delete_node_with_question(ComputerNode* node)
{
    const auto answer = prompts::question(this, QStringLiteral("Подтверждение"),
                                          QStringLiteral("Удалить узел %1?").arg(node->name),
                                          QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton);
    if (answer == QMessageBox::Yes)
        delete_node(node);
}

void NetworkMapApp::on_sidebar_context_menu(const QPoint& pos)
{
    // The panel's position is local to the list widget, while the menu wants screen coordinates.
    handle_nodes_context_menu(node_list->selected_nodes(), sidebar->mapToGlobal(pos));
}

void NetworkMapApp::initiate_connection(const QString& ip, const QString& proto)
{
    // When request_connection gives no request, no client is launched.
    if (const auto request = request_connection(this, current_profile_dir, keychain, ip, proto))
        launch_client(this, *request);
}

// ---------------------------------------------------------------- map as a whole

void NetworkMapApp::load_map_file()
{
    const QString path = prompts::get_open_file_name(this, QStringLiteral("Выберите файл карты"), QString(),
                                                     QStringLiteral("Images (*.png *.jpg *.jpeg);;Vector (*.svg);;All Files (*)"));
    // A cancelled dialog gives an empty path and pushes nothing.
    if (!path.isEmpty())
        undo_stack->push(new MapPictureCommand(this, current_map_file, path));
}

void NetworkMapApp::set_map_picture(const QString& path)
{
    current_map_file = path;
    // Every top-level item that is neither a node nor a link is removed: the old picture, and also
    // the placeholder text.
    for (QGraphicsItem* item : scene->items()) {
        if (!item->parentItem() && !node_cast(item) && !link_cast(item)) {
            scene->removeItem(item);
            delete item;
        }
    }
    // An empty path removes the picture and clears current_map_file, and adds nothing in its
    // place.
    if (path.isEmpty())
        return;
    QGraphicsItem* map = nullptr;
    if (path.toLower().endsWith(QLatin1String(".svg")))
        map = new QGraphicsSvgItem(path);
    else
        map = new QGraphicsPixmapItem(QPixmap(path));
    // A z of -1 puts the picture below items left at the default z of 0.
    map->setZValue(-1);
    scene->addItem(map);
    // The scene rect is taken from all items at this moment, nodes included.
    view->setSceneRect(scene->itemsBoundingRect());
}

void NetworkMapApp::change_bg_color()
{
    const QColor colour = prompts::get_color(scene->backgroundBrush().color(), this, QStringLiteral("Выберите цвет фона"));
    // An invalid colour means the picker was cancelled, so no step is pushed.
    if (colour.isValid())
        undo_stack->push(new BackgroundColorCommand(this, scene->backgroundBrush().color(), colour));
}

void NetworkMapApp::set_background_color(const QColor& colour) { scene->setBackgroundBrush(colour); }

void NetworkMapApp::apply_node_edit(ComputerNode* node, const NodeData& data)
{
    node->apply_node_data(data);
    // The signal lets listeners on the node's signals object see every edit, whether it came from
    // the dialog, a bulk edit or a command.
    Q_EMIT node->signals->data_changed(node);
}

// The overlay from link_load_export is drawn over the exported map.
void NetworkMapApp::export_map() { export_map_picture(this, *scene, link_load_export()); }

void NetworkMapApp::open_settings()
{
    AppSettingsDialog dialog(describe_ping_setting, this);
    // Settings are applied again only after OK, so Cancel leaves the timers, threads and node
    // scale as they were.
    if (dialog.exec() == QDialog::Accepted)
        apply_global_settings();
}

void NetworkMapApp::manage_passwords()
{
    ::manage_passwords(this, current_profile_dir, keychain);
}

void NetworkMapApp::manage_scripts()
{
    ::manage_scripts(this, current_profile_dir);
}
