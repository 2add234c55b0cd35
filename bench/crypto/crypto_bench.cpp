// Throughput of the crypto manager's operations on the tool's context:
// AES-128-CTR and CMAC over storage-sized buffers, SHA-256, random IVs and
// RSA-2048 PSS signatures with CRT and with a modulus-and-exponent key.
#include <benchmark/benchmark.h>

#include <vector>

#include "cryptomanagerApi.h"
#include "wrapperContext.h"

namespace {

// Builds a new context for the calling benchmark, which must pass it to CryptoManagerFinalize
// after its loop. Setup and key generation happen before the loop starts, so they stay out of the
// measured time. A nonzero result from CryptoManagerInit gives a null pointer.
CryptoManagerContext* ToolContext()
{
    CryptoManagerContext* ctx = nullptr;
    if (CryptoManagerInit(&ctx, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA2048, 0,
                          CRYPTO_KEYS_COUNT, CRYPTO_KEYS_COUNT, 0) != 0) {
        return nullptr;
    }
    return ctx;
}

void BM_AesCtr(benchmark::State& state)
{
    CryptoManagerContext* ctx = ToolContext();
    uint32_t key = 0;
    AesGenerateKey(ctx, &key, 16);
    // CTR without padding yields as many bytes as it takes in, so the output buffer is sized from
    // the input.
    std::vector<unsigned char> in((size_t)state.range(0), 7), out(in.size());
    unsigned char iv[16] = {0};
    for (auto _ : state) {
        uint32_t outLen = 0;
        AesEncrypt(ctx, key, CM_CTR, CM_NO_PADDING, iv, in.data(), (uint32_t)in.size(), out.data(),
                   &outLen);
        // Makes the output count as used, so the compiler cannot drop work whose result is never
        // read.
        benchmark::DoNotOptimize(out.data());
    }
    // The library divides this total by the measured time: 1000 iterations over 64 bytes count as
    // 64000 bytes.
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
    CryptoManagerFinalize(ctx);
}
BENCHMARK(BM_AesCtr)->Arg(64)->Arg(16384)->Arg(34816);

void BM_Cmac(benchmark::State& state)
{
    CryptoManagerContext* ctx = ToolContext();
    uint32_t key = 0;
    AesGenerateKey(ctx, &key, 16);
    std::vector<unsigned char> in((size_t)state.range(0), 7);
    unsigned char mac[16];
    for (auto _ : state) {
        uint32_t macLen = 0;
        Cmac(ctx, key, in.data(), (uint32_t)in.size(), mac, &macLen);
        benchmark::DoNotOptimize(mac);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
    CryptoManagerFinalize(ctx);
}
BENCHMARK(BM_Cmac)->Arg(64)->Arg(34816);

void BM_Sha256(benchmark::State& state)
{
    CryptoManagerContext* ctx = ToolContext();
    std::vector<unsigned char> in((size_t)state.range(0), 7);
    unsigned char digest[32];
    for (auto _ : state) {
        Hash(ctx, in.data(), (uint32_t)in.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * state.range(0));
    CryptoManagerFinalize(ctx);
}
BENCHMARK(BM_Sha256)->Arg(64)->Arg(34816);

void BM_PrngIv(benchmark::State& state)
{
    CryptoManagerContext* ctx = ToolContext();
    unsigned char iv[16];
    for (auto _ : state) {
        // The length is in bits: 128 bits fill the 16 bytes of iv.
        Prng(ctx, 128, iv);
        benchmark::DoNotOptimize(iv);
    }
    CryptoManagerFinalize(ctx);
}
BENCHMARK(BM_PrngIv);

// range(0): 1 = full CRT key, 0 = modulus and private exponent only (the
// policy signer's form, whose public exponent is recovered on every use).
void BM_RsaSignPss(benchmark::State& state)
{
    CryptoManagerContext* ctx = ToolContext();
    uint32_t full = 0;
    RsaGenerateKey(ctx, &full);
    // The handle also indexes ctx->vector, which is how the generated key is reached for
    // serialising below. With Arg(1) this key signs as it is.
    uint32_t key = full;
    if (state.range(0) == 0) {
        unsigned char* ser = nullptr;
        uint32_t serLen = 0;
        // Offsets of n and d in the serialised form: flags, n, e, d.
        wrRsaSerialize(&ctx->wrapper, ctx->vector[full].value.rsa, &ser, &serLen);
        // Four bytes of flags put n at 4 to 259, e at 260 to 515 and d at 516 to 771. The public
        // exponent and the CRT parts are passed as null with length 0.
        RsaSetKey(ctx, &key, ser + 4, 256, nullptr, 0, ser + 4 + 512, 256, nullptr, 0, nullptr, 0,
                  nullptr, 0, nullptr, 0, nullptr, 0);
        // n and d were passed as pointers into this buffer, so it is released only after RsaSetKey
        // returns.
        free(ser);
    }
    unsigned char digest[32] = {1}, sig[256];
    for (auto _ : state) {
        uint32_t sigLen = 0;
        if (RsaSign(ctx, key, CM_RSASSA_PSS_SHA256, digest, 32, sig, &sigLen) != 0) {
            // SkipWithError does not leave the loop by itself, so the break has to follow it.
            state.SkipWithError("sign failed");
            break;
        }
    }
    CryptoManagerFinalize(ctx);
}
BENCHMARK(BM_RsaSignPss)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
