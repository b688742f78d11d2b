/*
 * Cuts the name to the 15 characters the kernel keeps, plus a terminator, before
 * pthread_setname_np applies it.
 */
#include "platform/thread_name.h"

#include <cstring>

void platform_thread_name(pthread_t thread, const char* name) {
    char cut[16];
    strncpy(cut, name, sizeof cut - 1);
    cut[sizeof cut - 1] = '\0';
    pthread_setname_np(thread, cut);
}

void platform_thread_set_name(const char* name) { platform_thread_name(pthread_self(), name); }
