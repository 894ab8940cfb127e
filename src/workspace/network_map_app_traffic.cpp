// The hub's side of link traffic: the "Загрузка связей" switch and its
// legend, and the link menu's "Интерфейсы…" and "График трафика…".
// Polling, rates, history and drawing live in src/traffic/.
#include "workspace/network_map_app.h"

#include "app/guarded.h"
#include "app/prompts.h"
#include "app/settings_scopes.h"
#include "app/snmp_settings.h"
#include "keychain/credential_rules.h"
#include "keychain/keychain.h"
#include "map/computer_node.h"
#include "map/node_link.h"
#include "map/storage_paths.h"
#include "snmp/snmp_credentials.h"
#include "snmp/snmp_poller.h"
#include "traffic/link_interfaces_dialog.h"
#include "traffic/link_traffic.h"
#include "traffic/load_legend.h"
#include "traffic/traffic_graph_dialog.h"
#include "traffic/traffic_history.h"
#include "workspace/link_commands.h"
#include "workspace/map_links.h"
#include "workspace/map_view.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFileInfo>
#include <QLabel>
#include <QSettings>
#include <QToolBar>
#include <QUndoStack>

namespace {

// Connects link traffic to the map window. It opens the traffic history and builds a LinkTraffic
// whose SNMP lookup rereads the vault's rules at most every five seconds. It adds the "Загрузка
// связей" toolbar switch with its legend, and two entries to the link menu. The switch is
// remembered per profile folder name, and on profile load it is restored with its signal blocked
// before show_link_load is called directly. Editing interfaces writes the chosen indices into the
// link's first cable and pushes a LinkPortsCommand. The graph reads history at one end of the
// link, and link_load_export returns a legend painter for exports only while the switch is on.
SnmpSettings snmp_settings_now()
{
    return read_snmp_settings(*open_settings_scope(QStringLiteral("AppConfig")));
}

// Each cable's interfaces, in the order of the link's ends.
std::vector<std::pair<int, int>> link_cables(const NodeLink& link)
{
    // One (if_index_a, if_index_b) pair per cable; LinkTraffic uses this to learn which interfaces
    // to poll for a link.
    std::vector<std::pair<int, int>> cables;
    for (const LinkCable& c : link.ports().cables)
        cables.emplace_back(c.if_index_a, c.if_index_b);
    return cables;
}

}  // namespace

void NetworkMapApp::wire_traffic()
{
    try {
        // If the history cannot be opened, the exception is caught and traffic_history is not
        // assigned; show_traffic_graph refuses while it is null.
        traffic_history = new TrafficHistory(traffic_history_path(storage_paths().base_dir), {}, this);
    } catch (const std::exception& e) {
        // The map works without it; graphs say so when asked.
        qWarning("traffic history unavailable: %s", e.what());
    }
    // The vault's rules are read once for the many devices a round asks about.
    auto rules_cache = std::make_shared<std::pair<qint64, Json>>(0, Json());
    const auto target_for = [this, rules_cache](const QString& ip) -> std::optional<SnmpTarget> {
        if (!keychain || !keychain->is_unlocked())
            return std::nullopt;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Example: rules read at t = 10,000 are reused for a call at 14,000 and read again at
        // 15,001; settings are still read on every call.
        if (now - rules_cache->first > 5000) {
            rules_cache->second = rules_of(keychain->load_data());
            rules_cache->first = now;
        }
        return snmp_target_from_rules(rules_cache->second, ip, snmp_settings_now());
    };
    // LinkTraffic gets the poller, the lookup, a way to list the current nodes, and link_cables to
    // find each link's interfaces.
    link_traffic = new LinkTraffic(new SnmpPoller(this), target_for, [this] { return nodes(); }, link_cables, this);
    // The setting is in seconds and LinkTraffic takes milliseconds, e.g. 30 s gives 30,000 ms.
    link_traffic->set_interval_ms(snmp_settings_now().traffic_interval_s * 1000);

    // The legend sits on the viewport and stays hidden until the switch is turned on.
    load_legend = new LoadLegend(view->viewport());
    load_legend->hide();
    cb_link_load = new QCheckBox(QStringLiteral("Загрузка связей"), toolbar);
    cb_link_load->setToolTip(QStringLiteral("Раскрасить связи по загрузке их интерфейсов (SNMP)"));
    toolbar->addWidget(cb_link_load);
    // A click both applies the choice and stores it under the profile's folder name; with no
    // profile it is only applied.
    connect(cb_link_load, &QCheckBox::toggled, this, guarded([this](bool on) {
                show_link_load(on);
                if (!current_profile_dir.isEmpty())
                    remember_link_load_shown(*app_settings, QFileInfo(current_profile_dir).fileName(), on);
            }));

    map_links->add_menu_entry(QStringLiteral("Интерфейсы…"), [this](NodeLink* link) { edit_link_interfaces(link); });
    map_links->add_menu_entry(QStringLiteral("График трафика…"), [this](NodeLink* link) { show_traffic_graph(link); });
}

void NetworkMapApp::show_link_load(bool on)
{
    // The vault may have been opened since the devices were last looked up.
    if (on)
        link_traffic->forget_targets();
    link_traffic->set_shown(on);
    load_legend->setVisible(on);
}

