#pragma once

#include "app/settings_scopes.h"
#include "map/computer_node.h"
#include "monitor/ping_coordinator.h"
#include "monitor/ping_worker.h"
#include "workspace/network_map_app.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGraphicsScene>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <memory>
#include <vector>

// A scene with a coordinator whose clock the test sets and whose workers the
// test keeps instead of running them: the tick is called directly.
struct TickHarness {
    QGraphicsScene scene;
    PingCoordinator coordinator{&scene, 10};
    double now = 1.7e12;
    std::vector<std::unique_ptr<PingWorker>> submitted;
    QHash<quint64, QString> names;  // by node id, also after the node is gone

    TickHarness()
    {
        coordinator.clock = [this] { return now; };
        coordinator.submit = [this](PingWorker* w) { submitted.emplace_back(w); };
    }

    ComputerNode* add(const QString& name, bool track = true, int interval = 10, int retries = 3,
                      const QString& ip = QStringLiteral("127.0.0.1"))
    {
        auto* node = new ComputerNode(0, 0, name, ip, QString(), QStringLiteral("PC"), track, interval, retries);
        scene.addItem(node);
        names.insert(node->node_id(), name);
        return node;
    }

    // One tick; the names of the nodes it dispatched, in dispatch order.
    QStringList tick()
    {
        const std::size_t before = submitted.size();
        coordinator._process_queue();
        QStringList out;
        for (std::size_t i = before; i < submitted.size(); ++i)
            out << names.value(submitted[i]->node_id);
        return out;
    }

    PingWorker* worker_for(const QString& name) const
    {
        for (auto it = submitted.rbegin(); it != submitted.rend(); ++it)
            if (names.value((*it)->node_id) == name)
                return it->get();
        return nullptr;
    }

    // The worker's result as the pool thread would send it, then the GUI
    // thread's delivery.
    static void answer(PingWorker* w, int successes, int total, bool dns_error = false)
    {
        Q_EMIT w->signals->ping_result(w->node_id, successes, total, dns_error);
        QCoreApplication::processEvents();
    }

    void answer_all()
    {
        for (const auto& w : submitted)
            Q_EMIT w->signals->ping_result(w->node_id, w->retries, w->retries, false);
        QCoreApplication::processEvents();
        submitted.clear();
    }
};

// A main window on a private base folder, with clean per-user settings.
struct MonitorWorkspace {
    QTemporaryDir base;
    std::unique_ptr<NetworkMapApp> window;

    // The system ping unless told otherwise: most monitor tests check its
    // path, with a stub ping where loopback cannot give the outcome.
    explicit MonitorWorkspace(const QString& ping_method = QStringLiteral("ping"))
    {
        for (const char* scope : {"Global", "AppConfig", "NodeSettings", "MassEdit"})
            open_settings_scope(QString::fromLatin1(scope))->clear();
        open_settings_scope(QStringLiteral("AppConfig"))->setValue(QStringLiteral("ping_method"), ping_method);
        window = std::make_unique<NetworkMapApp>(base.path());
    }

    QString data_path(const QString& name) const
    {
        return base.filePath(QStringLiteral("profiles/") + name + QStringLiteral("/.data"));
    }

    void write_profile(const QString& name, const QByteArray& data) const
    {
        QDir().mkpath(base.filePath(QStringLiteral("profiles/") + name));
        QFile f(data_path(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(data);
    }

    // Loads the profile over whatever the map on screen holds.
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

    ComputerNode* node_named(const QString& name) const
    {
        for (ComputerNode* n : window->nodes())
            if (n->name == name)
                return n;
        return nullptr;
    }
};

// One node record of `.data`; only loopback addresses and `.invalid` names
// are ever probed by these tests.
inline QByteArray node_record(const QString& name, const QString& ip, bool track, int interval, int retries,
                              double x = 10, double y = 20)
{
    return QStringLiteral("{\"name\": \"%1\", \"ip\": \"%2\", \"group\": \"\", \"model\": \"PC\", \"track\": %3, "
                          "\"interval\": %4, \"retries\": %5, \"x\": %6, \"y\": %7}")
        .arg(name, ip, track ? QStringLiteral("true") : QStringLiteral("false"))
        .arg(interval)
        .arg(retries)
        .arg(x)
        .arg(y)
        .toUtf8();
}

inline QByteArray profile_data(const QList<QByteArray>& records, bool paused = false)
{
    QByteArray out = "{\"nodes\": [";
    for (int i = 0; i < records.size(); ++i)
        out += (i ? ", " : "") + records[i];
    out += "], \"map_file\": null, \"bg_color\": \"#ffffff\", \"pings_paused\": ";
    out += paused ? "true" : "false";
    out += ", \"edit_locked\": false}";
    return out;
}

// A `ping` first on PATH for as long as it lives, running the given shell
// body ("$@" are the arguments; the address is the last). It only stands in
// for outcomes loopback cannot give: it never sends anything itself.
struct StubPing {
    QTemporaryDir dir;
    QByteArray original_path = qgetenv("PATH");

    explicit StubPing(const QByteArray& body) { set(body); }
    ~StubPing() { qputenv("PATH", original_path); }

    void set(const QByteArray& body)
    {
        // Written beside and renamed into place: a probe starting meanwhile
        // runs the old or the new script, never half of one.
        const QString path = dir.filePath(QStringLiteral("ping"));
        const QString fresh = path + QStringLiteral(".new");
        QFile script(fresh);
        QVERIFY(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nfor last in \"$@\"; do :; done\n" + body + "\n");
        script.close();
        QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QVERIFY(std::rename(QFile::encodeName(fresh).constData(), QFile::encodeName(path).constData()) == 0);
        qputenv("PATH", QFile::encodeName(dir.path()) + ':' + original_path);
    }

    // Runs of the stub so far, when its body appends a line to "calls".
    int calls() const
    {
        QFile f(dir.filePath(QStringLiteral("calls")));
        if (!f.open(QIODevice::ReadOnly))
            return 0;
        return int(f.readAll().count('\n'));
    }
    QByteArray calls_file() const { return QFile::encodeName(dir.filePath(QStringLiteral("calls"))); }
};
