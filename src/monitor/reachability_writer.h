#pragma once

#include "monitor/status_timeline.h"

#include <QString>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// One status change of one node as the history stores it.
struct RecordedChange {
    QString profile;
    QString ip;
    QString name;
    StatusChange change;
};

// The thread that writes the reachability history: batches handed to it are
// written in order (those waiting together in one transaction) through an
// SQLite connection that lives on that thread alone. What cannot be written
// stays first in line and is tried again a second later. Stopping writes
// what is waiting (one last try) before the thread ends.
class ReachabilityWriter {
public:
    explicit ReachabilityWriter(const QString& path);
    ~ReachabilityWriter();

    void hand_over(std::vector<RecordedChange>&& batch);

    // Blocks until everything handed over is written, or a try to write it
    // has failed (since the call, or the last try with none under way); then
    // calls `read` while the thread is held still (no try starts or ends
    // meanwhile), with the changes still unwritten, oldest first (empty
    // unless a try failed).
    void with_settled(const std::function<void(const std::vector<RecordedChange>& unwritten)>& read);

private:
    void run();
    // Writes the batches in one transaction; false when it could not.
    bool write(const QString& connection, const std::deque<std::vector<RecordedChange>>& batches) const;

    const QString path_;
    std::mutex mutex_;
    std::condition_variable wake_;     // work or stop for the thread
    std::condition_variable settled_;  // a try ended, for with_settled
    // Batches in the order handed over; kept whole, so handing one over
    // never copies it.
    std::deque<std::vector<RecordedChange>> queue_;
    bool busy_ = false;  // a try is under way
    bool stopping_ = false;
    bool failing_ = false;  // the last try failed
    unsigned failures_ = 0;
    std::thread thread_;  // last: it starts once everything above exists
};
