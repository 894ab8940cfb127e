#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>

// The service's list of accepted tokens: one SHA-256 (hex) a line, so the
// file never holds a token itself. Blank lines and "#" comments are skipped.
class TokenFile {
public:
    explicit TokenFile(QString path) : path_(std::move(path)) {}

    // Reads the file again when it changed since the last call, so tokens
    // added while the service runs are accepted at once.
    bool accepts(const QString& token);

    // Makes a new random token, appends its hash and returns the token.
    // Throws std::runtime_error when the file cannot be written.
    QString add_token();

    static QByteArray token_hash(const QString& token);  // lower-case hex

    const QString& path() const { return path_; }

private:
    void reload_if_changed();

    QString path_;
    QSet<QByteArray> hashes_;
    qint64 loaded_mtime_ = -1;
    qint64 loaded_size_ = -1;
};
