// Runs the whole derivation, failures included, with a log open at DEBUG and
// looks for every provisioned and derived byte string, raw and in hex, in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "provisioned_set.h"
#include "ss_test_context.h"
#include "wbaes_cmac.h"

namespace {

using Bytes = std::vector<unsigned char>;

std::string Hex(const unsigned char* p, size_t n, bool upper)
{
    static const char lower[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += lower[p[i] >> 4];
        s += lower[p[i] & 15];
    }
    if (upper) std::transform(s.begin(), s.end(), s.begin(), ::toupper);
    return s;
}

struct Secret {
    std::string name;
    Bytes bytes;
};

// Every 6-byte window of a secret, raw, in lower-case hex, in upper-case hex.
void ExpectAbsent(const std::string& log, const Secret& s)
{
    const size_t w = std::min<size_t>(6, s.bytes.size());
    for (size_t off = 0; off + w <= s.bytes.size(); off++) {
        const unsigned char* p = s.bytes.data() + off;
        const std::string forms[] = {std::string(reinterpret_cast<const char*>(p), w),
                                     Hex(p, w, false), Hex(p, w, true)};
        for (const std::string& f : forms)
            ASSERT_EQ(std::string::npos, log.find(f)) << s.name << " at offset " << off;
    }
}

TEST(SsLogLeak, DerivationLogsNoSecretBytes)
{
    std::string log;
    std::vector<Secret> secrets = {
        {"cmacSeedValue", Bytes(cmacSeedValue, cmacSeedValue + CMAC_SEED_SIZE)},
        {"defaultDeviceId", Bytes(defaultDeviceId, defaultDeviceId + PROVISIONED_DEV_ID_SIZE)},
        {"baseSeed", Bytes(baseSeed, baseSeed + BASE_SEED_SIZE)},
        {"byte_pMatrix", Bytes(byte_pMatrix, byte_pMatrix + WB_PMATRIX_SIZE)},
        // The table set's control regions and the start of its first and
        // final tables.
        {"WB_Table_array orders and wiring",
         Bytes(WB_Table_array + 163840, WB_Table_array + WB_TABLE_SIZE)},
        {"WB_Table_array round 0", Bytes(WB_Table_array, WB_Table_array + 2048)},
        {"WB_Table_array final", Bytes(WB_Table_array + 147456, WB_Table_array + 147456 + 2048)},
    };
    {
        CapturedLog capture;
        SsTestContext t;
        Bytes sha1(20), sha256(32), mk(16), mac(16);
        uint32_t len = 0;

        // Every path of the derivation, including its failures.
        ByteBuf id = {nullptr, 0};
        EXPECT_EQ(0, getDeviceId(&id, 50));
        secrets.push_back({"getDeviceId(50)", Bytes(id.data, id.data + id.sz)});
        ByteBufWipe(&id);
        EXPECT_EQ(0, getHASH(&t.ctx, CM_SHA1, sha1.data(), getDeviceId));
        EXPECT_EQ(0, getHASH(&t.ctx, CM_SHA256, sha256.data(), getDefaultDeviceId));
        EXPECT_NE(0, getHASH(&t.ctx, 4, sha256.data(), getDefaultDeviceId));
        calcCmac(&t.ctx, sha256.data(), 0, mac.data(), &len);
        EXPECT_EQ(0, getMasterKey(&t.ctx, &t.storage, mk.data(), &len));
        calcCmac(&t.ctx, sha256.data(), 32, mac.data(), &len);
        EXPECT_EQ(0, ssLoadMasterKey(&t.ctx, &t.storage, "a", "b"));
        EXPECT_NE(0, getMasterKey(&t.ctx, nullptr, mk.data(), &len));
        {
            const unsigned char* table = getWBtable();
            setWBtable(nullptr);
            SsTestContext other;
            EXPECT_NE(0, getMasterKey(&other.ctx, &other.storage, mk.data(), &len));
            setWBtable(table);
        }

        Bytes cmacKey(16);
        ASSERT_EQ(0, WBAES_CMAC_getMAC(cmacSeedValue, CMAC_SEED_SIZE, cmacKey.data(), &len));
        secrets.push_back({"CMAC key", cmacKey});
        secrets.push_back({"master key", mk});
        secrets.push_back({"device hash", sha1});
        secrets.push_back({"key-derivation hash", sha256});
        secrets.push_back({"header MAC", mac});
        log = capture.text();
    }
    // The log did record the run (names and codes), so its silence about the
    // bytes means something.
    ASSERT_NE(std::string::npos, log.find("Do getCmacKey"));
    ASSERT_NE(std::string::npos, log.find("Input is NULL"));
    ASSERT_NE(std::string::npos, log.find("returned -3016"));
    ASSERT_NE(std::string::npos, log.find("WBAES_CMAC_getMAC error"));
    for (const Secret& s : secrets) ExpectAbsent(log, s);
}

}  // namespace
