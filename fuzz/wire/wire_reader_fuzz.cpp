// Drives the wire reader with arbitrary bytes: the input is both the bytes
// read and, through its own first bytes, the order of the reads (a u32, a
// run of bytes, a magic number, a blob under a small or no maximum). Every
// read must stay inside the input, leave the cursor alone when it fails and
// keep failing with the same code afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "wire.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

bool inside(const uint8_t* data, size_t size, const void* p, size_t n)
{
    auto* q = static_cast<const uint8_t*>(p);
    return q >= data && n <= size && size_t(q - data) <= size - n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    wire::Reader r(data, size);
    int firstError = wire::kOk;
    for (size_t step = 0; step < 64; step++) {
        const unsigned char* op = nullptr;
        size_t before = r.offset();
        int rc = r.bytes(1, &op);
        if (rc == wire::kOk) {
            check(inside(data, size, op, 1));
            before = r.offset();
            switch (op[0] % 5) {
                case 0: {
                    uint32_t v = 0;
                    rc = r.u32(&v);
                    if (rc == wire::kOk) check(v == wire::getU32(data + before));
                    break;
                }
                case 1: {
                    const unsigned char* p = nullptr;
                    size_t n = op[0] / 5;
                    rc = r.bytes(n, &p);
                    if (rc == wire::kOk) check(p == data + before && inside(data, size, p, n));
                    break;
                }
                case 2:
                    rc = r.expect("KBN1", 4);
                    if (rc == wire::kOk) check(memcmp(data + before, "KBN1", 4) == 0);
                    break;
                default: {
                    std::string_view s;
                    size_t max = op[0] % 5 == 3 ? 255 : wire::kBlobMax;
                    rc = r.blob(&s, max);
                    if (rc == wire::kOk)
                        check(s.size() <= max && inside(data, size, s.data(), s.size()) &&
                              s.size() == wire::getU32(data + before));
                    break;
                }
            }
        }
        check(r.offset() <= size && r.remaining() == size - r.offset());
        if (rc != wire::kOk) {
            check(rc < 0 && r.offset() == before && r.error() == rc);
            if (firstError == wire::kOk) firstError = rc;
            check(rc == firstError);
        }
    }
    if (firstError != wire::kOk) check(!r.done());
    return 0;
}
