// Linked into every test of a sanitizer build (-DMORVANE_SANITIZE=ON).
//
// An impossible allocation gives null, as the C library's does, instead of ending the process
// inside the sanitizer: the program's own out-of-memory path is what the tests check.
extern "C" const char* __asan_default_options(void) { return "allocator_may_return_null=1"; }

// Leaks inside outside libraries that no call of ours can free: the D-Bus connection SDL
// opens at its start and keeps for the process.
extern "C" const char* __lsan_default_suppressions(void) { return "leak:libdbus-1.so\n"; }
