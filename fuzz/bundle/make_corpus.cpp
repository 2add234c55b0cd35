// Writes the seed inputs of the decoder fuzz target (run by hand when the
// encoding changes): one bundle of every value kind, and an empty one.
#include <cstdio>
#include <cstdlib>

#include "bundle.h"

static void write(const char* path, bundle* b)
{
    unsigned char* data = nullptr;
    size_t size = 0;
    if (bundle_encode(b, &data, &size) != 0) exit(1);
    FILE* f = fopen(path, "wb");
    if (!f || fwrite(data, 1, size, f) != size || fclose(f) != 0) exit(1);
    free(data);
}

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    char path[4096];
    bundle* b = bundle_create();
    snprintf(path, sizeof path, "%s/empty", argv[1]);
    write(path, b);
    bundle_add_str(b, "actionId", "play");
    bundle_add_byte(b, "requestId", "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    const char* texts[] = {"a", ""};
    bundle_add_str_array(b, "texts", texts, 2);
    const void* blobs[] = {"x", "yz"};
    size_t sizes[] = {1, 2};
    bundle_add_byte_array(b, "blobs", blobs, sizes, 2);
    snprintf(path, sizeof path, "%s/every-kind", argv[1]);
    write(path, b);
    bundle_free(b);
    return 0;
}
