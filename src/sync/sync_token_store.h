#pragma once

#include <QString>
#include <optional>

// The remembered sync token in the operating system's credential store
// (service "Kestrune", key "sync_token"). When no store can be used, the
// token is kept in memory for this run of the program only, and
// unavailable_reason() says why, so the dialog can tell the user.
class SyncTokenStore {
public:
    // Empty optional when nothing is stored.
    std::optional<QString> read();
    void write(const QString& token);
    void remove();

    // Why the credential store is not used in this run; empty while it is.
    static QString unavailable_reason();

    static const QString kService;
    static const QString kKey;
};
