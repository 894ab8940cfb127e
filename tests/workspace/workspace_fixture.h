#pragma once

#include "app/settings_scopes.h"
#include "map/computer_node.h"
#include "workspace/network_map_app.h"
#include "workspace/node_list_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QTimer>
#include "monitor/ping_coordinator.h"
#include "monitor/ping_worker.h"
#include <QDir>
#include <QFile>
#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <functional>
#include <memory>

// Runs `fill` on the next modal dialog of type D as soon as it is shown.
template <typename D>
void on_next_dialog(std::function<void(D*)> fill)
{
    QTimer::singleShot(0, [fill] {
        QWidget* w = QApplication::activeModalWidget();
        auto* d = qobject_cast<D*>(w);
        if (!d) {
            on_next_dialog<D>(fill);  // not shown yet
            return;
        }
        fill(d);
    });
}

// A main window on a private base folder, with clean per-user settings.
struct Workspace {
    QTemporaryDir base;
    std::unique_ptr<NetworkMapApp> window;

    Workspace()
    {
        for (const char* scope : {"Global", "AppConfig", "NodeSettings", "MassEdit"})
            open_settings_scope(QString::fromLatin1(scope))->clear();
        // Nodes here carry made-up addresses: never let a probe leave the
        // machine. Every check goes through the system ping's path, which
        // the stub below swallows.
        open_settings_scope(QStringLiteral("AppConfig"))->setValue(QStringLiteral("ping_method"), QStringLiteral("ping"));
        window = std::make_unique<NetworkMapApp>(base.path());
        window->ping_coordinator->submit = [](PingWorker* worker) { delete worker; };
    }

    QString profile_dir(const QString& name) const { return base.filePath(QStringLiteral("profiles/") + name); }
    QString data_path(const QString& name) const { return profile_dir(name) + QStringLiteral("/.data"); }

    // Writes a profile folder with the given `.data` bytes.
    void write_profile(const QString& name, const QByteArray& data) const
    {
        QDir().mkpath(profile_dir(name));
        QFile f(data_path(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(data);
    }

    static QByteArray read(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Lists the profiles anew, selects one and loads it over whatever the
    // map on screen holds (the question about unsaved changes is for tests
    // that choose through the selector itself).
    void select(const QString& name) const
    {
        window->scan_profiles();
        const int index = window->profile_selector->findText(name);
        QVERIFY2(index > 0, qPrintable(name));
        {
            const QSignalBlocker blocker(window->profile_selector);
            window->profile_selector->setCurrentIndex(index);
        }
        window->load_profile();
    }

    ComputerNode* add(const QString& name, const QString& group = QString(), double x = 0, double y = 0) const
    {
        auto* node = new ComputerNode(x, y, name, QStringLiteral("10.0.0.1"), group, QStringLiteral("PC"), false, 10, 3);
        window->_register_node(node);
        return node;
    }

    ComputerNode* node_named(const QString& name) const
    {
        for (ComputerNode* n : window->nodes())
            if (n->name == name)
                return n;
        return nullptr;
    }
};

inline QByteArray node_json(const char* name, const char* group_member, double x = 10, double y = 20)
{
    return QStringLiteral("{\"name\": \"%1\", \"ip\": \"10.0.0.1\", %2\"model\": \"PC\", \"track\": false, \"interval\": 10, \"retries\": 3, \"x\": %3, \"y\": %4}")
        .arg(QString::fromUtf8(name), QString::fromUtf8(group_member))
        .arg(x)
        .arg(y)
        .toUtf8();
}
