// The four storage commands as whole QorTool processes on a 34816-byte
// storage, each beside the yardstick `openssl enc -aes-128-ctr` of the same
// 34816 bytes, with the ratios printed at the end of one run:
//
//   build/release/bench/ss/ss_commands_bench [--benchmark_min_time=2s]
//
// Every figure is the wall time of one process from spawn to exit, so it
// includes loading, the key derivation, the fsyncs of the atomic replacement
// and the storage lock. The storage sits in a scratch folder under
// $TMPDIR (or /tmp); point TMPDIR at the disk you care about.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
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

void Command(benchmark::State& state, const std::vector<std::string>& args,
             const char* restoreFrom = nullptr)
{
    for (auto _ : state) {
        if (restoreFrom != nullptr) {
            state.PauseTiming();
            Copy(Path(restoreFrom), Path("store.dat"));
            state.ResumeTiming();
        }
        if (Run(args) != 0) state.SkipWithError("process failed");
    }
}

void Yardstick(benchmark::State& state)
{
    Command(state,
            {"openssl", "enc", "-aes-128-ctr", "-K", "000102030405060708090a0b0c0d0e0f", "-iv",
             "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "-in", "store.dat", "-out", "enc.out"});
}

void SsGen(benchmark::State& state) { Command(state, {QORTOOL_PATH, "ssGen", "-o", "gen.dat"}); }

void PropertyIns(benchmark::State& state)
{
    Command(state, {QORTOOL_PATH, "propertyIns", "-p", "store.dat", "-r", "QOR_Model_key", "-i",
                    "value.bin"});
}

void PropertyRead(benchmark::State& state)
{
    Command(state, {QORTOOL_PATH, "propertyRead", "-p", "store.dat", "-r", "QOR_Model_key", "-o",
                    "read.out"});
}

void PropertyDel(benchmark::State& state)
{
    Command(state, {QORTOOL_PATH, "propertyDel", "-p", "store.dat", "-r", "QOR_Model_key"},
            "with_key.dat");
}

// Collects each benchmark's mean wall time for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration)
                times[r.run_name.function_name] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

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

BENCHMARK(Yardstick)
    ->Name("openssl_enc_aes128ctr_34816")
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(SsGen)->Name("ssGen")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PropertyIns)->Name("propertyIns_512")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PropertyRead)->Name("propertyRead")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(PropertyDel)->Name("propertyDel")->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!Prepare()) {
        fprintf(stderr, "cannot prepare the scratch storage\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto yard = reporter.times.find("openssl_enc_aes128ctr_34816");
    if (yard != reporter.times.end() && yard->second > 0) {
        printf("\nratio to openssl enc -aes-128-ctr of 34816 bytes (goal: <= 1.0)\n");
        for (const auto& [name, t] : reporter.times)
            if (name != yard->first) printf("  %-18s %6.2fx\n", name.c_str(), t / yard->second);
    }
    if (system(("rm -rf '" + scratch + "'").c_str()) != 0)
        fprintf(stderr, "could not remove %s\n", scratch.c_str());
    return 0;
}
