#include "common/thread_priority.h"

#include <QThread>
#include <QtGlobal>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

void lower_current_thread_priority(int bulk_threads)
{
    Q_UNUSED(bulk_threads);  // not every platform has the idle class
#ifdef Q_OS_WIN
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#else
    // On Linux a scheduling class and a nice value belong to the thread when
    // given its thread id.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
#ifdef SCHED_IDLE
    const sched_param idle{};
    if (bulk_threads > QThread::idealThreadCount()
        && sched_setscheduler(static_cast<pid_t>(tid), SCHED_IDLE, &idle) == 0)
        return;
#endif
    errno = 0;
    const int now = getpriority(PRIO_PROCESS, tid);
    if (errno == 0 && now < kBulkThreadNice)
        setpriority(PRIO_PROCESS, tid, kBulkThreadNice);
#endif
}
