#pragma once

// Bulk work spread over many threads (a mass run starts up to hundreds) must
// not crowd the window's thread off a small machine's cores: such threads run
// at a lower priority than the rest of the program. The change lasts for the
// thread's life, so call it on threads that only ever do bulk work.
void lower_current_thread_priority();

// The nice value bulk threads run at where nice values exist.
inline constexpr int kBulkThreadNice = 10;
