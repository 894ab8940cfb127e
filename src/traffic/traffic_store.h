#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <utility>
#include <vector>

// One interface of one device in one profile: the unit the traffic history
// keeps. A link's graph reads the interface of one of its ends, so deleting
// a link or its node leaves the history to age out like any other.
struct TrafficKey {
    QString profile;
    QString ip;
    int if_index = 0;
    bool operator==(const TrafficKey&) const = default;
};

// A rate measured over `seconds` ending at `at_ms` (the time the second
// reading arrived).
struct TrafficSample {
    qint64 at_ms = 0;
    double in_bps = 0;
    double out_bps = 0;
    double seconds = 0;
};

// A point of a graph: a raw sample (average and peak are the sample), or a
// five-minute bucket with its time-weighted average and its peak.
struct TrafficPoint {
    qint64 at_ms = 0;
    double in_bps = 0;
    double out_bps = 0;
    double in_peak = 0;
    double out_peak = 0;
};

struct TrafficSeries {
    QList<TrafficPoint> points;
    bool consolidated = false;  // five-minute buckets rather than raw samples
};
Q_DECLARE_METATYPE(TrafficSeries)

using TrafficBatch = std::vector<std::pair<TrafficKey, TrafficSample>>;

// The traffic history's file: raw samples for 48 hours and five-minute
// averages and peaks for 90 days. A sample is added to its bucket as it is
// written, so consolidation is only dropping what aged out; a series costs
// at most 48 h of samples plus 90 days of buckets, whatever its age.
// Used from one thread only (the connection is that thread's).
class TrafficStore {
public:
    static constexpr qint64 kRawKeepMs = 48LL * 3600 * 1000;
    static constexpr qint64 kBucketMs = 5LL * 60 * 1000;
    static constexpr qint64 kBucketsKeepMs = 90LL * 24 * 3600 * 1000;

    // Opens or creates the file; throws std::runtime_error when it cannot.
    explicit TrafficStore(const QString& path);
    ~TrafficStore();
    TrafficStore(const TrafficStore&) = delete;
    TrafficStore& operator=(const TrafficStore&) = delete;

    // Writes the batch in one transaction; false when it could not.
    bool write(const TrafficBatch& batch);
    // Drops raw samples older than 48 hours and buckets older than 90 days.
    void prune(qint64 now_ms);
    // The series of [from_ms, to_ms): raw samples for a range of 48 hours or
    // less that raw samples still cover, else five-minute buckets.
    TrafficSeries read(const TrafficKey& key, qint64 from_ms, qint64 to_ms, qint64 now_ms);

    QString path() const { return path_; }

private:
    qint64 series_id(const TrafficKey& key, bool create);

    QString path_;
    QString connection_;
};
