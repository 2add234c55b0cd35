// Benchmark of libkovra-client against a raw Unix-socket exchange of the
// same bytes, in one run:
//   round trip  one request, one single-chunk reply of 16 bytes
//   1 MiB       one request, a 1 MiB result in 293 chunks
// The library side is a real application process (kovra_bench_app) serving
// a real service port; the raw side is a child process that answers on a
// socket pair with the very frame sizes the library sent. Each round times
// one side's mean over a batch of exchanges; rounds alternate between the
// sides so both see the same machine load. Prints, per side, the median
// and the best round's wall time and the median round's CPU time (both
// processes of the side), each with its ratio; the ratio of the medians is
// the figure to quote.
// Usage: kovra_bench [APP]; DLOG_MIN_PRIORITY=4 leaves out the library's
// debug lines (it logs every chunk's text).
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
    if (++s->replies >= s->target) ecore_main_loop_quit();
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

Sample libraryRun(Service* s, size_t resultSize, int iterations)
{
    size_t chunks = (resultSize + kChunk - 1) / kChunk;
    double cpu = bothCpu(s->app);
    auto start = Clock::now();
    for (int i = 0; i < iterations; i++) {
        bundle* b = request(resultSize, uint64_t(i));
        s->replies = 0;
        s->target = chunks;
        if (message_port_send_message(kApp, kPort, b) != 0) {
            fprintf(stderr, "send failed\n");
            exit(1);
        }
        bundle_free(b);
        ecore_main_loop_begin();
    }
    Sample out;
    out.wall = std::chrono::duration<double>(Clock::now() - start).count() / iterations;
    out.cpu = (bothCpu(s->app) - cpu) / iterations;
    return out;
}

bool readAll(int fd, char* buf, size_t n)
{
    while (n) {
        ssize_t r = read(fd, buf, n);
        if (r <= 0) return false;
        buf += r;
        n -= size_t(r);
    }
    return true;
}

bool writeAll(int fd, const char* buf, size_t n)
{
    while (n) {
        ssize_t w = write(fd, buf, n);
        if (w <= 0) return false;
        buf += w;
        n -= size_t(w);
    }
    return true;
}

// The raw exchange: the child reads each request and writes each reply
// frame with one write, like the library's sender.
Sample rawRun(size_t requestBytes, const std::vector<size_t>& replies, int iterations)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) exit(1);
    size_t total = 0;
    for (size_t r : replies) total += r;
    // A few untimed exchanges first, as the library side is warm too.
    const int warmUp = iterations / 10 + 1;
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[0]);
        std::vector<char> in(requestBytes), out(kChunk + 256, 'y');
        for (int i = 0; i < warmUp + iterations; i++) {
            if (!readAll(sv[1], in.data(), in.size())) _exit(1);
            for (size_t r : replies)
                if (!writeAll(sv[1], out.data(), r)) _exit(1);
        }
        // Stay until the parent has read our CPU time.
        char end;
        while (read(sv[1], &end, 1) > 0) {
        }
        _exit(0);
    }
    close(sv[1]);
    std::vector<char> req(requestBytes, 'q'), back(total);
    auto exchange = [&] {
        if (!writeAll(sv[0], req.data(), req.size()) || !readAll(sv[0], back.data(), back.size()))
            exit(1);
    };
    for (int i = 0; i < warmUp; i++) exchange();
    double cpu = bothCpu(pid);
    auto start = Clock::now();
    for (int i = 0; i < iterations; i++) exchange();
    Sample out;
    out.wall = std::chrono::duration<double>(Clock::now() - start).count() / iterations;
    out.cpu = (bothCpu(pid) - cpu) / iterations;
    close(sv[0]);
    waitpid(pid, nullptr, 0);
    return out;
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

void printRow(const char* name, const char* figure, double lib, double raw)
{
    printf("%-28s %-11s %7.1f us %7.1f us %6.2fx\n", name, figure, lib * 1e6, raw * 1e6, lib / raw);
}

// The median wall time is the figure to quote; the best of each side is
// one lucky scheduling and may pair a lucky library round with an unlucky
// raw one; the CPU time shows the work done without the waiting.
void printFigures(const char* name, const std::vector<Sample>& lib, const std::vector<Sample>& raw)
{
    auto libWall = pick(lib, &Sample::wall), rawWall = pick(raw, &Sample::wall);
    printRow(name, "median", median(libWall), median(rawWall));
    printRow("", "best", best(libWall), best(rawWall));
    printRow("", "median CPU", median(pick(lib, &Sample::cpu)), median(pick(raw, &Sample::cpu)));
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
    bundle* probe = request(16, 0);
    size_t requestBytes = frameSize(probe, KOVRA_SERVICE_APP_ID);
    bundle_free(probe);

    struct Case {
        const char* name;
        size_t result;
        int iterations;  // per round
    } cases[] = {{"round trip (16-byte result)", 16, 1500},
                 {"1 MiB result in chunks", 1 << 20, 20}};
    // Rounds alternate between the two sides so that both see the same
    // machine load; the order flips every round so neither always runs
    // right after the other.
    const int kRounds = 21;
    printf("%-28s %-11s %10s %10s %7s\n", "exchange", "per round", "library", "raw", "ratio");
    for (const Case& c : cases) {
        libraryRun(&s, c.result, c.iterations / 10 + 1);  // warm up
        const std::vector<size_t> frames = replyFrames(c.result);
        std::vector<Sample> lib, raw;
        for (int r = 0; r < kRounds; r++) {
            if (r % 2) raw.push_back(rawRun(requestBytes, frames, c.iterations));
            lib.push_back(libraryRun(&s, c.result, c.iterations));
            if (r % 2 == 0) raw.push_back(rawRun(requestBytes, frames, c.iterations));
        }
        printFigures(c.name, lib, raw);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    message_port_unregister_local_port(port);
    ecore_shutdown();
    removeTree(dir);
    return 0;
}
