#pragma once

#include "remote/client_command_builder.h"
#include "remote/connection_request.h"

class QWidget;

// The client choices as the settings hold them now.
ClientSettings read_client_settings();

// The second half of a connection: builds the client command for this
// system and the chosen clients and starts it, under a ProcessWatcher on the
// application-wide pool whose failure report opens the error dialog over
// `window`. A failure before the watcher starts is shown as well.
void launch_client(QWidget* window, const ConnectionRequest& request);
