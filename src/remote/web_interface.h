#pragma once

#include <QString>
#include <QUrl>

class QWidget;

// The start page of a node's web interface: "http://{host}" or
// "https://{host}"; host names are taken as they are (internationalised
// names included). Invalid when `host` cannot be a URL host.
QUrl web_interface_url(const QString& host, bool https);

// Opens the node's web interface in the desktop's browser; warns instead when
// the node's address cannot be a URL host or no browser takes it.
void open_web_interface(QWidget* parent, const QString& host, bool https);
