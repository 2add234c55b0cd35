// A full ssGen / propertyIns / propertyRead / propertyDel run through the
// drivers with a DEBUG log open: the log must not carry the inserted value
// or any seed, raw or in hexadecimal.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>

#include "file_read.h"
#include "qor_tool.h"
#include "secure_storage_tool.h"
#include "ss_image_reader.h"
#include "ss_store_fixture.h"
#include "ss_test_context.h"

namespace {

// Drives the storage commands in process while the log is captured, then searches the captured
// text for the inserted value and for each seed the storage file held along the way. Seeds are
// recovered by decoding the file from disk after each change. One option table serves the whole
// run, so an option set for one command stays in force until it is overwritten.
std::string Hex(const unsigned char* p, size_t n, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Every 6-byte window of secret, raw and in both hex cases, is absent.
void ExpectAbsent(const std::string& log, const Bytes& secret, const char* what)
{
    // Adding 6 on the left avoids unsigned wrap-around for short input, which simply gets no
    // checks; 96 bytes give 91 windows, at offsets 0 to 90.
    for (size_t off = 0; off + 6 <= secret.size(); off++) {
        const unsigned char* p = secret.data() + off;
        for (const std::string& form :
             {std::string(reinterpret_cast<const char*>(p), 6), Hex(p, 6, false), Hex(p, 6, true)})
            ASSERT_EQ(std::string::npos, log.find(form)) << what << " at " << off;
    }
}

Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct OptionTable {
    char** t = allocOptionTable();
    ~OptionTable() { finalizeTool(t); }
    // The letter's character code is the slot index, and text beyond 2047 characters is cut off.
    void set(char letter, const std::string& v) { snprintf(t[int(letter)], 2048, "%s", v.c_str()); }
};

// Opens the storage file as main does (for a change, but for a read) and
// runs one driver on its session.
int RunDriver(OptionTable& opts, int (*driver)(char**, SSSession*))
{
    const SSSessionReader reader = {[](const char* path, uint32_t maxBytes, ByteBuf* out, void*) {
                                        return ReadFileToBuffAtMost(path, out, maxBytes);
                                    },
                                    nullptr, SS_LARGEST_MAX_SIZE};
    SSSession session;
    const SSSessionMode mode = driver == PropertyRead ? SS_SESSION_USE : SS_SESSION_CHANGE;
    int rc = SSSessionOpen(&session, opts.t['p'], mode, &reader);
    // The driver runs only on an opened session, while the close below is reached either way.
    if (rc == 0) rc = driver(opts.t, &session);
    SSSessionClose(&session);
    return rc;
}

TEST(SsCommandsLog, FullRunLogsNoValueOrSeedBytes)
{
    TempDir dir;
    Bytes value(96);
    std::mt19937 rng(7);
    for (auto& b : value) b = static_cast<unsigned char>(rng());
    {
        // The temporary stream is destroyed at the end of this statement, so the file is flushed
        // and closed before the insert reads it.
        std::ofstream(dir.file("value.bin"), std::ios::binary)
            .write(reinterpret_cast<const char*>(value.data()), value.size());
    }
    std::vector<Bytes> seeds;
    const ssreader::Keys keys = ssreader::ProvisionedKeys();
    // An image that fails its MAC check decodes to no records and so adds no seed, which the count
    // at the end exposes.
    auto collectSeed = [&] {
        for (const auto& r : ssreader::Decode(ReadAll(dir.file("store.dat")), keys).records)
            if (r.name == ssreader::Str("uniqueSeed.dat")) seeds.push_back(r.value);
    };

    std::string log;
    {
        CapturedLog capture;
        OptionTable opts;
        opts.set('o', dir.file("store.dat"));
        ASSERT_EQ(0, CreateSS(opts.t));
        collectSeed();

        opts.set('p', dir.file("store.dat"));
        opts.set('r', "QOR_Model_key");
        opts.set('i', dir.file("value.bin"));
        ASSERT_EQ(0, RunDriver(opts, PropertyInsert));
        collectSeed();

        opts.set('o', dir.file("out.bin"));
        ASSERT_EQ(0, RunDriver(opts, PropertyRead));
        EXPECT_EQ(value, ReadAll(dir.file("out.bin")));
        // A failed lookup puts the error path's log output under the same search.
        opts.set('r', "absent");
        EXPECT_EQ(SS_ERROR_NOT_FOUND, RunDriver(opts, PropertyRead));
        opts.set('r', "QOR_Model_key");
        ASSERT_EQ(0, RunDriver(opts, PropertyDelete));
        collectSeed();
        log = capture.text();
    }
    // These two matches prove the log was really written, since an empty one would pass every
    // absence check.
    ASSERT_NE(std::string::npos, log.find("<DEBUG  >"));
    ASSERT_NE(std::string::npos, log.find("Property QOR_Model_key s deleted"));
    ExpectAbsent(log, value, "value");
    // One seed each from after the create, the insert and the delete.
    ASSERT_EQ(3u, seeds.size());
    for (const Bytes& s : seeds) ExpectAbsent(log, s, "seed");
}

}  // namespace
