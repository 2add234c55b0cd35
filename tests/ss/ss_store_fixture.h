// ss_store_fixture: a storage opened in memory the way the tool opens one
// (the tool's crypto manager configuration), for tests of the operations,
// plus helpers that open whole files through SSCryptoInit.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cryptomanagerApi.h"
#include "ssAPI.h"
#include "ss_capacity.h"
#include "ss_crypto_manager.h"
#include "ss_shared.h"

using Bytes = std::vector<unsigned char>;

// A tool crypto context over a storage image of its own.
struct Store {
    SSCryptoContext ctx{};
    Bytes buf;

    explicit Store(uint32_t capacity) : buf(capacity, 0)
    {
        EXPECT_EQ(0, CryptoManagerInit(&ctx.cryptoContext, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG,
                                       CM_RSA2048, 0, CRYPTO_KEYS_COUNT, CRYPTO_KEYS_COUNT, 0));
    }
    ~Store()
    {
        free(ctx.ssHandle);
        if (ctx.cryptoContext != nullptr) CryptoManagerFinalize(ctx.cryptoContext);
    }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // A new empty storage.
    int Create() { return ssInitSecureStorage(&ctx, buf.data(), 0, capacity()); }
    // A stored image, presented whole as ssInitSecureStorage's caller does.
    int Load(const Bytes& image)
    {
        std::copy(image.begin(), image.end(), buf.begin());
        return ssInitSecureStorage(&ctx, buf.data(), capacity(), capacity());
    }
    uint32_t capacity() const { return static_cast<uint32_t>(buf.size()); }

    int Write(const std::string& name, const Bytes& value)
    {
        return ssWriteProperty(&ctx, reinterpret_cast<const unsigned char*>(name.data()),
                               static_cast<uint32_t>(name.size()), value.data(),
                               static_cast<uint32_t>(value.size()));
    }
    int Read(const std::string& name, Bytes* value)
    {
        unsigned char* v = nullptr;
        uint32_t len = 0;
        int rc = ssReadProperty(&ctx, reinterpret_cast<const unsigned char*>(name.data()),
                                static_cast<uint32_t>(name.size()), &v, &len);
        if (rc == 0) value->assign(v, v + len);
        free(v);
        return rc;
    }
    int Delete(const std::string& name)
    {
        return ssDeleteProperty(&ctx, reinterpret_cast<const unsigned char*>(name.data()),
                                static_cast<uint32_t>(name.size()));
    }
};

// Opens a file image with SSCryptoInit at the given capacity; Close releases
// what the open allocated.
struct OpenedFile {
    SSCryptoContext* ctx = nullptr;
    int rc = 0;

    OpenedFile(const Bytes& file, uint32_t capacity)
    {
        ssMaxSize = capacity;
        rc = SSCryptoInit(file.data(), static_cast<uint32_t>(file.size()), &ctx);
    }
    ~OpenedFile()
    {
        if (ctx == nullptr) return;
        free(ctx->ssHandle);
        SSCryptoFinalize(ctx);
    }
    OpenedFile(const OpenedFile&) = delete;
    OpenedFile& operator=(const OpenedFile&) = delete;

    Bytes Image() const { return Bytes(shared_ctx.SS.data, shared_ctx.SS.data + shared_ctx.SS.sz); }
};
