/*
 * Reads and writes the SNMP options of a settings store under fixed keys. On read, names are
 * checked against the allowed lists and numbers are clamped to their ranges. Writing stores the
 * values exactly as given, so those checks apply only when the values are read back.
 */
#include "app/snmp_settings.h"

#include "app/settings_scopes.h"

namespace {

QString choice(const QSettings& s, const QString& key, const QStringList& allowed, const QString& fallback)
{
    // A stored name that is not in allowed gives the fallback. The match is case-sensitive, so
    // "V3" also falls back.
    const QString value = s.value(key, fallback).toString();
    return allowed.contains(value) ? value : fallback;
}

}  // namespace

QStringList SnmpSettings::versions() { return {QStringLiteral("v2c"), QStringLiteral("v3")}; }

QStringList SnmpSettings::auth_protocols() { return {QStringLiteral("SHA"), QStringLiteral("SHA-256")}; }

QStringList SnmpSettings::priv_protocols() { return {QStringLiteral("AES-128")}; }

SnmpSettings read_snmp_settings(const QSettings& s)
{
    SnmpSettings out;
    // Each fallback is the default of the freshly built struct, so the field initialisers are the
    // one place the defaults are set.
    out.version = choice(s, QStringLiteral("snmp_version"), SnmpSettings::versions(), out.version);
    out.auth = choice(s, QStringLiteral("snmp_auth"), SnmpSettings::auth_protocols(), out.auth);
    out.priv = choice(s, QStringLiteral("snmp_priv"), SnmpSettings::priv_protocols(), out.priv);
    // A stored timeout of 0 reads as 1, and retries of 25 reads as 10 on the next line.
    out.timeout_s = read_int_setting(s, QStringLiteral("snmp_timeout"), out.timeout_s, 1, 60);
    out.retries = read_int_setting(s, QStringLiteral("snmp_retries"), out.retries, 0, 10);
    // Keys that are absent or hold text that does not convert keep the struct default before the
    // range applies.
    out.traffic_interval_s = read_int_setting(s, QStringLiteral("snmp_traffic_interval"), out.traffic_interval_s, 1, 3600);
    return out;
}

void write_snmp_settings(QSettings& s, const SnmpSettings& values)
{
    s.setValue(QStringLiteral("snmp_version"), values.version);
    s.setValue(QStringLiteral("snmp_auth"), values.auth);
    s.setValue(QStringLiteral("snmp_priv"), values.priv);
    s.setValue(QStringLiteral("snmp_timeout"), values.timeout_s);
    s.setValue(QStringLiteral("snmp_retries"), values.retries);
    s.setValue(QStringLiteral("snmp_traffic_interval"), values.traffic_interval_s);
}
