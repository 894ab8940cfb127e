/*
 * Gives each test run a fresh temporary HOME with XDG directories under it, and selects the
 * offscreen platform unless one is already set. It then builds the application and runs the QtTest
 * object inside it.
 */
#include "support/test_main.h"

#include "app/failure_hook.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>
#include <memory>

namespace {
QString g_home;
}

QString test_home() { return g_home; }

int run_kestrune_test(int argc, char** argv, QObject* (*make)())
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/kestrune-test-XXXXXX"));
    if (!home.isValid())
        return 2;
    g_home = home.path();
    const QByteArray h = QFile::encodeName(g_home);
    setenv("HOME", h.constData(), 1);
    for (const char* var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        // mid(4) drops "XDG_", so XDG_CONFIG_HOME becomes <home>/.config_home.
        const QByteArray sub = h + "/." + QByteArray(var).mid(4).toLower();
        QDir().mkpath(QString::fromLocal8Bit(sub));
        setenv(var, sub.constData(), 1);
    }
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);

    install_failure_hook();
    KestruneApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    // The test object is created after the application exists. It is destroyed first, before the
    // application and the temporary HOME go away.
    std::unique_ptr<QObject> test(make());
    return QTest::qExec(test.get(), argc, argv);
}
