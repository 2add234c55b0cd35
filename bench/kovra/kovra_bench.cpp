// Benchmark of libkovra-client against a raw Unix-socket exchange of the
// same bytes and against peer-to-peer sd-bus, in one run:
//   round trip  one request, one single-chunk reply of 16 bytes (sd-bus:
//               Execute(ssst) -> ay of 16 bytes)
//   1 MiB       one request, a 1 MiB result in 293 chunks (library and raw)
// The library side is a real application process (kovra_bench_app) serving
// a real service port; the raw side is a child process that answers on a
// socket pair with the very frame sizes the library sent; the sd-bus side
// is an sd-event server child on a socket pair. Each of the three server
// processes lives for the whole run. Each round times one side's mean over
// a batch of exchanges; rounds interleave the sides, in an order that
// turns every round, so all see the same machine load. Prints, per side,
// the median and the best round's wall time and the median round's CPU
// time (both processes of the side), with the library's ratio to each
// other side; the ratio of the medians is the figure to quote.
// Usage: kovra_bench [APP]. The library's debug lines stay below the
// logger's default threshold (DLOG_LEVEL).
#include <Ecore.h>

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bundle.h"
#include "message_port.h"
#include "msgport_frame.h"
#include "peers.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
const char* const kPort = "KOVRA_APP_SDK_PORT_516";
const char* const kApp = "org.example.bench";
const size_t kChunk = 3584;

// One round of one side: wall time and the CPU time both of its processes
// used, each per exchange. CPU time moves far less with machine load than
// wall time, which is mostly waiting for the peer to be scheduled.
struct Sample {
    double wall = 0;
    double cpu = 0;
};

