// The four storage commands as real QorTool processes: exact console lines,
// capacities, a tamper table over every byte that matters, and the file's
// survival of failing writes, kill -9, a full disk and parallel runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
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

// A storage holds the model key: whatever mode the old file had, the
// replaced one is the writer's alone, and the umask changes nothing.
TEST_F(SsCommands, ReplacingAStorageMakesItOwnerOnly)
{
    WriteAll(path("v.bin"), Str("cert"));
    for (mode_t before : {0640, 0666, 0400}) {
        ASSERT_EQ(0, chmod(path("store.dat").c_str(), before));
        for (mode_t mask : {0022, 0077, 0277}) {
            const mode_t old = umask(mask);
            const std::string out = Tool(dir_.path(), {"propertyIns", "-p", "store.dat", "-r",
                                                       "QOR_Model_cert", "-i", "v.bin"})
                                        .out;
            umask(old);
            EXPECT_EQ(Console({kStart, "[DEBUG] Property insert success : QOR_Model_cert"}), out)
                << std::oct << before << " " << mask;
            EXPECT_EQ(0600u, ModeOf(path("store.dat"))) << std::oct << before << " " << mask;
            ASSERT_EQ(0, chmod(path("store.dat").c_str(), before));
        }
    }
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
    // The code each change must give, from the independent decoder: another
    // device hash is -1008 before any key is used; counters that decrypt to
    // an area larger than the capacity are -1002; everything else the MAC
    // covers (the MAC itself, the counters, every record byte) is -1006.
    auto expectedCode = [&](const Bytes& bad, size_t pos) {
        if (pos < 20) return -1008;
        const ssreader::Image d = ssreader::Decode(bad, K());
        if (d.error == "area too long") return -1002;
        EXPECT_EQ("mac", d.error) << "byte " << pos;
        return -1006;
    };
    std::map<int, size_t> seen;
    for (size_t pos = 0; pos < used; pos++) {
        Bytes bad = good;
        bad[pos] ^= static_cast<unsigned char>(1u << (pos % 8));
        WriteAll(path("bad.dat"), bad);
        ProcessResult r = Tool(dir_.path(), {"propertyRead", "-p", "bad.dat", "-r", "s"});
        const int code = expectedCode(bad, pos);
        EXPECT_EQ(Console({kStart, prefix.substr(11) + std::to_string(code), "QorTool error"}),
                  r.out)
            << "byte " << pos;
        seen[code]++;
    }
    // Each kind of refusal was met, and every record byte is a MAC mismatch.
    EXPECT_EQ(20u, seen[-1008]);
    EXPECT_GE(seen[-1006], used - 44);
    EXPECT_EQ(used, seen[-1008] + seen[-1006] + seen[-1002]);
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
    EXPECT_EQ(std::vector<std::string>{},
              Leftovers(dir_.path(), {"store.dat", "store.dat.lock", "new.dat.lock", "key.bin",
                                      "in.bin", "out.bin"}));
}

