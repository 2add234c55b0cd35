// ss_test_context: a tool crypto context over a fresh crypto manager context
// (the tool's configuration) and a storage context record, plus a DEBUG log
// captured into a scratch file.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <string>

#include "cryptomanagerApi.h"
#include "qor_log.h"
#include "ssUtilWB.h"
#include "ss_device_id.h"
#include "temp_dir.h"

// Sets up the state a test needs and undoes it on scope exit. SsTestContext creates a crypto
// manager context, then points the tool context at it and at a storage record held by value, so
// the destructor releases the manager alone. CapturedLog saves the global log level, raises it to
// DEBUG and logs to a file in its own temporary directory; text and count read that file afresh on
// each call.
struct SsTestContext {
    CryptoManagerContext* cm = nullptr;
    SSContext storage{};
    SSCryptoContext ctx{};

    SsTestContext()
    {
        EXPECT_EQ(0, CryptoManagerInit(&cm, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA2048, 0,
                                       CRYPTO_KEYS_COUNT, CRYPTO_KEYS_COUNT, 0));
        ctx.cryptoContext = cm;
        // Points into this object, so it must not be freed, and a copied object would still refer
        // to the storage of the first one.
        ctx.ssHandle = &storage;
    }
    ~SsTestContext()
    {
        if (cm != nullptr) CryptoManagerFinalize(cm);
    }
    SsTestContext(const SsTestContext&) = delete;
    SsTestContext& operator=(const SsTestContext&) = delete;
};

// Opens a log at DEBUG level for the guard's lifetime.
class CapturedLog {
public:
    CapturedLog() : oldLevel_(QOR_LOG_LEVEL)
    {
        QOR_LOG_LEVEL = QOR_LEVEL_DEBUG;
        QorOpenLog(dir_.file("qor.log").c_str());
    }
    ~CapturedLog()
    {
        // Runs while dir_ still exists, because members are destroyed after this body.
        QorCloseLog();
        QOR_LOG_LEVEL = oldLevel_;
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string text() const
    {
        std::ifstream in(dir_.file("qor.log"), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    int count(const std::string& needle) const
    {
        const std::string all = text();
        int n = 0;
        // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            n++;
        return n;
    }

private:
    TempDir dir_;
    int oldLevel_;
};

inline std::vector<unsigned char> OpenSslDigest(const EVP_MD* md, const unsigned char* data,
                                                size_t len)
{
    std::vector<unsigned char> out(EVP_MD_size(md));
    unsigned int n = 0;
    EVP_Digest(data, len, out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}
