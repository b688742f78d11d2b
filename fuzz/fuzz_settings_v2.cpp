// The old MessagePack settings format: the reader, the conversion to a format-3 record and its
// migration to the current format.
#include <cstddef>
#include <cstdint>

#include "core/xmalloc.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SettingsV2* v2 = settings_v2_parse(byte_span{const_cast<uint8_t*>(data), size});
    if (!v2) return 0;
    morvane_settings_t* v3 = settings_v2_to_v3(v2);
    settings_v2_free(v2);
    byte_span encoded = settings_v3_serialize_realloc(v3);
    settings_v3_free(v3);
    FUZZ_CHECK(encoded.data != nullptr);
    settings_v3_deserialize_result migrated = settings_v3_deserialize(encoded.data, (size_t)encoded.size);
    xfree(encoded.data);
    if (migrated.settings && settings_v3_validate(migrated.settings, nullptr, 0)) fuzz_check_usable(migrated.settings);
    settings_v3_free(migrated.settings);
    return 0;
}
