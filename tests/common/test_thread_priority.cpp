#include "common/thread_priority.h"
#include "support/test_main.h"

#include <QTest>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace {
int own_nice()
{
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
}
}  // namespace

class TestThreadPriority : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void lowers_only_the_calling_thread();
};

void TestThreadPriority::lowers_only_the_calling_thread()
{
    const int before = own_nice();
    int in_thread = before, again = before;
    std::thread bulk([&] {
        lower_current_thread_priority();
        in_thread = own_nice();
        lower_current_thread_priority();  // a second call changes nothing
        again = own_nice();
    });
    bulk.join();
    QCOMPARE(in_thread, std::max(before, kBulkThreadNice));
    QCOMPARE(again, in_thread);
    QCOMPARE(own_nice(), before);
}

KESTRUNE_TEST_MAIN(TestThreadPriority)
#include "test_thread_priority.moc"
