#pragma once

// Bulk work spread over many threads (a mass run starts up to hundreds) must
// not crowd the window's thread off a small machine's cores: such threads run
// only when the rest of the program leaves a core idle. A lower nice value is
// not enough for that: two hundred runnable threads at nice 10 still weigh
// about twenty times one thread at nice 0. On Linux they run in the idle
// scheduling class; elsewhere (or where that is refused) at a lower priority.
// The change lasts for the thread's life, so call it on threads that only
// ever do bulk work.
void lower_current_thread_priority();

// The nice value bulk threads run at where the idle class is not available.
inline constexpr int kBulkThreadNice = 10;
