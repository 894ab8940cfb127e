#pragma once

#include <functional>

class QWidget;

// The main window's "Импорт" button: asks for the archive and the go-ahead,
// unpacks it into a private staging folder (refusing hostile archives before
// anything changes), replaces every profile it holds whole and merges its
// "data" into DATA_DIR. `leave_profiles` must rescan the profile list and
// make no profile current; it runs before the first profile is replaced (so
// nothing saves the map on screen over imported files meanwhile) and again
// when the import ends, after success or after a failure that changed
// something. Failures are shown ("Ошибка импорта"), never thrown.
void import_data(QWidget* window, const std::function<void()>& leave_profiles);
