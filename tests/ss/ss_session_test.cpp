// The storage session: what one whole command does to a storage, counted
// through ss_counters while QorTool's own entry point runs in this process
// (one lock, one read of the file, one master-key derivation, one
// replacement), and the session's open, commit and close on their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file_read.h"
#include "qor_settings.h"
#include "qor_tool.h"
#include "ssLock.h"
#include "ss_counters.h"
#include "ss_image_reader.h"
#include "ss_session.h"
#include "ss_shared.h"
#include "temp_dir.h"

namespace {

using ssreader::Bytes;
using ssreader::K;
using ssreader::Str;

Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Runs QorTool's entry point on the words given; its console lines go to
// this test's standard output.
void RunTool(std::vector<std::string> words)
{
    words.insert(words.begin(), "QorTool");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    RunQorTool(static_cast<int>(words.size()), argv.data());
}

struct CommandCounts {
    const char* label;
    std::vector<std::string> words;  // "%s" stands for the storage path
    SSCounters expected;
};

class SsCommandCounts : public ::testing::TestWithParam<CommandCounts> {
protected:
    void SetUp() override
    {
        store_ = dir_.file("store.dat");
        WriteAll(dir_.file("in.bin"), Str("a value of the test"));
        RunTool({"ssGen", "-o", store_});
        RunTool({"propertyIns", "-p", store_, "-r", "old", "-i", dir_.file("in.bin")});
        ASSERT_EQ("", ssreader::Decode(ReadAll(store_), K()).error);
    }
    std::vector<std::string> Words(const std::vector<std::string>& words) const
    {
        std::vector<std::string> out;
        for (const std::string& w : words) {
            if (w == "%s")
                out.push_back(store_);
            else if (w == "%o")
                out.push_back(dir_.file("fresh.dat"));
            else if (w == "%i")
                out.push_back(dir_.file("in.bin"));
            else if (w == "%r")
                out.push_back(dir_.file("out.bin"));
            else
                out.push_back(w);
        }
        return out;
    }

