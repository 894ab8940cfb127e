#pragma once

#include <QString>

// What the connection dialog hands to the client launch: the connect target
// (address or host name as stored on the node), the protocol name, the
// credentials (the password is never empty) and the raise-to-root choice.
struct ConnectionRequest {
    QString ip;
    QString proto;
    QString user;
    QString password;
    bool as_root = false;
};
