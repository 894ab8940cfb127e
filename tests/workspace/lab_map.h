#pragma once

// A map of two of the SNMP lab's devices for window tests: profile "lab"
// with lab-sw1 ("sw1") and lab-srv1 ("srv1") 300 apart, selected, and a
// vault holding an SNMP rule for each device in `with_rules`.

#include "keychain/keychain.h"
#include "snmp/snmp_lab.h"
#include "workspace_fixture.h"

#include <initializer_list>

inline void open_lab_map(Workspace& ws, const SnmpLab& lab, std::initializer_list<const SnmpLabDevice*> with_rules)
{
    const QString node = QStringLiteral(
        "{\"name\": \"%1\", \"ip\": \"%2\", \"group\": \"\", \"model\": \"Switch\", \"track\": false, "
        "\"interval\": 10, \"retries\": 3, \"x\": %3, \"y\": 0}");
    ws.write_profile(QStringLiteral("lab"),
                     QStringLiteral("{\"nodes\": [%1, %2], \"map_file\": null, \"bg_color\": \"#ffffff\", "
                                    "\"pings_paused\": false, \"edit_locked\": false}")
                         .arg(node.arg(QStringLiteral("sw1"), lab.sw1.ip).arg(0),
                              node.arg(QStringLiteral("srv1"), lab.srv1.ip).arg(300))
                         .toUtf8());
    ws.select(QStringLiteral("lab"));
    ws.window->keychain = std::make_unique<Keychain>(ws.profile_dir(QStringLiteral("lab")));
    ws.window->keychain->create_vault(QStringLiteral("master-password"));
    Json rules = Json::array();
    for (const SnmpLabDevice* d : with_rules)
        rules.push_back(Json{{"ip", d->ip.toStdString()}, {"protocol", "SNMP"}, {"user", ""},
                             {"password", d->community.toStdString()}});
    ws.window->keychain->save_data(Json{{"credentials", rules}});
}