    TempDir dir_;
    std::string store_;
};

// Each command takes the lock (a re-entrant hold counts as a take) and
// derives the master key once; a changing command reads its file once and
// replaces it once. The header checks: the open's one, the seed's read, the
// seed's replacement (its check and the check after the old seed's removal)
// and one per operation of the command itself.
TEST_P(SsCommandCounts, OneOfEachPerCommand)
{
    const CommandCounts& c = GetParam();
    SSResetCounters();
    RunTool(Words(c.words));
    EXPECT_EQ(c.expected.lockTakes, ssCounters.lockTakes) << "locks";
    EXPECT_EQ(c.expected.storageReads, ssCounters.storageReads) << "reads of the storage";
    EXPECT_EQ(c.expected.masterKeyDerivations, ssCounters.masterKeyDerivations) << "derivations";
    EXPECT_EQ(c.expected.replacements, ssCounters.replacements) << "replacements";
    EXPECT_EQ(c.expected.headerChecks, ssCounters.headerChecks) << "header checks";
    EXPECT_EQ("", ssreader::Decode(ReadAll(store_), K()).error);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, SsCommandCounts,
    ::testing::Values(
        // A new name: the insert checks the header once.
        CommandCounts{
            "InsertNew", {"propertyIns", "-p", "%s", "-r", "new", "-i", "%i"}, {1, 1, 1, 3, 1}},
        // The name exists: its removal is a change, checked once more.
        CommandCounts{"InsertExisting",
                      {"propertyIns", "-p", "%s", "-r", "old", "-i", "%i"},
                      {1, 1, 1, 4, 1}},
        // The delete and the existence test check once each.
        CommandCounts{"Delete", {"propertyDel", "-p", "%s", "-r", "old"}, {1, 1, 1, 4, 1}},
        CommandCounts{
            "Read", {"propertyRead", "-p", "%s", "-r", "old", "-o", "%r"}, {0, 1, 1, 3, 0}},
        // A new storage: no file to read; its first header is written, not checked.
        CommandCounts{"Create", {"ssGen", "-o", "%o"}, {1, 0, 1, 1, 1}}),
    [](const auto& tp) { return std::string(tp.param.label); });

TEST(SsSession, ChangeHoldsTheLockUntilCloseAndCommitsThroughIt)
{
    TempDir dir;
    const std::string store = dir.file("store.dat");
    RunTool({"ssGen", "-o", store});
    const SSSessionReader reader = {[](const char* path, uint32_t maxBytes, ByteBuf* out, void*) {
                                        return QorReadRegularFile(path, maxBytes, out, nullptr);
                                    },
                                    nullptr, SS_LARGEST_MAX_SIZE};
    SSSession s;
    SSResetCounters();
    ASSERT_EQ(0, SSSessionOpen(&s, store.c_str(), SS_SESSION_CHANGE, &reader));
    EXPECT_EQ(SS_STEP_NONE, s.failedStep);
    EXPECT_EQ(34816u, s.fileSize);
    EXPECT_EQ(0, SSCheckStorageLock(store.c_str()));
    ASSERT_EQ(0, SSCryptoWritePropertyToSS(s.ctx, store.c_str(), "k", 1, "v", 1));
    SSCommitFailure why = SS_COMMIT_NOT_WRITTEN;
    ASSERT_EQ(0, SSSessionCommit(&s, &why));
    EXPECT_EQ(SS_COMMIT_OK, why);
    EXPECT_EQ(1u, ssCounters.lockTakes);
    EXPECT_EQ(2u, ssCounters.replacements);
    EXPECT_EQ(1u, ssCounters.masterKeyDerivations);
    SSSessionClose(&s);
    EXPECT_EQ(nullptr, s.ctx);
    EXPECT_EQ(nullptr, shared_ctx.SS.data);
    EXPECT_NE(0, SSCheckStorageLock(store.c_str()));
    SSSessionClose(&s);  // closing twice is harmless

    ssreader::Image img = ssreader::Decode(ReadAll(store), K());
    ASSERT_EQ("", img.error);
    ASSERT_EQ(2u, img.records.size());
    EXPECT_EQ(Str("k"), img.records[1].name);
    EXPECT_EQ(Str("v"), img.records[1].value);
}

// Outside a session the save takes the lock for the replacement alone.
TEST(SsSession, ASaveWithoutASessionLocksForTheReplacementOnly)
{
    TempDir dir;
    const std::string store = dir.file("store.dat");
    RunTool({"ssGen", "-o", store});
    const Bytes file = ReadAll(store);
    ssMaxSize = 34816;
    SSCryptoContext* ctx = nullptr;
    ASSERT_EQ(0, SSCryptoInit(file.data(), static_cast<uint32_t>(file.size()), &ctx));
    SSResetCounters();
    ASSERT_EQ(0, SSCommitStorage(ctx, store.c_str(), nullptr));
    EXPECT_EQ(1u, ssCounters.lockTakes);
    EXPECT_EQ(1u, ssCounters.replacements);
    EXPECT_NE(0, SSCheckStorageLock(store.c_str()));
    SSCryptoClose(ctx);
}

struct OpenFailure {
    const char* label;
    const char* file;  // relative to the scratch folder; "" is the storage itself
    SSSessionMode mode;
    SSSessionStep step;
    int expected;
};

class SsSessionOpen : public ::testing::TestWithParam<OpenFailure> {};

// Each failing step is named, with its own code, and nothing stays held.
TEST_P(SsSessionOpen, AFailureNamesItsStepAndHoldsNothing)
{
    const OpenFailure& c = GetParam();
    TempDir dir;
    const std::string store = dir.file("store.dat");
    RunTool({"ssGen", "-o", store});
    Bytes damaged = ReadAll(store);
    damaged[25] ^= 1;  // inside the header MAC
    WriteAll(dir.file("damaged.dat"), damaged);
    WriteAll(dir.file("long.dat"), Bytes(34817, 0));
    mkdir(dir.file("missing").c_str(), 0700);
    ASSERT_EQ(0, mkfifo(dir.file("fifo.dat.lock").c_str(), 0600));
    WriteAll(dir.file("fifo.dat"), ReadAll(store));

    const SSSessionReader reader = {[](const char* path, uint32_t maxBytes, ByteBuf* out, void*) {
                                        return QorReadRegularFile(path, maxBytes, out, nullptr);
                                    },
                                    nullptr, 1u << 20};
    const std::string path = dir.file(c.file);
    SSSession s;
    EXPECT_EQ(c.expected, SSSessionOpen(&s, path.c_str(), c.mode, &reader));
    EXPECT_EQ(c.step, s.failedStep);
    EXPECT_EQ(nullptr, s.ctx);
    EXPECT_FALSE(s.locked);
    EXPECT_NE(0, SSCheckStorageLock(path.c_str()));
    // A failed open leaves no image behind either.
    EXPECT_EQ(nullptr, shared_ctx.SS.data);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SsSessionOpen,
    ::testing::Values(OpenFailure{"PlantedLock", "fifo.dat", SS_SESSION_CHANGE, SS_STEP_LOCK,
                                  SS_ERROR_LOCK_FAILED},
                      OpenFailure{"MissingFile", "missing/ss.dat", SS_SESSION_USE, SS_STEP_READ,
                                  QOR_READ_ERR_OPEN},
                      OpenFailure{"Folder", "missing", SS_SESSION_LIST, SS_STEP_READ,
                                  QOR_READ_ERR_NOT_REGULAR},
                      OpenFailure{"LongerThanTheCapacity", "long.dat", SS_SESSION_USE, SS_STEP_OPEN,
                                  SS_CRYPTO_ERROR_CAPACITY},
                      OpenFailure{"DamagedHeader", "damaged.dat", SS_SESSION_CHANGE, SS_STEP_OPEN,
                                  SS_ERROR_MAC_MISMATCH}),
    [](const auto& tp) { return std::string(tp.param.label); });

// A new storage is never written over a file that appeared meanwhile.
TEST(SsSession, CreateRefusesAFileThatExistsByTheCommit)
{
    TempDir dir;
    const std::string path = dir.file("ss_policy.dat");
    ssMaxSize = 16384;
    SSSession s;
    ASSERT_EQ(0, SSSessionCreate(&s, path.c_str()));
    WriteAll(path, Str("someone else's"));
    SSCommitFailure why = SS_COMMIT_OK;
    EXPECT_NE(0, SSSessionCommit(&s, &why));
    EXPECT_EQ(SS_COMMIT_EXISTS, why);
    EXPECT_EQ(Str("someone else's"), ReadAll(path));
    unlink(path.c_str());
    ASSERT_EQ(0, SSSessionCommit(&s, &why));
    SSSessionClose(&s);
    const Bytes made = ReadAll(path);
    EXPECT_EQ(16384u, made.size());
    ssreader::Image img = ssreader::Decode(made, K());
    ASSERT_EQ("", img.error);
    ASSERT_EQ(1u, img.records.size());
    EXPECT_EQ(Str("uniqueSeed.dat"), img.records[0].name);
}

}  // namespace
