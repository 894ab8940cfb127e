#pragma once

// Bulk work spread over many threads (a mass run starts up to hundreds) must
// not crowd the window's thread off a small machine's cores: such threads run
// at a lower priority than the rest of the program. When more of them run at
// once (`bulk_threads`) than the machine has cores, a lower nice value is not
// enough: two hundred runnable threads at nice 10 still weigh about twenty
// times one thread at nice 0. On Linux they then run in the idle scheduling
// class, which any other thread that wants the core preempts at once. Fewer
// bulk threads keep the nice value, so that a busy machine does not starve
// them. The change lasts for the thread's life, so call it on threads that
// only ever do bulk work.
void lower_current_thread_priority(int bulk_threads = 1);

// The nice value of bulk threads outside the idle class.
inline constexpr int kBulkThreadNice = 10;