void NetworkMapApp::traffic_profile_loaded()
{
    // The profile is keyed by its folder name, both for history and for the remembered switch.
    const QString profile = QFileInfo(current_profile_dir).fileName();
    link_traffic->set_history(traffic_history, profile);
    link_traffic->set_interval_ms(snmp_settings_now().traffic_interval_s * 1000);
    // The new profile may have other nodes and addresses, so cached targets are dropped and the
    // links are read again.
    link_traffic->forget_targets();
    link_traffic->map_changed();
    // With no app settings the switch starts off.
    const bool on = app_settings && link_load_shown(*app_settings, profile);
    // Blocked so setChecked does not run the toggled handler, which would store the restored value
    // as a new choice; show_link_load is called by hand instead.
    const QSignalBlocker blocker(cb_link_load);
    cb_link_load->setChecked(on);
    show_link_load(on);
}

void NetworkMapApp::edit_link_interfaces(NodeLink* link)
{
    const SnmpSettings settings = snmp_settings_now();
    // Left empty while the vault is locked; each end then has no target and both status labels say
    // so.
    std::optional<Json> rules;
    if (keychain && keychain->is_unlocked())
        rules = rules_of(keychain->load_data());
    const auto end = [&](const ComputerNode* node) {
        // Each end starts with its name and its current interface index; a target is added only
        // when rules were read.
        LinkInterfacesDialog::End e{node->name, std::nullopt, link->if_index(node)};
        if (rules)
            e.target = snmp_target_from_rules(*rules, node->ip, settings);
        return e;
    };
    LinkInterfacesDialog dialog(end(link->end_a()), end(link->end_b()), this);
    if (!rules) {
        for (QLabel* status : {dialog.status_a, dialog.status_b})
            status->setText(QStringLiteral("Хранилище паролей закрыто: интерфейсы не прочитаны."));
    }
    if (dialog.exec() != QDialog::Accepted)
        return;
    const LinkPorts before = link->ports();
    LinkPorts after = before;
    // A link with no cables gets one empty cable to hold the choice.
    if (after.cables.empty())
        after.cables.emplace_back();
    LinkCable& first = after.cables.front();
    // The port name is replaced only when the index changes, so a name from LLDP survives
    // confirming the same interface.
    const auto choose = [](QString& name, int& index, int chosen, const QString& chosen_name) {
        if (chosen != index)
            name = chosen_name;
        index = chosen;
    };
    choose(first.port_a, first.if_index_a, dialog.if_index_a(), dialog.port_name_a());
    choose(first.port_b, first.if_index_b, dialog.if_index_b(), dialog.port_name_b());
    // Ports with no protocol are marked as set by hand.
    if (after.protocol.isEmpty())
        after.protocol = QStringLiteral("вручную");
    // If the only cable is still empty, the record is cleared entirely, protocol included; a link
    // that had no ports then matches before and nothing is recorded.
    if (first == LinkCable{} && after.cables.size() == 1)
        after = LinkPorts{};
    if (after == before)
        return;
    // The ports are set on the link first, then the command records before and after, and traffic
    // polling is told the links changed.
    link->set_ports(after);
    undo_stack->push(new LinkPortsCommand(link, before, after));
    link_traffic->map_changed();
}

void NetworkMapApp::show_traffic_graph(NodeLink* link)
{
    if (!traffic_history) {
        prompts::warning(this, QStringLiteral("График трафика"), QStringLiteral("История трафика недоступна."));
        return;
    }
    // Read at the first end that knows its interface; the far end's graph is
    // turned round so it still reads as the first end sees the link.
    const int a = link->if_index(link->end_a());
    const int b = link->if_index(link->end_b());
    // A non-positive index means no interface is chosen at that end.
    if (a <= 0 && b <= 0) {
        prompts::information(this, QStringLiteral("График трафика"),
                             QStringLiteral("У связи не заданы интерфейсы. Выберите их в «Интерфейсы…» или найдите "
                                            "связи по LLDP."));
        return;
    }
    // Example: a = 0, b = 7 reads at end_b with index 7, and a <= 0 passes true so the graph is
    // turned round.
    const ComputerNode* at = a > 0 ? link->end_a() : link->end_b();
    const TrafficKey key{QFileInfo(current_profile_dir).fileName(), at->ip, a > 0 ? a : b};
    const QString title = QStringLiteral("%1 — %2").arg(link->end_a()->name, link->end_b()->name);
    auto* dialog = new TrafficGraphDialog(traffic_history, key, title, a <= 0, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
}

std::function<void(QPainter&, const QRectF&)> NetworkMapApp::link_load_export() const
{
    // An empty function tells the export to draw no legend.
    if (!cb_link_load->isChecked())
        return {};
    // The font is copied so the painter does not depend on the legend widget.
    const QFont font = load_legend->font();
    return [font](QPainter& painter, const QRectF& area) {
        // In the lower left corner, as on screen, at the export's own scale
        // (the map is drawn at one device unit per scene unit, except PDF).
        const QSize size = load_legend_size(font);
        // 10 units in from the left edge and up from the bottom of the export area.
        const QPoint at(int(area.left()) + 10, int(area.bottom()) - size.height() - 10);
        paint_load_legend(painter, QRect(at, size), font);
    };
}
