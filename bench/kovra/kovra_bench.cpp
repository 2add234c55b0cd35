// Benchmark of libkovra-client against the floor of its own main loop and
// against a raw Unix-socket exchange and peer-to-peer sd-bus, in one run:
//   round trip  one request, one single-chunk reply of 16 bytes (sd-bus:
//               Execute(ssst) -> ay of 16 bytes)
//   1 MiB       one request, a 1 MiB result in 293 chunks (not sd-bus)
// The library side is a real application process (kovra_bench_app) serving
// a real service port. The "Ecore echo" side is the floor: two processes,
// each woken by an Ecore fd handler on its own main loop (the server a
// forked child after ecore_fork_reset()), exchanging exactly the request
// and reply frame sizes the library sends. The raw side answers on a socket
// pair with the same frame sizes from a blocking read loop; the sd-bus side
// is an sd-event server child on a socket pair. Each server process lives
// for the whole run, and every process is pinned to the same two CPUs.
// Each round times one side's mean over a batch of exchanges; rounds
// interleave the sides, in an order that turns every round, so all see the
// same machine load. Prints, per side, the median and the best round's
// wall time and the median round's CPU time (both processes of the side),
// the library's ratio of medians to each other side, the CPU per exchange
// of each process split into user and system time, and the goals.
// Usage: kovra_bench [--cpus A,B] [--only round-trip|1MiB] [APP]. The library's debug lines stay
// below the logger's default threshold (DLOG_LEVEL).
#include <Ecore.h>

#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include <functional>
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

// User and system time of one process, in seconds: this process's from
// getrusage, the peer's from /proc (in clock ticks, so only sums over many
// rounds say much).
struct UserSystem {
    double user = 0;
    double system = 0;
};

UserSystem ownUserSystem()
{
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return {double(ru.ru_utime.tv_sec) + double(ru.ru_utime.tv_usec) * 1e-6,
            double(ru.ru_stime.tv_sec) + double(ru.ru_stime.tv_usec) * 1e-6};
}

UserSystem peerUserSystem(pid_t pid)
{
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return {};
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = '\0';
    const char* p = strrchr(buf, ')');  // the name may hold blanks
    unsigned long utime = 0, stime = 0;
    if (!p ||
        sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) != 2)
        return {};
    double tick = double(sysconf(_SC_CLK_TCK));
    return {double(utime) / tick, double(stime) / tick};
}

