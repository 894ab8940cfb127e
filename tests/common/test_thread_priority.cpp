/*
 * Checks that lower_current_thread_priority, run on a worker thread, changes only that thread's
 * scheduling. With bulk_threads up to QThread::idealThreadCount() the worker stays in SCHED_OTHER
 * and its nice value becomes at least kBulkThreadNice; above that count it moves to SCHED_IDLE
 * with its nice value untouched. The data function derives each row's expected nice value from the
 * main thread's current one. The test body reads the results inside the thread, calls the function
 * again, and then checks that the main thread kept its policy and nice value.
 */
#include "common/thread_priority.h"
#include "support/test_main.h"

#include <QTest>
#include <QThread>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <sched.h>
#include <thread>

namespace {
// Kernel thread id of the caller: sched_getscheduler and getpriority take it to address one thread
// rather than the process.
pid_t own_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int own_nice()
{
    // getpriority may return -1 as a valid nice value, so errno is reset to let a caller tell that
    // apart from a failure.
    errno = 0;
    // On Linux, PRIO_PROCESS with a thread id reads that one thread's nice value.
    return getpriority(PRIO_PROCESS, static_cast<id_t>(own_tid()));
}
}  // namespace

class TestThreadPriority : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lowers_only_the_calling_thread_data();
    void lowers_only_the_calling_thread();
};

void TestThreadPriority::lowers_only_the_calling_thread_data()
{
    QTest::addColumn<int>("bulk_threads");
    QTest::addColumn<int>("policy");
    QTest::addColumn<int>("nice");
    const int before = own_nice();
    // New threads inherit the main thread's nice value, so std::max keeps one already above
    // kBulkThreadNice instead of expecting it lowered.
    QTest::newRow("one") << 1 << int(SCHED_OTHER) << std::max(before, kBulkThreadNice);
    QTest::newRow("as many as cores") << QThread::idealThreadCount() << int(SCHED_OTHER)
                                      << std::max(before, kBulkThreadNice);
    // One thread more than the cores moves to SCHED_IDLE, and the inherited nice value stays as it
    // was.
    QTest::newRow("more than cores") << QThread::idealThreadCount() + 1 << int(SCHED_IDLE) << before;
}

// Few bulk threads run at a higher nice value; more than the cores run only
// when nothing else wants a core. The other threads keep their class and
// nice value, and a second call changes nothing.
void TestThreadPriority::lowers_only_the_calling_thread()
{
    QFETCH(int, bulk_threads);
    QFETCH(int, policy);
    QFETCH(int, nice);
    const int before = own_nice();
    const int policy_before = sched_getscheduler(own_tid());
    // The -1 sentinels are filled by reference inside the lambda; join() makes those writes
    // visible before the checks.
    int in_thread = -1, nice_in_thread = -1, again = -1;
    std::thread bulk([&] {
        lower_current_thread_priority(bulk_threads);
        in_thread = sched_getscheduler(own_tid());
        nice_in_thread = own_nice();
        // A second call must leave the policy as the first one set it.
        lower_current_thread_priority(bulk_threads);
        again = sched_getscheduler(own_tid());
    });
    bulk.join();
    QCOMPARE(in_thread, policy);
    QCOMPARE(nice_in_thread, nice);
    QCOMPARE(again, policy);
    // Read on the main thread after join: the change must not have reached the caller.
    QCOMPARE(sched_getscheduler(own_tid()), policy_before);
    QCOMPARE(own_nice(), before);
}

KESTRUNE_TEST_MAIN(TestThreadPriority)
#include "test_thread_priority.moc"
