#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <atomic>
#include <memory>
#include <optional>

class QThreadPool;

// A host that answered a sweep.
struct DiscoveredHost {
    QString address;
    QString name;  // reverse-lookup name, "" for none
};

// The addresses to sweep in an IPv4 network written as "a.b.c.d/nn" (or one
// address): at most a /16; network and broadcast addresses are left out
// where the prefix leaves room for them. Empty when the text is no such network.
std::optional<QStringList> sweep_addresses(const QString& network);

// Sweeps a list of addresses with the system ping, `concurrency` at a time,
// on a pool of its own (the monitor's pool is left to the monitor), and
// collects the hosts that answered, in address order.
class NetworkSweep : public QObject {
    Q_OBJECT
public:
    explicit NetworkSweep(QObject* parent = nullptr);
    ~NetworkSweep() override;

    void start(const QStringList& addresses, int concurrency, bool resolve_names);

    // Probes not yet started run no ping; those running end within their one
    // second of waiting, and finished() follows. The hosts found so far stay.
    void cancel();

    bool running() const { return running_; }
    bool was_cancelled() const { return cancelled_ && cancelled_->load(); }
    int done() const { return done_; }
    int total() const { return int(addresses_.size()); }
    QList<DiscoveredHost> hosts() const;

    QThreadPool* pool;

Q_SIGNALS:
    void progress(int done, int total);
    void finished();

private:
    void on_probed(int index, bool answered, const QString& name);

    QStringList addresses_;
    QList<std::optional<QString>> answers_;  // per address: the name when it answered
    std::shared_ptr<std::atomic<bool>> cancelled_;
    int started_ = 0;
    int done_ = 0;
    bool running_ = false;
};
