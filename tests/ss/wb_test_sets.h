// wb_test_sets: white-box table sets generated in-process for known keys, and
// the OpenSSL oracles the tests compare them with.
#pragma once

#include <openssl/evp.h>
#include <openssl/params.h>

#include <string.h>

#include <array>
#include <string>
#include <vector>

#include "provisioned_set.h"
#include "wb_table_gen.h"
#include "wbaes_cmac.h"

// Produces table sets for known keys and the OpenSSL results to hold against them. MakeWbTestSet
// turns a key and a seed string into a table and its byte-order matrix; WbTableGuard then makes
// such a pair the current one for code that takes no explicit set. The OpenSSL helpers work from
// the plain key, so they share nothing with the tables under test.
struct WbTestSet {
    std::array<unsigned char, 16> key;
    std::vector<unsigned char> table;
    std::array<unsigned char, WB_PMATRIX_SIZE> pMatrix;
};

inline std::array<unsigned char, 16> KeyFromHex(const char* hex)
{
    std::array<unsigned char, 16> key{};
    // Reads exactly 32 digits, so the string must be at least that long; "2b7e..." gives key[0] =
    // 0x2b, key[1] = 0x7e. A pair that is not hex leaves its byte 0.
    for (int i = 0; i < 16; i++) {
        unsigned v = 0;
        sscanf(hex + 2 * i, "%2x", &v);
        key[i] = static_cast<unsigned char>(v);
    }
    return key;
}

inline std::vector<unsigned char> BytesFromHex(const std::string& hex)
{
    std::vector<unsigned char> out;
    // The bound drops an unpaired last digit: "abc" yields the single byte 0xab.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        unsigned v = 0;
        sscanf(hex.c_str() + i, "%2x", &v);
        out.push_back(static_cast<unsigned char>(v));
    }
    return out;
}

// Generates the table set for key with reproducible randomness from seed.
inline WbTestSet MakeWbTestSet(const std::array<unsigned char, 16>& key, const char* seed)
{
    WbTestSet set;
    set.key = key;
    set.table.assign(WB_TABLE_SIZE, 0);
    WbGenRandom rng;
    WbGenRandomFromSeed(&rng, seed);
    // Failure is reported as an empty table, so a caller can detect it by size before passing the
    // pointer on.
    if (WbGenerateTableSet(key.data(), &rng, set.table.data(), set.pMatrix.data()) != 0)
        set.table.clear();
    return set;
}

inline void OpenSslAesEcb(const unsigned char* key, const unsigned char* in, size_t len,
                          unsigned char* out)
{
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr);
    // Without padding the output is exactly len bytes and no final call is needed, but len must be
    // a multiple of 16.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out, &n, in, static_cast<int>(len));
    EVP_CIPHER_CTX_free(ctx);
}

inline std::vector<unsigned char> OpenSslCmac(const unsigned char* key, const unsigned char* msg,
                                              size_t len)
{
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    char cipher[] = "AES-128-CBC";
    // The parameter refers to the cipher array instead of copying it, so the array must live until
    // EVP_MAC_init has run. Length 0 means the string's own length is taken.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("cipher", cipher, 0),
                           OSSL_PARAM_construct_end()};
    std::vector<unsigned char> out(16);
    size_t outLen = 0;
    EVP_MAC_init(ctx, key, 16, params);
    EVP_MAC_update(ctx, msg, len);
    EVP_MAC_final(ctx, out.data(), &outLen, out.size());
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    out.resize(outLen);
    return out;
}

// Installs a table set as the current one for the lifetime of the guard and
// restores the previous set afterwards.
struct WbTableGuard {
    // These initialisers run before either constructor body, so the old pair is captured before it
    // is replaced. Only pointers are kept: the installed set must outlive the guard, and nested
    // guards unwind in reverse order.
    const unsigned char* oldTable = getWBtable();
    const unsigned char* oldMatrix = getWBbyteMatrix();
    explicit WbTableGuard(const WbTestSet& set)
    {
        setWBtable(set.table.data());
        setWBbyteMatrix(set.pMatrix.data());
    }
    WbTableGuard(const unsigned char* table, const unsigned char* matrix)
    {
        setWBtable(table);
        setWBbyteMatrix(matrix);
    }
    ~WbTableGuard()
    {
        setWBtable(oldTable);
        setWBbyteMatrix(oldMatrix);
    }
    WbTableGuard(const WbTableGuard&) = delete;
    WbTableGuard& operator=(const WbTableGuard&) = delete;
};

constexpr const char* kRfc4493Key = "2b7e151628aed2a6abf7158809cf4f3c";
