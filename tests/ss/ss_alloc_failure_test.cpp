// Allocation failures inside the storage operations keep their own code
// (-1003): a walk by position that cannot get memory for a record says so
// instead of reporting the record as not found. This binary is linked with
// --wrap=malloc and --wrap=calloc, so the allocations of the code under test
// pass through a countdown that refuses one chosen call.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "alloc_countdown.h"
#include "ss_image_reader.h"
#include "ss_store_fixture.h"

namespace {

using ssreader::Str;

int ReadSecond(Store& s, unsigned char** name, unsigned char** value)
{
    uint32_t nameLen = 0, valueLen = 0;
    return ssReadPropertyByPos(&s.ctx, 1, name, &nameLen, value, &valueLen);
}

// Refuses each allocation of one walk in turn: a refusal fails the walk with
// -1003 or (where the crypto manager's decryption of the record was refused)
// reads as not found, and hands out nothing. The walk's own three
// allocations (the record's plain bytes, the name's and the value's copies)
// are all reported as -1003.
TEST(SsAllocationFailure, AWalkByPositionReportsARefusedAllocationAsSuch)
{
    Store s(16384);
    ASSERT_EQ(0, s.Create());
    ASSERT_EQ(0, s.Write("first", Str("1")));
    ASSERT_EQ(0, s.Write("second", Str("the second value")));
    unsigned char *name = nullptr, *value = nullptr;
    AllocCountdownArm(0);
    ASSERT_EQ(0, ReadSecond(s, &name, &value));
    const long calls = AllocCallsSeen();
    free(name);
    free(value);

    std::map<int, int> seen;
    for (long nth = 1; nth <= calls; nth++) {
        name = value = nullptr;
        const int rc = WithRefusedAllocation(nth, [&] { return ReadSecond(s, &name, &value); });
        seen[rc]++;
        EXPECT_TRUE(rc == SS_ERROR_OUT_OF_MEMORY || rc == SS_ERROR_NOT_FOUND) << nth << ": " << rc;
        EXPECT_EQ(nullptr, name) << nth;
        EXPECT_EQ(nullptr, value) << nth;
    }
    EXPECT_GE(seen[SS_ERROR_OUT_OF_MEMORY], 3) << calls << " allocations";
}

}  // namespace
