#include "common/thread_priority.h"
#include "support/test_main.h"

#include <QTest>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <sched.h>
#include <thread>

namespace {
pid_t own_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

int own_nice()
{
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(own_tid()));
}
}  // namespace

class TestThreadPriority : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lowers_only_the_calling_thread();
};

// The calling thread runs only when nothing else wants the core; the
// other threads keep their class and nice value.
void TestThreadPriority::lowers_only_the_calling_thread()
{
    const int before = own_nice();
    const int policy_before = sched_getscheduler(own_tid());
    int in_thread = -1, again = -1;
    std::thread bulk([&] {
        lower_current_thread_priority();
        in_thread = sched_getscheduler(own_tid());
        lower_current_thread_priority();  // a second call changes nothing
        again = sched_getscheduler(own_tid());
    });
    bulk.join();
    QCOMPARE(in_thread, SCHED_IDLE);
    QCOMPARE(again, SCHED_IDLE);
    QCOMPARE(sched_getscheduler(own_tid()), policy_before);
    QCOMPARE(own_nice(), before);
}

KESTRUNE_TEST_MAIN(TestThreadPriority)
#include "test_thread_priority.moc"
