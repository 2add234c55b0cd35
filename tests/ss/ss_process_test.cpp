// The four storage commands as real QorTool processes: exact console lines,
// capacities, a tamper table over every byte that matters, and the file's
// survival of failing writes, kill -9, a full disk and parallel runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "process_runner.h"
#include "ss_image_reader.h"
#include "temp_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;
using ssreader::K;
using ssreader::Str;

std::string Console(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines) out += "[QOR-TOOL] " + l + "\n";
    return out;
}

Bytes ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const Bytes& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

mode_t ModeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs QorTool in dir, optionally with one file operation made to fail.
ProcessResult Tool(const std::string& dir, const std::vector<std::string>& args,
                   const std::string& fault = "")
{
    if (!fault.empty()) {
        setenv("LD_PRELOAD", QOR_FAULT_SHIM_PATH, 1);
        setenv("QOR_FAULT", fault.c_str(), 1);
    }
    ProcessResult r = RunProcess(QORTOOL_PATH, args, dir);
    unsetenv("LD_PRELOAD");
    unsetenv("QOR_FAULT");
    return r;
}

const std::string kStart = "[DEBUG] Start qor tool";

// Files in dir other than the storage, the lock and the inputs named.
std::vector<std::string> Leftovers(const std::string& dir, const std::set<std::string>& known)
{
    std::vector<std::string> extra;
    ProcessResult ls = RunProcess("/bin/ls", {"-A", dir}, dir);
    size_t at = 0;
    while (at < ls.out.size()) {
        size_t nl = ls.out.find('\n', at);
        std::string name = ls.out.substr(at, nl - at);
        if (!name.empty() && known.count(name) == 0) extra.push_back(name);
        at = nl == std::string::npos ? ls.out.size() : nl + 1;
    }
    return extra;
}

// A storage "store.dat" (34816 bytes) holding QOR_Model_key.
class SsCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(Console({kStart, "[DEBUG] SecureStorage create success"}),
                  Tool(dir_.path(), {"ssGen", "-o", "store.dat"}).out);
        key_.resize(512);
        for (size_t i = 0; i < key_.size(); i++) key_[i] = static_cast<unsigned char>(i * 31 + 7);
        WriteAll(path("key.bin"), key_);
        ASSERT_EQ(Console({kStart, "[DEBUG] Property insert success : QOR_Model_key"}),
                  Tool(dir_.path(),
                       {"propertyIns", "-p", "store.dat", "-r", "QOR_Model_key", "-i", "key.bin"})
                      .out);
    }
    std::string path(const std::string& name) const { return dir_.file(name); }
    ssreader::Image decoded() const { return ssreader::Decode(ReadAll(path("store.dat")), K()); }
    // The value of name in the storage file, decoded independently.
    Bytes valueOf(const std::string& name) const
    {
        for (const auto& r : decoded().records)
            if (r.name == Str(name)) return r.value;
        return {};
    }

    TempDir dir_;
    Bytes key_;
};

TEST_F(SsCommands, EndToEndWithTheReportLines)
{
    ssreader::Image img = decoded();
    ASSERT_EQ("", img.error);
    EXPECT_EQ(34816u, ReadAll(path("store.dat")).size());
    EXPECT_EQ(key_, valueOf("QOR_Model_key"));
    // The open before the insert rewrote the seed; the insert came after it.
    ASSERT_EQ(2u, img.records.size());
    EXPECT_EQ(Str("uniqueSeed.dat"), img.records[0].name);
    EXPECT_EQ(Str("QOR_Model_key"), img.records[1].name);

    EXPECT_EQ(Console({kStart, "[DEBUG] Property read success"}),
              Tool(dir_.path(),
                   {"propertyRead", "-p", "store.dat", "-r", "QOR_Model_key", "-o", "out.bin"})
                  .out);
    EXPECT_EQ(key_, ReadAll(path("out.bin")));
    EXPECT_EQ(0600u, ModeOf(path("out.bin")));

    const Bytes beforeDelete = ReadAll(path("store.dat"));
    EXPECT_EQ(Console({kStart, "[DEBUG] Property delete success"}),
              Tool(dir_.path(), {"propertyDel", "-p", "store.dat", "-r", "QOR_Model_key"}).out);
    EXPECT_EQ(34816u, ReadAll(path("store.dat")).size());
    EXPECT_NE(beforeDelete, ReadAll(path("store.dat")));
    EXPECT_EQ(1u, decoded().records.size());

    EXPECT_EQ(Console({kStart, "PropertyRead(inputBuffers, ssCryptoCtx) returned -1000",
                       "QorTool error"}),
              Tool(dir_.path(),
                   {"propertyRead", "-p", "store.dat", "-r", "QOR_Model_key", "-o", "missing.bin"})
                  .out);
    EXPECT_FALSE(Exists(path("missing.bin")));
    // Deleting an absent name succeeds.
    EXPECT_EQ(Console({kStart, "[DEBUG] Property delete success"}),
              Tool(dir_.path(), {"propertyDel", "-p", "store.dat", "-r", "QOR_Model_key"}).out);
}

