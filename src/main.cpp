#include "app/failure_hook.h"
#include "workspace/network_map_app.h"

#include <memory>

int main(int argc, char** argv)
{
    install_failure_hook();
    KestruneApplication app(argc, argv);
    std::unique_ptr<NetworkMapApp> window;
    try {
        window = std::make_unique<NetworkMapApp>();
    } catch (...) {
        global_exception_handler(std::current_exception());
        return 1;
    }
    window->show();
    return app.exec();
}
