#pragma once

#include <QString>

// The name of the system the program runs on ("Windows", "Linux", "Darwin"),
// as the ping and client command lines tell systems apart.
QString current_system_name();
