#pragma once

class QCoreApplication;

// Loads Qt's own Russian texts (the standard buttons "Да", "Нет", "Закрыть",
// "Отмена", the file and colour dialogs) into the application. The program's
// own texts are written in Russian already and pass through untouched.
// Returns false when Qt's translations are not installed; the program then
// runs with Qt's English texts.
bool install_qt_translations(QCoreApplication& app);
