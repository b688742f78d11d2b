// Thread names, so that `top -H`, debuggers and crash reports tell the program's threads apart
// (an unnamed thread carries the program's name). A name has at most 15 characters; a longer one
// is cut.
#pragma once
#include <pthread.h>

#include <thread>

// Names the calling thread.
void platform_thread_set_name(const char* name);
// Names another thread of the process (e.g. one just started).
void platform_thread_name(pthread_t thread, const char* name);
inline void platform_thread_name(std::thread& thread, const char* name) {
    platform_thread_name(thread.native_handle(), name);
}
