// Allocation failures while key records are made: the context's creation
// fails (-3) whatever allocation is refused, and a table that cannot give a
// new entry its record hands out no handle. This binary is linked with
// --wrap=malloc and --wrap=calloc, so the allocations of the code under test
// pass through a countdown that refuses one chosen call.
#include <stdlib.h>

#include "alloc_countdown.h"
#include "crypto_test_support.h"

namespace {

struct ContextShape {
    const char* name;
    int32_t rsaAlg, dhAlg;
    uint32_t aesCount, rsaCount, dhCount;
};

class CreationUnderAllocationFailure : public ::testing::TestWithParam<ContextShape> {};

// Refuses the 1st, 2nd, ... allocation of a creation in turn until one
// creation runs without a refusal: every refused one must fail the creation,
// and the half-made context must still be released cleanly.
TEST_P(CreationUnderAllocationFailure, EveryRefusalFailsTheCreation)
{
    const ContextShape& s = GetParam();
    int refusedRuns = 0;
    for (long nth = 1; nth < 10000; nth++) {
        CryptoManagerContext* ctx = nullptr;
        const int rc = WithRefusedAllocation(nth, [&] {
            return CryptoManagerInit(&ctx, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, s.rsaAlg, s.dhAlg,
                                     s.aesCount, s.rsaCount, s.dhCount);
        });
        if (AllocRefused() == 0) {
            EXPECT_EQ(rc, 0);
            ASSERT_NE(ctx, nullptr);
            EXPECT_EQ(CryptoManagerFinalize(ctx), 0);
            break;
        }
        refusedRuns++;
        EXPECT_TRUE(rc == QOR_ERROR_NULL_PARAMETER || rc == QOR_ERROR)
            << "allocation " << nth << " refused, creation returned " << rc;
        if (ctx != nullptr) {
            EXPECT_EQ(CryptoManagerFinalize(ctx), 0);
        }
    }
    // The context, the table and two allocations per AES record at least.
    EXPECT_GE(refusedRuns, static_cast<int>(2 + 2 * s.aesCount + s.rsaCount + s.dhCount));
}

INSTANTIATE_TEST_SUITE_P(Shapes, CreationUnderAllocationFailure,
                         ::testing::Values(ContextShape{"Tool", CM_RSA2048, 0, 5, 5, 0},
                                           ContextShape{"WithDh", CM_RSA1024, CM_DH, 2, 1, 2}),
                         [](const ::testing::TestParamInfo<ContextShape>& shape) {
                             return std::string(shape.param.name);
                         });

// An AES-256 key on the tool's AES-128 context needs a new entry; when the
// new entry's record (its first or second allocation) is refused, no handle
// is handed out and the table keeps its size, and the next try succeeds.
TEST_F(ToolContextTest, NewEntryWithoutARecordIsNotHandedOut)
{
    const Bytes key(32, 0x5A);
    const uint32_t size = ctx_->vectorSize;
    for (long nth : {1L, 2L}) {
        uint32_t h = 77;
        const int rc =
            WithRefusedAllocation(nth, [&] { return AesSetKey(ctx_, &h, key.data(), 32); });
        ASSERT_EQ(AllocRefused(), 1) << "allocation " << nth;
        EXPECT_EQ(rc, QOR_ERROR_MEMORY_ALLOCATION_FAILED) << "allocation " << nth;
        EXPECT_EQ(h, 0u) << "allocation " << nth;
        EXPECT_EQ(ctx_->vectorSize, size) << "allocation " << nth;
    }
    uint32_t h = 0;
    ASSERT_EQ(AesSetKey(ctx_, &h, key.data(), 32), 0);
    EXPECT_EQ(h, size);
    EXPECT_EQ(checkKey(ctx_, h, CM_AES256), 0);
    EXPECT_EQ(ToHex(RecordOf(h)), ToHex(key));
}

}  // namespace
