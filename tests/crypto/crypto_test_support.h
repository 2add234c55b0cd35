// crypto_test_support: fixtures shared by the crypto manager tests: a scratch
// directory, a captured log, hex helpers and the tool's context.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cryptoPrivateFunctions.h"
#include "cryptomanagerApi.h"
#include "qor_log.h"

using Bytes = std::vector<unsigned char>;

inline Bytes FromHex(const std::string& hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((unsigned char)std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

inline std::string ToHex(const unsigned char* data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < len; i++) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

// A unique scratch directory under QOR_TEST_TMP (or /tmp).
inline std::string ScratchDir()
{
    const char* base = getenv("QOR_TEST_TMP");
    std::string root = base != nullptr ? base : "/tmp";
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    std::string templ = root + "/crypto-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return "/tmp";
    return std::string(buf.data());
}

// Opens the tool log on a scratch file at DEBUG level for one test.
class LogCapture {
public:
    LogCapture() : path_(ScratchDir() + "/log.txt"), oldLevel_(QOR_LOG_LEVEL)
    {
        QOR_LOG_LEVEL = QOR_LEVEL_DEBUG;
        QorOpenLog(path_.c_str());
    }
    ~LogCapture()
    {
        QorCloseLog();
        QOR_LOG_LEVEL = oldLevel_;
    }
    std::string Text() const
    {
        std::ifstream in(path_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    bool Contains(const std::string& s) const { return Text().find(s) != std::string::npos; }
    void Clear() { QorRewindLog(); }

private:
    std::string path_;
    int oldLevel_;
};

// The tool's context: AES-128, CMAC, SHA-256, RNG, RSA-2048, no DH, 5 AES
// and 5 RSA keys: RSA handles 1..5, AES handles 6..10.
inline CryptoManagerContext* NewToolContext()
{
    CryptoManagerContext* ctx = nullptr;
    int rc = CryptoManagerInit(&ctx, CM_AES128, CM_CMAC, CM_SHA256, CM_RNG, CM_RSA2048, 0,
                               CRYPTO_KEYS_COUNT, CRYPTO_KEYS_COUNT, 0);
    EXPECT_EQ(rc, 0);
    return ctx;
}

class ToolContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ctx_ = NewToolContext();
        ASSERT_NE(ctx_, nullptr);
    }
    void TearDown() override { EXPECT_EQ(CryptoManagerFinalize(ctx_), 0); }

    // Record bytes of an AES entry.
    Bytes RecordOf(uint32_t h) const
    {
        const WrAesKey* aes = ctx_->vector[h].value.aes;
        return Bytes(aes->aesKey, aes->aesKey + aes->aesKeyLen);
    }
    uint32_t InUse() const
    {
        uint32_t n = 0;
        for (uint32_t h = 1; h < ctx_->vectorSize; h++) n += ctx_->vector[h].inUse;
        return n;
    }

    CryptoManagerContext* ctx_ = nullptr;
};
