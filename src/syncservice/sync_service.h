#pragma once

#include "syncservice/token_file.h"

#include <QAbstractHttpServer>
#include <QString>

// The self-hosted sync service: keeps one ZIP archive per (token, service id)
// and answers GET /api/v1/{id}/info, POST /api/v1/{id}/push (multipart, field
// "file") and GET /api/v1/{id}/pull for tokens listed in its token file.
// Archives live at <data>/<sha256 of token>/<id>.zip, so the data folder holds
// no token and no name the client chose.
class SyncService : public QAbstractHttpServer {
    Q_OBJECT
public:
    SyncService(const QString& data_dir, const QString& token_file, qint64 max_upload_bytes,
                QObject* parent = nullptr);

    static constexpr qint64 kDefaultMaxUpload = 64LL * 1024 * 1024;

    // Service ids are plain names: they become file names.
    static bool valid_service_id(const QString& id);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    QString data_dir_;
    TokenFile tokens_;
    qint64 max_upload_;
};