std::vector<FaultCase> FaultCases()
{
    const std::vector<std::string> ins = {"propertyIns", "-p", "store.dat", "-r",
                                          "n",           "-i", "in.bin"};
    const std::vector<std::string> del = {"propertyDel", "-p", "store.dat", "-r", "QOR_Model_key"};
    // ssGen makes a new file: it refuses to replace one.
    const std::vector<std::string> gen = {"ssGen", "-o", "new.dat"};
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
        {"ReadOutputFsync", read, "fsync", readFail},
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

// A failing fsync of the folder comes after the rename: the new file is in
// place but may not survive a power cut, so the command reports a failure
// (the change is not known to be durable) and leaves nothing else behind.
TEST_F(SsCommands, AFailingFolderSyncIsReportedWithTheNewFileInPlace)
{
    WriteAll(path("in.bin"), Str("new value"));
    ProcessResult ins =
        Tool(dir_.path(), {"propertyIns", "-p", "store.dat", "-r", "n", "-i", "in.bin"}, "dirsync");
    EXPECT_EQ(
        Console({kStart, "PropertyInsert(inputBuffers, ssCryptoCtx) returned -1", "QorTool error"}),
        ins.out);
    EXPECT_EQ(Str("new value"), valueOf("n"));
    ProcessResult del = Tool(dir_.path(), {"propertyDel", "-p", "store.dat", "-r", "n"}, "dirsync");
    EXPECT_EQ(
        Console({kStart, "PropertyDelete(inputBuffers, ssCryptoCtx) returned -1", "QorTool error"}),
        del.out);
    EXPECT_EQ(Bytes{}, valueOf("n"));
    EXPECT_EQ(key_, valueOf("QOR_Model_key"));
    ProcessResult read = Tool(
        dir_.path(), {"propertyRead", "-p", "store.dat", "-r", "QOR_Model_key", "-o", "out.bin"},
        "dirsync");
    EXPECT_EQ(
        Console({kStart, "PropertyRead(inputBuffers, ssCryptoCtx) returned -1", "QorTool error"}),
        read.out);
    EXPECT_EQ(key_, ReadAll(path("out.bin")));
    ProcessResult gen = Tool(dir_.path(), {"ssGen", "-o", "fresh.dat"}, "dirsync");
    EXPECT_EQ(Console({kStart, "CreateSS(inputBuffers) returned -1", "QorTool error"}), gen.out);
    EXPECT_EQ("", ssreader::Decode(ReadAll(path("fresh.dat")), K()).error);
    EXPECT_EQ(std::vector<std::string>{},
              Leftovers(dir_.path(), {"store.dat", "store.dat.lock", "key.bin", "in.bin", "out.bin",
                                      "fresh.dat", "fresh.dat.lock"}));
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
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        int fd = open(path("store.dat.lock").c_str(), O_RDWR);
        char locked = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 1 : 0;
        if (write(ready[1], &locked, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    // The child says when it holds the lock; only then is it killed.
    char locked = 0;
    ASSERT_EQ(1, read(ready[0], &locked, 1));
    close(ready[0]);
    ASSERT_EQ(1, locked);
    {
        int probe = open(path("store.dat.lock").c_str(), O_RDWR);
        EXPECT_NE(0, flock(probe, LOCK_EX | LOCK_NB)) << "the child does not hold the lock";
        close(probe);
    }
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

// ---- hostile neighbours: links, planted locks, signals, other users ----

std::string RealPath(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

// True once process pid has the file at path open: the handshake that says
// a run is waiting for a lock. With deleted, only a descriptor of the file
// that was removed counts; otherwise only one of the file the path names.
bool WaitUntilOpen(pid_t pid, const std::string& path, bool deleted = false)
{
    const std::string want = RealPath(path) + (deleted ? " (deleted)" : "");
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < 2000; i++) {
        ProcessResult ls = RunProcess("/bin/ls", {fds}, "/");
        size_t at = 0;
        while (at < ls.out.size()) {
            size_t nl = ls.out.find('\n', at);
            std::string fd = ls.out.substr(at, nl - at);
            at = nl == std::string::npos ? ls.out.size() : nl + 1;
            char target[PATH_MAX + 32];
            ssize_t n = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == want) return true;
        }
        usleep(5000);
    }
    return false;
}

int WaitExit(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A link and its file are one storage with one lock: inserts through both
// spellings at once all land.
TEST_F(SsCommands, ParallelInsertsThroughALinkAndItsFileAllLand)
{
    ASSERT_EQ(0, symlink("store.dat", path("link.dat").c_str()));
    const int runs = 24;
    std::vector<pid_t> pids;
    for (int i = 0; i < runs; i++) {
        const std::string in = "in" + std::to_string(i) + ".bin";
        WriteAll(path(in), Str("value of p" + std::to_string(i)));
        pids.push_back(Spawn(dir_.path(), {"propertyIns", "-p", i % 2 ? "link.dat" : "store.dat",
                                           "-r", "p" + std::to_string(i), "-i", in}));
    }
    for (pid_t pid : pids) EXPECT_EQ(0, WaitExit(pid));
    ASSERT_EQ("", decoded().error);
    for (int i = 0; i < runs; i++)
        EXPECT_EQ(Str("value of p" + std::to_string(i)), valueOf("p" + std::to_string(i))) << i;
    EXPECT_EQ(key_, valueOf("QOR_Model_key"));
    EXPECT_FALSE(Exists(path("link.dat.lock"))) << "the link got a lock of its own";
}

// Whatever is planted under the lock's name, every command that changes a
// storage fails at once with the lock's code and changes nothing: a FIFO
// (which a blocking open would wait on forever), a link to a file that does
// not exist and one to a file that does.
TEST_F(SsCommands, APlantedLockFileFailsAtOnce)
{
    WriteAll(path("in.bin"), Str("x"));
    WriteAll(path("victim"), Str("victim"));
    struct Kind {
        const char* what;
        int (*plant)(const std::string& lock, const std::string& dir);
    } kinds[] = {
        {"FIFO",
         [](const std::string& lock, const std::string&) { return mkfifo(lock.c_str(), 0666); }},
        {"dangling link",
         [](const std::string& lock, const std::string& dir) {
             return symlink((dir + "/created").c_str(), lock.c_str());
         }},
        {"link to a file",
         [](const std::string& lock, const std::string& dir) {
             return symlink((dir + "/victim").c_str(), lock.c_str());
         }},
    };
    struct Command {
        std::vector<std::string> args;
        std::string failLine;
    } commands[] = {
        {{"propertyIns", "-p", "store.dat", "-r", "n", "-i", "in.bin"},
         "SSLockStorage(inputBuffers['p']) returned -1013"},
        {{"propertyDel", "-p", "store.dat", "-r", "QOR_Model_key"},
         "SSLockStorage(inputBuffers['p']) returned -1013"},
        // ssGen makes a new storage: its lock is planted beside that one.
        {{"ssGen", "-o", "fresh.dat"}, "CreateSS(inputBuffers) returned -1"},
    };
    const Bytes before = ReadAll(path("store.dat"));
    for (const Kind& k : kinds) {
        for (const char* lock : {"store.dat.lock", "fresh.dat.lock"}) {
            unlink(path(lock).c_str());
            ASSERT_EQ(0, k.plant(path(lock), dir_.path())) << k.what;
        }
        for (const Command& c : commands) {
            std::vector<std::string> args = {"20", QORTOOL_PATH};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const double t0 = Seconds();
            ProcessResult r = RunProcess("/usr/bin/timeout", args, dir_.path());
            EXPECT_LT(Seconds() - t0, 5.0) << k.what << " " << c.args[0];
            EXPECT_EQ(Console({kStart, c.failLine, "QorTool error"}), r.out)
                << k.what << " " << c.args[0] << " (exit " << r.exitStatus << ", 124: it hung)";
            EXPECT_EQ(before, ReadAll(path("store.dat"))) << k.what << " " << c.args[0];
        }
        EXPECT_FALSE(Exists(path("created"))) << k.what;
        EXPECT_FALSE(Exists(path("fresh.dat"))) << k.what;
        EXPECT_EQ(Str("victim"), ReadAll(path("victim"))) << k.what;
    }
}

// A lock file removed while a run holds it (a cleaner of /tmp) and made
// again by the next run C: a run B that was waiting on the removed file must
// not take that stale lock beside C and read the storage while C changes it
// (B's write would then drop C's change), but wait for C's lock.
TEST_F(SsCommands, ALockFileRemovedWhileHeldIsTakenAgainByName)
{
    const std::string lock = path("store.dat.lock");
    // C's change, prepared on a copy: the storage with one more property.
    WriteAll(path("c.bin"), Str("from C"));
    WriteAll(path("copy.dat"), ReadAll(path("store.dat")));
    ASSERT_EQ(Console({kStart, "[DEBUG] Property insert success : c"}),
              Tool(dir_.path(), {"propertyIns", "-p", "copy.dat", "-r", "c", "-i", "c.bin"}).out);
    // O_CLOEXEC: a lock descriptor inherited by B would hold the lock for it.
    int first = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_EQ(0, flock(first, LOCK_EX));
    WriteAll(path("in.bin"), Str("from B"));
    pid_t b = Spawn(dir_.path(), {"propertyIns", "-p", "store.dat", "-r", "b", "-i", "in.bin"});
    ASSERT_TRUE(WaitUntilOpen(b, lock)) << "B never opened the lock";
    ASSERT_EQ(0, unlink(lock.c_str()));
    int second = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(second, 0);
    ASSERT_EQ(0, flock(second, LOCK_EX));  // C holds the new lock file
    close(first);                          // B may now lock the removed file
    ASSERT_TRUE(WaitUntilOpen(b, lock)) << "B never turned to the new lock file";
    // C writes its change and lets go.
    ASSERT_EQ(0, rename(path("copy.dat").c_str(), path("store.dat").c_str()));
    close(second);
    WaitExit(b);
    EXPECT_EQ(Str("from B"), valueOf("b"));
    EXPECT_EQ(Str("from C"), valueOf("c")) << "B read the storage beside C and dropped C's change";
}

// The other side of a removed lock file: a run A that holds the lock while
// its file is removed, and a run C that then creates a new one and changes
// the storage. A finds out before its new file takes the old one's place
// and fails (-1013) instead of dropping C's change.
TEST_F(SsCommands, AHolderWhoseLockFileWasRemovedDoesNotWrite)
{
    const std::string lock = path("store.dat.lock");
    WriteAll(path("c.bin"), Str("from C"));
    WriteAll(path("copy.dat"), ReadAll(path("store.dat")));
    ASSERT_EQ(Console({kStart, "[DEBUG] Property insert success : c"}),
              Tool(dir_.path(), {"propertyIns", "-p", "copy.dat", "-r", "c", "-i", "c.bin"}).out);
    // A stops itself as its replacement of the storage begins: it holds the
    // lock and has read the storage.
    WriteAll(path("in.bin"), Str("from A"));
    setenv("LD_PRELOAD", QOR_FAULT_SHIM_PATH, 1);
    setenv("QOR_SIGNAL", "STOP", 1);
    setenv("QOR_SIGNAL_AT", "tmpfile", 1);
    pid_t a = Spawn(dir_.path(), {"propertyIns", "-p", "store.dat", "-r", "a", "-i", "in.bin"});
    unsetenv("LD_PRELOAD");
    unsetenv("QOR_SIGNAL");
    unsetenv("QOR_SIGNAL_AT");
    int status = 0;
    ASSERT_EQ(a, waitpid(a, &status, WUNTRACED));
    ASSERT_TRUE(WIFSTOPPED(status));
    // A cleaner removes the lock file; C makes a new one, takes it and
    // writes its change.
    ASSERT_EQ(0, unlink(lock.c_str()));
    int c = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(c, 0);
    ASSERT_EQ(0, flock(c, LOCK_EX));
    ASSERT_EQ(0, rename(path("copy.dat").c_str(), path("store.dat").c_str()));
    const Bytes afterC = ReadAll(path("store.dat"));
    kill(a, SIGCONT);
    WaitExit(a);
    close(c);
    EXPECT_EQ(afterC, ReadAll(path("store.dat"))) << "A wrote over C's change";
    EXPECT_EQ(Str("from C"), valueOf("c"));
    EXPECT_EQ(Bytes{}, valueOf("a"));
    EXPECT_EQ(std::vector<std::string>{},
              Leftovers(dir_.path(), {"store.dat", "store.dat.lock", "key.bin", "in.bin", "c.bin",
                                      "copy.dat.lock"}));
}

// The lock is taken even when the storage does not exist yet, so a storage
// that another run is creating is not read without it.
TEST_F(SsCommands, TheLockIsTakenForAStorageThatDoesNotExistYet)
{
    const std::string lock = path("new.dat.lock");
    int held = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    WriteAll(path("in.bin"), Str("after creation"));
    pid_t run = Spawn(dir_.path(), {"propertyIns", "-p", "new.dat", "-r", "n", "-i", "in.bin"});
    ASSERT_TRUE(WaitUntilOpen(run, lock)) << "the run did not wait for the lock";
    // The creator, holding the lock, puts the storage in place.
    WriteAll(path("new.tmp"), ReadAll(path("store.dat")));
    ASSERT_EQ(0, rename(path("new.tmp").c_str(), path("new.dat").c_str()));
    close(held);
    EXPECT_EQ(0, WaitExit(run));
    ssreader::Image img = ssreader::Decode(ReadAll(path("new.dat")), K());
    ASSERT_EQ("", img.error);
    bool found = false;
    for (const auto& r : img.records)
        found |= r.name == Str("n") && r.value == Str("after creation");
    EXPECT_TRUE(found);
    // A storage in a folder that does not exist is reported by the read.
    EXPECT_EQ(
        Console({kStart, " Open error : no/such/folder/x.dat",
                 "ReadFileToBuff(inputBuffers['p'], &policyFileBuf) returned -1", "QorTool error"}),
        Tool(dir_.path(), {"propertyIns", "-p", "no/such/folder/x.dat", "-r", "n", "-i", "in.bin"})
            .out);
}

// The capacity follows the file a storage is written to, not the name it
// was reached by.
TEST_F(SsCommands, TheCapacityFollowsTheResolvedFileName)
{
    EXPECT_EQ(Console({kStart, "[DEBUG] SecureStorage create success"}),
              Tool(dir_.path(), {"ssGen", "-o", "ss_policy.dat"}).out);
    EXPECT_EQ(16384u, ReadAll(path("ss_policy.dat")).size());
    ASSERT_EQ(0, symlink("ss_policy.dat", path("model.dat").c_str()));
    WriteAll(path("in.bin"), Str("through model.dat"));
    EXPECT_EQ(Console({kStart, "[DEBUG] Property insert success : n"}),
              Tool(dir_.path(), {"propertyIns", "-p", "model.dat", "-r", "n", "-i", "in.bin"}).out);
    EXPECT_EQ(16384u, ReadAll(path("ss_policy.dat")).size());
    EXPECT_EQ(Console({kStart, "[DEBUG] Property read success"}),
              Tool(dir_.path(), {"propertyRead", "-p", "ss_policy.dat", "-r", "n"}).out);
    // And the other way round: a link named like a policy storage to a
    // 34816-byte one.
    ASSERT_EQ(0, symlink("store.dat", path("my_ss_policy.dat").c_str()));
    EXPECT_EQ(
        Console({kStart, "[DEBUG] Property insert success : n"}),
        Tool(dir_.path(), {"propertyIns", "-p", "my_ss_policy.dat", "-r", "n", "-i", "in.bin"})
            .out);
    EXPECT_EQ(34816u, ReadAll(path("store.dat")).size());
    EXPECT_EQ(Str("through model.dat"), valueOf("n"));
}

// Only the file's own name counts, not its folders: every spelling of one
// storage gives one capacity, so it can be changed and read through each.
TEST_F(SsCommands, TheCapacityFollowsTheBaseNameOnly)
{
    const std::string folder = path("ss_policy_dir");
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string absolute = folder + "/keys.dat";
    EXPECT_EQ(Console({kStart, "[DEBUG] SecureStorage create success"}),
              Tool(dir_.path(), {"ssGen", "-o", absolute}).out);
    EXPECT_EQ(34816u, ReadAll(absolute).size());
    WriteAll(path("in.bin"), Str("one file, one capacity"));
    EXPECT_EQ(Console({kStart, "[DEBUG] Property insert success : n"}),
              Tool(folder, {"propertyIns", "-p", "keys.dat", "-r", "n", "-i", path("in.bin")}).out);
    EXPECT_EQ(34816u, ReadAll(absolute).size());
    for (const std::string& spelling : {absolute, std::string("ss_policy_dir/keys.dat")}) {
        EXPECT_EQ(Console({kStart, "[DEBUG] Property insert success : m"}),
                  Tool(dir_.path(), {"propertyIns", "-p", spelling, "-r", "m", "-i", "in.bin"}).out)
            << spelling;
        EXPECT_EQ(Console({kStart, "[DEBUG] Property read success"}),
                  Tool(dir_.path(), {"propertyRead", "-p", spelling, "-r", "n"}).out)
            << spelling;
    }
    EXPECT_EQ(34816u, ReadAll(absolute).size());
}

// A -p file larger than any storage is refused from its size; it is never
// read into memory.
TEST_F(SsCommands, AFileLargerThanAnyStorageIsRefusedFromItsSize)
{
    struct {
        const char* name;
        off_t size;
    } cases[] = {{"huge_ss_policy.dat", off_t(4000) << 20}, {"big.dat", 34817}};
    for (const auto& c : cases) {
        WriteAll(path(c.name), Bytes());
        ASSERT_EQ(0, truncate(path(c.name).c_str(), c.size));
        const double t0 = Seconds();
        ProcessResult r = Tool(dir_.path(), {"propertyRead", "-p", c.name, "-r", "QOR_Model_key"});
        EXPECT_LT(Seconds() - t0, 2.0) << c.name;
        EXPECT_EQ(Console({kStart, " fileSize : " + std::to_string(c.size) + " is too large",
                           "ReadFileToBuff(inputBuffers['p'], &policyFileBuf) returned -1",
                           "QorTool error"}),
                  r.out);
        unlink(path(c.name).c_str());
    }
}

// The bytes after the used area carry no MAC: readers ignore them and every
// write stores zeros there, so nothing planted there survives.
TEST_F(SsCommands, UnusedSpaceIsIgnoredAndWrittenAsZeros)
{
    Bytes planted = ReadAll(path("store.dat"));
    const Bytes marker = Str("PLANTED MARKER");
    std::copy(marker.begin(), marker.end(), planted.end() - 100);
    WriteAll(path("store.dat"), planted);
    ASSERT_FALSE(decoded().tailZero);
    EXPECT_EQ(Console({kStart, "[DEBUG] Property read success"}),
              Tool(dir_.path(),
                   {"propertyRead", "-p", "store.dat", "-r", "QOR_Model_key", "-o", "out.bin"})
                  .out);
    EXPECT_EQ(key_, ReadAll(path("out.bin")));
    WriteAll(path("in.bin"), Str("v"));
    EXPECT_EQ(Console({kStart, "[DEBUG] Property insert success : n"}),
              Tool(dir_.path(), {"propertyIns", "-p", "store.dat", "-r", "n", "-i", "in.bin"}).out);
    const ssreader::Image img = decoded();
    EXPECT_EQ("", img.error);
    EXPECT_TRUE(img.tailZero) << "the planted bytes survived the write";
    EXPECT_EQ(key_, valueOf("QOR_Model_key"));
}

// SIGTERM or SIGINT landing at each step of a replacement, on a file system
// with unnamed temporary files and on one without: the process ends by that
// signal, the target is exactly the old or the new file (the steps around
// the rename wait for the signal, a named temporary file waits for all of
// it), and no temporary file is left beside it.
TEST_F(SsCommands, ASignalAtEachStepLeavesTheOldOrTheNewFileAndNoTemporaryFile)
{
    struct Step {
        const char* name;
        bool newWithUnnamed;   // the outcome with O_TMPFILE
        bool calledWhenNamed;  // the step happens in the named fallback
    } steps[] = {
        {"tmpfile", false, true}, {"write", false, true},  {"fchmod", false, true},
        {"fsync", false, true},   {"linkat", true, false}, {"rename", true, true},
        {"dirsync", true, true},
    };
    WriteAll(path("in.bin"), Str("new value"));
    const Bytes secret = key_;
    int runs = 0;
    for (const char* sig : {"TERM", "INT"}) {
        for (bool named : {false, true}) {
            for (const Step& st : steps) {
                for (bool readOut : {false, true}) {
                    const std::string what = std::string(sig) + " at " + st.name +
                                             (named ? " (named)" : "") +
                                             (readOut ? " propertyRead -o" : " propertyIns");
                    WriteAll(path("out.bin"), Str("previous output"));
                    chmod(path("out.bin").c_str(), 0600);
                    const Bytes store = ReadAll(path("store.dat"));
                    setenv("LD_PRELOAD", QOR_FAULT_SHIM_PATH, 1);
                    if (named) setenv("QOR_FAULT", "notmpfile", 1);
                    setenv("QOR_SIGNAL", sig, 1);
                    setenv("QOR_SIGNAL_AT", st.name, 1);
                    pid_t pid =
                        readOut ? Spawn(dir_.path(), {"propertyRead", "-p", "store.dat", "-r",
                                                      "QOR_Model_key", "-o", "out.bin"})
                                : Spawn(dir_.path(), {"propertyIns", "-p", "store.dat", "-r",
                                                      "k" + std::to_string(runs), "-i", "in.bin"});
                    unsetenv("LD_PRELOAD");
                    unsetenv("QOR_FAULT");
                    unsetenv("QOR_SIGNAL");
                    unsetenv("QOR_SIGNAL_AT");
                    const int status = WaitExit(pid);
                    const bool called = !named || st.calledWhenNamed;
                    const int signo = strcmp(sig, "TERM") == 0 ? SIGTERM : SIGINT;
                    EXPECT_EQ(called ? 128 + signo : 0, status) << what;
                    const bool expectNew = named || st.newWithUnnamed;
                    if (readOut) {
                        EXPECT_EQ(expectNew ? secret : Str("previous output"),
                                  ReadAll(path("out.bin")))
                            << what;
                    } else {
                        const Bytes now = ReadAll(path("store.dat"));
                        EXPECT_EQ(expectNew, now != store) << what;
                        EXPECT_EQ(expectNew ? Str("new value") : Bytes{},
                                  valueOf("k" + std::to_string(runs)))
                            << what;
                    }
                    EXPECT_EQ(std::vector<std::string>{},
                              Leftovers(dir_.path(), {"store.dat", "store.dat.lock", "key.bin",
                                                      "in.bin", "out.bin"}))
                        << what;
                    runs++;
                }
            }
        }
    }
}

// Root writing a property value over a file that another user owns (in that
// user's folder, or a group-writable one) must not give the new file, which
// holds the value in the clear, to that user.
TEST(SsOtherUser, AValueWrittenOverAnotherUsersFileStaysTheWritersOwn)
{
    if (geteuid() != 0) GTEST_SKIP() << "making a second user needs root";
    const char* user = "qortest";
    if (getpwnam(user) == nullptr &&
        RunProcess("/usr/sbin/useradd",
                   {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user}, "/")
                .exitStatus != 0 &&
        getpwnam(user) == nullptr)
        GTEST_SKIP() << "cannot make the user " << user;
    const struct passwd* pw = getpwnam(user);
    ASSERT_NE(nullptr, pw);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    // Under /tmp so that the other user can reach the folders at all.
    char base[] = "/tmp/qor-owner-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(base));
    ASSERT_EQ(0, chmod(base, 0755));
    const std::string dir = base;
    ASSERT_EQ(Console({kStart, "[DEBUG] SecureStorage create success"}),
              Tool(dir, {"ssGen", "-o", "store.dat"}).out);
    const Bytes secret = Str("model key bytes nobody else may read");
    WriteAll(dir + "/key.bin", secret);
    ASSERT_EQ(
        Console({kStart, "[DEBUG] Property insert success : QOR_Model_key"}),
        Tool(dir, {"propertyIns", "-p", "store.dat", "-r", "QOR_Model_key", "-i", "key.bin"}).out);
    struct Folder {
        const char* what;
        uid_t owner;
        gid_t group;
        mode_t mode;
    } folders[] = {
        {"the other user's folder", uid, gid, 0755},
        {"a group-writable folder", 0, gid, 02775},
    };
    for (const Folder& f : folders) {
        const std::string sub = dir + "/" + (f.owner == 0 ? "shared" : "theirs");
        ASSERT_EQ(0, mkdir(sub.c_str(), 0700));
        ASSERT_EQ(0, chown(sub.c_str(), f.owner, f.group));
        ASSERT_EQ(0, chmod(sub.c_str(), f.mode));
        const std::string out = sub + "/out.bin";
        WriteAll(out, Str("theirs"));
        ASSERT_EQ(0, chown(out.c_str(), uid, gid));
        ASSERT_EQ(0, chmod(out.c_str(), 0644));
        EXPECT_EQ(
            Console({kStart, "[DEBUG] Property read success"}),
            Tool(dir, {"propertyRead", "-p", "store.dat", "-r", "QOR_Model_key", "-o", out}).out)
            << f.what;
        EXPECT_EQ(secret, ReadAll(out)) << f.what;
        struct stat st;
        ASSERT_EQ(0, stat(out.c_str(), &st));
        EXPECT_EQ(0u, st.st_uid) << f.what << ": the value was given to " << user;
        EXPECT_EQ(0600u, st.st_mode & 07777) << f.what;
        // The real test: the other user cannot read it.
        pid_t child = fork();
        if (child == 0) {
            if (setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
            int fd = open(out.c_str(), O_RDONLY);
            _exit(fd >= 0 ? 1 : 0);
        }
        EXPECT_EQ(0, WaitExit(child)) << f.what << ": " << user << " can read the value";
    }
    RunProcess("/bin/rm", {"-rf", dir}, "/");
}

// A shared build machine: a second user who shares a group-writable setgid
// folder with the storage's owner, and runs as that user through setpriv.
class SharedMachine : public ::testing::Test {
protected:
    static constexpr gid_t kGroup = 100;  // the build group both users are in

    void SetUp() override
    {
        ASSERT_EQ(0u, geteuid()) << "these tests make a second user and need root";
        ASSERT_EQ(0, access(kSetpriv, X_OK)) << kSetpriv << " is missing (util-linux)";
        other_ = UserId("qortest");
        owner_ = UserId("nobody");
        // Under /tmp so that both users can reach the folders.
        char base[] = "/tmp/qor-shared-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(base));
        base_ = base;
        ASSERT_EQ(0, chmod(base, 0755));
        build_ = base_ + "/build";
        ASSERT_EQ(0, mkdir(build_.c_str(), 0700));
        ASSERT_EQ(0, chown(build_.c_str(), 0, kGroup));
        ASSERT_EQ(0, chmod(build_.c_str(), 02775));
        key_ = Str("model key bytes nobody else may read");
        WriteAll(base_ + "/key.bin", key_);
        ASSERT_EQ(0, chmod((base_ + "/key.bin").c_str(), 0644));
    }
    void TearDown() override
    {
        if (!base_.empty()) RunProcess("/bin/rm", {"-rf", base_}, "/");
    }

    // The user's id, making the user when it does not exist yet.
    static uid_t UserId(const char* user)
    {
        if (getpwnam(user) == nullptr)
            RunProcess("/usr/sbin/useradd",
                       {"--system", "--no-create-home", "--shell", "/usr/sbin/nologin", user}, "/");
        const struct passwd* pw = getpwnam(user);
        EXPECT_NE(nullptr, pw) << "cannot make the user " << user;
        return pw != nullptr ? pw->pw_uid : 0;
    }

    // program run in dir as uid (0: as root), in the build group, under umask 077.
    static ProcessResult As(uid_t uid, const std::string& program,
                            const std::vector<std::string>& args, const std::string& dir)
    {
        const mode_t old = umask(077);
        ProcessResult r;
        if (uid == 0) {
            r = RunProcess(program, args, dir);
        } else {
            std::vector<std::string> words = {"--reuid=" + std::to_string(uid),
                                              "--regid=" + std::to_string(kGroup),
                                              "--groups=" + std::to_string(kGroup), "--", program};
            words.insert(words.end(), args.begin(), args.end());
            r = RunProcess(kSetpriv, words, dir);
        }
        umask(old);
        return r;
    }
    static ProcessResult ToolAs(uid_t uid, const std::vector<std::string>& args,
                                const std::string& dir)
    {
        return As(uid, QORTOOL_PATH, args, dir);
    }

    static constexpr const char* kSetpriv = "/usr/bin/setpriv";
    uid_t other_ = 0;
    uid_t owner_ = 0;
    std::string base_, build_;
    Bytes key_;
};

// The take-over: the other member of the group renames the victim's
// storage away, makes a storage of their own under its name and opens it to
// everyone. The victim's next change (root's too) must not write the key
// into that file: it is refused, naming its owner, before anything is read,
// and the other user finds no key in it. The victim's own storage, even
// when left mode 0666, is written back the victim's alone.
TEST_F(SharedMachine, APlantedStorageIsRefusedAndTheOwnersOwnIsWrittenOwnerOnly)
{
    const std::string insert[] = {"propertyIns",   "-p", "ss_policy.dat",   "-r",
                                  "QOR_Model_key", "-i", base_ + "/key.bin"};
    const std::vector<std::string> insertArgs(std::begin(insert), std::end(insert));
    const std::string refused = Console(
        {kStart, "[ERROR] ss_policy.dat is owned by user qortest; only its owner may change it",
         "SSCheckStorageOwner(inputBuffers['p']) returned -1014", "QorTool error"});
    for (uid_t victim : {owner_, static_cast<uid_t>(0)}) {
        SCOPED_TRACE(victim == 0 ? "root" : "nobody");
        unlink((build_ + "/ss_policy.dat").c_str());
        ASSERT_EQ(Console({kStart, "[DEBUG] SecureStorage create success"}),
                  ToolAs(victim, {"ssGen", "-o", "ss_policy.dat"}, build_).out);
        ASSERT_EQ(0, As(other_, "/bin/mv", {"ss_policy.dat", "moved.dat"}, build_).exitStatus);
        ASSERT_EQ(Console({kStart, "[DEBUG] SecureStorage create success"}),
                  ToolAs(other_, {"ssGen", "-o", "ss_policy.dat"}, build_).out);
        ASSERT_EQ(0, As(other_, "/bin/chmod", {"666", "ss_policy.dat"}, build_).exitStatus);
        const Bytes planted = ReadAll(build_ + "/ss_policy.dat");

        EXPECT_EQ(refused, ToolAs(victim, insertArgs, build_).out);
        EXPECT_EQ(
            Console({kStart,
                     "[ERROR] ss_policy.dat is owned by user qortest; only its owner may "
                     "change it",
                     "SSCheckStorageOwner(inputBuffers['p']) returned -1014", "QorTool error"}),
            ToolAs(victim, {"propertyDel", "-p", "ss_policy.dat", "-r", "uniqueSeed.dat"}, build_)
                .out);
        EXPECT_EQ(planted, ReadAll(build_ + "/ss_policy.dat"));
        // The real test: the other user reads no key out of their file.
        EXPECT_EQ(
            Console({kStart, "PropertyRead(inputBuffers, ssCryptoCtx) returned -1000",
                     "QorTool error"}),
            ToolAs(other_, {"propertyRead", "-p", "ss_policy.dat", "-r", "QOR_Model_key"}, build_)
                .out);

        // The victim's own storage, left open to everyone, is written back
        // the victim's, mode 0600, and the other user cannot read it.
        ASSERT_EQ(0, unlink((build_ + "/ss_policy.dat").c_str()));
        ASSERT_EQ(0, rename((build_ + "/moved.dat").c_str(), (build_ + "/ss_policy.dat").c_str()));
        ASSERT_EQ(0, chmod((build_ + "/ss_policy.dat").c_str(), 0666));
        EXPECT_EQ(Console({kStart, "[DEBUG] Property insert success : QOR_Model_key"}),
                  ToolAs(victim, insertArgs, build_).out);
        struct stat st;
        ASSERT_EQ(0, stat((build_ + "/ss_policy.dat").c_str(), &st));
        EXPECT_EQ(victim, st.st_uid);
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_NE(0, As(other_, "/bin/cat", {"ss_policy.dat"}, build_).exitStatus)
            << "the other user can read the storage";
    }
}

// A root run leaves a lock file that the storage's owner can still take,
// whatever root's umask; root's change of the owner's storage itself is
// refused, so the storage stays the owner's.
TEST_F(SharedMachine, ARootRunLeavesALockTheOwnerCanTake)
{
    const std::string home = base_ + "/home";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    ASSERT_EQ(0, chown(home.c_str(), owner_, owner_));
    const std::vector<std::string> insert = {"propertyIns",   "-p", "ss_policy.dat",   "-r",
                                             "QOR_Model_key", "-i", base_ + "/key.bin"};
    // Root runs first, before the storage exists: the lock is taken before
    // the read, so the lock file is root's.
    EXPECT_EQ(
        Console({kStart, " Open error : ss_policy.dat",
                 "ReadFileToBuff(inputBuffers['p'], &policyFileBuf) returned -1", "QorTool error"}),
        ToolAs(0, insert, home).out);
    struct stat lock;
    ASSERT_EQ(0, stat((home + "/ss_policy.dat.lock").c_str(), &lock));
    EXPECT_EQ(0u, lock.st_uid);
    EXPECT_EQ(0644u, lock.st_mode & 07777);

    EXPECT_EQ(Console({kStart, "[DEBUG] SecureStorage create success"}),
              ToolAs(owner_, {"ssGen", "-o", "ss_policy.dat"}, home).out);
    EXPECT_EQ(Console({kStart, "[DEBUG] Property insert success : QOR_Model_key"}),
              ToolAs(owner_, insert, home).out);
    EXPECT_EQ(Console({kStart,
                       "[ERROR] ss_policy.dat is owned by user nobody; only its owner may change "
                       "it",
                       "SSCheckStorageOwner(inputBuffers['p']) returned -1014", "QorTool error"}),
              ToolAs(0, {"propertyDel", "-p", "ss_policy.dat", "-r", "QOR_Model_key"}, home).out);
    EXPECT_EQ(
        Console({kStart, "[DEBUG] Property delete success"}),
        ToolAs(owner_, {"propertyDel", "-p", "ss_policy.dat", "-r", "QOR_Model_key"}, home).out);
    struct stat st;
    ASSERT_EQ(0, stat((home + "/ss_policy.dat").c_str(), &st));
    EXPECT_EQ(owner_, st.st_uid);
}

}  // namespace