TEST_F(SsCommands, NewFilesFollowTheCapacityRule)
{
    struct {
        const char* name;
        size_t size;
    } cases[] = {{"ss_policy.dat", 16384}, {"my_ss_policy_v2.bin", 16384}, {"other.dat", 34816}};
    for (const auto& c : cases) {
        ASSERT_EQ(Console({kStart, "[DEBUG] SecureStorage create success"}),
                  Tool(dir_.path(), {"ssGen", "-o", c.name}).out);
        Bytes file = ReadAll(path(c.name));
        EXPECT_EQ(c.size, file.size()) << c.name;
        EXPECT_EQ(0600u, ModeOf(path(c.name))) << c.name;
        ssreader::Image img = ssreader::Decode(file, K());
        EXPECT_EQ("", img.error) << c.name;
        EXPECT_EQ(54u, img.areaLen) << c.name;
        EXPECT_EQ(1u, img.count) << c.name;
        EXPECT_TRUE(img.tailZero) << c.name;
    }
}

TEST_F(SsCommands, OutputsThatCannotBeCreatedFail)
{
    EXPECT_EQ(Console({kStart, "CreateSS(inputBuffers) returned -1", "QorTool error"}),
              Tool(dir_.path(), {"ssGen", "-o", "no/such/folder/ss_policy.dat"}).out);
    EXPECT_EQ(
        Console({kStart, "PropertyRead(inputBuffers, ssCryptoCtx) returned -1", "QorTool error"}),
        Tool(dir_.path(), {"propertyRead", "-p", "store.dat", "-r", "QOR_Model_key", "-o",
                           "no/such/folder/out.bin"})
            .out);
    // A FIFO (as /dev/null would be) is not replaced by a file holding the value.
    ASSERT_EQ(0, mkfifo(path("pipe").c_str(), 0600));
    EXPECT_EQ(
        Console({kStart, "PropertyRead(inputBuffers, ssCryptoCtx) returned -1", "QorTool error"}),
        Tool(dir_.path(), {"propertyRead", "-p", "store.dat", "-r", "QOR_Model_key", "-o", "pipe"})
            .out);
    struct stat st;
    ASSERT_EQ(0, lstat(path("pipe").c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(SsCommands, ReplacingAFileKeepsItsMode)
{
    ASSERT_EQ(0, chmod(path("store.dat").c_str(), 0640));
    WriteAll(path("v.bin"), Str("cert"));
    EXPECT_EQ(
        Console({kStart, "[DEBUG] Property insert success : QOR_Model_cert"}),
        Tool(dir_.path(), {"propertyIns", "-p", "store.dat", "-r", "QOR_Model_cert", "-i", "v.bin"})
            .out);
    EXPECT_EQ(0640u, ModeOf(path("store.dat")));
}

// A value written out over an existing file loses the old file's group and
// other bits: the file now holds the value in the clear.
TEST_F(SsCommands, ValueWrittenOverAnOpenFileBecomesOwnerOnly)
{
    WriteAll(path("out.bin"), Str("old"));
    ASSERT_EQ(0, chmod(path("out.bin").c_str(), 0644));
    EXPECT_EQ(Console({kStart, "[DEBUG] Property read success"}),
              Tool(dir_.path(),
                   {"propertyRead", "-p", "store.dat", "-r", "QOR_Model_key", "-o", "out.bin"})
                  .out);
    EXPECT_EQ(key_, ReadAll(path("out.bin")));
    EXPECT_EQ(0600u, ModeOf(path("out.bin")));
}

// Every single-byte change of the used region (header and records) is
// refused when the storage is opened.
TEST_F(SsCommands, EveryChangedByteIsRefused)
{
    WriteAll(path("small.bin"), Str("8 bytes!"));
    ASSERT_EQ(
        Console({kStart, "[DEBUG] Property insert success : s"}),
        Tool(dir_.path(), {"propertyIns", "-p", "store.dat", "-r", "s", "-i", "small.bin"}).out);
    ASSERT_EQ(Console({kStart, "[DEBUG] Property delete success"}),
              Tool(dir_.path(), {"propertyDel", "-p", "store.dat", "-r", "QOR_Model_key"}).out);
    const Bytes good = ReadAll(path("store.dat"));
    const ssreader::Image img = ssreader::Decode(good, K());
    ASSERT_EQ("", img.error);
    const size_t used = 44 + img.areaLen;
    const std::string prefix =
        "[QOR-TOOL] SSCryptoInit(policyFileBuf.data, policyFileBuf.sz, &ssCryptoCtx) returned ";
    size_t refused = 0;
    for (size_t pos = 0; pos < used; pos++) {
        Bytes bad = good;
        bad[pos] ^= static_cast<unsigned char>(1u << (pos % 8));
        WriteAll(path("bad.dat"), bad);
        ProcessResult r = Tool(dir_.path(), {"propertyRead", "-p", "bad.dat", "-r", "s"});
        const bool ok = r.out.find(prefix + "-1006\n") != std::string::npos ||
                        r.out.find(prefix + "-1002\n") != std::string::npos ||
                        r.out.find(prefix + "-1008\n") != std::string::npos;
        EXPECT_TRUE(ok) << "byte " << pos << ": " << r.out;
        if (pos < 20) {
            EXPECT_NE(std::string::npos, r.out.find(prefix + "-1008\n")) << pos;
        }
        refused += ok;
    }
    EXPECT_EQ(used, refused);
}

struct FaultCase {
    const char* label;
    std::vector<std::string> args;
    const char* fault;
    const char* failLine;
};

class SsFault : public SsCommands, public ::testing::WithParamInterface<FaultCase> {};

// A failing step of the replacement leaves the old file byte for byte and no
// temporary file behind.
TEST_P(SsFault, OldFileSurvives)
{
    const FaultCase& c = GetParam();
    WriteAll(path("in.bin"), Str("new value"));
    WriteAll(path("out.bin"), Str("previous output"));
    const Bytes store = ReadAll(path("store.dat"));
    const Bytes out = ReadAll(path("out.bin"));
    ProcessResult r = Tool(dir_.path(), c.args, c.fault);
    EXPECT_EQ(Console({kStart, c.failLine, "QorTool error"}), r.out);
    EXPECT_EQ(store, ReadAll(path("store.dat")));
    EXPECT_EQ(out, ReadAll(path("out.bin")));
    EXPECT_EQ(std::vector<std::string>{}, Leftovers(dir_.path(), {"store.dat", "store.dat.lock",
                                                                  "key.bin", "in.bin", "out.bin"}));
}

std::vector<FaultCase> FaultCases()
{
    const std::vector<std::string> ins = {"propertyIns", "-p", "store.dat", "-r",
                                          "n",           "-i", "in.bin"};
    const std::vector<std::string> del = {"propertyDel", "-p", "store.dat", "-r", "QOR_Model_key"};
    const std::vector<std::string> gen = {"ssGen", "-o", "store.dat"};
    const std::vector<std::string> read = {"propertyRead",  "-p", "store.dat", "-r",
                                           "QOR_Model_key", "-o", "out.bin"};
    const char* insFail = "PropertyInsert(inputBuffers, ssCryptoCtx) returned -1";
    const char* delFail = "PropertyDelete(inputBuffers, ssCryptoCtx) returned -1";
    const char* genFail = "CreateSS(inputBuffers) returned -1";
    const char* readFail = "PropertyRead(inputBuffers, ssCryptoCtx) returned -1";
    return {
        {"InsertWrite", ins, "write", insFail},
        {"InsertFsync", ins, "fsync", insFail},
        {"InsertRename", ins, "rename", insFail},
        {"InsertTempFile", ins, "tmpfile",
         "PropertyInsert(inputBuffers, ssCryptoCtx) returned -1003"},
        {"DeleteWrite", del, "write", delFail},
        {"DeleteFsync", del, "fsync", delFail},
        {"DeleteRename", del, "rename", delFail},
        {"DeleteTempFile", del, "tmpfile",
         "PropertyDelete(inputBuffers, ssCryptoCtx) returned -400"},
        {"GenWrite", gen, "write", genFail},
        {"GenFsync", gen, "fsync", genFail},
        {"GenRename", gen, "rename", genFail},
        {"ReadOutputWrite", read, "write", readFail},
        {"ReadOutputRename", read, "rename", readFail},
    };
}

INSTANTIATE_TEST_SUITE_P(Steps, SsFault, ::testing::ValuesIn(FaultCases()),
                         [](const auto& tp) { return std::string(tp.param.label); });

// Where the file system has no unnamed temporary files, the named fallback
// replaces the storage just as well and leaves nothing beside it.
TEST_F(SsCommands, WithoutUnnamedTemporaryFilesTheFallbackReplacesTheFile)
{
    WriteAll(path("in.bin"), Str("fallback value"));
    ProcessResult r = Tool(
        dir_.path(), {"propertyIns", "-p", "store.dat", "-r", "n", "-i", "in.bin"}, "notmpfile");
    EXPECT_EQ(Console({kStart, "[DEBUG] Property insert success : n"}), r.out);
    r = Tool(dir_.path(), {"propertyRead", "-p", "store.dat", "-r", "n", "-o", "out.bin"},
             "notmpfile");
    EXPECT_EQ(Console({kStart, "[DEBUG] Property read success"}), r.out);
    EXPECT_EQ(Str("fallback value"), ReadAll(path("out.bin")));
    EXPECT_EQ(std::vector<std::string>{}, Leftovers(dir_.path(), {"store.dat", "store.dat.lock",
                                                                  "key.bin", "in.bin", "out.bin"}));
}

pid_t Spawn(const std::string& dir, const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QORTOOL_PATH));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execv(QORTOOL_PATH, argv.data());
        _exit(127);
    }
    return pid;
}

double Seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// 200 inserts killed at random moments: the storage is always the old file
// or the new one, and it always opens.
TEST_F(SsCommands, KillNineLeavesTheOldOrTheNewFile)
{
    const double t0 = Seconds();
    ASSERT_EQ(0, RunProcess(QORTOOL_PATH,
                            {"propertyRead", "-p", "store.dat", "-r", "QOR_Model_key"}, dir_.path())
                     .exitStatus);
    const double runTime = Seconds() - t0;
    std::mt19937 rng(20261221);
    std::uniform_int_distribution<int> delayUs(0, static_cast<int>(runTime * 2e6) + 1000);
    int sawNew = 0, sawOld = 0;
    for (int i = 0; i < 200; i++) {
        const Bytes old = ReadAll(path("store.dat"));
        const Bytes value = Str("value " + std::to_string(i));
        WriteAll(path("in.bin"), value);
        pid_t pid =
            Spawn(dir_.path(), {"propertyIns", "-p", "store.dat", "-r", "k", "-i", "in.bin"});
        ASSERT_GT(pid, 0);
        usleep(static_cast<useconds_t>(delayUs(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        const Bytes now = ReadAll(path("store.dat"));
        if (now == old) {
            sawOld++;
            continue;
        }
        ssreader::Image img = ssreader::Decode(now, K());
        ASSERT_EQ("", img.error) << "run " << i;
        ASSERT_EQ(value, valueOf("k")) << "run " << i;
        sawNew++;
    }
    EXPECT_EQ(200, sawOld + sawNew);
    // The kills landed both before and after the rename.
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
    // Whatever was killed, the next run takes the lock and works.
    EXPECT_EQ(Console({kStart, "[DEBUG] Property read success"}),
              Tool(dir_.path(), {"propertyRead", "-p", "store.dat", "-r", "QOR_Model_key"}).out);
    RecordProperty("old", sawOld);
    RecordProperty("new", sawNew);
}

TEST_F(SsCommands, ParallelInsertsAllLand)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < 8; i++) {
        const std::string in = "in" + std::to_string(i) + ".bin";
        WriteAll(path(in), Str("value of p" + std::to_string(i)));
        pids.push_back(Spawn(dir_.path(), {"propertyIns", "-p", "store.dat", "-r",
                                           "p" + std::to_string(i), "-i", in}));
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ssreader::Image img = decoded();
    ASSERT_EQ("", img.error);
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(Str("value of p" + std::to_string(i)), valueOf("p" + std::to_string(i))) << i;
    EXPECT_EQ(key_, valueOf("QOR_Model_key"));
}

TEST_F(SsCommands, SecondRunGivesUpOnAHeldLockAfterTenSeconds)
{
    int fd = open(path("store.dat.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, flock(fd, LOCK_EX));
    const Bytes before = ReadAll(path("store.dat"));
    WriteAll(path("in.bin"), Str("x"));
    const double t0 = Seconds();
    ProcessResult r =
        Tool(dir_.path(), {"propertyIns", "-p", "store.dat", "-r", "n", "-i", "in.bin"});
    const double waited = Seconds() - t0;
    close(fd);
    EXPECT_EQ(
        Console({kStart, "[ERROR] Timed out after 10 s waiting for the storage lock store.dat.lock",
                 "SSLockStorage(inputBuffers['p']) returned -1012", "QorTool error"}),
        r.out);
    EXPECT_GE(waited, 9.5);
    EXPECT_EQ(before, ReadAll(path("store.dat")));
}

TEST_F(SsCommands, AKilledHolderDoesNotBlockTheNextRun)
{
    pid_t holder = fork();
    if (holder == 0) {
        int fd = open(path("store.dat.lock").c_str(), O_RDWR);
        flock(fd, LOCK_EX);
        pause();
        _exit(0);
    }
    usleep(100000);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    WriteAll(path("in.bin"), Str("after"));
    const double t0 = Seconds();
    EXPECT_EQ(Console({kStart, "[DEBUG] Property insert success : n"}),
              Tool(dir_.path(), {"propertyIns", "-p", "store.dat", "-r", "n", "-i", "in.bin"}).out);
    EXPECT_LT(Seconds() - t0, 5.0);
}

// A storage reached through a link: the insert lands in the linked file and
// the link stays a link.
TEST_F(SsCommands, AStorageReachedThroughALinkIsChangedWhereItLies)
{
    ASSERT_EQ(0, symlink("store.dat", path("link.dat").c_str()));
    WriteAll(path("in.bin"), Str("through the link"));
    EXPECT_EQ(Console({kStart, "[DEBUG] Property insert success : n"}),
              Tool(dir_.path(), {"propertyIns", "-p", "link.dat", "-r", "n", "-i", "in.bin"}).out);
    struct stat st;
    ASSERT_EQ(0, lstat(path("link.dat").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(Str("through the link"), valueOf("n"));
    EXPECT_EQ(key_, valueOf("QOR_Model_key"));
}

// A link planted under the lock's name (a shared folder) is not followed:
// the run fails and nothing is created where the link points.
TEST_F(SsCommands, ALinkInPlaceOfTheLockIsNotFollowed)
{
    ASSERT_EQ(0, unlink(path("store.dat.lock").c_str()));
    ASSERT_EQ(0, symlink(path("victim").c_str(), path("store.dat.lock").c_str()));
    const Bytes before = ReadAll(path("store.dat"));
    WriteAll(path("in.bin"), Str("x"));
    EXPECT_EQ(Console({kStart, "SSLockStorage(inputBuffers['p']) returned -1013", "QorTool error"}),
              Tool(dir_.path(), {"propertyIns", "-p", "store.dat", "-r", "n", "-i", "in.bin"}).out);
    EXPECT_FALSE(Exists(path("victim")));
    EXPECT_EQ(before, ReadAll(path("store.dat")));
}

// A full disk while the new file is written: the write failure, and the
// old file stays.
TEST(SsFullDisk, InsertFailsAndKeepsTheOldFile)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    TempDir dir;
    const std::string mnt = dir.file("mnt");
    ASSERT_EQ(0, mkdir(mnt.c_str(), 0700));
    if (mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=48k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    ProcessResult gen = Tool(mnt, {"ssGen", "-o", "store.dat"});
    EXPECT_EQ(Console({kStart, "[DEBUG] SecureStorage create success"}), gen.out);
    const Bytes before = ReadAll(mnt + "/store.dat");
    WriteAll(dir.file("in.bin"), Str("value"));
    ProcessResult ins =
        Tool(mnt, {"propertyIns", "-p", "store.dat", "-r", "n", "-i", dir.file("in.bin")});
    const Bytes after = ReadAll(mnt + "/store.dat");
    const std::vector<std::string> extra = Leftovers(mnt, {"store.dat", "store.dat.lock"});
    umount(mnt.c_str());
    EXPECT_EQ(
        Console({kStart, "PropertyInsert(inputBuffers, ssCryptoCtx) returned -1", "QorTool error"}),
        ins.out);
    EXPECT_EQ(34816u, before.size());
    EXPECT_EQ(before, after);
    EXPECT_EQ(std::vector<std::string>{}, extra);
}

}  // namespace
