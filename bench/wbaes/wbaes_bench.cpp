// WbAesEncryptBlock against OpenSSL's AES-128-ECB, one block per call (the
// white-box routine's only use) and in bulk. The OpenSSL figures depend on
// OPENSSL_ia32cap: "~0x200000200000000" switches AES-NI (and PCLMULQDQ) off.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <stdlib.h>

#include <vector>

#include "provisioned_set.h"
#include "wbaes_cmac.h"

namespace {

const unsigned char kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};

void BM_WbAesEncryptBlock(benchmark::State& state)
{
    unsigned char block[16] = {0};
    for (auto _ : state) {
        WbAesEncryptBlock(WB_Table_array, block, block);
        benchmark::DoNotOptimize(block);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_WbAesEncryptBlock);

void BM_OpenSslAes128EcbOneBlock(benchmark::State& state)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    unsigned char block[16] = {0};
    int n = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, block, &n, block, 16);
        benchmark::DoNotOptimize(block);
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
    state.SetLabel(getenv("OPENSSL_ia32cap") != nullptr ? "OPENSSL_ia32cap set" : "default caps");
}
BENCHMARK(BM_OpenSslAes128EcbOneBlock);

void BM_OpenSslAes128EcbBulk4K(benchmark::State& state)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<unsigned char> buf(4096);
    int n = 0;
    for (auto _ : state) {
        EVP_EncryptUpdate(ctx, buf.data(), &n, buf.data(), static_cast<int>(buf.size()));
        benchmark::DoNotOptimize(buf.data());
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
    state.SetLabel(getenv("OPENSSL_ia32cap") != nullptr ? "OPENSSL_ia32cap set" : "default caps");
}
BENCHMARK(BM_OpenSslAes128EcbBulk4K);

void BM_WbAesCmac46Bytes(benchmark::State& state)
{
    // The size of the tool's one use, the CMAC key, is 16 bytes; 46 bytes
    // shows the per-block cost with subkey generation included.
    unsigned char msg[46] = {0};
    unsigned char mac[16];
    for (auto _ : state) {
        CalcWBAES_CMAC(msg, sizeof msg, mac);
        benchmark::DoNotOptimize(mac);
    }
}
BENCHMARK(BM_WbAesCmac46Bytes);

}  // namespace

BENCHMARK_MAIN();
