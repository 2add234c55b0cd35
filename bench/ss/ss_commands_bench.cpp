// The four storage commands as whole QorTool processes on a 34816-byte
// storage, each beside the yardstick `openssl enc -aes-128-ctr` of the same
// 34816 bytes, with the ratios printed at the end of one run:
//
//   build/release/bench/ss/ss_commands_bench [--benchmark_min_time=2s]
//       [--ratio_rounds=N]
//
// Every figure is the wall time of one process from spawn to exit, so it
// includes loading, the key derivation, the fsyncs of the atomic replacement
// and the storage lock. The storage sits in a scratch folder under
// $TMPDIR (or /tmp); point TMPDIR at the disk you care about.
//
// The ratios come from a phase of their own: after one warm-up run of each
// process (page cache, lock file), N rounds run the yardstick and the four
// commands once each in a shuffled order, so a change of the machine's load
// hits all five alike. The table gives the best and the median of the N
// times; the goal is judged on the best, the figure least disturbed by other
// work on the machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string scratch;

std::string Path(const std::string& name) { return scratch + "/" + name; }

// Runs argv with its output sent to /dev/null; returns the exit status.
int Run(const std::vector<std::string>& args)
{
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, scratch.c_str());
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Copy(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

void SyncPath(const std::string& path, int flags)
{
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return;
    if (fsync(fd) != 0) perror(path.c_str());
    close(fd);
}

// Restores the storage and puts the copy on disk, so that the next measured
// run does not pay for the restore's writes in its own fsyncs.
void Restore(const char* from)
{
    Copy(Path(from), Path("store.dat"));
    SyncPath(Path("store.dat"), O_RDONLY);
    SyncPath(scratch, O_RDONLY | O_DIRECTORY);
}

// One measured process: its command line and, for a command that changes
// the storage, the file the storage is restored from before each run; for
// a command that creates a file (ssGen refuses to replace one), the file
// removed before each run.
struct Process {
    const char* name;
    std::vector<std::string> args;
    const char* restoreFrom;
    const char* removeFirst = nullptr;
};

void Prepare(const Process& p)
{
    if (p.restoreFrom != nullptr) Restore(p.restoreFrom);
    if (p.removeFirst != nullptr) unlink(Path(p.removeFirst).c_str());
}

const char kYardstick[] = "openssl_enc_aes128ctr_34816";

const std::vector<Process>& Processes()
{
    static const std::vector<Process> all = {
        {kYardstick,
         {"openssl", "enc", "-aes-128-ctr", "-K", "000102030405060708090a0b0c0d0e0f", "-iv",
          "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "-in", "store.dat", "-out", "enc.out"},
         nullptr},
        {"ssGen", {QORTOOL_PATH, "ssGen", "-o", "gen.dat"}, nullptr, "gen.dat"},
        {"propertyIns_512",
         {QORTOOL_PATH, "propertyIns", "-p", "store.dat", "-r", "QOR_Model_key", "-i", "value.bin"},
         nullptr},
        {"propertyRead",
         {QORTOOL_PATH, "propertyRead", "-p", "store.dat", "-r", "QOR_Model_key", "-o", "read.out"},
         nullptr},
        {"propertyDel",
         {QORTOOL_PATH, "propertyDel", "-p", "store.dat", "-r", "QOR_Model_key"},
         "with_key.dat"},
    };
    return all;
}

void Command(benchmark::State& state, const Process& p)
{
    for (auto _ : state) {
        if (p.restoreFrom != nullptr || p.removeFirst != nullptr) {
            state.PauseTiming();
            Prepare(p);
            state.ResumeTiming();
        }
        if (Run(p.args) != 0) state.SkipWithError("process failed");
    }
}

double NowMs()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Wall time of one run in ms, the restore outside it; negative on failure.
double TimeOnce(const Process& p)
{
    Prepare(p);
    const double start = NowMs();
    const int rc = Run(p.args);
    const double ms = NowMs() - start;
    return rc == 0 ? ms : -1;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void PrintLoad(const char* when)
{
    std::ifstream in("/proc/loadavg");
    std::string one, five;
    if (in >> one >> five)
        printf("load average %s: %s (1 min), %s (5 min)\n", when, one.c_str(), five.c_str());
}

// The interleaved rounds and the ratio table; false if a process failed.
bool PrintRatios(int rounds)
{
    const std::vector<Process>& all = Processes();
    std::vector<size_t> order(all.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::vector<std::vector<double>> times(all.size());
    std::mt19937 shuffle(20240901);
    for (const Process& p : all)
        if (TimeOnce(p) < 0) return false;  // warm-up
    PrintLoad("before the rounds");
    for (int r = 0; r < rounds; r++) {
        std::shuffle(order.begin(), order.end(), shuffle);
        for (size_t i : order) {
            const double ms = TimeOnce(all[i]);
            if (ms < 0) return false;
            times[i].push_back(ms);
        }
    }
    PrintLoad("after the rounds");
    const double yardBest = *std::min_element(times[0].begin(), times[0].end());
    const double yardMedian = Median(times[0]);
    printf(
        "\n%d interleaved rounds; ratio to openssl enc -aes-128-ctr of 34816 bytes "
        "(goal: best <= 1.0)\n",
        rounds);
    printf("  %-28s %9s %9s %7s %7s\n", "", "best ms", "median ms", "best", "median");
    for (size_t i = 0; i < all.size(); i++) {
        const double best = *std::min_element(times[i].begin(), times[i].end());
        const double median = Median(times[i]);
        printf("  %-28s %9.2f %9.2f %6.2fx %6.2fx\n", all[i].name, best, median, best / yardBest,
               median / yardMedian);
    }
    return true;
}

// --ratio_rounds=N from the arguments benchmark::Initialize left; 30 if absent.
int RatioRounds(int argc, char** argv)
{
    const std::string flag = "--ratio_rounds=";
    int rounds = 30;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        if (a.compare(0, flag.size(), flag) == 0) rounds = atoi(a.c_str() + flag.size());
    }
    return rounds > 0 ? rounds : 30;
}

bool Prepare()
{
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp != nullptr ? tmp : "/tmp") + "/ss-bench-XXXXXX";
    if (mkdtemp(&templ[0]) == nullptr) return false;
    scratch = templ;
    std::vector<unsigned char> value(512);
    for (size_t i = 0; i < value.size(); i++) value[i] = static_cast<unsigned char>(i * 13 + 1);
    std::ofstream(Path("value.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(value.data()), value.size());
    return Run({QORTOOL_PATH, "ssGen", "-o", "store.dat"}) == 0 &&
           Run({QORTOOL_PATH, "propertyIns", "-p", "store.dat", "-r", "QOR_Model_key", "-i",
                "value.bin"}) == 0 &&
           (Copy(Path("store.dat"), Path("with_key.dat")), true);
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    const int rounds = RatioRounds(argc, argv);
    if (!Prepare()) {
        fprintf(stderr, "cannot prepare the scratch storage\n");
        return 1;
    }
    for (const Process& p : Processes())
        benchmark::RegisterBenchmark(p.name, Command, p)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    const bool ok = PrintRatios(rounds);
    if (!ok) fprintf(stderr, "a measured process failed\n");
    if (system(("rm -rf '" + scratch + "'").c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", scratch.c_str());
    return ok ? 0 : 1;
}