double cpuSeconds(clockid_t clock)
{
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// CPU time of this process and of the peer process so far.
double bothCpu(pid_t peer)
{
    clockid_t peerClock;
    double own = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    return clock_getcpuclockid(peer, &peerClock) == 0 ? own + cpuSeconds(peerClock) : own;
}

struct Service {
    pid_t app = -1;
    size_t replies = 0;
    size_t target = 0;
};

void onReply(int, const char*, const char*, bool, bundle*, void* data)
{
    auto* s = static_cast<Service*>(data);
    ++s->replies;
}

bundle* request(size_t resultSize, uint64_t id)
{
    bundle* b = bundle_create();
    bundle_add_str(b, "actionId", "echo");
    bundle_add_str(b, "actionType", "bench");
    bundle_add_str(b, "actionParams", std::to_string(resultSize).c_str());
    bundle_add_byte(b, "requestId", &id, sizeof id);
    return b;
}

// Frame sizes the library produces for one request and its reply chunks.
size_t frameSize(bundle* b, const char* sender)
{
    std::string f;
    msgport::buildFrame(sender, nullptr, b, &f);
    return f.size();
}

std::vector<size_t> replyFrames(size_t resultSize)
{
    std::vector<size_t> out;
    std::string chunk(kChunk, 'x');
    uint64_t id = 1;
    for (size_t p = 0; p < resultSize; p += kChunk) {
        size_t len = std::min(kChunk, resultSize - p);
        bundle* b = bundle_create();
        bundle_add_str(b, "status_code", "ACTION_EXECUTION_SUCCESS");
        bundle_add_byte(b, "requestId", &id, sizeof id);
        bundle_add_str(b, "last_chunk", p + len == resultSize ? "true" : "false");
        bundle_add_byte(b, "chunk_result", chunk.data(), len);
        out.push_back(frameSize(b, kApp));
        bundle_free(b);
    }
    return out;
}

// Times `iterations` exchanges run by `run`, with the CPU time of this
// process and of `peer`.
template <class Run>
Sample timed(pid_t peer, int iterations, Run run)
{
    double cpu = bothCpu(peer);
    auto start = Clock::now();
    if (!run()) {
        fprintf(stderr, "kovra_bench: an exchange failed\n");
        exit(1);
    }
    Sample out;
    out.wall = std::chrono::duration<double>(Clock::now() - start).count() / iterations;
    out.cpu = (bothCpu(peer) - cpu) / iterations;
    return out;
}

bool libraryExchanges(Service* s, size_t resultSize, int iterations)
{
    size_t chunks = (resultSize + kChunk - 1) / kChunk;
    for (int i = 0; i < iterations; i++) {
        bundle* b = request(resultSize, uint64_t(i));
        s->replies = 0;
        s->target = chunks;
        int rc = message_port_send_message(kApp, kPort, b);
        bundle_free(b);
        if (rc != 0) return false;
        // Turns of the loop until the reply is in: what a service waiting
        // for one answer does, without starting and quitting a loop for
        // each (the sd-bus client, likewise, blocks in one call).
        while (s->replies < s->target) ecore_main_loop_iterate_may_block(1);
    }
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::vector<double> pick(const std::vector<Sample>& v, double Sample::*field)
{
    std::vector<double> out;
    for (const Sample& x : v) out.push_back(x.*field);
    return out;
}

// sdbus < 0: not measured for this exchange.
void printRow(const char* name, const char* figure, double lib, double raw, double sdbus)
{
    printf("%-28s %-11s %8.1f us %8.1f us", name, figure, lib * 1e6, raw * 1e6);
    if (sdbus >= 0)
        printf(" %8.1f us %6.2fx %6.2fx\n", sdbus * 1e6, lib / raw, lib / sdbus);
    else
        printf(" %11s %6.2fx %7s\n", "-", lib / raw, "-");
}

// The median wall time is the figure to quote; the best of each side is
// one lucky scheduling and may pair a lucky library round with an unlucky
// one of another side; the CPU time shows the work done without the
// waiting.
void printFigures(const char* name, const std::vector<Sample>& lib, const std::vector<Sample>& raw,
                  const std::vector<Sample>& sdbus)
{
    auto wall = [](const std::vector<Sample>& v) { return pick(v, &Sample::wall); };
    auto cpu = [](const std::vector<Sample>& v) { return pick(v, &Sample::cpu); };
    bool withSdBus = !sdbus.empty();
    printRow(name, "median", median(wall(lib)), median(wall(raw)),
             withSdBus ? median(wall(sdbus)) : -1);
    printRow("", "best", best(wall(lib)), best(wall(raw)), withSdBus ? best(wall(sdbus)) : -1);
    printRow("", "median CPU", median(cpu(lib)), median(cpu(raw)),
             withSdBus ? median(cpu(sdbus)) : -1);
}

int removeTree(const std::string& path)
{
    return nftw(
        path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
        16, FTW_DEPTH | FTW_PHYS);
}

pid_t startApp(const char* path)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
        if (strncmp(*e, "MSGPORT_APP_ID=", 15) != 0) env.emplace_back(*e);
    env.push_back(std::string("MSGPORT_APP_ID=") + kApp);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The library logs every chunk at debug priority; keep that off the terminal.
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>(path), nullptr};
    if (posix_spawn(&pid, path, &fa, nullptr, argv, envp.data()) != 0) exit(1);
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* app = argc > 1 ? argv[1] : KOVRA_BENCH_APP;
    char tmpl[] = "/tmp/kovra-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    setenv("MSGPORT_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    setenv("MSGPORT_APP_ID", KOVRA_SERVICE_APP_ID, 1);
    setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
    ecore_init();
    Service s;
    int port = message_port_register_local_port(kPort, onReply, &s);
    pid_t pid = startApp(app);
    s.app = pid;
    // Wait for the application's port.
    const std::string appSocket = dir + "/run/" + kApp + ":" + kPort;
    for (int i = 0; i < 500 && access(appSocket.c_str(), F_OK) != 0; i++) usleep(10000);
    struct Case {
        const char* name;
        size_t result;
        int iterations;  // per round
        bool sdbus;      // measured against sd-bus too
    } cases[] = {{"round trip (16-byte result)", 16, 1500, true},
                 {"1 MiB result in chunks", 1 << 20, 20, false}};
    std::vector<RawExchange> exchanges;
    for (const Case& c : cases) {
        bundle* b = request(c.result, 0);
        exchanges.push_back({frameSize(b, KOVRA_SERVICE_APP_ID), replyFrames(c.result)});
        bundle_free(b);
    }
    RawPeer raw = startRawPeer(exchanges);
    SdBusPeer sdbus = startSdBusPeer();

    const int kRounds = 21;
    printf("%-28s %-11s %11s %11s %11s %7s %7s\n", "exchange", "per round", "library", "raw",
           "sd-bus p2p", "lib/raw", "lib/sd");
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        const Case& c = cases[k];
        const int warmUp = c.iterations / 10 + 1;
        libraryExchanges(&s, c.result, warmUp);
        rawExchanges(raw, exchanges, k, warmUp);
        if (c.sdbus) sdBusExchanges(sdbus, c.result, warmUp);
        std::vector<Sample> libSamples, rawSamples, sdSamples;
        auto runLibrary = [&] {
            libSamples.push_back(timed(
                pid, c.iterations, [&] { return libraryExchanges(&s, c.result, c.iterations); }));
        };
        auto runRaw = [&] {
            rawSamples.push_back(timed(raw.pid, c.iterations, [&] {
                return rawExchanges(raw, exchanges, k, c.iterations);
            }));
        };
        auto runSdBus = [&] {
            if (!c.sdbus) return;
            sdSamples.push_back(timed(sdbus.pid, c.iterations, [&] {
                return sdBusExchanges(sdbus, c.result, c.iterations);
            }));
        };
        // Rounds interleave the sides; the order turns every round so that
        // no side always runs right after another.
        for (int r = 0; r < kRounds; r++) {
            switch (r % 3) {
                case 0:
                    runLibrary(), runRaw(), runSdBus();
                    break;
                case 1:
                    runRaw(), runSdBus(), runLibrary();
                    break;
                default:
                    runSdBus(), runLibrary(), runRaw();
                    break;
            }
        }
        printFigures(c.name, libSamples, rawSamples, sdSamples);
    }
    stopSdBusPeer(&sdbus);
    stopRawPeer(&raw);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    message_port_unregister_local_port(port);
    ecore_shutdown();
    removeTree(dir);
    return 0;
}
