#pragma once

// The call chain of the last C++ throw on this thread, innermost first.
void* const* last_throw_frames(int* count);
void set_throw_recording(bool on);
