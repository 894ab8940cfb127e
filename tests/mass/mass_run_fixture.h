#pragma once

// A main window on a private base folder with one profile, an unlocked vault
// holding SSH rules, and a way to answer the run options dialog, for tests
// that drive mass runs through the window.

#include "app/settings_scopes.h"
#include "keychain/keychain.h"
#include "map/computer_node.h"
#include "map/profile_store.h"
#include "mass/mass_ssh_dialog.h"
#include "monitor/ping_coordinator.h"
#include "monitor/ping_worker.h"
#include "workspace/network_map_app.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSpinBox>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <optional>
#include <tuple>
#include <memory>

namespace mass_test {

struct RunOptions {
    QString command;
    int threads = 10;
    int timeout = 10;
    bool sudo = false;
    bool skip_offline = true;
};

struct MapWindow {
    QTemporaryDir base;
    std::unique_ptr<NetworkMapApp> window;

    MapWindow()
    {
        for (const char* scope : {"Global", "AppConfig", "NodeSettings", "MassSsh"})
            open_settings_scope(QString::fromLatin1(scope))->clear();
        // Every check goes through the system ping's path, which the stub
        // below swallows.
        open_settings_scope(QStringLiteral("AppConfig"))->setValue(QStringLiteral("ping_method"), QStringLiteral("ping"));
        QDir().mkpath(base.filePath(QStringLiteral("profiles/net")));
        QFile data(base.filePath(QStringLiteral("profiles/net/.data")));
        if (data.open(QIODevice::WriteOnly))
            data.write(new_profile_data());
        data.close();
        window = std::make_unique<NetworkMapApp>(base.path());
        window->ping_coordinator->submit = [](PingWorker* worker) { delete worker; };
        window->scan_profiles();
        window->profile_selector->setCurrentIndex(window->profile_selector->findText(QStringLiteral("net")));
    }

    // An unlocked vault with SSH rules (address, user, password).
    void unlock_with_rules(const QList<std::tuple<QString, QString, QString>>& rules)
    {
        window->keychain = std::make_unique<Keychain>(window->current_profile_dir);
        window->keychain->create_vault(QStringLiteral("master"));
        Json list = Json::array();
        for (const auto& [ip, user, password] : rules)
            list.push_back(Json{{"ip", ip.toStdString()}, {"protocol", "SSH"},
                                {"user", user.toStdString()}, {"password", password.toStdString()}});
        window->keychain->save_data(Json{{"credentials", list}});
    }

    ComputerNode* add(const QString& name, const QString& ip, const QString& status = QStringLiteral("black"))
    {
        auto* node = new ComputerNode(0, 0, name, ip, QString(), QStringLiteral("PC"), false, 10, 3);
        window->_register_node(node);
        node->status = status;
        return node;
    }

    // Starts a run on `nodes`, answering the options dialog with `o`
    // (nothing answers it when `o` is empty: the dialog is then cancelled).
    void run(const QList<ComputerNode*>& nodes, const std::optional<RunOptions>& o)
    {
        QTimer answer;
        answer.setInterval(10);
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<MassSshDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            answer.stop();
            if (!o) {
                dialog->reject();
                return;
            }
            dialog->tabs->setCurrentIndex(0);
            dialog->cmd_edit->setEditText(o->command);
            dialog->threads_spin->setValue(o->threads);
            dialog->timeout_spin->setValue(o->timeout);
            dialog->sudo_cb->setChecked(o->sudo);
            dialog->skip_offline_cb->setChecked(o->skip_offline);
            dialog->accept();
        });
        answer.start();
        window->mass_ssh_nodes(nodes);
    }

    // Lets the event loop run until `done` holds or `ms` have passed.
    static bool wait_for(const std::function<bool()>& done, int ms = 30000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!done() && clock.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return done();
    }
};

}  // namespace mass_test
