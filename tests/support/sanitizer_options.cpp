// Linked into every test of a sanitizer build (-DMORVANE_SANITIZE=ON).
//
// An impossible allocation gives null, as the C library's does, instead of ending the process
// inside the sanitizer: the program's own out-of-memory path is what the tests check.
extern "C" const char* __asan_default_options(void) { return "allocator_may_return_null=1"; }
