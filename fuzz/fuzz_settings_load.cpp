// The settings file as the program loads it: decoding, the migrations from every older format,
// the validator and, for what is not protobuf, the old MessagePack import. Whatever the bytes,
// the load gives a usable record.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > SETTINGS_MAX_FILE_SIZE) return 0;  // the file reader hands out no more
    const char* reason = nullptr;
    settings_get_result r = settings_get_from_bytes(byte_span{const_cast<uint8_t*>(data), size}, &reason);
    fuzz_check_usable(r.settings);
    settings_v3_free(r.settings);
    return 0;
}