// CPU per exchange of one side, summed over all its rounds: the client
// (this process) and the server (the peer), each user and system.
struct CpuSplit {
    UserSystem client, server;
    long exchanges = 0;
};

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
// process and of `peer`, and adds their user and system time to `split`.
template <class Run>
Sample timed(pid_t peer, int iterations, CpuSplit* split, Run run)
{
    UserSystem ownBefore = ownUserSystem(), peerBefore = peerUserSystem(peer);
    double cpu = bothCpu(peer);
    auto start = Clock::now();
    if (!run()) {
        fprintf(stderr, "kovra_bench: an exchange failed\n");
        exit(1);
    }
    Sample out;
    out.wall = std::chrono::duration<double>(Clock::now() - start).count() / iterations;
    out.cpu = (bothCpu(peer) - cpu) / iterations;
    UserSystem ownAfter = ownUserSystem(), peerAfter = peerUserSystem(peer);
    split->client.user += ownAfter.user - ownBefore.user;
    split->client.system += ownAfter.system - ownBefore.system;
    split->server.user += peerAfter.user - peerBefore.user;
    split->server.system += peerAfter.system - peerBefore.system;
    split->exchanges += iterations;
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

// One side of the comparison: how it runs a batch of exchanges of one case,
// and what its rounds measured.
struct Side {
    const char* name;
    pid_t peer;
    std::function<bool(size_t caseIndex, int iterations)> run;
    bool oneMiB;  // measured for the 1 MiB case too
    std::vector<Sample> samples;
    CpuSplit split;
};

// The median wall time is the figure to quote; the best of each side is
// one lucky scheduling and may pair a lucky library round with an unlucky
// one of another side; the CPU time shows the work done without the
// waiting.
void printFigures(const char* name, const std::vector<Side*>& sides)
{
    const Side& lib = *sides[0];
    struct Figure {
        const char* label;
        double (*of)(const std::vector<Sample>&);
    } figures[] = {
        {"median", [](const std::vector<Sample>& v) { return median(pick(v, &Sample::wall)); }},
        {"best", [](const std::vector<Sample>& v) { return best(pick(v, &Sample::wall)); }},
        {"median CPU", [](const std::vector<Sample>& v) { return median(pick(v, &Sample::cpu)); }}};
    for (const Figure& f : figures) {
        printf("%-28s %-11s", &f == figures ? name : "", f.label);
        for (const Side* side : sides)
            if (side->samples.empty())
                printf(" %11s", "-");
            else
                printf(" %8.1f us", f.of(side->samples) * 1e6);
        printf("\n");
    }
    printf("%-28s %-11s %11s", "", "lib/other", "");
    for (size_t i = 1; i < sides.size(); i++)
        if (sides[i]->samples.empty())
            printf(" %11s", "-");
        else
            printf(" %10.2fx", figures[0].of(lib.samples) / figures[0].of(sides[i]->samples));
    printf("\n");
    printf("  CPU per exchange (all rounds), user + system, client = this process:\n");
    for (const Side* side : sides) {
        if (side->samples.empty()) continue;
        const CpuSplit& c = side->split;
        double n = double(c.exchanges) / 1e6;
        printf("    %-12s client %6.1f + %6.1f us   server %6.1f + %6.1f us   total %6.1f us\n",
               side->name, c.client.user / n, c.client.system / n, c.server.user / n,
               c.server.system / n,
               (c.client.user + c.client.system + c.server.user + c.server.system) / n);
    }
}

// Pins this process, and so every process it starts, to two CPUs: where
// the scheduler puts the processes moves every ratio otherwise. "A,B" from
// the command line, else the first two this process may use.
std::string pinToTwoCpus(const char* wanted)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (wanted) {
        int a = -1, b = -1;
        if (sscanf(wanted, "%d,%d", &a, &b) != 2 || a < 0 || b < 0 || a >= CPU_SETSIZE ||
            b >= CPU_SETSIZE) {
            fprintf(stderr, "kovra_bench: --cpus wants two CPU numbers A,B, not '%s'\n", wanted);
            exit(2);
        }
        cpus = {a, b};
    } else {
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0)
            for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; c++)
                if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
    for (int c : cpus) CPU_SET(c, &set);
    if (cpus.empty() || sched_setaffinity(0, sizeof set, &set) != 0) {
        fprintf(stderr, "kovra_bench: cannot pin to CPUs %s: %s\n", wanted ? wanted : "(first two)",
                strerror(errno));
        exit(1);
    }
    std::string out;
    for (int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
    return out;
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
    const char* app = KOVRA_BENCH_APP;
    const char* cpus = nullptr;
    const char* only = nullptr;  // "round-trip" or "1MiB": one case alone (for profiles)
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--cpus") == 0 && i + 1 < argc)
            cpus = argv[++i];
        else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (argv[i][0] != '-')
            app = argv[i];
        else {
            fprintf(stderr, "usage: kovra_bench [--cpus A,B] [--only round-trip|1MiB] [APP]\n");
            return 2;
        }
    }
    const std::string pinned = pinToTwoCpus(cpus);
    char tmpl[] = "/tmp/kovra-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    setenv("MSGPORT_RUNTIME_DIR", (dir + "/run").c_str(), 1);
    setenv("MSGPORT_APP_ID", KOVRA_SERVICE_APP_ID, 1);
    setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
    struct Case {
        const char* name;
        size_t result;
        int iterations;  // per round
        bool oneMiB;
    } cases[] = {{"round trip (16-byte result)", 16, 1500, false},
                 {"1 MiB result in chunks", 1 << 20, 20, true}};
    std::vector<RawExchange> exchanges;
    for (const Case& c : cases) {
        bundle* b = request(c.result, 0);
        exchanges.push_back({frameSize(b, KOVRA_SERVICE_APP_ID), replyFrames(c.result)});
        bundle_free(b);
    }
    ecore_init();
    // The Ecore echo server is forked before this process watches anything
    // on its loop, so that the child starts from Ecore's bare state.
    EcorePeer echo = startEcorePeer(exchanges);
    Service s;
    int port = message_port_register_local_port(kPort, onReply, &s);
    pid_t pid = startApp(app);
    s.app = pid;
    // Wait for the application's port.
    const std::string appSocket = dir + "/run/" + kApp + ":" + kPort;
    for (int i = 0; i < 500 && access(appSocket.c_str(), F_OK) != 0; i++) usleep(10000);
    RawPeer raw = startRawPeer(exchanges);
    SdBusPeer sdbus = startSdBusPeer();

    auto resultOf = [&](size_t k) { return cases[k].result; };
    Side library{
        "library", pid, [&](size_t k, int n) { return libraryExchanges(&s, resultOf(k), n); },
        true,      {},  {}};
    Side ecoreEcho{"Ecore echo",
                   echo.pid,
                   [&](size_t k, int n) { return ecoreExchanges(&echo, exchanges, k, n); },
                   true,
                   {},
                   {}};
    Side rawSide{
        "raw", raw.pid, [&](size_t k, int n) { return rawExchanges(raw, exchanges, k, n); },
        true,  {},      {}};
    Side sdBusSide{"sd-bus p2p",
                   sdbus.pid,
                   [&](size_t k, int n) { return sdBusExchanges(sdbus, resultOf(k), n); },
                   false,
                   {},
                   {}};
    std::vector<Side*> sides = {&library, &ecoreEcho, &rawSide, &sdBusSide};

    struct Goal {
        const char* what;
        double value, limit;
        const char* unit;
    };
    std::vector<Goal> goals;
    const int kRounds = 21;
    printf("pinned to CPUs %s; %d rounds per side, interleaved\n", pinned.c_str(), kRounds);
    printf("%-28s %-11s", "exchange", "per round");
    for (const Side* side : sides) printf(" %11s", side->name);
    printf("\n");
    for (size_t k = 0; k < sizeof cases / sizeof cases[0]; k++) {
        const Case& c = cases[k];
        if (only && strcmp(only, c.oneMiB ? "1MiB" : "round-trip") != 0) continue;
        const int warmUp = c.iterations / 10 + 1;
        std::vector<Side*> active;
        for (Side* side : sides) {
            side->samples.clear();
            side->split = CpuSplit();
            if (c.oneMiB && !side->oneMiB) continue;
            active.push_back(side);
            side->run(k, warmUp);
        }
        // Rounds interleave the sides; the order turns every round so that
        // no side always runs right after another.
        for (int r = 0; r < kRounds; r++)
            for (size_t i = 0; i < active.size(); i++) {
                Side* side = active[(i + size_t(r)) % active.size()];
                side->samples.push_back(timed(side->peer, c.iterations, &side->split,
                                              [&] { return side->run(k, c.iterations); }));
            }
        printFigures(c.name, sides);
        auto wall = [](const Side& side) { return median(pick(side.samples, &Sample::wall)); };
        auto cpu = [](const Side& side) { return median(pick(side.samples, &Sample::cpu)); };
        if (!c.oneMiB) {
            goals.push_back(
                {"round trip / Ecore echo", wall(library) / wall(ecoreEcho), 1.10, "x"});
            goals.push_back(
                {"round trip / sd-bus p2p", wall(library) / wall(sdBusSide), 0.95, "x"});
            goals.push_back({"CPU per round trip - Ecore echo's",
                             (cpu(library) - cpu(ecoreEcho)) * 1e6, 3.0, " us"});
        } else {
            goals.push_back({"1 MiB in chunks / raw", wall(library) / wall(rawSide), 0.60, "x"});
        }
    }
    printf("goals (medians of this run):\n");
    for (const Goal& g : goals)
        printf("  %-36s %6.2f%s  (at most %.2f%s)  %s\n", g.what, g.value, g.unit, g.limit, g.unit,
               g.value <= g.limit ? "met" : "MISSED");
    stopSdBusPeer(&sdbus);
    stopEcorePeer(&echo);
    stopRawPeer(&raw);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    message_port_unregister_local_port(port);
    ecore_shutdown();
    removeTree(dir);
    return 0;
}
