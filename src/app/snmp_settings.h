#pragma once

#include <QSettings>
#include <QString>

// The "SNMP" tab of the application settings (scope AppConfig). The
// credentials themselves live in the keychain's "SNMP" rules; these say how
// to use them.
struct SnmpSettings {
    QString version = QStringLiteral("v2c");   // "v2c" or "v3"
    QString auth = QStringLiteral("SHA");      // v3: "SHA" or "SHA-256"
    QString priv = QStringLiteral("AES-128");  // v3: "AES-128"
    int timeout_s = 1;                         // per request, 1..60
    int retries = 2;                           // 0..10
    int traffic_interval_s = 10;               // between two traffic readings, 1..3600

    static QStringList versions();
    static QStringList auth_protocols();
    static QStringList priv_protocols();
};

// Unknown names fall back to the defaults, numbers to their ranges.
SnmpSettings read_snmp_settings(const QSettings& settings);
void write_snmp_settings(QSettings& settings, const SnmpSettings& values);
