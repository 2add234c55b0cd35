// Feeds arbitrary bytes to the bundle decoder. Whatever it accepts must
// encode back to exactly the same bytes and be readable through every
// accessor; nothing may read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bundle.h"

namespace {

void touch(const char* key, const int, const bundle_keyval_t* kv, void*)
{
    auto* v = const_cast<bundle_keyval_t*>(kv);
    volatile size_t sum = strlen(key);
    void* val = nullptr;
    size_t size = 0;
    if (bundle_keyval_type_is_array(v)) {
        int n = bundle_keyval_get_array_count(v);
        for (int i = 0; i < n; i++)
            if (bundle_keyval_get_array_item(v, i, &val, &size) == BUNDLE_ERROR_NONE && size)
                sum = sum + static_cast<unsigned char*>(val)[size - 1];
    } else if (bundle_keyval_get_basic_val(v, &val, &size) == BUNDLE_ERROR_NONE && size) {
        sum = sum + static_cast<unsigned char*>(val)[size - 1];
    }
    (void)sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bundle* b = bundle_decode(data, size);
    if (!b) return 0;
    bundle_foreach(b, touch, nullptr);
    unsigned char* enc = nullptr;
    size_t encSize = 0;
    if (bundle_encode(b, &enc, &encSize) != BUNDLE_ERROR_NONE) abort();
    if (encSize != size || memcmp(enc, data, size) != 0) abort();
    free(enc);
    bundle_free(b);
    return 0;
}
