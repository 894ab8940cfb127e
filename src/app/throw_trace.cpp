#include "app/throw_trace.h"

#include <atomic>
#include <dlfcn.h>
#include <execinfo.h>

// Kept apart from <cxxabi.h>, whose declaration of __cxa_throw this
// definition replaces.

namespace {
constexpr int kMaxFrames = 64;
struct ThrowTrace {
    void* frames[kMaxFrames];
    int count = 0;
};
thread_local ThrowTrace g_last_throw;
std::atomic<bool> g_recording{false};
}  // namespace

void* const* last_throw_frames(int* count)
{
    *count = g_last_throw.count;
    return g_last_throw.frames;
}

void set_throw_recording(bool on) { g_recording.store(on, std::memory_order_relaxed); }

// Records where every C++ exception was thrown, so the failure hook can show
// the chain of calls of an uncaught failure, then hands over to the runtime.
extern "C" [[noreturn]] void __cxa_throw(void* object, void* type, void (*destructor)(void*))
{
    using Throw = void (*)(void*, void*, void (*)(void*));
    static const Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (g_recording.load(std::memory_order_relaxed))
        g_last_throw.count = backtrace(g_last_throw.frames, kMaxFrames);
    real(object, type, destructor);
    __builtin_unreachable();
}
