/*
 * Opens per-user native QSettings stores, one per scope name. It reads whole numbers and booleans
 * from them leniently, since a stored value may come back either as text or as a typed value.
 */
#include "app/settings_scopes.h"

#include <algorithm>

std::unique_ptr<QSettings> open_settings_scope(const QString& scope)
{
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("NetworkMapApp"), scope);
}

std::optional<int> try_read_int_setting(const QSettings& s, const QString& key, int fallback)
{
    const QVariant v = s.value(key);
    if (!v.isValid())
        return fallback;
    bool ok = false;
    // Text is tried first, after trimming, so " 42 " gives 42. A value that does not convert as
    // text then gets a direct toInt.
    const int n = v.toString().trimmed().toInt(&ok);
    if (ok)
        return n;
    const int m = v.toInt(&ok);
    if (ok)
        return m;
    // A value that is present but does not convert, such as "abc", yields empty. This lets the
    // caller tell it apart from an absent key, which yields the fallback.
    return std::nullopt;
}

int read_int_setting(const QSettings& s, const QString& key, int fallback)
{
    return try_read_int_setting(s, key, fallback).value_or(fallback);
}

int read_int_setting(const QSettings& s, const QString& key, int fallback, int low, int high)
{
    // Clamping happens after the fallback is applied, so a fallback outside [low, high] is clamped
    // as well.
    return std::clamp(read_int_setting(s, key, fallback), low, high);
}

bool read_bool_lenient(const QSettings& s, const QString& key, bool fallback)
{
    const QVariant v = s.value(key);
    if (!v.isValid())
        return fallback;
    if (v.typeId() == QMetaType::Bool)
        return v.toBool();
    // Any other text, such as "1" or "yes", reads as false, whatever its case.
    return v.toString().toLower() == QLatin1String("true");
}
