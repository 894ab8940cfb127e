#include "app/failure_hook.h"
#include "app/qt_translations.h"
#include "map/storage_paths.h"
#include "workspace/network_map_app.h"

#include "kestrune_version.h"

#include <QCommandLineParser>
#include <QIcon>
#include <memory>

namespace {

#ifdef KESTRUNE_SYSTEM_INSTALL
constexpr bool kSystemInstall = true;
#else
constexpr bool kSystemInstall = false;
#endif

void name_application()
{
    QCoreApplication::setApplicationName(QStringLiteral("Kestrune"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTRUNE_VERSION));
}

// --help and --version answer on the console and end the program there, so
// they need no window system. Every other argument, Qt's own options such as
// -platform or -style included, goes on to the application object unchanged.
void answer_console_options(int argc, char** argv)
{
    QCoreApplication console(argc, argv);
    name_application();
    install_qt_translations(console);
    QCommandLineParser parser;
    // "-reverse" is one of Qt's options, not "-r -e -v ...".
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral(
        "Карта сети: наблюдение за узлами, сеансы SSH/RDP/VNC, массовый запуск команд по SSH.\n"
        "Данные: рядом с программой, если её папка доступна для записи, иначе в "
        "$XDG_DATA_HOME/Kestrune (~/.local/share/Kestrune); KESTRUNE_HOME задаёт другую папку."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.parse(QCoreApplication::arguments());
    if (parser.isSet(help))
        parser.showHelp(0);
    if (parser.isSet(version))
        parser.showVersion();
}

}  // namespace

int main(int argc, char** argv)
{
    answer_console_options(argc, argv);

    install_failure_hook();
    KestruneApplication app(argc, argv);
    name_application();
    QGuiApplication::setDesktopFileName(QStringLiteral("kestrune"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/kestrune/kestrune.svg")));
    install_qt_translations(app);
    std::unique_ptr<NetworkMapApp> window;
    try {
        window = std::make_unique<NetworkMapApp>(prepare_storage_base(current_storage_inputs(kSystemInstall)));
    } catch (...) {
        global_exception_handler(std::current_exception());
        return 1;
    }
    window->show();
    return app.exec();
}
