#include "support/scripted_prompts.h"
#include "support/test_main.h"
#include "traffic/traffic_graph_dialog.h"
#include "traffic/traffic_history.h"

#include <QFileInfo>
#include <QImage>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>

class TestTrafficHistory : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void consolidates_as_samples_age();
    void graph_draws_stored_samples();
    void unopenable_file_throws();
};

namespace {

constexpr qint64 kSecond = 1000;
constexpr qint64 kHour = 3600 * kSecond;
// A whole number of five-minute buckets, so the test's buckets are whole.
constexpr qint64 kStart = 1'700'000'100'000LL - 1'700'000'100'000LL % TrafficStore::kBucketMs;

TrafficSeries wait_series(TrafficHistory& history, const TrafficKey& key, qint64 from, qint64 to)
{
    QSignalSpy spy(&history, &TrafficHistory::series_ready);
    const quint64 id = history.request_series(key, from, to);
    for (int i = 0; i < 100; ++i) {
        for (const QList<QVariant>& call : spy)
            if (call.at(0).toULongLong() == id)
                return call.at(1).value<TrafficSeries>();
        spy.wait(100);
    }
    qFatal("no answer from the traffic history");
}

}  // namespace

// Three days of minute samples: after pruning, raw samples cover the last 48
// hours exactly, and the buckets keep every five minutes with the
// time-weighted average and the peak of what was recorded.
void TestTrafficHistory::consolidates_as_samples_age()
{
    QTemporaryDir dir;
    std::atomic<qint64> now{kStart};
    TrafficHistory history(traffic_history_path(dir.path()), [&now] { return now.load(); });
    const TrafficKey key{QStringLiteral("офис"), QStringLiteral("10.0.0.1"), 7};
    const TrafficKey other{QStringLiteral("офис"), QStringLiteral("10.0.0.2"), 7};

    const qint64 span = 72 * kHour;
    for (qint64 t = kStart + 60 * kSecond; t <= kStart + span; t += 60 * kSecond) {
        // Within each bucket: four samples of 1 Mbit/s and one of 31 Mbit/s.
        const bool peak = (t - kStart) % TrafficStore::kBucketMs == 0;
        history.record(key, {t, peak ? 31e6 : 1e6, 2e6, 60.0});
        history.record(other, {t, 5e6, 5e6, 60.0});
    }
    now = kStart + span + kSecond;
    history.flush();
    history.prune();
    history.wait_idle();

    const TrafficSeries day = wait_series(history, key, now - 24 * kHour, now);
    QVERIFY(!day.consolidated);
    QCOMPARE(day.points.size(), 24 * 60);
    const TrafficSeries old_raw = wait_series(history, key, kStart, kStart + 24 * kHour);
    QVERIFY(old_raw.consolidated);  // raw samples of then are gone; buckets answer

    const TrafficSeries all = wait_series(history, key, kStart, now);
    QVERIFY(all.consolidated);
    QCOMPARE(all.points.size(), int(span / TrafficStore::kBucketMs) + 1);
    const TrafficPoint& bucket = all.points.at(10);
    QCOMPARE(bucket.at_ms, kStart + 10 * TrafficStore::kBucketMs);
    QCOMPARE(bucket.in_peak, 31e6);
    QCOMPARE(bucket.in_bps, (4 * 1e6 + 31e6) / 5);
    QCOMPARE(bucket.out_bps, 2e6);

    // Ninety days on, the buckets of the first day age out too; the other
    // interface (a link deleted since) ages out the same way.
    now = kStart + 90LL * 24 * kHour + 36 * kHour;
    history.prune();
    const TrafficSeries left = wait_series(history, key, kStart, now);
    QVERIFY(!left.points.isEmpty());
    QVERIFY(left.points.first().at_ms >= now.load() - TrafficStore::kBucketsKeepMs);
    QVERIFY(wait_series(history, key, kStart, kStart + 24 * kHour).points.isEmpty());
}

void TestTrafficHistory::graph_draws_stored_samples()
{
    QTemporaryDir dir;
    std::atomic<qint64> now{kStart + kHour};
    TrafficHistory history(traffic_history_path(dir.path()), [&now] { return now.load(); });
    const TrafficKey key{QStringLiteral("p"), QStringLiteral("10.0.0.1"), 3};
    QList<TrafficSample> stored;
    for (int i = 1; i <= 30; ++i)
        stored.append({kStart + kHour - i * 60 * kSecond, double(i) * 1e6, 5e5, 60.0});
    for (const TrafficSample& s : stored)
        history.record(key, s);

    // The far end's interface: its out is the link's in.
    TrafficGraphDialog dialog(&history, key, QStringLiteral("sw1 — sw2"), true);
    QSignalSpy shown(&dialog, &TrafficGraphDialog::series_shown);
    QVERIFY(shown.wait(5000));
    QCOMPARE(dialog.shown().points.size(), stored.size());
    for (const TrafficPoint& p : dialog.shown().points) {
        const auto it = std::find_if(stored.begin(), stored.end(), [&](const TrafficSample& s) { return s.at_ms == p.at_ms; });
        QVERIFY(it != stored.end());
        QCOMPARE(p.out_bps, it->in_bps);
        QCOMPARE(p.in_bps, it->out_bps);
    }
    QCOMPARE(dialog.summary_text(), QStringLiteral("Пик: ↓ 500 кбит/с ↑ 30 Мбит/с    Среднее: ↓ 500 кбит/с ↑ 16 Мбит/с"));
    dialog.show_readout_at(kStart + kHour - 60 * kSecond - 5 * kSecond);
    QVERIFY2(dialog.readout_text().endsWith(QStringLiteral("↓ 500 кбит/с ↑ 1,0 Мбит/с")), qPrintable(dialog.readout_text()));

    dialog.set_range(TrafficGraphDialog::Range::Week);
    QVERIFY(shown.wait(5000));
    QVERIFY(dialog.shown().consolidated);
    QCOMPARE(dialog.shown().points.size(), 6);  // half an hour in five-minute buckets

    const QString png = dir.filePath(QStringLiteral("graph"));
    ScriptedPrompts prompts;
    prompts.answers << png;
    for (QPushButton* button : dialog.findChildren<QPushButton*>())
        if (button->text() == QStringLiteral("Сохранить как PNG"))
            button->click();
    QVERIFY(!QImage(png + QStringLiteral(".png")).isNull());
}

void TestTrafficHistory::unopenable_file_throws()
{
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             TrafficHistory(QStringLiteral("/nonexistent-dir/x/traffic_history.db")));
}

KESTRUNE_TEST_MAIN(TestTrafficHistory)
#include "test_traffic_history.moc"
