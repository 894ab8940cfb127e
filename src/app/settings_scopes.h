#pragma once

#include <QSettings>
#include <QString>
#include <memory>
#include <optional>

// Per-user settings: organisation "NetworkMapApp", one application name per
// scope ("AppConfig", "Global", "SyncConfig", "MassSsh", "MassEdit", "NodeSettings").
std::unique_ptr<QSettings> open_settings_scope(const QString& scope);

// Whole number: the fallback when absent, empty when the stored value does
// not convert (for readers that must tell the two apart).
std::optional<int> try_read_int_setting(const QSettings& s, const QString& key, int fallback);

// Whole number with a fallback when the stored value does not convert.
int read_int_setting(const QSettings& s, const QString& key, int fallback);

// The same, kept within [low, high]: the range the settings dialog offers, so
// a hand-edited value cannot overflow what is computed from it.
int read_int_setting(const QSettings& s, const QString& key, int fallback, int low, int high);

// Lenient boolean: a stored bool unchanged, anything else true exactly when
// its lower-case text is "true".
bool read_bool_lenient(const QSettings& s, const QString& key, bool fallback);
