#pragma once

// The SNMP lab of scripts/services/snmplab.sh, as its environment file
// describes it. Tests that need it skip when it is not up (and never send a
// packet towards its addresses then: without the lab those would leave the
// machine by the default route).

#include "snmp/snmp_poller.h"
#include "snmp/snmp_types.h"

#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTimer>

#include <optional>

struct SnmpLabDevice {
    QString ip;
    QString name;       // its host name, hence sysName
    QString community;  // v2c devices
};

struct SnmpLab {
    SnmpLabDevice sw1, sw2, srv1, srv2, hostile;
    QByteArray v3_user, v3_passphrase;        // SHA + AES-128
    QByteArray v3_user256, v3_passphrase256;  // SHA-256 + AES-128
    QString hostile_oid;

    static std::optional<SnmpLab> load()
    {
        auto env = [](const char* key) { return qEnvironmentVariable(key); };
        SnmpLab lab;
        auto device = [&](const char* key) {
            const QString k = QString::fromLatin1(key);
            return SnmpLabDevice{env(qPrintable(QStringLiteral("KESTRUNE_LAB_%1_IP").arg(k))),
                                 env(qPrintable(QStringLiteral("KESTRUNE_LAB_%1_NAME").arg(k))),
                                 env(qPrintable(QStringLiteral("KESTRUNE_LAB_%1_COMMUNITY").arg(k)))};
        };
        lab.sw1 = device("SW1");
        lab.sw2 = device("SW2");
        lab.srv1 = device("SRV1");
        lab.srv2 = device("SRV2");
        lab.hostile = device("BAD");
        lab.v3_user = env("KESTRUNE_LAB_SW2_USER").toUtf8();
        lab.v3_passphrase = env("KESTRUNE_LAB_SW2_PASSPHRASE").toUtf8();
        lab.v3_user256 = env("KESTRUNE_LAB_SW2_USER256").toUtf8();
        lab.v3_passphrase256 = env("KESTRUNE_LAB_SW2_PASSPHRASE256").toUtf8();
        lab.hostile_oid = env("KESTRUNE_LAB_HOSTILE_OID");
        // The root ends of the management cables exist only while the lab is up.
        if (lab.sw1.ip.isEmpty() || !QFile::exists(QStringLiteral("/sys/class/net/kstlab-sw1")))
            return std::nullopt;
        return lab;
    }

    SnmpTarget v2c(const SnmpLabDevice& d, const QByteArray& community = {}) const
    {
        SnmpTarget t;
        t.address = d.ip;
        t.credential = SnmpCredential::v2c(community.isEmpty() ? d.community.toUtf8() : community);
        return t;
    }

    SnmpTarget v3(const QByteArray& passphrase = {}, SnmpAuthProtocol auth = SnmpAuthProtocol::Sha1) const
    {
        SnmpTarget t;
        t.address = sw2.ip;
        const bool sha256 = auth == SnmpAuthProtocol::Sha256;
        t.credential = SnmpCredential::v3(sha256 ? v3_user256 : v3_user,
                                          passphrase.isEmpty() ? (sha256 ? v3_passphrase256 : v3_passphrase) : passphrase,
                                          auth);
        return t;
    }
};

// Waits for one request's answer, with a generous bound: a hang fails here.
inline std::optional<SnmpResult> wait_result(SnmpPoller& poller, quint64 id, int bound_ms = 60000)
{
    std::optional<SnmpResult> out;
    QEventLoop loop;
    auto c = QObject::connect(&poller, &SnmpPoller::finished, &loop, [&](quint64 got, const SnmpResult& r) {
        if (got == id) {
            out = r;
            loop.quit();
        }
    });
    QTimer::singleShot(bound_ms, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(c);
    return out;
}

// The kernel's index of an interface inside one of the lab's namespaces:
// what the agent there gives as its ifIndex (0 when there is none).
inline int lab_if_index(const QString& ns, const QString& name)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), {QStringLiteral("-n"), ns, QStringLiteral("-o"), QStringLiteral("link"),
                                    QStringLiteral("show"), QStringLiteral("dev"), name});
    ip.waitForFinished(30000);
    return QString::fromUtf8(ip.readAllStandardOutput()).section(QLatin1Char(':'), 0, 0).toInt();
}

#define REQUIRE_SNMP_LAB(lab)                                                                  \
    const auto lab##_loaded = SnmpLab::load();                                                 \
    if (!lab##_loaded)                                                                         \
        QSKIP("the SNMP lab is not up (scripts/services/snmplab.sh start, then its .env)");    \
    const SnmpLab& lab = *lab##_loaded
